// One worker thread and the "has it ended?" flag the polling dialogs read.
//
// The GUI thread starts the worker, polls Ended() from its timer and joins only once Ended() is true, so a join
// never waits on a worker that might be blocked in a question to the GUI. The destructor joins as a last resort;
// whoever owns the worker must have asked it to stop first.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { Join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body on a new thread. False (and nothing started) while an earlier worker has not been joined.
    bool Start(std::function<void()> body);
    // Started and not yet joined.
    bool Exists() const { return thread_.joinable(); }
    // The body has returned (or no worker exists).
    bool Ended() const { return ended_.load(); }
    // Waits for the body to return and releases the thread; nothing when no worker exists.
    void Join();

  private:
    std::thread thread_;
    std::atomic<bool> ended_{true};
};
