// The LZNT1 decoder on hand-built streams: each chunk kind, the offset/length split at the positions where it
// moves, the zeros after a short chunk, and a table of damaged streams that must fail, never read or write out
// of bounds.
#include "engine/ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds one compressed chunk from tokens: a literal, or a back-reference at the output position it is written at.
class ChunkBuilder {
  public:
    ChunkBuilder& Literal(uint8_t b) {
        Token(false);
        body_.push_back(b);
        ++at_;
        return *this;
    }
    ChunkBuilder& Reference(size_t offset, size_t length) {
        Token(true);
        unsigned lengthBits = 12;
        for (size_t p = at_ - 1; p >= 0x10; p >>= 1) --lengthBits;
        const uint16_t token = uint16_t(((offset - 1) << lengthBits) | (length - 3));
        body_.push_back(uint8_t(token));
        body_.push_back(uint8_t(token >> 8));
        at_ += length;
        return *this;
    }
    ChunkBuilder& Raw(std::vector<uint8_t> tokens) {  // a hand-made token with its flag bit set
        Token(true);
        body_.insert(body_.end(), tokens.begin(), tokens.end());
        return *this;
    }
    // The chunk with its header.
    std::vector<uint8_t> Chunk() const {
        const uint16_t header = uint16_t(0xB000 | (body_.size() - 1));
        std::vector<uint8_t> c{uint8_t(header), uint8_t(header >> 8)};
        c.insert(c.end(), body_.begin(), body_.end());
        return c;
    }

  private:
    void Token(bool reference) {
        if (count_ % 8 == 0) {
            flagAt_ = body_.size();
            body_.push_back(0);
        }
        if (reference) body_[flagAt_] |= uint8_t(1u << (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> body_;
    size_t flagAt_ = 0, count_ = 0, at_ = 0;
};

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> StoredChunk(uint8_t seed) {
    std::vector<uint8_t> c{0xFF, 0x3F};  // 4,096 bytes, not compressed
    for (size_t i = 0; i < LZNT1_CHUNK_BYTES; ++i) c.push_back(uint8_t(seed + i * 7));
    return c;
}

}  // namespace

TEST(Lznt1, LiteralsAndOverlappingReference) {
    const auto in = ChunkBuilder().Literal('a').Literal('b').Literal('c').Reference(3, 9).Literal('!').Chunk();
    std::vector<uint8_t> out(13);
    size_t produced = 0;
    ASSERT_EQ(DecompressLznt1(in, out, &produced), Lznt1Result::OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcabcabcabc!");
    EXPECT_EQ(produced, 13u);
}

TEST(Lznt1, SplitMovesWithThePosition) {
    // Each start takes a different number of offset bits. Sixteen distinct bytes, a run of the last one up to the
    // start, then a reference back to bytes 5 to 7: a wrong split reads other bytes or fails.
    for (size_t start : {16u, 19u, 33u, 64u, 65u, 2048u, 2049u, 4000u}) {
        ChunkBuilder b;
        std::vector<uint8_t> want;
        for (size_t i = 0; i < 16; ++i) {
            b.Literal(uint8_t(i * 13 + 1));
            want.push_back(uint8_t(i * 13 + 1));
        }
        if (start > 16) {
            b.Reference(1, start - 16);
            want.resize(start, want.back());
        }
        b.Reference(start - 5, 3);
        for (size_t i = 5; i < 8; ++i) want.push_back(want[i]);
        std::vector<uint8_t> out(want.size());
        ASSERT_EQ(DecompressLznt1(b.Chunk(), out), Lznt1Result::OK) << start;
        EXPECT_EQ(out, want) << start;
    }
}

TEST(Lznt1, ShortChunkIsFollowedByZerosAndChunksJoin) {
    // A compressed chunk of 3 bytes, a stored chunk, then the end marker; the first stands for 4,096 bytes.
    const auto in = Join({ChunkBuilder().Literal(1).Literal(2).Literal(3).Chunk(), StoredChunk(9), {0, 0}});
    std::vector<uint8_t> out(2 * LZNT1_CHUNK_BYTES, 0xEE);
    ASSERT_EQ(DecompressLznt1(in, out), Lznt1Result::OK);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[LZNT1_CHUNK_BYTES - 1], 0);
    EXPECT_EQ(out[LZNT1_CHUNK_BYTES], 9);
    EXPECT_EQ(out[2 * LZNT1_CHUNK_BYTES - 1], uint8_t(9 + 4095 * 7));
    // A file's last unit: only the bytes its size keeps are asked for.
    std::vector<uint8_t> cut(LZNT1_CHUNK_BYTES + 10);
    ASSERT_EQ(DecompressLznt1(in, cut), Lznt1Result::OK);
    EXPECT_EQ(cut[LZNT1_CHUNK_BYTES + 9], uint8_t(9 + 9 * 7));
}

TEST(Lznt1, DamagedStreamsFail) {
    std::vector<uint8_t> ramp;
    ChunkBuilder full;
    for (size_t i = 0; i < 20; ++i) full.Literal(uint8_t(i));
    const struct {
        const char* what;
        std::vector<uint8_t> in;
        size_t want;
    } cases[] = {
        {"empty input", {}, 1},
        {"the end marker before the data", {0, 0}, 1},
        {"a header alone", {0x05, 0xB0}, 1},
        {"a body past the input", {0x05, 0xB0, 0x00, 'a', 'b'}, 3},
        {"a reference at the chunk's start", ChunkBuilder().Raw({0x00, 0x00}).Chunk(), 3},
        {"a reference before the chunk's start", ChunkBuilder().Literal('a').Reference(2, 3).Chunk(), 4},
        {"a reference cut by the body's end", ChunkBuilder().Literal('a').Raw({0x00}).Chunk(), 4},
        {"a stored chunk of the wrong size", {0x02, 0x30, 'a', 'b', 'c'}, 3},
        {"chunks ending before the data", full.Chunk(), LZNT1_CHUNK_BYTES + 1},
        {"a chunk past 4,096 bytes", ChunkBuilder().Literal('a').Reference(1, 4095).Literal('b').Chunk(),
         LZNT1_CHUNK_BYTES},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.want);
        size_t produced = 99;
        EXPECT_EQ(DecompressLznt1(c.in, out, &produced), Lznt1Result::CORRUPT) << c.what;
        EXPECT_LE(produced, c.want) << c.what;
    }
    // What came before the damage is kept and counted.
    const auto in = Join({StoredChunk(1), {0x05, 0xB0}});
    std::vector<uint8_t> out(2 * LZNT1_CHUNK_BYTES);
    size_t produced = 0;
    EXPECT_EQ(DecompressLznt1(in, out, &produced), Lznt1Result::CORRUPT);
    EXPECT_EQ(produced, LZNT1_CHUNK_BYTES);
}
