/*
 * Coordinates pause, resume and stop between the GUI thread and the worker, and resets or releases
 * the context's devices and tables. Every state change that can wake a paused worker is made under
 * pauseMutex_ and then notified. WaitWhilePaused checks its predicate under that same lock, so it
 * cannot miss such a change.
 */
#include "engine/scan_context.h"

bool ScanContext::WaitWhilePaused(const std::atomic<uint8_t>& state, int stopValue) {
    // A negative stopValue keeps going only while the state is WORKER_RUNNING; otherwise any state
    // but stopValue keeps going.
    auto going = [&] {
        uint8_t s = state.load();
        return stopValue < 0 ? s == WORKER_RUNNING : s != uint8_t(stopValue);
    };
    if (paused_.load()) {
        std::unique_lock<std::mutex> lock(pauseMutex_);
        // Wakes on a resume or a stop. The state is read again after the wait, so a stop asked
        // while paused returns false.
        pauseCv_.wait(lock, [&] { return !paused_.load() || !going(); });
    }
    return going();
}

void ScanContext::Pause() {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    paused_ = true;
}

void ScanContext::Resume() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        paused_ = false;
    }
    pauseCv_.notify_all();
}

void ScanContext::RequestScanStop() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        g_scanState = WORKER_STOP;
    }
    pauseCv_.notify_all();
}

void ScanContext::RequestRecoverStop() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        g_recoverState = WORKER_STOP;
    }
    pauseCv_.notify_all();
}

void ResetScanContext(ScanContext& ctx) {
    for (int i = 0; i < SLOT_COUNT; ++i) {
        ctx.g_partitions[i].reset();
        ctx.g_bootSectors[i].reset();
        ctx.g_devices[i].handle.reset();
        ctx.g_devices[i].size = 0;
    }
    ctx.g_importDevice.handle.reset();
    ctx.g_importDevice.size = 0;
    ctx.g_allocTable.reset();
    ctx.g_unitCount = 0;
    ctx.g_foundCount = 0;
    ctx.g_sectorsPerCluster = 0;
    ctx.g_dataStart = 0;
    ctx.g_deviceIndex = 0;
    ctx.g_scanMode = SCAN_MODE_NONE;
    ctx.g_scanSubmode = SUBMODE_NONE;
    ctx.g_unformatFs = 0;
    ctx.g_recoverState = WORKER_IDLE;
    ctx.g_currentDrive.reset();
    ctx.g_importMode = 0;
    ctx.g_renameAnswer = 0;
}

// Unlike ResetScanContext, this leaves counters, modes and device sizes as they are.
void ReleaseScanContext(ScanContext& ctx) {
    // Devices are shared pointers: dropping every holder closes each descriptor exactly once.
    for (int i = 0; i < SLOT_COUNT; ++i) {
        ctx.g_bootSectors[i].reset();
        ctx.g_partitions[i].reset();
        ctx.g_devices[i].handle.reset();
    }
    ctx.g_importDevice.handle.reset();
    ctx.g_allocTable.reset();
    ctx.g_currentDrive.reset();
}

const DeviceRecord* DeviceOfIndex(const ScanContext& ctx, uint8_t deviceIndex) {
    // Indices count from 1: index 1 names slot 0.
    if (deviceIndex == 0 || deviceIndex > SLOT_COUNT) return nullptr;
    return &ctx.g_devices[deviceIndex - 1];
}
