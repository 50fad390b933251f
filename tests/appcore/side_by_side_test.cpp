// The files of a folder copied side by side by several threads: the names, the rows, the files left in the target and
// the questions asked are those one thread copying one file at a time gives, also when names are taken, the user
// stops the recovery in the middle, or the target fills.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "app/core/headless.h"
#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_worker.h"
#include "app/core/scripted_ui_port.h"
#include "app/core/worker_thread.h"
#include "engine/drives/drive_enumeration.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace {

namespace fs = std::filesystem;

// A volume scanned as Undelete scans it, every found file checked.
struct Scanned {
    ScanContext ctx;
    ResultsStore tree;
    ScriptedUiPort ui;
};

std::unique_ptr<Scanned> Scan(const std::string& image) {
    auto s = std::make_unique<Scanned>();
    ResetScanContext(s->ctx);
    s->ctx.g_scanMode = SCAN_MODE_DRIVE;
    s->ctx.g_scanSubmode = SUBMODE_UNDELETE;
    DriveEnumeration drives = EnumerateDrives(s->ctx, LoadImageCatalog({FixturePath(image)}));
    if (drives.rows.size() != 1) return nullptr;
    s->ctx.g_currentDrive = drives.rows[0].drive;
    FileRecord root;
    root.kind = KIND_RESULTS_ROOT;
    s->tree.AddTopLevel(root);
    ScanJob job;
    job.mode = SCAN_MODE_DRIVE;
    s->ctx.g_scanState = WORKER_RUNNING;
    ScanThreadProc(s->tree, s->ctx, s->ui, job);
    SetNodeCheck(s->tree, s->tree.ChildAt(0, 0), true);
    return s;
}

struct Recovered {
    std::vector<std::string> rows;             // the target's path cut off
    std::map<std::string, std::string> files;  // path under the target -> SHA-256
    std::vector<std::string> asked;            // the questions, in order
    uint32_t recovered = 0, failed = 0, untried = 0, candidates = 0;
    bool stopped = false;
};

// A scripted user who, asked about a name that stands in the target, stops the recovery and skips that file.
class StoppingUser : public ScriptedUiPort {
  public:
    explicit StoppingUser(ScanContext* stops) : stops_(stops) {
        if (stops_) QueueRename(RenameAnswer{});
    }
    RenameAnswer AskRenameOrOverwrite(const std::string& name, const std::string& folder) override {
        if (stops_) stops_->RequestRecoverStop();
        return ScriptedUiPort::AskRenameOrOverwrite(name, folder);
    }

  private:
    ScanContext* stops_;
};

// Recovers every checked file into target with threads copying threads. stopAfter: the user stops the recovery once
// that many files came back (0: never). stopWhenAsked: the user stops it at the first name question (and skips that
// file).
Recovered Recover(Scanned& s, const std::string& target, unsigned threads, uint32_t stopAfter = 0,
                  bool stopWhenAsked = false) {
    StoppingUser ui(stopWhenAsked ? &s.ctx : nullptr);  // its own: the renamed files' numbers count from 1 again
    s.ctx.g_renameAnswer = 0;
    std::optional<OutputDir> out = OutputDir::Open(target);
    EXPECT_TRUE(out.has_value());
    RecoveryProgress progress;
    RecoveryJob job{s.ctx, s.tree, ui, *out, target, progress};
    job.copyThreads = threads;
    s.ctx.g_recoverState = WORKER_RUNNING;
    WorkerThread worker;
    EXPECT_TRUE(worker.Start([&] { RecoverThreadProc(job); }));
    while (!worker.Ended()) {
        if (stopAfter != 0 && progress.recoveredFiles.load() >= stopAfter) s.ctx.RequestRecoverStop();
        std::this_thread::yield();
    }
    worker.Join();
    Recovered r;
    for (std::string row : progress.RowsFrom(0)) {
        if (row.starts_with(target)) row.erase(0, target.size());
        r.rows.push_back(row);
    }
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.is_regular_file())
            r.files[fs::relative(entry.path(), target).string()] = Sha256OfFile(entry.path().string());
    r.asked = ui.Log();
    r.recovered = progress.recoveredFiles;
    r.failed = progress.failedFiles;
    r.untried = progress.untriedFiles;
    r.candidates = progress.candidateFiles;
    r.stopped = progress.stopped;
    return r;
}

void ExpectSame(const Recovered& a, const Recovered& b) {
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.asked, b.asked);
    EXPECT_EQ(a.recovered, b.recovered);
    EXPECT_EQ(a.failed, b.failed);
    EXPECT_EQ(a.untried, b.untried);
    EXPECT_EQ(a.candidates, b.candidates);
    EXPECT_EQ(a.stopped, b.stopped);
}

const char* const IMAGES[] = {"ntfs.img", "exfat.img", "fat32.img"};

// Into an empty target, and into one that holds every fifth file's name already (each is asked about, and
// renamed, in the walk's order).
TEST(SideBySideCopy, GivesTheNamesRowsAndFilesOfOneFileAtATime) {
    for (const char* image : IMAGES) {
        SCOPED_TRACE(image);
        std::unique_ptr<Scanned> s = Scan(image);
        ASSERT_TRUE(s);
        const std::string one = MakeTempDir(), four = MakeTempDir();
        const Recovered alone = Recover(*s, one, 1);
        ASSERT_GT(alone.recovered, 20u);
        ExpectSame(Recover(*s, four, 4), alone);

        const std::string oneTaken = MakeTempDir(), fourTaken = MakeTempDir();
        size_t i = 0;
        for (const auto& [path, hash] : alone.files) {
            if (i++ % 5 != 0) continue;
            for (const std::string& dir : {oneTaken, fourTaken}) {
                fs::create_directories(fs::path(dir + "/" + path).parent_path());
                std::ofstream(dir + "/" + path) << "taken";
            }
        }
        const Recovered aloneTaken = Recover(*s, oneTaken, 1);
        EXPECT_GT(aloneTaken.asked.size(), 3u);
        ExpectSame(Recover(*s, fourTaken, 4), aloneTaken);
        for (const std::string& dir : {one, four, oneTaken, fourTaken}) fs::remove_all(dir);
    }
}

// A stop given in answer to the question about a name that stands in the target: nothing more is copied or asked,
// also of a later file whose name stands there too and that waited for its turn.
TEST(SideBySideCopy, AStopAtANameQuestionAsksNothingMore) {
    std::unique_ptr<Scanned> s = Scan("ntfs.img");
    ASSERT_TRUE(s);
    const std::string whole = MakeTempDir();
    const Recovered all = Recover(*s, whole, 1);
    fs::remove_all(whole);
    // Two files one after the other in one folder.
    std::vector<std::string> taken;
    for (size_t i = 0; i + 1 < all.rows.size() && taken.empty(); ++i) {
        const std::string& a = all.rows[i];
        const std::string& b = all.rows[i + 1];
        if (!a.ends_with(" OK") || !b.ends_with(" OK")) continue;
        const fs::path pa = a.substr(0, a.size() - 3), pb = b.substr(0, b.size() - 3);
        if (pa.parent_path() == pb.parent_path()) taken = {pa.string(), pb.string()};
    }
    ASSERT_EQ(taken.size(), 2u);
    Recovered runs[2];
    for (unsigned threads : {1u, 4u}) {
        const std::string target = MakeTempDir();
        for (const std::string& path : taken) {
            fs::create_directories(fs::path(target + "/" + path).parent_path());
            std::ofstream(target + "/" + path) << "taken";
        }
        runs[threads == 1 ? 0 : 1] = Recover(*s, target, threads, 0, true);
        fs::remove_all(target);
    }
    EXPECT_EQ(runs[0].asked, std::vector<std::string>{"rename " + fs::path(taken[0]).filename().string()});
    EXPECT_TRUE(runs[0].stopped);
    EXPECT_GT(runs[0].untried, 0u);
    ExpectSame(runs[1], runs[0]);
}

// Names a target that ignores case could take for one another (vfat, exFAT, casefolded ext4) are never copied side
// by side: a file's candidates and a file named like them in another case, and names beyond ASCII.
TEST(SideBySideCopy, NamesATargetCouldTakeForOneAnotherAreNeverCopiedSideBySide) {
    const std::pair<const char*, const char*> together[] = {
        {"x.txt", "Candidate(2)x.txt"},
        {"Candidate(2)x.txt", "candidate(2)x.txt"},
        {"x.txt", "CANDIDATE(1)Candidate(2)X.TXT"},
        {"Report.doc", "report.doc.incomplete"},
        {"a:b.txt", "A_B.txt"},
        {"\xc3\x89t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},  // Été, été
        {"stra\xc3\x9f"
         "e.txt",
         "STRASSE.txt"},                // ß and ss under ext4's casefolding
        {"\xe2\x84\xaa.txt", "k.txt"},  // the Kelvin sign folds to k
    };
    for (const auto& [a, b] : together) {
        const std::string ka = CopyNameKey(a), kb = CopyNameKey(b);
        EXPECT_TRUE(ka == kb || ka == ANY_NAME_KEY || kb == ANY_NAME_KEY) << a << " / " << b;
    }
    // Plain names of different stems still go side by side.
    EXPECT_NE(CopyNameKey("a.txt"), CopyNameKey("b.txt"));
    EXPECT_NE(CopyNameKey("Candidate(1)a.txt"), CopyNameKey("b.txt"));
}

// A stop in the middle: the files before the one it cut short came back, that one is kept as its incomplete
// remains or came back whole, and the files after it were not tried and left nothing in the target.
TEST(SideBySideCopy, AStopLeavesWhatOneFileAtATimeLeavesAtThatFile) {
    std::unique_ptr<Scanned> s = Scan("ntfs.img");
    ASSERT_TRUE(s);
    const std::string whole = MakeTempDir(), cut = MakeTempDir();
    const Recovered all = Recover(*s, whole, 1);
    const Recovered stopped = Recover(*s, cut, 4, 10);
    ASSERT_TRUE(stopped.stopped);
    ASSERT_GE(stopped.recovered, 10u);
    ASSERT_GT(stopped.untried, 0u);
    ASSERT_GE(stopped.rows.size(), 2u);
    EXPECT_EQ(stopped.rows.back(), UntriedRow(stopped.untried, true));
    // The rows before the last are the first rows of the whole run, but for a last file cut short.
    const size_t tried = stopped.rows.size() - 1;
    ASSERT_LE(tried, all.rows.size());
    for (size_t i = 0; i < tried; ++i) {
        if (i + 1 == tried && stopped.rows[i].find(" Stopped, incomplete") != std::string::npos) continue;
        EXPECT_EQ(stopped.rows[i], all.rows[i]) << i;
    }
    EXPECT_EQ(stopped.recovered + stopped.failed, all.recovered + all.failed);
    // Every file in the target is one of the whole run's, byte for byte, or the cut file's remains.
    size_t incomplete = 0;
    for (const auto& [path, hash] : stopped.files) {
        if (path.ends_with(".incomplete")) {
            ++incomplete;
            continue;
        }
        ASSERT_TRUE(all.files.count(path)) << path;
        EXPECT_EQ(hash, all.files.at(path)) << path;
    }
    EXPECT_LE(incomplete, 1u);
    EXPECT_EQ(stopped.files.size() - incomplete, stopped.recovered + stopped.candidates);
    fs::remove_all(whole);
    fs::remove_all(cut);
}

// A tmpfs mounted with the given options on a new temporary folder, unmounted again at the end; empty `why` when it
// is.
struct SmallTmpfs {
    std::string dir = MakeTempDir();
    std::string why;
    explicit SmallTmpfs(const std::string& options) {
        if (::mount("kavro-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (options + ",mode=0755").c_str()) != 0)
            why = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (why.empty()) ::umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
};

// A target with room for about half the files, by its bytes (the writers' free-space rule or a full file system
// ends the run) or by its inodes (a file that cannot be created ends it, while others are being copied): the run
// ends at the same file, with the same rows and files. fat32_cand_many.img's deleted Notes.txt writes six copies
// of its 4 MiB (five candidates) before the live Plain.txt: a 36 MiB target holds the six, and then the free-space
// rule refuses Plain.txt; the copies beside it must not take the room of a candidate that one at a time writes.
TEST(SideBySideCopy, AFullTargetEndsTheRunAtTheFileOneFileAtATimeEndsItAt) {
    enum Room { HALF_THE_BYTES, HALF_THE_INODES, FIXED };
    const struct Case {
        const char* image;
        Room room;
        const char* option;  // FIXED only
        uint32_t recovered;  // by one thread, at least
        uint32_t untried;    // by one thread, at least
    } CASES[] = {
        {"ntfs.img", HALF_THE_BYTES, nullptr, 21, 1},
        {"ntfs.img", HALF_THE_INODES, nullptr, 21, 1},
        {"fat32_cand_many.img", FIXED, "size=36m", 1, 0},
    };
    for (const Case& c : CASES) {
        std::unique_ptr<Scanned> s = Scan(c.image);
        ASSERT_TRUE(s);
        const std::string whole = MakeTempDir();
        const Recovered all = Recover(*s, whole, 1);
        uint64_t pages = 0;
        for (const auto& [path, hash] : all.files) pages += (fs::file_size(whole + "/" + path) + 4095) / 4096;
        fs::remove_all(whole);
        const std::string option = c.room == HALF_THE_BYTES ? "size=" + std::to_string(pages * 4096 / 2)
                                   : c.room == HALF_THE_INODES
                                       ? "size=64m,nr_inodes=" + std::to_string(all.files.size() / 2)
                                       : c.option;
        SCOPED_TRACE(std::string(c.image) + " " + option);
        Recovered runs[2];
        for (unsigned threads : {1u, 4u}) {
            SmallTmpfs target(option);
            if (!target.why.empty()) GTEST_SKIP() << target.why;
            runs[threads == 1 ? 0 : 1] = Recover(*s, target.dir, threads);
        }
        ASSERT_GE(runs[0].untried, c.untried);
        ASSERT_GE(runs[0].recovered, c.recovered);
        EXPECT_EQ(runs[0].asked, std::vector<std::string>{"lowspace"});
        ExpectSame(runs[1], runs[0]);
    }
}

// Unformat of NTFS volumes formatted again: the files, their bytes and the rows of one file at a time, in every run.
// The old volume's records lie beside the new one's, of another cluster size (c16384), so the files' own records
// decide the cluster size each is read with; files copied side by side must not change one another's. The race
// this catches struck about one run in two, so each volume is recovered several times.
TEST(SideBySideCopy, AnNtfsUnformatGivesTheFilesOfOneFileAtATimeInEveryRun) {
    struct Run {
        std::vector<std::string> problems;
        std::map<std::string, std::string> files;
        uint32_t recovered = 0, failed = 0;
    };
    const auto recover = [](const std::string& image, unsigned threads) {
        HeadlessRun run;
        HeadlessOptions options;
        options.format.fsType = FS_NTFS;
        options.copyThreads = threads;
        Run r;
        EXPECT_TRUE(run.Unformat(LoadImageCatalog({FixturePath(image)}), options)) << run.error;
        if (run.rows.size() != 1) {
            ADD_FAILURE() << run.rows.size() << " rows";
            return r;
        }
        for (std::string row : run.rows[0].problemRows) r.problems.push_back(row.erase(0, run.out.size()));
        for (const auto& entry : fs::recursive_directory_iterator(run.out))
            if (entry.is_regular_file())
                r.files[fs::relative(entry.path(), run.out).string()] = Sha256OfFile(entry.path().string());
        r.recovered = run.rows[0].recovered;
        r.failed = run.rows[0].failed;
        fs::remove_all(run.out);
        return r;
    };
    for (const char* image : {"ntfs_unformat_c16384.img", "ntfs_unformat_c4096.img", "ntfs_unformat_24m.img"}) {
        SCOPED_TRACE(image);
        const Run alone = recover(image, 1);
        ASSERT_GT(alone.recovered, 30u);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const Run four = recover(image, 4);
            EXPECT_EQ(four.problems, alone.problems);
            EXPECT_EQ(four.files, alone.files);
            EXPECT_EQ(four.recovered, alone.recovered);
            EXPECT_EQ(four.failed, alone.failed);
        }
    }
}

}  // namespace
