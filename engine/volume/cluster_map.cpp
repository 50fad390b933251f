#include "engine/volume/cluster_map.h"

#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/scan_context.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/file_cluster_scope.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

bool Rebuilt(const ScanContext& ctx, int slot) {
    return ctx.g_deviceIndex == slot + 1 && ctx.g_scanMode == SCAN_MODE_UNFORMAT;
}

// base + index x perCluster, or INVALID_LBA on overflow or a zero cluster size.
uint64_t Scaled(uint64_t base, uint64_t index, uint64_t perCluster) {
    uint64_t product, sum;
    if (perCluster == 0 || !CheckedMul(index, perCluster, &product) || !CheckedAdd(base, product, &sum) ||
        sum == INVALID_LBA)
        return INVALID_LBA;
    return sum;
}

}  // namespace

uint64_t NtfsClusterToLba(const ScanContext& ctx, int slot, uint64_t cluster) {
    if (slot < 0 || slot >= SLOT_COUNT) return INVALID_LBA;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.partition) return INVALID_LBA;
    // The rebuilt volume's cluster size as the file being read settled it (NtfsFileClusterScope).
    if (Rebuilt(ctx, slot)) return Scaled(v.partition->firstSector, cluster, RebuiltNtfsSectorsPerCluster(ctx));
    if (!v.boot) return INVALID_LBA;
    // mkntfs -c 131072 writes 0xF8 here: the byte is a negative shift above 0x80, not a count.
    return Scaled(v.partition->firstSector, cluster, DecodeNtfsSectorsPerCluster(v.boot[BPB_SECTORS_PER_CLUSTER]));
}

uint64_t ExfatClusterToLba(const ScanContext& ctx, int slot, uint64_t cluster) {
    if (slot < 0 || slot >= SLOT_COUNT || cluster < 2) return INVALID_LBA;
    if (Rebuilt(ctx, slot) && ctx.g_unformatFs == FS_EXFAT)
        return Scaled(ctx.g_dataStart, cluster - 2, ctx.g_sectorsPerCluster);
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.partition || !v.boot) return INVALID_LBA;
    uint64_t heap;
    if (!CheckedAdd(v.partition->firstSector, Le32(v.boot + EXFAT_HEAP_OFFSET), &heap)) return INVALID_LBA;
    return Scaled(heap, cluster - 2, ExfatSectorsPerCluster(v.boot));
}

uint64_t Fat32ClusterToLba(const ScanContext& ctx, int slot, uint64_t cluster) {
    if (slot < 0 || slot >= SLOT_COUNT || cluster < 2) return INVALID_LBA;
    if (Rebuilt(ctx, slot) && IsFat32Type(ctx.g_unformatFs))
        return Scaled(ctx.g_dataStart, cluster - 2, ctx.g_sectorsPerCluster);
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.partition || !v.boot) return INVALID_LBA;
    FatLayout fat;
    if (IsFat16Type(v.FsType())) {
        // FAT12 and FAT16: cluster 2 follows the fixed root folder.
        uint64_t dataStart;
        if (!SlotFatLayout(ctx, slot, &fat) || cluster >= fat.clusterCount + 2 ||
            !CheckedAdd(v.partition->firstSector, fat.dataStart, &dataStart))
            return INVALID_LBA;
        return Scaled(dataStart, cluster - 2, fat.sectorsPerCluster);
    }
    // Data area = first sector + reserved sectors + FATs x FAT size (the last two are small: no overflow).
    const uint64_t systemArea =
        Le16(v.boot + BPB_RESERVED_SECTORS) + uint64_t(v.boot[BPB_FAT_COUNT]) * Le32(v.boot + FAT32_FAT_SIZE);
    uint64_t dataStart;
    if (!CheckedAdd(v.partition->firstSector, systemArea, &dataStart)) return INVALID_LBA;
    return Scaled(dataStart, cluster - 2, v.boot[BPB_SECTORS_PER_CLUSTER]);
}
