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

void DeviceHints::Add(const std::shared_ptr<const Device>& device, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    const uint64_t end = offset + std::min(length, UINT64_MAX - offset);
    if (device_ != device) {
        Send();
        device_ = device;
    }
    for (size_t i = 0; i < count_; ++i) {
        Row& r = rows_[i];
        if (offset <= r.end + HINT_GAP_BYTES && end + HINT_GAP_BYTES >= r.start) {
            r.start = std::min(r.start, offset);
            r.end = std::max(r.end, end);
            return;
        }
    }
    if (count_ == HINT_ROWS) {
        device_->WillNeed(rows_[0].start, rows_[0].end - rows_[0].start);
        std::move(rows_.begin() + 1, rows_.end(), rows_.begin());
        --count_;
    }
    rows_[count_++] = {offset, end};
}

void DeviceHints::Send() {
    for (size_t i = 0; i < count_; ++i) device_->WillNeed(rows_[i].start, rows_[i].end - rows_[i].start);
    count_ = 0;
    device_.reset();
}

uint64_t DeviceHints::Gathered() const {
    uint64_t bytes = 0;
    for (size_t i = 0; i < count_; ++i) bytes += rows_[i].end - rows_[i].start;
    return bytes;
}

uint64_t HintFileData(ScanContext& ctx, const FileRecord& file, uint64_t budget, DeviceHints* hints) {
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
        if (hints)
            hints->Add(v.device->handle, offset, take * bps);
        else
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
    const bool own = next_ <= k;  // file k itself is asked for now: that goes out at once
    while (next_ < count_ && (next_ <= k || askedTo_ - through < READ_AHEAD_BYTES)) {
        const ListedFile file = fileAt_(next_);
        const uint64_t room = next_ <= k ? READ_AHEAD_BYTES : READ_AHEAD_BYTES - (askedTo_ - through);
        if (file) askedTo_ += HintFileData(ctx_, *file, room, &hints_);
        ends_.push_back(askedTo_);
        ++next_;
    }
    if (own || next_ == count_ || hints_.Gathered() >= HINT_BATCH_BYTES) hints_.Send();
}
