// Unformat: the geometry of a volume that was formatted again. The rebuilders look for what the old file system
// left on the disk, publish the old volume in FOUND_SLOT (slot 53) with a boot sector that describes the old
// geometry, and leave the cluster size, data start and (FAT32) the rebuilt allocation table in the scan context,
// so the tree builders read slot 53 like any volume. Nothing is written to the disk.
//
// Every rebuilder returns 0 when the old volume is ready for its tree builder, all ones otherwise; a stop request
// (g_scanState no longer WORKER_RUNNING) is a failure. slot is 0-based. A rebuilder given why (it may be null) sets
// it to the cause of its failure, or to UnformatFailure::NONE when it succeeds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/scan_context.h"
#include "engine/scan_options.h"

constexpr uint64_t UNFORMAT_FAILED = ~uint64_t(0);

// Why a rebuild gave all ones. Every failure names one; UnformatFailureText gives the words a user is shown after
// "the old <fs> volume on <volume> could not be rebuilt: ".
enum class UnformatFailure : uint8_t {
    NONE,
    STOPPED,                // the user stopped the scan
    NO_VOLUME,              // the slot has no readable device, partition or boot sector copy
    FS_NOT_REBUILT,         // FAT16 or another file system the unformat does not rebuild
    NEW_FS_UNKNOWN,         // the file system on the volume now is not NTFS, FAT32 or exFAT, or its boot is bad
    READ_FAILED,            // a sector could not be read
    NO_MEMORY,              // a table or buffer could not be allocated
    NTFS_NO_RECORDS,        // no FILE record of the old volume was found
    NTFS_NO_CLUSTER_SIZE,   // the records found tell no cluster size, and none was chosen
    NTFS_MFT_OVERWRITTEN,   // a copy of the old $MFT record names an MFT that holds no FILE record any more
    NTFS_MFT_OUTSIDE,       // the old MFT found lies outside the volume
    NTFS_NO_BACKUP_BOOT,    // the records found name no $MFT, and no old backup boot sector fits the volume
    FAT32_NO_FOLDERS,       // fewer than three folders of the old volume were found
    FAT32_NO_LAYOUT,        // the folders found give no FAT32 layout that fits the volume
    EXFAT_NO_FOLDERS,       // no folder of the old volume was found
    EXFAT_NO_CLUSTER_SIZE,  // the folders found tell no cluster size, and none was chosen
    EXFAT_NO_LAYOUT,        // the layout found does not fit the volume
    ROOT_UNREADABLE,        // the geometry was rebuilt, but the old root folder cannot be read from it
};

// The cause in words, lower case, without a final stop: "no MFT record of the old volume was found".
const char* UnformatFailureText(UnformatFailure why);

// Dispatch by g_unformatFs: NTFS, FAT32 (0x0B, 0x0C, 0x1B, 0x1C; g_unformatFs becomes 0x0B), FAT12/16 (0x04,
// 0x06, 0x0E; g_unformatFs becomes 0x06; the layout of the volume now) or exFAT; every other value fails at once.
// options may be null (counts as every field "not sure").
uint64_t RebuildGeometry(ScanContext& ctx, const FormatAttrOptions* options, int slot, UnformatFailure* why = nullptr);

// The FAT32 rebuilder. The cluster size chosen in the options plays no part: three directories found on the disk
// give it.
uint64_t RebuildFat32Geometry(ScanContext& ctx, int slot, UnformatFailure* why = nullptr);
// FAT12 and FAT16 formatted again with the same layout: the layout of the volume now, an empty table (the new
// format emptied the FATs), published into FOUND_SLOT. FS_NOT_REBUILT when the volume now is not FAT12/16.
uint64_t RebuildFat16Geometry(ScanContext& ctx, int slot, UnformatFailure* why = nullptr);
// Publishes a rebuilt FAT volume into FOUND_SLOT and makes it the current one: its partition entry (with the old
// file system's type), the boot sector that describes it, and its device; the allocation table becomes the scan's.
// The arguments are copies, so they may come from FOUND_SLOT itself.
void PublishRebuiltFatVolume(ScanContext& ctx, PartitionEntry entry, std::array<uint8_t, 512> boot, DeviceRecord device,
                             std::shared_ptr<AllocTable> table);

// The NTFS rebuilder: the old MFT and cluster size from FILE records found on the disk, or the old backup boot
// sector. options' sectors per cluster is the starting cluster size (0: not sure).
uint64_t RebuildNtfsGeometry(ScanContext& ctx, int slot, const FormatAttrOptions* options,
                             UnformatFailure* why = nullptr);

// The NTFS rebuilder's fallback on its own: the old backup boot sector in the partition's last sector, read into a
// buffer of the device's sector size (a 4096-byte sector holds the 512 bytes of the boot copy at its start) and
// tested before slot 53 takes it; the MFT it names must lie inside the partition.
uint64_t PublishNtfsBackupBoot(ScanContext& ctx, int slot, UnformatFailure* why = nullptr);

// The exFAT rebuilder: the old backup boot sector (sector 12) when the volume is not exFAT now and it still fits
// the partition; the current geometry when the volume is exFAT now with the old cluster size (the volume then
// stays in its own slot); otherwise the old cluster size from folder sizes, the heap start from a vote of the live
// folders found on the disk, and the old FAT from its media byte. options' sectors per cluster is read only when
// the vote gives nothing on a volume that is not exFAT now (0 or no options: all ones).
uint64_t RebuildExfatGeometry(ScanContext& ctx, int slot, const FormatAttrOptions* options,
                              UnformatFailure* why = nullptr);

// The exFAT cluster size the recorded folder sizes (in sectors) agree on: the largest t <= start dividing every
// size. 0 for start 0.
uint64_t SettleExfatClusterSize(uint64_t start, std::span<const uint64_t> folderSectors);

// An exFAT layout inside a partition of sectorCount sectors, all relative to the partition: refused when a cluster
// is not a power of two of at most 32 MiB, fewer than 3 clusters fit, the FAT does not lie between sector 24 and
// the heap, or it is too short for the clusters.
struct ExfatLayout {
    uint64_t fatOffset = 0, fatLength = 0, heapOffset = 0, clusterCount = 0, sectorsPerCluster = 0;
};
bool ExfatLayoutFits(const ExfatLayout& l, uint64_t sectorCount, uint32_t bytesPerSector);

// ---- The pure steps, exposed for their tests ------------------------------------------------------------------

// A FAT directory's first sector: "." then "..", both folders, "." naming a cluster of at least 2 and ".." one
// below clusterLimit. On a hit, *dotCluster is the "." cluster.
bool IsFatDirectoryStart(std::span<const uint8_t> sector, uint64_t clusterLimit, uint64_t* dotCluster);

// One directory found by the search: its sector relative to the partition and its "." cluster.
struct Fat32DirHit {
    uint64_t sector = 0;
    uint64_t cluster = 0;
};

// The old volume's layout as three directory hits give it. All sector numbers are relative to the partition.
struct Fat32OldGeometry {
    uint64_t sectorsPerCluster = 0;
    uint64_t dataStart = 0;   // d: the first sector of cluster 2
    uint64_t unitCount = 0;   // n: clusters + 2
    uint64_t fatSectors = 0;  // f, by the FAT32 sizing formula; formatters may differ
    uint64_t fatCount = 0;    // F: 1 or 2
    uint64_t reserved = 0;    // r = d - F x f
};

// Derives the geometry from three hits on a partition of sectorCount sectors. Refused (nullopt): "." clusters
// that do not rise from 2 on, a cluster-size quotient that is not exact or not 1 to 128, a data start before the
// partition or at or past its end, FATs that would start before the partition's second sector.
std::optional<Fat32OldGeometry> DeriveFat32Geometry(const std::array<Fat32DirHit, 3>& hits, uint64_t sectorCount,
                                                    uint32_t bytesPerSector);

// The NTFS encoding of a cluster size in boot byte 0x0D: 1 to 128 sectors as is, 256 and more as 256 - log2.
// 0 for 0 or a count that is not a power of two below 2^32.
uint8_t EncodeNtfsSectorsPerCluster(uint64_t sectorsPerCluster);

// The cluster size a non-resident attribute implies: allocated size / VCN count, when that is a power of two of
// whole sectors up to 2 MiB and differs from currentBytes' reading of the same range; else currentBytes.
uint64_t ClusterBytesOfAttribute(uint64_t allocatedSize, uint64_t startVcn, uint64_t lastVcn, uint64_t currentBytes,
                                 uint32_t bytesPerSector);
