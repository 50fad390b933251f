// The application object: start-up keeps the process's priority, quitting during a scan stops and joins the
// worker before the devices are released, and an exception nothing caught ends with the crash message and a
// non-zero status.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/Kavro.h"
#include "app/dlg_start.h"
#include "app/kavro_application.h"
#include "app/kavro_dlg.h"
#include "app/qt_ui_port.h"
#include "gui_test_support.h"
#include "platform/device.h"

namespace {

// A scan worker that reads the device of its drive until it is stopped, and notes whether the device was
// still open at every read.
struct ReadingWorker {
    std::atomic<int> reads{0};
    std::atomic<bool> deviceGone{false};
    std::atomic<bool> ended{false};
    void operator()(ScanContext& ctx, UiPort&, const ScanJob&) {
        std::weak_ptr<const Device> device = ctx.g_currentDrive->device.handle;
        ctx.g_unitCount = 1000;
        ctx.g_unitsLeft = 1000;
        uint8_t sector[512];
        while (ctx.KeepScanning()) {
            std::shared_ptr<const Device> d = device.lock();
            if (!d || !ctx.g_devices[FIRST_DISK_SLOT].Valid()) deviceGone = true;
            if (d) d->ReadAt(sector, sizeof sector, 0);
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ended = true;
    }
};

// Runs the application until its wizard closes, starting an Undelete scan of the one drive row and then doing
// `quit` once the scan's worker has read something.
void RunScanThenQuit(std::function<void(CKavroApp&)> quit, ReadingWorker& worker, bool* releasedAfterWorker) {
    TestApp();
    CKavroApp app;
    ASSERT_TRUE(app.InitInstance());
    auto lister = std::make_unique<FakeLister>();
    DriveRow row = MakeRow("C:(NTFS)", FS_NTFS, 2048, FIRST_DISK_SLOT + 1);
    row.drive.device.handle = Device::FromMemory(std::vector<uint8_t>(2048 * 512, 0x5A));
    lister->rows = {row};
    app.SetDriveLister(std::move(lister));
    app.SetScanWorker([&worker](ScanContext& ctx, UiPort& port, const ScanJob& job) { worker(ctx, port, job); });
    app.Wizard()->SetProgressTickMs(5);
    // The slot table holds the device too, as the enumeration leaves it.
    app.Context().g_devices[FIRST_DISK_SLOT].handle = row.drive.device.handle;

    QTimer::singleShot(0, [&] {
        app.Wizard()->StartPage()->OnUndeleteQuick();
        QTimer::singleShot(0, [&] {
            app.Wizard()->DriveListPage()->SelectRow(0);
            auto* poll = new QTimer(app.Wizard());
            QObject::connect(poll, &QTimer::timeout, [&, poll] {
                if (worker.reads < 3 || !app.Wizard()->ScanInProgress()) return;
                poll->stop();
                quit(app);
            });
            poll->start(1);
            app.Wizard()->OnNext();
        });
    });
    app.Run();
    *releasedAfterWorker = worker.ended && app.Released();
    // QCoreApplication::exit() leaves a quit request that ends every later event loop at once; the real program
    // ends here, the test program goes on. Running the application's own loop once clears it.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    EXPECT_FALSE(app.ScanThread().Exists());
    EXPECT_FALSE(app.Context().g_devices[FIRST_DISK_SLOT].Valid());
}

// The death tests run in a fresh copy of the test program, which has no application object yet.
void ThrowInAnEventHandler() {
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    KavroApplication app(argc, argv);
    InstallCrashHandlers("support@kavro.example", "");
    QTimer::singleShot(0, &app, [] { throw std::runtime_error("disk vanished"); });
    app.exec();
    std::exit(0);
}

}  // namespace

TEST(AppLifecycle, StartUpKeepsTheSchedulingPolicy) {
    TestApp();
    int policy = sched_getscheduler(0);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    CKavroApp app;
    ASSERT_TRUE(app.InitInstance());
    EXPECT_EQ(sched_getscheduler(0), policy);
    EXPECT_NE(sched_getscheduler(0), SCHED_FIFO);
    EXPECT_NE(sched_getscheduler(0), SCHED_RR);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Kavro Zodevura"));
}

TEST(AppLifecycle, ClosingTheWindowDuringAScanStopsAndJoinsFirst) {
    ReadingWorker worker;
    bool ordered = false;
    RunScanThenQuit([](CKavroApp& app) { app.Wizard()->close(); }, worker, &ordered);
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(worker.deviceGone);
    EXPECT_GE(worker.reads, 3);
}

TEST(AppLifecycle, QuittingTheProgramDuringAScanStopsAndJoinsFirst) {
    ReadingWorker worker;
    bool ordered = false;
    // What SIGTERM and SIGINT do.
    RunScanThenQuit([](CKavroApp&) { QCoreApplication::exit(0); }, worker, &ordered);
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(worker.deviceGone);
}

TEST(AppLifecycle, SigtermDuringAScanStopsAndJoinsFirst) {
    ReadingWorker worker;
    bool ordered = false;
    RunScanThenQuit([](CKavroApp&) { raise(SIGTERM); }, worker, &ordered);
    EXPECT_TRUE(ordered);
    EXPECT_FALSE(worker.deviceGone);
    // Once the application object is gone, SIGTERM ends a process as it does by default.
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(AppLifecycle, QuittingWhileTheWorkerWaitsForAnAnswer) {
    // The worker asks the GUI a question the GUI never gets to: the program ends, the question is answered with
    // No, and the worker can finish.
    TestApp();
    CKavroApp app;
    ASSERT_TRUE(app.InitInstance());
    std::atomic<int> answered{-1};
    std::thread worker([&] { answered = app.WorkerPort().AskYesNo("still there?") ? 1 : 0; });
    app.ExitInstance();
    worker.join();
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(app.Released());
}

TEST(AppLifecycleDeathTest, ExceptionInAnEventHandlerShowsTheCrashMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ThrowInAnEventHandler(), ::testing::ExitedWithCode(CRASH_EXIT_STATUS),
                "Kavro have an exception happenned,please contact us for free support,email:support@kavro.example ! "
                "\\(unhandled exception: disk vanished\\)");
}

TEST(AppLifecycleDeathTest, ExceptionOnAWorkerThreadShowsTheCrashMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallCrashHandlers("help@example.org", "");
            WorkerThread t;
            t.Start([] { throw std::runtime_error("bad sector table"); });
            t.Join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(CRASH_EXIT_STATUS), "email:help@example.org ! \\(unhandled exception: bad sector");
}

TEST(AppLifecycleDeathTest, FatalSignalShowsTheCrashMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallCrashHandlers("support@kavro.example", "");
            raise(SIGSEGV);
            std::exit(0);
        },
        ::testing::ExitedWithCode(CRASH_EXIT_STATUS), "support@kavro.example ! \\(segmentation fault\\)");
}
