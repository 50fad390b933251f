// The update-sequence check of an NTFS FILE record.
#pragma once

#include <cstdint>
#include <span>

constexpr size_t MFT_RECORD_BYTES = 1024;

// 1 when record (at least 1024 bytes; only the first 1024 are looked at) is a valid FILE record: its two
// 512-byte halves end in the update sequence number (then, with apply set, the saved values are put back), or
// they already hold the saved values (fixed up before). 0 otherwise, and then nothing is written.
int32_t FixupMftRecord(std::span<uint8_t> record, bool apply);
