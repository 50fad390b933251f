#include "app/core/background_read.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/device.h"

namespace {

// The threads of every read of the program. One that has ended is joined when the next one starts (it is gone
// by then, or about to be), so the list holds only the reads still running.
class ReadThreads {
  public:
    ~ReadThreads() { JoinAll(); }

    // False when no thread can be started.
    bool Start(std::function<void()> body) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        try {
            thread = std::thread([body = std::move(body), finished]() mutable {
                body();
                body = nullptr;  // what the body held is let go on this thread, before it counts as finished
                finished->store(true);
            });
        } catch (const std::system_error&) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ReapFinished();
        threads_.push_back({std::move(thread), std::move(finished)});
        return true;
    }

    void JoinAll() {
        std::vector<Entry> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(threads_);
        }
        for (Entry& e : all) e.thread.join();
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        ReapFinished();
        return threads_.size();
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void ReapFinished() {
        for (size_t i = 0; i < threads_.size();) {
            if (threads_[i].finished->load()) {
                threads_[i].thread.join();
                threads_.erase(threads_.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
    }

    std::mutex mutex_;
    std::vector<Entry> threads_;
};

ReadThreads& Threads() {
    static ReadThreads threads;
    return threads;
}

DeviceRecord StoppableDevice(const DeviceRecord& device, const std::shared_ptr<const std::atomic<bool>>& stop) {
    DeviceRecord d = device;
    if (d.handle) d.handle = Device::Cancellable(d.handle, stop);
    return d;
}

}  // namespace

BackgroundRead::BackgroundRead() : stop_(std::make_shared<std::atomic<bool>>(false)) {}

BackgroundRead::BackgroundRead(const ScanContext& ctx) : BackgroundRead() {
    ctx_ = std::make_unique<ScanContext>();
    CopyContextForRead(ctx, stop_, ctx_.get());
}

BackgroundRead::~BackgroundRead() = default;

DeviceRecord BackgroundRead::Stoppable(const DeviceRecord& device) const {
    return StoppableDevice(device, stop_);
}

void BackgroundRead::Cancel() {
    stop_->store(true);
    // The copy loops (NTFS values, files found by content) and the sector-list reader check this between windows
    // and sectors.
    if (ctx_) ctx_->g_recoverState = WORKER_STOP;
}

void BackgroundRead::Start(const std::shared_ptr<BackgroundRead>& read, std::function<void()> body) {
    const bool started = Threads().Start([read, body = std::move(body)] {
        body();
        read->ended_.store(true, std::memory_order_release);
    });
    if (!started) read->ended_.store(true, std::memory_order_release);
}

void CopyContextForRead(const ScanContext& ctx, const std::shared_ptr<const std::atomic<bool>>& stop, ScanContext* to) {
    const auto stoppable = [&stop](const DeviceRecord& device) { return StoppableDevice(device, stop); };
    to->g_importDevice = stoppable(ctx.g_importDevice);
    for (size_t i = 0; i < ctx.g_devices.size(); ++i) to->g_devices[i] = stoppable(ctx.g_devices[i]);
    to->g_partitions = ctx.g_partitions;
    to->g_bootSectors = ctx.g_bootSectors;
    to->g_unitCount = ctx.g_unitCount.load();
    to->g_renameAnswer = ctx.g_renameAnswer.load();
    to->g_deviceIndex = ctx.g_deviceIndex;
    to->g_scanMode = ctx.g_scanMode;
    to->g_scanSubmode = ctx.g_scanSubmode;
    to->g_unformatFs = ctx.g_unformatFs;
    to->g_scanState = WORKER_IDLE;
    to->g_recoverState = WORKER_IDLE;
    to->g_foundCount = ctx.g_foundCount.load();
    to->g_unitsLeft = ctx.g_unitsLeft.load();
    to->g_sectorsPerCluster = ctx.g_sectorsPerCluster;
    to->g_dataStart = ctx.g_dataStart;
    to->g_currentDrive = ctx.g_currentDrive;
    if (to->g_currentDrive) to->g_currentDrive->device = stoppable(ctx.g_currentDrive->device);
    // Shared: a table is replaced, never changed, once a volume holds it, so the read sees the one it started with.
    to->g_allocTable = ctx.g_allocTable;
    to->g_importMode = ctx.g_importMode;
    to->g_scanPhase = ctx.g_scanPhase.load();
    to->g_folderIcon = ctx.g_folderIcon;
    to->g_driveIcon = ctx.g_driveIcon;
    // Shared: a map read for one preview serves the next, the hex view and the recovery alike.
    to->g_inUseMaps = ctx.g_inUseMaps;
}

void JoinReadThreads() {
    Threads().JoinAll();
}

size_t ReadThreadCount() {
    return Threads().Count();
}
