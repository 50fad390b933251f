#include "app/core/recovery.h"

#include <unordered_set>

#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"

namespace {

// The writer result shown in an error row when a file has no writer or its writer failed: the all-ones result
// of the dispatch, in its low 32 bits.
constexpr uint32_t NO_WRITER_CODE = 0xFFFFFFFFu;
// How often a rename may be refused for a name that exists before the file is given up.
constexpr int MAX_RENAME_TRIES = 16;

bool IsVolumeKind(uint8_t kind) {
    return kind == KIND_FS_VOLUME || kind == KIND_RAW_VOLUME;
}

bool HasValidCurrentDevice(const ScanContext& ctx) {
    return ctx.g_deviceIndex >= 1 && ctx.g_deviceIndex <= SLOT_COUNT &&
           ctx.g_partitions[ctx.g_deviceIndex - 1].has_value();
}

struct OpenedTarget {
    OutputFile file;
    std::string name;      // the name written, after any rename
    bool skipped = false;  // the user chose not to write it
    std::string error;
};

// Opens the target of one file: a new file, or on a clash what the user (or the remembered answer) says.
OpenedTarget OpenTarget(RecoveryJob& job, const OutputDir& folder, const std::string& folderPath,
                        const std::string& name) {
    OpenedTarget t;
    t.name = SafeNameComponent(name);
    if (folder.Probe(t.name) == OutputDir::Entry::NONE) {
        t.file = folder.CreateNew(t.name, &t.error);
        return t;
    }
    for (int tries = 0; tries < MAX_RENAME_TRIES; ++tries) {
        RenameAnswer answer;
        if (job.ctx.g_renameAnswer.load() == 1) {
            answer.choice = RenameChoice::OVERWRITE;
        } else {
            answer = job.ui.AskRenameOrOverwrite(t.name, folderPath);
            if (answer.always) job.ctx.g_renameAnswer = answer.choice == RenameChoice::OVERWRITE ? 1 : 0;
        }
        switch (answer.choice) {
            case RenameChoice::SKIP:
                t.skipped = true;
                return t;
            case RenameChoice::OVERWRITE:
                // Overwrite refuses anything but a regular file: a symlink or a device is never written through.
                t.file = folder.Overwrite(t.name, &t.error);
                return t;
            case RenameChoice::RENAME: {
                std::string renamed = SafeNameComponent(answer.newName);
                if (folder.Probe(renamed) != OutputDir::Entry::NONE) continue;  // "Please Rename again!"
                t.name = renamed;
                t.file = folder.CreateNew(t.name, &t.error);
                return t;
            }
        }
    }
    t.error = t.name + ": no free name";
    return t;
}

// Copies one file and reports it as a row. The writer is chosen before the target is opened, so an existing
// file is never emptied for a file that cannot be written.
void RecoverOneFile(RecoveryJob& job, const FileRecord& file, const OutputDir& folder, const std::string& folderPath,
                    bool fromList) {
    FileWriter writer;
    if (file.size != 0) {
        if (file.deviceIndex == job.ctx.g_deviceIndex) writer = job.chooseWriter(job.ctx, file, job.ui);
        if (!writer) {
            job.progress.failedFiles++;
            job.ctx.g_statusText.Set(FailedRow(folderPath + SafeNameComponent(file.name), NO_WRITER_CODE));
            job.progress.AddRow(job.ctx.g_statusText.Get());
            return;
        }
    }
    OpenedTarget target = OpenTarget(job, folder, folderPath, file.name);
    if (target.skipped) return;
    const std::string path = folderPath + target.name;
    if (!target.file.IsOpen()) {
        job.progress.failedFiles++;
        job.ctx.g_statusText.Set(FailedRow(path, NO_WRITER_CODE));
        job.progress.AddRow(job.ctx.g_statusText.Get());
        return;
    }
    WriteOutcome outcome = writer ? writer(target.file, folder) : WriteOutcome::COMPLETE;
    if (!target.file.Close() && outcome == WriteOutcome::COMPLETE) outcome = WriteOutcome::FAILED;
    std::string row;
    switch (outcome) {
        case WriteOutcome::COMPLETE:
            job.progress.recoveredFiles++;
            job.progress.recoveredBytes += file.size;
            row = RecoveredRow(path, fromList);
            break;
        case WriteOutcome::STOPPED:
            job.progress.failedFiles++;
            row = IncompleteRow(path);
            break;
        case WriteOutcome::FAILED:
            job.progress.failedFiles++;
            row = FailedRow(path, NO_WRITER_CODE);
            break;
    }
    job.ctx.g_statusText.Set(row);
    job.progress.AddRow(row);
}

bool Stopping(RecoveryJob& job) {
    return !job.ctx.KeepRecovering();
}

}  // namespace

void RecoveryProgress::AddRow(std::string row) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.push_back(std::move(row));
}

size_t RecoveryProgress::RowCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_.size();
}

std::vector<std::string> RecoveryProgress::RowsFrom(size_t first) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first >= rows_.size()) return {};
    return std::vector<std::string>(rows_.begin() + long(first), rows_.end());
}

void RecoveryProgress::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.clear();
    recoveredBytes = 0;
    recoveredFiles = 0;
    failedFiles = 0;
}

std::string RecoveredRow(const std::string& path, bool fromList) {
    return path + (fromList ? " OK \n" : " OK");
}

std::string FailedRow(const std::string& path, uint32_t code) {
    return path + " Error No " + std::to_string(code) + " \n";
}

std::string IncompleteRow(const std::string& path) {
    return path + " Stopped, incomplete \n";
}

int32_t RecoverFolderTree(RecoveryJob& job, uint32_t node, const OutputDir& folder, const std::string& folderPath) {
    const ResultsStore& store = job.store;
    const FileRecord* record = store.Record(node);
    if (!record || !HasValidCurrentDevice(job.ctx)) return -1;
    if (job.ctx.g_scanMode == SCAN_MODE_DRIVE && IsVolumeKind(record->kind)) {
        std::shared_ptr<VolumeRecord> volume = store.Volume(node);
        if (!volume) return -1;
        RestoreVolume(job.ctx, volume.get());
    }
    if (!store.Checked(node)) return 0;

    const uint32_t files = store.FileCount(node);
    for (uint32_t k = 0; k < files && !Stopping(job); ++k) {
        if (!store.CheckBit(node, k)) continue;
        const FileRecord* file = store.File(node, k);
        if (!file) break;
        FileRecord copy = *file;  // the walk must not hold a pointer across the writer
        RecoverOneFile(job, copy, folder, folderPath, false);
    }

    const uint32_t children = store.ChildCount(node);
    for (uint32_t i = 0; i < children && !Stopping(job); ++i) {
        uint32_t child = store.ChildAt(node, i);
        const FileRecord* childRecord = store.Record(child);
        if (!childRecord || !store.Checked(child)) continue;
        std::string name = SafeNameComponent(childRecord->name);
        // A file standing under the folder's name gives way to "<name>-folder"; an existing folder is reused.
        OutputDir::Entry existing = folder.Probe(name);
        if (existing == OutputDir::Entry::REGULAR_FILE || existing == OutputDir::Entry::OTHER) name += "-folder";
        std::string error;
        std::optional<OutputDir> sub = folder.MakeFolder(name, &error);
        if (!sub) {
            job.progress.failedFiles++;
            job.progress.AddRow(folderPath + name + "/ Error: the folder cannot be made (" + error + ") \n");
            continue;
        }
        RecoverFolderTree(job, child, *sub, folderPath + name + "/");
    }
    return 0;
}

void RecoverCheckedFiles(RecoveryJob& job) {
    const std::string folderPath =
        job.targetPath.empty() || job.targetPath.back() == '/' ? job.targetPath : job.targetPath + "/";
    // A grafted folder shows its source's very records: a file that reached the rows twice is written once.
    std::unordered_set<const FileRecord*> written;
    for (const FileRef& ref : job.searchRows) {
        if (Stopping(job)) break;
        const FileRecord* file = job.store.File(ref);
        if (!file || file->kind == KIND_FOLDER || !written.insert(file).second) continue;
        std::optional<uint64_t> free = job.target.FreeBytes();
        if (!free || *free < file->size || *free - file->size < LIST_SPACE_MARGIN) {
            job.ui.WarnLowDiskSpace();
            break;
        }
        if (job.ctx.g_scanMode == SCAN_MODE_DRIVE) {
            // The volume of the folder that holds the file; a file whose volume cannot be restored ends the walk.
            if (RestoreVolumeOfItem(job.ctx, job.store, ref.node) != 0) break;
        }
        if (!HasValidCurrentDevice(job.ctx)) continue;
        FileRecord copy = *file;
        RecoverOneFile(job, copy, job.target, folderPath, true);
    }
}

int RecoverThreadProc(RecoveryJob& job) {
    if (job.searchResults) {
        RecoverCheckedFiles(job);
        return 0;
    }
    const std::string folderPath =
        job.targetPath.empty() || job.targetPath.back() == '/' ? job.targetPath : job.targetPath + "/";
    // The results root is a node like any other: the target receives one folder per checked child of it.
    for (uint32_t i = 0, n = job.store.ChildCount(0); i < n && !Stopping(job); ++i)
        RecoverFolderTree(job, job.store.ChildAt(0, i), job.target, folderPath);
    return 0;
}
