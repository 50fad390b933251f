// Size walkers of JPEG, GIF and PNG pictures and Photoshop documents.
#include <algorithm>
#include <cstring>

#include "deepscan/formats/size_walkers.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

const FileTypeCode JPG = MakeFileTypeCode("jpg");

constexpr uint8_t JPEG_SOI = 0xD8;
constexpr uint8_t JPEG_EOI = 0xD9;
constexpr uint8_t JPEG_SOS = 0xDA;
constexpr uint8_t JPEG_FILL = 0xFF;

bool IsStartOfFrame(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// A start-of-frame segment: checks the components and estimates the entropy-coded bytes from the height.
uint64_t JpegFrame(WalkerBytes data, TypeScanContext& ctx) {
    if (!Has(data, 0, 10)) return SIZE_UNKNOWN;
    const uint8_t components = U8(data, 9);
    if (components != 1 && components != 3) return SIZE_REJECT;
    if (!Has(data, 10, 3u * components)) return SIZE_UNKNOWN;
    for (uint8_t c = 0; c < components; ++c) {
        const uint8_t id = U8(data, 10 + 3 * c);
        const uint8_t sampling = U8(data, 11 + 3 * c);
        if (id < 1 || id > 3) return SIZE_REJECT;
        if (c == 0 && ((sampling >> 4) == 0 || (sampling & 0x0F) == 0)) return SIZE_REJECT;
        if (c > 0 && sampling != 0x11) return SIZE_REJECT;
    }
    // Rows rounded up to whole MCU rows (8 x the vertical factor), in 32 bits: a 16-bit count wraps above
    // 65,528 rows. The estimate is four bytes per pixel of a square on the longer side: on the height alone a
    // panorama or a banner, much wider than tall, would be cut short.
    const uint32_t mcuRows = 8u * (U8(data, 11) & 0x0F);
    const uint32_t height = Be16At(data, 5);
    const uint32_t rows = height % mcuRows == 0 ? height : (height / mcuRows + 1) * mcuRows;
    const uint32_t side = std::max<uint32_t>(rows, Be16At(data, 7));
    ctx.jpegRemaining = uint64_t(side) * side * 4 + 2;
    return SizeStep(uint64_t(Be16At(data, 2)) + 2);
}

// Entropy-coded data: on to the next FF within what the estimate still expects.
uint64_t JpegEntropy(WalkerBytes data, TypeScanContext& ctx) {
    const uint64_t available = std::min<uint64_t>(ctx.bytesAvailable, data.size());
    const uint64_t n = std::min(available, ctx.jpegRemaining);
    if (n <= 1) return SizeStep(n);
    const uint8_t* found = static_cast<const uint8_t*>(std::memchr(data.data() + 1, 0xFF, n - 1));
    if (found != nullptr) {
        const uint64_t i = uint64_t(found - data.data());
        ctx.jpegRemaining -= i;
        return SizeStep(i);
    }
    ctx.jpegRemaining -= n;
    if (ctx.jpegRemaining < 2) return n + ctx.jpegRemaining;
    return SizeStep(n);
}

constexpr uint64_t GIF_SCREEN_DESCRIPTOR_END = 13;
constexpr uint8_t GIF_TRAILER = 0x3B;
constexpr uint8_t GIF_IMAGE = 0x2C;
constexpr uint8_t GIF_EXTENSION = 0x21;

uint64_t ColourTableBytes(uint8_t packed) {
    return (packed & 0x80) != 0 ? 3u << ((packed & 7) + 1) : 0;
}

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t PNG_MAX_CHUNK = 0x10000000;  // 256 MiB

bool IsAsciiLetter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

uint64_t WalkJpegSegment(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr || !Has(data, 0, 2)) return SIZE_UNKNOWN;
    // A second start-of-image marker inside a candidate: a new picture begins here; the scanner ends this
    // candidate where it stands and searches again from here. The marker must be a real FF D8: a blind step
    // through entropy-coded data may land anywhere, and any byte followed by D8 is not a new picture.
    if (ctx->currentPosition != ctx->startPosition && ctx->header != nullptr && U8(data, 0) == 0xFF &&
        U8(data, 1) == JPEG_SOI) {
        ctx->startPosition = ctx->currentPosition;
        ctx->startToken = ctx->positionToken;
        ctx->state = SCAN_STATE_RESTART;
        return SIZE_UNKNOWN;
    }
    if (U8(data, 0) == 0xFF) {
        const uint8_t marker = U8(data, 1);
        if (marker == JPEG_EOI) return 2;
        if (ctx->state != SCAN_STATE_JPEG_ENTROPY) {
            if (marker == JPEG_SOI) {
                ctx->walkerCode = JPG;
                return SizeStep(2);
            }
            if (marker == JPEG_FILL) return SizeStep(1);
            if (IsStartOfFrame(marker)) return JpegFrame(data, *ctx);
            if (marker >= 0xC0 && marker <= 0xFE) {
                if (!Has(data, 2, 2)) return SIZE_UNKNOWN;
                if (marker == JPEG_SOS && ctx->jpegRemaining != 0) ctx->state = SCAN_STATE_JPEG_ENTROPY;
                return SizeStep(uint64_t(Be16At(data, 2)) + 2);
            }
        }
    }
    // Before its entropy-coded data a JPEG is a chain of marker segments: anything else here (a segment length
    // that led astray, random bytes after FF D8 FF) is no picture.
    if (ctx->state != SCAN_STATE_JPEG_ENTROPY) return SIZE_REJECT;
    return JpegEntropy(data, *ctx);
}

uint64_t WalkGifBlock(WalkerBytes data) {
    if (!Has(data, 0, 1)) return SIZE_UNKNOWN;
    uint64_t p = 0;
    if (Text(data, 0, "GIF8") && Has(data, 0, 11) && (U8(data, 4) == '9' || U8(data, 4) == '7') && U8(data, 5) == 'a') {
        p = GIF_SCREEN_DESCRIPTOR_END + ColourTableBytes(U8(data, 10));
    } else if (U8(data, 0) == 0) {
        p = 1;  // a block terminator: the next block follows
    } else {
        return SizeStep(uint64_t(U8(data, 0)) + 1);  // a data sub-block
    }
    if (!Has(data, p, 1)) return SIZE_UNKNOWN;
    switch (U8(data, p)) {
        case GIF_TRAILER:
            return p + 1;
        case GIF_IMAGE:
            // The image descriptor, its local colour table, and the LZW code size byte before the sub-blocks.
            if (!Has(data, p + 9, 1)) return SIZE_UNKNOWN;
            return SizeStep(p + 11 + ColourTableBytes(U8(data, p + 9)));
        case GIF_EXTENSION: {
            if (!Has(data, p + 1, 2)) return SIZE_UNKNOWN;
            const uint8_t label = U8(data, p + 1);
            if (label != 0xFF && label != 0xFE && label != 0x01 && label != 0xF9) return SIZE_REJECT;
            return SizeStep(p + 3 + U8(data, p + 2));
        }
        default:
            return SIZE_REJECT;
    }
}

uint64_t WalkPngChunk(WalkerBytes data) {
    uint64_t at = 0;
    if (Has(data, 0, 8) && std::memcmp(data.data(), PNG_SIGNATURE, 8) == 0) at = 8;
    if (!Has(data, at, 12)) return SIZE_UNKNOWN;
    const uint32_t length = Be32At(data, at);
    if (Text(data, at + 4, "IEND")) {
        if (length != 0 || !Pattern(data, at + 8, {0xAE, 0x42, 0x60, 0x82})) return SIZE_REJECT;
        return at + 12;
    }
    // Any chunk type of four ASCII letters: the ancillary chunks of today's writers (sRGB, iCCP, iTXt, eXIf,
    // acTL...) are as much part of the file as the ones of the first PNG version.
    for (uint64_t i = 4; i < 8; ++i)
        if (!IsAsciiLetter(U8(data, at + i))) return SIZE_REJECT;
    const uint64_t distance = uint64_t(length) + 12 + at;
    if ((length & 0x80000000u) != 0 || distance > PNG_MAX_CHUNK) return SIZE_REJECT;
    return SizeStep(distance);
}

namespace {

// Photoshop (PSD, and PSB for large documents): a 26-byte header (version, channels, height, width, depth, colour
// mode), then four sections in order: colour-mode data, image resources (a 32-bit length each), layer and mask
// information (a 32-bit length, 64-bit in PSB), and the merged image data, which runs to the file's end.
constexpr uint64_t PSD_HEADER = 26;
constexpr uint16_t PSD_VERSION = 1, PSB_VERSION = 2;
constexpr uint32_t PSD_MAX_CHANNELS = 56;
constexpr uint32_t PSD_MAX_SIDE = 30000, PSB_MAX_SIDE = 300000;
enum PsdPhase : uint32_t { PSD_COLOUR_MODE = 0, PSD_RESOURCES = 1, PSD_LAYERS = 2, PSD_IMAGE = 3 };
enum PsdCompression : uint16_t { PSD_RAW = 0, PSD_RLE = 1, PSD_ZIP = 2, PSD_ZIP_PREDICTED = 3 };

struct PsdHeader {
    bool big = false;  // PSB
    uint64_t channels = 0, height = 0, width = 0, depth = 0;
};

bool ReadPsdHeader(WalkerBytes b, PsdHeader* h) {
    if (!Text(b, 0, "8BPS") || !Has(b, 0, PSD_HEADER)) return false;
    const uint16_t version = Be16At(b, 4);
    if ((version != PSD_VERSION && version != PSB_VERSION) || !Pattern(b, 6, {0, 0, 0, 0, 0, 0})) return false;
    h->big = version == PSB_VERSION;
    h->channels = Be16At(b, 12);
    h->height = Be32At(b, 14);
    h->width = Be32At(b, 18);
    h->depth = Be16At(b, 22);
    const uint16_t mode = Be16At(b, 24);
    const uint64_t side = h->big ? PSB_MAX_SIDE : PSD_MAX_SIDE;
    return h->channels >= 1 && h->channels <= PSD_MAX_CHANNELS && h->height >= 1 && h->height <= side &&
           h->width >= 1 && h->width <= side && (h->depth == 1 || h->depth == 8 || h->depth == 16 || h->depth == 32) &&
           mode <= 9 && mode != 5 && mode != 6;
}

}  // namespace

uint64_t WalkPsdSection(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr || ctx->header == nullptr) return SIZE_UNKNOWN;
    PsdHeader h;
    if (!ReadPsdHeader(WalkerBytes(ctx->header, ctx->headerLength), &h)) return SIZE_REJECT;
    WalkerMemo& memo = ctx->memo;
    if (ctx->currentPosition == ctx->startPosition) {
        memo = WalkerMemo{};
        return SizeStep(PSD_HEADER);
    }
    // Every section must hold together: a length that lands elsewhere is not a Photoshop file.
    switch (memo.phase) {
        case PSD_COLOUR_MODE:
        case PSD_RESOURCES: {
            if (!Has(data, 0, 4)) return SIZE_REJECT;
            const uint64_t length = Be32At(data, 0);
            // Resources are "8BIM" blocks (a few old writers used other signatures of four letters).
            if (memo.phase == PSD_RESOURCES && length != 0 && !Text(data, 4, "8BIM") && !Text(data, 4, "MeSa"))
                return SIZE_REJECT;
            ++memo.phase;
            return SizeStep(4 + length);
        }
        case PSD_LAYERS: {
            const uint64_t field = h.big ? 8 : 4;
            if (!Has(data, 0, field)) return SIZE_REJECT;
            uint64_t distance = 0;
            if (!CheckedAdd(field, h.big ? Be64At(data, 0) : Be32At(data, 0), &distance)) return SIZE_REJECT;
            memo.phase = PSD_IMAGE;
            return SizeStep(distance);
        }
        default:
            break;
    }
    // The merged image: raw planes, or RLE rows whose byte counts are listed first (one per row of each channel).
    if (!Has(data, 0, 2)) return SIZE_REJECT;
    const uint16_t compression = Be16At(data, 0);
    const uint64_t rows = h.channels * h.height;
    if (compression == PSD_RAW) {
        const uint64_t rowBytes = (h.width * h.depth + 7) / 8;
        uint64_t planes = 0;
        const bool ok = CheckedMul(rowBytes, rows, &planes);
        return LengthOrReject(ok, 2 + planes);
    }
    if (compression == PSD_RLE) {
        const uint64_t countBytes = h.big ? 4 : 2;
        const uint64_t table = 2 + rows * countBytes;
        if (!Has(data, 0, table)) {
            if (table > WANT_BYTES_LIMIT) return SIZE_REJECT;
            ctx->wantBytes = table;
            return SIZE_UNKNOWN;
        }
        uint64_t sum = table;
        for (uint64_t i = 0; i < rows; ++i) sum += h.big ? Be32At(data, 2 + 4 * i) : Be16At(data, 2 + 2 * i);
        return LengthOrReject(true, sum);
    }
    if (compression == PSD_ZIP || compression == PSD_ZIP_PREDICTED) {
        // A deflated image states no length: the file ends somewhere after here.
        ctx->lostStructure = true;
        return SizeStep(0);
    }
    return SIZE_REJECT;
}
