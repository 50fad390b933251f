#include "engine/ntfs/data_value.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/compressed_value.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t WINDOW_SECTORS = 2048;

}  // namespace

ValuePlan PlanDataValue(ScanContext& ctx, int slot, std::span<const uint8_t> record, const AttributeHeader& header,
                        NtfsDataPlan* plan) {
    if (!plan) return ValuePlan::CORRUPT;
    *plan = NtfsDataPlan{};
    plan->geometry = NtfsGeometryOfSlot(ctx, slot);
    // Encrypted bytes are not the file's, resident or not: the key is not on the volume.
    if (header.Encrypted()) return ValuePlan::ENCRYPTED;
    if (!header.nonResident) {
        if (ResidentValue(record, header, &plan->residentValue) != NtfsParse::OK) return ValuePlan::CORRUPT;
        plan->resident = true;
        plan->size = plan->allocated = plan->initialized = plan->residentValue.size();
        return ValuePlan::OK;
    }
    // A first VCN above 0 means this record holds only a later piece of the runs, the rest sitting in other records
    // of an attribute list.
    if (header.startVcn != 0) return ValuePlan::UNSUPPORTED;
    if (header.realSize == 0) return ValuePlan::OK;  // an empty value: nothing to read

    const uint64_t vcns = VcnCount(header);
    if (vcns == 0) return ValuePlan::CORRUPT;
    const uint64_t bytesPerCluster = SettleUnformatClusterSize(ctx, slot, header, plan->geometry.BytesPerCluster());
    plan->geometry = NtfsGeometryOfSlot(ctx, slot);
    if (!plan->geometry.Usable() || bytesPerCluster != plan->geometry.BytesPerCluster()) return ValuePlan::CORRUPT;
    if (vcns > plan->geometry.clusterCount) return ValuePlan::CORRUPT;  // more clusters than the volume has
    if (header.Compressed()) {
        // LZNT1 (format 1) in units of 2^n clusters, 4,096-byte chunks: NTFS compresses only with clusters of up to
        // 4 KiB. A unit is held in memory twice, so it is kept to 1 MiB.
        if ((header.flags & ATTR_FLAG_COMPRESSION_MASK) != 1 || header.compressionUnit == 0 ||
            header.compressionUnit > 8 || bytesPerCluster > 4096)
            return ValuePlan::UNSUPPORTED;
        plan->unitClusters = uint64_t(1) << header.compressionUnit;
    }

    uint64_t vcnBytes;
    if (!CheckedMul(vcns, bytesPerCluster, &vcnBytes) || !AllocatedBytes(header, bytesPerCluster, &plan->allocated))
        return ValuePlan::CORRUPT;
    plan->size = header.realSize;
    if (plan->size > plan->allocated) return ValuePlan::CORRUPT;
    // Runs ending before the size within this record's VCN range: the rest was continued elsewhere.
    if (vcnBytes < plan->size) return ValuePlan::UNSUPPORTED;
    plan->initialized = std::min(header.initializedSize, plan->size);

    std::span<const uint8_t> pairs;
    if (MappingPairs(record, header, &pairs) != NtfsParse::OK) return ValuePlan::CORRUPT;
    // A decoding fault keeps the runs before it; the copy then ends FAILED where they end.
    DecodeMappingPairs(pairs, plan->geometry.clusterCount, &plan->runs);
    // The VCN range is the attribute's own: runs beyond it are not part of the value.
    uint64_t clusters = 0;
    size_t keep = 0;
    for (; keep < plan->runs.size() && clusters < vcns; ++keep) {
        DataRun& r = plan->runs[keep];
        if (r.clusters > vcns - clusters) r.clusters = vcns - clusters;
        clusters += r.clusters;
    }
    plan->runs.resize(keep);
    // Clusters past the device's end cannot be read: the copy ends FAILED where the device ends.
    ClipRunsAt(&plan->runs, plan->geometry.deviceClusters);
    return ValuePlan::OK;
}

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

bool SinkValueBytes(uint8_t* data, uint64_t length, uint64_t done, uint64_t initialized, const ByteSink& sink) {
    if (done + length > initialized) {
        const uint64_t from = initialized > done ? initialized - done : 0;
        std::memset(data + from, 0, length - from);
    }
    return sink(data, length);
}

WriteOutcome CopyRecordData(ScanContext& ctx, int slot, std::span<const uint8_t> record, const ByteSink& sink,
                            uint64_t* size, uint64_t* delivered, std::string* why) {
    if (size) *size = 0;
    if (delivered) *delivered = 0;
    AttributeHeader h;
    const NtfsParse found = FindAttributeHeader(record, ATTR_DATA, &h, true);
    if (found == NtfsParse::CORRUPT) {  // the walk broke before any $DATA
        if (why) *why = "(the file's MFT record is damaged: its attributes break off before its data)";
        return WriteOutcome::FAILED;
    }
    if (found == NtfsParse::NOT_THIS) {
        // No $DATA here: an empty file, unless an attribute list says the data lives in extension records.
        if (FindAttributeHeader(record, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK)
            return CopyListedData(ctx, slot, record, sink, size, delivered, why);
        return WriteOutcome::COMPLETE;
    }
    NtfsDataPlan plan;
    switch (PlanDataValue(ctx, slot, record, h, &plan)) {
        case ValuePlan::OK:
            break;
        case ValuePlan::UNSUPPORTED:
            // Runs that go on in the extension records the file's attribute list names.
            if (FindAttributeHeader(record, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK)
                return CopyListedData(ctx, slot, record, sink, size, delivered, why);
            if (why) *why = "(compressed, encrypted or continued data is not read yet)";
            return WriteOutcome::FAILED;
        case ValuePlan::ENCRYPTED:
            if (why) *why = "(the file is encrypted (EFS): its key is not on the volume)";
            return WriteOutcome::FAILED;
        default:
            if (why) *why = "(the file's data attribute is damaged)";
            return WriteOutcome::FAILED;
    }
    if (size) *size = plan.size;
    return StreamDataValue(ctx, plan, sink, delivered, why);
}
