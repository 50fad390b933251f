// Reads that run off the user-interface thread and may be abandoned: the preview's reads of a file and the hex
// view's pages.
//
// The GUI thread starts a read, polls Ended() from a timer and never waits for one: a failing disk may take its
// time over each sector while the window stays free. A read owns or shares everything it touches: its copy of the
// volume state (the scan context may change, or the results go away, while it runs), devices that read through the
// read's own stop switch, and its result. Cancel() makes every later device read of the read fail at once and its
// copy loops stop, so a read told to stop ends after the device read under way, touching nothing of whoever
// started it. Its thread is kept here and joined once it has ended; JoinReadThreads waits for the rest when the
// program ends, after its window has closed. A read never asks the user anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "engine/scan_context.h"

class BackgroundRead {
  public:
    // A read of the devices it is handed through Stoppable().
    BackgroundRead();
    // A read over a copy of ctx's volume state (see CopyContextForRead), made now, on the calling thread.
    explicit BackgroundRead(const ScanContext& ctx);
    ~BackgroundRead();
    BackgroundRead(const BackgroundRead&) = delete;
    BackgroundRead& operator=(const BackgroundRead&) = delete;

    // The copy of the volume state (a read made with a context only). The read's own: nobody else touches it.
    ScanContext& Context() { return *ctx_; }
    // device, read through this read's stop switch (an invalid device stays invalid).
    DeviceRecord Stoppable(const DeviceRecord& device) const;

    // From any thread.
    void Cancel();
    bool Cancelled() const { return stop_->load(); }
    // The body has returned; what it wrote is visible to the thread that sees this.
    bool Ended() const { return ended_.load(std::memory_order_acquire); }

    // Runs body on a thread of its own; read is marked ended once body has returned (at once, with body not run,
    // when no thread can be started). The thread holds read until then.
    static void Start(const std::shared_ptr<BackgroundRead>& read, std::function<void()> body);

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::unique_ptr<ScanContext> ctx_;
    std::atomic<bool> ended_{false};
};

// The scan context a read runs on: the volume state of ctx (slots, current drive and volume, scan mode, geometry
// and counters; the allocation table shared, not copied), each valid device read through stop. Worker states
// start idle, so the copy loops go on until told to stop. Every member of ScanContext that a reader reads must be
// copied here.
void CopyContextForRead(const ScanContext& ctx, const std::shared_ptr<const std::atomic<bool>>& stop, ScanContext* to);

// Waits for every read thread to end: for the end of the program, after its window has closed (and for tests).
// Reads still running should have been cancelled first.
void JoinReadThreads();
// Read threads started and not yet joined (those that have ended are joined here first).
size_t ReadThreadCount();
