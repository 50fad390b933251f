#include "app/core/headless.h"

#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_job.h"
#include "app/core/scan_worker.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/volume/volume_state.h"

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
        // Each row gets a results tree of its own, recovered into a folder named after the row.
        ResultsStore tree;
        FileRecord rootRecord;
        rootRecord.kind = KIND_RESULTS_ROOT;
        rootRecord.name = "root";
        tree.AddTopLevel(rootRecord);
        ResetVolume(ctx);
        ctx.g_currentDrive = row.drive;
        ctx.g_foundCount = 0;
        ctx.g_scanState = WORKER_RUNNING;
        ScanThreadProc(tree, ctx, ui, job);
        SetNodeCheck(tree, tree.ChildAt(0, 0), true);

        HeadlessRow result;
        result.label = row.label;
        result.found = tree.FileTotal();
        RecoveryProgress progress;
        std::string folderError;
        if (std::optional<OutputDir> rowDir = out->MakeFolder(row.label, &folderError)) {
            ctx.g_recoverState = WORKER_RUNNING;
            RecoveryJob recovery{ctx, tree, ui, *rowDir, outDir + "/" + SafeNameComponent(row.label), progress};
            RecoverThreadProc(recovery);
            ctx.g_recoverState = WORKER_IDLE;
            result.problemRows = progress.ProblemRows();
        } else {
            result.failed = uint32_t(result.found);
            result.problemRows.push_back(outDir + "/" + SafeNameComponent(row.label) + "/ Error (" + folderError +
                                         ") \n");
        }
        result.recovered = progress.recoveredFiles;
        result.failed += progress.failedFiles;
        result.bytes = progress.recoveredBytes;
        rows->push_back(std::move(result));
        tree.Clear(ctx);
    }
    ReleaseScanContext(ctx);
    return true;
}
