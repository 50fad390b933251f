// The geometry an NTFS engine needs of one slot: bytes per sector, cluster size, where the volume starts and how
// many clusters it has, so that every run can be checked against the volume before a sector is read.
#pragma once

#include <cstdint>

#include "engine/ntfs/attributes.h"
#include "engine/records.h"
#include "engine/volume/file_cluster_scope.h"

struct ScanContext;

// Where a value's clusters lie on the device: the first sector of cluster 0 and the cluster size in sectors.
struct RunGeometry {
    uint64_t clusterBase = 0;        // absolute sector of cluster 0
    uint64_t sectorsPerCluster = 0;  // non-zero
};

struct NtfsVolumeGeometry {
    const DeviceRecord* device = nullptr;
    uint32_t bytesPerSector = 0;     // the slot device's
    uint64_t sectorsPerCluster = 0;  // see NtfsSectorsPerCluster
    uint64_t firstSector = 0;        // of the partition on its device
    uint64_t sectorCount = 0;        // of the volume
    uint64_t clusterCount = 0;       // sectorCount / sectorsPerCluster
    // The clusters the device really holds from cluster 0 on (at most clusterCount): a truncated image or a
    // volume that claims more than its disk ends here, and nothing past it is read or listed.
    uint64_t deviceClusters = 0;

    bool Usable() const { return device && device->Valid() && bytesPerSector && sectorsPerCluster && clusterCount; }
    uint64_t BytesPerCluster() const { return uint64_t(bytesPerSector) * sectorsPerCluster; }
    RunGeometry Runs() const { return {firstSector, sectorsPerCluster}; }
};

// True while the unformat scan works on this slot: its geometry then comes from the scan context.
bool IsRebuiltNtfsSlot(const ScanContext& ctx, int slot);

// Sectors per cluster of a slot: g_sectorsPerCluster on a rebuilt slot (the thread's NtfsFileClusterScope's for ctx
// while one is open), else boot byte 0x0D of the slot's copy.
// 0 when unknown. The same value the cluster-to-sector mapping uses, so byte counts and sectors always agree.
uint64_t NtfsSectorsPerCluster(const ScanContext& ctx, int slot);

// The size of the slot volume's FILE records, from its boot sector copy (byte 0x40): 1,024, 2,048 or 4,096 (a
// volume on a disk of 4,096-byte sectors has records of a whole sector). 0 for any other size: such records are
// not read.
uint32_t NtfsRecordBytes(const ScanContext& ctx, int slot);

// The slot's geometry. The volume's size is the partition's sector count, or the boot sector's total sectors
// (+1 for the backup boot sector) when the partition gives none. Not Usable() when any part is missing.
NtfsVolumeGeometry NtfsGeometryOfSlot(const ScanContext& ctx, int slot);

// During the unformat scan the cluster size may still be open. When the attribute's allocated size and its VCN
// range disagree with bytesPerCluster, the cluster size they imply (allocated / VCN count) is taken, if it is a
// power of two of whole sectors up to 2 MiB, and stored in g_sectorsPerCluster for the current slot (in the
// thread's NtfsFileClusterScope for ctx while one is open). Outside the unformat scan nothing changes. Returns the
// bytes per cluster to use.
uint64_t SettleUnformatClusterSize(ScanContext& ctx, int slot, const AttributeHeader& header, uint64_t bytesPerCluster);
