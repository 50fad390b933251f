// What a disk's partition tables still say, proven against the boot sectors actually found, and the comparison
// that tells whether two boot sectors describe one volume.
//
// The partition search starts from the MBR and its chain of extended boot records: every slot that names a file
// system the engines read (on a GPT disk, every GPT entry) is tested against the boot sector at its start, and
// each volume proven that way joins the found-partition list as a DriveRecord. ComparePartitions keeps that list
// free of duplicates; the sector sweep and the full scan's sector tests use it to merge a boot sector with its
// backup copy.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/records.h"

// The found partitions in the order found. Each record: device = the disk's; partition = the file-system type
// (0x0B FAT32, 0x07 NTFS, 0xFD exFAT, the other seven entry bytes zero), the absolute first sector and the sector
// count the boot sector states; bootParams = the 80 bytes the probe copied.
using PartitionList = std::vector<DriveRecord>;

// Appends the proven partitions of the MBR at `sector` (normally 0) and of its extended chains to list. mbr: the
// MBR sector already read (at least one sector of the device), or empty to read it. The sector is a partition
// table when it ends in 55 AA and either carries the Windows boot code or has well-formed slots (status 0x00 or
// 0x80, starts and counts inside the disk), as sfdisk and parted write it. An entry that runs past the disk's
// end ends the walk of its table; unreadable or unproven entries are passed over. When sector 0 is a protective
// MBR, the entries of the disk's GPT (ReadGptTable) are probed instead, each whatever its type GUID.
void WalkPartitionTable(PartitionList& list, uint64_t sector, std::span<const uint8_t> mbr, const DeviceRecord& device);

// Appends the proven partitions of the extended boot record at `sector` and of the chain it starts: a slot's
// partition starts at the EBR's own sector + its start, a further EBR at extendedStart (the start of the outermost
// extended partition) + its start. The chain stops at a sector already visited and after MAX_EBR_CHAIN records.
void WalkExtendedPartition(const DeviceRecord& device, PartitionList& list, uint64_t sector, uint64_t extendedStart);

// The boot-sector tests as the walks use them: the same arguments and answers as CheckFat32BootSector,
// CheckNtfsBootSector and CheckExfatBootSector.
int32_t ProbeFat32Partition(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                            std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);
int32_t ProbeNtfsPartition(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                           std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);
int32_t ProbeExfatPartition(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                            std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device);

// Compares two found partitions:
//   -1  different devices, sector counts further apart than tolerance, or unrelated positions;
//    1  b starts where a starts or where a's backup boot sector lies (NTFS: a's first + a's count; FAT32: a's first
//       + b's backup-boot-sector field; exFAT: a's first + 12), but the types or parameters differ;
//    2  the same volume, or a volume and its backup boot sector: that position and equal parameters;
//    3  equal parameters elsewhere on the disk.
// Types 0x17 and 0x07, and 0x0C, 0x1B, 0x1C and 0x0B, count as one. With tolerance 0 NTFS also compares the
// $MFTMirr cluster and the total sectors.
int32_t ComparePartitions(const DriveRecord& a, const DriveRecord& b, uint64_t tolerance);

// ComparePartitions with the tolerance first.
inline int32_t ComparePartitionCandidates(uint64_t tolerance, const DriveRecord& a, const DriveRecord& b) {
    return ComparePartitions(a, b, tolerance);
}
