#include "deepscan/fullscan/lost_volume_finish.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>

#include "deepscan/fullscan/full_scan.h"
#include "deepscan/fullscan/lost_fat16_tree.h"
#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "deepscan/fullscan/lost_volume_tree.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "platform/bytes.h"

namespace {

std::vector<uint32_t> AllIndices(size_t n) {
    std::vector<uint32_t> list(std::min<size_t>(n, UINT32_MAX));
    std::iota(list.begin(), list.end(), 0u);
    return list;
}

void BuildTree(ResultsStore& tree, ScanContext& ctx, const FoundRecords& found, LostVolume& v) {
    // A FAT12/16 volume is read through its own structures, whatever runs of it the sweep met.
    if (v.kind == LOST_FAT16_FOUND) {
        BuildFoundFat16Tree(tree, ctx, v, &found.sweptHeads);
        return;
    }
    // A found FAT32 or exFAT volume whose files all lie in its root claims no run (the sweep meets no "." entry
    // and no entry set it can place): its builder lists it when the volume's own FAT confirms its boot sector.
    if (v.claimed.empty() && v.kind != LOST_FAT32_FOUND && v.kind != LOST_EXFAT_FOUND) return;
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
            // A sound volume (its allocation bitmap read, or gone where its FAT, root and up-case table read) is
            // read as Undelete reads it: the sweep's runs start at whatever sector first opens with a file entry,
            // seldom at a cluster's start, and a removed folder's later clusters hold entry sets cut in two. A scan
            // stopped before its end lists what the sweep found (that walk reads no free cluster).
            if (ctx.KeepScanning() && FoundExfatVolumeIsSound(v)) {
                v.claimed.clear();
                BuildSoundExfatTree(tree, ctx, v, &found.sweptHeads);
                break;
            }
            BuildFoundExfatTree(tree, v, found, ctx);
            break;
        case LOST_EXFAT_REBUILT:
            BuildFoundExfatTree(tree, v, found, ctx);
            break;
        default:
            break;
    }
}

// How far before a boot sector its volume begins when that sector is the volume's backup: NTFS keeps the backup in
// its last sector (total sectors at 0x28), FAT32 where its boot sector says (u16 at 0x32), exFAT 12 sectors in.
uint64_t BackupDistance(const LostVolume& v) {
    const uint8_t* fat =
        v.drive.bootParams.data() - NTFS_FAT_PARAMS_OFFSET;  // NTFS and FAT32 keep boot bytes 0x0B..0x5A
    switch (v.kind) {
        case LOST_NTFS_FOUND:
            return Le64(fat + NTFS_TOTAL_SECTORS);
        case LOST_FAT32_FOUND:
            return Le16(fat + FAT32_BACKUP_BOOT);
        case LOST_EXFAT_FOUND:
            return EXFAT_BACKUP_DISTANCE;
        default:
            return 0;
    }
}

// A boot sector that matches no volume found before it makes a volume where it lies. When it was in fact the
// backup of a volume whose primary boot sector is gone, that volume begins o sectors earlier, and where it was put
// none of the volume's records lie (claims go by position). So a found volume that claimed nothing is tried at
// that earlier start; it stays there when it claims records there, with the $MFT copy that fits it (NTFS), or, a
// FAT32 or exFAT volume that claims nothing at either start, when its own FAT lies there and not where it was put.
void PlaceBackupOnlyVolume(LostVolume& v, FoundRecords& found, std::vector<uint32_t>& mftList,
                           std::vector<uint32_t>& fatList, std::vector<uint32_t>& exfatList) {
    const uint64_t o = BackupDistance(v), x = v.drive.partition.firstSector;
    if (!v.claimed.empty() || o == 0 || x < o) return;
    const uint64_t highest = v.highest;
    v.drive.partition.firstSector = x - o;
    std::optional<size_t> copyUsed;
    switch (v.kind) {
        case LOST_NTFS_FOUND:
            for (size_t c = 0; c < found.mftCopies.size() && v.mftMap.Empty(); ++c) {
                if (LoadMftRunListFromCopy(found.mftCopies[c], v)) copyUsed = c;
            }
            ClaimMftRecords(v, found, mftList);
            break;
        case LOST_FAT32_FOUND:
            ClaimFatEntries(v, found, fatList);
            break;
        case LOST_EXFAT_FOUND:
            ClaimExfatEntries(v, found, exfatList);
            break;
        default:
            break;
    }
    if (!v.claimed.empty()) {
        if (copyUsed) found.mftCopies.erase(found.mftCopies.begin() + std::ptrdiff_t(*copyUsed));
        return;
    }
    v.drive.partition.firstSector = x;
    v.mftMap.Clear();
    v.highest = highest;
    // A FAT32 or exFAT volume whose files all lie in its root claims nothing at either start: it begins where its
    // own FAT is found, there or o sectors earlier. A volume found at that earlier start already is this one, met
    // by its primary boot sector (this sector is then its backup, which lists nothing of its own). With every copy
    // of its FAT zeroed as well, it begins o sectors earlier when what else of it stands there (FAT32: its FSInfo
    // sector and root folder; exFAT: its allocation bitmap). That is asked of the earlier start first: where the
    // sector is a FAT32 backup, the backup FSInfo sector after it makes half the answer at the later start too.
    if (FoundVolumeFatReads(v)) return;
    const bool taken = std::any_of(found.volumes.begin(), found.volumes.end(), [&](const LostVolume& w) {
        return &w != &v && w.drive.partition.firstSector == x - o;
    });
    if (taken) return;
    v.drive.partition.firstSector = x - o;
    if (FoundVolumeFatReads(v)) return;
    if (!FoundVolumeStandsWithoutFat(v)) v.drive.partition.firstSector = x;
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
    for (LostVolume& v : found.volumes) PlaceBackupOnlyVolume(v, found, mftList, fatList, exfatList);
    // The folders of a FAT12/16 volume are its own: they build no FAT32 volume.
    for (const LostVolume& v : found.volumes) {
        if (v.kind != LOST_FAT16_FOUND) continue;
        const uint64_t first = v.drive.partition.firstSector, count = v.drive.partition.sectorCount;
        std::erase_if(fatList, [&](uint32_t i) {
            return i < found.fatRuns.size() && found.fatRuns[i].firstSector >= first &&
                   found.fatRuns[i].firstSector - first < count;
        });
    }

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
        if (found.volumes[i].kind == LOST_FAT16_FOUND) continue;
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
