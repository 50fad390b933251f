#include "app/core/recovery.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "app/core/read_ahead.h"
#include "deepscan/identify.h"
#include "engine/conversions.h"
#include "engine/fat/file_data.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/overwritten.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/slot_view.h"
#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"

std::string ColonFreeName(std::string name) {
    std::replace(name.begin(), name.end(), ':', '_');
    return name;
}

namespace {

// How often a rename may be refused for a name that exists before the file is given up.
constexpr int MAX_RENAME_TRIES = 16;
// The partial bytes of a failed file are kept under its name + this.
constexpr const char* PARTIAL_SUFFIX = ".incomplete";
// A copy read from clusters that other files hold now is kept under its name + this.
constexpr const char* OVERWRITTEN_SUFFIX = ".overwritten";
// Names tried for the partial bytes before they are given up ("x.incomplete", "x.incomplete2", ...).
constexpr int MAX_PARTIAL_NAMES = 9;
// Folder levels that keep their descriptor while the walk is below them; deeper levels are reopened by name
// when they are needed again, so a tree of any depth fits in the process's descriptors.
constexpr int OPEN_FOLDER_LEVELS = 32;

bool HasValidCurrentDevice(const ScanContext& ctx) {
    return ctx.g_deviceIndex >= 1 && ctx.g_deviceIndex <= SLOT_COUNT &&
           ctx.g_partitions[ctx.g_deviceIndex - 1].has_value();
}

std::string Because(const std::string& cause) {
    return "(" + cause + ")";
}

// One folder of the target during the tree walk. Only the top OPEN_FOLDER_LEVELS levels hold their descriptor
// while the walk is below them; a deeper level lets it go and reopens itself by name, from the nearest open
// folder above it, when it has more to create.
class TargetFolder {
  public:
    explicit TargetFolder(const OutputDir& top) : top_(&top) {}
    TargetFolder(TargetFolder& parent, std::string name, OutputDir dir)
        : parent_(&parent), name_(std::move(name)), own_(std::move(dir)), depth_(parent.depth_ + 1) {}

    // The open folder; nullptr when it could not be opened again.
    const OutputDir* Get(std::string* error) {
        if (top_) return top_;
        if (own_) return &*own_;
        std::vector<const std::string*> names{&name_};
        TargetFolder* open = parent_;
        for (; !open->top_ && !open->own_; open = open->parent_) names.push_back(&open->name_);
        std::optional<OutputDir> dir;
        const OutputDir* at = open->Get(error);
        for (auto it = names.rbegin(); it != names.rend() && at; ++it) {
            dir = at->MakeFolder(**it, error);
            at = dir ? &*dir : nullptr;
        }
        if (!at) return nullptr;
        own_ = std::move(dir);
        return &*own_;
    }
    // Lets the descriptor go when this level is deep enough to be reopened later.
    void ReleaseIfDeep() {
        if (!top_ && depth_ >= OPEN_FOLDER_LEVELS) own_.reset();
    }

  private:
    const OutputDir* top_ = nullptr;
    TargetFolder* parent_ = nullptr;
    std::string name_;
    std::optional<OutputDir> own_;
    int depth_ = 0;
};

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
    // Created straight away (O_EXCL refuses a name taken), so that a free name costs one call; the name is looked
    // at only when that fails.
    t.file = folder.CreateNew(t.name, &t.error);
    if (t.file.IsOpen()) return t;
    if (folder.Probe(t.name) == OutputDir::Entry::NONE) {
        // A named NTFS stream comes back as "file:stream"; a target that refuses the colon gets "file_stream".
        const std::string plain = ColonFreeName(t.name);
        if (plain != t.name && folder.Probe(plain) == OutputDir::Entry::NONE) {
            std::string error;
            OutputFile file = folder.CreateNew(plain, &error);
            if (file.IsOpen()) {
                t.file = std::move(file);
                t.name = plain;
                t.error.clear();
            }
        }
        return t;
    }
    t.file = OutputFile();
    t.error.clear();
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
    t.error = "no free name";
    return t;
}

void AddFailure(RecoveryJob& job, const std::string& path, const std::string& reason) {
    job.progress.failedFiles++;
    job.ctx.g_statusText.Set(FailedRow(path, reason));
    job.progress.AddRow(job.ctx.g_statusText.Get(), true);
}

// A file found no room in the target: the walk ends, and the user is told once. Every further file would fail
// the same way, each with a row of its own.
void NoteTargetFull(RecoveryJob& job) {
    if (job.targetFull) return;
    job.targetFull = true;
    job.ui.WarnLowDiskSpace();
}

// What copying one file did to the run: its rows and counts, kept so that files copied side by side are reported in
// the walk's order, as one at a time reports them.
struct FileEffects {
    std::vector<std::pair<std::string, bool>> rows;  // the text, and whether it is a problem row
    uint32_t recovered = 0, failed = 0, candidates = 0;
    uint64_t bytes = 0;
    bool stopped = false;  // cut short by a stop
    bool full = false;     // found the target without room
    // Copied side by side, the file needs the walk's own order (its name is taken, or it is overwritten): nothing
    // was made for it, and it is copied again once every file before it is done.
    bool deferred = false;
    std::vector<std::string> made;  // the names it left in its folder

    void Fail(const std::string& path, const std::string& reason) {
        ++failed;
        rows.emplace_back(FailedRow(path, reason), true);
    }
};

// Reports one file's copy: its counts, its rows, and a stop or a full target that ends the walk.
void Apply(RecoveryJob& job, const FileEffects& fx) {
    job.progress.candidateFiles += fx.candidates;
    job.progress.recoveredFiles += fx.recovered;
    job.progress.recoveredBytes += fx.bytes;
    job.progress.failedFiles += fx.failed;
    for (const auto& [row, problem] : fx.rows) {
        job.ctx.g_statusText.Set(row);
        job.progress.AddRow(row, problem);
    }
    if (fx.stopped) job.stopped = true;
    if (fx.full) NoteTargetFull(job);
}

// A file that is held against its volume's allocation map is copied unchecked when that map cannot be read; the
// run says so once per volume, as a row of its own.
void NoteUncheckedMap(RecoveryJob& job, const FileRecord& file, FileEffects& fx) {
    if (file.size == 0 || !TestedAgainstInUseMap(job.ctx, file)) return;
    const std::shared_ptr<const InUseMap> map = InUseMapOfSlot(job.ctx, int(file.deviceIndex) - 1);
    if (!map || map->Known() || !map->TakeReport()) return;
    fx.rows.emplace_back(UncheckedMapLine(*map) + " \n", true);
}

// The file system of a file of the current volume: the rebuilt one during an unformat, else its slot's.
uint8_t FileSystemOf(const ScanContext& ctx, const FileRecord& file) {
    if (ctx.g_scanMode == SCAN_MODE_UNFORMAT) return ctx.g_unformatFs;
    return ViewSlot(ctx, int(file.deviceIndex) - 1).FsType();
}

// The most bytes copying the file may write into its folder: its size, once for each copy a deleted FAT32 file may
// leave (the file and its "Candidate(k)" files). UINT64_MAX when that does not fit.
uint64_t MostBytesWritten(const ScanContext& ctx, const FileRecord& file) {
    const uint8_t fs = file.deviceIndex == ctx.g_deviceIndex ? FileSystemOf(ctx, file) : 0;
    if (!IsFatType(fs)) return file.size;
    uint64_t bytes = 0;
    return CheckedMul(file.size, FatFamilyMostCopies(ctx, file, false), &bytes) ? bytes : UINT64_MAX;
}

// Writes an overwritten file's clusters that are still free into the file given, at their places; the bytes kept.
using FreeClusterWriter = std::function<WriteOutcome(OutputFile& out, uint64_t* kept)>;

// An overwritten file: failed with its cause, and when some of its clusters are still free, those clusters are
// kept at their places in "name.overwritten" (the taken ones left as holes) by writeFree. Nothing is kept of a
// file whose every cluster other files hold.
void FailOverwritten(const FileRecord& file, const OutputDir& folder, const std::string& folderPath,
                     const OverwrittenClusters& count, const FreeClusterWriter& writeFree, FileEffects& fx) {
    const std::string name = SafeNameComponent(file.name);
    const bool anyFree = count.taken < count.clusters;
    std::string reason = "(" + OverwrittenCause(count.taken, count.clusters) + ")";
    for (int i = 1; anyFree && i <= MAX_PARTIAL_NAMES; ++i) {
        const std::string kept = SuffixedName(name, OVERWRITTEN_SUFFIX + (i == 1 ? "" : std::to_string(i)));
        if (folder.Probe(kept) != OutputDir::Entry::NONE) continue;
        std::string error;
        OutputFile out = folder.CreateNew(kept, &error);
        if (!out.IsOpen()) break;
        uint64_t bytes = 0;
        const WriteOutcome outcome = writeFree(out, &bytes);
        if (out.Close() && outcome == WriteOutcome::COMPLETE && bytes != 0) {
            reason += ", the " + std::to_string(bytes) + " bytes of its clusters still free are kept as " + kept;
            fx.made.push_back(kept);
        } else {
            folder.RemoveFile(kept);
        }
        break;
    }
    fx.Fail(folderPath + name, reason);
}

// The first step of a file's copy, on the walk's thread: its writer, chosen before the target is opened so that an
// existing file is never emptied for a file that cannot be written, and the row of an allocation map that cannot be
// read (once per volume). false when the file ends here.
bool PrepareFile(RecoveryJob& job, const FileRecord& file, const std::string& folderPath, FileWriter* writer,
                 FileEffects& fx) {
    if (file.size != 0) {
        if (file.deviceIndex == job.ctx.g_deviceIndex) *writer = job.chooseWriter(job.ctx, file, job.ui);
        if (!*writer) {
            fx.Fail(folderPath + SafeNameComponent(file.name),
                    Because(file.deviceIndex == job.ctx.g_deviceIndex ? "no reader for its file system"
                                                                      : "its volume is not the one being read"));
            return false;
        }
    }
    if (*writer) NoteUncheckedMap(job, file, fx);
    return true;
}

// Copies one prepared file into folder. sideBySide: other files of the folder are being copied at the same time,
// so a file whose name is taken or that is overwritten is left to the walk (fx.deferred), which copies it again
// in order; nothing else differs. Reads job, never changes it.
void CopyFile(RecoveryJob& job, const FileRecord& file, const FileWriter& writer, const OutputDir& folder,
              const std::string& folderPath, bool fromList, bool sideBySide, FileEffects& fx) {
    // On an unformat's rebuilt NTFS volume the file is read with the cluster size its own records settle, whatever
    // was copied before it or is copied beside it.
    const NtfsFileClusterScope own(job.ctx, UnformatNtfsSectorsPerCluster(job.ctx, file));
    if (file.deviceIndex == job.ctx.g_deviceIndex && FileSystemOf(job.ctx, file) == FS_NTFS) {
        // An NTFS file listed as empty whose record is damaged is not an empty file: it fails with its cause.
        const std::string fault = file.size == 0 ? NtfsEmptyFileFault(job.ctx, file) : std::string();
        if (!fault.empty()) {
            fx.Fail(folderPath + SafeNameComponent(file.name), fault);
            return;
        }
        // An NTFS file whose clusters other files hold is failed before a target is opened under its name.
        const OverwrittenClusters count = CountOverwrittenClusters(job.ctx, file, FS_NTFS, {});
        if (count.taken != 0) {
            if (sideBySide) {
                fx.deferred = true;
                return;
            }
            FailOverwritten(
                file, folder, folderPath, count,
                [&](OutputFile& out, uint64_t* kept) { return WriteNtfsFreeClusters(job.ctx, out, file, kept); }, fx);
            return;
        }
    }
    const uint8_t fs = file.deviceIndex == job.ctx.g_deviceIndex && writer ? FileSystemOf(job.ctx, file) : 0;
    if (fs == FS_EXFAT || IsFatType(fs)) {
        // A FAT32 or exFAT file whose clusters (along the chain and from the first cluster the writer reads) other
        // files hold is failed before a target is opened under its name, as the writer would find it.
        FileDataHooks hooks;
        hooks.detector = ContentTypeDetector();
        const bool exfat = fs == FS_EXFAT;
        const OverwrittenClusters count = CountOverwrittenClusters(job.ctx, file, fs, hooks);
        if (count.taken != 0) {
            if (sideBySide) {
                fx.deferred = true;
                return;
            }
            FailOverwritten(
                file, folder, folderPath, count,
                [&](OutputFile& out, uint64_t* kept) {
                    return WriteFatFamilyFreeClusters(job.ctx, out, file, hooks, exfat, kept);
                },
                fx);
            return;
        }
    }
    OpenedTarget target;
    if (sideBySide) {
        // Only a free name is taken here: a name that stands already is for the walk to settle, in order.
        target.name = SafeNameComponent(file.name);
        target.file = folder.CreateNew(target.name, &target.error);
        if (!target.file.IsOpen()) {
            fx.deferred = true;
            return;
        }
    } else {
        target = OpenTarget(job, folder, folderPath, file.name);
    }
    if (target.skipped) return;
    const std::string path = folderPath + target.name;
    if (!target.file.IsOpen()) {
        const std::string& cause = target.file.Failure();
        fx.Fail(path, !cause.empty() ? cause : Because(target.error));
        fx.full = target.file.NoRoom();
        return;
    }
    fx.made.push_back(target.name);
    uint32_t candidates = 0;
    bool candidateNoRoom = false;
    LogCandidateNames(&fx.made, &candidateNoRoom);
    WriteOutcome outcome = writer ? writer(target.file, folder, candidates) : WriteOutcome::COMPLETE;
    LogCandidateNames(nullptr);
    fx.candidates += candidates;
    // What the target holds matters only to a copy that failed; a complete one holds the whole file.
    const uint64_t length = outcome == WriteOutcome::COMPLETE ? file.size : target.file.Length();
    if (!target.file.Close() && outcome == WriteOutcome::COMPLETE) outcome = WriteOutcome::FAILED;
    if (sideBySide && (candidateNoRoom || target.file.NoRoom())) {
        // The room it lacked (for itself or a candidate) may have gone to the files beside it, which one at a time
        // would not have written yet: what it made is removed, and the walk copies it again in order.
        for (auto it = fx.made.rbegin(); it != fx.made.rend(); ++it) folder.RemoveFile(*it);
        fx = FileEffects();
        fx.deferred = true;
        return;
    }
    if (outcome == WriteOutcome::COMPLETE) {
        ++fx.recovered;
        fx.bytes += file.size;
        fx.rows.emplace_back(RecoveredRow(path, fromList), false);
        return;
    }
    // What was written is not the file: it never stays under the file's own name.
    const bool overwritten = outcome == WriteOutcome::OVERWRITTEN;
    const std::string kept =
        SetAsidePartial(folder, target.name, length, overwritten ? OVERWRITTEN_SUFFIX : PARTIAL_SUFFIX);
    std::erase(fx.made, target.name);
    if (!kept.empty()) fx.made.push_back(kept);
    if (outcome == WriteOutcome::STOPPED) {
        fx.stopped = true;
        ++fx.failed;
        fx.rows.emplace_back(IncompleteRow(path, kept), true);
        return;
    }
    std::string reason = target.file.Failure();
    if (reason.empty()) reason = Because("the file's data could not be read whole");
    if (!kept.empty())
        reason += overwritten ? ", what was read is kept as " + kept
                              : ", its first " + std::to_string(length) + " bytes kept as " + kept;
    fx.Fail(path, reason);
    fx.full = target.file.NoRoom();
}

// Copies one file and reports it as a row.
void RecoverOneFile(RecoveryJob& job, const FileRecord& file, const OutputDir& folder, const std::string& folderPath,
                    bool fromList) {
    FileEffects fx;
    FileWriter writer;
    if (PrepareFile(job, file, folderPath, &writer, fx))
        CopyFile(job, file, writer, folder, folderPath, fromList, false, fx);
    Apply(job, fx);
}

// True once the walk must end: the target is full, or the user stopped the recovery (noted in job.stopped). Waits
// while the recovery is paused.
bool Stopping(RecoveryJob& job) {
    if (job.targetFull || job.stopped) return true;
    if (!job.ctx.KeepRecovering()) job.stopped = true;
    return job.stopped;
}

// The walk ended before every checked file was reached: the rest are counted as not tried.
bool WalkCutShort(const RecoveryJob& job) {
    return job.targetFull || job.stopped;
}

// The checked file at entry of node, or an empty one when its bit is clear or another folder of this run has already
// taken the same record.
ListedFile TakeCheckedFile(RecoveryJob& job, uint32_t node, uint32_t entry) {
    if (!job.store.CheckBit(node, entry)) return {};
    ListedFile file = job.store.File(node, entry);
    if (file && job.store.FileShared(node, entry) && !job.reached.insert(file.Id()).second) return {};
    return file;
}

// Takes every checked file under node that the walk has not taken yet, calling fn(file, its path): node's own
// files from firstFile on, then its checked folders from child firstChild on, each at any depth.
template <class Fn>
void TakeCheckedSubtree(RecoveryJob& job, uint32_t node, const std::string& nodePath, uint32_t firstFile,
                        uint32_t firstChild, Fn&& fn) {
    const ResultsStore& store = job.store;
    std::vector<std::pair<uint32_t, std::string>> pending;
    const auto take = [&](uint32_t n, const std::string& path, uint32_t fromFile, uint32_t fromChild) {
        if (!store.Checked(n)) return;
        for (uint32_t k = fromFile, files = store.FileCount(n); k < files; ++k) {
            const ListedFile file = TakeCheckedFile(job, n, k);
            if (file) fn(*file, path + SafeNameComponent(file->name));
        }
        for (uint32_t i = fromChild, children = store.ChildCount(n); i < children; ++i) {
            const uint32_t child = store.ChildAt(n, i);
            if (const FileRecord* r = store.Record(child))
                pending.emplace_back(child, path + SafeNameComponent(r->name) + "/");
        }
    };
    take(node, nodePath, firstFile, firstChild);
    while (!pending.empty()) {
        auto [n, path] = std::move(pending.back());
        pending.pop_back();
        take(n, path, 0, 0);
    }
}

// Every checked file under node (its own and its checked folders', at any depth) fails with reason: a folder
// that cannot be made, or a volume that cannot be read, costs its files, each with a row.
void FailCheckedSubtree(RecoveryJob& job, uint32_t node, const std::string& nodePath, const std::string& reason) {
    TakeCheckedSubtree(job, node, nodePath, 0, 0,
                       [&](const FileRecord&, const std::string& path) { AddFailure(job, path, reason); });
}

// Once the target is full or the recovery stopped, the checked files under node that the walk has not reached (as
// TakeCheckedSubtree says) are counted as not tried.
void CountUntried(RecoveryJob& job, uint32_t node, uint32_t firstFile, uint32_t firstChild) {
    TakeCheckedSubtree(job, node, {}, firstFile, firstChild,
                       [&](const FileRecord&, const std::string&) { ++job.untried; });
}

}  // namespace

// The threads that copy the files of one folder side by side (RecoveryJob::copyThreads).
class CopyPool {
  public:
    explicit CopyPool(unsigned threads) {
        threads_.reserve(threads);
        try {
            for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            // The system has no thread to spare (RLIMIT_NPROC, memory): the copy goes on with the threads that
            // started, or on the walk's own thread when none did.
        }
    }
    // The threads that started.
    size_t Size() const { return threads_.size(); }
    ~CopyPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // Runs fn on a thread of the pool; *done is set once it returned.
    void Submit(std::function<void()> fn, bool* done) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            *done = false;
            queue_.emplace_back(std::move(fn), done);
        }
        work_.notify_one();
    }
    void Wait(const bool* done) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [done] { return *done; });
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto [fn, done] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            *done = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<std::pair<std::function<void()>, bool*>> queue_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

namespace {

// Files copied side by side at most, per folder.
constexpr size_t SIDE_BY_SIDE_FILES = 8;
// The files copied one at a time after one that had to wait for its turn.
constexpr uint32_t ONE_BY_ONE_AFTER_DEFERRAL = 64;

}  // namespace

std::string CopyNameKey(const std::string& name) {
    std::string key = ColonFreeName(SafeNameComponent(name));
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    // "Candidate(k)" in any case, as often as it stands in front: a file named "candidate(2)x.txt" or
    // "Candidate(1)Candidate(2)x.txt" meets x.txt's candidates on a target that ignores case.
    for (size_t close; key.starts_with("candidate(") && (close = key.find(')')) != std::string::npos;)
        key.erase(0, close + 1);
    key = key.substr(0, std::min(key.find('.'), size_t(64)));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Beyond ASCII, what a target takes for the same name (vfat's and exFAT's upcase tables, ext4's casefolding
    // with its normalization: "é" and "e" with a combining accent, "ß" and "ss") is not told here.
    if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return ANY_NAME_KEY;
    return key;
}

namespace {

// The files of one folder copied side by side by the job's pool, reported in the walk's order: each file's
// effects are applied once every file before it is applied. A file that finds its name taken or is overwritten
// (FileEffects::deferred), and every file when the target is low on room, is copied on the walk's thread once
// the files before it are done, so names and rows come out as one at a time gives them. Once a file stops the
// walk (a stop, a full target), what the files after it made is removed, and they are counted as not tried.
class SideBySide {
  public:
    SideBySide(RecoveryJob& job, const std::string& path) : job_(job), path_(path) {}
    ~SideBySide() { Finish(); }

    void Add(FileRecord file, const OutputDir& dir) {
        auto p = std::make_unique<Pending>();
        p->file = std::move(file);
        p->dir = &dir;
        if (!PrepareFile(job_, p->file, path_, &p->writer, p->prepared)) {
            p->fx = std::move(p->prepared);
            Push(std::move(p));
            return;
        }
        p->key = CopyNameKey(p->file.name);
        p->bytes = MostBytesWritten(job_.ctx, p->file);
        // Near a full target the free-space rule must see what one at a time leaves it: files are then copied
        // one by one. Each file counts with all it may write (a deleted FAT32 file writes its size once per
        // candidate); a sum that overflows (a crafted size) leaves no room. The free space is the writers' own
        // once-a-second estimate, not a statvfs per file.
        uint64_t busy = 0, twice = 0, wanted = 0;
        const bool counted = CheckedAdd(busyBytes_, p->bytes, &busy) && CheckedMul(busy, 2, &twice) &&
                             CheckedAdd(twice, FREE_SPACE_MARGIN + (4ull << 20), &wanted);
        const std::optional<uint64_t> free = counted ? dir.FreeBytesFor(wanted) : std::nullopt;
        const bool roomy = free && *free > wanted;
        const bool alone = !roomy || oneByOne_ != 0;
        if (oneByOne_ != 0) --oneByOne_;
        if (alone || Clashes(p->key)) SettleAll();
        // A stop seen while the files before it were settled ends the walk before this file, as one at a time.
        if (alone || Stopping(job_)) {
            // One at a time: in the walk's place, after every file before it.
            FileEffects fx = std::move(p->prepared);
            if (!Stopping(job_)) {
                CopyFile(job_, p->file, p->writer, dir, path_, false, false, fx);
                Apply(job_, fx);
            } else {
                ++job_.untried;
            }
            return;
        }
        while (window_.size() >= SIDE_BY_SIDE_FILES) SettleFront();
        if (Stopping(job_)) {
            ++job_.untried;
            return;
        }
        Start(*p);
        Push(std::move(p));
    }
    // A file that ended before its copy (its row in fx), reported in its place.
    void AddDone(FileEffects fx) {
        if (window_.empty()) return Apply(job_, fx);
        auto p = std::make_unique<Pending>();
        p->fx = std::move(fx);
        Push(std::move(p));
    }
    // Reports every file not reported yet.
    void Finish() { SettleAll(); }

  private:
    struct Pending {
        FileRecord file;
        const OutputDir* dir = nullptr;
        FileWriter writer;
        FileEffects prepared;  // what the walk's thread found before the copy
        FileEffects fx;        // the copy's, from prepared on
        std::string key;
        uint64_t bytes = 0;  // the most its copy may write (MostBytesWritten)
        bool done = true;    // the pool's mutex guards it while the copy runs
        bool started = false;
    };

    void Push(std::unique_ptr<Pending> p) {
        if (p->started) {
            keys_.insert(p->key);
            busyBytes_ += p->bytes;
        }
        window_.push_back(std::move(p));
        if (window_.size() > SIDE_BY_SIDE_FILES) SettleFront();
    }
    void Start(Pending& p) {
        p.fx = p.prepared;
        p.started = true;
        Pending* at = &p;
        job_.pool->Submit([this, at] { CopyFile(job_, at->file, at->writer, *at->dir, path_, false, true, at->fx); },
                          &p.done);
    }
    void Forget(const Pending& p) {
        if (!p.started) return;
        keys_.erase(keys_.find(p.key));
        busyBytes_ -= p.bytes;
    }
    // Waits for every file from first on and takes back what it made.
    void TakeBack(size_t first) {
        for (size_t i = first; i < window_.size(); ++i) {
            Pending& p = *window_[i];
            if (!p.started) continue;
            job_.pool->Wait(&p.done);
            for (auto it = p.fx.made.rbegin(); it != p.fx.made.rend(); ++it) p.dir->RemoveFile(*it);
            p.fx = FileEffects();
        }
    }
    // The walk ended: the files not reported yet are not tried.
    void DropRest() {
        TakeBack(0);
        for (const auto& p : window_) {
            Forget(*p);
            ++job_.untried;
        }
        window_.clear();
    }
    void SettleFront() {
        std::unique_ptr<Pending> p = std::move(window_.front());
        window_.pop_front();
        if (p->started) job_.pool->Wait(&p->done);
        Forget(*p);
        if (p->fx.deferred) {
            // Copied again here, in order: the files after it could stand in its way, so they are taken back first
            // and started again after it.
            TakeBack(0);
            // A folder whose names stand in the target already (a second recovery into it) would take back and
            // copy again the files after each of them: the next files are copied one at a time.
            oneByOne_ = ONE_BY_ONE_AFTER_DEFERRAL;
            // A stopped run copies nothing more (one at a time would not have reached this file): no question, no
            // remains under its name.
            if (Stopping(job_)) {
                ++job_.untried;
                return DropRest();
            }
            FileEffects fx = std::move(p->prepared);
            CopyFile(job_, p->file, p->writer, *p->dir, path_, false, false, fx);
            Apply(job_, fx);
            if (Stopping(job_)) return DropRest();
            for (const auto& q : window_)
                if (q->started) Start(*q);
            return;
        }
        Apply(job_, p->fx);
        if (WalkCutShort(job_)) DropRest();
    }
    void SettleAll() {
        while (!window_.empty()) SettleFront();
    }
    // A file of this key may not be copied beside the files being copied: one of them shares its key, or either
    // name could equal any other on the target (ANY_NAME_KEY).
    bool Clashes(const std::string& key) const {
        return keys_.count(key) != 0 || (!keys_.empty() && (key == ANY_NAME_KEY || keys_.count(ANY_NAME_KEY) != 0));
    }

    RecoveryJob& job_;
    const std::string& path_;
    std::deque<std::unique_ptr<Pending>> window_;
    std::unordered_multiset<std::string> keys_;
    uint64_t busyBytes_ = 0;
    uint32_t oneByOne_ = 0;  // files still to be copied one at a time
};

// One folder on the tree walk's own stack: the walk keeps its frames on the heap, so a tree of any depth (a
// crafted image, an imported results file) cannot exhaust the thread's stack.
struct WalkFrame {
    WalkFrame(const OutputDir& top, uint32_t n, size_t m) : folder(top), node(n), mark(m) {}
    WalkFrame(WalkFrame& parent, std::string name, OutputDir dir, uint32_t n, size_t m)
        : folder(parent.folder, std::move(name), std::move(dir)), node(n), mark(m) {}

    TargetFolder folder;  // holds its parent frame's folder: frames never move while above it
    uint32_t node;
    size_t mark;            // the path's length before this folder's name; restored when the frame is left
    uint32_t children = 0;  // counted once the folder's files are done
    uint32_t next = 0;      // the next child to visit
};

// Enters the folder of frame (path ends in its name and '/'): reads through its volume and copies its checked
// files. Returns false, with what the walk returns for the folder, when its subfolders are not walked.
bool EnterFolder(RecoveryJob& job, WalkFrame& frame, const std::string& path, int32_t* result) {
    const ResultsStore& store = job.store;
    const uint32_t node = frame.node;
    const FileRecord* record = store.Record(node);
    *result = -1;
    if (!record) return false;
    if (!HasValidCurrentDevice(job.ctx)) {
        FailCheckedSubtree(job, node, path, Because("no volume is being read"));
        return false;
    }
    if (job.ctx.g_scanMode == SCAN_MODE_DRIVE && IsVolumeKind(record->kind)) {
        std::shared_ptr<VolumeRecord> volume = store.Volume(node);
        if (!volume) {
            FailCheckedSubtree(job, node, path, Because("the volume of this folder was not kept"));
            return false;
        }
        RestoreVolume(job.ctx, volume.get());
    }
    *result = 0;
    if (!store.Checked(node)) return false;

    std::string error;
    const uint32_t files = store.FileCount(node);
    // The folder's next checked files are asked of the device while each one is copied (a file another folder
    // has taken already may be asked for too: that costs a read, never a byte of output).
    ReadAheadWindow ahead(job.ctx, files, [&store, node](uint32_t i) {
        return store.CheckBit(node, i) ? store.File(node, i) : ListedFile();
    });
    SideBySide window(job, path);
    uint32_t k = 0;
    for (; k < files && !Stopping(job); ++k) {
        const ListedFile file = TakeCheckedFile(job, node, k);
        if (!file) continue;
        ahead.Before(k);
        FileRecord copy = *file;  // the walk must not hold a pointer across the writer
        if (const OutputDir* dir = frame.folder.Get(&error)) {
            if (job.pool) {
                window.Add(std::move(copy), *dir);
            } else {
                RecoverOneFile(job, copy, *dir, path, false);
            }
        } else {
            FileEffects fx;
            fx.Fail(path + SafeNameComponent(copy.name), Because("the folder cannot be opened: " + error));
            window.AddDone(std::move(fx));
        }
    }
    window.Finish();
    frame.children = store.ChildCount(node);
    if (WalkCutShort(job)) CountUntried(job, node, k, frame.children);  // the folders below: as the frame is left
    return true;
}

// The tree walk below RecoverFolderTree: each folder's files, then its checked subfolders in order, depth
// first. path is the folder's path ending in '/', grown and restored in place.
int32_t WalkFolderTree(RecoveryJob& job, uint32_t node, const OutputDir& top, std::string& path) {
    const ResultsStore& store = job.store;
    // A deque keeps every frame where it is while deeper frames come and go.
    std::deque<WalkFrame> frames;
    frames.emplace_back(top, node, path.size());
    int32_t result = 0;
    if (!EnterFolder(job, frames.back(), path, &result)) return result;
    while (!frames.empty()) {
        WalkFrame& frame = frames.back();
        if (frame.next >= frame.children || Stopping(job)) {
            if (WalkCutShort(job)) CountUntried(job, frame.node, store.FileCount(frame.node), frame.next);
            path.resize(frame.mark);
            frames.pop_back();
            continue;
        }
        const uint32_t child = store.ChildAt(frame.node, frame.next++);
        const FileRecord* childRecord = store.Record(child);
        if (!childRecord || !store.Checked(child)) continue;
        std::string name = SafeNameComponent(childRecord->name);
        std::optional<OutputDir> sub;
        std::string error;
        bool noRoom = false;
        if (const OutputDir* dir = frame.folder.Get(&error)) {
            // A file standing under the folder's name gives way to "<name>-folder" (cut so the suffix fits); an
            // existing folder is reused.
            OutputDir::Entry existing = dir->Probe(name);
            if (existing == OutputDir::Entry::REGULAR_FILE || existing == OutputDir::Entry::OTHER)
                name = SuffixedName(name, "-folder");
            sub = dir->MakeFolder(name, &error, &noRoom);
            const std::string plain = ColonFreeName(name);
            if (!sub && !noRoom && plain != name && dir->Probe(plain) == OutputDir::Entry::NONE) {
                std::string again;
                if ((sub = dir->MakeFolder(plain, &again, &noRoom))) name = plain;
            }
        }
        const size_t mark = path.size();
        path += name + "/";
        if (!sub && noRoom) {
            // A full target has no room for the folder either: its files are not tried, and the walk ends.
            NoteTargetFull(job);
            CountUntried(job, child, 0, 0);
            path.resize(mark);
            continue;
        }
        if (!sub) {
            FailCheckedSubtree(job, child, path, Because("the folder cannot be made: " + error));
            path.resize(mark);
            continue;
        }
        WalkFrame& childFrame = frames.emplace_back(frame, std::move(name), std::move(*sub), child, mark);
        frame.folder.ReleaseIfDeep();
        int32_t childResult = 0;  // a subfolder's own outcome is in its rows
        if (!EnterFolder(job, childFrame, path, &childResult)) {
            path.resize(mark);
            frames.pop_back();
        }
    }
    return 0;
}

}  // namespace

void RecoveryProgress::AddRow(std::string row, bool problem) {
    if (!problem && problemsOnly_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (problem) problems_.push_back(ends_.size() - 1);
    text_.insert(text_.end(), row.begin(), row.end());
    ends_.push_back(text_.size());
}

size_t RecoveryProgress::RowCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_.size() - 1;
}

std::vector<std::string> RecoveryProgress::RowsFrom(size_t first, std::vector<bool>* problems) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (problems) problems->clear();
    const size_t count = ends_.size() - 1;
    if (first >= count) return {};
    if (problems) {
        problems->assign(count - first, false);
        for (size_t i : problems_)
            if (i >= first) (*problems)[i - first] = true;
    }
    std::vector<std::string> out;
    out.reserve(count - first);
    for (size_t i = first; i < count; ++i) out.push_back(Row(i));
    return out;
}

std::vector<std::string> RecoveryProgress::ProblemRows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (size_t i : problems_) out.push_back(Row(i));
    return out;
}

void RecoveryProgress::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    ends_.assign(1, 0);
    problems_.clear();
    recoveredBytes = 0;
    recoveredFiles = 0;
    failedFiles = 0;
    candidateFiles = 0;
    stopped = false;
    untriedFiles = 0;
}

std::string RecoveredRow(const std::string& path, bool fromList) {
    return path + (fromList ? " OK \n" : " OK");
}

std::string FailedRow(const std::string& path, const std::string& reason) {
    return path + " Error " + reason + " \n";
}

std::string IncompleteRow(const std::string& path, const std::string& kept) {
    return path + " Stopped, incomplete" + (kept.empty() ? "" : ", what was written is kept as " + kept) + " \n";
}

std::string SetAsidePartial(const OutputDir& folder, const std::string& name, uint64_t length,
                            const std::string& suffix) {
    if (length != 0) {
        for (int i = 1; i <= MAX_PARTIAL_NAMES; ++i) {
            const std::string kept = SuffixedName(name, suffix + (i == 1 ? "" : std::to_string(i)));
            if (folder.RenameNew(name, kept)) return kept;
        }
    }
    folder.RemoveFile(name);
    return {};
}

std::string UntriedRow(uint64_t count, bool stopped) {
    return std::to_string(count) + (count == 1 ? " further file was" : " further files were") +
           (stopped ? " not tried: the recovery was stopped \n" : " not tried: the target is full \n");
}

std::string TargetSpaceRefusal(uint64_t total, uint64_t free) {
    if (free >= FREE_SPACE_MARGIN && total <= free - FREE_SPACE_MARGIN) return {};
    const auto size = [](uint64_t n) {
        std::string text = FormatSizeText(n);
        return text.substr(std::min(text.find_first_not_of(' '), text.size()));
    };
    return "Not enough free Space\nThe checked files need " + size(total) +
           " and 10 MiB must stay free beside them; the target has " + size(free) + " free.";
}

namespace {
std::string NotTried(uint64_t untried) {
    return std::to_string(untried) + (untried == 1 ? " file was" : " files were") + " not tried";
}
}  // namespace

std::string StoppedLine(uint64_t untried) {
    return "Stopped: " + NotTried(untried);
}

std::string FullTargetLine(uint64_t untried) {
    return "The target is full: " + NotTried(untried);
}

int32_t RecoverFolderTree(RecoveryJob& job, uint32_t node, const OutputDir& folder, const std::string& folderPath) {
    std::string path = folderPath;
    return WalkFolderTree(job, node, folder, path);
}

void RecoverCheckedFiles(RecoveryJob& job) {
    const std::string folderPath =
        job.targetPath.empty() || job.targetPath.back() == '/' ? job.targetPath : job.targetPath + "/";
    // A grafted folder shows its source's very records: a file that reached the rows twice is written once.
    std::unordered_set<uint32_t> written;
    const std::vector<FileRef>& rows = job.searchRows;
    size_t row = 0;
    for (; row < rows.size() && !Stopping(job); ++row) {
        const ListedFile file = job.store.File(rows[row]);
        if (!file || file->kind == KIND_FOLDER || written.count(file.Id())) continue;
        std::optional<uint64_t> free = job.target.FreeBytes();
        if (!free || *free < file->size || *free - file->size < FREE_SPACE_MARGIN) {
            NoteTargetFull(job);
            break;
        }
        written.insert(file.Id());
        const FileRef& ref = rows[row];
        FileRecord copy = *file;
        // In the drive modes the file is read through the volume of the folder that holds it.
        if (job.ctx.g_scanMode == SCAN_MODE_DRIVE && RestoreVolumeOfItem(job.ctx, job.store, ref.node) != 0) {
            AddFailure(job, folderPath + SafeNameComponent(copy.name),
                       Because("the volume of its folder was not kept"));
            continue;
        }
        if (!HasValidCurrentDevice(job.ctx)) {
            AddFailure(job, folderPath + SafeNameComponent(copy.name), Because("no volume is being read"));
            continue;
        }
        RecoverOneFile(job, copy, job.target, folderPath, true);
    }
    // The rows not reached once the target is full (from the one that found no room on) or the recovery stopped
    // are not tried.
    for (; WalkCutShort(job) && row < rows.size(); ++row) {
        const ListedFile file = job.store.File(rows[row]);
        if (file && file->kind != KIND_FOLDER && written.insert(file.Id()).second) ++job.untried;
    }
}

namespace {

// The copy threads the machine has room for now. Side by side the copies win only on CPUs that are idle: on a busy
// machine they took twice the system time of one thread (copies through the page cache, threads spinning on the
// target folder's lock) and ended later. So: the CPUs this process may use (sched_getaffinity), less the share of
// them that other work keeps busy, by the threads running right now (/proc/loadavg's fourth field, this thread not
// counted); at most 4, and 1 when fewer than 2 are idle. Not the last minute's load: that still counts the scan
// this recovery follows, whose threads have ended, and would leave the copy one thread on an idle machine.
unsigned IdleCopyThreads() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    const double allowed = CPU_COUNT(&cpus);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    int running = 0, tasks = 0;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return 1;
    const bool read = std::fscanf(f, "%*f %*f %*f %d/%d", &running, &tasks) == 2;
    std::fclose(f);
    if (!read || online <= 0) return 1;
    // The busy CPUs of the machine, taken to fall evenly on the CPUs this process may use.
    const double busy = double(std::max(running - 1, 0)) * std::min(1.0, allowed / double(online));
    const double idle = allowed - busy;
    return idle < 2 ? 1 : unsigned(std::min(idle, 4.0));
}

// The threads that copy files side by side in this run; 1: one at a time. Only the tree walk and ChooseWriter's
// writers copy side by side (a chooser of a caller's own may hand out writers that are not made for it).
unsigned CopyThreadsFor(const RecoveryJob& job) {
    using Chooser = FileWriter (*)(ScanContext&, const FileRecord&, UiPort&);
    const Chooser* chooser = job.chooseWriter.target<Chooser>();
    if (job.searchResults || !chooser || *chooser != &ChooseWriter) return 1;
    if (job.copyThreads != 0) return job.copyThreads;
    return IdleCopyThreads();
}

}  // namespace

int RecoverThreadProc(RecoveryJob& job) {
    // The allocation maps are read anew for each run: the disk may have changed since the scan.
    ForgetInUseMaps(job.ctx);
    const unsigned threads = CopyThreadsFor(job);
    std::optional<CopyPool> pool;
    if (threads > 1 && pool.emplace(threads).Size() != 0) job.pool = &*pool;
    if (job.searchResults) {
        RecoverCheckedFiles(job);
    } else {
        const std::string folderPath =
            job.targetPath.empty() || job.targetPath.back() == '/' ? job.targetPath : job.targetPath + "/";
        // The results root is a node like any other: the target receives one folder per checked child of it.
        const uint32_t n = job.store.ChildCount(0);
        uint32_t i = 0;
        for (; i < n && !Stopping(job); ++i) RecoverFolderTree(job, job.store.ChildAt(0, i), job.target, folderPath);
        for (; WalkCutShort(job) && i < n; ++i) CountUntried(job, job.store.ChildAt(0, i), 0, 0);
    }
    // A stop asked for after the last file was tried still ends a stopped recovery.
    if (!job.targetFull && job.ctx.g_recoverState.load() == WORKER_STOP) job.stopped = true;
    if (job.untried != 0) {
        job.progress.failedFiles += job.untried;
        job.ctx.g_statusText.Set(UntriedRow(job.untried, job.stopped && !job.targetFull));
        job.progress.AddRow(job.ctx.g_statusText.Get(), true);
    }
    job.progress.untriedFiles = job.untried;
    job.progress.stopped = job.stopped && !job.targetFull;
    job.pool = nullptr;
    return 0;
}
