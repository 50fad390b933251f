// Size walkers of audio and video: MPEG transport streams, MPEG audio frames, RealMedia chunks and QuickTime
// (MP4, MOV, 3GP) atoms.
#include <algorithm>
#include <array>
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

uint64_t WalkMp3Frame(WalkerBytes data, const TypeScanContext* ctx) {
    if (Text(data, 0, "TAG")) return ID3V1_BYTES;
    if (Text(data, 0, "ID3")) {
        // An ID3v2 tag opens a file: met after the candidate's first byte, it is the next file's start (two
        // files written one after the other), so the current one ends before it.
        if (ctx && ctx->currentPosition != ctx->startPosition) return SizeStep(0);
        const uint64_t length = Id3v2TagLength(data);
        return length == 0 ? SizeStep(0) : SizeStep(length);
    }
    // Anything that is no frame ends the stream where the walk stands: encoders write no ID3v1 tag unless
    // asked, so the last frame is often followed by whatever the disk held next. (At a candidate's first
    // byte the signature row has already seen a frame header or an ID3 tag, so a bad header there ends the
    // candidate with nothing.)
    if (!Has(data, 0, 4) || U8(data, 0) != 0xFF) return SizeStep(0);
    if (((Be32At(data, 0) >> 12) & 15) == 0) {
        if ((Be32At(data, 0) >> 21) != 0x7FF) return SizeStep(0);
        return FreeFormatFrame(data);
    }
    return SizeStep(Mp3FrameLength(data));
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
