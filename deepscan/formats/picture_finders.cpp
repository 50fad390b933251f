// Size finders of pictures, drawings and camera-raw files.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

// A fixed length guess, given only within a scan (a context) and when the test holds.
uint64_t Guess(const TypeScanContext* ctx, bool test, uint64_t length) {
    return ctx != nullptr && test ? length : SIZE_UNKNOWN;
}

constexpr uint64_t BMP_MAX_SIZE = 0x1400000;  // 20 MiB
constexpr uint64_t BMP_FILE_HEADER = 14;

}  // namespace

bool BmpHeaderPlausible(FinderBytes bytes) {
    // The file header ("BM", size, two reserved zeros, the pixels' offset), then one of the info headers
    // Windows and OS/2 define: BITMAPCOREHEADER (12), BITMAPINFOHEADER (40), its V2 (52) and V3 (56) extensions,
    // OS/2's BITMAPINFOHEADER2 (64), BITMAPV4HEADER (108) and BITMAPV5HEADER (124). Then one plane, a bit count
    // Windows draws, and pixels after the headers but inside the file.
    if (!Has(bytes, 0, BMP_FILE_HEADER + 16) || U32(bytes, 6) != 0) return false;
    const uint32_t header = U32(bytes, 14);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 64 && header != 108 && header != 124)
        return false;
    const bool core = header == 12;
    const uint32_t planes = core ? U16(bytes, 22) : U16(bytes, 26);
    const uint32_t bits = core ? U16(bytes, 24) : U16(bytes, 28);
    if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) return false;
    const uint64_t size = U32(bytes, 2), pixels = U32(bytes, 10);
    return pixels >= BMP_FILE_HEADER + header && pixels < size;
}

uint64_t GetBmpSize(FinderBytes bytes) {
    if (!BmpHeaderPlausible(bytes)) return SIZE_REJECT;
    const uint32_t size = U32(bytes, 2);
    return size <= BMP_MAX_SIZE ? size : SIZE_REJECT;
}

uint64_t GetDjvuSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "AT&TFORM") || !Has(bytes, 8, 4)) return SIZE_UNKNOWN;
    return uint64_t(Be32At(bytes, 8)) + 12;
}

uint64_t GetDpxSize(FinderBytes bytes) {
    if (!Pattern(bytes, 8, {'V', '1', '.', '0', 0, 0, 0, 0}) || !Has(bytes, 16, 4)) return SIZE_UNKNOWN;
    if (Text(bytes, 0, "SDPX")) return Be32At(bytes, 16);
    if (Text(bytes, 0, "XPDS")) return U32(bytes, 16);
    return SIZE_UNKNOWN;
}

uint64_t GetDwgSize(FinderBytes bytes, const TypeScanContext* ctx) {
    bool test = false;
    for (const char* version : {"AC1012", "AC1013", "AC1014", "AC1015"})
        test = test || (Text(bytes, 0, version) && Pattern(bytes, 6, {0, 0, 0, 0, 0}));
    return Guess(ctx, test, GUESS_10_MIB);
}

uint64_t GetDrwSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "#UGC:2 DRAWING"), GUESS_10_MIB);
}

uint64_t GetEmfSize(FinderBytes bytes) {
    if (!Has(bytes, 0, 52) || U32(bytes, 0) != 1 || !Text(bytes, 40, " EMF")) return SIZE_UNKNOWN;
    return U32(bytes, 48);
}

uint64_t GetFh5Size(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {'A', 'G', 'D', '1', 0xBE, 0xB8, 0xBB, 0xCE}) || !Has(bytes, 8, 4)) return SIZE_UNKNOWN;
    return Be32At(bytes, 8);
}

uint64_t GetIcoSize(FinderBytes bytes) {
    // One image only, with a square size of 16 pixels or more (a width byte of 0 means 256 and is refused).
    if (!Has(bytes, 0, 22)) return SIZE_REJECT;
    if (U16(bytes, 0) != 0 || U16(bytes, 2) != 1 || U16(bytes, 4) != 1) return SIZE_REJECT;
    if (U8(bytes, 9) != 0x00 && U8(bytes, 9) != 0xFF) return SIZE_REJECT;
    if (U16(bytes, 10) > 1) return SIZE_REJECT;
    if (U8(bytes, 6) != U8(bytes, 7) || U8(bytes, 6) < 16) return SIZE_REJECT;
    return uint64_t(U32(bytes, 18)) + U32(bytes, 14);
}

uint64_t GetJngSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Pattern(bytes, 0, {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), GUESS_10_MIB);
}

uint64_t GetMngSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Pattern(bytes, 0, {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), GUESS_10_MIB);
}

uint64_t GetPspSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "Paint Shop Pro Image File"), GUESS_10_MIB);
}

uint64_t GetRdcSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "DSC-Image"), GUESS_30_MIB);
}

uint64_t GetSkdSize(FinderBytes bytes) {
    return Text(bytes, 0, "AutoSketch drawing database\r\n") ? GUESS_30_MIB : SIZE_UNKNOWN;
}

uint64_t GetSitSize(FinderBytes bytes) {
    return Text(bytes, 0, "7100 3.3D 7100") ? GUESS_30_MIB : SIZE_UNKNOWN;
}

uint64_t GetStlSize(FinderBytes bytes) {
    // A binary STL whose 80-byte header starts "solid " and ends in blanks: 50 bytes per facet after 84.
    if (!Text(bytes, 0, "solid ") || !Text(bytes, 64, "                ") || !Has(bytes, 80, 4)) return SIZE_UNKNOWN;
    return uint64_t(U32(bytes, 80)) * 50 + 84;
}

uint64_t GetXvSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "P7 332\n"), GUESS_30_MIB);
}

uint64_t GetCrwSize(FinderBytes bytes, const TypeScanContext* ctx) {
    const bool order = Text(bytes, 0, "II") || Text(bytes, 0, "MM");
    return Guess(ctx, order && Text(bytes, 6, "HEAPCCDR"), GUESS_30_MIB);
}

uint64_t GetMrwSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {0, 'M', 'R', 'M'}) || !Pattern(bytes, 8, {0, 'P', 'R', 'D'}) || !Has(bytes, 0, 33))
        return SIZE_UNKNOWN;
    // The header block, then the raw data: width x height x bits per sample, in whole bytes.
    const uint64_t bits = uint64_t(Be16At(bytes, 24)) * Be16At(bytes, 26) * U8(bytes, 32);
    return uint64_t(Be32At(bytes, 4)) + 8 + (bits + 7) / 8;
}

uint64_t GetOrfSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "IIRO") || Text(bytes, 0, "IIRS"), GUESS_30_MIB);
}

uint64_t GetRafSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "FUJIFILM"), GUESS_30_MIB);
}
