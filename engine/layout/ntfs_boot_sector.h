// The NTFS boot sector past the BIOS parameter block (boot_sector.h holds 0x00 to 0x23), and the rule of the FILE
// record size byte (0x40).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/layout/boot_sector.h"

constexpr LeField<uint32_t> NTFS_DRIVE_FIELDS{0x24};  // drive number, flags, extended signature: 80 00 80 00
constexpr uint32_t NTFS_DRIVE_FIELDS_VALUE = 0x00800080;
constexpr LeField<uint64_t> NTFS_TOTAL_SECTORS{0x28};  // without the backup boot sector at the end
constexpr LeField<uint64_t> NTFS_MFT_CLUSTER{0x30};
constexpr LeField<uint64_t> NTFS_MIRROR_CLUSTER{0x38};  // $MFTMirr
constexpr LeField<uint8_t> NTFS_RECORD_SIZE{0x40};      // FILE record size: see DecodeNtfsRecordSize
constexpr LeField<uint8_t> NTFS_INDEX_SIZE{0x44};       // index record size, in the same form

// Sectors per cluster (BPB_SECTORS_PER_CLUSTER) are decoded by DecodeNtfsSectorsPerCluster (engine/conversions.h).

// The record size byte 0x40 (and 0x44): negative (as int8_t) means 2^-byte bytes, allowed from -9 to -16 (512 B to
// 64 KiB); positive, that many clusters of clusterBytes. 0 for 0 or a size that is not allowed.
uint64_t DecodeNtfsRecordSize(uint8_t value, uint64_t clusterBytes);
// Its inverse for a record of recordBytes (a power of two): the count of clusters when clusterBytes is given and a
// record holds whole clusters of it, else the power-of-two form (0xF6 for 1,024 bytes, 0xF4 for 4,096), which
// needs no cluster size.
uint8_t EncodeNtfsRecordSize(uint64_t recordBytes, uint64_t clusterBytes = 0);
