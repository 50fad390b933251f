// The scan and recovery workers on their own threads while this thread polls them as the progress dialogs do.
// Run under ThreadSanitizer in CI: the counters, states and status text they share must be race-free.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_worker.h"
#include "app/core/scripted_ui_port.h"
#include "app/core/worker_thread.h"
#include "engine/drives/drive_enumeration.h"
#include "tests/support/fixtures.h"

namespace {

TEST(WorkerThreads, ScanAndRecoveryRunBesideAPollingThreadAndStopOnRequest) {
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = SUBMODE_UNDELETE;
    DriveEnumeration drives = EnumerateDrives(ctx, LoadImageCatalog({FixturePath("ntfs.img")}));
    ASSERT_EQ(drives.rows.size(), 1u);
    ctx.g_currentDrive = drives.rows[0].drive;

    ResultsStore tree;
    FileRecord root;
    root.kind = KIND_RESULTS_ROOT;
    tree.AddTopLevel(root);
    ScriptedUiPort ui;
    ScanJob job;
    job.mode = SCAN_MODE_DRIVE;

    WorkerThread scan;
    ctx.g_scanState = WORKER_RUNNING;
    ASSERT_TRUE(scan.Start([&] { ScanThreadProc(tree, ctx, ui, job); }));
    uint64_t seen = 0;
    std::string status;
    while (!scan.Ended()) {
        seen = std::max(seen, ctx.g_foundCount.load());
        status = ctx.g_statusText.Get();
        (void)ctx.g_unitsLeft.load();
        (void)ctx.g_scanPhase.load();
        std::this_thread::yield();
    }
    scan.Join();
    EXPECT_EQ(ctx.g_scanState.load(), WORKER_STOP);
    EXPECT_GT(tree.FileTotal(), 1500u);
    SetNodeCheck(tree, tree.ChildAt(0, 0), true);

    // Recovery, stopped by this thread after the tenth file.
    const std::string target = MakeTempDir();
    std::optional<OutputDir> out = OutputDir::Open(target);
    RecoveryProgress progress;
    RecoveryJob recovery{ctx, tree, ui, *out, target, progress};
    WorkerThread recover;
    ctx.g_recoverState = WORKER_RUNNING;
    ASSERT_TRUE(recover.Start([&] { RecoverThreadProc(recovery); }));
    EXPECT_FALSE(recover.Start([] {})) << "only one recovery worker at a time";
    while (!recover.Ended()) {
        if (progress.recoveredFiles.load() >= 10) ctx.RequestRecoverStop();
        (void)progress.recoveredBytes.load();
        (void)progress.RowCount();
        std::this_thread::yield();
    }
    recover.Join();
    const uint32_t done = progress.recoveredFiles.load();
    EXPECT_GE(done, 10u);
    EXPECT_LT(done, tree.FileTotal());
    // The files the stop left untried are counted failed, in one row.
    const uint32_t untried = progress.untriedFiles.load();
    EXPECT_TRUE(progress.stopped.load());
    EXPECT_GT(untried, 0u);
    EXPECT_EQ(done + progress.failedFiles.load(), tree.FileTotal());
    EXPECT_EQ(progress.RowCount(), done + progress.failedFiles.load() - untried + 1);
    std::filesystem::remove_all(target);
}

}  // namespace
