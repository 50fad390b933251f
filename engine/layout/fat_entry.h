// The values of a FAT32 or exFAT allocation-table entry (FAT12/16 entries are widened to FAT32's: WidenFatEntry).
#pragma once

#include <cstdint>

// FAT32 entries are 28-bit; the top four bits are reserved and ignored (the FAT32 specification says so, and
// some formatters leave them set).
constexpr uint32_t FAT32_ENTRY_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT32_RESERVED_FIRST = 0x0FFFFFF0;  // 0x0FFFFFF0..0x0FFFFFF6 reserved, 0x0FFFFFF7 bad
constexpr uint32_t FAT32_BAD_CLUSTER = 0x0FFFFFF7;
constexpr uint32_t FAT32_END_FIRST = 0x0FFFFFF8;  // 0x0FFFFFF8..0x0FFFFFFF end of chain
constexpr uint32_t EXFAT_BAD_FIRST = 0xFFFFFFF0;  // 0xFFFFFFF0..0xFFFFFFF7 reserved and bad
constexpr uint32_t EXFAT_END_FIRST = 0xFFFFFFF8;  // 0xFFFFFFF8..0xFFFFFFFF end of chain
