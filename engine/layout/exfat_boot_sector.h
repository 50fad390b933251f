// The exFAT boot sector (its first 0x40 bytes are the jump, "EXFAT   " and zeros where FAT has its BIOS parameter
// block: boot_sector.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/layout/boot_sector.h"

constexpr size_t EXFAT_NAME = BOOT_OEM_NAME;  // "EXFAT   "
constexpr LeField<uint64_t> EXFAT_PARTITION_OFFSET{0x40};
constexpr LeField<uint64_t> EXFAT_VOLUME_LENGTH{0x48};  // sectors
constexpr LeField<uint32_t> EXFAT_FAT_OFFSET{0x50};     // sectors, from the volume's start
constexpr LeField<uint32_t> EXFAT_FAT_LENGTH{0x54};     // sectors
constexpr LeField<uint32_t> EXFAT_HEAP_OFFSET{0x58};    // sectors: the cluster heap, cluster 2's first sector
constexpr LeField<uint32_t> EXFAT_CLUSTER_COUNT{0x5C};
constexpr LeField<uint32_t> EXFAT_ROOT_CLUSTER{0x60};
constexpr LeField<uint32_t> EXFAT_SERIAL{0x64};
constexpr LeField<uint16_t> EXFAT_REVISION{0x68};
constexpr LeField<uint16_t> EXFAT_VOLUME_FLAGS{0x6A};
constexpr LeField<uint8_t> EXFAT_BYTES_PER_SECTOR_SHIFT{0x6C};     // log2: 9 to 12
constexpr LeField<uint8_t> EXFAT_SECTORS_PER_CLUSTER_SHIFT{0x6D};  // log2; sector and cluster shift at most 25
constexpr LeField<uint8_t> EXFAT_NUMBER_OF_FATS{0x6E};
constexpr LeField<uint8_t> EXFAT_PERCENT_IN_USE{0x6F};  // 0xFF: not known
static_assert(EXFAT_PARTITION_OFFSET.offset == EXFAT_PARAMS_OFFSET);

constexpr uint64_t EXFAT_BACKUP_DISTANCE = 12;  // the backup boot region starts 12 sectors later
