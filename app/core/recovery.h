// The recovery worker: copies the checked files of the results tree (or the checked rows of a search) into the
// folder the user picked, recreating the checked folders under it.
//
// A file is written once per run, however many folders lead to it: a grafted folder shows its source's very
// FileRecords, and only the first checked folder the walk meets that shows one writes it (or fails it). The
// counters then add up to the checked files as SumCheckedInTree counts them.
//
// Every file and folder is created through the safe output API under the target folder, so a name found on disk
// never leaves it; an existing symlink or special file under a name is a clash, never a place to write. Each
// checked file ends as one result row: recovered, failed (with its cause), or cut short by a stop; only recovered
// files are counted as such. A file that did not come back whole never stays under its own name: its partial
// bytes are kept under the name + ".incomplete", and an empty remains is removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/core/ui_port.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/write_outcome.h"
#include "platform/safe_output.h"

// What the recovery dialog polls: the counters and the result rows, written by the worker.
class RecoveryProgress {
  public:
    std::atomic<uint64_t> recoveredBytes{0};
    std::atomic<uint32_t> recoveredFiles{0};
    std::atomic<uint32_t> failedFiles{0};  // failed, cut short, or without a writer
    // Further "Candidate(k)" + name files the FAT32 writer wrote whole beside the files they may be; with the
    // recovered files and the failed files' kept remains, they are every file the recovery left in the folder.
    std::atomic<uint32_t> candidateFiles{0};
    // Set as the worker ends: the user stopped the recovery, and how many checked files it did not try (counted
    // in failedFiles too).
    std::atomic<bool> stopped{false};
    std::atomic<uint32_t> untriedFiles{0};

    // problem: the row of a file that did not come back whole.
    void AddRow(std::string row, bool problem = false);
    // From now on only problem rows are kept (the headless driver, which reports those alone): a recovery of half
    // a million files keeps no row per file that came back.
    void KeepProblemRowsOnly() { problemsOnly_ = true; }
    size_t RowCount() const;
    // Rows from index first on; problems, when given, tells for each of them whether it is a problem row.
    std::vector<std::string> RowsFrom(size_t first, std::vector<bool>* problems = nullptr) const;
    // The rows of the files that did not come back whole, in order.
    std::vector<std::string> ProblemRows() const;
    void Reset();

  private:
    std::string Row(size_t i) const {
        return std::string(text_.begin() + std::ptrdiff_t(ends_[i]), text_.begin() + std::ptrdiff_t(ends_[i + 1]));
    }

    mutable std::mutex mutex_;
    // The rows one after another in one text (a recovery of half a million files has as many rows), row i from
    // ends_[i] to ends_[i + 1]; ends_ starts with 0. Deques: they grow without copying what they hold.
    std::deque<char> text_;
    std::deque<size_t> ends_{0};
    std::vector<size_t> problems_;  // row indexes
    std::atomic<bool> problemsOnly_{false};
};

// The line that counts the further candidate files (a deleted FAT32 file that may lie at several places comes back
// from the first and, as "Candidate(k)" + its name, from each other one that holds its type), with their number.
constexpr const char* CANDIDATES_WRITTEN_FORMAT =
    "%u further candidates written as Candidate(k)<name> beside the files they may be";

// Writes one file's data into target; folder is where target lives. The FAT32 writer may add candidate files
// beside it: candidates is raised by each one it wrote whole.
using FileWriter = std::function<WriteOutcome(OutputFile& target, const OutputDir& folder, uint32_t& candidates)>;
// Picks the writer for a file in the current scan; an empty function when the file has none.
using WriterChooser = std::function<FileWriter(ScanContext& ctx, const FileRecord& file, UiPort& ui)>;

// The writer of a file by the scan mode and the file system of the current volume; warnings of the writers (a
// target without room) go to ui.
FileWriter ChooseWriter(ScanContext& ctx, const FileRecord& file, UiPort& ui);

// From now on the writers ChooseWriter gives add the name of each candidate file they write on the calling thread
// to names, and set *noRoom when one found no room in the folder; nullptr ends that. The parallel copy-out takes
// back what a file it must not have copied left behind, and copies a file again in order when its room may have
// gone to the files beside it.
void LogCandidateNames(std::vector<std::string>* names, bool* noRoom = nullptr);

// What two names of one folder share when one may stand in the other's way on the target: a file's own name, its
// name without ':', its ".incomplete" or ".overwritten" remains and its "Candidate(k)" copies all give one key, and so
// do names that differ only in case (a vfat, exFAT or casefolded ext4 target). Files of one key are copied one after
// the other, never side by side. A name whose key holds more than ASCII gets ANY_NAME_KEY.
std::string CopyNameKey(const std::string& name);
// The key of a name that some target could take for any other: its file is copied beside no other file.
inline constexpr const char* ANY_NAME_KEY = "\x80";

// The name with each ':' made '_': the form a file or folder takes on a target that refuses the colon (vfat, NTFS
// or exFAT mounted on Linux answer EINVAL), for a named NTFS stream ("file:stream") and a drive's folder ("C:(NTFS)").
std::string ColonFreeName(std::string name);

struct RecoveryJob {
    ScanContext& ctx;
    ResultsStore& store;
    UiPort& ui;
    OutputDir& target;       // the folder the user picked
    std::string targetPath;  // its path, for the result rows
    RecoveryProgress& progress;
    // When set, the checked rows of a search are recovered into the target folder itself; otherwise the checked
    // part of the tree, folder by folder.
    bool searchResults = false;
    std::vector<FileRef> searchRows;
    WriterChooser chooseWriter = ChooseWriter;
    // Files shown by more than one folder that this run has written or failed already. Only shared files are
    // kept here (ResultsStore::FileShared), so its size follows the grafts, not the whole tree.
    std::unordered_set<uint32_t> reached = {};
    // The target ran out of room (a file system or quota full): the walk ended at that file, and the checked
    // files it had not reached yet are counted in untried, failed, in one row.
    bool targetFull = false;
    uint32_t untried = 0;
    // The user stopped the recovery: the walk ended there, and the files it had not reached are counted as above.
    bool stopped = false;
    // Files of one folder copied side by side: 0 picks by the CPUs this process may use that are idle (at most 4,
    // 1 on a busy machine), 1 copies one at a time. Names, rows, a stop and a full target come out as one at a time
    // gives them; only a writer chosen by ChooseWriter is run side by side.
    unsigned copyThreads = 0;
    class CopyPool* pool = nullptr;  // the threads of a run that copies side by side
};

// The worker's body. The first file that finds no room in the target ends the walk with the low-space warning
// (UiPort::WarnLowDiskSpace); every checked file not tried then is counted failed, in one UntriedRow. A stop ends
// the walk the same way, without the warning, and sets progress.stopped. Returns 0.
int RecoverThreadProc(RecoveryJob& job);
// Recovers the checked subtree of node into folder (whose path is folderPath, ending in '/'). 0 when it ran;
// -1 without a valid current device or for a volume node without its saved volume.
int32_t RecoverFolderTree(RecoveryJob& job, uint32_t node, const OutputDir& folder, const std::string& folderPath);
// Recovers the checked rows of a search into the target folder.
void RecoverCheckedFiles(RecoveryJob& job);

// The result rows.
std::string RecoveredRow(const std::string& path, bool fromList);  // path + " OK" (+ " \n" from the list)
// path + " Error " + reason + " \n"; the reason is an errno's "No 28 (No space left on device)" or a cause in
// parentheses, "(unreadable sector 2048)".
std::string FailedRow(const std::string& path, const std::string& reason);
std::string IncompleteRow(const std::string& path, const std::string& kept);  // a file cut short by a stop
// The one row of the files not tried once the target was full: "N further files were not tried: the target is
// full \n"; once the user stopped the recovery: "... not tried: the recovery was stopped \n".
std::string UntriedRow(uint64_t count, bool stopped = false);
// Whether a target with free bytes free can take checked files of total bytes: the writers want each file's size
// and FREE_SPACE_MARGIN (10 MiB) beside it, so the checked total and that margin must fit. Empty when they do; else
// the refusal, "Not enough free Space" and a line that gives the sizes and names the 10 MiB kept free.
std::string TargetSpaceRefusal(uint64_t total, uint64_t free);
// The last line of a stopped recovery, in place of "All Done!": "Stopped: N files were not tried".
std::string StoppedLine(uint64_t untried);
// The last line of a recovery the full target ended, in place of "All Done!": "The target is full: N files were not
// tried".
std::string FullTargetLine(uint64_t untried);
// What stands in a failed file's place: where its partial bytes were kept (name + suffix: ".incomplete", or
// ".overwritten" for a copy read from clusters other files hold now), or "" when the remains were empty and removed
// (or could not be kept, and were removed).
std::string SetAsidePartial(const OutputDir& folder, const std::string& name, uint64_t length,
                            const std::string& suffix = ".incomplete");
