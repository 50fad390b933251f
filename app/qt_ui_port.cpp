/*
 * Forwards each question a worker thread asks to the port that answers on the GUI thread. Ask
 * posts the question as a queued call to the context object, then blocks on the shared State's
 * condition variable until the GUI side records an answer. Each public question wraps its call in
 * a lambda that captures its arguments by value and gives a cancel answer. Shutdown sets the
 * shared flag and wakes every waiter, so a question the GUI has not yet begun returns its cancel
 * answer; Reopen clears the flag for a later worker.
 */
#include "app/qt_ui_port.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

QtUiPort::QtUiPort(UiPort& gui, QObject* context) : gui_(gui), context_(context) {}

template <class R>
R QtUiPort::Ask(std::function<R(UiPort&)> question, R cancelAnswer) {
    QObject* context = context_.data();
    // A context that has been destroyed (the QPointer reads null) or a call already on the GUI
    // thread asks directly, with no posting or waiting.
    if (!context || QThread::currentThread() == context->thread()) return question(gui_);

    // The GUI side may run after the worker has given up waiting (Shutdown), so everything it touches is owned
    // by this shared record and the question captures its arguments by value.
    struct Pending {
        bool started = false;
        bool done = false;
        bool abandoned = false;
        R answer{};
    };
    auto pending = std::make_shared<Pending>();
    // The posted call holds its own reference to State, so the mutex and condition variable it
    // locks outlive both this wait and the port.
    std::shared_ptr<State> state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->shutdown) return cancelAnswer;
    UiPort* gui = &gui_;
    bool posted = QMetaObject::invokeMethod(
        context,
        [state, pending, question, gui] {
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                // The worker has already given up on this question, so the GUI never shows the
                // dialog.
                if (pending->abandoned) return;
                pending->started = true;
            }
            R answer = question(*gui);
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                pending->answer = answer;
                pending->done = true;
            }
            state->cv.notify_all();
        },
        Qt::QueuedConnection);
    // Nothing was queued, so no answer could ever arrive; waiting here would never end.
    if (!posted) return cancelAnswer;
    // Once the GUI has begun the dialog the worker waits for its answer even during shutdown: the shutdown
    // closes that dialog.
    state->cv.wait(lock, [&] { return pending->done || (state->shutdown && !pending->started); });
    // Woken by shutdown before the GUI began: abandoned is set while the lock is still held, so
    // the queued call later sees it and returns without asking.
    if (!pending->done) {
        pending->abandoned = true;
        return cancelAnswer;
    }
    return pending->answer;
}

bool QtUiPort::AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) {
    struct Answer {
        bool ok = false;
        ScanRangeOptions range;
    };
    Answer a = Ask<Answer>(
        [totalSectors, bytesPerSector](UiPort& gui) {
            Answer r;
            r.ok = gui.AskScanRange(totalSectors, bytesPerSector, &r.range);
            return r;
        },
        Answer{});
    if (a.ok && range) *range = a.range;
    return a.ok;
}

RenameAnswer QtUiPort::AskRenameOrOverwrite(const std::string& name, const std::string& folder) {
    return Ask<RenameAnswer>([name, folder](UiPort& gui) { return gui.AskRenameOrOverwrite(name, folder); },
                             RenameAnswer{});
}

void QtUiPort::WarnLowDiskSpace() {
    Ask<bool>(
        [](UiPort& gui) {
            gui.WarnLowDiskSpace();
            return true;
        },
        false);
}

void QtUiPort::ShowMessage(const std::string& text) {
    Ask<bool>(
        [text](UiPort& gui) {
            gui.ShowMessage(text);
            return true;
        },
        false);
}

bool QtUiPort::AskYesNo(const std::string& text) {
    return Ask<bool>([text](UiPort& gui) { return gui.AskYesNo(text); }, false);
}

void QtUiPort::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->shutdown = true;
    }
    state_->cv.notify_all();
}

void QtUiPort::Reopen() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->shutdown = false;
}

bool QtUiPort::IsShutDown() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->shutdown;
}
