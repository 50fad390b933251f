#include "app/core/headless.h"

#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_job.h"
#include "app/core/scan_worker.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/volume/volume_state.h"

namespace {

// Scans one row with the job (the row's volume already set in ctx), checks the whole tree and recovers it into a
// folder named after the row.
HeadlessRow ScanAndRecover(ScanContext& ctx, const ScanJob& job, const std::string& label, OutputDir& out,
                           const std::string& outDir, UiPort& ui) {
    ResultsStore tree;
    FileRecord rootRecord;
    rootRecord.kind = KIND_RESULTS_ROOT;
    rootRecord.name = "root";
    tree.AddTopLevel(rootRecord);
    ctx.g_foundCount = 0;
    ctx.g_scanState = WORKER_RUNNING;
    ScanThreadProc(tree, ctx, ui, job);
    SetNodeCheck(tree, tree.ChildAt(0, 0), true);

    HeadlessRow result;
    result.label = label;
    result.found = tree.FileTotal();
    RecoveryProgress progress;
    std::string folderError;
    if (std::optional<OutputDir> rowDir = out.MakeFolder(label, &folderError)) {
        ctx.g_recoverState = WORKER_RUNNING;
        RecoveryJob recovery{ctx, tree, ui, *rowDir, outDir + "/" + SafeNameComponent(label), progress};
        RecoverThreadProc(recovery);
        ctx.g_recoverState = WORKER_IDLE;
        for (const std::string& line : progress.RowsFrom(0))
            if (line.find(" OK") == std::string::npos) result.problemRows.push_back(line);
    } else {
        result.failed = uint32_t(result.found);
        result.problemRows.push_back(folderError);
    }
    result.recovered = progress.recoveredFiles;
    result.failed += progress.failedFiles;
    result.bytes = progress.recoveredBytes;
    tree.Clear(ctx);
    return result;
}

}  // namespace

bool RunHeadlessDriveScan(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                          UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error) {
    std::optional<OutputDir> out = OutputDir::Open(outDir, error);
    if (!out) return false;
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = options.submode;
    DriveEnumeration drives = EnumerateDrives(ctx, catalog);
    ScanJob job;
    job.mode = SCAN_MODE_DRIVE;
    job.byType = options.byType;
    for (const DriveListRow& row : drives.rows) {
        ResetVolume(ctx);
        ctx.g_currentDrive = row.drive;
        rows->push_back(ScanAndRecover(ctx, job, row.label, *out, outDir, ui));
    }
    ReleaseScanContext(ctx);
    return true;
}

bool RunHeadlessUnformat(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                         UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error) {
    std::optional<OutputDir> out = OutputDir::Open(outDir, error);
    if (!out) return false;
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    DriveEnumeration drives = EnumerateDrives(ctx, catalog);
    ScanJob job;
    job.mode = SCAN_MODE_UNFORMAT;
    job.formatOptions = options.format;
    for (const DriveListRow& row : drives.rows) {
        ctx.g_scanMode = SCAN_MODE_UNFORMAT;
        ctx.g_deviceIndex = row.deviceIndex;
        rows->push_back(ScanAndRecover(ctx, job, row.label, *out, outDir, ui));
    }
    ReleaseScanContext(ctx);
    return true;
}
