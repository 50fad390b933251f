/*
 * Works out the geometry of one NTFS slot from the scan context: sectors per cluster from the
 * slot's boot sector copy, or from the context on the slot the unformat scan rebuilds; record size
 * from the boot sector; the volume's start through the shared cluster-to-sector mapping; and its
 * size from the partition or the boot sector. SettleUnformatClusterSize may set the rebuilt slot's
 * cluster size from an attribute's sizes.
 */
#include "engine/ntfs/volume_geometry.h"

#include <algorithm>

#include "engine/conversions.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/scan_context.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/file_cluster_scope.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t MAX_CLUSTER_BYTES = 2u << 20;  // mkntfs allows clusters of up to 2 MiB

bool IsPowerOfTwo(uint64_t v) {
    // Clearing the lowest set bit leaves zero only for a single bit: 4096 & 4095 is 0, 6 & 5 is 4;
    // 0 is refused outright.
    return v && !(v & (v - 1));
}

}  // namespace

bool IsRebuiltNtfsSlot(const ScanContext& ctx, int slot) {
    // The device index counts slots from 1, so slot 0 matches index 1.
    return ctx.g_scanMode == SCAN_MODE_UNFORMAT && ctx.g_deviceIndex == slot + 1;
}

uint64_t NtfsSectorsPerCluster(const ScanContext& ctx, int slot) {
    if (slot < 0 || slot >= SLOT_COUNT) return 0;
    if (IsRebuiltNtfsSlot(ctx, slot)) return RebuiltNtfsSectorsPerCluster(ctx);
    if (!ctx.g_bootSectors[slot]) return 0;
    return DecodeNtfsSectorsPerCluster((*ctx.g_bootSectors[slot])[BPB_SECTORS_PER_CLUSTER]);
}

uint32_t NtfsRecordBytes(const ScanContext& ctx, int slot) {
    if (slot < 0 || slot >= SLOT_COUNT || !ctx.g_bootSectors[slot]) return 0;
    const uint64_t bytes = NtfsFileRecordSize(ctx.g_bootSectors[slot]->data());
    // Any other stated size, such as one from a damaged byte 0x40, gives 0.
    return bytes == 1024 || bytes == 2048 || bytes == MAX_MFT_RECORD_BYTES ? uint32_t(bytes) : 0;
}

NtfsVolumeGeometry NtfsGeometryOfSlot(const ScanContext& ctx, int slot) {
    NtfsVolumeGeometry g;
    if (slot < 0 || slot >= SLOT_COUNT || !ctx.g_partitions[slot]) return g;
    g.device = &ctx.g_devices[slot];
    g.bytesPerSector = g.device->BytesPerSector();
    g.sectorsPerCluster = NtfsSectorsPerCluster(ctx, slot);
    // Cluster 0 as the shared mapping places it; the mapping of cluster c is this plus c x sectors per cluster.
    const uint64_t base = NtfsClusterToLba(ctx, slot, 0);
    // With no mapping, clusterCount stays 0, so the geometry is not Usable().
    if (base == INVALID_LBA) return g;
    g.firstSector = base;
    g.sectorCount = ctx.g_partitions[slot]->sectorCount;
    if (g.sectorCount == 0 && ctx.g_bootSectors[slot]) {
        const uint64_t total = Le64(ctx.g_bootSectors[slot]->data() + NTFS_TOTAL_SECTORS);
        // The check keeps the +1 from wrapping to 0.
        if (total < UINT64_MAX) g.sectorCount = total + 1;
    }
    if (g.sectorsPerCluster) g.clusterCount = g.sectorCount / g.sectorsPerCluster;
    // The last volume sector must have a number: base + sectorCount may not wrap.
    uint64_t end;
    // Zeroing clusterCount makes the geometry unusable and, through the min below, deviceClusters
    // 0 as well.
    if (!CheckedAdd(g.firstSector, g.sectorCount, &end)) g.clusterCount = 0;
    const uint64_t deviceSectors = g.bytesPerSector ? g.device->size / g.bytesPerSector : 0;
    if (g.sectorsPerCluster && deviceSectors > g.firstSector)
        g.deviceClusters = std::min(g.clusterCount, (deviceSectors - g.firstSector) / g.sectorsPerCluster);
    return g;
}

uint64_t SettleUnformatClusterSize(ScanContext& ctx, int slot, const AttributeHeader& header,
                                   uint64_t bytesPerCluster) {
    if (ctx.g_scanMode != SCAN_MODE_UNFORMAT || !header.nonResident || header.lastVcn == 0) return bytesPerCluster;
    // When lastVcn is below startVcn, lastVcn itself is taken as the count.
    const uint64_t vcns = header.lastVcn >= header.startVcn ? header.lastVcn - header.startVcn + 1 : header.lastVcn;
    if (vcns == 0 || header.allocatedSize == 0) return bytesPerCluster;
    // Example: 65,536 allocated bytes at 4,096 bytes a cluster round up to 16 clusters; with VCNs
    // 0 to 15 the sizes agree and nothing changes.
    if (bytesPerCluster && (header.allocatedSize + bytesPerCluster - 1) / bytesPerCluster == vcns)
        return bytesPerCluster;
    // Example: 65,536 bytes over 32 VCNs gives 2,048.
    const uint64_t derived = header.allocatedSize / vcns;
    const uint64_t bps = slot >= 0 && slot < SLOT_COUNT ? ctx.g_devices[slot].BytesPerSector() : 0;
    // Only a cluster size NTFS can have: a power of two, whole sectors, at most 2 MiB. Anything else is a damaged
    // record, not a geometry.
    if (!bps || !IsPowerOfTwo(derived) || derived % bps || derived > MAX_CLUSTER_BYTES) return bytesPerCluster;
    // Stored as sectors: 2,048 bytes on 512-byte sectors is 4.
    if (IsRebuiltNtfsSlot(ctx, slot)) RebuiltNtfsSectorsPerClusterToSet(ctx) = derived / bps;
    return derived;
}
