#include "deepscan/fullscan/lost_volume_tree.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/conversions.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"
#include "platform/bytes.h"

namespace {

constexpr size_t FAT_BOOT_BASE = 0x0B;
constexpr uint64_t NTFS_ROOT_NUMBER = 5;
constexpr uint64_t SIZE_TEXT_LIMIT = 1ull << 48;

bool IsFoundKind(uint32_t kind) {
    return kind == LOST_NTFS_FOUND || kind == LOST_FAT32_FOUND || kind == LOST_EXFAT_FOUND;
}

FileRecord ToFileRecord(const FoundMftRecord& r, const FoundRecords& found) {
    FileRecord f;
    f.attributes = r.attributes;
    f.kind = r.kind;
    f.state = r.state;
    f.accessTime = r.accessTime;
    f.modifyTime = r.modifyTime;
    f.createTime = r.createTime;
    f.start = r.sector;
    f.size = r.dataSize;
    f.name = std::string(found.NameOf(r));
    f.deviceIndex = FOUND_DEVICE_INDEX;
    return f;
}

}  // namespace

uint64_t BuildFoundNtfsTree(LostVolume& v, const FoundRecords& found, ResultsStore& tree, ScanContext& ctx) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    const uint32_t bps = v.drive.device.BytesPerSector();
    const uint64_t first = v.drive.partition.firstSector, count = v.drive.partition.sectorCount;

    auto volume = std::make_shared<VolumeRecord>();
    ResetVolumeRecord(volume.get());
    ctx.g_scanPhase = PHASE_IDLE;
    volume->drive = v.drive;

    FileRecord node;
    node.name = "NTFS ";
    if (IsFoundKind(v.kind)) {
        std::string size;
        if (FormatSizeText(&size, count * bps, SIZE_TEXT_LIMIT) == 0) node.name += size;
    }
    node.kind = KIND_FS_VOLUME;
    node.deviceIndex = FOUND_DEVICE_INDEX;
    node.start = first;
    node.size = count * bps;
    const uint32_t top = tree.ChildAt(0, 0);
    const InsertedItem volumeItem = InsertResultRecord(tree, ctx, top, node, true, volume);
    if (!volumeItem) return FAIL;

    const uint8_t spc = v.drive.bootParams[0x0D - FAT_BOOT_BASE];
    volume->unformatFs = FS_NTFS;
    volume->unitCount = v.highest + 1;
    volume->sectorsPerCluster = spc;
    volume->bytesPerSector = bps;
    volume->dataStart = first + Le64(&v.drive.bootParams[0x30 - FAT_BOOT_BASE]) * spc;

    FileRecord rootRecord;
    rootRecord.name = "ROOT";
    rootRecord.kind = KIND_FOLDER;
    rootRecord.state = STATE_LIVE;
    rootRecord.deviceIndex = FOUND_DEVICE_INDEX;
    const InsertedItem root = InsertResultRecord(tree, ctx, volumeItem.node, rootRecord, true);
    if (!root) return FAIL;

    v.mftMap.clear();
    v.mftMap.shrink_to_fit();

    // Compact numbering: the numbers 0..5 keep their places (5 is the root), every other record or parent number
    // that occurs gets the next place in order. Record and parent numbers are then looked up by binary search.
    std::vector<uint64_t> numbers{0, 1, 2, 3, 4, NTFS_ROOT_NUMBER};
    for (uint32_t i : v.claimed) {
        if (i >= found.mftRecords.size()) continue;
        const FoundMftRecord& r = found.mftRecords[i];
        numbers.push_back(r.recordNumber);
        if (r.nameClass != MFT_NAME_MFT && r.nameClass != MFT_NAME_MFTMIRR) numbers.push_back(r.parent);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    auto placeOf = [&](uint64_t n) {
        return uint64_t(std::lower_bound(numbers.begin(), numbers.end(), n) - numbers.begin());
    };

    NtfsLinkTables t;
    if (numbers.size() > UINT32_MAX || !t.Allocate(numbers.size())) {
        v.claimed.clear();
        return 0;
    }
    t.item[NTFS_ROOT_NUMBER] = root.node;
    for (uint32_t i : v.claimed) {
        if (i >= found.mftRecords.size()) continue;
        const FoundMftRecord& r = found.mftRecords[i];
        const uint64_t n = placeOf(r.recordNumber);
        const bool system = r.nameClass == MFT_NAME_MFT || r.nameClass == MFT_NAME_MFTMIRR;
        t.parent[n] = uint32_t(system ? NTFS_ROOT_NUMBER : placeOf(r.parent));
        t.number[n] = uint32_t(n);
        if (r.kind == KIND_FOLDER || t.index[n] == 0) t.index[n] = uint32_t(n);
        t.record[n] = std::make_unique<FileRecord>(ToFileRecord(r, found));
    }
    v.claimed.clear();

    ctx.g_statusText.Set("Building the folders........Please wait a few seconds");
    for (uint64_t n = 0; n < t.Count(); ++n) {
        if (!t.record[n]) continue;
        LinkNtfsParent(ctx, t, root.node, 0, n, tree, t.Count());
    }
    ctx.g_statusText.Set("");
    return 0;
}
