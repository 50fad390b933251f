// A worker's questions reach the GUI thread and come back with the GUI's answer; asked on the GUI thread they
// are answered directly; after shutdown every question gets its cancel answer.
#include "app/qt_ui_port.h"

#include <gtest/gtest.h>

#include <QThread>
#include <future>
#include <thread>

#include "app/core/scripted_ui_port.h"
#include "qt_test_app.h"

namespace {

// The GUI side: records on which thread it was asked.
class RecordingPort : public ScriptedUiPort {
  public:
    std::thread::id askedOn;
    bool AskYesNo(const std::string& text) override {
        askedOn = std::this_thread::get_id();
        return ScriptedUiPort::AskYesNo(text);
    }
};

template <class T>
T WaitServingEvents(std::future<T>& f) {
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return f.get();
}

}  // namespace

TEST(QtUiPort, WorkerQuestionsRunOnTheGuiThread) {
    TestApp();
    RecordingPort gui;
    QObject context;
    QtUiPort port(gui, &context);
    gui.QueueYesNo(true);
    gui.QueueRange(ScanRangeOptions{7, 9});
    auto answer = std::async(std::launch::async, [&] {
        ScanRangeOptions r;
        bool yes = port.AskYesNo("go on?");
        bool ok = port.AskScanRange(100, 512, &r);
        return std::make_tuple(yes, ok, r);
    });
    auto [yes, ok, range] = WaitServingEvents(answer);
    EXPECT_TRUE(yes);
    EXPECT_TRUE(ok);
    EXPECT_EQ(range, (ScanRangeOptions{7, 9}));
    EXPECT_EQ(gui.askedOn, std::this_thread::get_id());
    EXPECT_EQ(gui.Log(), (std::vector<std::string>{"yesno go on?", "range 100x512"}));
}

TEST(QtUiPort, OnTheGuiThreadItAsksDirectly) {
    TestApp();
    RecordingPort gui;
    QObject context;
    QtUiPort port(gui, &context);
    gui.QueueYesNo(true);
    EXPECT_TRUE(port.AskYesNo("direct"));  // would never return if it waited for its own thread
    EXPECT_EQ(gui.askedOn, std::this_thread::get_id());
}

TEST(QtUiPort, ShutdownAnswersEveryQuestionWithCancel) {
    TestApp();
    RecordingPort gui;
    QObject context;
    QtUiPort port(gui, &context);
    gui.QueueYesNo(true);
    // A question waiting for the GUI thread, which is busy elsewhere, is released by the shutdown...
    auto pending = std::async(std::launch::async, [&] { return port.AskYesNo("pending"); });
    port.Shutdown();
    EXPECT_FALSE(pending.get());
    // ...and later questions get their cancel answers at once.
    auto later = std::async(std::launch::async, [&] {
        ScanRangeOptions r{1, 2};
        bool ok = port.AskScanRange(10, 512, &r);
        RenameAnswer rename = port.AskRenameOrOverwrite("a", "/b");
        return std::make_tuple(ok, r, rename.choice);
    });
    auto [ok, r, choice] = later.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(r, (ScanRangeOptions{1, 2}));
    EXPECT_EQ(choice, RenameChoice::SKIP);
    // The question posted before the shutdown never runs on the GUI side.
    QCoreApplication::processEvents();
    EXPECT_EQ(gui.Count("yesno"), 0u);
    port.Reopen();
    gui.QueueYesNo(true);
    auto again = std::async(std::launch::async, [&] { return port.AskYesNo("again"); });
    EXPECT_TRUE(WaitServingEvents(again));
}
