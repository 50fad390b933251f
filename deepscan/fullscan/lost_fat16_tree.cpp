// The trees of the found volumes read as Undelete reads them (the FAT or exFAT engine on the found slot), not from
// the directory runs the sweep found: a FAT12/16 volume, whose FATs and fixed root folder lie where its boot sector
// puts them, and a sound exFAT volume. The context's found slot and current volume are the sweep's own: they are
// kept and put back.
#include "deepscan/fullscan/lost_fat16_tree.h"

#include <memory>
#include <optional>

#include "deepscan/fullscan/lost_volume_tree.h"
#include "engine/conversions.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/fat/dir_walker.h"
#include "engine/fat/fat32_tree.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/root_record.h"
#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"

namespace {

// Sets the orphan pass of the walk on the found slot to take the free clusters the sweep read from swept: clusters
// 2 .. bound - 1, placed as the slot's volume places them.
void LendSweptHeads(ScanContext& ctx, const SweptHeads& swept, bool exfat, uint64_t bound) {
    const auto lba = exfat ? ExfatClusterToLba : Fat32ClusterToLba;
    const uint64_t bps = ctx.g_devices[FOUND_SLOT].BytesPerSector();
    const uint64_t second = lba(ctx, FOUND_SLOT, 2), third = lba(ctx, FOUND_SLOT, 3);
    uint64_t heapStart = 0;
    if (bound <= 3 || bps == 0 || second == INVALID_LBA || third == INVALID_LBA || third <= second ||
        !CheckedMul(second, bps, &heapStart))
        return;
    const uint64_t clusterBytes = (third - second) * bps;
    ctx.g_freeSpacePass = [&swept, heapStart, clusterBytes, bound](FreeClusterHeads& heads) {
        return swept.HandOver(heapStart, clusterBytes, bound, heads);
    };
}

// A volume node named name (and the size) with "ROOT" and the tree the engine's builder reads from the volume on the
// found slot; the node's volume record takes the loaded table. The context's current volume and found slot are put
// back whatever the walk does.
uint64_t BuildAsUndelete(ResultsStore& tree, ScanContext& ctx, const LostVolume& v, const char* name, int32_t phase,
                         int64_t (*build)(ScanContext&, int, ResultsStore&, const FileRecord&, uint32_t),
                         const SweptHeads* swept) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    // The sweep's state, put back whatever the walk does.
    struct Kept {
        ScanContext& ctx;
        std::optional<DriveRecord> drive;
        std::shared_ptr<AllocTable> table;
        uint8_t deviceIndex, unformatFs;
        uint64_t unitCount, unitsLeft, sectorsPerCluster, dataStart;
        std::optional<PartitionEntry> partition;
        std::optional<std::array<uint8_t, 512>> boot;
        DeviceRecord device;
        ~Kept() {
            ctx.g_currentDrive = drive;
            ctx.g_allocTable = table;
            ctx.g_deviceIndex = deviceIndex;
            ctx.g_unformatFs = unformatFs;
            ctx.g_unitCount = unitCount;
            ctx.g_unitsLeft = unitsLeft;
            ctx.g_sectorsPerCluster = sectorsPerCluster;
            ctx.g_dataStart = dataStart;
            ctx.g_partitions[FOUND_SLOT] = partition;
            ctx.g_bootSectors[FOUND_SLOT] = boot;
            ctx.g_devices[FOUND_SLOT] = device;
            ctx.g_freeSpacePass = nullptr;  // set for this walk alone
        }
    } kept{ctx,
           ctx.g_currentDrive,
           ctx.g_allocTable,
           ctx.g_deviceIndex,
           ctx.g_unformatFs,
           ctx.g_unitCount,
           ctx.g_unitsLeft,
           ctx.g_sectorsPerCluster,
           ctx.g_dataStart,
           ctx.g_partitions[FOUND_SLOT],
           ctx.g_bootSectors[FOUND_SLOT],
           ctx.g_devices[FOUND_SLOT]};

    std::shared_ptr<VolumeRecord> volume;
    const InsertedItem volumeItem = InsertLostVolumeNode(tree, ctx, v, name, &volume);
    if (!volumeItem) return FAIL;

    ctx.g_currentDrive = v.drive;
    ctx.g_allocTable.reset();
    ctx.g_unformatFs = 0;
    FillFoundSlot(ctx);
    FileRecord root;
    // A root chain the FAT no longer holds (a FAT zeroed) is read as its first cluster, as Undelete reads it.
    if (MakeRootRecord(ctx, FOUND_SLOT, &root) != 0 && (root.size == 0 || root.start < 2)) return FAIL;
    const InsertedItem rootItem = InsertResultRecord(tree, ctx, volumeItem.node, root, true);
    if (!rootItem) return FAIL;
    if (swept) {
        const uint8_t* boot = ctx.g_bootSectors[FOUND_SLOT] ? ctx.g_bootSectors[FOUND_SLOT]->data() : nullptr;
        FatLayout layout;
        if (phase == PHASE_EXFAT && boot)
            LendSweptHeads(ctx, *swept, true, uint64_t(Le32(boot + EXFAT_CLUSTER_COUNT)) + 2);
        else if (phase != PHASE_EXFAT && SlotFatLayout(ctx, FOUND_SLOT, &layout))
            LendSweptHeads(ctx, *swept, false, layout.clusterCount + 2);
    }
    ctx.g_scanPhase = phase;
    build(ctx, FOUND_SLOT, tree, root, rootItem.node);
    ctx.g_scanPhase = PHASE_IDLE;
    SaveVolume(ctx, volume.get());
    return 0;
}

}  // namespace

uint64_t BuildFoundFat16Tree(ResultsStore& tree, ScanContext& ctx, const LostVolume& v, const SweptHeads* swept) {
    std::array<uint8_t, 512> boot{};
    std::copy(v.drive.bootParams.begin(), v.drive.bootParams.end(), boot.begin() + NTFS_FAT_PARAMS_OFFSET);
    FatLayout layout;
    if (ParseFatLayout(boot, &layout) != FatLayoutResult::OK) return ~uint64_t(0);
    return BuildAsUndelete(tree, ctx, v, layout.width == 12 ? "Fat12 " : "Fat16 ", PHASE_FAT32, BuildFat32Tree, swept);
}

uint64_t BuildSoundExfatTree(ResultsStore& tree, ScanContext& ctx, const LostVolume& v, const SweptHeads* swept) {
    return BuildAsUndelete(tree, ctx, v, "Exfat ", PHASE_EXFAT, BuildExfatTree, swept);
}
