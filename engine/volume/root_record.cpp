#include "engine/volume/root_record.h"

#include <unordered_set>

#include "engine/fat/fat_table.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

// Budgets of the root-chain walks; a longer root is measured only as far as counted.
constexpr uint64_t FAT32_ROOT_CLUSTER_LIMIT = 8192;
constexpr uint64_t EXFAT_ROOT_CLUSTER_LIMIT = 4096;

bool Running(const ScanContext& ctx) {
    return ctx.g_scanState.load() == WORKER_RUNNING;
}

// Counts the clusters of a FAT32 root chain. False on a broken chain.
bool CountFat32Root(const ScanContext& ctx, int slot, uint64_t cluster, uint64_t* count) {
    *count = 0;
    std::unordered_set<uint64_t> seen{cluster};
    for (;;) {
        uint64_t v = NextCluster(ctx, slot, 0, cluster);
        if (v == CLUSTER_FAILED) v = NextCluster(ctx, slot, 1, cluster);
        if (*count > FAT32_ROOT_CLUSTER_LIMIT || !Running(ctx)) return true;
        // Clusters 0 and 1 are not data clusters: a link to them is as broken as a reserved value.
        if (v == CLUSTER_FAILED || v < 2 || (v >= FAT32_RESERVED_FIRST && v <= FAT32_BAD_CLUSTER) ||
            v > FAT32_ENTRY_MASK)
            return false;
        ++*count;
        if (v >= FAT32_END_FIRST) return true;
        // A link back into the chain closes a loop: the chain ends there, so each cluster is read once.
        if (!seen.insert(v).second) return true;
        cluster = v;
    }
}

bool CountExfatRoot(const ScanContext& ctx, int slot, uint64_t root, uint64_t clusterCount, uint64_t* count) {
    *count = 0;
    std::unordered_set<uint64_t> seen{root};
    uint64_t v = NextCluster(ctx, slot, 0, root);
    for (;;) {
        if (!Running(ctx)) return true;
        if (v == CLUSTER_FAILED) return false;
        if (v == 0xFFFFFFFF) {
            ++*count;
            return true;
        }
        if (v < 2 || v >= clusterCount + 2) return false;
        ++*count;
        // A link back into the chain closes a loop: the chain ends there, so each cluster is read once.
        if (!seen.insert(v).second) return true;
        v = NextCluster(ctx, slot, 0, v);
        if (*count > EXFAT_ROOT_CLUSTER_LIMIT) return true;
    }
}

}  // namespace

int32_t MakeRootRecord(const ScanContext& ctx, int slot, FileRecord* out) {
    if (!out || slot < 0 || slot >= SLOT_COUNT) return -1;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.boot || !v.partition) return -1;
    const uint8_t fs = v.FsType();
    if (!IsFat16Type(fs) && !IsFat32Type(fs) && fs != FS_NTFS && fs != FS_EXFAT) return -1;

    out->name = "ROOT";
    out->deviceIndex = uint8_t(slot + 1);
    out->state = STATE_LIVE;
    out->kind = KIND_FOLDER;
    out->attributes = 0;
    const uint64_t bps = v.device ? v.device->BytesPerSector() : 0;

    if (IsFat16Type(fs)) {
        out->start = 2;
        out->size = uint64_t(Le16(v.boot + BPB_ROOT_ENTRIES)) * 32;
        return 0;
    }
    if (fs == FS_NTFS) {
        out->kind = KIND_NTFS_ROOT;
        out->start = Le64(v.boot + NTFS_MFT_CLUSTER);
        out->size = 0;
        return 0;
    }
    uint64_t count = 0, clusterBytes;
    bool ok;
    if (IsFat32Type(fs)) {
        out->start = Le32(v.boot + FAT32_ROOT_CLUSTER);
        clusterBytes = v.boot[BPB_SECTORS_PER_CLUSTER] * bps;
        ok = CountFat32Root(ctx, slot, out->start, &count);
    } else {
        out->attributes = 3;
        out->start = Le32(v.boot + EXFAT_ROOT_CLUSTER);
        clusterBytes = ExfatSectorsPerCluster(v.boot) * bps;  // 0 for out-of-range shifts
        ok = clusterBytes != 0 && CountExfatRoot(ctx, slot, out->start, Le32(v.boot + EXFAT_CLUSTER_COUNT), &count);
    }
    out->size = ok ? count * clusterBytes : clusterBytes;
    return ok ? 0 : -1;
}
