// Size finders of executables: ELF files by their header tables, PE images by summing their sections.
#include <algorithm>

#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

constexpr uint64_t MZ_PE_OFFSET = 0x3C;
constexpr uint32_t MAX_PE_OFFSET = 1000;
// Offsets from the "PE" 00 00 signature.
constexpr uint64_t PE_SECTION_COUNT = 6;
constexpr uint64_t PE_OPTIONAL_SIZE = 20;
constexpr uint64_t PE_CHARACTERISTICS = 22;
constexpr uint64_t PE_OPTIONAL_HEADER = 24;
constexpr uint64_t PE_FILE_ALIGNMENT = 60;
constexpr uint64_t PE_SIZE_OF_HEADERS = 84;
constexpr uint64_t SECTION_HEADER_BYTES = 40;
constexpr uint64_t SECTION_RAW_SIZE = 16;

constexpr uint16_t IMAGE_EXECUTABLE = 0x0002;
constexpr uint16_t IMAGE_32BIT_MACHINE = 0x0100;
constexpr uint16_t IMAGE_SYSTEM = 0x1000;
constexpr uint16_t IMAGE_DLL = 0x2000;
constexpr uint16_t OPTIONAL_HEADER_32 = 224;
constexpr uint16_t OPTIONAL_HEADER_64 = 240;
constexpr uint64_t HEADERS_LIMIT = 1024;

constexpr uint64_t PE_CAP = 0x40000000;  // 1 GiB
constexpr uint64_t NO_CAP = SIZE_VALUE_MASK;

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    const uint64_t rest = value % alignment;
    return rest == 0 ? value : value + (alignment - rest);
}

// The headers rounded to FileAlignment plus every section's raw data rounded the same way, counting only the
// section headers that end below the rounded headers and lie within the bytes given.
uint64_t PeImageSize(FinderBytes bytes, uint16_t required, uint64_t cap) {
    if (!Text(bytes, 0, "MZ") || !Has(bytes, MZ_PE_OFFSET, 4)) return SIZE_UNKNOWN;
    const uint64_t e = U32(bytes, MZ_PE_OFFSET);
    if (e > MAX_PE_OFFSET) return SIZE_UNKNOWN;
    if (!Pattern(bytes, e, {'P', 'E', 0, 0}) || !Has(bytes, e, PE_SIZE_OF_HEADERS + 4)) return SIZE_REJECT;
    const uint16_t characteristics = U16(bytes, e + PE_CHARACTERISTICS);
    if ((characteristics & required) != required) return SIZE_REJECT;
    const uint16_t optionalSize = U16(bytes, e + PE_OPTIONAL_SIZE);
    if ((characteristics & IMAGE_32BIT_MACHINE) != 0) {
        if (optionalSize != OPTIONAL_HEADER_32 || e + PE_OPTIONAL_HEADER > 800) return SIZE_REJECT;
    } else {
        if (optionalSize != OPTIONAL_HEADER_64 || e + PE_OPTIONAL_HEADER > 784) return SIZE_REJECT;
    }
    const uint64_t sizeOfHeaders = U32(bytes, e + PE_SIZE_OF_HEADERS);
    const uint64_t alignment = U32(bytes, e + PE_FILE_ALIGNMENT);
    if (sizeOfHeaders > HEADERS_LIMIT || alignment == 0) return SIZE_REJECT;
    const uint64_t headers = RoundUp(sizeOfHeaders, alignment);
    uint64_t total = headers;
    uint64_t header = e + PE_OPTIONAL_HEADER + optionalSize;
    const uint16_t sections = U16(bytes, e + PE_SECTION_COUNT);
    for (uint16_t i = 0; i < sections; ++i, header += SECTION_HEADER_BYTES) {
        if (header + SECTION_HEADER_BYTES >= headers) break;
        // A header past the bytes given cannot be read; the sum stops there.
        if (!Has(bytes, header, SECTION_HEADER_BYTES)) break;
        // Each term is below 2^33 and there are at most 65,535 of them: the sum cannot overflow.
        total += RoundUp(U32(bytes, header + SECTION_RAW_SIZE), alignment);
    }
    return total > cap ? SIZE_REJECT : total;
}

}  // namespace

uint64_t GetDllSize(FinderBytes bytes) {
    return PeImageSize(bytes, IMAGE_DLL | IMAGE_EXECUTABLE, PE_CAP);
}

uint64_t GetSysFileSize(FinderBytes bytes) {
    return PeImageSize(bytes, IMAGE_SYSTEM | IMAGE_EXECUTABLE, PE_CAP);
}

uint64_t GetPeModuleSize(FinderBytes bytes) {
    return PeImageSize(bytes, IMAGE_EXECUTABLE, PE_CAP);
}

uint64_t GetExeSize(FinderBytes bytes) {
    return PeImageSize(bytes, 0, PE_CAP);
}

uint64_t GetVxdSize(FinderBytes bytes) {
    return PeImageSize(bytes, IMAGE_EXECUTABLE, NO_CAP);
}

namespace {

// ELF header fields: e_ident, then the fields at these offsets in a 32-bit / 64-bit file.
constexpr uint64_t ELF_CLASS = 4, ELF_DATA = 5, ELF_IDENT_VERSION = 6;
struct ElfLayout {
    uint64_t version, phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
    uint16_t headerBytes, programEntry, sectionEntry;
    uint64_t programOffset, programFileSize;  // within a program header
    bool wide;                                // offsets and sizes are 64-bit
};
constexpr ElfLayout ELF32 = {20, 28, 32, 40, 42, 44, 46, 48, 50, 52, 32, 40, 4, 16, false};
constexpr ElfLayout ELF64 = {20, 32, 40, 52, 54, 56, 58, 60, 62, 64, 56, 64, 8, 32, true};
constexpr uint16_t ELF_SECTION_INDEX_EXTENDED = 0xFFFF;  // SHN_XINDEX

}  // namespace

// The furthest of the section header table's end (e_shoff + e_shnum x e_shentsize, where linkers put it: last)
// and the ends of the segments whose program headers lie within the bytes given (a file without sections).
uint64_t GetElfSize(FinderBytes bytes, const TypeScanContext*) {
    if (!Pattern(bytes, 0, {0x7F, 'E', 'L', 'F'}) || !Has(bytes, 0, 64)) return SIZE_UNKNOWN;
    const uint8_t klass = U8(bytes, ELF_CLASS), order = U8(bytes, ELF_DATA);
    if ((klass != 1 && klass != 2) || (order != 1 && order != 2) || U8(bytes, ELF_IDENT_VERSION) != 1)
        return SIZE_REJECT;
    const ElfLayout& l = klass == 1 ? ELF32 : ELF64;
    const bool big = order == 2;
    auto u16 = [&](uint64_t off) { return uint64_t(big ? Be16At(bytes, off) : U16(bytes, off)); };
    auto u32 = [&](uint64_t off) { return uint64_t(big ? Be32At(bytes, off) : U32(bytes, off)); };
    auto word = [&](uint64_t off) { return l.wide ? (big ? Be64At(bytes, off) : U64(bytes, off)) : u32(off); };
    if (u32(l.version) != 1 || u16(l.ehsize) != l.headerBytes) return SIZE_REJECT;
    const uint64_t phoff = word(l.phoff), phnum = u16(l.phnum);
    const uint64_t shoff = word(l.shoff), shnum = u16(l.shnum);
    if (phnum != 0 && (u16(l.phentsize) != l.programEntry || phoff < l.headerBytes)) return SIZE_REJECT;
    if (shnum != 0 && (u16(l.shentsize) != l.sectionEntry || shoff < l.headerBytes ||
                       (u16(l.shstrndx) >= shnum && u16(l.shstrndx) != ELF_SECTION_INDEX_EXTENDED)))
        return SIZE_REJECT;
    uint64_t end = 0;
    bool ok = true;
    if (shnum != 0) {
        uint64_t table = 0;
        ok = CheckedMul(shnum, l.sectionEntry, &table) && CheckedAdd(shoff, table, &end);
    }
    for (uint64_t i = 0; ok && i < phnum; ++i) {
        const uint64_t at = phoff + i * l.programEntry;
        if (!Has(bytes, at, l.programEntry)) break;
        uint64_t segmentEnd = 0;
        ok = CheckedAdd(word(at + l.programOffset), word(at + l.programFileSize), &segmentEnd);
        end = std::max(end, segmentEnd);
    }
    if (!ok) return SIZE_REJECT;
    return end == 0 ? SIZE_UNKNOWN : LengthOrReject(true, end);
}
