// Size finders of documents, mailboxes and other data files.
#include <algorithm>

#include "deepscan/formats/compound_file_layout.h"
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

// Compound (OLE2) files: the 512-byte header, then the first sector.
constexpr uint64_t CFB_SECTOR = 512;  // a version 3 file's sector

// The first-sector test, the result when it fails, the sector counts added in the one-FAT and
// many-FAT cases, and the largest estimate returned.
struct CompoundFinder {
    bool (*firstSectorTest)(FinderBytes bytes);
    uint64_t whenTestFails;
    uint64_t oneFatAddend;
    uint64_t manyFatAddend;
    uint64_t cap;
};

// An estimate of a compound file's length from the sector numbers in its header: the directory follows the
// single FAT sector, or the file reaches at least the highest sector the header names.
uint64_t CompoundFileSize(FinderBytes bytes, const CompoundFinder& f) {
    // The tests read up to 8 bytes of the first sector at offset 512, so the header and those
    // bytes must both be present.
    if (!Has(bytes, 0, CFB_SECTOR + 8)) return SIZE_UNKNOWN;
    if (!f.firstSectorTest(bytes)) return f.whenTestFails;
    uint64_t estimate = 0;
    // A free second slot in the header's FAT list means a single FAT sector, and the directory
    // must directly follow it. Example for doc: FAT at 0 and directory at 1 give (1 + 5) * 512 =
    // 3072 bytes.
    if (U32(bytes, CFB_HEADER_DIFAT + 4) == CFB_FREE_SECTOR) {
        if (uint64_t(U32(bytes, CFB_FIRST_DIRECTORY_SECTOR)) != uint64_t(U32(bytes, CFB_HEADER_DIFAT)) + 1)
            return SIZE_REJECT;
        estimate = (uint64_t(U32(bytes, CFB_FIRST_DIRECTORY_SECTOR)) + f.oneFatAddend) * CFB_SECTOR;
    } else {
        // The mini FAT's first sector seeds the maximum unless it holds the free or end-of-chain
        // mark, which count as 0.
        uint64_t highest = U32(bytes, CFB_FIRST_MINI_FAT_SECTOR);
        if (highest == CFB_FREE_SECTOR || highest == CFB_END_OF_CHAIN) highest = 0;
        // Listed FAT sector numbers are read until the first free slot, keeping the largest.
        for (uint32_t i = 0; i < CFB_HEADER_DIFAT_COUNT; ++i) {
            const uint32_t sector = U32(bytes, CFB_HEADER_DIFAT + 4 * i);
            if (sector == CFB_FREE_SECTOR) break;
            highest = std::max<uint64_t>(highest, sector);
        }
        // Example for xls: a highest sector of 40 and an addend of 3 give 43 * 512 = 22016 bytes.
        estimate = (highest + f.manyFatAddend) * CFB_SECTOR;
    }
    // An estimate above the cap is reported as unknown, not rejected.
    return estimate > f.cap ? SIZE_UNKNOWN : estimate;
}

bool IsWordStream(FinderBytes bytes) {
    return Pattern(bytes, CFB_SECTOR, {0xEC, 0xA5, 0xC1, 0x00});
}
bool IsExcelStream(FinderBytes bytes) {
    // Accepts either the 8-byte pattern or the FAT-sector mark FD FF FF FF at the first sector.
    return Pattern(bytes, CFB_SECTOR, {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00}) ||
           Pattern(bytes, CFB_SECTOR, {0xFD, 0xFF, 0xFF, 0xFF});
}
bool IsPowerPointStream(FinderBytes bytes) {
    return Pattern(bytes, CFB_SECTOR, {0x00, 0x6E, 0x1E, 0xF0}) ||
           Pattern(bytes, CFB_SECTOR, {0x0F, 0x00, 0xE8, 0x03}) || Pattern(bytes, CFB_SECTOR, {0xA0, 0x46, 0x1D, 0xF0});
}

constexpr uint64_t OLE_CAP = 0xF0000000;
constexpr uint64_t GIB = 0x40000000;

constexpr uint64_t PST_MAX = 0xF0000000;

}  // namespace

uint64_t GetDocSize(FinderBytes bytes) {
    // When the first-sector test fails, doc and ppt give unknown while xls rejects, and xls is
    // capped at 1 GiB instead of OLE_CAP.
    return CompoundFileSize(bytes, {IsWordStream, SIZE_UNKNOWN, 5, 20, OLE_CAP});
}

uint64_t GetXlsSize(FinderBytes bytes) {
    return CompoundFileSize(bytes, {IsExcelStream, SIZE_REJECT, 1, 3, GIB});
}

uint64_t GetPptSize(FinderBytes bytes) {
    return CompoundFileSize(bytes, {IsPowerPointStream, SIZE_UNKNOWN, 3, 6, OLE_CAP});
}

uint64_t GetD2sSize(FinderBytes bytes) {
    // The 32-bit value after the 8-byte pattern is the size.
    if (!Pattern(bytes, 0, {0x55, 0xAA, 0x55, 0xAA, 0x60, 0, 0, 0}) || !Has(bytes, 8, 4)) return SIZE_UNKNOWN;
    return U32(bytes, 8);
}

uint64_t GetInddSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0,
                 {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5, 0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D}) ||
        !Text(bytes, 16, "DOCUMENT") || !Has(bytes, 0x118, 4))
        return SIZE_UNKNOWN;
    // The 32-bit value at 0x118 plus one, in 4096-byte units: 9 gives 40960.
    return (uint64_t(U32(bytes, 0x118)) + 1) * 4096;
}

uint64_t GetOneNoteSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0,
                 {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D, 0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3}) ||
        !Has(bytes, 0xC4, 4))
        return SIZE_UNKNOWN;
    return U32(bytes, 0xC4);
}

uint64_t GetPfxSize(FinderBytes bytes, const TypeScanContext* ctx) {
    // A DER SEQUENCE with a two-byte length, version 3, then the PKCS#7 data content type.
    if (ctx == nullptr || !Pattern(bytes, 0, {0x30, 0x82}) || !Pattern(bytes, 4, {0x02, 0x01, 0x03, 0x30, 0x82}) ||
        !Pattern(bytes, 11, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}))
        return SIZE_UNKNOWN;
    // The two-byte length counts only the content, so the 4 bytes of tag and length are added:
    // 0x0A00 gives 2564.
    return uint64_t(Be16At(bytes, 2)) + 4;
}

uint64_t GetPstSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "!BDN") || !Text(bytes, 8, "SM") || !Pattern(bytes, 14, {1, 1}) || !Has(bytes, 0xC0, 0))
        return SIZE_REJECT;
    // The eight bytes at 16 must be zero.
    if (U32(bytes, 16) != 0 || U32(bytes, 20) != 0) return SIZE_REJECT;
    uint64_t length = 0;
    // The field at 10 picks the length's place: 32 bits at 0xA8 or 64 bits at 0xB8, both ending by
    // 0xC0, which is checked above.
    switch (U16(bytes, 10)) {
        case 14:
        case 15:  // ANSI
            length = U32(bytes, 0xA8);
            break;
        case 23:  // Unicode
            length = U64(bytes, 0xB8);
            break;
        default:
            return SIZE_REJECT;
    }
    // A length above PST_MAX is reported as unknown, not rejected.
    return length > PST_MAX ? SIZE_UNKNOWN : length;
}

uint64_t GetQbbSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {0x45, 0x86, 0, 0, 0x06, 0, 0x02, 0, 0x01, 0}) || !Has(bytes, 0x37, 4)) return SIZE_UNKNOWN;
    return U32(bytes, 0x37);
}

uint64_t GetQbwSize(FinderBytes bytes) {
    if (!Pattern(bytes, 4, {'V', 0, 0, 0}) || !Text(bytes, 0x60, "MAUI")) return SIZE_UNKNOWN;
    // The 32-bit value at 0x34 plus one, in 1024-byte units: 3 gives 4096.
    return (uint64_t(U32(bytes, 0x34)) + 1) * 1024;
}

uint64_t GetUrlCacheSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "Client UrlCache MMF Ver 5.2") || !Pattern(bytes, 27, {0}) || !Has(bytes, 0x1C, 4))
        return SIZE_UNKNOWN;
    return U32(bytes, 0x1C);
}

uint64_t GetWpdSize(FinderBytes bytes) {
    // Once bytes 20 to 23 are present, their 32-bit value is returned as the size.
    return Has(bytes, 20, 4) ? U32(bytes, 20) : SIZE_UNKNOWN;
}
