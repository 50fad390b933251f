#include "engine/fat/fat32_tree.h"

#include <algorithm>

#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_table.h"
#include "engine/fat/tree_builder.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/results/results_store.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {
// Entry 0 holds the media byte in its low eight bits and ones above: a FAT copy that does not is not one.
constexpr uint32_t FAT32_ENTRY0_MIN = 0x00FFFFF8;
}  // namespace

int64_t BuildFat32Tree(ScanContext& ctx, int slot, ResultsStore& tree, const FileRecord& root, uint32_t rootItem) {
    if (slot < 0 || slot >= SLOT_COUNT || ctx.g_deviceIndex != slot + 1) return -1;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete()) return -1;
    const uint64_t spc = v.boot[BPB_SECTORS_PER_CLUSTER];
    if (spc == 0) return -1;

    if (ctx.g_scanMode == SCAN_MODE_UNFORMAT) {
        if (!ctx.g_allocTable || ctx.g_allocTable->fat.empty()) return -1;
    } else if (IsFat16Type(v.FsType())) {
        // FAT12 and FAT16: the table is loaded widened to FAT32's values; the walk then reads it as FAT32's.
        ctx.g_allocTable.reset();
        FatLayout fat;
        if (!SlotFatLayout(ctx, slot, &fat)) return -1;
        std::shared_ptr<AllocTable> table;
        for (uint64_t copy = 0; copy < std::min<uint64_t>(fat.fatCount, 2) && !table; ++copy) {
            table =
                LoadFat1216Copy(*v.device, v.partition->firstSector + fat.reservedSectors + copy * fat.fatSectors, fat);
            // Entry 0 holds the media byte and ones above it: widened, an end-of-chain mark.
            if (table && table->fat[0] < FAT32_RESERVED_FIRST) table.reset();
        }
        if (!table) return -1;
        ctx.g_allocTable = table;
        ctx.g_unitCount = table->fat.size();
        ctx.g_sectorsPerCluster = spc;
    } else {
        ctx.g_allocTable.reset();
        const uint64_t fats = v.boot[BPB_FAT_COUNT];
        const uint64_t fatSize = Le32(v.boot + FAT32_FAT_SIZE);
        const uint64_t reserved = Le16(v.boot + BPB_RESERVED_SECTORS);
        const uint64_t system = reserved + fats * fatSize;
        const uint32_t bps = v.device->BytesPerSector();
        if (fats == 0 || fatSize == 0 || bps == 0 || system > v.partition->sectorCount) return -1;
        // Entries past the last cluster are not clusters: load the entries of clusters 0 .. last only, so the
        // table never outgrows the volume.
        const uint64_t clusters = (v.partition->sectorCount - system) / spc;
        const uint64_t entries = std::min<uint64_t>(fatSize * bps / 4, clusters + 2);
        std::shared_ptr<AllocTable> table;
        for (uint64_t copy = 0; copy < std::min<uint64_t>(fats, 2) && !table; ++copy) {
            table =
                LoadFatCopy(*v.device, v.partition->firstSector + reserved + copy * fatSize, entries, FAT32_ENTRY_MASK);
            if (table && table->fat[0] < FAT32_ENTRY0_MIN) table.reset();
        }
        if (!table) return -1;
        ctx.g_allocTable = table;
        ctx.g_unitCount = table->fat.size();
        ctx.g_sectorsPerCluster = spc;
    }
    ctx.g_unitsLeft = ctx.g_unitCount.load();
    return RunTreeWalk(ctx, slot, tree, root, rootItem, false);
}

int64_t WalkFat32Directories(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, const FileRecord& start,
                             uint32_t startItem) {
    return WalkDirectories(ctx, slot, tree, maps, start, startItem, false);
}

int64_t BuildUnformatFat32Tree(ScanContext& ctx, ResultsStore& tree, FileRecord root, uint32_t rootItem) {
    root.deviceIndex = ctx.g_deviceIndex;
    // The old volume's FAT is gone or a new one stands in its place: the old entries that were in use (the walk
    // notes them) and the old folders still say which clusters the old files and folders held last. A deleted
    // file that one of them starts in was written over by it.
    if (AllocTable* table = ctx.g_allocTable.get()) {
        table->knownStarts.clear();
        table->entriesInUse.clear();
    }
    const int64_t built = BuildFat32Tree(ctx, int(ctx.g_deviceIndex) - 1, tree, root, rootItem);
    if (AllocTable* table = ctx.g_allocTable.get()) {
        if (built == 0) NoteKnownStartsBelow(tree, rootItem, false, table->fat.size(), table->knownStarts);
        SortKnownStarts(table->knownStarts);
        std::sort(table->entriesInUse.begin(), table->entriesInUse.end());
    }
    return built;
}

void NoteKnownStartsBelow(const ResultsStore& tree, uint32_t folder, bool noteFolder, uint64_t units,
                          std::vector<uint32_t>& known) {
    const auto note = [&](uint64_t c) {
        if (c >= 2 && c < units) known.push_back(uint32_t(c));
    };
    std::vector<std::pair<uint32_t, bool>> below{{folder, noteFolder}};  // node, whether its cluster is noted
    while (!below.empty()) {
        const auto [node, noted] = below.back();
        below.pop_back();
        const FileRecord* f = tree.Record(node);
        if (f && noted) note(f->start);
        for (uint32_t k = 0, files = tree.FileCount(node); k < files; ++k)
            if (const FileRecord file = tree.FileWithoutName(node, k); file.state == STATE_LIVE) note(file.start);
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) below.emplace_back(tree.ChildAt(node, i), true);
    }
}

void SortKnownStarts(std::vector<uint32_t>& known) {
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    known.shrink_to_fit();
}
