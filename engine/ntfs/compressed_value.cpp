#include "engine/ntfs/compressed_value.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/ntfs/lznt1.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"

namespace {

// Walks the runs one compression unit at a time: each call lists the unit's clusters on disk (as absolute
// sectors, in VCN order) and counts its sparse and missing clusters.
class UnitCursor {
  public:
    UnitCursor(const std::vector<DataRun>& runs, RunGeometry g, uint64_t unitClusters)
        : runs_(runs), g_(g), unitClusters_(unitClusters) {}

    struct Unit {
        uint64_t onDisk = 0;   // clusters with data, listed in sectors
        uint64_t sparse = 0;   // clusters of sparse runs
        uint64_t missing = 0;  // clusters past the end of the runs
    };

    // sectors must hold unitClusters x sectors per cluster entries.
    Unit Next(uint64_t* sectors) {
        Unit u;
        uint64_t left = unitClusters_;
        // Every step uses up a run or the unit, so the loop ends within runs + 1 steps.
        while (left && run_ < runs_.size()) {
            const DataRun& r = runs_[run_];
            const uint64_t n = std::min(left, r.clusters - within_);
            if (r.hole) {
                u.sparse += n;
            } else {
                for (uint64_t c = 0; c < n; ++c)
                    for (uint64_t s = 0; s < g_.sectorsPerCluster; ++s)
                        sectors[(u.onDisk + c) * g_.sectorsPerCluster + s] =
                            g_.clusterBase + (r.lcn + within_ + c) * g_.sectorsPerCluster + s;
                u.onDisk += n;
            }
            left -= n;
            within_ += n;
            if (within_ == r.clusters) {
                ++run_;
                within_ = 0;
            }
        }
        u.missing = left;
        return u;
    }

  private:
    const std::vector<DataRun>& runs_;
    RunGeometry g_;
    uint64_t unitClusters_;
    size_t run_ = 0;
    uint64_t within_ = 0;
};

}  // namespace

WriteOutcome StreamCompressedValue(ScanContext& ctx, const NtfsDataPlan& plan, const ByteSink& sink,
                                   uint64_t* delivered, std::string* why) {
    uint64_t done = 0;
    if (delivered) *delivered = 0;
    const NtfsVolumeGeometry& g = plan.geometry;
    if (!g.Usable() || plan.unitClusters == 0) return WriteOutcome::FAILED;
    const uint64_t bps = g.bytesPerSector;
    const uint64_t clusterBytes = g.BytesPerCluster();
    const uint64_t unitBytes = plan.unitClusters * clusterBytes;  // bounded by PlanDataValue
    const uint64_t unitSectors = plan.unitClusters * g.sectorsPerCluster;
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[unitBytes]);
    std::unique_ptr<uint8_t[]> unit(new (std::nothrow) uint8_t[unitBytes]);
    std::unique_ptr<uint64_t[]> list(new (std::nothrow) uint64_t[unitSectors]);
    if (!packed || !unit || !list) return WriteOutcome::FAILED;

    const auto fail = [&](std::string cause) {
        if (delivered) *delivered = done;
        if (why && why->empty()) *why = std::move(cause);
        return WriteOutcome::FAILED;
    };
    UnitCursor cursor(plan.runs, g.Runs(), plan.unitClusters);
    // One unit per step, each at least one cluster of the size: the loop ends within size / unit bytes + 1 steps.
    for (uint64_t index = 0; done < plan.size; ++index) {
        if (!ctx.KeepRecovering()) {
            if (delivered) *delivered = done;
            return WriteOutcome::STOPPED;
        }
        const uint64_t want = std::min(unitBytes, plan.size - done);
        const UnitCursor::Unit u = cursor.Next(list.get());
        // The runs must reach every cluster of the unit that holds the value's bytes.
        const uint64_t needed = want / clusterBytes + (want % clusterBytes != 0);
        if (u.onDisk + u.sparse < needed && !(u.onDisk && u.sparse))
            return fail("(the data runs end before the file's size)");
        size_t given = want;
        if (u.onDisk == 0) {
            std::memset(unit.get(), 0, want);  // a sparse unit
        } else {
            const uint32_t count = uint32_t(u.onDisk * g.sectorsPerCluster);
            const int rc =
                ReadSectorList(&ctx, packed.get(), int32_t(count * bps), count, list.get(), *g.device, count);
            if (ctx.g_recoverState.load() == WORKER_STOP) {
                if (delivered) *delivered = done;
                return WriteOutcome::STOPPED;
            }
            if (rc != SECTOR_LIST_OK) {
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t read = 0;
                    if (!ReadDeviceSectors(unit.get(), uint32_t(bps), &read, list[i] * bps, *g.device))
                        return fail(UnreadableSectorCause(*g.device, list[i]));
                }
                return fail(UnreadableSectorCause(*g.device, list[0]));
            }
            if (u.sparse == 0) {
                std::memcpy(unit.get(), packed.get(), want);  // stored as it is
            } else if (DecompressLznt1(std::span<const uint8_t>(packed.get(), u.onDisk * clusterBytes),
                                       std::span<uint8_t>(unit.get(), want), &given) != Lznt1Result::OK) {
                // The unit's sound chunks are what came before the damage: they are kept.
                if (given && sink(unit.get(), given)) done += given;
                return fail("(compression unit " + std::to_string(index) +
                            " does not decompress: its clusters are damaged or hold other data now)");
            }
        }
        if (!SinkValueBytes(unit.get(), want, done, plan.initialized, sink)) {
            if (delivered) *delivered = done;
            return WriteOutcome::FAILED;
        }
        done += want;
    }
    if (delivered) *delivered = done;
    return WriteOutcome::COMPLETE;
}
