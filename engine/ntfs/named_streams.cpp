#include "engine/ntfs/named_streams.h"

#include <algorithm>

#include "engine/conversions.h"
#include "engine/ntfs/file_name.h"
#include "platform/bytes.h"

namespace {

// A type no attribute of a volume carries: the retyped attributes are passed over by every search.
constexpr uint32_t ATTR_SET_ASIDE = 0xF0F0F0F0;

std::string AttributeName(std::span<const uint8_t> record, const AttributeHeader& h) {
    if (!FitsIn(h.offset, ATTR_COMMON_BYTES, record.size())) return {};
    const uint16_t at = Le16(record.data() + h.offset + ATTR_NAME_OFFSET);
    if (!FitsIn(at, size_t(h.nameLength) * 2, h.length)) return {};
    return Utf16LeToUtf8(record.data() + h.offset + at, h.nameLength);
}

void SetType(std::span<uint8_t> record, uint32_t offset, uint32_t type) {
    for (int k = 0; k < 4; ++k) record[offset + ATTR_TYPE + k] = uint8_t(type >> (8 * k));
}

}  // namespace

std::vector<NtfsNamedStream> ListNtfsNamedStreams(std::span<const uint8_t> record) {
    std::vector<NtfsNamedStream> out;
    AttributeWalker walker(record);
    AttributeHeader h;
    while (walker.Next(&h) == NtfsParse::OK) {
        if (h.type != ATTR_DATA || !h.Named() || (h.nonResident && h.startVcn != 0)) continue;
        std::string name = AttributeName(record, h);
        // Streams whose name starts with '$' are the volume's own ($BadClus:$Bad, $Secure:$SDS, $UsnJrnl:$J...):
        // sparse values up to the volume's size that no user wrote.
        if (name.empty() || name[0] == '$' ||
            std::any_of(out.begin(), out.end(), [&](const auto& s) { return s.name == name; }))
            continue;
        out.push_back({std::move(name), h});
    }
    return out;
}

uint64_t NtfsStreamSize(std::span<const uint8_t> record, const AttributeHeader& h, uint64_t bytesPerCluster) {
    if (!h.nonResident) return ResidentValue(record, h, nullptr) == NtfsParse::OK ? h.valueLength : 0;
    uint64_t allocated;
    return AllocatedBytes(h, bytesPerCluster, &allocated) ? std::min(allocated, h.realSize) : 0;
}

std::string NtfsStreamOfName(std::span<const uint8_t> record, const std::string& listedName) {
    FileNameInfo fn;
    if (ChooseFileName(record, &fn) == NtfsParse::OK && !fn.name.empty()) {
        if (listedName == fn.name) return {};
        if (listedName.size() > fn.name.size() + 1 && listedName.compare(0, fn.name.size(), fn.name) == 0 &&
            listedName[fn.name.size()] == NTFS_STREAM_SEPARATOR)
            return listedName.substr(fn.name.size() + 1);
        return {};
    }
    // No names of its own (they lie in an extension record, or the file is listed as ScanFileN): a stream's name
    // holds no colon, so it is what follows the last one.
    const size_t colon = listedName.rfind(NTFS_STREAM_SEPARATOR);
    return colon == std::string::npos ? std::string() : listedName.substr(colon + 1);
}

bool SelectNtfsStream(std::span<uint8_t> record, const std::string& stream) {
    AttributeWalker walker(record);
    AttributeHeader h;
    std::vector<uint32_t> aside;
    uint32_t chosen = 0;
    bool found = false;
    while (walker.Next(&h) == NtfsParse::OK) {
        if (h.type == ATTR_ATTRIBUTE_LIST || (h.type == ATTR_DATA && !h.Named())) aside.push_back(h.offset);
        if (!found && h.type == ATTR_DATA && h.Named() && (!h.nonResident || h.startVcn == 0) &&
            AttributeName(record, h) == stream) {
            chosen = h.offset;
            found = true;
        }
    }
    if (!found) return false;
    for (const uint32_t offset : aside) SetType(record, offset, ATTR_SET_ASIDE);
    record[chosen + ATTR_NAME_LENGTH] = 0;
    return true;
}
