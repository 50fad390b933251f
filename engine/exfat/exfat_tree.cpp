/*
 * Builds the exFAT folder tree of one slot and hands the walk to the shared FAT-family walker with
 * exFAT set. When the scan rebuilds a volume, the allocation table must already be loaded.
 * Otherwise the first FAT is loaded fresh, and the unit count and sectors per cluster are taken
 * from it. The other two functions enter the same walkers.
 */
#include "engine/exfat/exfat_tree.h"

#include "engine/fat/fat_table.h"
#include "engine/fat/tree_builder.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {}  // namespace

int64_t BuildExfatTree(ScanContext& ctx, int slot, ResultsStore& tree, const FileRecord& root, uint32_t rootItem) {
    // g_deviceIndex is 1-based, so slot 0 is accepted only while device index 1 is current.
    if (slot < 0 || slot >= SLOT_COUNT || ctx.g_deviceIndex != slot + 1) return -1;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete()) return -1;

    if (ctx.g_scanMode == SCAN_MODE_UNFORMAT) {
        if (!ctx.g_allocTable || ctx.g_allocTable->fat.empty()) return -1;
    } else {
        ctx.g_allocTable.reset();
        const uint64_t spc = ExfatSectorsPerCluster(v.boot);
        const uint32_t bps = v.device->BytesPerSector();
        if (spc == 0 || bps == 0) return -1;
        // A cluster count the partition cannot hold is cut to what it can, so the table never outgrows it.
        const uint64_t clusters =
            std::min<uint64_t>(Le32(v.boot + EXFAT_CLUSTER_COUNT), v.partition->sectorCount / spc);
        // The table takes the smaller of the FAT's own entries (its length in sectors times bytes
        // per sector, four bytes each) and the clusters plus the two reserved entries. For
        // example, 8 sectors of 512 bytes hold 1024 entries.
        const uint64_t entries = std::min<uint64_t>(uint64_t(Le32(v.boot + EXFAT_FAT_LENGTH)) * bps / 4, clusters + 2);
        auto table =
            LoadFatCopy(*v.device, v.partition->firstSector + Le32(v.boot + EXFAT_FAT_OFFSET), entries, 0xFFFFFFFF);
        if (!table) return -1;
        ctx.g_allocTable = table;
        ctx.g_unitCount = table->fat.size();
        ctx.g_sectorsPerCluster = spc;
    }
    ctx.g_unitsLeft = ctx.g_unitCount.load();
    return RunTreeWalk(ctx, slot, tree, root, rootItem, true);
}

int64_t WalkExfatDirectories(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, const FileRecord& start,
                             uint32_t startItem) {
    return WalkDirectories(ctx, slot, tree, maps, start, startItem, true);
}

int64_t BuildUnformatExfatTree(ScanContext& ctx, ResultsStore& tree, FileRecord root, uint32_t rootItem) {
    root.deviceIndex = ctx.g_deviceIndex;
    return BuildExfatTree(ctx, int(ctx.g_deviceIndex) - 1, tree, root, rootItem);
}
