// The text range of a Word 97-2003 document, taken from its WordDocument stream.
#include <algorithm>

#include "app/office/compound_file.h"
#include "app/office/office_text.h"
#include "engine/conversions.h"
#include "platform/bytes.h"

namespace {

// File Information Block fields at the stream's start.
constexpr size_t FIB_IDENT = 0x00;  // wIdent
constexpr size_t FIB_NFIB = 0x02;
constexpr size_t FIB_FC_MIN = 0x18;  // where the text starts
constexpr size_t FIB_FC_MAC = 0x1C;  // where it ends
constexpr size_t FIB_CSW = 0x20;
constexpr size_t FIB_CSLW = 0x3E;
constexpr size_t FIB_CB_RG_FC_LCB = 0x98;
constexpr size_t FIB_RG_FC_LCB = 0x9A;
constexpr uint16_t WORD_IDENT = 0xA5EC;

constexpr uint64_t BLOCK = 512;

struct FibVersion {
    uint16_t nFib;
    uint16_t cbRgFcLcb;
    uint16_t cswNew;  // 0 stands for any
};
constexpr FibVersion FIB_VERSIONS[] = {
    {0x00C1, 0x5D, 0}, {0x00D9, 0x6C, 2}, {0x0101, 0x88, 2}, {0x010C, 0xA4, 2}, {0x0112, 0xB7, 5},
};

// True when the FIB is one of the known versions with its own FcLcb count and cswNew.
bool FibIsKnown(std::span<const uint8_t> stream) {
    if (stream.size() < FIB_RG_FC_LCB) return false;
    const uint8_t* s = stream.data();
    if (Le16(s + FIB_IDENT) != WORD_IDENT || Le16(s + FIB_CSW) != 14 || Le16(s + FIB_CSLW) != 22) return false;
    const uint16_t cbRgFcLcb = Le16(s + FIB_CB_RG_FC_LCB);
    const uint64_t cswNewOffset = FIB_RG_FC_LCB + 8 * uint64_t(cbRgFcLcb);
    if (!FitsIn(cswNewOffset, 4, stream.size())) return false;
    // With a FibRgCswNew (cswNew not 0) the version is its nFibNew and cswNew must be the version's. Without one
    // the version is nFib; LibreOffice 7.4 writes nFib 257 so, with 257's FcLcb count and no FibRgCswNew.
    const uint16_t cswNew = Le16(s + cswNewOffset);
    const uint16_t version = cswNew != 0 ? Le16(s + cswNewOffset + 2) : Le16(s + FIB_NFIB);
    for (const FibVersion& v : FIB_VERSIONS)
        if (v.nFib == version) return v.cbRgFcLcb == cbRgFcLcb && (cswNew == 0 || v.cswNew == 0 || v.cswNew == cswNew);
    return false;
}

// One block of the text range, classified by its byte pairs up to the first pair of two zero bytes: UTF-16 when a
// byte is 0x80 or more, or a non-zero byte, a zero byte and a non-zero byte follow one another; else 8-bit text
// (then plain ASCII). Taken up to its first zero character.
void AppendBlock(const uint8_t* block, uint64_t length, std::string* text) {
    bool utf16 = false;
    for (uint64_t i = 0; i + 1 < length && !utf16; i += 2) {
        const uint8_t a = block[i], b = block[i + 1];
        if (a == 0 && b == 0) break;
        utf16 = a >= 0x80 || b >= 0x80 || (a != 0 && b == 0 && i + 2 < length && block[i + 2] != 0);
    }
    if (utf16) {
        text->append(Utf16LeToUtf8(block, length / 2, true));
    } else {
        const uint8_t* end = std::find(block, block + length, uint8_t(0));
        text->append(reinterpret_cast<const char*>(block), size_t(end - block));
    }
}

}  // namespace

int ExtractWordDocText(std::span<const uint8_t> file, std::string* text) {
    CompoundFile cf;
    if (!cf.Open(file)) return 0;
    const auto stream = cf.ReadRootStream("WordDocument");
    if (!stream || !FibIsKnown(*stream)) return 0;
    const uint64_t fcMin = Le32(stream->data() + FIB_FC_MIN);
    const uint64_t fcMac = Le32(stream->data() + FIB_FC_MAC);
    if (fcMin > fcMac || fcMac > stream->size()) return 0;
    // The text range [fcMin, fcMac) in blocks of 512 bytes; the last one ends at fcMac.
    for (uint64_t pos = fcMin; pos < fcMac; pos += BLOCK)
        AppendBlock(stream->data() + pos, std::min(BLOCK, fcMac - pos), text);
    return 0;
}
