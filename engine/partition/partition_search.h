// The search for lost partitions on a whole disk (Recover Partition Quick's Find Partition).
//
// It lists what the partition tables still describe, then sweeps the chosen range of the disk for NTFS, FAT32,
// FAT12/16 and exFAT boot sectors (primary or backup) and for NTFS MFT records from which a volume whose boot sectors
// are gone can be rebuilt. The sweep reads short windows only: one at each third of each cylinder (the sector before
// each cylinder boundary included), where partitions of the old cylinder alignment start, and one at each 1 MiB
// boundary, where every partitioning tool since 2008 puts them. Each volume is listed once, at its true start,
// whichever of its primary boot sector, backup boot sector or MFT was met.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/partition/partition_list.h"
#include "engine/scan_context.h"
#include "engine/scan_options.h"

// One listed partition as both lists show it.
struct FoundPartitionRow {
    std::string label;     // "NTFS %d", "EXFAT %d", "FAT32 %d", "FAT16 %d" or "FAT12 %d"
    std::string sizeText;  // FormatSizeText of the size (empty above 2^48 bytes)
    std::string describe;  // "Start %s" with the start offset formatted the same way
    uint64_t sizeBytes = 0;
    DriveRecord drive;  // the row's item data
};

struct PartitionSearchHooks {
    // The scan-range dialog over totalSectors sectors; true (OK) with range filled in, false for Cancel.
    std::function<bool(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range)> askRange;
    // Receives each partition as soon as it is listed.
    std::function<void(const FoundPartitionRow& row)> listRow;
};

// Volumes smaller than this (16,384 sectors of 512 bytes) are passed over by the sweep, whatever the disk's sector
// size: a volume of 16 MiB on a disk of 4,096-byte sectors is listed as on a disk of 512-byte ones.
constexpr uint64_t MIN_FOUND_VOLUME_BYTES = uint64_t(0x4000) * 512;

// Searches the whole disk of `disk` (scan mode 4 only). Sets g_unitCount to the sectors of the chosen range and,
// as it goes, g_unitsLeft (never above g_unitCount) and g_foundCount; ends at the chosen end, at a stop request
// (g_scanState no longer WORKER_RUNNING) or at a failed seek. Returns the number of partitions listed, or -1 when
// it cannot start (not scan mode 4, no device, fewer than 2 cylinders). found, when given, receives the records.
int32_t SearchPartitions(ScanContext& ctx, const DriveRecord& disk, const PartitionSearchHooks& hooks,
                         PartitionList* found = nullptr);

// The rows of list[first..]: the label numbered from count, which is raised by one per row.
void ListFoundPartition(uint32_t& count, const PartitionList& list, size_t first,
                        const std::function<void(const FoundPartitionRow&)>& listRow);

// Where a boot sector found at s really starts: s when the volume's structures (NTFS $MFT record 0, FAT32 first
// FAT entry, exFAT first FAT entries or, where a later format wrote over its FAT, its root folder) lie where s as
// the first sector puts them; otherwise the start that would make s the volume's backup boot sector, when its
// structures lie there; otherwise s. bootSector is the sector read at s.
uint64_t TrueVolumeStart(const DeviceRecord& device, uint8_t fsType, uint64_t s, const uint8_t* bootSector,
                         uint64_t sectorCount);
