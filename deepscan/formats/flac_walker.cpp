// Size walker of FLAC streams: "fLaC", the metadata blocks, then the frames. A frame does not state its length:
// it ends where the next frame's header (the next frame or sample number, its CRC-8) follows bytes whose CRC-16
// comes out right; the last frame, and one whose next header is not found so, is parsed down to its last bit (the
// subframes' warm-up samples and coefficients, and the Rice partitions of their residuals: only the code lengths,
// no sample is decoded) and checked by its CRC-16. The stream ends with the frame that reaches the total sample
// count of its STREAMINFO block, or where the next frame does not follow.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "deepscan/formats/size_walkers.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

constexpr uint64_t FLAC_MARKER = 4;
constexpr uint64_t METADATA_HEADER = 4;
constexpr uint8_t METADATA_LAST = 0x80;
constexpr uint8_t METADATA_STREAMINFO = 0;
constexpr uint8_t METADATA_LAST_KNOWN = 6;  // PICTURE; 7..126 are reserved, 127 invalid
constexpr uint64_t STREAMINFO_BYTES = 34;
constexpr uint64_t STREAMINFO_AT = FLAC_MARKER + METADATA_HEADER;
constexpr uint64_t FRAME_LIMIT = uint64_t(1) << 24;  // frame sizes are 24-bit fields of STREAMINFO
enum FlacPhase : uint32_t { FLAC_METADATA = 0, FLAC_FRAMES = 1 };

struct StreamInfo {
    uint32_t maxBlock = 0;
    uint32_t maxFrame = 0;  // 0: not known
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
    uint64_t totalSamples = 0;  // 0: not known
};

// STREAMINFO from the candidate's first bytes: "fLaC", a metadata header of type 0 and length 34, the block.
bool ReadStreamInfo(WalkerBytes header, StreamInfo* si) {
    if (!Text(header, 0, "fLaC") || !Has(header, STREAMINFO_AT, STREAMINFO_BYTES)) return false;
    if ((U8(header, FLAC_MARKER) & 0x7F) != METADATA_STREAMINFO || Be32At(header, FLAC_MARKER) % (1u << 24) != 34)
        return false;
    const uint8_t* b = header.data() + STREAMINFO_AT;
    const uint32_t minBlock = uint32_t(b[0]) << 8 | b[1];
    si->maxBlock = uint32_t(b[2]) << 8 | b[3];
    si->maxFrame = uint32_t(b[7]) << 16 | uint32_t(b[8]) << 8 | b[9];
    const uint32_t sampleRate = uint32_t(b[10]) << 12 | uint32_t(b[11]) << 4 | b[12] >> 4;
    si->channels = ((b[12] >> 1) & 7) + 1;
    si->bitsPerSample = ((uint32_t(b[12] & 1) << 4) | b[13] >> 4) + 1;
    si->totalSamples =
        uint64_t(b[13] & 0x0F) << 32 | uint64_t(b[14]) << 24 | uint64_t(b[15]) << 16 | uint64_t(b[16]) << 8 | b[17];
    return minBlock >= 16 && si->maxBlock >= minBlock && sampleRate != 0 && si->bitsPerSample >= 4;
}

// CRC-8 (polynomial 0x07) of a frame header and CRC-16 (polynomial 0x8005) of a whole frame, most significant
// bit first, initial value 0.
uint8_t Crc8(const uint8_t* p, uint64_t n) {
    static const auto TABLE = [] {
        std::array<uint8_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            for (int k = 0; k < 8; ++k) r = (r & 0x80) ? (r << 1) ^ 0x07 : r << 1;
            t[i] = uint8_t(r);
        }
        return t;
    }();
    uint8_t crc = 0;
    for (uint64_t i = 0; i < n; ++i) crc = TABLE[crc ^ p[i]];
    return crc;
}

uint16_t Crc16(const uint8_t* p, uint64_t n, uint16_t crc = 0) {
    static const auto TABLE = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 8;
            for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1;
            t[i] = uint16_t(r);
        }
        return t;
    }();
    for (uint64_t i = 0; i < n; ++i) crc = uint16_t(crc << 8) ^ TABLE[(crc >> 8) ^ p[i]];
    return crc;
}

// Reads a frame bit by bit, most significant bit first; bytes past the end read as zeros, and any read that
// reaches past it makes the reader short.
class BitReader {
  public:
    BitReader(const uint8_t* p, uint64_t bytes) : p_(p), bytes_(bytes), bits_(bytes * 8) {}
    bool Short() const { return short_; }
    uint64_t Position() const { return pos_; }

    uint32_t Read(uint32_t n) {  // n <= 32
        if (n == 0) return 0;
        if (n > bits_ - std::min(pos_, bits_)) {
            short_ = true;
            pos_ = bits_;
            return 0;
        }
        const uint64_t w = Load(pos_ >> 3) << (pos_ & 7);
        pos_ += n;
        return uint32_t(w >> (64 - n));
    }
    void Skip(uint64_t n) {
        if (n > bits_ - std::min(pos_, bits_)) {
            short_ = true;
            pos_ = bits_;
            return;
        }
        pos_ += n;
    }
    // The zero bits before the next set bit, which is consumed; at most limit of them.
    uint64_t Unary(uint64_t limit) {
        uint64_t zeros = 0;
        while (pos_ < bits_) {
            const uint64_t w = Load(pos_ >> 3) << (pos_ & 7);
            const uint64_t usable = std::min<uint64_t>(64 - (pos_ & 7), bits_ - pos_);
            if (w != 0 && uint64_t(std::countl_zero(w)) < usable) {
                const uint64_t lz = uint64_t(std::countl_zero(w));
                pos_ += lz + 1;
                return zeros + lz;
            }
            zeros += usable;
            pos_ += usable;
            if (zeros > limit) break;
        }
        short_ = pos_ >= bits_;
        return zeros;
    }
    void AlignToByte() { pos_ = (pos_ + 7) & ~uint64_t(7); }

  private:
    uint64_t Load(uint64_t byte) const {
        if (byte + 8 <= bytes_) return Be64(p_ + byte);
        uint64_t w = 0;
        for (uint64_t i = 0; i < 8; ++i) w = w << 8 | (byte + i < bytes_ ? p_[byte + i] : 0);
        return w;
    }
    const uint8_t* p_;
    uint64_t bytes_, bits_, pos_ = 0;
    bool short_ = false;
};

enum class FrameParse { GOOD, BAD, SHORT };

struct FlacFrame {
    uint64_t length = 0;
    uint64_t number = 0;  // frame number (fixed block size) or first sample number (variable)
    bool variable = false;
    uint32_t blockSize = 0;
};

// The residual of a FIXED or LPC subframe: the Rice partitions' code lengths.
FrameParse SkipResidual(BitReader& r, uint32_t blockSize, uint32_t order) {
    const uint32_t method = r.Read(2);
    if (method > 1) return FrameParse::BAD;
    const uint32_t paramBits = method == 0 ? 4 : 5;
    const uint32_t escape = (1u << paramBits) - 1;
    const uint32_t partitionOrder = r.Read(4);
    const uint32_t partitions = 1u << partitionOrder;
    if (blockSize % partitions != 0 || (blockSize >> partitionOrder) < order) return FrameParse::BAD;
    for (uint32_t i = 0; i < partitions && !r.Short(); ++i) {
        const uint64_t samples = (blockSize >> partitionOrder) - (i == 0 ? order : 0);
        const uint32_t param = r.Read(paramBits);
        if (param == escape) {
            r.Skip(samples * r.Read(5));
            continue;
        }
        for (uint64_t s = 0; s < samples && !r.Short(); ++s) {
            // A quotient longer than a whole frame can be is no residual.
            r.Unary(FRAME_LIMIT * 8);
            r.Skip(param);
        }
    }
    return r.Short() ? FrameParse::SHORT : FrameParse::GOOD;
}

FrameParse SkipSubframe(BitReader& r, uint32_t blockSize, uint32_t bits) {
    if (r.Read(1) != 0) return FrameParse::BAD;
    const uint32_t type = r.Read(6);
    if (r.Read(1) != 0) {
        const uint64_t wasted = r.Unary(32) + 1;
        if (wasted >= bits) return FrameParse::BAD;
        bits -= uint32_t(wasted);
    }
    if (r.Short()) return FrameParse::SHORT;
    if (type == 0) {  // CONSTANT
        r.Skip(bits);
    } else if (type == 1) {  // VERBATIM
        r.Skip(uint64_t(blockSize) * bits);
    } else if (type >= 8 && type <= 12) {  // FIXED, order 0 to 4
        const uint32_t order = type - 8;
        r.Skip(uint64_t(order) * bits);
        return r.Short() ? FrameParse::SHORT : SkipResidual(r, blockSize, order);
    } else if (type >= 32) {  // LPC, order 1 to 32
        const uint32_t order = (type & 31) + 1;
        r.Skip(uint64_t(order) * bits);
        const uint32_t precision = r.Read(4) + 1;
        if (precision == 16) return r.Short() ? FrameParse::SHORT : FrameParse::BAD;
        r.Skip(5 + uint64_t(order) * precision);
        return r.Short() ? FrameParse::SHORT : SkipResidual(r, blockSize, order);
    } else {
        return FrameParse::BAD;  // reserved
    }
    return r.Short() ? FrameParse::SHORT : FrameParse::GOOD;
}

// The header of the frame that starts data, checked against the stream's STREAMINFO and by its CRC-8; *headerEnd
// is where the subframes begin, *assignment its channel assignment.
FrameParse ParseFrameHeader(WalkerBytes data, const StreamInfo& si, FlacFrame* f, uint64_t* headerEnd,
                            uint32_t* assignment) {
    if (!Has(data, 0, 4)) return FrameParse::SHORT;
    const uint8_t* b = data.data();
    if (b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return FrameParse::BAD;
    f->variable = (b[1] & 1) != 0;
    const uint32_t blockCode = b[2] >> 4, rateCode = b[2] & 15;
    const uint32_t channelCode = b[3] >> 4, sizeCode = (b[3] >> 1) & 7;
    if (blockCode == 0 || rateCode == 15 || channelCode > 10 || sizeCode == 3 || (b[3] & 1) != 0)
        return FrameParse::BAD;
    // The frame or sample number, UTF-8 coded in up to 7 bytes.
    uint64_t at = 4;
    if (!Has(data, at, 1)) return FrameParse::SHORT;
    const uint8_t lead = b[at];
    const int ones = std::countl_one(lead);
    if (ones == 1 || ones == 8 || (ones == 7 && !f->variable)) return FrameParse::BAD;
    const int extra = ones == 0 ? 0 : ones - 1;
    if (!Has(data, at, uint64_t(extra) + 1)) return FrameParse::SHORT;
    uint64_t number = ones == 0 ? lead : lead & (0x7F >> ones);
    for (int i = 1; i <= extra; ++i) {
        if ((b[at + i] & 0xC0) != 0x80) return FrameParse::BAD;
        number = number << 6 | (b[at + i] & 0x3F);
    }
    at += uint64_t(extra) + 1;
    f->number = number;
    uint32_t blockSize = 0;
    if (blockCode == 1) {
        blockSize = 192;
    } else if (blockCode <= 5) {
        blockSize = 576u << (blockCode - 2);
    } else if (blockCode == 6 || blockCode == 7) {
        const uint64_t n = blockCode == 6 ? 1 : 2;
        if (!Has(data, at, n)) return FrameParse::SHORT;
        blockSize = (n == 1 ? b[at] : Be16At(data, at)) + 1u;
        at += n;
    } else {
        blockSize = 256u << (blockCode - 8);
    }
    if (rateCode >= 12) at += rateCode == 12 ? 1 : 2;
    if (!Has(data, at, 1)) return FrameParse::SHORT;
    if (Crc8(b, at) != b[at]) return FrameParse::BAD;
    ++at;
    static constexpr uint32_t SAMPLE_BITS[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    const uint32_t bits = sizeCode == 0 ? si.bitsPerSample : SAMPLE_BITS[sizeCode];
    const uint32_t channels = channelCode <= 7 ? channelCode + 1 : 2;
    if (channels != si.channels || bits != si.bitsPerSample || blockSize > si.maxBlock) return FrameParse::BAD;
    f->blockSize = blockSize;
    *headerEnd = at;
    *assignment = channelCode;
    return FrameParse::GOOD;
}

// The frame numbering of the frame after f.
uint64_t NextNumber(const FlacFrame& f) {
    return f.variable ? f.number + f.blockSize : f.number + 1;
}

// The frame that starts data, checked against the stream's STREAMINFO, by its header's CRC-8 and its CRC-16. A
// frame that is followed by the stream's next one ends where that one's header starts: the first position after
// the header that holds a frame header of the next number (sync code, CRC-8) where the CRC-16 of the bytes before
// it comes out right. That is found without reading the subframes; where it is not (the stream's last frame, or
// no such header in the bytes at hand), the subframes are parsed to their last bit.
FrameParse ParseFrame(WalkerBytes data, const StreamInfo& si, FlacFrame* f) {
    uint64_t at = 0;
    uint32_t channelCode = 0;
    const FrameParse head = ParseFrameHeader(data, si, f, &at, &channelCode);
    if (head != FrameParse::GOOD) return head;
    const uint8_t* b = data.data();
    const uint32_t blockSize = f->blockSize;
    const uint32_t bits = si.bitsPerSample;
    const uint32_t channels = channelCode <= 7 ? channelCode + 1 : 2;

    // A frame never exceeds STREAMINFO's largest frame (when it gives one) nor what its 24-bit fields can hold.
    const uint64_t limit = std::min<uint64_t>(si.maxFrame != 0 ? uint64_t(si.maxFrame) + 2 : FRAME_LIMIT, FRAME_LIMIT);
    const uint64_t samplesEnd = f->variable ? f->number + blockSize : f->number * si.maxBlock + blockSize;
    if (si.totalSamples == 0 || samplesEnd < si.totalSamples) {
        const uint64_t next = NextNumber(*f);
        const uint64_t reach = std::min<uint64_t>(data.size(), limit + 16);
        uint16_t crc = 0;
        uint64_t done = 0;
        for (uint64_t q = at + 1; q + 1 < reach; ++q) {
            const void* hit = std::memchr(b + q, 0xFF, size_t(reach - 1 - q));
            if (hit == nullptr) break;
            q = uint64_t(static_cast<const uint8_t*>(hit) - b);
            if (q > limit) break;
            if (b[q + 1] != (0xF8 | (f->variable ? 1 : 0))) continue;
            FlacFrame g;
            uint64_t gEnd = 0;
            uint32_t gChannels = 0;
            if (ParseFrameHeader(data.subspan(size_t(q)), si, &g, &gEnd, &gChannels) != FrameParse::GOOD ||
                g.number != next)
                continue;
            crc = Crc16(b + done, q - done, crc);
            done = q;
            if (crc == 0) {
                f->length = q;
                return FrameParse::GOOD;
            }
        }
    }

    // The subframes, then padding to a byte and the CRC-16.
    const bool cut = data.size() > limit;
    BitReader r(b, std::min<uint64_t>(data.size(), limit));
    r.Skip(at * 8);
    for (uint32_t c = 0; c < channels; ++c) {
        // A side channel (left/side, right/side, mid/side) carries one bit more.
        const bool side = (channelCode == 8 && c == 1) || (channelCode == 9 && c == 0) || (channelCode == 10 && c == 1);
        const FrameParse sub = SkipSubframe(r, blockSize, bits + (side ? 1 : 0));
        if (sub == FrameParse::SHORT) return cut ? FrameParse::BAD : FrameParse::SHORT;
        if (sub == FrameParse::BAD) return FrameParse::BAD;
    }
    r.AlignToByte();
    const uint64_t end = r.Position() / 8 + 2;
    if (!Has(data, 0, end)) return end > limit ? FrameParse::BAD : FrameParse::SHORT;
    if (Crc16(b, end - 2) != Be16At(data, end - 2)) return FrameParse::BAD;
    f->length = end;
    return FrameParse::GOOD;
}

}  // namespace

uint64_t WalkFlacStream(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr || ctx->header == nullptr) return SIZE_UNKNOWN;
    StreamInfo si;
    if (!ReadStreamInfo(WalkerBytes(ctx->header, ctx->headerLength), &si)) return SIZE_REJECT;
    WalkerMemo& memo = ctx->memo;
    if (ctx->currentPosition == ctx->startPosition) {
        if (!Text(data, 0, "fLaC")) return SIZE_REJECT;
        memo = WalkerMemo{};
        return SizeStep(FLAC_MARKER);
    }
    if (memo.phase == FLAC_METADATA) {
        // STREAMINFO first, then any of the known block types; the last one is flagged.
        if (!Has(data, 0, METADATA_HEADER)) return SIZE_REJECT;
        const uint8_t type = U8(data, 0) & 0x7F;
        const uint64_t length = Be32At(data, 0) & 0xFFFFFF;
        if (memo.count == 0 ? type != METADATA_STREAMINFO : type > METADATA_LAST_KNOWN) return SIZE_REJECT;
        ++memo.count;
        if ((U8(data, 0) & METADATA_LAST) != 0) memo = {0, 0, FLAC_FRAMES};
        return SizeStep(METADATA_HEADER + length);
    }
    // Frames: as many as the bytes at hand hold, in one step.
    uint64_t at = 0;
    while (true) {
        FlacFrame f;
        FrameParse parse = ParseFrame(data.subspan(at), si, &f);
        // Frames count on from 0: the frame number (fixed block size) or the first sample's number.
        if (parse == FrameParse::GOOD && f.number != memo.expect) parse = FrameParse::BAD;
        if (parse == FrameParse::SHORT) {
            if (at > 0) return SizeStep(at);
            if (data.size() >= std::min<uint64_t>(WANT_BYTES_LIMIT, FRAME_LIMIT + 16)) {
                ctx->lostStructure = true;
                return SizeStep(0);
            }
            ctx->wantBytes = std::min<uint64_t>(std::max<uint64_t>(data.size() * 2, si.maxFrame + 16ull),
                                                std::min<uint64_t>(WANT_BYTES_LIMIT, FRAME_LIMIT + 16));
            return SIZE_UNKNOWN;
        }
        if (parse == FrameParse::BAD) {
            // No frame at all after the metadata: no FLAC stream. Short of the stated total the stream was cut.
            if (memo.count == 0) return SIZE_REJECT;
            if (si.totalSamples != 0) ctx->lostStructure = true;
            return at > 0 ? at : SizeStep(0);
        }
        at += f.length;
        ++memo.count;
        const uint64_t samplesEnd = f.variable ? f.number + f.blockSize : f.number * si.maxBlock + f.blockSize;
        memo.expect = f.variable ? samplesEnd : f.number + 1;
        if (si.totalSamples != 0 && samplesEnd >= si.totalSamples) return at;
    }
}
