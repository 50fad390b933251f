// The first sector of an NTFS, FAT12/16/32 or exFAT volume: the jump, the OEM name, the BIOS parameter block that
// NTFS and FAT share (0x0B to 0x23), and the 55 AA signature. The fields past 0x23 of each file system are in
// ntfs_boot_sector.h, fat_boot_sector.h and exfat_boot_sector.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/layout/mbr.h"  // BOOT_SIGNATURE, at 0x1FE of every boot sector too

constexpr size_t BOOT_SECTOR_BYTES = 512;

constexpr LeField<uint8_t> BOOT_JUMP{0x00};      // 0xEB (short jump) or 0xE9; exFAT: EB 76 90
constexpr LeField<uint8_t> BOOT_JUMP_NOP{0x02};  // 0x90 after a short jump
constexpr size_t BOOT_OEM_NAME = 0x03;           // 8 bytes: "NTFS    ", "EXFAT   ", "mkfs.fat"

// BIOS parameter block (NTFS and FAT; zero on exFAT).
constexpr LeField<uint16_t> BPB_BYTES_PER_SECTOR{0x0B};
constexpr LeField<uint8_t> BPB_SECTORS_PER_CLUSTER{0x0D};  // NTFS: above 0x80, 2^(256 - byte)
constexpr LeField<uint16_t> BPB_RESERVED_SECTORS{0x0E};    // FAT: sectors before the first FAT
constexpr LeField<uint8_t> BPB_FAT_COUNT{0x10};
constexpr LeField<uint16_t> BPB_ROOT_ENTRIES{0x11};  // FAT12/16: entries of the fixed root folder; 0 on FAT32
constexpr LeField<uint16_t> BPB_TOTAL_SECTORS_16{0x13};
constexpr LeField<uint8_t> BPB_MEDIA{0x15};
constexpr LeField<uint16_t> BPB_FAT_SIZE_16{0x16};  // FAT12/16: sectors per FAT; 0 on FAT32
constexpr LeField<uint16_t> BPB_SECTORS_PER_TRACK{0x18};
constexpr LeField<uint16_t> BPB_HEADS{0x1A};
constexpr LeField<uint32_t> BPB_HIDDEN_SECTORS{0x1C};  // sectors before the volume
constexpr LeField<uint32_t> BPB_TOTAL_SECTORS_32{0x20};
constexpr size_t BPB_END = 0x24;  // the fields past it differ between NTFS and FAT12/16 and FAT32

// Where the 80 boot-parameter bytes of a drive record come from in the boot sector: the BIOS parameter block on
// NTFS and FAT, the volume fields from the partition offset on exFAT.
constexpr size_t NTFS_FAT_PARAMS_OFFSET = BPB_BYTES_PER_SECTOR;
constexpr size_t EXFAT_PARAMS_OFFSET = 0x40;  // exfat_boot_sector.h: EXFAT_PARTITION_OFFSET
