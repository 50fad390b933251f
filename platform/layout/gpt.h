// The GUID partition table: its header (at LBA 1, a backup at the disk's last sector) and its entries (UEFI
// specification's layout).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

// Header.
constexpr size_t GPT_SIGNATURE = 0x00;                // "EFI PART"
constexpr LeField<uint32_t> GPT_REVISION{0x08};       // 0x00010000: 1.0
constexpr LeField<uint32_t> GPT_HEADER_SIZE{0x0C};    // bytes the header CRC covers
constexpr LeField<uint32_t> GPT_HEADER_CRC{0x10};     // computed with this field zero
constexpr LeField<uint64_t> GPT_MY_LBA{0x18};         // where this header stands
constexpr LeField<uint64_t> GPT_ALTERNATE_LBA{0x20};  // where the other header stands
constexpr LeField<uint64_t> GPT_FIRST_USABLE{0x28};
constexpr LeField<uint64_t> GPT_LAST_USABLE{0x30};
constexpr LeField<uint64_t> GPT_ENTRIES_LBA{0x48};
constexpr LeField<uint32_t> GPT_ENTRY_COUNT{0x50};
constexpr LeField<uint32_t> GPT_ENTRY_SIZE{0x54};
constexpr LeField<uint32_t> GPT_ENTRIES_CRC{0x58};  // over count x size bytes
constexpr size_t GPT_HEADER_MIN = 92;

// Entry.
constexpr size_t GPT_ENTRY_TYPE = 0x00;  // 16 bytes, the type GUID
constexpr LeField<uint64_t> GPT_ENTRY_FIRST{0x20};
constexpr LeField<uint64_t> GPT_ENTRY_LAST{0x28};  // inclusive
