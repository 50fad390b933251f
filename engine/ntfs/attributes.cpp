/*
 * Parses the attribute headers of a FILE record, walks them in order, and gives bounds-checked
 * views of a resident value or of a non-resident attribute's mapping pairs. AttributeWalker starts
 * at the record's first-attribute offset and steps by each header's length; after any result other
 * than OK it stops for good. FindAttributeHeader drives the walker until it meets the wanted type.
 * Every read is checked with FitsIn against the record span, so a bad length or offset gives
 * CORRUPT rather than a read past the end.
 */
#include "engine/ntfs/attributes.h"

#include "platform/bytes.h"

NtfsParse ParseAttributeHeader(std::span<const uint8_t> record, uint32_t offset, AttributeHeader* out) {
    // Only the type is read at first, so the end marker is recognised even when fewer than
    // ATTR_COMMON_BYTES remain.
    if (!out || !FitsIn(offset, 4, record.size())) return NtfsParse::CORRUPT;
    const uint8_t* a = record.data() + offset;
    // The header is built in a local, so out is written only when the whole header parses.
    AttributeHeader h;
    h.offset = offset;
    h.type = Le32(a + ATTR_TYPE);
    // NOT_THIS marks a clean end of the list, kept apart from CORRUPT.
    if (h.type == ATTR_END) return NtfsParse::NOT_THIS;
    if (!FitsIn(offset, ATTR_COMMON_BYTES, record.size())) return NtfsParse::CORRUPT;
    h.length = Le32(a + ATTR_LENGTH);
    if (!FitsIn(offset, h.length, record.size())) return NtfsParse::CORRUPT;
    h.nonResident = a[ATTR_NON_RESIDENT] != 0;
    h.nameLength = a[ATTR_NAME_LENGTH];
    h.flags = Le16(a + ATTR_FLAGS);
    if (h.nonResident) {
        if (h.length < ATTR_NON_RESIDENT_BYTES) return NtfsParse::CORRUPT;
        // The 48-bit cut keeps both VCNs below 2^48, which VcnCount relies on.
        h.startVcn = Cut48(Le64(a + ATTR_START_VCN));
        h.lastVcn = Cut48(Le64(a + ATTR_LAST_VCN));
        h.runsOffset = Le16(a + ATTR_RUNS_OFFSET);
        h.compressionUnit = Le16(a + ATTR_COMPRESSION_UNIT);
        h.allocatedSize = Cut48(Le64(a + ATTR_ALLOCATED_SIZE));
        h.realSize = Cut48(Le64(a + ATTR_REAL_SIZE));
        h.initializedSize = Cut48(Le64(a + ATTR_INITIALIZED_SIZE));
        // The pairs must start past the fixed non-resident part and inside the attribute;
        // MappingPairs takes its subspan from this.
        if (h.runsOffset < ATTR_NON_RESIDENT_BYTES || h.runsOffset > h.length) return NtfsParse::CORRUPT;
    } else {
        if (h.length < ATTR_RESIDENT_BYTES) return NtfsParse::CORRUPT;
        h.valueLength = Le32(a + ATTR_VALUE_LENGTH);
        h.valueOffset = Le16(a + ATTR_VALUE_OFFSET);
    }
    *out = h;
    return NtfsParse::OK;
}

AttributeWalker::AttributeWalker(std::span<const uint8_t> record) : record_(record) {
    // A record too short to hold the offset gives 0, which the check below turns into an empty
    // walk.
    position_ = FitsIn(FILE_FIRST_ATTRIBUTE, 2, record.size()) ? Le16(record.data() + FILE_FIRST_ATTRIBUTE) : 0;
    // The first attribute cannot start inside the fixed header this offset is part of.
    if (position_ < FILE_FIRST_ATTRIBUTE + 2) done_ = true;
}

NtfsParse AttributeWalker::Next(AttributeHeader* out) {
    if (done_) return NtfsParse::CORRUPT;
    // ParseAttributeHeader takes a 32-bit offset, so a sum past that range ends the walk instead
    // of wrapping.
    if (position_ > UINT32_MAX) {
        done_ = true;
        return NtfsParse::CORRUPT;
    }
    NtfsParse r = ParseAttributeHeader(record_, uint32_t(position_), out);
    if (r != NtfsParse::OK) {
        done_ = true;
        return r;
    }
    // A zero length cannot pass ParseAttributeHeader (it is shorter than any header), so every step moves on.
    position_ += out->length;
    return NtfsParse::OK;
}

NtfsParse FindAttributeHeader(std::span<const uint8_t> record, uint32_t type, AttributeHeader* out, bool unnamedOnly) {
    AttributeWalker walker(record);
    AttributeHeader h;
    for (;;) {
        NtfsParse r = walker.Next(&h);
        if (r == NtfsParse::NOT_THIS) return NtfsParse::NOT_THIS;
        // An already-finished walker, for example one with a bad first offset, also lands here as
        // CORRUPT.
        if (r != NtfsParse::OK) return NtfsParse::CORRUPT;
        if (h.type != type || (unnamedOnly && h.Named())) continue;
        if (out) *out = h;
        return NtfsParse::OK;
    }
}

NtfsParse ResidentValue(std::span<const uint8_t> record, const AttributeHeader& header,
                        std::span<const uint8_t>* value) {
    if (header.nonResident || !FitsIn(header.offset, header.length, record.size())) return NtfsParse::CORRUPT;
    // The value offset is relative to the attribute: valueOffset 0x18 with valueLength 0x48 needs
    // a length of at least 0x60.
    if (!FitsIn(header.valueOffset, header.valueLength, header.length)) return NtfsParse::CORRUPT;
    if (value) *value = record.subspan(header.offset + header.valueOffset, header.valueLength);
    return NtfsParse::OK;
}

NtfsParse MappingPairs(std::span<const uint8_t> record, const AttributeHeader& header,
                       std::span<const uint8_t>* pairs) {
    if (!header.nonResident || !FitsIn(header.offset, header.length, record.size())) return NtfsParse::CORRUPT;
    if (header.runsOffset > header.length) return NtfsParse::CORRUPT;
    // The span runs from runsOffset to the attribute's end, so it may hold bytes after the last
    // pair.
    if (pairs) *pairs = record.subspan(header.offset + header.runsOffset, header.length - header.runsOffset);
    return NtfsParse::OK;
}

bool AllocatedBytes(const AttributeHeader& header, uint64_t bytesPerCluster, uint64_t* allocated) {
    *allocated = header.allocatedSize;
    // When allocated is 0, it becomes the VCN count times the cluster size; false only when
    // CheckedMul refuses the product.
    return *allocated != 0 || CheckedMul(VcnCount(header), bytesPerCluster, allocated);
}

uint64_t VcnCount(const AttributeHeader& header) {
    // A resident header or an inverted range gives 0; VCNs 0..15 give 16.
    if (!header.nonResident || header.lastVcn < header.startVcn) return 0;
    return header.lastVcn - header.startVcn + 1;  // both below 2^48: no overflow
}
