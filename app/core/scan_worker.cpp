#include "app/core/scan_worker.h"

#include "deepscan/found_slot.h"
#include "deepscan/fullscan/full_scan.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/fat/fat32_tree.h"
#include "engine/fat/fat_layout.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/unformat/unformat.h"
#include "engine/volume/root_record.h"
#include "engine/volume/slot_view.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"

namespace {

// Says why a scan's result is empty or partial: once to the user through the port, and as the line the results
// page shows above the results.
void ReportIncomplete(UiPort& ui, const ScanJob& job, const std::string& line) {
    if (line.empty()) return;
    if (job.incomplete) job.incomplete->Set(line);
    ui.ShowMessage(line);
}

// The file system's name and a space, as the lines below say it; empty for a file system without a name. A FAT12/16
// volume is named for the width of slot's layout (FAT16 when it has none).
const char* FsName(const ScanContext& ctx, uint8_t fs, int slot) {
    FatLayout layout;
    if (IsFat16Type(fs)) return SlotFatLayout(ctx, slot, &layout) && layout.width == 12 ? "FAT12 " : "FAT16 ";
    return fs == FS_NTFS ? "NTFS " : IsFat32Type(fs) ? "FAT32 " : fs == FS_EXFAT ? "exFAT " : "";
}

// "the old <fs> volume on <label> could not be rebuilt: <cause>", label being the volume's drive-list label; a file
// system without a name, or an empty label, is left out.
std::string NotRebuiltLine(const char* fsName, UnformatFailure why, const std::string& label) {
    return std::string("the old ") + fsName + "volume " + (label.empty() ? "" : "on " + label + " ") +
           "could not be rebuilt: " + UnformatFailureText(why);
}

// The line of an old volume that was rebuilt but whose tree holds no file: an empty list alone reads like a scan
// that did not run, or like a volume that held nothing.
std::string NoOldFileLine(const char* fsName, const char* why) {
    return std::string("No file of the old ") + fsName + "volume was found: " + why +
           "; Full Scan finds files by their content.";
}

// Unformat (scan mode 1): rebuild the formatted volume's old geometry into FOUND_SLOT, then build its tree under
// the results root. A volume that cannot be rebuilt says why.
void RunUnformat(ResultsStore& tree, ScanContext& ctx, UiPort& ui, const ScanJob& job) {
    ResetVolume(ctx);
    const int slot = uint8_t(ctx.g_deviceIndex - 1);
    const uint8_t fs = job.formatOptions.fsType                      ? job.formatOptions.fsType
                       : slot < SLOT_COUNT && ctx.g_partitions[slot] ? ctx.g_partitions[slot]->fsType
                                                                     : uint8_t(0);
    auto fail = [&](UnformatFailure why) {
        ResetVolume(ctx);
        ReportIncomplete(ui, job, NotRebuiltLine(FsName(ctx, fs, slot), why, job.volumeLabel));
    };
    if (slot >= SLOT_COUNT || !ctx.g_partitions[slot]) return fail(UnformatFailure::NO_VOLUME);
    ctx.g_scanMode = job.mode;
    ctx.g_deviceIndex = uint8_t(slot + 1);
    ctx.g_unformatFs = fs;
    if (fs != FS_NTFS && !IsFatType(fs) && fs != FS_EXFAT) return fail(UnformatFailure::FS_NOT_REBUILT);
    if (!ctx.g_devices[slot].Valid()) return fail(UnformatFailure::NO_VOLUME);
    UnformatFailure why = UnformatFailure::NONE;
    if (RebuildGeometry(ctx, &job.formatOptions, slot, &why) == UNFORMAT_FAILED) return fail(why);
    const int rebuilt = ctx.g_deviceIndex - 1;
    FileRecord root;
    // A FAT32 or exFAT root chain the new format destroyed (its FAT sectors overwritten) still gives a root of one
    // cluster: the directories the walk finds on its own (the orphan pass) are the old volume's content, so the
    // tree is built all the same.
    if (MakeRootRecord(ctx, rebuilt, &root) != 0 && (ctx.g_unformatFs == FS_NTFS || root.size == 0))
        return fail(ctx.KeepScanning() ? UnformatFailure::ROOT_UNREADABLE : UnformatFailure::STOPPED);
    uint64_t volumeBytes = 0;
    if (!CheckedMul(ctx.g_devices[rebuilt].BytesPerSector(), ctx.g_partitions[rebuilt]->sectorCount, &volumeBytes) ||
        root.size > volumeBytes)
        root.size = 0;
    const InsertedItem rootItem = InsertResultRecord(tree, ctx, tree.ChildAt(0, 0), root, true);
    if (!rootItem) return fail(UnformatFailure::NO_MEMORY);
    int64_t built = 0;
    if (fs == FS_NTFS) {
        ctx.g_scanPhase = PHASE_NTFS;
        BuildNtfsTreeEntry(tree, ctx, rebuilt, rootItem.node);
    } else if (fs == FS_EXFAT) {
        ctx.g_scanPhase = PHASE_EXFAT;
        built = BuildUnformatExfatTree(ctx, tree, root, rootItem.node);
    } else {
        ctx.g_scanPhase = PHASE_FAT32;
        built = BuildUnformatFat32Tree(ctx, tree, root, rootItem.node);
    }
    ctx.g_scanPhase = PHASE_IDLE;
    // A tree without a file says why, unless the user stopped the scan. NTFS lists its system files whenever its
    // MFT is read at all.
    if (tree.FileTotal() != 0 || ctx.g_scanState != WORKER_RUNNING) return;
    const char* empty =
        fs == FS_NTFS ? (ctx.g_unitCount == 0 ? "its MFT could not be read" : "no record of its MFT could be read")
        : built != 0  ? "its root folder could not be read"
                      : "no folder of it found on the disk holds a file";
    ReportIncomplete(ui, job, NoOldFileLine(FsName(ctx, fs, rebuilt), empty));
}

uint64_t RunScan(ResultsStore& tree, ScanContext& ctx, UiPort& ui, const ScanJob& job) {
    if (ctx.g_scanMode == SCAN_MODE_DRIVE) {
        // Full Scan (submode 5) sweeps the range the user picks in the range dialog, asked through the port on
        // the user-interface thread; a sweep that could not read everything or ended early says why.
        // Recover Partition always carves free space; Undelete when asked.
        if (ctx.g_scanSubmode == SUBMODE_FULL_SCAN) {
            FullScanReport report;
            auto ask = [&ui](uint64_t total, uint64_t bps, ScanRangeOptions* range) {
                return ui.AskScanRange(total, bps, range);
            };
            if (RunFullScan(tree, ctx, ask, &report) != 0) return 0;
            // A complete sweep that found nothing says so too: an empty list alone reads like a scan that did
            // not run.
            const std::string incomplete = report.IncompleteReason();
            ReportIncomplete(ui, job,
                             !incomplete.empty() || tree.FileTotal() != 0
                                 ? incomplete
                                 : "Full Scan found no file: the range holds no volume Kavro reads and no file "
                                   "it recognises by its content.");
            return 0;
        }
        // The by-type pass says what it could not search.
        bool byType = ctx.g_scanSubmode == SUBMODE_UNDELETE ? job.byType : true;
        std::string incomplete;
        ScanChosenPartition(tree, ctx, byType, &incomplete);
        ReportIncomplete(ui, job, incomplete);
        return 0;
    }
    RunUnformat(tree, ctx, ui, job);
    return 0;
}

}  // namespace

uint64_t ScanThreadProc(ResultsStore& tree, ScanContext& ctx, UiPort& ui, const ScanJob& job) {
    struct StopOnExit {
        ScanContext& ctx;
        ~StopOnExit() { ctx.g_scanState = WORKER_STOP; }
    } stopOnExit{ctx};
    if (tree.ChildCount(0) == 0) return ~uint64_t(0);
    const uint64_t result = RunScan(tree, ctx, ui, job);
    // The row's own lines come first: they say why what follows may be short.
    if (!job.warning.empty() && job.incomplete) {
        const std::string line = job.incomplete->Get();
        job.incomplete->Set(line.empty() ? job.warning : job.warning + "\n" + line);
    }
    return result;
}
