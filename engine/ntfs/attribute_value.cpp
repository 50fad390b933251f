/*
 * Gets attribute values out of a FILE record. FindResidentAttribute and FindAttribute each work on
 * a fixed-up copy of the record and choose the attribute: ChooseFileName for $FILE_NAME,
 * FindAttributeHeader for the other types. They then pass it to CopyAttributeValue, which reads
 * only the record's own bytes, or to ReadAttributeValue. For a non-resident value,
 * ReadAttributeValue settles the cluster size from the slot's geometry, plans the runs with
 * PlanDataValue and streams them into memory with StreamDataValue. A failure comes back as the
 * all-ones value, which both finders turn into 0.
 */
#include "engine/ntfs/attribute_value.h"

#include <algorithm>
#include <array>
#include <new>

#include "engine/ntfs/data_value.h"
#include "engine/ntfs/file_name.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/scan_context.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

// The failure return of the value readers; both finders map it to 0.
constexpr uint64_t FAIL = ~uint64_t(0);

// Any other type makes both finders return 0 before the record is copied or checked.
bool FindableType(uint8_t type) {
    return type == ATTR_STANDARD_INFORMATION || type == ATTR_FILE_NAME || type == ATTR_DATA;
}

// min(allocated, real) of a non-resident attribute, taking the VCN range in bytes when the allocated size is 0.
// 0 when the cluster size needed for that is unknown.
uint64_t NonResidentSize(const AttributeHeader& h, uint64_t bytesPerCluster) {
    // Example: allocated 0 with VCNs 0..3 and 4,096-byte clusters gives 16,384, and a real size of
    // 10,000 then gives 10,000.
    uint64_t allocated;
    return AllocatedBytes(h, bytesPerCluster, &allocated) ? std::min(allocated, h.realSize) : 0;
}

// A null value counts as success because there is nothing to fill; on a failed allocation value is
// left empty, so a caller never sees part of a copy.
bool AssignValue(std::vector<uint8_t>* value, std::span<const uint8_t> bytes) {
    if (!value) return true;
    try {
        value->assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        value->clear();
        return false;
    }
    return true;
}

}  // namespace

uint64_t CopyAttributeValue(std::span<const uint8_t> record, const AttributeHeader& header, bool copy,
                            std::vector<uint8_t>* value, uint64_t* size, uint64_t* bytesPerCluster,
                            uint64_t* firstCluster) {
    // Outputs are reset first, so each early return leaves size 0 and an empty value.
    if (size) *size = 0;
    if (value) value->clear();
    if (!header.nonResident) {
        std::span<const uint8_t> v;
        if (ResidentValue(record, header, &v) != NtfsParse::OK) return header.offset;  // size 0, nothing copied
        if (copy && !AssignValue(value, v)) return FAIL;
        if (size) *size = v.size();
        return header.offset;
    }
    const uint64_t vcns = VcnCount(header);
    // This also keeps the allocated / VCN division below from dividing by zero.
    if (header.allocatedSize == 0 || vcns == 0) return FAIL;
    std::span<const uint8_t> pairs;
    if (MappingPairs(record, header, &pairs) != NtfsParse::OK || pairs.empty()) return FAIL;
    // Only the first pair: its offset field is the first cluster, taken unsigned. A pair without one (a sparse
    // file's first run) starts at cluster 0; the value's size stands all the same.
    const unsigned lengthWidth = pairs[0] & 0x0F, offsetWidth = pairs[0] >> 4;
    // The length and offset fields follow the header byte, so 1 + lengthWidth + offsetWidth bytes
    // must be present, and the length field needs 1 to 8 bytes.
    if (lengthWidth == 0 || lengthWidth > 8 || offsetWidth > 8 || !FitsIn(1, lengthWidth + offsetWidth, pairs.size()))
        return FAIL;
    uint64_t cluster = 0;
    // Little-endian: for the pair 21 10 00 04, header 0x21 gives a 1-byte length (0x10) and a
    // 2-byte offset 00 04, so cluster = 0x0400 = 1024.
    for (unsigned i = 0; i < offsetWidth; ++i) cluster |= uint64_t(pairs[1 + lengthWidth + i]) << (8 * i);
    if (size) *size = std::min(header.allocatedSize, header.realSize);
    // Example: allocated 65,536 over VCNs 0..15 gives 4,096 bytes per cluster.
    if (bytesPerCluster) *bytesPerCluster = header.allocatedSize / vcns;
    if (firstCluster) *firstCluster = cluster;
    return uint64_t(header.offset) + header.runsOffset;
}

uint64_t ReadAttributeValue(std::span<const uint8_t> record, const AttributeHeader& header, ScanContext& ctx, int slot,
                            bool read, std::vector<uint8_t>* value, uint64_t* size) {
    // A resident value never touches the volume, so it is handled wholly by CopyAttributeValue.
    if (!header.nonResident) return CopyAttributeValue(record, header, read, value, size, nullptr, nullptr);
    if (size) *size = 0;
    if (value) value->clear();

    const NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    uint64_t bytesPerCluster = g.BytesPerCluster();
    // While the unformat scan has not settled the cluster size, one sector stands in for it.
    if (bytesPerCluster == 0 && ctx.g_scanMode == SCAN_MODE_UNFORMAT) bytesPerCluster = g.bytesPerSector;
    bytesPerCluster = SettleUnformatClusterSize(ctx, slot, header, bytesPerCluster);
    // The size is reported even when read is false or value is null, in which case only the
    // position comes back.
    const uint64_t valueSize = NonResidentSize(header, bytesPerCluster);
    if (size) *size = valueSize;
    const uint64_t position = uint64_t(header.offset) + header.runsOffset;
    if (!read || !value) return position;

    NtfsDataPlan plan;
    if (PlanDataValue(ctx, slot, record, header, &plan) != ValuePlan::OK) return FAIL;
    if (plan.allocated > MAX_VALUE_IN_MEMORY) return position;  // too large to hold: the size only
    try {
        // Reserving plan.size up front turns an allocation failure into FAIL before any run is
        // read.
        value->reserve(plan.size);
    } catch (const std::bad_alloc&) {
        return FAIL;
    }
    // Chunks are appended in the order they arrive; on any outcome but COMPLETE, whatever arrived
    // is discarded, so a partial value is never returned.
    const WriteOutcome outcome = StreamDataValue(
        ctx, plan,
        [value](const uint8_t* d, size_t n) {
            value->insert(value->end(), d, d + n);
            return true;
        },
        nullptr);
    if (outcome != WriteOutcome::COMPLETE) {
        value->clear();
        return FAIL;
    }
    // The planned size replaces the estimate from NonResidentSize.
    if (size) *size = plan.size;
    return position;
}

uint64_t FindResidentAttribute(uint8_t type, std::span<const uint8_t> record, bool copy, std::vector<uint8_t>* value,
                               uint64_t* bytesPerCluster, uint64_t* firstCluster) {
    if (value) value->clear();
    if (!FindableType(type)) return 0;
    // The caller's record stays untouched; a byte count of 0 means the copy or its check failed.
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> fixed;
    const size_t bytes = CopyFixedUpRecord(record, &fixed);
    if (bytes == 0) return 0;
    const std::span<const uint8_t> r(fixed.data(), bytes);

    if (type == ATTR_FILE_NAME) {
        std::vector<uint8_t> composed;
        if (ChooseFileName(r, nullptr, &composed, true) != NtfsParse::OK) return 0;
        const uint64_t n = composed.size();
        if (value) *value = std::move(composed);
        return n;
    }
    AttributeHeader h;
    // Only for $DATA is the search limited to unnamed attributes; other types take the first of
    // their type.
    if (FindAttributeHeader(r, type, &h, type == ATTR_DATA) != NtfsParse::OK) return 0;
    uint64_t size = 0;
    // A non-resident $DATA is never copied here, whatever copy says, because CopyAttributeValue
    // reads only the record.
    const bool copyValue = type != ATTR_DATA || copy;
    if (CopyAttributeValue(r, h, copyValue, value, &size, bytesPerCluster, firstCluster) == FAIL) return 0;
    return size;
}

uint64_t FindAttribute(std::vector<uint8_t>* value, std::span<uint8_t> record, ScanContext& ctx, int slot, uint8_t type,
                       uint64_t recordBytes, bool readData, bool applyFixup) {
    if (value) value->clear();
    if (!FindableType(type)) return 0;
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> fixed;
    const size_t bytes = CopyFixedUpRecord(record, &fixed);
    if (bytes == 0) return 0;
    // The fixed-up copy is taken before the caller's buffer is changed, so parsing always uses the
    // copy.
    if (applyFixup) FixupMftRecord(record, true);
    // recordBytes only narrows the walk: with recordBytes 1,024 and a header claiming 4,096, only
    // the first 1,024 bytes are walked.
    const std::span<const uint8_t> r = std::span<const uint8_t>(fixed.data(), std::min<uint64_t>(recordBytes, bytes));

    if (type == ATTR_FILE_NAME) {
        std::vector<uint8_t> composed;
        if (ChooseFileName(r, nullptr, &composed) != NtfsParse::OK) return 0;
        const uint64_t n = composed.size();
        if (value) *value = std::move(composed);
        return n;
    }
    AttributeHeader h;
    if (FindAttributeHeader(r, type, &h, type == ATTR_DATA) != NtfsParse::OK) return 0;
    const bool read = type != ATTR_DATA || readData;
    uint64_t size = 0;
    if (ReadAttributeValue(r, h, ctx, slot, read, value, &size) == FAIL) return 0;
    // A $DATA asked for in full that was too large to hold is not found, rather than found without its bytes.
    if (read && h.nonResident && value && value->size() != size) return 0;
    return size;
}
