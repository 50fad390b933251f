/*
 * Builds an NtfsDataPlan and hands it, with a sink, to StreamDataValue. The plan comes from a
 * record's $DATA through CopyRecordData, from one attribute through PlanDataValue, or from a
 * single cluster run through PlanOneRun. FileSink turns an OutputFile into a ByteSink. The numeric
 * forms turn any outcome but COMPLETE into 0 or all ones.
 */
#include "engine/ntfs/data_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/ntfs/data_value.h"
#include "engine/ntfs/record_data.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/scan_context.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t FAIL = ~uint64_t(0);

ByteSink FileSink(OutputFile& out) {
    // The sink keeps a reference to out, so out must outlive every copy that uses it.
    return [&out](const uint8_t* data, size_t length) { return out.Write(data, length); };
}

// A plan for one run of byteCount bytes at firstCluster; false when the run leaves the volume.
bool PlanOneRun(ScanContext& ctx, int slot, uint64_t firstCluster, uint64_t byteCount, NtfsDataPlan* plan) {
    plan->geometry = NtfsGeometryOfSlot(ctx, slot);
    const NtfsVolumeGeometry& g = plan->geometry;
    if (!g.Usable()) return false;
    // One plain run has no uninitialized tail, so all three sizes are equal and SinkValueBytes
    // never zeroes any of it.
    plan->size = plan->allocated = plan->initialized = byteCount;
    if (byteCount == 0) return true;
    const uint64_t bpc = g.BytesPerCluster();
    // Rounded up to whole clusters: with 4,096-byte clusters, 5,000 bytes need 2 clusters, while
    // the copy still stops at byteCount.
    const uint64_t clusters = byteCount / bpc + (byteCount % bpc != 0);
    uint64_t end;
    // An overflowing end or one past the volume's cluster count rejects the run before any sector
    // is listed.
    if (!CheckedAdd(firstCluster, clusters, &end) || end > g.clusterCount) return false;
    plan->runs.push_back({firstCluster, clusters, false});
    return true;
}

}  // namespace

WriteOutcome CopyNtfsFileData(OutputFile& out, std::span<uint8_t> record, ScanContext& ctx, int slot,
                              uint64_t recordBytes, uint64_t* size, uint64_t* written) {
    if (size) *size = 0;
    if (written) *written = 0;
    const size_t bytes = MftRecordBytes(record);
    // The fixup is made in the caller's buffer, so the record stays fixed up even when the copy
    // then fails.
    if (!out.IsOpen() || bytes == 0 || !FixupMftRecord(record, true)) return WriteOutcome::FAILED;
    const std::span<const uint8_t> bounded =
        std::span<const uint8_t>(record).first(std::min<uint64_t>(recordBytes, bytes));
    return CopyRecordData(ctx, slot, bounded, FileSink(out), size, written);
}

uint64_t WriteNtfsFileData(OutputFile& out, std::span<uint8_t> record, ScanContext& ctx, int slot,
                           uint64_t recordBytes) {
    uint64_t size = 0;
    // A COMPLETE copy of an empty value also yields 0.
    return CopyNtfsFileData(out, record, ctx, slot, recordBytes, &size, nullptr) == WriteOutcome::COMPLETE ? size : 0;
}

uint64_t WriteDataAttribute(std::span<const uint8_t> record, const AttributeHeader& header, ScanContext& ctx, int slot,
                            OutputFile& out, uint64_t* outputSize) {
    if (outputSize) *outputSize = 0;
    if (!out.IsOpen()) return FAIL;
    NtfsDataPlan plan;
    if (PlanDataValue(ctx, slot, record, header, &plan) != ValuePlan::OK) return FAIL;
    if (outputSize) *outputSize = plan.size;
    return StreamDataValue(ctx, plan, FileSink(out), nullptr) == WriteOutcome::COMPLETE ? header.offset : FAIL;
}

uint64_t WriteRunToFile(ScanContext& ctx, int slot, uint64_t firstCluster, OutputFile& out, uint64_t* byteCount) {
    if (!byteCount) return FAIL;
    // byteCount goes in as the bytes wanted and comes back as the bytes delivered.
    const uint64_t want = *byteCount;
    *byteCount = 0;
    NtfsDataPlan plan;
    if (!out.IsOpen() || !PlanOneRun(ctx, slot, firstCluster, want, &plan)) return FAIL;
    return StreamDataValue(ctx, plan, FileSink(out), byteCount) == WriteOutcome::COMPLETE ? 0 : FAIL;
}

uint64_t ReadRunToMemory(ScanContext& ctx, int slot, uint64_t firstCluster, uint8_t* destination, uint64_t* byteCount) {
    if (!byteCount || !destination) return FAIL;
    const uint64_t want = *byteCount;
    *byteCount = 0;
    NtfsDataPlan plan;
    if (!PlanOneRun(ctx, slot, firstCluster, want, &plan)) return FAIL;
    uint64_t at = 0;
    // The sink never passes the byteCount the caller said the destination holds.
    const ByteSink sink = [&](const uint8_t* data, size_t length) {
        // at never passes want, so want - at cannot wrap; a piece that would pass the destination
        // fails the copy instead of being cut short.
        if (length > want - at) return false;
        std::memcpy(destination + at, data, length);
        at += length;
        return true;
    };
    return StreamDataValue(ctx, plan, sink, byteCount) == WriteOutcome::COMPLETE ? 0 : FAIL;
}
