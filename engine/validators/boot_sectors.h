// Boot-sector tests for NTFS, FAT32, FAT12/16 and exFAT.
//
// The partition search, the full scan, the unformat rebuild and the drive list all ask "is this sector a boot
// sector of that file system?". Each test is stricter than the format strictly needs, so random sector contents
// met during a sweep over a whole disk are refused. The answers are 1 (valid) or 0 (invalid, or the sector could
// not be read).
#pragma once

#include <cstdint>
#include <span>

#include "engine/layout/boot_sector.h"
#include "engine/records.h"

// Where the 80 boot-parameter bytes of a drive record come from in the boot sector.

// The boot-sector tests. entry's first sector is the sector to test (on device, in units of bytesPerSector).
// sector: the boot sector already read (at least 512 bytes); empty to have the test read it from device.
// out: 80 bytes that receive the boot parameters on success (may be null). With wantCount set, a valid boot
// sector also sets entry.sectorCount to the volume size it states. Every test refuses when bytesPerSector differs
// from the device's, and no output is touched when the answer is 0.
int32_t CheckNtfsBootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                            std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);
int32_t CheckFat32BootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                             std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);
// FAT12 and FAT16 alike (the cluster count tells them apart, as the layout reader does); the entry's type is left as
// it is.
int32_t CheckFat16BootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                             std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);
// The exFAT test reads its sector and cluster shifts through the range-checked helpers of
// engine/volume/exfat_shifts.h.
// Without a sector image, a primary whose cluster count does not fit the volume is replaced by the backup boot
// sector 12 sectors later when that one is sound; then the backup's parameters are copied.
int32_t CheckExfatBootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                             std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);

// The device-free cores of the tests above, over one sector image. entrySectors is the partition entry's sector
// count (FAT32 refuses a larger stated total unless wantCount is set). They check the fields only.
[[nodiscard]] bool NtfsBootFieldsValid(std::span<const uint8_t> sector, uint32_t bytesPerSector);
[[nodiscard]] bool Fat32BootFieldsValid(std::span<const uint8_t> sector, uint32_t bytesPerSector, uint64_t entrySectors,
                                        bool wantCount);
// The total sectors a FAT32 boot sector states: the u32 at 0x20, or the u16 at 0x13 when that is 0 (mkfs.fat
// writes small volumes' totals there).
[[nodiscard]] uint64_t Fat32TotalSectors(std::span<const uint8_t> sector);
// A FAT12/16 boot sector: the jump, the signature, a parameter block whose layout holds together (see fat_layout.h),
// a media byte and drive fields of real values, and no larger a total than the entry's unless wantCount is set.
[[nodiscard]] bool Fat16BootFieldsValid(std::span<const uint8_t> sector, uint32_t bytesPerSector, uint64_t entrySectors,
                                        bool wantCount);

enum class ExfatBootVerdict {
    INVALID,      // not an exFAT boot sector
    VALID,        // sound
    SIZE_UNSURE,  // shaped like one, but its cluster count does not fit the volume: try the backup
};
[[nodiscard]] ExfatBootVerdict ExfatBootFieldsVerdict(std::span<const uint8_t> sector, uint32_t bytesPerSector);

// The sectors per cluster an NTFS boot sector states (byte 0x0D decoded); 0 when invalid.
[[nodiscard]] uint64_t NtfsSectorsPerCluster(std::span<const uint8_t> sector);
