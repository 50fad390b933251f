#include "app/core/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
            return [this, file](OutputFile& target, const OutputDir&) {
                ++writes;
                std::string data(file.start, 'x');
                target.Write(data.data(), data.size());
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
        errorRow |= row.find("nowriter Error No") != std::string::npos;
    EXPECT_TRUE(errorRow);
}

TEST(RecoveryWalk, AStopEndsTheWalkAndTheFileCutShortIsNotCounted) {
    Fixture f;
    f.CheckAll();
    f.outcomes["a/b"] = WriteOutcome::STOPPED;
    RecoveryJob job = f.Job();
    RecoverThreadProc(job);
    // Entries are walked newest first: empty, a/b (stopped), then nothing more.
    EXPECT_EQ(f.writes, 1);
    EXPECT_EQ(f.progress.recoveredFiles.load(), 1u);
    EXPECT_EQ(f.progress.failedFiles.load(), 1u);
    EXPECT_EQ(f.progress.RowCount(), 2u);
    EXPECT_NE(f.progress.RowsFrom(1)[0].find("incomplete"), std::string::npos);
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
