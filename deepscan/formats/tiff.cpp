#include "deepscan/formats/tiff.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/bytes.h"

void TiffSizeStateDeleter::operator()(TiffSizeState* state) const {
    delete state;
}

namespace {

// TIFF tags the extent depends on.
constexpr uint16_t TAG_MAKE = 0x010F;
constexpr uint16_t TAG_STRIP_OFFSETS = 0x0111;
constexpr uint16_t TAG_STRIP_BYTE_COUNTS = 0x0117;
constexpr uint16_t TAG_SUB_IFDS = 0x014A;
constexpr uint16_t TAG_JPEG_OFFSET = 0x0201;  // JPEGInterchangeFormat
constexpr uint16_t TAG_JPEG_LENGTH = 0x0202;  // JPEGInterchangeFormatLength
constexpr uint16_t TAG_KODAK_IFD = 0x8290;
constexpr uint16_t TAG_EXIF_IFD = 0x8769;
constexpr uint16_t TAG_DNG_VERSION = 0xC612;

constexpr size_t ENTRY_BYTES = 12;     // tag u16, type u16, count u32, value or offset u32
constexpr size_t IFD_FRAME_BYTES = 6;  // entry count u16 before the entries, next-IFD offset u32 after them

// Bytes per element of a TIFF field type; types outside 1..12 count as bytes.
uint64_t ElementSize(uint16_t type) {
    switch (type) {
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
            return 8;
        default:
            return 1;
    }
}

template <bool BigEndian>
uint16_t Rd16(const uint8_t* p) {
    return BigEndian ? Be16(p) : Le16(p);
}
template <bool BigEndian>
uint32_t Rd32(const uint8_t* p) {
    return BigEndian ? Be32(p) : Le32(p);
}

// offset + length as an end of data; false when it overflows or passes what 32-bit offsets can address.
bool CheckedEnd(uint64_t offset, uint64_t length, uint64_t* end) {
    return CheckedAdd(offset, length, end) && *end <= TIFF_MAX_END;
}

struct CameraMake {
    std::string_view text;
    const char* code;
};
// Compared exactly, case and blanks included.
constexpr CameraMake CAMERA_MAKES[] = {
    {"PENTAX Corporation ", "pef"},
    {"PENTAX             ", "pef"},  // "PENTAX" and 13 blanks
    {"NIKON CORPORATION", "nef"},
    {"Kodak", "dcr"},
    {"SONY", "sr2"},
    {"SONY ", "arw"},
};

// A StripOffsets or StripByteCounts entry: one value per strip, SHORT or LONG, in the entry itself when they
// fit in its four bytes, else in an array at the entry's value.
struct StripField {
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0;
    const uint8_t* inlineBytes = nullptr;
};

// The values of a strip field, or nothing when they cannot be read: a type other than SHORT or LONG, or an
// array outside the bytes the scanner gave for this directory (those bytes start at the directory's offset).
template <bool BigEndian>
std::span<const uint8_t> StripValues(const StripField& f, const IfdNode& node, const TiffSizeState& state) {
    const uint64_t size = ElementSize(f.type);
    if ((f.type != 3 && f.type != 4) || f.count == 0 || f.inlineBytes == nullptr) return {};
    const uint64_t bytes = uint64_t(f.count) * size;
    if (bytes <= 4) return {f.inlineBytes, size_t(bytes)};
    if (f.value < node.offset || !FitsIn(f.value - node.offset, bytes, state.bytes.size())) return {};
    return state.bytes.subspan(f.value - node.offset, bytes);
}

template <bool BigEndian>
uint32_t StripValue(std::span<const uint8_t> values, uint16_t type, size_t i) {
    return type == 3 ? Rd16<BigEndian>(values.data() + 2 * i) : Rd32<BigEndian>(values.data() + 4 * i);
}

// The furthest end of the image strips: every strip's offset plus its byte count. Only the first value of each
// field would name an array's offset as if it were a strip, and measure a multi-strip file as some sum of its
// array offsets. Strips whose arrays cannot be read add nothing (the arrays' own ends are counted anyway).
// False for an end that overflows or passes 2^32.
template <bool BigEndian>
bool StripsEnd(const StripField& offsets, const StripField& counts, const IfdNode& node, const TiffSizeState& state,
               uint64_t* end) {
    *end = 0;
    if (offsets.count != counts.count) return true;
    const std::span<const uint8_t> o = StripValues<BigEndian>(offsets, node, state);
    const std::span<const uint8_t> c = StripValues<BigEndian>(counts, node, state);
    if (o.empty() || c.empty()) return true;
    for (size_t i = 0; i < offsets.count; ++i) {
        const uint32_t length = StripValue<BigEndian>(c, counts.type, i);
        if (length == 0) continue;
        uint64_t stripEnd = 0;
        if (!CheckedEnd(StripValue<BigEndian>(o, offsets.type, i), length, &stripEnd)) return false;
        *end = std::max(*end, stripEnd);
    }
    return true;
}

template <bool BigEndian>
uint64_t ParseIfdEntries(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count,
                         FileTypeCode* walkerCode, TiffSizeState& state) {
    if (!entries.data() || !walkerCode) return SIZE_REJECT;
    if (node.depth > TIFF_MAX_DEPTH) return 0;
    // A crafted file can chain and nest directories far beyond any camera's; past the budget the parse ends.
    if (state.ifdCount >= TIFF_MAX_IFDS) return 0;
    ++state.ifdCount;

    // Read only the entries that are there; the next-IFD offset only when it is there too.
    size_t n = count;
    if (n * ENTRY_BYTES > entries.size()) n = entries.size() / ENTRY_BYTES;
    const bool hasNext = FitsIn(n * ENTRY_BYTES, 4, entries.size());

    uint64_t largest = 0;
    StripField stripOffsets, stripCounts;
    uint32_t jpegOffset = 0, jpegLength = 0;
    const bool mayNest = node.depth < TIFF_MAX_DEPTH;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + i * ENTRY_BYTES;
        const uint16_t tag = Rd16<BigEndian>(e);
        const uint16_t type = Rd16<BigEndian>(e + 2);
        const uint32_t valueCount = Rd32<BigEndian>(e + 4);
        const uint32_t value = Rd32<BigEndian>(e + 8);  // read as 32 bits whatever the type

        uint64_t dataSize = 0;
        if (!CheckedMul(valueCount, ElementSize(type), &dataSize)) return SIZE_REJECT;
        if (dataSize > 4) {  // the data lies at value
            uint64_t end = 0;
            if (!CheckedEnd(value, dataSize, &end)) return SIZE_REJECT;
            largest = std::max(largest, end);
        }

        switch (tag) {
            case TAG_MAKE:
                if (dataSize > 4 && valueCount < TIFF_MAX_ARRAY)
                    InsertIfdNode(state, {value, valueCount, 0, IFD_NODE_MAKER_TEXT});
                break;
            case TAG_STRIP_OFFSETS:
                stripOffsets = {type, valueCount, value, e + 8};
                break;
            case TAG_STRIP_BYTE_COUNTS:
                stripCounts = {type, valueCount, value, e + 8};
                break;
            case TAG_JPEG_OFFSET:
                jpegOffset = value;
                break;
            case TAG_JPEG_LENGTH:
                jpegLength = value;
                break;
            case TAG_SUB_IFDS:
            case TAG_EXIF_IFD:
            case TAG_KODAK_IFD:
                if (!mayNest) break;
                if (dataSize == 4)
                    InsertIfdNode(state, {value, TIFF_IFD_BYTES, node.depth + 1, IFD_NODE_IFD});
                else if (dataSize > 4 && valueCount < TIFF_MAX_ARRAY)
                    InsertIfdNode(state, {value, 4 * valueCount, node.depth + 1, IFD_NODE_ARRAY});
                break;
            case TAG_DNG_VERSION:
                *walkerCode = MakeFileTypeCode("dng");
                break;
            default:
                break;
        }
    }

    uint64_t end = 0;
    if (!StripsEnd<BigEndian>(stripOffsets, stripCounts, node, state, &end)) return SIZE_REJECT;
    largest = std::max(largest, end);
    if (jpegLength != 0) {
        if (!CheckedEnd(jpegOffset, jpegLength, &end)) return SIZE_REJECT;
        largest = std::max(largest, end);
    }

    if (hasNext && mayNest) {
        const uint32_t next = Rd32<BigEndian>(entries.data() + n * ENTRY_BYTES);
        if (next >= 8) InsertIfdNode(state, {next, TIFF_IFD_BYTES, node.depth + 1, IFD_NODE_IFD});
    }
    return largest;
}

}  // namespace

bool InsertIfdNode(TiffSizeState& state, const IfdNode& node) {
    auto it = std::lower_bound(state.queuedOffsets.begin(), state.queuedOffsets.end(), node.offset);
    if (it != state.queuedOffsets.end() && *it == node.offset) return false;  // a loop, or a shared directory
    if (state.queuedOffsets.size() >= TIFF_MAX_NODES) return false;
    state.queuedOffsets.insert(it, node.offset);
    state.pending.push_back(node);
    return true;
}

bool SelectNextIfdNode(TiffSizeState& state) {
    if (state.pending.empty()) return false;
    // Ascending offsets let a scanner move mostly forward through the disk. Offsets are unique (InsertIfdNode).
    auto it = std::min_element(state.pending.begin(), state.pending.end(),
                               [](const IfdNode& a, const IfdNode& b) { return a.offset < b.offset; });
    state.current = *it;
    state.pending.erase(it);
    state.pieceOffset = state.current->offset;
    return true;
}

uint64_t ParseTiffIfdMotorola(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count,
                              FileTypeCode* walkerCode, TiffSizeState& state) {
    return ParseIfdEntries<true>(entries, node, count, walkerCode, state);
}

uint64_t ParseTiffIfdIntel(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count,
                           FileTypeCode* walkerCode, TiffSizeState& state) {
    return ParseIfdEntries<false>(entries, node, count, walkerCode, state);
}

uint64_t ParseTiffIfd(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count, FileTypeCode* walkerCode,
                      TiffSizeState& state) {
    switch (state.byteOrder) {
        case 0:
            return ParseTiffIfdMotorola(entries, node, count, walkerCode, state);
        case 1:
            return ParseTiffIfdIntel(entries, node, count, walkerCode, state);
        default:
            return SIZE_REJECT;
    }
}

uint64_t TiffSizeStart(std::span<const uint8_t> bytes, TypeScanContext* ctx) {
    if (!ctx) return SIZE_REJECT;
    if (!bytes.data() || bytes.empty()) {
        ctx->state = SCAN_STATE_DONE;
        return SIZE_REJECT;
    }
    static constexpr uint8_t INTEL[4] = {'I', 'I', '*', 0};
    static constexpr uint8_t MOTOROLA[4] = {'M', 'M', 0, '*'};
    const bool intel = bytes.size() >= 8 && std::memcmp(bytes.data(), INTEL, 4) == 0;
    const bool motorola = bytes.size() >= 8 && std::memcmp(bytes.data(), MOTOROLA, 4) == 0;
    if (!intel && !motorola) {
        ctx->state = SCAN_STATE_REJECTED;
        return ctx->sizeSoFar;
    }
    if (bytes.size() >= 11 && bytes[8] == 'C' && bytes[9] == 'R' && bytes[10] == 2)
        ctx->walkerCode = MakeFileTypeCode("cr2");

    ctx->tiff.reset(new TiffSizeState);
    TiffSizeState& state = *ctx->tiff;
    state.byteOrder = intel ? 1 : 0;
    ctx->sizeSoFar = 8;
    const uint32_t first = intel ? Le32(bytes.data() + 4) : Be32(bytes.data() + 4);
    InsertIfdNode(state, {first, TIFF_IFD_BYTES, 1, IFD_NODE_IFD});
    ctx->state = SCAN_STATE_TIFF_PENDING;
    return ctx->sizeSoFar;
}

uint64_t TiffSizeStep(TypeScanContext* ctx, const uint8_t* header) {
    if (!ctx) return SIZE_REJECT;
    if (!ctx->tiff || !header || !ctx->tiff->current) {
        ctx->state = SCAN_STATE_DONE;
        return SIZE_REJECT;
    }
    TiffSizeState& state = *ctx->tiff;
    const IfdNode node = *state.current;
    state.current.reset();
    const std::span<const uint8_t> bytes = state.bytes;
    const bool bigEndian = state.byteOrder == 0;

    uint64_t result = 0;
    switch (node.kind) {
        case IFD_NODE_ARRAY: {
            const size_t n = std::min<size_t>(node.length, bytes.size()) / 4;
            if (node.depth < TIFF_MAX_DEPTH)
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* p = bytes.data() + 4 * i;
                    const uint32_t offset = bigEndian ? Be32(p) : Le32(p);
                    InsertIfdNode(state, {offset, TIFF_IFD_BYTES, node.depth + 1, IFD_NODE_IFD});
                }
            break;
        }
        case IFD_NODE_IFD: {
            uint16_t count = 0;
            if (bytes.size() >= IFD_FRAME_BYTES) {
                count = bigEndian ? Be16(bytes.data()) : Le16(bytes.data());
                if (IFD_FRAME_BYTES + ENTRY_BYTES * count > bytes.size())
                    count = uint16_t((bytes.size() - IFD_FRAME_BYTES) / ENTRY_BYTES);
            }
            const uint64_t answer =
                bytes.size() >= 2 ? ParseTiffIfd(bytes.subspan(2), node, count, &ctx->walkerCode, state) : 0;
            if (answer == SIZE_REJECT) {
                ctx->state = SCAN_STATE_REJECTED;
                return SIZE_REJECT;
            }
            if (answer == 0) {  // nothing found: the parse ends with the size so far
                ctx->state = SCAN_STATE_DONE;
                return 0;
            }
            ctx->sizeSoFar = std::max(ctx->sizeSoFar, answer);
            result = answer;
            break;
        }
        case IFD_NODE_MAKER_TEXT: {
            const size_t n = std::min<size_t>({node.length, TIFF_MAX_MAKER_TEXT, bytes.size()});
            std::string_view text(reinterpret_cast<const char*>(bytes.data()), n);
            text = text.substr(0, text.find('\0'));
            for (const CameraMake& make : CAMERA_MAKES)
                if (text == make.text) ctx->walkerCode = MakeFileTypeCode(make.code);
            result = uint64_t(node.offset) + node.length;
            break;
        }
        default:
            ctx->state = SCAN_STATE_DONE;
            return 0;
    }

    if (state.pending.empty()) {
        ctx->state = SCAN_STATE_DONE;
        return 0;
    }
    ctx->state = SCAN_STATE_TIFF_PENDING;
    return result;
}

TiffMeasurement MeasureTiff(std::span<const uint8_t> file, size_t maxPieceBytes) {
    TiffMeasurement out;
    TypeScanContext ctx;
    const uint32_t headerLength = uint32_t(std::min<size_t>(file.size(), std::numeric_limits<uint32_t>::max()));
    InitTypeScanContext(ctx, file.data(), headerLength);
    ctx.walkerCode = MakeFileTypeCode("tif");  // what the signature rows set before the call

    const uint64_t first = TiffSizeStart(file, &ctx);
    if (first == SIZE_REJECT || ctx.state == SCAN_STATE_REJECTED) return out;

    // Every step consumes one queued piece and at most TIFF_MAX_NODES are ever queued, so this ends.
    while (IsTiffPendingState(ctx.state) && SelectNextIfdNode(*ctx.tiff)) {
        TiffSizeState& state = *ctx.tiff;
        if (state.pieceOffset >= file.size()) {  // a piece the file cannot supply; the others still count
            state.current.reset();
            continue;
        }
        state.bytes = file.subspan(state.pieceOffset);
        if (state.bytes.size() > maxPieceBytes) state.bytes = state.bytes.first(maxPieceBytes);
        TiffSizeStep(&ctx, file.data());
        ++out.steps;
        if (ctx.state == SCAN_STATE_REJECTED) {
            out.ifdsParsed = ctx.tiff->ifdCount;
            return out;
        }
    }
    out.ifdsParsed = ctx.tiff->ifdCount;
    out.code = ctx.walkerCode;
    out.length = ctx.sizeSoFar;
    ReleaseTypeScanContext(ctx);
    return out;
}
