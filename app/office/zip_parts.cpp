// The text parts of an Office Open XML container, found through the ZIP central directory.
#include <algorithm>
#include <string_view>
#include <vector>

#include "app/office/office_text.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr uint32_t END_OF_DIRECTORY_SIGNATURE = 0x06054b50;

constexpr uint64_t LOCAL_HEADER_SIZE = 30;
constexpr size_t LOCAL_NAME_LENGTH = 26;
constexpr size_t LOCAL_EXTRA_LENGTH = 28;

constexpr uint64_t CENTRAL_HEADER_SIZE = 46;
constexpr size_t CENTRAL_COMPRESSED_SIZE = 20;
constexpr size_t CENTRAL_UNCOMPRESSED_SIZE = 24;
constexpr size_t CENTRAL_NAME_LENGTH = 28;
constexpr size_t CENTRAL_EXTRA_LENGTH = 30;
constexpr size_t CENTRAL_COMMENT_LENGTH = 32;
constexpr size_t CENTRAL_LOCAL_OFFSET = 42;

constexpr uint64_t END_OF_DIRECTORY_SIZE = 22;
constexpr size_t END_ENTRY_COUNT = 10;  // entries in the whole directory
constexpr size_t END_DIRECTORY_SIZE = 12;
constexpr size_t END_DIRECTORY_OFFSET = 16;
constexpr size_t END_COMMENT_LENGTH = 20;
constexpr uint64_t MAX_COMMENT = 0xFFFF;

constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;  // a 32-bit field whose value lives in a ZIP64 extra field

// Deflate cannot expand beyond 1032 to 1 (a 258-byte match in two one-bit codes); a part that claims more
// than that of its compressed size is lying, so its output is bounded by it too.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

struct CentralDirectory {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t entries = 0;
};

// The end-of-central-directory record nearest the file's end (the comment may follow it; recovered files may
// carry trailing bytes too), whose directory lies inside the file before it.
bool FindCentralDirectory(std::span<const uint8_t> file, CentralDirectory* dir) {
    const uint64_t size = file.size();
    if (size < END_OF_DIRECTORY_SIZE) return false;
    const uint64_t last = size - END_OF_DIRECTORY_SIZE;
    const uint64_t first = last > MAX_COMMENT ? last - MAX_COMMENT : 0;
    for (uint64_t pos = last + 1; pos-- > first;) {
        const uint8_t* p = file.data() + pos;
        if (Le32(p) != END_OF_DIRECTORY_SIGNATURE) continue;
        if (!FitsIn(pos + END_OF_DIRECTORY_SIZE, Le16(p + END_COMMENT_LENGTH), size)) continue;
        const uint32_t dirSize = Le32(p + END_DIRECTORY_SIZE);
        const uint32_t dirOffset = Le32(p + END_DIRECTORY_OFFSET);
        if (dirSize == ZIP64_MARK || dirOffset == ZIP64_MARK) continue;
        if (!FitsIn(dirOffset, dirSize, pos)) continue;
        dir->offset = dirOffset;
        dir->size = dirSize;
        dir->entries = Le16(p + END_ENTRY_COUNT);
        return true;
    }
    return false;
}

// The kind of a part by its name, or FILE_TYPE_UNKNOWN when it holds no text we show.
FileTypeCode PartKind(std::string_view name) {
    if (name.find("word/document.xml") != name.npos || name.find("worddocument.xml") != name.npos)
        return MakeFileTypeCode("docx");
    if (name.find("xl/sharedStrings.xml") != name.npos) return MakeFileTypeCode("xlsx");
    if (name.find("ppt/slides") != name.npos && name.find("ppt/slides/_rels") == name.npos)
        return MakeFileTypeCode("pptx");
    return FILE_TYPE_UNKNOWN;
}

struct PartEntry {
    uint64_t localOffset = OFFICE_PART_NONE;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    FileTypeCode kind = FILE_TYPE_UNKNOWN;
};

// The directory's entries that name a text part, in the directory's order; one walk over the directory.
// Entries whose compressed size is 0 or that need ZIP64 fields are left out.
std::vector<PartEntry> ListParts(std::span<const uint8_t> file) {
    std::vector<PartEntry> parts;
    CentralDirectory dir;
    if (!FindCentralDirectory(file, &dir)) return parts;
    const std::span<const uint8_t> entries = file.subspan(dir.offset, dir.size);
    uint64_t pos = 0;
    for (uint64_t i = 0; i < dir.entries; ++i) {  // at most 65,535 entries
        if (!FitsIn(pos, CENTRAL_HEADER_SIZE, entries.size())) break;
        const uint8_t* p = entries.data() + pos;
        if (Le32(p) != CENTRAL_HEADER_SIGNATURE) break;
        const uint64_t nameLength = Le16(p + CENTRAL_NAME_LENGTH);
        const uint64_t recordSize =
            CENTRAL_HEADER_SIZE + nameLength + Le16(p + CENTRAL_EXTRA_LENGTH) + Le16(p + CENTRAL_COMMENT_LENGTH);
        if (!FitsIn(pos, recordSize, entries.size())) break;
        pos += recordSize;

        const uint32_t compressed = Le32(p + CENTRAL_COMPRESSED_SIZE);
        const uint32_t uncompressed = Le32(p + CENTRAL_UNCOMPRESSED_SIZE);
        if (compressed == 0 || compressed == ZIP64_MARK || uncompressed == ZIP64_MARK) continue;
        const FileTypeCode kind =
            PartKind(std::string_view(reinterpret_cast<const char*>(p + CENTRAL_HEADER_SIZE), nameLength));
        if (kind == FILE_TYPE_UNKNOWN) continue;
        parts.push_back({Le32(p + CENTRAL_LOCAL_OFFSET), compressed, uncompressed, kind});
    }
    return parts;
}

// Checks a part's local header and data against the file and gives what FindOfficeXmlPart answers for it.
uint64_t LocatePart(std::span<const uint8_t> file, const PartEntry& part, FileTypeCode* kind, uint64_t* position,
                    uint64_t* compressedLength) {
    // The local header gives where the data starts (its name and extra field may differ from the directory's).
    if (!FitsIn(part.localOffset, LOCAL_HEADER_SIZE, file.size())) return OFFICE_PART_NONE;
    const uint8_t* local = file.data() + part.localOffset;
    if (Le32(local) != LOCAL_HEADER_SIGNATURE) return OFFICE_PART_NONE;
    const uint64_t dataOffset =
        part.localOffset + LOCAL_HEADER_SIZE + Le16(local + LOCAL_NAME_LENGTH) + Le16(local + LOCAL_EXTRA_LENGTH);
    if (!FitsIn(dataOffset, part.compressedSize, file.size())) return OFFICE_PART_NONE;
    *kind = part.kind;
    if (part.uncompressedSize < part.compressedSize) return OFFICE_PART_NONE;

    *position = dataOffset;
    *compressedLength = part.compressedSize;
    // The declared size, 12 % of the compressed size and 12 bytes to spare; bounded by what deflate can give
    // and by the cap.
    const uint64_t declared = part.uncompressedSize + part.compressedSize * 12 / 100 + 12;
    return std::min({declared, part.compressedSize * DEFLATE_MAX_RATIO + 1024, OFFICE_PART_OUTPUT_CAP});
}

}  // namespace

uint64_t FindOfficeXmlPart(std::span<const uint8_t> file, FileTypeCode* kind, uint64_t* position,
                           uint64_t* compressedLength) {
    *compressedLength = 0;
    // The part whose local header comes first at or after the position: container order, whatever order the
    // directory lists the entries in (the first listed of two at one offset).
    const PartEntry* best = nullptr;
    const std::vector<PartEntry> parts = ListParts(file);
    for (const PartEntry& part : parts)
        if (part.localOffset >= *position && (!best || part.localOffset < best->localOffset)) best = &part;
    if (!best) return OFFICE_PART_NONE;
    return LocatePart(file, *best, kind, position, compressedLength);
}

uint32_t ExtractOfficeXmlText(std::span<const uint8_t> file, std::string* text) {
    // What repeated FindOfficeXmlPart calls give, from one walk of the directory: each call would walk it again,
    // and a crafted container of 65,535 tiny parts would then take the square of that.
    std::vector<PartEntry> parts = ListParts(file);
    std::stable_sort(parts.begin(), parts.end(),
                     [](const PartEntry& a, const PartEntry& b) { return a.localOffset < b.localOffset; });
    uint32_t extracted = 0;
    uint64_t position = 0;
    for (const PartEntry& part : parts) {
        if (part.localOffset < position) continue;  // inside the part before, or a second entry for it
        FileTypeCode kind = FILE_TYPE_UNKNOWN;
        uint64_t length = 0;
        const uint64_t capacity = LocatePart(file, part, &kind, &position, &length);
        if (capacity == OFFICE_PART_NONE) break;
        if (!ExtractXmlPartText(file.subspan(position, length), capacity, text)) break;
        ++extracted;
        position += length;
    }
    return extracted;
}
