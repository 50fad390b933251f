// What a slot's first sector holds, and the per-slot copies of boot sectors.
//
// The drive list classifies the first sector of every volume, keeps a 512-byte copy of the boot sector in the
// slot's table, and stores the volume's partition entry; the unformat scan uses IsExfatBootSector on its own.
// Every read goes through sector input; a slot, an LBA or a device that cannot be read answers -1.
#pragma once

#include <cstdint>

#include "engine/scan_context.h"

// ClassifyBootSector answers.
enum BootSectorClass : int32_t {
    BOOT_CLASS_UNKNOWN = -1,  // anything else, or the sector could not be read
    BOOT_CLASS_MBR = 0,
    BOOT_CLASS_FAT16 = 6,
    BOOT_CLASS_NTFS = 7,
    BOOT_CLASS_FAT32 = 12,
    BOOT_CLASS_EXFAT = 253,
};

// Classifies the first sector of the slot's device. *total receives the volume's sector count as the boot
// sector states it (not touched for an MBR or an unknown sector). A file system whose sectors per cluster or
// bytes per sector is 0, or an exFAT sector whose shifts fail IsExfatBootSector's tests, is unknown.
int32_t ClassifyBootSector(const ScanContext& ctx, int slot, uint64_t* total);

// 253 (FS_EXFAT) when the sector at that LBA of the slot's device is an exFAT boot sector, 7 when it is not, -1
// when it cannot be read. With 253 or 7 and copy given, the sector's 512 bytes are copied there.
int32_t IsExfatBootSector(const ScanContext& ctx, int slot, uint64_t sector, uint8_t* copy = nullptr);

// Stores the slot's partition entry: its first eight bytes (byte 4 the type), first sector and sector count.
// A type 7 or 0x17 whose first sector is exFAT becomes FS_EXFAT; in a Full Scan, a type the engines do not read
// becomes FS_RAW. 0, or -1 for a slot outside 0..52.
int32_t StorePartitionEntry(ScanContext& ctx, int slot, const uint8_t entryBytes[8], uint64_t firstSector,
                            uint64_t sectorCount);

// Loaders: read the 512 bytes at sector x the device's bytes per sector into the slot's boot-sector copy.
// LoadFat32BootSector also wants 55 AA and, when the 16-bit total at 0x13 is set and the 32-bit total at 0x20
// is at most 0xFFFF, writes the 16-bit value into the 32-bit total. LoadBlankBootSector reads the sector but
// leaves the copy zero-filled. 0, or -1 when the sector cannot be read or the slot is out of range.
int32_t LoadNtfsBootSector(ScanContext& ctx, int slot, uint64_t sector);
int32_t LoadExfatBootSector(ScanContext& ctx, int slot, uint64_t sector);
int32_t LoadFat32BootSector(ScanContext& ctx, int slot, uint64_t sector);
// FAT12 and FAT16: the sector as it is (with 55 AA).
int32_t LoadFat16BootSector(ScanContext& ctx, int slot, uint64_t sector);
int32_t LoadBlankBootSector(ScanContext& ctx, int slot, uint64_t sector);

// Bytes per sector of the file system named by a boot sector that ClassifyBootSector accepted (the boot
// sector's own field for NTFS and FAT, 2^shift for exFAT); 0 otherwise.
uint32_t BootSectorBytesPerSector(const uint8_t* sector, int32_t bootClass);
