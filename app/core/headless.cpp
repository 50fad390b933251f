#include "app/core/headless.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/core/drive_rows.h"
#include "app/core/find_partition_worker.h"
#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_job.h"
#include "app/core/scan_worker.h"
#include "app/core/target_check.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/volume/volume_state.h"

namespace {

// Scans one row with the job (the row's volume already set in ctx), checks the whole tree and recovers it into a
// folder named after the row. Once a row has filled the output folder (*targetFull), later rows are scanned but
// not recovered: their files are counted failed, not tried, in one row.
HeadlessRow ScanAndRecover(ScanContext& ctx, const ScanJob& job, const std::string& label, OutputDir& out,
                           const std::string& outDir, UiPort& ui, const HeadlessOptions& options, bool* targetFull,
                           const std::string& warning = {}) {
    ResultsStore tree;
    FileRecord rootRecord;
    rootRecord.kind = KIND_RESULTS_ROOT;
    rootRecord.name = "root";
    tree.AddTopLevel(rootRecord);
    ctx.g_foundCount = 0;
    ctx.g_scanState = WORKER_RUNNING;
    StatusText incomplete;
    ScanJob rowJob = job;
    rowJob.incomplete = &incomplete;
    rowJob.warning = warning;
    rowJob.volumeLabel = label;
    ScanThreadProc(tree, ctx, ui, rowJob);
    SetNodeCheck(tree, tree.ChildAt(0, 0), true);

    HeadlessRow result;
    result.label = label;
    result.warning = warning;
    result.incomplete = incomplete.Get();
    result.found = tree.FileTotal();
    RecoveryProgress progress;
    progress.KeepProblemRowsOnly();
    std::string folderError;
    bool noRoom = false;
    std::optional<OutputDir> rowDir;
    if (!*targetFull) rowDir = out.MakeFolder(label, &folderError, &noRoom);
    if (!*targetFull && !rowDir && !noRoom && ColonFreeName(label) != label) {
        std::string again;  // a target that refuses the colon of "C:(NTFS)"
        rowDir = out.MakeFolder(ColonFreeName(label), &again, &noRoom);
    }
    if (noRoom) {
        *targetFull = true;
        ui.WarnLowDiskSpace();
    }
    if (*targetFull && !rowDir) {
        result.failed = uint32_t(result.found);
        if (result.found) result.problemRows.push_back(UntriedRow(result.found));
    } else if (rowDir) {
        ctx.g_recoverState = WORKER_RUNNING;
        RecoveryJob recovery{ctx, tree, ui, *rowDir, outDir + "/" + SafeNameComponent(label), progress};
        recovery.chooseWriter = options.chooseWriter;
        recovery.copyThreads = options.copyThreads;
        RecoverThreadProc(recovery);
        ctx.g_recoverState = WORKER_IDLE;
        result.problemRows = progress.ProblemRows();
        *targetFull = recovery.targetFull;
    } else {
        result.failed = uint32_t(result.found);
        result.problemRows.push_back(outDir + "/" + SafeNameComponent(label) + "/ Error (" + folderError + ") \n");
    }
    result.recovered = progress.recoveredFiles;
    result.failed += progress.failedFiles;
    result.bytes = progress.recoveredBytes;
    result.candidates = progress.candidateFiles;
    tree.Clear(ctx);
    return result;
}

// A row whose note is all its scan could give is not scanned: it is reported with its note.
bool NotScanned(const DriveListRow& row, uint8_t mode, uint8_t submode, uint8_t oldFs, std::vector<HeadlessRow>* rows) {
    const DriveRow shown = DriveRowOf(row);
    if (!NoteEndsScan(shown, mode, submode, oldFs)) return false;
    HeadlessRow result;
    result.label = row.label;
    result.note = shown.note;
    result.warning = shown.warning;
    rows->push_back(std::move(result));
    return true;
}

// The output folder, unless it lies on a disk of the catalog or on one that cannot be traced (unless told to go
// on): checked before anything is made.
std::optional<OutputDir> OutputFolderOffTheDisks(const DeviceCatalog& catalog, const std::string& outDir,
                                                 const HeadlessOptions& options, std::string* error) {
    std::vector<std::shared_ptr<const Device>> disks;
    for (const CatalogDisk& disk : catalog.disks) disks.push_back(disk.device);
    const TargetFolderCheck check = CheckTargetFolder(outDir, disks, options.host);
    if (!check.refusal.empty()) {
        if (error) *error = check.refusal;
        return std::nullopt;
    }
    // A folder whose disk cannot be traced may lie on an image being read: written into only when told to.
    if (!check.untraced.empty() && !options.allowUntracedTarget) {
        if (error)
            *error = "cannot tell which disk the output folder " + outDir + " is on (" + check.untraced +
                     "), so it may be on an image being read; " + UNTRACED_TARGET_OPTION + " writes there all the same";
        return std::nullopt;
    }
    return PrepareOutputFolder(outDir, error);
}

}  // namespace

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
        if (row.failed != 0 || row.recovered != row.found || !row.problemRows.empty() || !row.incomplete.empty() ||
            !row.note.empty() || !row.warning.empty())
            return EXIT_SOME_FAILED;
    return EXIT_ALL_RECOVERED;
}

bool RunHeadlessDriveScan(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                          UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error,
                          std::vector<HeadlessSearch>* searches) {
    std::optional<OutputDir> out = OutputFolderOffTheDisks(catalog, outDir, options, error);
    if (!out) return false;
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = options.submode;
    DriveEnumeration drives = EnumerateDrives(ctx, catalog);
    bool targetFull = false;
    ScanJob job;
    job.mode = SCAN_MODE_DRIVE;
    job.byType = options.byType;
    for (const DriveListRow& row : drives.rows) {
        // A row whose note is all it gives is reported with it (in every mode, an image that cannot be read).
        if (NotScanned(row, SCAN_MODE_DRIVE, options.submode, 0, rows)) continue;
        // Full Scan sweeps whole disks.
        if (options.submode == SUBMODE_FULL_SCAN && !row.wholeDisk) continue;
        if (options.submode != SUBMODE_RECOVER_PARTITION) {
            ResetVolume(ctx);
            ctx.g_currentDrive = row.drive;
            rows->push_back(
                ScanAndRecover(ctx, job, row.label, *out, outDir, ui, options, &targetFull, DriveRowOf(row).warning));
            continue;
        }
        if (!row.wholeDisk) continue;
        // The disk's own lines (a partition the image's end cuts short or that starts after it) go with every row
        // its search gives.
        const std::string diskWarning = DriveRowOf(row).warning;
        const auto withDisk = [&diskWarning](const std::string& warning) {
            return diskWarning.empty() ? warning : warning.empty() ? diskWarning : diskWarning + "\n" + warning;
        };
        FoundPartitionFeed found;
        const auto started = std::chrono::steady_clock::now();
        ctx.g_scanState = WORKER_RUNNING;
        std::string nothingFound;
        FindPartitionThreadProc(ctx, ui, row.drive, found, &nothingFound);
        HeadlessSearch search;
        search.disk = row.label;
        search.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::vector<DriveRow> partitions = found.From(0);
        for (const DriveRow& partition : partitions)
            search.partitions.push_back(partition.label +
                                        " start=" + std::to_string(partition.drive.partition.firstSector) +
                                        " sectors=" + std::to_string(partition.drive.partition.sectorCount));
        if (searches) searches->push_back(std::move(search));
        // A disk on which nothing was found is a row of its own, empty, with the line the search said.
        if (!nothingFound.empty()) {
            HeadlessRow empty;
            empty.label = row.label;
            empty.incomplete = nothingFound;
            empty.warning = diskWarning;
            rows->push_back(std::move(empty));
        }
        for (const DriveRow& partition : partitions) {
            ResetVolume(ctx);
            ctx.g_currentDrive = partition.drive;
            rows->push_back(ScanAndRecover(ctx, job, row.label + " " + partition.label, *out, outDir, ui, options,
                                           &targetFull, withDisk(partition.warning)));
        }
    }
    ReleaseScanContext(ctx);
    return true;
}

bool RunHeadlessUnformat(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                         UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error) {
    std::optional<OutputDir> out = OutputFolderOffTheDisks(catalog, outDir, options, error);
    if (!out) return false;
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    DriveEnumeration drives = EnumerateDrives(ctx, catalog);
    bool targetFull = false;
    ScanJob job;
    job.mode = SCAN_MODE_UNFORMAT;
    job.formatOptions = options.format;
    for (const DriveListRow& row : drives.rows) {
        if (NotScanned(row, SCAN_MODE_UNFORMAT, 0, options.format.fsType, rows)) continue;
        ctx.g_scanMode = SCAN_MODE_UNFORMAT;
        ctx.g_deviceIndex = row.deviceIndex;
        rows->push_back(
            ScanAndRecover(ctx, job, row.label, *out, outDir, ui, options, &targetFull, DriveRowOf(row).warning));
    }
    ReleaseScanContext(ctx);
    return true;
}
