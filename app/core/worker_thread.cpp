#include "app/core/worker_thread.h"

bool WorkerThread::Start(std::function<void()> body) {
    if (thread_.joinable()) return false;
    ended_ = false;
    thread_ = std::thread([this, body = std::move(body)] {
        // The flag is raised however the body leaves: an exception that escapes it still ends the process
        // through the crash handler, but a normal return must never leave the dialog waiting.
        struct Raise {
            std::atomic<bool>& flag;
            ~Raise() { flag = true; }
        } raise{ended_};
        body();
    });
    return true;
}

void WorkerThread::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
