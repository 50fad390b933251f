// Size finders of archives.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

constexpr uint64_t SEVEN_ZIP_START_HEADER = 32;  // signature header before the packed streams
constexpr uint16_t ARJ_MAX_BASIC_HEADER = 0xA28;
constexpr uint8_t ARJ_MAIN_HEADER = 2;
constexpr uint8_t ARJ_FLAG_GARBLED = 0x01;
constexpr uint8_t ARJ_FLAG_ARCHIVE_SIZE = 0x40;  // the main header carries the archive's size at 20
constexpr uint16_t CAB_VERSION_1_3 = 0x0103;

}  // namespace

uint64_t Get7zSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}) || !Has(bytes, 12, 16)) return SIZE_UNKNOWN;
    // Start header, packed streams, then the next header: every sum checked, an overflow is not a 7z.
    uint64_t end = 0;
    const bool ok = CheckedAdd(U64(bytes, 12), U64(bytes, 20), &end) && CheckedAdd(end, SEVEN_ZIP_START_HEADER, &end);
    return LengthOrReject(ok, end);
}

uint64_t GetArjSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {0x60, 0xEA}) || !Has(bytes, 0, 24)) return SIZE_UNKNOWN;
    if (U16(bytes, 2) > ARJ_MAX_BASIC_HEADER || U8(bytes, 6) > U8(bytes, 5)) return SIZE_UNKNOWN;
    const uint8_t flags = U8(bytes, 8);
    if ((flags & ARJ_FLAG_GARBLED) != 0 || U8(bytes, 10) != ARJ_MAIN_HEADER) return SIZE_UNKNOWN;
    return (flags & ARJ_FLAG_ARCHIVE_SIZE) != 0 ? U32(bytes, 20) : SIZE_UNKNOWN;
}

uint64_t GetCabSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "MSCF") || !Has(bytes, 24, 2) || U16(bytes, 24) != CAB_VERSION_1_3) return SIZE_UNKNOWN;
    return U32(bytes, 8);
}

uint64_t GetChmSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {'I', 'T', 'S', 'F', 3, 0, 0, 0, 0x60, 0, 0, 0, 1, 0, 0, 0}) || !Has(bytes, 0x68, 4))
        return SIZE_UNKNOWN;
    return U32(bytes, 0x68);  // the low half of the file length
}

uint64_t GetXptSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "XPCOM\nTypeLib\r\n\x1A") || !Has(bytes, 20, 4)) return SIZE_UNKNOWN;
    return Be32At(bytes, 20);
}
