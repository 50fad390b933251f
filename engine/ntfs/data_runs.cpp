#include "engine/ntfs/data_runs.h"

#include <algorithm>
#include <array>

#include "engine/ntfs/volume_geometry.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

uint64_t FieldUnsigned(const uint8_t* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

int64_t FieldSigned(const uint8_t* p, unsigned width) {
    uint64_t v = FieldUnsigned(p, width);
    if (width < 8 && (p[width - 1] & 0x80)) v |= ~uint64_t(0) << (8 * width);
    return int64_t(v);
}

}  // namespace

NtfsParse DecodeMappingPairs(std::span<const uint8_t> pairs, uint64_t clusterLimit, std::vector<DataRun>* runs) {
    if (!runs) return NtfsParse::CORRUPT;
    runs->clear();
    uint64_t pos = 0;
    int64_t lcn = 0;
    bool first = true;
    // Every pair takes at least two bytes, so the walk ends within pairs.size() / 2 steps.
    for (;;) {
        if (pos >= pairs.size()) return NtfsParse::CORRUPT;  // no terminating 0 inside the attribute
        const uint8_t header = pairs[pos];
        if (header == 0) return NtfsParse::OK;
        const unsigned lengthWidth = header & 0x0F, offsetWidth = header >> 4;
        if (lengthWidth == 0 || lengthWidth > 8 || offsetWidth > 8) return NtfsParse::CORRUPT;
        if (!FitsIn(pos + 1, lengthWidth + offsetWidth, pairs.size())) return NtfsParse::CORRUPT;
        const uint8_t* field = pairs.data() + pos + 1;
        DataRun run;
        run.clusters = FieldUnsigned(field, lengthWidth);
        if (run.clusters == 0) return NtfsParse::CORRUPT;
        if (offsetWidth == 0) {
            run.hole = true;
        } else {
            int64_t next;
            if (first) {
                const uint64_t absolute = FieldUnsigned(field + lengthWidth, offsetWidth);
                if (absolute > uint64_t(INT64_MAX)) return NtfsParse::CORRUPT;
                next = int64_t(absolute);
            } else if (__builtin_add_overflow(lcn, FieldSigned(field + lengthWidth, offsetWidth), &next)) {
                return NtfsParse::CORRUPT;
            }
            if (next < 0) return NtfsParse::CORRUPT;
            lcn = next;
            run.lcn = uint64_t(lcn);
            uint64_t end;
            if (!CheckedAdd(run.lcn, run.clusters, &end) || end > clusterLimit) return NtfsParse::CORRUPT;
        }
        // The first pair is the one that starts the list, whether or not it is a hole: later offsets are steps.
        first = false;
        runs->push_back(run);
        pos += 1 + lengthWidth + offsetWidth;
    }
}

void ClipRunsAt(std::vector<DataRun>* runs, uint64_t clusterLimit) {
    for (size_t i = 0; i < runs->size(); ++i) {
        DataRun& r = (*runs)[i];
        if (r.hole) continue;
        if (r.lcn >= clusterLimit) {
            runs->resize(i);
            return;
        }
        if (r.clusters > clusterLimit - r.lcn) {
            r.clusters = clusterLimit - r.lcn;
            runs->resize(i + 1);
            return;
        }
    }
}

RunSectorCursor::RunSectorCursor(const std::vector<DataRun>& runs, RunGeometry geometry)
    : runs_(runs), geometry_(geometry) {}

size_t RunSectorCursor::Next(std::span<uint64_t> out) {
    size_t filled = 0;
    while (filled < out.size() && run_ < runs_.size()) {
        const DataRun& r = runs_[run_];
        uint64_t sectors;
        if (!CheckedMul(r.clusters, geometry_.sectorsPerCluster, &sectors)) sectors = UINT64_MAX;
        if (within_ >= sectors) {
            ++run_;
            within_ = 0;
            continue;
        }
        const uint64_t take = std::min<uint64_t>(sectors - within_, out.size() - filled);
        if (r.hole) {
            std::fill_n(out.begin() + filled, take, HOLE_SECTOR);
        } else {
            // Bounded by the volume in DecodeMappingPairs: lcn x spc + base + within stays below the volume's end.
            const uint64_t first = geometry_.clusterBase + r.lcn * geometry_.sectorsPerCluster + within_;
            for (uint64_t i = 0; i < take; ++i) out[filled + i] = first + i;
        }
        filled += take;
        within_ += take;
    }
    return filled;
}

uint64_t RunSectorCursor::TotalSectors() const {
    uint64_t total = 0;
    for (const DataRun& r : runs_) {
        uint64_t sectors;
        if (!CheckedMul(r.clusters, geometry_.sectorsPerCluster, &sectors) || !CheckedAdd(total, sectors, &total))
            return UINT64_MAX;
    }
    return total;
}

uint64_t ListRunSectors(const std::vector<DataRun>& runs, RunGeometry geometry, uint64_t maxEntries,
                        std::span<uint64_t> out) {
    if (geometry.sectorsPerCluster == 0) return 0;
    RunSectorCursor cursor(runs, geometry);
    return cursor.Next(out.first(std::min<uint64_t>(out.size(), maxEntries)));
}

uint64_t DecodeRunList(ScanContext& ctx, int slot, std::span<const uint8_t> record, const AttributeHeader& header,
                       uint64_t capacityBytes, uint64_t* out, uint64_t* listed) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    if (listed) *listed = 0;
    if (!out || !header.nonResident) return FAIL;
    NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    if (!g.bytesPerSector) return FAIL;
    // A compressed or encrypted value's clusters are not its bytes: listing them would show the wrong data.
    if (header.Compressed() || header.Encrypted()) return FAIL;
    // A first VCN above 0: these runs continue a value whose start lies in another record.
    if (header.startVcn != 0) return FAIL;
    const uint64_t vcns = VcnCount(header);
    if (vcns == 0) return FAIL;  // last VCN 0 is one cluster and valid; a reversed range is not
    uint64_t bytesPerCluster = SettleUnformatClusterSize(ctx, slot, header, g.BytesPerCluster());
    g = NtfsGeometryOfSlot(ctx, slot);  // the unformat scan may just have settled the cluster size
    if (!g.Usable() || bytesPerCluster != g.BytesPerCluster()) return FAIL;

    uint64_t allocated;
    if (!AllocatedBytes(header, bytesPerCluster, &allocated)) return FAIL;
    const uint64_t valueBytes = std::min(allocated, header.realSize);

    std::span<const uint8_t> pairs;
    if (MappingPairs(record, header, &pairs) != NtfsParse::OK) return FAIL;
    std::vector<DataRun> runs;
    if (DecodeMappingPairs(pairs, g.clusterCount, &runs) != NtfsParse::OK && runs.empty()) return FAIL;
    // Runs past the allocated size are not part of the value (the run that would pass it, and all after it).
    uint64_t clusters = 0;
    const uint64_t allocatedClusters = allocated / bytesPerCluster + (allocated % bytesPerCluster != 0);
    size_t keep = 0;
    for (; keep < runs.size(); ++keep) {
        if (runs[keep].clusters > allocatedClusters - clusters) break;
        clusters += runs[keep].clusters;
    }
    runs.resize(keep);
    ClipRunsAt(&runs, g.deviceClusters);

    const uint64_t entries = valueBytes / g.bytesPerSector + (valueBytes % g.bytesPerSector != 0);
    const uint64_t n = ListRunSectors(runs, g.Runs(), entries, std::span<uint64_t>(out, capacityBytes / 8));
    if (listed) *listed = n;
    return 0;
}

uint64_t DecodeDataRuns(std::span<uint8_t> record, ScanContext& ctx, int slot, uint64_t recordBytes,
                        uint64_t capacityBytes, uint64_t* out, bool applyFixup, uint64_t* listed) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    if (listed) *listed = 0;
    // Parse a fixed-up copy, so no value read here carries the update sequence number in place of its own
    // bytes, whether or not the caller wants its buffer fixed up.
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> copy;
    const size_t bytes = CopyFixedUpRecord(record, &copy);
    if (bytes == 0) return FAIL;
    if (applyFixup) FixupMftRecord(record, true);
    // The walk never leaves the record, whatever bound the caller read.
    const std::span<const uint8_t> bounded(copy.data(), std::min<uint64_t>(recordBytes, bytes));
    AttributeHeader h;
    if (FindAttributeHeader(bounded, ATTR_DATA, &h, true) != NtfsParse::OK) return FAIL;
    return DecodeRunList(ctx, slot, bounded, h, capacityBytes, out, listed);
}
