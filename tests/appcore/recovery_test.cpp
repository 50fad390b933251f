#include "app/core/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/core/result_checks.h"
#include "app/core/scripted_ui_port.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

FileRecord Record(uint8_t kind, const std::string& name, uint64_t size = 0) {
    FileRecord r;
    r.kind = kind;
    r.deviceIndex = FOUND_DEVICE_INDEX;
    r.name = name;
    r.size = size;
    r.start = size;  // the fake writer below writes `start` bytes
    return r;
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs fn on a thread with a stack of the given size, whatever the shell's stack limit.
void RunWithStack(size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const int started = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(started, 0);
    pthread_join(thread, nullptr);
}

// A tree: root / "../escape" (file), "a/b" (file), "empty" (size 0), folder "sub" / "inner.txt".
struct Fixture {
    ScanContext ctx;
    ResultsStore store;
    ScriptedUiPort ui;
    RecoveryProgress progress;
    std::string dir = MakeTempDir();
    std::string target = dir + "/target";
    std::optional<OutputDir> out;
    uint32_t root = 0, sub = 0;
    // What each written file's writer does, by name; default: writes `start` bytes of 'x'.
    std::map<std::string, WriteOutcome> outcomes;
    int writes = 0;
    // From this write on the target is full: halfway through each file its descriptor stands for /dev/full while
    // the rest is written, so that the write fails as on a full file system, with ENOSPC from the kernel.
    int fullFrom = -1;
    // After this write the user stops the recovery (between two files); -1: never.
    int stopAfter = -1;

    Fixture() {
        ctx.g_scanMode = SCAN_MODE_RAW_RANGE;
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_partitions[FOUND_SLOT] = PartitionEntry{};
        ctx.g_recoverState = WORKER_RUNNING;
        mkdir(target.c_str(), 0777);
        out = OutputDir::Open(target);
        root = store.AddTopLevel(Record(KIND_RESULTS_ROOT, "root"));
        InsertResultRecord(store, ctx, root, Record(KIND_FILE, "../escape", 5), false);
        InsertResultRecord(store, ctx, root, Record(KIND_FILE, "a/b", 3), false);
        InsertResultRecord(store, ctx, root, Record(KIND_FILE, "empty", 0), false);
        sub = InsertResultRecord(store, ctx, root, Record(KIND_FOLDER, "sub"), false).node;
        InsertResultRecord(store, ctx, sub, Record(KIND_FILE, "inner.txt", 7), false);
    }

    void CheckAll() {
        for (uint32_t n : {root, sub}) {
            store.SetChecked(n, true);
            store.SetAllCheckBits(n, true);
        }
    }

    RecoveryJob Job() {
        RecoveryJob job{ctx, store, ui, *out, target, progress};
        job.chooseWriter = [this](ScanContext&, const FileRecord& file, UiPort&) -> FileWriter {
            if (file.name == "nowriter") return {};
            return [this, file](OutputFile& target, const OutputDir&, uint32_t&) {
                ++writes;
                std::string data(file.start, 'x');
                if (fullFrom >= 0 && writes >= fullFrom) {
                    const size_t half = data.size() / 2;
                    if (!target.Write(data.data(), half)) return WriteOutcome::FAILED;
                    const int file = ::dup(target.Descriptor()), full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                    EXPECT_GE(full, 0);
                    ::dup2(full, target.Descriptor());
                    const bool wrote = target.Write(data.data() + half, data.size() - half);
                    ::dup2(file, target.Descriptor());
                    ::close(file);
                    ::close(full);
                    if (!wrote) return WriteOutcome::FAILED;
                }
                if (!target.Write(data.data(), data.size())) return WriteOutcome::FAILED;
                if (writes == stopAfter) ctx.RequestRecoverStop();
                auto it = outcomes.find(file.name);
                if (it == outcomes.end()) return WriteOutcome::COMPLETE;
                if (it->second == WriteOutcome::STOPPED) ctx.RequestRecoverStop();
                return it->second;
            };
        };
        return job;
    }
};

TEST(RecoveryWalk, RecreatesCheckedFoldersAndKeepsNamesInsideTheTarget) {
    Fixture f;
    f.CheckAll();
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_EQ(ReadText(f.target + "/.._escape"), "xxxxx");
    EXPECT_EQ(ReadText(f.target + "/a_b"), "xxx");
    EXPECT_TRUE(fs::exists(f.target + "/empty"));
    EXPECT_EQ(fs::file_size(f.target + "/empty"), 0u);
    EXPECT_EQ(ReadText(f.target + "/sub/inner.txt"), "xxxxxxx");
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir), fs::directory_iterator()), 1) << "nothing beside target";
    EXPECT_EQ(f.progress.recoveredFiles.load(), 4u);
    EXPECT_EQ(f.progress.recoveredBytes.load(), 15u);
    EXPECT_EQ(f.progress.RowCount(), 4u);
    EXPECT_EQ(f.progress.RowsFrom(0)[0], f.target + "/empty OK");
}

TEST(RecoveryWalk, OnlyCheckedFilesAndFoldersAreWritten) {
    Fixture f;
    f.store.SetChecked(f.root, true);
    f.store.SetCheckBit(f.root, 0, true);  // entry 0 is the file inserted last: "empty"
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_TRUE(fs::exists(f.target + "/empty"));
    EXPECT_FALSE(fs::exists(f.target + "/a_b"));
    EXPECT_FALSE(fs::exists(f.target + "/sub"));
}

TEST(RecoveryWalk, ClashesAreAskedAndSymlinksNeverWrittenThrough) {
    Fixture f;
    f.CheckAll();
    std::string outside = f.dir + "/outside.txt";
    symlink(outside.c_str(), (f.target + "/a_b").c_str());
    { std::ofstream(f.target + "/.._escape") << "old content that is longer"; }
    // "Cover" the first clash and remember it: the symlink clash is then refused, not followed.
    f.ui.QueueRename({RenameChoice::OVERWRITE, "", true});
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(ReadText(f.target + "/.._escape"), "xxxxx") << "an overwritten file holds exactly the new data";
    EXPECT_EQ(f.ctx.g_renameAnswer.load(), 1);
    EXPECT_EQ(f.progress.failedFiles.load(), 1u);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 3u);
}

TEST(RecoveryWalk, RenameAnswerWritesUnderTheNewName) {
    Fixture f;
    f.CheckAll();
    { std::ofstream(f.target + "/a_b") << "keep"; }
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);  // the scripted default renames to a free name
    EXPECT_EQ(ReadText(f.target + "/a_b"), "keep");
    EXPECT_EQ(f.ui.Count("rename"), 1u);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 4u);
}

TEST(RecoveryWalk, AFileWithoutWriterIsAnErrorAndTruncatesNothing) {
    Fixture f;
    InsertResultRecord(f.store, f.ctx, f.root, Record(KIND_FILE, "nowriter", 9), false);
    f.CheckAll();
    { std::ofstream(f.target + "/nowriter") << "precious"; }
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_EQ(ReadText(f.target + "/nowriter"), "precious");
    EXPECT_EQ(f.ui.Count("rename"), 0u) << "no question for a file that cannot be written";
    EXPECT_EQ(f.progress.failedFiles.load(), 1u);
    bool errorRow = false;
    for (const std::string& row : f.progress.RowsFrom(0))
        errorRow |= row.find("nowriter Error (no reader for its file system) \n") != std::string::npos;
    EXPECT_TRUE(errorRow);
}

// A failed file whose name holds " OK" is still listed as a problem.
TEST(RecoveryWalk, AFailedFileNamedOkIsStillAProblemRow) {
    Fixture f;
    InsertResultRecord(f.store, f.ctx, f.root, Record(KIND_FILE, "report OK.txt", 4), false);
    f.CheckAll();
    f.outcomes["report OK.txt"] = WriteOutcome::FAILED;
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    ASSERT_EQ(f.progress.ProblemRows().size(), 1u);
    EXPECT_EQ(f.progress.ProblemRows()[0].rfind(f.target + "/report OK.txt Error", 0), 0u);
}

TEST(RecoveryWalk, AStopEndsTheWalkAndTheFileCutShortIsNotCounted) {
    Fixture f;
    f.CheckAll();
    f.outcomes["a/b"] = WriteOutcome::STOPPED;
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    // Entries are walked newest first: empty, a/b (stopped), then nothing more: ../escape and sub/inner.txt are
    // counted as not tried, in one row.
    EXPECT_EQ(f.writes, 1);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 1u);
    EXPECT_EQ(f.progress.failedFiles.load(), 3u);
    EXPECT_EQ(f.progress.RowCount(), 3u);
    EXPECT_NE(f.progress.RowsFrom(1)[0].find("incomplete"), std::string::npos);
    EXPECT_EQ(f.progress.RowsFrom(2)[0], UntriedRow(2, true));
    EXPECT_TRUE(f.progress.stopped.load());
    EXPECT_EQ(f.progress.untriedFiles.load(), 2u);
    EXPECT_FALSE(fs::exists(f.target + "/sub"));
}

TEST(RecoveryWalk, AFolderNameTakenByAFileBecomesNameFolder) {
    Fixture f;
    f.CheckAll();
    { std::ofstream(f.target + "/sub") << "a file"; }
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_EQ(ReadText(f.target + "/sub-folder/inner.txt"), "xxxxxxx");
}

TEST(RecoveryWalk, SearchRowsGoIntoTheTargetItself) {
    Fixture f;
    RecoveryJob job = f.Job();
    job.searchResults = true;
    job.searchRows = {f.store.RefOf(f.sub, 0), f.store.RefOf(f.root, 1)};
    RecoverThreadProc(job);
    EXPECT_EQ(ReadText(f.target + "/inner.txt"), "xxxxxxx");
    EXPECT_EQ(f.progress.RowsFrom(0)[0], f.target + "/inner.txt OK \n");
    EXPECT_EQ(f.progress.recoveredFiles.load(), 2u);
}

// A cause the system gives for a failed write is the row's reason; the bytes written stay, under a name that
// says they are not the file, and an empty remains is removed: nothing failed keeps the file's own name.
TEST(RecoveryWalk, AFailedWriteNamesItsCauseAndSetsThePartialBytesAside) {
    Fixture f;
    FileRecord unread = Record(KIND_FILE, "unread", 9);
    unread.start = 0;  // its writer writes nothing, then fails
    InsertResultRecord(f.store, f.ctx, f.root, unread, false);
    f.CheckAll();
    f.outcomes["unread"] = WriteOutcome::FAILED;
    // The file-size limit makes every write past 4 bytes fail with EFBIG, as a full disk fails with ENOSPC.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    // "a/b" (3 bytes) fits; "../escape" (5) and "sub/inner.txt" (7) are cut at 4; "unread" fails with nothing.
    EXPECT_EQ(ReadText(f.target + "/a_b"), "xxx");
    const std::vector<std::string> problems = f.progress.ProblemRows();
    const std::string efbig = ErrnoReason(EFBIG);
    EXPECT_EQ(problems,
              (std::vector<std::string>{
                  f.target + "/unread Error (the file's data could not be read whole) \n",
                  f.target + "/.._escape Error " + efbig + ", its first 4 bytes kept as .._escape.incomplete \n",
                  f.target + "/sub/inner.txt Error " + efbig + ", its first 4 bytes kept as inner.txt.incomplete \n",
              }));
    EXPECT_NE(efbig.find("No 27 ("), std::string::npos);
    EXPECT_FALSE(fs::exists(f.target + "/unread"));
    EXPECT_FALSE(fs::exists(f.target + "/.._escape"));
    EXPECT_EQ(ReadText(f.target + "/.._escape.incomplete"), "xxxx");
    EXPECT_EQ(ReadText(f.target + "/sub/inner.txt.incomplete"), "xxxx");
    EXPECT_EQ(f.progress.recoveredFiles.load() + f.progress.failedFiles.load(), 5u);
}

// A target that fills up ends the walk at the first file that finds no room: the low-space warning once, that
// file's row with its cause (its partial bytes set aside, never under its own name), and one row that counts every
// checked file not tried as failed, in the folders below, beside and after it and in the next top-level node, so
// that recovered + failed is every checked file. The rows of the search list end the same way.
TEST(RecoveryWalk, AFullTargetEndsTheWalkWithOneWarningAndOneRowForTheFilesNotTried) {
    for (const bool search : {false, true}) {
        SCOPED_TRACE(search ? "search rows" : "tree");
        Fixture f;
        for (int i = 0; i < 30; ++i)
            InsertResultRecord(f.store, f.ctx, f.root, Record(KIND_FILE, "n" + std::to_string(i) + ".txt", 6), false);
        const uint32_t later = InsertResultRecord(f.store, f.ctx, f.sub, Record(KIND_FOLDER, "later"), false).node;
        for (int i = 0; i < 4; ++i)
            InsertResultRecord(f.store, f.ctx, later, Record(KIND_FILE, "l" + std::to_string(i), 2), false);
        const uint32_t second = f.store.AddTopLevel(Record(KIND_RESULTS_ROOT, "second"));
        for (int i = 0; i < 5; ++i)
            InsertResultRecord(f.store, f.ctx, second, Record(KIND_FILE, "s" + std::to_string(i), 2), false);
        f.CheckAll();
        for (uint32_t n : {later, second}) SetNodeCheck(f.store, n, true);
        const uint64_t checked = SumCheckedInTree(f.store).files;
        ASSERT_EQ(checked, 4u + 30 + 4 + 5);
        f.fullFrom = 11;
        RecoveryJob job = f.Job();
        if (search) {
            job.searchResults = true;
            for (uint32_t n : {f.root, f.sub, later, second})
                for (uint32_t e = 0; e < f.store.FileCount(n); ++e) job.searchRows.push_back(f.store.RefOf(n, e));
            // The tiny files of this test fit beside any free space but this margin.
            ASSERT_TRUE(f.out->FreeBytes().value_or(0) > 100 + FREE_SPACE_MARGIN);
        }
        RecoverThreadProc(job);

        EXPECT_EQ(f.writes, 11) << "files were tried after the target was full";
        EXPECT_EQ(f.ui.Log(), std::vector<std::string>{"lowspace"});
        const uint32_t recovered = f.progress.recoveredFiles.load(), failed = f.progress.failedFiles.load();
        EXPECT_EQ(recovered + failed, checked);
        const std::vector<std::string> problems = f.progress.ProblemRows();
        ASSERT_EQ(problems.size(), 2u);
        // Entries are walked newest first: n29 is the eleventh file written (after "empty", which needs none).
        EXPECT_EQ(problems[0], f.target + "/n19.txt Error " + ErrnoReason(ENOSPC) +
                                   ", its first 3 bytes kept as n19.txt.incomplete \n");
        EXPECT_EQ(problems[1], UntriedRow(failed - 1));
        EXPECT_EQ(problems[1],
                  std::to_string(checked - recovered - 1) + " further files were not tried: the target is full \n");
        EXPECT_FALSE(fs::exists(f.target + "/n19.txt"));
        EXPECT_EQ(ReadText(f.target + "/n19.txt.incomplete"), "xxx");
        EXPECT_EQ(f.progress.RowCount(), recovered + 2u);
    }
    EXPECT_EQ(UntriedRow(1), "1 further file was not tried: the target is full \n");
}

// A recovery the user stops ends at the next file: one row counts the checked files not tried (in the folders below,
// beside and after it and in the next top-level node), the progress says it stopped and how many, and the counts
// add up to every checked file. No low-space warning is given.
TEST(RecoveryWalk, AStopEndsTheWalkWithOneRowForTheFilesNotTried) {
    for (const bool search : {false, true}) {
        SCOPED_TRACE(search ? "search rows" : "tree");
        Fixture f;
        for (int i = 0; i < 30; ++i)
            InsertResultRecord(f.store, f.ctx, f.root, Record(KIND_FILE, "n" + std::to_string(i) + ".txt", 6), false);
        const uint32_t second = f.store.AddTopLevel(Record(KIND_RESULTS_ROOT, "second"));
        for (int i = 0; i < 5; ++i)
            InsertResultRecord(f.store, f.ctx, second, Record(KIND_FILE, "s" + std::to_string(i), 2), false);
        f.CheckAll();
        SetNodeCheck(f.store, second, true);
        const uint64_t checked = SumCheckedInTree(f.store).files;
        ASSERT_EQ(checked, 4u + 30 + 5);
        f.stopAfter = 7;
        RecoveryJob job = f.Job();
        if (search) {
            job.searchResults = true;
            for (uint32_t n : {f.root, f.sub, second})
                for (uint32_t e = 0; e < f.store.FileCount(n); ++e) job.searchRows.push_back(f.store.RefOf(n, e));
        }
        RecoverThreadProc(job);

        EXPECT_EQ(f.writes, 7) << "files were tried after the stop";
        EXPECT_TRUE(f.ui.Log().empty());
        const uint32_t recovered = f.progress.recoveredFiles.load(), failed = f.progress.failedFiles.load();
        EXPECT_GE(recovered, 7u);  // and "empty", which needs no write, when the walk met it before the stop
        EXPECT_EQ(recovered + failed, checked);
        EXPECT_TRUE(f.progress.stopped.load());
        EXPECT_EQ(f.progress.untriedFiles.load(), failed);
        EXPECT_EQ(f.progress.ProblemRows(), std::vector<std::string>{UntriedRow(failed, true)});
        EXPECT_EQ(UntriedRow(failed, true),
                  std::to_string(checked - recovered) + " further files were not tried: the recovery was stopped \n");
        EXPECT_EQ(StoppedLine(failed), "Stopped: " + std::to_string(checked - recovered) + " files were not tried");
    }
    EXPECT_EQ(StoppedLine(1), "Stopped: 1 file was not tried");
    EXPECT_EQ(FullTargetLine(2), "The target is full: 2 files were not tried");

    // A stop asked for once every file was tried still ends a stopped recovery, with nothing left untried.
    Fixture f;
    f.CheckAll();
    f.stopAfter = 3;  // the last of the three files with bytes
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 4u);
    EXPECT_TRUE(f.progress.stopped.load());
    EXPECT_EQ(f.progress.untriedFiles.load(), 0u);
}

// The target's free space must hold the checked total and the 10 MiB the writers keep free beside each file; the
// refusal names both.
TEST(TargetSpace, TheCheckedTotalAndTheWritersMarginMustFit) {
    const uint64_t MiB = 1 << 20;
    EXPECT_EQ(TargetSpaceRefusal(0, FREE_SPACE_MARGIN), "");
    EXPECT_EQ(TargetSpaceRefusal(5 * MiB, 15 * MiB), "");
    EXPECT_EQ(TargetSpaceRefusal(5 * MiB + 1, 15 * MiB),
              "Not enough free Space\nThe checked files need 5.00 MB and 10 MiB must stay free beside them; the "
              "target has 15.00 MB free.");
    // A 9 MiB target and 6.96 MB of files: the total alone fits, but the writers would write none of them.
    EXPECT_EQ(TargetSpaceRefusal(7298048, 9 * MiB),
              "Not enough free Space\nThe checked files need 6.96 MB and 10 MiB must stay free beside them; the "
              "target has 9.00 MB free.");
    EXPECT_NE(TargetSpaceRefusal(0, FREE_SPACE_MARGIN - 1), "");
    EXPECT_NE(TargetSpaceRefusal(UINT64_MAX, UINT64_MAX), "");
}

// A folder that cannot be made costs each checked file under it a failed row; none vanishes from the counts.
TEST(RecoveryWalk, FilesUnderAFolderThatCannotBeMadeFailEachWithARow) {
    Fixture f;
    InsertResultRecord(f.store, f.ctx, f.sub, Record(KIND_FILE, "second.txt", 2), false);
    const uint32_t deeper = InsertResultRecord(f.store, f.ctx, f.sub, Record(KIND_FOLDER, "deeper"), false).node;
    InsertResultRecord(f.store, f.ctx, deeper, Record(KIND_FILE, "third.txt", 2), false);
    f.CheckAll();
    f.store.SetChecked(deeper, true);
    f.store.SetAllCheckBits(deeper, true);
    // "sub" is a file and "sub-folder" a symlink: no folder can stand under either name.
    { std::ofstream(f.target + "/sub") << "a file"; }
    symlink(f.dir.c_str(), (f.target + "/sub-folder").c_str());
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 3u);
    EXPECT_EQ(f.progress.failedFiles.load(), 3u);
    const std::vector<std::string> problems = f.progress.ProblemRows();
    ASSERT_EQ(problems.size(), 3u);
    for (const char* name : {"/sub-folder/inner.txt Error (the folder cannot be made", "/sub-folder/second.txt Error",
                             "/sub-folder/deeper/third.txt Error"}) {
        bool seen = false;
        for (const std::string& row : problems) seen |= row.rfind(f.target + name, 0) == 0;
        EXPECT_TRUE(seen) << name;
    }
}

// A folder whose 255-byte name is taken by a file gets the "-folder" suffix within the name limit.
TEST(RecoveryWalk, ALongFolderNameTakenByAFileStillGetsItsSuffix) {
    Fixture f;
    const std::string longName(MAX_NAME_BYTES, 'n');
    const uint32_t folder = InsertResultRecord(f.store, f.ctx, f.root, Record(KIND_FOLDER, longName), false).node;
    InsertResultRecord(f.store, f.ctx, folder, Record(KIND_FILE, "in.txt", 2), false);
    f.CheckAll();
    f.store.SetChecked(folder, true);
    f.store.SetAllCheckBits(folder, true);
    { std::ofstream(f.target + "/" + longName) << "a file"; }
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    // The name is cut to make room for the suffix (and marked as cut, see SafeName's tests).
    const std::string suffixed = SuffixedName(longName, "-folder");
    EXPECT_EQ(suffixed.size(), MAX_NAME_BYTES);
    EXPECT_EQ(suffixed.substr(0, 200), longName.substr(0, 200));
    EXPECT_EQ(suffixed.substr(MAX_NAME_BYTES - 7), "-folder");
    EXPECT_EQ(ReadText(f.target + "/" + suffixed + "/in.txt"), "xx");
    EXPECT_EQ(f.progress.failedFiles.load(), 0u);
}

// A tree far deeper than the descriptors the process may hold is recovered whole, and the walk's use of the stack
// does not grow with the depth: a crafted image's folder chain can be as deep as it likes. The walk runs with an
// eighth of a worker thread's usual 8 MiB, which a walk that recursed per folder would overrun many times over.
TEST(RecoveryWalk, ATreeDeeperThanTheDescriptorLimitIsRecovered) {
    Fixture f;
    constexpr int DEPTH = 10000;
    constexpr size_t STACK_BYTES = size_t(1) << 20;
    uint32_t node = f.root;
    for (int i = 0; i < DEPTH; ++i) {
        f.store.SetChecked(node, true);
        if (i == DEPTH / 2) InsertResultRecord(f.store, f.ctx, node, Record(KIND_FILE, "middle.txt", 1), false);
        node = InsertResultRecord(f.store, f.ctx, node, Record(KIND_FOLDER, "d"), false).node;
        // A sibling after the deep branch makes the walk come back up and use each level's folder again.
        if (i % 1000 == 999)
            f.store.SetChecked(InsertResultRecord(f.store, f.ctx, node, Record(KIND_FOLDER, "e"), false).node, true);
    }
    InsertResultRecord(f.store, f.ctx, node, Record(KIND_FILE, "bottom.txt", 4), false);
    f.store.SetChecked(node, true);
    f.CheckAll();
    for (uint32_t n = node; n != f.root;) {
        f.store.SetAllCheckBits(n, true);
        n = f.store.Parent(n);
    }
    struct rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit few = old;
    few.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    RecoveryJob job = f.Job();
    RunWithStack(STACK_BYTES, [&job] { RecoverThreadProc(job); });
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(f.progress.failedFiles.load(), 0u)
        << (f.progress.ProblemRows().empty() ? "" : f.progress.ProblemRows()[0]);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 6u);  // bottom, middle and the fixture's four
    const std::vector<std::string> rows = f.progress.RowsFrom(0);
    ASSERT_FALSE(rows.empty());
    std::string bottom = f.target;
    for (int i = 0; i < DEPTH; ++i) bottom += "/d";
    EXPECT_TRUE(rows.back() == bottom + "/bottom.txt OK")
        << rows.back().substr(rows.back().size() > 60 ? rows.back().size() - 60 : 0);
    // Deeper than any path the system takes: removed by a tool that walks by descriptor.
    EXPECT_EQ(std::system(("rm -rf -- '" + f.target + "'").c_str()), 0);
}

TEST(RecoveryWalk, AFileShownTwiceThroughAGraftIsWrittenOnce) {
    Fixture f;
    // "copy" borrows sub's list: inner.txt is the same record through both folders.
    FileRecord copyRecord = Record(KIND_FOLDER, "copy");
    const uint32_t copy = InsertResultRecord(f.store, f.ctx, f.root, copyRecord, false).node;
    f.store.MutableRecord(f.sub)->start = 3;
    ASSERT_EQ(GraftSubtree(f.ctx, f.sub, copy, f.store, 16), 0);
    ASSERT_EQ(f.store.File(copy, 0), f.store.File(f.sub, 0));
    RecoveryJob job = f.Job();
    job.searchResults = true;
    job.searchRows = {f.store.RefOf(f.sub, 0), f.store.RefOf(copy, 0)};
    RecoverThreadProc(job);
    EXPECT_EQ(f.writes, 1);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 1u);
    EXPECT_TRUE(f.ui.Log().empty()) << "a clash with itself was asked about";
    EXPECT_EQ(ReadText(f.target + "/inner.txt"), "xxxxxxx");
}

}  // namespace
