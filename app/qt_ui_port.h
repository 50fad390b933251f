// The UiPort a worker holds: each question runs on the GUI thread (through the GUI's own port) while the worker
// waits for the answer.
//
// Called on the GUI thread itself it asks directly, since waiting there for the GUI thread would never end. After
// Shutdown() every question, pending or new, gets its cancel answer (Cancel, skip, No) at once, so a worker can
// always be stopped and joined while the program ends.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "app/core/ui_port.h"

class QtUiPort : public UiPort {
  public:
    // gui answers on the GUI thread; context is an object living there (the questions are posted to it).
    QtUiPort(UiPort& gui, QObject* context);

    bool AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) override;
    RenameAnswer AskRenameOrOverwrite(const std::string& name, const std::string& folder) override;
    void WarnLowDiskSpace() override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;

    void Shutdown();
    // Allows questions again (a new worker after a finished one).
    void Reopen();
    bool IsShutDown() const;

  private:
    template <class R>
    R Ask(std::function<R(UiPort&)> question, R cancelAnswer);

    // Shared with the questions posted to the GUI thread, which may outlive a wait that was given up.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool shutdown = false;
    };

    UiPort& gui_;
    QPointer<QObject> context_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
