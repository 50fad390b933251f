#include "engine/ntfs/data_value.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/ntfs/compressed_value.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t WINDOW_SECTORS = 2048;

}  // namespace

WriteOutcome StreamDataValue(ScanContext& ctx, const NtfsDataPlan& plan, const ByteSink& sink, uint64_t* delivered,
                             std::string* why) {
    uint64_t done = 0;
    if (delivered) *delivered = 0;
    if (plan.resident) {
        if (!ctx.KeepRecovering()) return WriteOutcome::STOPPED;
        if (plan.size && !sink(plan.residentValue.data(), plan.residentValue.size())) return WriteOutcome::FAILED;
        if (delivered) *delivered = plan.size;
        return WriteOutcome::COMPLETE;
    }
    if (plan.size == 0) return WriteOutcome::COMPLETE;
    if (plan.unitClusters) return StreamCompressedValue(ctx, plan, sink, delivered, why);
    const NtfsVolumeGeometry& g = plan.geometry;
    if (!g.Usable()) return WriteOutcome::FAILED;
    const uint64_t bps = g.bytesPerSector;

    // Windows of up to 2048 sectors, no larger than the value: most files are small, and a 1 MiB window per
    // small file costs more than reading it.
    const uint64_t windowSectors = std::min<uint64_t>(WINDOW_SECTORS, plan.size / bps + (plan.size % bps != 0));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[windowSectors * bps]);
    std::unique_ptr<uint64_t[]> list(new (std::nothrow) uint64_t[windowSectors]);
    if (!buffer || !list) return WriteOutcome::FAILED;

    RunSectorCursor cursor(plan.runs, g.Runs());
    bool unreadable = false;
    while (done < plan.size) {
        if (!ctx.KeepRecovering()) break;
        const uint64_t remaining = plan.size - done;
        const uint64_t want = std::min<uint64_t>(windowSectors, remaining / bps + (remaining % bps != 0));
        // Only the entries the runs filled are read: an unfilled entry would read sector 0 of the disk.
        const size_t got = cursor.Next(std::span<uint64_t>(list.get(), want));
        if (got == 0) break;
        // The run limit is the window itself, so the sector reader's staging buffer is no larger either.
        const int rc =
            ReadSectorList(&ctx, buffer.get(), int32_t(got * bps), uint32_t(got), list.get(), *g.device, uint32_t(got));
        if (ctx.g_recoverState.load() == WORKER_STOP) break;  // the sector reader stopped inside the window
        if (rc != SECTOR_LIST_OK && !unreadable) {
            unreadable = true;
            // The failure path only: the first sector of the window that cannot be read names the cause.
            for (size_t i = 0; why && i < got; ++i) {
                uint32_t read = 0;
                uint64_t position;
                if (!CheckedMul(list[i], bps, &position) ||
                    !ReadDeviceSectors(buffer.get(), uint32_t(bps), &read, position, *g.device)) {
                    *why = UnreadableSectorCause(*g.device, list[i]);
                    break;
                }
            }
            // The probe overwrote the window's start: read it again, so readable sectors keep their bytes.
            ReadSectorList(&ctx, buffer.get(), int32_t(got * bps), uint32_t(got), list.get(), *g.device, uint32_t(got));
        }
        const uint64_t bytes = std::min<uint64_t>(uint64_t(got) * bps, remaining);
        if (!SinkValueBytes(buffer.get(), bytes, done, plan.initialized, sink)) {
            if (delivered) *delivered = done;
            return WriteOutcome::FAILED;
        }
        done += bytes;
        if (got < want) break;  // the runs end before the size
    }
    if (delivered) *delivered = done;
    if (done < plan.size) {
        if (ctx.g_recoverState.load() == WORKER_STOP) return WriteOutcome::STOPPED;
        if (why && why->empty()) *why = "(the data runs end before the file's size)";
        return WriteOutcome::FAILED;
    }
    return unreadable ? WriteOutcome::FAILED : WriteOutcome::COMPLETE;
}
