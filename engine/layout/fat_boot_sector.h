// The FAT12/16 and FAT32 boot sectors past the BIOS parameter block (boot_sector.h holds 0x00 to 0x23), and the
// FAT32 FSInfo sector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/layout/boot_sector.h"

// FAT12/16: the extended boot record follows the BIOS parameter block.
constexpr LeField<uint8_t> FAT16_EXT_SIGNATURE{0x26};  // 0x29
constexpr size_t FAT16_TYPE_TEXT = 0x36;               // 8 bytes: "FAT12   ", "FAT16   "

// FAT32.
constexpr LeField<uint32_t> FAT32_FAT_SIZE{0x24};  // sectors per FAT
constexpr LeField<uint16_t> FAT32_FLAGS{0x28};
constexpr LeField<uint32_t> FAT32_ROOT_CLUSTER{0x2C};
constexpr LeField<uint16_t> FAT32_FSINFO_SECTOR{0x30};  // from the volume's start
constexpr LeField<uint16_t> FAT32_BACKUP_BOOT{0x32};    // sector of the backup boot sector, from the volume's start
constexpr size_t FAT32_RESERVED = 0x34;                 // twelve reserved bytes
constexpr size_t FAT32_RESERVED_BYTES = 12;
constexpr LeField<uint8_t> FAT32_EXT_SIGNATURE{0x42};  // 0x29
constexpr LeField<uint32_t> FAT32_VOLUME_ID{0x43};     // serial number
constexpr size_t FAT32_TYPE_TEXT = 0x52;               // 8 bytes: "FAT32   "

// FAT32 FSInfo sector.
constexpr LeField<uint32_t> FSINFO_LEAD_SIGNATURE{0};
constexpr LeField<uint32_t> FSINFO_STRUCT_SIGNATURE{484};
constexpr LeField<uint32_t> FSINFO_FREE_COUNT{488};
constexpr LeField<uint32_t> FSINFO_NEXT_FREE{492};
constexpr uint32_t FSINFO_LEAD = 0x41615252, FSINFO_STRUCT = 0x61417272;  // "RRaA", "rrAa"

// Starts the boot sector of a FAT volume a scan rebuilds (boot: at least BOOT_SECTOR_BYTES, zeroed): the short jump
// over the parameter block to jumpTo (0x3C on FAT12/16, 0x58 on FAT32) and the fields every FAT width has.
inline void PutFatBootHead(uint8_t* boot, uint8_t jumpTo, uint16_t bytesPerSector, uint8_t sectorsPerCluster,
                           uint16_t reservedSectors, uint8_t fatCount) {
    boot[BOOT_JUMP] = 0xEB;
    boot[BOOT_JUMP + 1] = jumpTo;
    boot[BOOT_JUMP_NOP] = 0x90;
    WriteLe(boot, BPB_BYTES_PER_SECTOR, bytesPerSector);
    boot[BPB_SECTORS_PER_CLUSTER] = sectorsPerCluster;
    WriteLe(boot, BPB_RESERVED_SECTORS, reservedSectors);
    boot[BPB_FAT_COUNT] = fatCount;
}
