// Cluster-to-sector mappings of the three file systems. Every reader of cluster data goes through these.
#pragma once

#include <cstdint>

struct ScanContext;

// The answer for a cluster that maps nowhere: no boot-sector copy or partition for the slot, a cluster below 2
// (clusters 0 and 1 would land in the FAT area), a zero or out-of-range cluster size, or arithmetic that
// overflows. Callers bound every sector by the partition, which this value never passes.
constexpr uint64_t INVALID_LBA = ~uint64_t(0);

// slot is 0-based. On a rebuilt volume (g_deviceIndex = slot + 1 in SCAN_MODE_UNFORMAT, with g_unformatFs naming
// the file system for FAT32 and exFAT) the geometry is the scan context's g_sectorsPerCluster (on NTFS the
// thread's NtfsFileClusterScope's while one is open) and g_dataStart (an absolute device sector); otherwise it comes
// from the slot's boot-sector copy and partition entry.
uint64_t NtfsClusterToLba(const ScanContext& ctx, int slot, uint64_t cluster);
uint64_t ExfatClusterToLba(const ScanContext& ctx, int slot, uint64_t cluster);
uint64_t Fat32ClusterToLba(const ScanContext& ctx, int slot, uint64_t cluster);
