#include "app/core/read_ahead.h"

#include <algorithm>

#include "app/core/preview_read.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/sector_runs.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

// Files this small are not asked for: an NTFS file this small is mostly held in its record, and the ask would cost
// more than the read it spares.
constexpr uint64_t SMALLEST_HINTED = 1024;

}  // namespace

uint64_t HintFileData(ScanContext& ctx, const FileRecord& file, uint64_t budget) {
    if (file.size < SMALLEST_HINTED || budget == 0 || file.deviceIndex != ctx.g_deviceIndex) return 0;
    const SlotView v = ViewSlot(ctx, int(ctx.g_deviceIndex) - 1);
    if (!v.device || !v.device->Valid() || v.device->BytesPerSector() == 0) return 0;
    SectorRuns runs;
    {
        // The file's runs as its own copy will read them, whatever file was listed or copied before it.
        const NtfsFileClusterScope own(ctx, UnformatNtfsSectorsPerCluster(ctx, file));
        if (ListFileSectors(ctx, file, &runs) == 0) return 0;
    }
    const uint64_t bps = v.device->BytesPerSector();
    uint64_t asked = 0, listed = 0;
    for (const SectorRuns::Run& run : runs.Runs()) {
        const uint64_t sectors = run.end - listed;
        listed = run.end;
        if (run.first == HOLE_SECTOR) continue;
        const uint64_t take = std::min(sectors, (budget - asked + bps - 1) / bps);
        uint64_t offset;
        if (!CheckedMul(run.first, bps, &offset)) break;
        v.device->handle->WillNeed(offset, take * bps);
        asked += take * bps;
        if (asked >= budget) break;
    }
    return std::min(asked, budget);
}

void ReadAheadWindow::Before(uint32_t k) {
    if (k >= count_) return;
    // Bytes asked for up to and including file k (all that was asked when file k was not reached yet).
    const uint64_t through = k < next_ ? ends_[k] : askedTo_;
    while (next_ < count_ && (next_ <= k || askedTo_ - through < READ_AHEAD_BYTES)) {
        const ListedFile file = fileAt_(next_);
        const uint64_t room = next_ <= k ? READ_AHEAD_BYTES : READ_AHEAD_BYTES - (askedTo_ - through);
        if (file) askedTo_ += HintFileData(ctx_, *file, room);
        ends_.push_back(askedTo_);
        ++next_;
    }
}
