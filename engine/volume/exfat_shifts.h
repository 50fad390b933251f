// The two log2 fields of an exFAT boot sector, checked before any power of two is taken from them.
//
// BytesPerSectorShift (0x6C) must be 9..12 and a cluster may be at most 32 MiB, so SectorsPerClusterShift (0x6D)
// is at most 25 minus the sector shift. A boot sector outside these ranges is garbage: every helper answers 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/layout/exfat_boot_sector.h"
#include "engine/records.h"

constexpr unsigned EXFAT_MIN_SECTOR_SHIFT = 9;
constexpr unsigned EXFAT_MAX_SECTOR_SHIFT = 12;
constexpr unsigned EXFAT_MAX_CLUSTER_SHIFT = 25;  // 32 MiB clusters

[[nodiscard]] constexpr bool ExfatShiftBytesInRange(uint8_t sectorShift, uint8_t clusterShift) noexcept {
    return sectorShift >= EXFAT_MIN_SECTOR_SHIFT && sectorShift <= EXFAT_MAX_SECTOR_SHIFT &&
           clusterShift <= EXFAT_MAX_CLUSTER_SHIFT - sectorShift;
}

// Bytes per sector of a 512-byte exFAT boot sector image; 0 when the shifts are out of range.
[[nodiscard]] inline uint32_t ExfatBytesPerSector(const uint8_t* boot) noexcept {
    if (!boot) return 0;
    const uint8_t s = boot[EXFAT_BYTES_PER_SECTOR_SHIFT], c = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    return ExfatShiftBytesInRange(s, c) ? uint32_t(1) << s : 0;
}

// Sectors per cluster; 0 when the shifts are out of range. Up to 65,536 (512-byte sectors, 32 MiB clusters).
[[nodiscard]] inline uint64_t ExfatSectorsPerCluster(const uint8_t* boot) noexcept {
    if (!boot) return 0;
    const uint8_t s = boot[EXFAT_BYTES_PER_SECTOR_SHIFT], c = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    return ExfatShiftBytesInRange(s, c) ? uint64_t(1) << c : 0;
}

// Sectors per cluster as an exFAT drive record's boot parameters (the boot sector from EXFAT_PARAMS_OFFSET) state
// it, up to 65,536; 0 for a larger shift. The sector shift is not checked: the record was checked when it was made.
[[nodiscard]] inline uint64_t ExfatParamsSectorsPerCluster(const BootParams& params) noexcept {
    const uint8_t c = params[EXFAT_SECTORS_PER_CLUSTER_SHIFT.offset - EXFAT_PARAMS_OFFSET];
    return c <= EXFAT_MAX_CLUSTER_SHIFT - EXFAT_MIN_SECTOR_SHIFT ? uint64_t(1) << c : 0;
}
