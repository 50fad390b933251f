#include "engine/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t CHUNK_COMPRESSED = 0x8000;
constexpr uint16_t CHUNK_SIZE_MASK = 0x0FFF;

// Decompresses one chunk's body into out (at most 4,096 bytes of room); the bytes given, or -1 when damaged.
// Every token consumes at least one input byte, so the loop ends within body.size() steps.
ptrdiff_t DecompressChunk(std::span<const uint8_t> body, std::span<uint8_t> out) {
    size_t in = 0, at = 0;
    while (in < body.size()) {
        const uint8_t flags = body[in++];
        for (unsigned bit = 0; bit < 8 && in < body.size(); ++bit) {
            if (!(flags & (1u << bit))) {
                if (at >= out.size()) return -1;
                out[at++] = body[in++];
                continue;
            }
            if (body.size() - in < 2) return -1;
            const uint16_t token = uint16_t(body[in] | (body[in + 1] << 8));
            in += 2;
            if (at == 0) return -1;  // nothing yet to refer back to
            // The offset takes as many bits as the position needs (at least 4), the length the rest of 16.
            unsigned lengthBits = 12;
            for (size_t p = at - 1; p >= 0x10; p >>= 1) --lengthBits;
            const size_t offset = (token >> lengthBits) + 1;
            const size_t length = (token & ((1u << lengthBits) - 1)) + 3;
            if (offset > at || length > out.size() - at) return -1;
            // Byte by byte: a reference may overlap the bytes it writes (a run of a repeated pattern).
            for (size_t k = 0; k < length; ++k, ++at) out[at] = out[at - offset];
        }
    }
    return ptrdiff_t(at);
}

}  // namespace

Lznt1Result DecompressLznt1(std::span<const uint8_t> in, std::span<uint8_t> out, size_t* produced) {
    size_t pos = 0, done = 0;
    const auto finish = [&](Lznt1Result r) {
        if (produced) *produced = done;
        return r;
    };
    // Every chunk moves forward by at least three input bytes and four KiB of output.
    while (done < out.size()) {
        if (in.size() - pos < 2) return finish(Lznt1Result::CORRUPT);
        const uint16_t header = uint16_t(in[pos] | (in[pos + 1] << 8));
        if (header == 0) return finish(Lznt1Result::CORRUPT);  // the stream ends before the data does
        const size_t bodyBytes = size_t(header & CHUNK_SIZE_MASK) + 1;
        pos += 2;
        if (bodyBytes > in.size() - pos) return finish(Lznt1Result::CORRUPT);
        const std::span<const uint8_t> body = in.subspan(pos, bodyBytes);
        pos += bodyBytes;
        // The chunk's output in a buffer of its own: a chunk that breaks leaves out as it was from its start.
        uint8_t chunk[LZNT1_CHUNK_BYTES];
        size_t given;
        if (header & CHUNK_COMPRESSED) {
            const ptrdiff_t n = DecompressChunk(body, chunk);
            if (n < 0) return finish(Lznt1Result::CORRUPT);
            given = size_t(n);
            std::memset(chunk + given, 0, LZNT1_CHUNK_BYTES - given);
        } else {
            if (bodyBytes != LZNT1_CHUNK_BYTES) return finish(Lznt1Result::CORRUPT);
            std::memcpy(chunk, body.data(), LZNT1_CHUNK_BYTES);
        }
        const size_t n = std::min(LZNT1_CHUNK_BYTES, out.size() - done);
        std::memcpy(out.data() + done, chunk, n);
        done += n;
    }
    return finish(Lznt1Result::OK);
}
