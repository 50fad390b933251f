// Size walkers of audio and video: MPEG transport streams, MPEG audio frames, RealMedia chunks, QuickTime
// (MP4, MOV, 3GP) atoms, FLV tags, Ogg pages and Matroska (MKV, WebM) elements.
#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

#include "deepscan/formats/size_walkers.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

const FileTypeCode MTS = MakeFileTypeCode("mts");

constexpr uint8_t TS_SYNC = 0x47;
constexpr uint64_t TS_SYNC_WINDOW = 212;  // the first sync byte lies within this many bytes
constexpr uint64_t TS_PACKET_STRIDES[] = {188, 192, 204, 208, 212};
constexpr uint64_t TS_TAIL = 212;  // the length taken for the last packet of a chain
constexpr uint64_t TS_CHECK_BYTES = 1024;

// The distance to the next packet of a chain from the packet at pos, or 0 when none follows.
uint64_t NextPacket(WalkerBytes bytes, uint64_t pos) {
    for (uint64_t stride : TS_PACKET_STRIDES)
        if (Has(bytes, pos + stride, 1) && U8(bytes, pos + stride) == TS_SYNC) return stride;
    return 0;
}

// The first sync byte's offset in checked, or SIZE_REJECT when none lies within the window.
uint64_t FirstSync(WalkerBytes checked) {
    const uint8_t* sync = static_cast<const uint8_t*>(
        std::memchr(checked.data(), TS_SYNC, std::min<uint64_t>(checked.size(), TS_SYNC_WINDOW)));
    return sync == nullptr ? SIZE_REJECT : uint64_t(sync - checked.data());
}

// AVCHD and Blu-ray streams name themselves in their program tables, after the first sync byte at s.
bool NamedStreamAt(WalkerBytes data, uint64_t s) {
    const bool tshv = Text(data, s + 0x18B, "TSHV");
    const bool hdmv = Text(data, s + 0xD3, "HDMV") && Text(data, s + 0xE4, "HDMV");
    return tshv || hdmv;
}

}  // namespace

bool TransportStreamMayStart(WalkerBytes data, WalkerBytes header) {
    if (data.empty()) return false;
    const uint64_t s = FirstSync(header);
    return s != SIZE_REJECT && NamedStreamAt(data, s);
}

bool TransportStreamLooksPastRepeatedByte(uint8_t value) {
    return value == TS_SYNC;
}

uint64_t WalkTransportStream(WalkerBytes data, TypeScanContext* ctx) {
    if (data.empty()) return SIZE_REJECT;
    // The stream is checked on the candidate's first bytes where the scanner keeps a copy of them.
    WalkerBytes checked = data.first(std::min<uint64_t>(data.size(), TS_CHECK_BYTES));
    if (ctx != nullptr && ctx->header != nullptr) checked = WalkerBytes(ctx->header, ctx->headerLength);
    const uint64_t s = FirstSync(checked);
    if (s == SIZE_REJECT) return SIZE_REJECT;

    const bool first = ctx == nullptr || ctx->currentPosition == ctx->startPosition;
    if (first && !NamedStreamAt(data, s)) return SIZE_REJECT;
    for (uint64_t pos = s; checked.size() >= TS_TAIL && pos < checked.size() - TS_TAIL;) {
        const uint64_t stride = NextPacket(checked, pos);
        if (stride == 0) return SIZE_REJECT;
        pos += stride;
    }
    if (ctx == nullptr) return SIZE_UNKNOWN;

    ctx->walkerCode = MTS;
    const uint64_t available = std::min<uint64_t>(ctx->bytesAvailable, data.size());
    const uint64_t lastPacketEnd = U8(data, 0) == TS_SYNC ? TS_TAIL : SIZE_UNKNOWN;
    uint64_t p = first ? s : 0;
    while (available >= TS_TAIL && p < available - TS_TAIL) {
        const uint64_t stride = NextPacket(data.first(available), p);
        if (stride == 0) return p != 0 ? p + TS_TAIL : lastPacketEnd;  // the chain breaks: the stream ends
        p += stride;
    }
    // The chain reaches the end of the bytes at hand: go on from its last packet.
    return p != 0 ? SizeStep(p) : lastPacketEnd;
}

namespace {

// MPEG audio frame header fields.
enum MpegVersion { MPEG_25 = 0, MPEG_RESERVED = 1, MPEG_2 = 2, MPEG_1 = 3 };
enum MpegLayer { LAYER_RESERVED = 0, LAYER_3 = 1, LAYER_2 = 2, LAYER_1 = 3 };

constexpr uint16_t BITRATES_V1_L3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint16_t BITRATES_V1_L2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
constexpr uint16_t BITRATES_V1_L1[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
constexpr uint16_t BITRATES_V2_L23[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr uint16_t BITRATES_V2_L1[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
constexpr uint32_t SAMPLE_RATES_V1[3] = {44100, 48000, 32000};
constexpr uint32_t SAMPLE_RATES_V2[3] = {22050, 24000, 16000};

constexpr uint64_t ID3V1_BYTES = 128;
constexpr uint64_t ID3V2_HEADER = 10;
constexpr uint8_t ID3V2_FOOTER_FLAG = 0x10;  // version 2.4: a 10-byte footer repeats the header

// Bitrate index 0 (free format) with a Xing header: the stream's byte count when the header has one.
uint64_t FreeFormatFrame(WalkerBytes data) {
    if (!Text(data, 13, "Xing") && !Text(data, 21, "Xing") && !Text(data, 36, "Xing")) return SizeStep(0);
    if (!Has(data, 48, 4) || (U8(data, 43) & 0x02) == 0) return SizeStep(0);
    return SizeStep(Be32At(data, 48));
}

// The length of the frame whose header starts data, or 0 when the bytes are no frame header.
uint64_t Mp3FrameLength(WalkerBytes data) {
    if (!Has(data, 0, 4)) return 0;
    const uint32_t header = Be32At(data, 0);
    if ((header >> 21) != 0x7FF) return 0;
    const uint32_t version = (header >> 19) & 3, layer = (header >> 17) & 3;
    const uint32_t bitrateIndex = (header >> 12) & 15, rateIndex = (header >> 10) & 3;
    const uint32_t padding = (header >> 9) & 1;
    if (version == MPEG_RESERVED || layer == LAYER_RESERVED || bitrateIndex == 15 || rateIndex == 3) return 0;
    const bool v1 = version == MPEG_1;
    uint32_t rate = v1 ? SAMPLE_RATES_V1[rateIndex] : SAMPLE_RATES_V2[rateIndex];
    if (version == MPEG_25) rate /= 2;
    const uint16_t* bitrates = v1 ? (layer == LAYER_3   ? BITRATES_V1_L3
                                     : layer == LAYER_2 ? BITRATES_V1_L2
                                                        : BITRATES_V1_L1)
                                  : (layer == LAYER_1 ? BITRATES_V2_L1 : BITRATES_V2_L23);
    const uint64_t bitrate = bitrates[bitrateIndex];
    // Samples per frame / 8 x 1000: Layer I 384 samples in 4-byte slots; Layer II 1152; Layer III 1152 in
    // MPEG-1 and 576 in MPEG-2 and 2.5.
    if (layer == LAYER_1) return (12000 * bitrate / rate + padding) * 4;
    const uint64_t coefficient = (layer == LAYER_3 && !v1) ? 72000 : 144000;
    return coefficient * bitrate / rate + padding;
}

// The length of the ID3v2 tag that starts data (header, body and a version 2.4 footer), or 0 when data holds
// no whole tag header.
uint64_t Id3v2TagLength(WalkerBytes data) {
    if (!Text(data, 0, "ID3") || !Has(data, 0, ID3V2_HEADER)) return 0;
    uint64_t length = 0;
    for (int i = 6; i < 10; ++i) length = (length << 7) | (U8(data, i) & 0x7F);
    const uint64_t footer = (U8(data, 3) >= 4 && (U8(data, 5) & ID3V2_FOOTER_FLAG) != 0) ? ID3V2_HEADER : 0;
    return length + ID3V2_HEADER + footer;
}

// An MPEG audio frame header starts data: the sync bits and a version, layer, bitrate and sample rate that exist
// (bitrate index 0, free format, included).
bool IsMpegAudioFrame(WalkerBytes data) {
    if (!Has(data, 0, 4)) return false;
    const uint32_t header = Be32At(data, 0);
    return (header >> 21) == 0x7FF && ((header >> 19) & 3) != MPEG_RESERVED && ((header >> 17) & 3) != LAYER_RESERVED &&
           ((header >> 12) & 15) != 15 && ((header >> 10) & 3) != 3;
}

}  // namespace

bool Id3TagFrontsOtherThanMpeg(WalkerBytes data) {
    const uint64_t length = Id3v2TagLength(data);
    if (length == 0 || !Has(data, length, 4)) return false;
    return !IsMpegAudioFrame(data.subspan(length));
}

namespace {

// A stream of MPEG audio frames is taken only where it chains: MP3_CHAIN_FRAMES frames one after the other, each
// with the first one's version, layer and sample rate (a frame header occurs by chance every few hundred KiB of
// random bytes, four in a row practically never). An ID3v2 tag followed by a frame chains too.
constexpr uint32_t MP3_CHAIN_FRAMES = 4;
constexpr uint32_t MP3_SAME_STREAM_MASK = 0xFFFE0C00;  // sync, version, layer and sample-rate index
enum Mp3Phase : uint32_t { MP3_FRAMES = 0, MP3_AFTER_TAG = 1 };

enum class Chain { CHAINED, BROKEN, SHORT };

// At a candidate's first frame: whether the frames chain; SHORT with ctx->wantBytes set when the chain reaches
// past the bytes at hand.
Chain CheckFrameChain(WalkerBytes data, TypeScanContext* ctx) {
    const uint32_t first = Be32At(data, 0) & MP3_SAME_STREAM_MASK;
    uint64_t at = 0;
    for (uint32_t frame = 0; frame < MP3_CHAIN_FRAMES; ++frame) {
        if (!Has(data, at, 4)) {
            ctx->wantBytes = std::min<uint64_t>(at + 4, WANT_BYTES_LIMIT);
            return Chain::SHORT;
        }
        const uint32_t header = Be32At(data, at);
        if ((header & MP3_SAME_STREAM_MASK) != first || ((header >> 12) & 15) == 0) return Chain::BROKEN;
        const uint64_t length = Mp3FrameLength(data.subspan(at));
        if (length == 0) return Chain::BROKEN;
        at += length;
    }
    return Chain::CHAINED;
}

}  // namespace

uint64_t WalkMp3Frame(WalkerBytes data, TypeScanContext* ctx) {
    const bool first = ctx == nullptr || ctx->currentPosition == ctx->startPosition;
    const bool afterTag = ctx != nullptr && ctx->memo.phase == MP3_AFTER_TAG;
    if (Text(data, 0, "TAG")) return afterTag ? SIZE_REJECT : ID3V1_BYTES;
    if (Text(data, 0, "ID3")) {
        // An ID3v2 tag opens a file: met after the candidate's first byte, it is the next file's start (two
        // files written one after the other), so the current one ends before it.
        if (!first) return afterTag ? SIZE_REJECT : SizeStep(0);
        const uint64_t length = Id3v2TagLength(data);
        if (length == 0) return SizeStep(0);
        if (ctx) ctx->memo.phase = MP3_AFTER_TAG;
        return SizeStep(length);
    }
    // Anything that is no frame ends the stream where the walk stands: encoders write no ID3v1 tag unless
    // asked, so the last frame is often followed by whatever the disk held next. Right after the candidate's
    // ID3v2 tag it is no MP3 at all.
    if (!Has(data, 0, 4) || U8(data, 0) != 0xFF) return afterTag ? SIZE_REJECT : SizeStep(0);
    if (((Be32At(data, 0) >> 12) & 15) == 0) {
        if ((Be32At(data, 0) >> 21) != 0x7FF) return afterTag ? SIZE_REJECT : SizeStep(0);
        return FreeFormatFrame(data);
    }
    const uint64_t length = Mp3FrameLength(data);
    if (length == 0) return afterTag ? SIZE_REJECT : SizeStep(0);
    if (ctx != nullptr && first) {
        const Chain chain = CheckFrameChain(data, ctx);
        if (chain != Chain::CHAINED) return chain == Chain::SHORT ? SIZE_UNKNOWN : SIZE_REJECT;
    }
    if (afterTag) ctx->memo.phase = MP3_FRAMES;
    return SizeStep(length);
}

namespace {

// RealMedia chunks: a four-letter identifier, a big-endian 32-bit size and a 16-bit version.
constexpr uint64_t RM_CHUNK_HEADER = 10;
constexpr std::string_view RM_CHUNKS[] = {".RMF", "PROP", "MDPR", "CONT", "DATA", "RMMD"};
constexpr uint64_t RM_INDEX_NEXT = 16;

}  // namespace

uint64_t WalkRealMediaChunk(WalkerBytes data) {
    if (!Has(data, 0, 8)) return SIZE_UNKNOWN;
    const uint32_t size = Be32At(data, 4);
    if (Text(data, 0, "INDX")) {
        if (size < RM_CHUNK_HEADER || !Has(data, RM_INDEX_NEXT, 4)) return SIZE_REJECT;
        return Be32At(data, RM_INDEX_NEXT) == 0 ? size : SizeStep(size);
    }
    // The file is walked chunk by chunk rather than through the properties' index offset: that offset counts
    // from the file's start, not from the properties chunk, and is 0 in files without an index.
    for (std::string_view id : RM_CHUNKS) {
        if (!Text(data, 0, id)) continue;
        return size < RM_CHUNK_HEADER ? SIZE_REJECT : SizeStep(size);
    }
    // After the last chunk of a file without an index: the file ends here.
    return SizeStep(0);
}

namespace {

constexpr uint64_t ATOM_HEADER = 8;
constexpr uint64_t ATOM_LARGE_HEADER = 16;
// Top-level atoms of QuickTime and ISO media files, in the order writers commonly put them.
constexpr std::string_view TOP_LEVEL_ATOMS[] = {"ftyp", "wide", "free", "skip", "mdat", "moov", "uuid",
                                                "moof", "mfra", "meta", "pnot", "sidx", "styp", "pdin"};

}  // namespace

uint64_t WalkQuickTimeAtom(WalkerBytes data) {
    if (!Has(data, 0, ATOM_HEADER)) return SIZE_UNKNOWN;
    const uint64_t size = Be32At(data, 0);
    const bool mdat = Text(data, 4, "mdat");
    if (mdat && size == 0) return ATOM_HEADER;  // media data to the end of a file whose end is not written
    bool known = false;
    for (std::string_view type : TOP_LEVEL_ATOMS) known = known || Text(data, 4, type);
    // Anything else: the file ends where the walk stands.
    if (!known) return SizeStep(0);
    if (size == 1) {
        if (!Has(data, ATOM_HEADER, 8)) return SIZE_UNKNOWN;
        const uint64_t large = Be64At(data, ATOM_HEADER);
        return large < ATOM_LARGE_HEADER ? SIZE_REJECT : SizeStep(large);
    }
    return size < ATOM_HEADER ? SIZE_REJECT : SizeStep(size);
}

namespace {

// FLV: a 9-byte header ("FLV" 01, flags, the header's size), PreviousTagSize0 (0), then tags, each an 11-byte
// header (type, 24-bit data size, timestamp, stream id 0), its data, and a 32-bit back-pointer that repeats
// 11 + the data size. The walk goes tag by tag and takes a tag only when its back-pointer agrees.
constexpr uint64_t FLV_HEADER = 9;
constexpr uint64_t FLV_TAG_HEADER = 11;
constexpr uint64_t FLV_BACK_POINTER = 4;
constexpr uint8_t FLV_FLAGS_RESERVED = 0xFA;  // only audio (0x04) and video (0x01) are defined
constexpr uint8_t FLV_AUDIO = 8, FLV_VIDEO = 9, FLV_SCRIPT = 18;
constexpr uint64_t FLV_CHAIN_TAGS = 2;  // tags that must chain before the file is taken

enum class FlvTag { GOOD, BAD, SHORT };

// The tag at data: its whole length with the back-pointer in *length. SHORT when the tag reaches past data.
FlvTag CheckFlvTag(WalkerBytes data, uint64_t* length) {
    if (!Has(data, 0, FLV_TAG_HEADER)) return FlvTag::BAD;
    const uint8_t type = U8(data, 0) & 0x1F;  // bit 5: the tag is encrypted (filtered)
    if ((U8(data, 0) & 0xC0) != 0 || (type != FLV_AUDIO && type != FLV_VIDEO && type != FLV_SCRIPT)) return FlvTag::BAD;
    if (U8(data, 8) != 0 || U8(data, 9) != 0 || U8(data, 10) != 0) return FlvTag::BAD;  // stream id
    const uint64_t dataSize = (uint64_t(U8(data, 1)) << 16) | (uint64_t(U8(data, 2)) << 8) | U8(data, 3);
    *length = FLV_TAG_HEADER + dataSize + FLV_BACK_POINTER;
    if (!Has(data, 0, *length)) return FlvTag::SHORT;
    return Be32At(data, FLV_TAG_HEADER + dataSize) == FLV_TAG_HEADER + dataSize ? FlvTag::GOOD : FlvTag::BAD;
}

}  // namespace

uint64_t WalkFlvTag(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr) return SIZE_UNKNOWN;
    if (ctx->currentPosition == ctx->startPosition) {
        if (!Text(data, 0, "FLV\x01") || !Has(data, 0, FLV_HEADER + 4)) return SIZE_REJECT;
        const uint64_t headerSize = Be32At(data, 5);
        if ((U8(data, 4) & FLV_FLAGS_RESERVED) != 0 || headerSize < FLV_HEADER || headerSize > 1024 - 4 ||
            !Has(data, headerSize, 4) || Be32At(data, headerSize) != 0)
            return SIZE_REJECT;
        return SizeStep(headerSize + 4);
    }
    uint64_t length = 0;
    switch (CheckFlvTag(data, &length)) {
        case FlvTag::SHORT:
            ctx->wantBytes = length;
            return SIZE_UNKNOWN;
        case FlvTag::BAD:
            // The file ends after the last tag whose back-pointer held; a file that never chained is none.
            return ctx->memo.count < FLV_CHAIN_TAGS ? SIZE_REJECT : SizeStep(0);
        case FlvTag::GOOD:
            break;
    }
    ++ctx->memo.count;
    return SizeStep(length);
}

namespace {

// Ogg pages: "OggS", version 0, header flags, granule position, stream serial number, page sequence number, the
// page's CRC-32, the segment count and table; the page's body is the sum of the segment lengths.
constexpr uint64_t OGG_PAGE_HEADER = 27;
constexpr uint8_t OGG_CONTINUED = 0x01, OGG_FIRST = 0x02, OGG_LAST = 0x04;
constexpr uint64_t OGG_CRC_AT = 22;

// CRC-32 of Ogg: polynomial 0x04C11DB7, most significant bit first, no reflection, initial value and final
// XOR 0.
uint32_t OggCrc(std::span<const uint8_t> bytes, uint64_t crcAt) {
    static const auto TABLE = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (uint64_t i = 0; i < bytes.size(); ++i) {
        const uint8_t b = (i >= crcAt && i < crcAt + 4) ? 0 : bytes[i];
        crc = (crc << 8) ^ TABLE[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

}  // namespace

uint64_t WalkOggPage(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr) return SIZE_UNKNOWN;
    const bool first = ctx->currentPosition == ctx->startPosition;
    // What ends the walk short of the last stream's last page: before the first page was taken, no Ogg file;
    // after it the file was cut (overwritten, or not written to its end), and where it ends is a guess.
    auto broken = [&]() {
        if (first) return SIZE_REJECT;
        ctx->lostStructure = true;
        return SizeStep(0);
    };
    if (!Text(data, 0, "OggS") || !Has(data, 0, OGG_PAGE_HEADER) || U8(data, 4) != 0) return broken();
    const uint8_t flags = U8(data, 5);
    if ((flags & ~(OGG_CONTINUED | OGG_FIRST | OGG_LAST)) != 0) return broken();
    const uint64_t segments = U8(data, 26);
    if (!Has(data, OGG_PAGE_HEADER, segments)) return broken();  // at most 255 bytes: always at hand
    uint64_t page = OGG_PAGE_HEADER + segments;
    for (uint64_t i = 0; i < segments; ++i) page += U8(data, OGG_PAGE_HEADER + i);
    if (!Has(data, 0, page)) {
        ctx->wantBytes = page;
        return SIZE_UNKNOWN;
    }
    if (OggCrc(data.first(page), OGG_CRC_AT) != U32(data, OGG_CRC_AT)) return broken();
    // The first stream's pages must come in sequence; every stream opened (first-page flag) must close
    // (last-page flag), and the file ends with the page that closes the last one open.
    const uint32_t serial = U32(data, 14), sequence = U32(data, 18);
    WalkerMemo& memo = ctx->memo;
    if (first) {
        memo.expect = uint64_t(serial) << 32 | sequence;
    } else if (uint32_t(memo.expect >> 32) == serial) {
        if (sequence != uint32_t(memo.expect) + 1) return broken();
        memo.expect = uint64_t(serial) << 32 | sequence;
    }
    if ((flags & OGG_FIRST) != 0) ++memo.count;
    if ((flags & OGG_LAST) != 0 && memo.count > 0 && --memo.count == 0) return page;
    return SizeStep(page);
}

namespace {

// Matroska and WebM: EBML elements, each an ID (1 to 4 bytes, its length told by the first byte's leading zeros,
// marker bit kept) and a size (1 to 8 bytes, marker bit dropped; all value bits set means "unknown"), then the
// body. The file is the EBML header element, then one Segment.
constexpr uint32_t EBML_HEADER_ID = 0x1A45DFA3;
constexpr uint32_t EBML_DOC_TYPE_ID = 0x4282;
constexpr uint32_t MKV_SEGMENT_ID = 0x18538067;
constexpr uint32_t MKV_CLUSTER_ID = 0x1F43B675;
// The elements that may stand at the Segment's top level.
constexpr uint32_t MKV_TOP_LEVEL[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, MKV_CLUSTER_ID,  0x1C53BB6B,
                                      0x1941A469, 0x1043A770, 0x1254C367, 0xEC /* Void */, 0xBF /* CRC-32 */};
enum MatroskaPhase : uint32_t { MKV_START = 0, MKV_IN_SEGMENT = 1 };  // memo.expect: the Segment's stated end

struct EbmlElement {
    uint32_t id = 0;
    uint64_t size = 0;
    uint64_t headerBytes = 0;  // ID and size
    bool unknownSize = false;
};

// The element header at off; false when the bytes are none.
bool ReadEbmlElement(WalkerBytes data, uint64_t off, EbmlElement* e) {
    if (!Has(data, off, 1)) return false;
    const uint8_t first = U8(data, off);
    const int idBytes = std::countl_zero(first) + 1;
    if (idBytes > 4 || !Has(data, off, uint64_t(idBytes) + 1)) return false;
    e->id = 0;
    for (int i = 0; i < idBytes; ++i) e->id = e->id << 8 | U8(data, off + i);
    const uint8_t lead = U8(data, off + idBytes);
    if (lead == 0) return false;
    const int sizeBytes = std::countl_zero(lead) + 1;
    if (!Has(data, off + idBytes, uint64_t(sizeBytes))) return false;
    uint64_t value = lead & (0xFF >> sizeBytes);
    bool allOnes = value == (0xFFu >> sizeBytes);
    for (int i = 1; i < sizeBytes; ++i) {
        const uint8_t b = U8(data, off + idBytes + i);
        value = value << 8 | b;
        allOnes = allOnes && b == 0xFF;
    }
    e->size = value;
    e->unknownSize = allOnes;
    e->headerBytes = uint64_t(idBytes + sizeBytes);
    return true;
}

bool IsMatroskaTopLevel(uint32_t id) {
    return std::find(std::begin(MKV_TOP_LEVEL), std::end(MKV_TOP_LEVEL), id) != std::end(MKV_TOP_LEVEL);
}

}  // namespace

uint64_t WalkMatroskaElement(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr) return SIZE_UNKNOWN;
    EbmlElement e;
    if (ctx->currentPosition == ctx->startPosition) {
        // The EBML header, which names the document type, then the Segment with a first child of its own.
        if (!ReadEbmlElement(data, 0, &e) || e.id != EBML_HEADER_ID || e.unknownSize || e.size > 512)
            return SIZE_REJECT;
        const uint64_t bodyEnd = e.headerBytes + e.size;
        bool named = false;
        EbmlElement child;
        for (uint64_t at = e.headerBytes; at < bodyEnd && ReadEbmlElement(data, at, &child);
             at += child.headerBytes + child.size) {
            if (child.unknownSize || at + child.headerBytes > bodyEnd || child.size > bodyEnd - at - child.headerBytes)
                return SIZE_REJECT;
            if (child.id != EBML_DOC_TYPE_ID) continue;
            const uint64_t text = at + child.headerBytes;
            named = (child.size >= 8 && Text(data, text, "matroska")) || (child.size >= 4 && Text(data, text, "webm"));
        }
        EbmlElement segment, inside;
        if (!named || !ReadEbmlElement(data, bodyEnd, &segment) || segment.id != MKV_SEGMENT_ID ||
            !ReadEbmlElement(data, bodyEnd + segment.headerBytes, &inside) || !IsMatroskaTopLevel(inside.id))
            return SIZE_REJECT;
        const uint64_t segmentBody = bodyEnd + segment.headerBytes;
        // The Segment's children are walked to its stated end, which they must reach; an all-ones size is
        // "unknown" (a live recording), and they are walked to the first thing that is none.
        ctx->memo.phase = MKV_IN_SEGMENT;
        ctx->memo.expect = 0;
        if (!segment.unknownSize && !CheckedAdd(segmentBody, segment.size, &ctx->memo.expect)) return SIZE_REJECT;
        return SizeStep(segmentBody);
    }
    const uint64_t end = ctx->memo.expect;  // 0: not stated
    if (end != 0 && ctx->sizeSoFar == end) return SizeStep(0);
    // Short of the stated end, or in a Cluster of unknown size: where the file ends is not known.
    auto lost = [&]() {
        if (end != 0) ctx->lostStructure = true;
        return SizeStep(0);
    };
    if (!ReadEbmlElement(data, 0, &e) || !IsMatroskaTopLevel(e.id)) return lost();
    if (e.unknownSize) {
        ctx->lostStructure = true;
        return SizeStep(0);
    }
    uint64_t distance = 0, reach = 0;
    if (!CheckedAdd(e.headerBytes, e.size, &distance) || !CheckedAdd(ctx->sizeSoFar, distance, &reach))
        return SIZE_REJECT;
    if (end != 0 && reach > end) return lost();
    return SizeStep(distance);
}
