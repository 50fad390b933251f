// The options a scan is started with, as the option dialogs return them. Plain records, so the engines that
// consume them (the unformat rebuild, the full-scan sweep, the partition search) need nothing above this layer.
#pragma once

#include <cstdint>

// The unformat options. Every field 0 means "not sure" / "Same As Now".
struct FormatAttrOptions {
    uint16_t sectorsPerCluster = 0;  // 1, 2, 4 ... 256
    uint8_t copy = 0;                // 1: MFT or FAT1, 2: MFTMIRR or FAT2
    uint8_t fsType = 0;              // FS_NTFS, FS_FAT32 or FS_EXFAT
    bool operator==(const FormatAttrOptions&) const = default;
};

// A sector range, both ends relative to the start of the partition or disk and both inclusive.
struct ScanRangeOptions {
    uint64_t firstSector = 0;
    uint64_t endSector = 0;
    bool operator==(const ScanRangeOptions&) const = default;
};
