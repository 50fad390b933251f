// The scan progress dialog, ticked by hand: its texts, the cluster-size questions, pause, stop, and that it
// closes only once its worker has ended.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app/dlg_scan_progress.h"
#include "app/dlg_start.h"
#include "app/wizard_texts.h"
#include "gui_test_support.h"

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

// A worker that runs until it is told to end or is stopped; it checks the context the way the engines do.
class HeldWorker {
  public:
    explicit HeldWorker(ScanContext& ctx) : ctx_(ctx) {}
    void Start(WorkerThread& thread) {
        ctx_.g_scanState = WORKER_RUNNING;
        thread.Start([this] {
            std::unique_lock<std::mutex> lock(m_);
            while (!end_) {
                lock.unlock();
                bool going = ctx_.KeepScanning();  // waits while paused
                lock.lock();
                ++checks_;
                if (!going) break;
                // Like an engine between two checks: on with the next one when stepped, or when a stop is
                // asked (which it would see at its next check anyway).
                while (!(end_ || step_ || ctx_.g_scanState.load() != WORKER_RUNNING))
                    cv_.wait_for(lock, std::chrono::milliseconds(1));
                step_ = false;
            }
            ctx_.g_scanState = WORKER_STOP;
        });
    }
    // Lets the worker make one more check of the context.
    void Step() {
        std::lock_guard<std::mutex> lock(m_);
        step_ = true;
        cv_.notify_all();
    }
    void End() {
        std::lock_guard<std::mutex> lock(m_);
        end_ = true;
        cv_.notify_all();
    }
    int Checks() {
        std::lock_guard<std::mutex> lock(m_);
        return checks_;
    }

  private:
    ScanContext& ctx_;
    std::mutex m_;
    std::condition_variable cv_;
    bool end_ = false;
    bool step_ = false;
    int checks_ = 0;
};

void TickUntilFinished(DlgScanProgress& d) {
    while (!d.Finished()) {
        d.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct ProgressFixture {
    ScanContext ctx;
    ScriptedUiPort prompts;
    WorkerThread thread;
    HeldWorker worker{ctx};
    std::unique_ptr<DlgScanProgress> dialog;
    ProgressFixture() {
        TestApp();
        worker.Start(thread);
        dialog = std::make_unique<DlgScanProgress>(ctx, &thread, prompts, nullptr, 0);
    }
    ~ProgressFixture() {
        worker.End();
        ctx.Resume();
        thread.Join();
    }
};

}  // namespace

TEST(ScanProgress, TextsOfTheTicks) {
    ProgressFixture f;
    DlgScanProgress& d = *f.dialog;
    EXPECT_EQ(d.StatusText()->text(), Q(texts::VERIFYING_CLUSTER));
    for (QLabel* l : {d.FoundText(), d.PercentText(), d.ElapsedText(), d.PhaseText()}) EXPECT_TRUE(l->text().isEmpty());

    // No unit done yet: the status keeps its waiting text and the rest stays empty.
    f.ctx.g_unitCount = 1000;
    f.ctx.g_unitsLeft = 1000;
    d.Tick();
    EXPECT_EQ(d.StatusText()->text(), Q(texts::VERIFYING_CLUSTER));
    EXPECT_TRUE(d.FoundText()->text().isEmpty());

    f.ctx.g_unitsLeft = 600;
    f.ctx.g_foundCount = (uint64_t(1) << 32) + 42;  // the low 32 bits are shown
    f.ctx.g_statusText.Set("holiday.jpg");
    d.Tick();
    EXPECT_EQ(d.StatusText()->text(), Q(texts::CURRENT_FOUND) + QStringLiteral("holiday.jpg"));
    EXPECT_EQ(d.FoundText()->text(), QStringLiteral("42 files and Folders have been found:"));
    EXPECT_EQ(d.PercentText()->text(), QStringLiteral("40.00%"));
    EXPECT_EQ(d.ElapsedText()->text(), QStringLiteral("Elapsed Times:2s"));
    EXPECT_EQ(d.Bar()->value(), 40);

    // All units done while the folders are built: the bar is full, then starts over with the clock.
    f.ctx.g_unitsLeft = 0;
    f.ctx.g_statusText.Set(texts::BUILDING_FOLDERS);
    d.Tick();
    EXPECT_EQ(d.Bar()->value(), 100);
    EXPECT_EQ(d.StatusText()->text(), Q(texts::BUILDING_FOLDERS));
    EXPECT_EQ(d.PercentText()->text(), QStringLiteral("100.00%"));
    d.Tick();
    EXPECT_EQ(d.Bar()->value(), 0);
    EXPECT_EQ(d.TickCount(), 0u);
    EXPECT_EQ(d.StatusText()->text(), Q(texts::VERIFYING_CLUSTER));
    d.Tick();
    EXPECT_EQ(d.ElapsedText()->text(), QStringLiteral("Elapsed Times:1s"));

    // Units left above the count are not progress.
    f.ctx.g_unitsLeft = 2000;
    d.Tick();
    EXPECT_EQ(d.StatusText()->text(), Q(texts::VERIFYING_CLUSTER));
}

TEST(ScanProgress, PhaseTextOfTheByTypePass) {
    ProgressFixture f;
    f.ctx.g_scanMode = SCAN_MODE_DRIVE;
    f.ctx.g_scanPhase = PHASE_NTFS;
    f.dialog->Tick();
    EXPECT_TRUE(f.dialog->PhaseText()->text().isEmpty());
    f.ctx.g_scanPhase = PHASE_BY_TYPE;
    f.dialog->Tick();
    EXPECT_EQ(f.dialog->PhaseText()->text(), Q(texts::BY_TYPE_PHASE));
    f.ctx.g_scanPhase = PHASE_IDLE;
    f.dialog->Tick();
    EXPECT_EQ(f.dialog->PhaseText()->text(), Q(texts::BY_TYPE_PHASE)) << "never cleared";
}

TEST(ScanProgress, ClusterSizeQuestionsThenGivesUp) {
    ProgressFixture f;
    for (int i = 0; i < 4800; ++i) f.dialog->Tick();
    std::string question = std::string("yesno ") + texts::STILL_VERIFY;
    EXPECT_EQ(f.prompts.Log(), (std::vector<std::string>(4, question)));  // ticks 1200, 2400, 3600, 4800
    EXPECT_EQ(f.ctx.g_scanState, WORKER_RUNNING);
    f.dialog->Tick();  // tick 4801
    EXPECT_EQ(f.prompts.Count("message"), 1u);
    EXPECT_EQ(f.prompts.Log().back(), std::string("message ") + texts::NO_CLUSTER_SIZE);
    EXPECT_EQ(f.ctx.g_scanState, WORKER_STOP);
    f.worker.Step();  // the worker sees the stop at its next check
    TickUntilFinished(*f.dialog);
    EXPECT_EQ(f.prompts.Count("message"), 1u) << "the message comes once";
    EXPECT_EQ(f.dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(f.thread.Exists());
}

TEST(ScanProgress, YesToTheQuestionStopsTheScan) {
    ProgressFixture f;
    f.prompts.QueueYesNo(true);
    for (int i = 0; i < 1200; ++i) f.dialog->Tick();
    EXPECT_EQ(f.ctx.g_scanState, WORKER_STOP);
    f.worker.Step();
    TickUntilFinished(*f.dialog);
    EXPECT_EQ(f.prompts.Count("yesno"), 1u);
}

TEST(ScanProgress, PauseFreezesProgressAndClockThenStopEndsTheScan) {
    ProgressFixture f;
    DlgScanProgress& d = *f.dialog;
    f.ctx.g_unitCount = 100;
    f.ctx.g_unitsLeft = 75;
    d.Tick();
    ASSERT_EQ(d.ElapsedText()->text(), QStringLiteral("Elapsed Times:1s"));
    d.OnOK();
    EXPECT_TRUE(d.Paused());
    EXPECT_TRUE(f.ctx.Paused());
    // While paused the ticks change nothing...
    f.ctx.g_unitsLeft = 10;
    for (int i = 0; i < 5; ++i) d.Tick();
    EXPECT_EQ(d.TickCount(), 1u);
    EXPECT_EQ(d.ElapsedText()->text(), QStringLiteral("Elapsed Times:1s"));
    EXPECT_EQ(d.Bar()->value(), 25);
    // ...and the worker's next check waits. (A short look: a check that returned while paused would be a
    // fault this cannot miss for long, and a correct pause never fails it.)
    int checks = f.worker.Checks();
    f.worker.Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.worker.Checks(), checks);
    // Stop while paused: the worker wakes, sees the stop and ends; the dialog closes after it.
    d.OnCancel();
    EXPECT_FALSE(d.Paused());
    EXPECT_FALSE(d.Finished());
    TickUntilFinished(d);
    EXPECT_GT(f.worker.Checks(), checks);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(f.ctx.g_scanPhase, PHASE_IDLE);
}

TEST(ScanProgress, PauseAndResume) {
    ProgressFixture f;
    f.dialog->OnOK();
    f.dialog->OnOK();
    EXPECT_FALSE(f.dialog->Paused());
    EXPECT_FALSE(f.ctx.Paused());
    int checks = f.worker.Checks();
    f.worker.Step();
    while (f.worker.Checks() == checks) std::this_thread::yield();  // runs again
    f.ctx.g_unitCount = 10;
    f.ctx.g_unitsLeft = 5;
    f.dialog->Tick();
    EXPECT_EQ(f.dialog->Bar()->value(), 50);
}

TEST(ScanProgress, ClosesOnlyAfterItsWorkerEnded) {
    ProgressFixture f;
    DlgScanProgress& d = *f.dialog;
    // Every way of closing it asks for a stop and leaves it open while the worker runs.
    d.close();
    d.reject();
    d.done(QDialog::Accepted);
    EXPECT_FALSE(d.Finished());
    EXPECT_EQ(f.ctx.g_scanState, WORKER_STOP);
    // The worker sees the stop on its own time; whenever a tick finds the dialog finished, the worker has ended.
    for (int i = 0; i < 3; ++i) {
        d.Tick();
        if (d.Finished()) EXPECT_TRUE(f.thread.Ended());
    }
    EXPECT_TRUE(f.dialog->StatusText()->text().isEmpty());
    f.worker.Step();
    TickUntilFinished(d);
    EXPECT_TRUE(f.thread.Ended());
}

TEST(ScanProgress, AnIncompleteSweepsReasonIsTheStatusToTheEnd) {
    ProgressFixture f;
    DlgScanProgress& d = *f.dialog;
    StatusText reason;
    d.ShowIncompleteFrom(&reason);
    d.show();
    f.ctx.g_unitCount = 1000;
    f.ctx.g_unitsLeft = 400;
    f.ctx.g_statusText.Set("holiday.jpg");
    d.Tick();
    EXPECT_EQ(d.StatusText()->text(), Q(texts::CURRENT_FOUND) + QStringLiteral("holiday.jpg"));
    const int height = d.height();

    // The worker has said why (a long reason): the status line shows it instead, wrapped in a taller dialog, and
    // keeps it as the last status once the worker has ended.
    const std::string text =
        "Incomplete: the memory set aside for found records ran out, so the sweep ended early; 64 unreadable "
        "sectors were skipped (the first at sector 4096).";
    reason.Set(text);
    d.Tick();
    EXPECT_EQ(d.StatusText()->text().toStdString(), text);
    EXPECT_EQ(d.PercentText()->text(), QStringLiteral("60.00%"));
    EXPECT_GT(d.height(), height);
    EXPECT_GE(d.StatusText()->height(), d.StatusText()->heightForWidth(d.StatusText()->width()));
    if (const char* shots = std::getenv("KAVRO_SCREENSHOT_DIR"))
        d.grab().save(QString::fromUtf8(shots) + QStringLiteral("/scan_progress_incomplete_long.png"));
    f.ctx.RequestScanStop();
    TickUntilFinished(d);
    EXPECT_EQ(d.StatusText()->text().toStdString(), text);
    EXPECT_TRUE(d.FoundText()->text().isEmpty());
}

TEST(ScanProgress, StopWithoutAWorkerClosesAtOnce) {
    TestApp();
    ScanContext ctx;
    ScriptedUiPort prompts;
    ctx.g_scanState = WORKER_RUNNING;
    DlgScanProgress d(ctx, nullptr, prompts, nullptr, 0);
    d.OnCancel();
    EXPECT_TRUE(d.Finished());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST(ScanProgress, NextStartsTheWorkerAndTheDialog) {
    WizardFixture f;
    std::promise<std::thread::id> workerThread;
    f.wizard->SetScanWorker([&](ScanContext& ctx, UiPort& port, const ScanJob& job) {
        workerThread.set_value(std::this_thread::get_id());
        EXPECT_EQ(&port, &f.workerPort);
        EXPECT_EQ(ctx.g_scanState, WORKER_RUNNING);
        ctx.g_unitCount = 4;
        for (uint64_t left = 4; ctx.KeepScanning() && left > 0; --left) {
            ctx.g_unitsLeft = left - 1;
            ctx.g_foundCount += 3;
        }
    });
    bool sawDialog = false;
    f.onDialog = [&](QDialog& d) {
        auto* p = qobject_cast<DlgScanProgress*>(&d);
        if (!p) return DriveDialog(d);
        sawDialog = true;
        EXPECT_EQ(f.wizard->ProgressDialog(), p);
        EXPECT_TRUE(f.wizard->ScanInProgress());
        return DriveDialog(d);
    };
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    f.wizard->DriveListPage()->SelectRow(1);
    f.wizard->OnNext();
    EXPECT_TRUE(sawDialog);
    EXPECT_NE(workerThread.get_future().get(), std::this_thread::get_id());
    EXPECT_FALSE(f.scanThread.Exists()) << "joined once it ended";
    EXPECT_EQ(f.ctx.g_foundCount, 12u);
    EXPECT_EQ(f.wizard->WizardStep(), 2);
    ASSERT_NE(f.wizard->ResultsPage(), nullptr);
}
