#include "engine/ntfs/data_plan.h"

#include <algorithm>
#include <cstring>

#include "engine/scan_context.h"
#include "platform/bytes.h"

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

bool SinkValueBytes(uint8_t* data, uint64_t length, uint64_t done, uint64_t initialized, const ByteSink& sink) {
    if (done + length > initialized) {
        const uint64_t from = initialized > done ? initialized - done : 0;
        std::memset(data + from, 0, length - from);
    }
    return sink(data, length);
}
