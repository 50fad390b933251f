// The attributes of one NTFS FILE record already in memory: the record header fields the engines read, the
// attribute header, and the walk from one attribute to the next. Pure parsers over a span; nothing here reads a
// device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/layout/mft_record.h"

// What a parser answers: the structure is there and sound, it is not there, or it is there and broken.
enum class NtfsParse : uint8_t { OK, NOT_THIS, CORRUPT };

// Values read from VCN and size fields are kept below 2^48: a field whose upper 32 bits are 0x10000 or more
// keeps only the low 16 of them. A last VCN of -1 (an empty attribute) so becomes 2^48 - 1, which no volume
// bound lets through.
constexpr uint64_t Cut48(uint64_t v) {
    return (v >> 48) ? (v & 0xFFFFFFFFFFFFull) : v;
}

struct AttributeHeader {
    uint32_t offset = 0;  // of the attribute within the record
    uint32_t type = 0;
    uint32_t length = 0;
    bool nonResident = false;
    uint8_t nameLength = 0;
    uint16_t flags = 0;
    // Resident.
    uint32_t valueLength = 0;
    uint16_t valueOffset = 0;
    // Non-resident, after Cut48.
    uint64_t startVcn = 0;
    uint64_t lastVcn = 0;
    uint16_t runsOffset = 0;
    uint16_t compressionUnit = 0;
    uint64_t allocatedSize = 0;
    uint64_t realSize = 0;
    uint64_t initializedSize = 0;

    bool Named() const { return nameLength != 0; }
    // Sparse files carry a compression unit too (ntfs-3g writes 4 for them): only the flag says compressed.
    bool Compressed() const { return flags & ATTR_FLAG_COMPRESSION_MASK; }
    bool Encrypted() const { return flags & ATTR_FLAG_ENCRYPTED; }
};

// Reads the attribute header at offset. NOT_THIS for the end marker; CORRUPT when the header or the attribute's
// length does not fit inside record, or the length is too short for the header it claims (a resident header
// needs 0x18 bytes, a non-resident one 0x40, with its mapping pairs inside the attribute).
NtfsParse ParseAttributeHeader(std::span<const uint8_t> record, uint32_t offset, AttributeHeader* out);

// Walks the attributes of a record from the offset at 0x14, one header at a time; every step moves forward by
// the attribute's non-zero length, so the walk ends within record.size() / 0x18 steps.
class AttributeWalker {
  public:
    explicit AttributeWalker(std::span<const uint8_t> record);
    // OK with the next header; NOT_THIS at the end marker; CORRUPT when the walk cannot go on.
    NtfsParse Next(AttributeHeader* out);

  private:
    std::span<const uint8_t> record_;
    uint64_t position_;
    bool done_ = false;
};

// The first attribute of type. With unnamedOnly, named attributes of that type are passed over (a named $DATA
// is an alternate stream, not the file's content).
NtfsParse FindAttributeHeader(std::span<const uint8_t> record, uint32_t type, AttributeHeader* out,
                              bool unnamedOnly = false);

// The value of a resident attribute; CORRUPT when it does not lie inside the attribute.
NtfsParse ResidentValue(std::span<const uint8_t> record, const AttributeHeader& header,
                        std::span<const uint8_t>* value);

// The mapping pairs of a non-resident attribute: from the runs offset to the attribute's end.
NtfsParse MappingPairs(std::span<const uint8_t> record, const AttributeHeader& header, std::span<const uint8_t>* pairs);

// The VCN count of a non-resident attribute (last - start + 1); 0 when the range is empty or reversed.
uint64_t VcnCount(const AttributeHeader& header);
// The allocated size of a non-resident attribute in bytes: the field, or when it is 0 the VCN count times the
// cluster size (never the count itself). False when that product overflows.
bool AllocatedBytes(const AttributeHeader& header, uint64_t bytesPerCluster, uint64_t* allocated);
