#include "deepscan/fullscan/lost_volume_finish.h"

#include <numeric>

#include "deepscan/fullscan/full_scan.h"
#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "deepscan/fullscan/lost_volume_tree.h"

namespace {

std::vector<uint32_t> AllIndices(size_t n) {
    std::vector<uint32_t> list(std::min<size_t>(n, UINT32_MAX));
    std::iota(list.begin(), list.end(), 0u);
    return list;
}

void BuildTree(ResultsStore& tree, ScanContext& ctx, const FoundRecords& found, LostVolume& v) {
    if (v.claimed.empty()) return;
    switch (v.kind) {
        case LOST_NTFS_FOUND:
        case LOST_NTFS_REBUILT:
            BuildFoundNtfsTree(v, found, tree, ctx);
            break;
        case LOST_FAT32_FOUND:
        case LOST_FAT32_REBUILT:
            BuildFoundFat32Tree(tree, v, found, ctx);
            break;
        case LOST_EXFAT_FOUND:
        case LOST_EXFAT_REBUILT:
            BuildFoundExfatTree(tree, v, found, ctx);
            break;
        default:
            break;
    }
}

}  // namespace

void FinishLostVolumes(ResultsStore& tree, ScanContext& ctx, FoundRecords& found) {
    std::vector<uint32_t> mftList = AllIndices(found.mftRecords.size());
    std::vector<uint32_t> fatList = AllIndices(found.fatRuns.size());
    std::vector<uint32_t> exfatList = AllIndices(found.exfatRuns.size());

    for (LostVolume& v : found.volumes)
        if (v.kind == LOST_NTFS_FOUND) ClaimMftRecords(v, found, mftList);
    for (LostVolume& v : found.volumes)
        if (v.kind == LOST_EXFAT_FOUND) ClaimExfatEntries(v, found, exfatList);
    for (LostVolume& v : found.volumes)
        if (v.kind == LOST_FAT32_FOUND) ClaimFatEntries(v, found, fatList);

    RebuildLostNtfsVolumes(found, mftList);
    // The exFAT search is bounded by its own limits; the finishing steps run to the end without polling a stop.
    for (size_t i = 0; i < found.volumes.size(); ++i) {
        const LostVolume& templ = found.volumes[i];
        if (templ.kind != LOST_NTFS_FOUND && templ.kind != LOST_FAT32_FOUND) continue;
        LostVolume out;
        if (RebuildLostExfatVolume(&out, found, exfatList, found.volumes[i].drive, {}) == ExfatRebuild::BUILT)
            found.rebuilt.push_back(std::move(out));
    }
    for (size_t i = 0; i < found.volumes.size(); ++i) {
        LostVolume out;
        const DriveRecord templ = found.volumes[i].drive;
        const uint16_t bps = uint16_t(templ.device.BytesPerSector());
        if (RebuildLostFat32Volume(&out, found, fatList, bps, templ)) found.rebuilt.push_back(std::move(out));
    }

    for (LostVolume& v : found.volumes) BuildTree(tree, ctx, found, v);
    for (LostVolume& v : found.rebuilt) BuildTree(tree, ctx, found, v);
}

void InstallLostVolumeHooks() {
    LostVolumeHooks hooks = GetLostVolumeHooks();
    hooks.finish = FinishLostVolumes;
    hooks.loadMftRunList = [](LostVolume& v, const FoundMftRecord& record, std::span<const uint8_t> bytes) {
        return LoadMftRunList(record, v, bytes);
    };
    SetLostVolumeHooks(hooks);
}
