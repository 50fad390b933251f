// The update-sequence check of an NTFS FILE record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The FILE record of nearly every volume, and the largest one NTFS makes (on disks of 4,096-byte sectors Windows and
// mkntfs write records of a whole sector).
constexpr size_t MFT_RECORD_BYTES = 1024;
constexpr size_t MAX_MFT_RECORD_BYTES = 4096;

// The size a FILE record's header says it has: its update sequence covers one 512-byte stride per entry after the
// first, whatever the sector size. 1,024, 2,048 or 4,096; 0 when the header (at least 8 bytes) is no FILE record's
// or claims another size.
size_t MftRecordBytes(std::span<const uint8_t> header);

// 1 when record holds a valid FILE record of the size its header claims (MftRecordBytes; with recordBytes non-zero
// that size must be recordBytes, the volume's), within record.size(): every 512-byte stride ends in the update
// sequence number (then, with apply set, the saved values are put back), or every one already holds its saved
// value (fixed up before). Only the claimed bytes are looked at. 0 otherwise, and then nothing is written.
int32_t FixupMftRecord(std::span<uint8_t> record, bool apply, size_t recordBytes = 0);

// A fixed-up copy of the FILE record that record starts with, of the size its header claims, in out's first bytes;
// record itself is not changed. Returns that size, or 0 (out then unspecified) when it is not a valid record.
size_t CopyFixedUpRecord(std::span<const uint8_t> record, std::array<uint8_t, MAX_MFT_RECORD_BYTES>* out);

// Where the FILE record of a FileRecord's start lies on its device, in bytes. With sectors of up to 1024 bytes
// start is the sector where the record begins; with larger sectors, several records share a sector and start
// counts 1024-byte units instead. All ones when the position overflows.
uint64_t NtfsRecordPosition(uint64_t start, uint32_t bytesPerSector);
// The start of a FILE record that begins at a device sector, as NtfsRecordPosition reads it back. All ones when it
// overflows.
uint64_t NtfsRecordStart(uint64_t sector, uint32_t bytesPerSector);
