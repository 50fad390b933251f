// Size finders of audio and video files.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

// Without a scan context, a matching signature still yields SIZE_UNKNOWN; only with one is the
// fixed guess returned.
uint64_t Guess(const TypeScanContext* ctx, bool test, uint64_t length) {
    return ctx != nullptr && test ? length : SIZE_UNKNOWN;
}

constexpr uint32_t ANI_MIN_RIFF = 8;
constexpr uint32_t ANI_MAX_RIFF = 0x4000008;
constexpr uint32_t SWF_MIN = 8;
constexpr uint32_t SWF_MAX = 0x40000000;

// ASF header objects: the header object is 30 bytes, each object a 16-byte GUID and a 64-bit size.
constexpr uint64_t ASF_FIRST_OBJECT = 30;
constexpr uint64_t ASF_LAST_OBJECT = 0x3D0;
constexpr uint64_t ASF_MIN_OBJECT = 24;
constexpr uint64_t ASF_HEADER_BYTES = 1024;
constexpr uint8_t ASF_FILE_PROPERTIES[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

}  // namespace

uint64_t GetAiffSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "FORM") || !(Text(bytes, 8, "AIFF") || Text(bytes, 8, "AIFC"))) return SIZE_UNKNOWN;
    // The big-endian FORM chunk size counts the bytes after the 8-byte chunk header, so a field of
    // 1000 gives 1008.
    return uint64_t(Be32At(bytes, 4)) + 8;
}

uint64_t GetAniSize(FinderBytes bytes) {
    if (!Text(bytes, 0, "RIFF") || !Text(bytes, 8, "ACON")) return SIZE_REJECT;
    const uint32_t riff = U32(bytes, 4);
    // The little-endian RIFF size counts everything after "RIFF" and the size field, hence the
    // added 8.
    if (riff < ANI_MIN_RIFF || riff > ANI_MAX_RIFF) return SIZE_REJECT;
    return uint64_t(riff) + 8;
}

uint64_t GetAsfSize(FinderBytes bytes) {
    // The object count is the 32-bit field at 24, so 28 bytes must be at hand before it is read.
    if (!Has(bytes, 0, 28)) return SIZE_REJECT;
    const uint32_t count = U32(bytes, 24);
    if (count == 0) return SIZE_REJECT;
    // The file properties object must be among the header objects that lie within the first 1024 bytes.
    uint64_t offset = ASF_FIRST_OBJECT;
    for (uint32_t i = 0; i < count; ++i) {
        if (offset > ASF_LAST_OBJECT || !Has(bytes, offset, 24)) return SIZE_REJECT;
        const uint64_t size = U64(bytes, offset + 16);
        // Every object must end within the first 1024 bytes. The minimum of 24 also makes each
        // step advance, so the walk cannot loop on one offset.
        if (size < ASF_MIN_OBJECT || size > ASF_HEADER_BYTES - offset) return SIZE_REJECT;
        if (std::memcmp(bytes.data() + offset, ASF_FILE_PROPERTIES, 16) == 0) {
            if (!Has(bytes, offset + 40, 8)) return SIZE_REJECT;
            // Within the file properties object, the 64-bit file size sits at byte 40, after the
            // 16-byte GUID, the 8-byte object size and a further 16 bytes.
            return LengthOrReject(true, U64(bytes, offset + 40));
        }
        offset += size;
    }
    return SIZE_REJECT;
}

uint64_t GetFlacSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "fLaC"), GUESS_30_MIB);
}

uint64_t GetFlpSize(FinderBytes bytes) {
    if (!Pattern(bytes, 0, {'F', 'L', 'h', 'd', 6, 0, 0, 0}) || !Has(bytes, 18, 4)) return SIZE_UNKNOWN;
    // The 32-bit value at 18 counts the bytes after its own end (18 + 4 = 22).
    return uint64_t(U32(bytes, 18)) + 22;
}

uint64_t GetMidiSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "MThd"), GUESS_50_MIB);
}

uint64_t GetMkvSize(FinderBytes bytes) {
    if (!Text(bytes, 8, "matroska") || !Has(bytes, 0x20, 4)) return SIZE_UNKNOWN;
    // The big-endian size at 0x20 counts the bytes from 0x24, the end of that field.
    return uint64_t(Be32At(bytes, 0x20)) + 0x24;
}

uint64_t GetRa4Size(FinderBytes bytes) {
    if (!Pattern(bytes, 4, {0, 4}) || !Text(bytes, 8, "ra4") || !Has(bytes, 11, 4)) return SIZE_UNKNOWN;
    return uint64_t(Be32At(bytes, 11)) + 40;
}

uint64_t GetRnsSize(FinderBytes bytes, const TypeScanContext* ctx) {
    return Guess(ctx, Text(bytes, 0, "Propellerheads Reason Song File"), GUESS_30_MIB);
}

uint64_t GetSwfSize(FinderBytes bytes) {
    if (!Has(bytes, 4, 4)) return SIZE_REJECT;
    const uint32_t size = U32(bytes, 4);
    // The 32-bit field is the whole file length, header included, so nothing is added to it.
    return size >= SWF_MIN && size <= SWF_MAX ? size : SIZE_REJECT;
}

uint64_t GetVegSize(FinderBytes bytes) {
    // The little-endian value at 16 is returned as it stands, with no range check, so 0 passes
    // through.
    return Has(bytes, 16, 4) ? U32(bytes, 16) : SIZE_UNKNOWN;
}

uint64_t GetWavSize(FinderBytes bytes) {
    // Only the plain layout: a 16-byte format chunk with the data chunk right after it.
    if (!Text(bytes, 36, "data")) return SIZE_REJECT;
    // As in other RIFF files, the size field excludes the 8-byte "RIFF" header.
    return uint64_t(U32(bytes, 4)) + 8;
}
