#include "app/core/headless.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_job.h"
#include "app/core/scan_worker.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/volume/volume_state.h"

std::optional<OutputDir> PrepareOutputFolder(const std::string& path, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        std::filesystem::create_directories(path, ec);
        if (ec) {
            if (error) *error = path + ": " + ec.message();
            return std::nullopt;
        }
    }
    std::optional<OutputDir> out = OutputDir::Open(path, error);
    if (out && ::faccessat(out->Descriptor(), ".", W_OK, AT_EACCESS) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return out;
}

int HeadlessExitStatus(const std::vector<HeadlessRow>& rows) {
    for (const HeadlessRow& row : rows)
        if (row.failed != 0 || row.recovered != row.found || !row.problemRows.empty()) return EXIT_SOME_FAILED;
    return EXIT_ALL_RECOVERED;
}

bool RunHeadlessDriveScan(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                          UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error) {
    std::optional<OutputDir> out = PrepareOutputFolder(outDir, error);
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
