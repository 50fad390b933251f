// The allocation table of FAT16, FAT32 and exFAT volumes: one chain step, and bounded access to the table the
// tree builders load into the scan context.
#pragma once

#include <cstdint>

#include "engine/layout/fat_entry.h"
#include "engine/scan_context.h"

// All ones: the step or read failed.
constexpr uint64_t CLUSTER_FAILED = ~uint64_t(0);

// A date and time as a number that orders them (later is larger); 0 for one that is not a date (a FAT entry's
// creation date is 0 where it was never set).
uint64_t TimeOrder(const PackedTime& t);
// When a live file or folder came to be (AllocTable::LiveRun::born): its creation time, else its last change; 0
// when neither is a date.
uint64_t BornTime(const FileRecord& r);
// Adds to runs (AllocTable::liveRuns, unsorted) the clusters of the chain of r, a live file or folder, in fat:
// from its first cluster as far as its size, or, for a FAT32 folder (size 0), to the chain's end; an exFAT stream
// without a FAT chain, and an exFAT entry of 0, go on with the next cluster.
void NoteLiveChain(const std::vector<uint32_t>& fat, const FileRecord& r, uint64_t clusterBytes, bool exfat,
                   std::vector<AllocTable::LiveRun>* runs);
// The live run of the loaded table's walk (AllocTable::liveRuns) that holds cluster c; null when none does.
const AllocTable::LiveRun* LiveRunOf(const AllocTable& table, uint64_t c);

// When a deleted file was last written (AllocTable::ExtentClaim::written): the later of its creation and last
// change; 0 when neither is a date.
uint64_t WrittenTime(const FileRecord& r);
// The exact extent [first, last] of a deleted exFAT file of a volume of clusters 2 .. units - 1: one whose stream
// says its clusters follow one another, of a size above 0 that ends inside the volume; false for any other.
bool DeletedExtentOf(const FileRecord& r, uint64_t clusterBytes, uint64_t units, uint32_t* first, uint32_t* last);
// Sets table->deletedExtents from the extents given (ownerFirst .. ownerLast and written of each; the runs are
// made here) and marks them known.
void SetDeletedExtents(std::vector<AllocTable::ExtentClaim> extents, AllocTable* table);
// True when cluster c is claimed by a deleted extent other than [ownFirst, ownLast] written no earlier than
// written: a later file wrote over it (of the same time, which of the two did cannot be told). False when the
// extents are not known, or written is 0.
bool ClaimedByLaterExtent(const AllocTable& table, uint64_t c, uint64_t ownFirst, uint64_t ownLast, uint64_t written);

// The number of table entries that may be looked up: the smaller of g_unitCount and the entries actually loaded.
// 0 when no table is loaded.
uint64_t LoadedUnitCount(const ScanContext& ctx);

// The loaded table's entry for a cluster, or CLUSTER_FAILED when the cluster lies outside the loaded table.
inline uint64_t TableEntry(const ScanContext& ctx, uint64_t cluster) {
    return cluster < LoadedUnitCount(ctx) ? ctx.g_allocTable->fat[cluster] : CLUSTER_FAILED;
}

// The allocation-table entry of cluster, as the following cluster. slot is 0-based; fatCopy is read when the
// cached table is not used (it is used when g_deviceIndex = slot + 1, a table is loaded and g_unitCount > 2).
// exFAT: a zero entry (a free cluster, or a NoFatChain stream) gives cluster + 1. FAT32: the 28-bit entry, 0
// as 0. FAT12 and FAT16: the 12- or 16-bit entry widened to FAT32's values (WidenFatEntry). End-of-chain and bad
// values are returned as they are. Off the cached path only the sector that holds the entry is read (two for a
// 12-bit entry across a sector's end). CLUSTER_FAILED on any failure.
uint64_t NextCluster(const ScanContext& ctx, int slot, uint8_t fatCopy, uint64_t cluster);
