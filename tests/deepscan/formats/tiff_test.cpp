#include "deepscan/formats/tiff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/fixtures.h"

namespace {

const FileTypeCode TIF = MakeFileTypeCode("tif");

std::vector<uint8_t> LoadTiff(const std::string& name) {
    return ReadWholeFile(FixtureSourcePath("tiff/" + name));
}

// TIFF field types used below.
constexpr uint16_t SHORT = 3, LONG = 4, RATIONAL = 5, ASCII = 2;

struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
};

// Writes small TIFF files in either byte order.
class TiffBuilder {
  public:
    TiffBuilder(size_t size, bool bigEndian, uint32_t firstIfd = 8) : bytes(size), big_(bigEndian) {
        std::memcpy(bytes.data(), big_ ? "MM\0*" : "II*\0", 4);
        Put32(4, firstIfd);
    }
    void Put16(size_t at, uint16_t v) {
        if (big_) {
            bytes[at] = uint8_t(v >> 8), bytes[at + 1] = uint8_t(v);
        } else {
            PutLe16(&bytes[at], v);
        }
    }
    void Put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(big_ ? v >> (24 - 8 * i) : v >> (8 * i));
    }
    // An IFD at offset at; returns the offset just past it.
    size_t Ifd(size_t at, const std::vector<Entry>& entries, uint32_t next) {
        Put16(at, uint16_t(entries.size()));
        size_t p = at + 2;
        for (const Entry& e : entries) {
            Put16(p, e.tag), Put16(p + 2, e.type), Put32(p + 4, e.count), Put32(p + 8, e.value);
            p += 12;
        }
        Put32(p, next);
        return p + 4;
    }
    std::vector<uint8_t> bytes;

  private:
    bool big_;
};

Entry Strips(uint16_t tag, uint32_t value) {
    return {tag, LONG, 1, value};
}

// The first identification and one step, as the scanner makes them.
struct Walk {
    TypeScanContext ctx;
    std::vector<uint8_t> file;
    explicit Walk(std::vector<uint8_t> f) : file(std::move(f)) {
        InitTypeScanContext(ctx, file.data(), uint32_t(file.size()));
        ctx.walkerCode = TIF;
    }
    uint64_t Start() { return TiffSizeStart(file, &ctx); }
    uint64_t Step() {
        EXPECT_TRUE(SelectNextIfdNode(*ctx.tiff));
        ctx.tiff->bytes = std::span<const uint8_t>(file).subspan(ctx.tiff->pieceOffset);
        return TiffSizeStep(&ctx, file.data());
    }
};

TEST(TiffExtent, ImageMagickFilesGiveTheirExactLength) {
    struct Case {
        const char* name;
        uint32_t ifds;
    };
    for (const Case& c : {Case{"le.tif", 1}, Case{"be.tif", 1}, Case{"multi.tif", 3}}) {
        const std::vector<uint8_t> file = LoadTiff(c.name);
        ASSERT_GT(file.size(), 1000u) << c.name;
        const TiffMeasurement m = MeasureTiff(file);
        EXPECT_EQ(m.length, file.size()) << c.name;
        EXPECT_EQ(m.code, TIF) << c.name;
        EXPECT_EQ(m.ifdsParsed, c.ifds) << c.name;
    }
    EXPECT_EQ(LoadTiff("be.tif")[0], 'M');
}

// make.tif carries a 31-byte ImageDescription (tag 0x010E); turning it into a Make tag (0x010F, still in tag
// order) with a camera's text, zero-padded to the same count, names the raw type and keeps the length.
std::vector<uint8_t> WithMake(std::vector<uint8_t> file, const std::string& make) {
    const uint32_t ifd = Le32(&file[4]);
    const uint16_t count = Le16(&file[ifd]);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t* e = &file[ifd + 2 + 12 * i];
        if (Le16(e) != 0x010E) continue;
        const uint32_t length = Le32(e + 4), at = Le32(e + 8);
        EXPECT_LT(make.size(), length);
        PutLe16(e, 0x010F);
        std::memset(&file[at], 0, length);
        std::memcpy(&file[at], make.data(), make.size());
        return file;
    }
    ADD_FAILURE() << "no ImageDescription in make.tif";
    return file;
}

TEST(TiffExtent, MakeTagNamesTheCameraRaw) {
    const std::vector<uint8_t> original = LoadTiff("make.tif");
    struct Case {
        std::string make;
        const char* code;
    };
    const Case CASES[] = {
        {"NIKON CORPORATION", "nef"},
        {"PENTAX Corporation ", "pef"},
        {"PENTAX" + std::string(13, ' '), "pef"},
        {"SONY ", "arw"},
        {"SONY", "sr2"},
        {"Kodak", "dcr"},
        {"NIKON CORPORATION ", "tif"},  // one blank more: not a make we know
        {"Nikon Corporation", "tif"},
        {"Canon", "tif"},
    };
    for (const Case& c : CASES) {
        const TiffMeasurement m = MeasureTiff(WithMake(original, c.make));
        EXPECT_EQ(m.code, MakeFileTypeCode(c.code)) << c.make;
        EXPECT_EQ(m.length, original.size()) << c.make;
    }
}

TEST(TiffExtent, OneStripInBothByteOrders) {
    for (bool big : {false, true}) {
        TiffBuilder t(512, big);
        t.Ifd(8, {Strips(0x0111, 1000), Strips(0x0117, 5000)}, 0);
        Walk w(t.bytes);
        EXPECT_EQ(w.Start(), 8u);
        EXPECT_EQ(w.ctx.state, SCAN_STATE_TIFF_PENDING);
        EXPECT_EQ(w.ctx.tiff->byteOrder, big ? 0 : 1);
        EXPECT_EQ(w.Step(), 0u);  // nothing left pending
        EXPECT_EQ(w.ctx.state, SCAN_STATE_DONE);
        EXPECT_EQ(w.ctx.sizeSoFar, 6000u);
    }
}

// Several strips: StripOffsets and StripByteCounts hold arrays, and the extent is the furthest strip end they
// name, read where the bytes after the directory hold them (both byte orders, SHORT and LONG values).
TEST(TiffExtent, StripArrays) {
    for (bool big : {false, true}) {
        for (uint16_t type : {SHORT, LONG}) {
            TiffBuilder t(4096, big);
            const uint32_t size = type == SHORT ? 2 : 4;
            // Directory at 8 (two entries, 30 bytes), arrays of three values at 100 and 200.
            t.Ifd(8, {{0x0111, type, 3, 100}, {0x0117, type, 3, 200}}, 0);
            const uint32_t offsets[3] = {1000, 3000, 2000}, counts[3] = {500, 700, 900};
            for (int i = 0; i < 3; ++i) {
                if (type == SHORT) {
                    t.Put16(100 + size * i, uint16_t(offsets[i]));
                    t.Put16(200 + size * i, uint16_t(counts[i]));
                } else {
                    t.Put32(100 + size * i, offsets[i]);
                    t.Put32(200 + size * i, counts[i]);
                }
            }
            EXPECT_EQ(MeasureTiff(t.bytes).length, 3700u) << big << type;
            // Arrays the scanner's bytes do not reach add only their own ends.
            EXPECT_EQ(MeasureTiff(t.bytes, 150).length, 200u + 3 * size) << big << type;
        }
    }
    // Two SHORT strips fit in the entries themselves.
    for (bool big : {false, true}) {
        TiffBuilder t(64, big);
        t.Ifd(8, {{0x0111, SHORT, 2, 0}, {0x0117, SHORT, 2, 0}}, 0);
        t.Put16(8 + 2 + 8, 1000), t.Put16(8 + 2 + 10, 1200);
        t.Put16(8 + 14 + 8, 150), t.Put16(8 + 14 + 10, 50);
        EXPECT_EQ(MeasureTiff(t.bytes).length, 1250u) << big;
    }
    // One SHORT strip in a big-endian file: the value stands in the entry's first two bytes.
    TiffBuilder one(64, true);
    one.Ifd(8, {{0x0111, SHORT, 1, 0}, {0x0117, SHORT, 1, 0}}, 0);
    one.Put16(8 + 2 + 8, 40), one.Put16(8 + 14 + 8, 24);
    EXPECT_EQ(MeasureTiff(one.bytes).length, 64u);
}

TEST(TiffExtent, HeaderChecks) {
    TypeScanContext ctx;
    const uint8_t bigTiff[16] = {'M', 'M', 0, '+', 0, 0, 0, 8};
    EXPECT_EQ(TiffSizeStart(bigTiff, &ctx), 0u);  // the size so far
    EXPECT_EQ(ctx.state, SCAN_STATE_REJECTED);
    EXPECT_EQ(ctx.tiff, nullptr);

    const uint8_t intel[16] = {'I', 'I', '*', 0, 16, 0, 0, 0};
    EXPECT_EQ(TiffSizeStart(intel, nullptr), SIZE_REJECT);
    EXPECT_EQ(TiffSizeStart({}, &ctx), SIZE_REJECT);
    EXPECT_EQ(ctx.state, SCAN_STATE_DONE);
    EXPECT_EQ(TiffSizeStep(nullptr, intel), SIZE_REJECT);

    ctx.state = SCAN_STATE_SEARCH;
    EXPECT_EQ(TiffSizeStart(std::span(intel, 7), &ctx), 0u);  // too short to hold the first IFD's offset
    EXPECT_EQ(ctx.state, SCAN_STATE_REJECTED);

    ASSERT_EQ(TiffSizeStart(intel, &ctx), 8u);
    EXPECT_EQ(TiffSizeStep(&ctx, nullptr), SIZE_REJECT);  // no header copy
    EXPECT_EQ(ctx.state, SCAN_STATE_DONE);
}

TEST(TiffExtent, CanonCr2KeepsItsCode) {
    TiffBuilder t(1024, false, 16);
    std::memcpy(&t.bytes[8], "CR\x02\0", 4);
    t.Ifd(16, {{0x010F, ASCII, 6, 200}, Strips(0x0111, 300), Strips(0x0117, 400)}, 0);
    std::memcpy(&t.bytes[200], "Canon", 6);
    const TiffMeasurement m = MeasureTiff(t.bytes);
    EXPECT_EQ(m.code, MakeFileTypeCode("cr2"));
    EXPECT_EQ(m.length, 700u);
}

TEST(TiffExtent, DngVersionNamesDng) {
    TiffBuilder t(512, true);
    t.Ifd(8, {Strips(0x0111, 100), Strips(0x0117, 50), {0xC612, 1, 4, 0x01040000}}, 0);
    const TiffMeasurement m = MeasureTiff(t.bytes);
    EXPECT_EQ(m.code, MakeFileTypeCode("dng"));
    EXPECT_EQ(m.length, 150u);
}

// An IFD that names no data outside its entries ends the parse, even with other IFDs pending.
TEST(TiffExtent, AnEmptyAnswerEndsTheParse) {
    TiffBuilder t(1024, false);
    t.Ifd(8, {{0x0100, SHORT, 1, 24}, {0x8769, LONG, 1, 200}}, 0);
    t.Ifd(200, {Strips(0x0111, 500), Strips(0x0117, 100)}, 0);
    const TiffMeasurement m = MeasureTiff(t.bytes);
    EXPECT_EQ(m.length, 8u);
    EXPECT_EQ(m.ifdsParsed, 1u);
}

TEST(TiffExtent, ExifPointerOfTypeShortAddsNothing) {
    TiffBuilder t(512, false);
    t.Ifd(8, {Strips(0x0111, 100), Strips(0x0117, 100), {0x8769, SHORT, 1, 300}}, 0);
    Walk w(t.bytes);
    w.Start();
    w.Step();
    EXPECT_EQ(w.ctx.state, SCAN_STATE_DONE);
    EXPECT_TRUE(w.ctx.tiff->pending.empty());
}

TEST(TiffExtent, SubIfdArrayAddsOneDeeperIfdPerOffset) {
    TiffBuilder t(2048, false);
    t.Ifd(8, {Strips(0x0111, 100), Strips(0x0117, 100), {0x014A, LONG, 3, 400}}, 0);
    t.Put32(400, 500), t.Put32(404, 700), t.Put32(408, 900);
    t.Ifd(500, {Strips(0x0111, 1000), Strips(0x0117, 10)}, 0);
    t.Ifd(700, {Strips(0x0111, 1010), Strips(0x0117, 10)}, 0);
    t.Ifd(900, {Strips(0x0111, 1020), Strips(0x0117, 30)}, 0);
    Walk w(t.bytes);
    w.Start();
    w.Step();
    ASSERT_EQ(w.ctx.tiff->pending.size(), 1u);
    const IfdNode array = w.ctx.tiff->pending[0];
    EXPECT_EQ(array.kind, IFD_NODE_ARRAY);
    EXPECT_EQ(array.length, 12u);
    EXPECT_EQ(array.depth, 2u);
    w.Step();
    ASSERT_EQ(w.ctx.tiff->pending.size(), 3u);
    for (const IfdNode& n : w.ctx.tiff->pending) {
        EXPECT_EQ(n.kind, IFD_NODE_IFD);
        EXPECT_EQ(n.depth, 3u);
    }
    EXPECT_EQ(MeasureTiff(t.bytes).length, 1050u);
}

TEST(TiffExtent, NextIfdChainStopsAtDepthFour) {
    TiffBuilder t(4096, false);
    // Six chained IFDs, the k-th with a strip ending at 2000 + 100 k.
    for (uint32_t k = 0; k < 6; ++k)
        t.Ifd(8 + 100 * k, {Strips(0x0111, 2000), Strips(0x0117, 100 * (k + 1))}, k < 5 ? 8 + 100 * (k + 1) : 0);
    const TiffMeasurement m = MeasureTiff(t.bytes);
    EXPECT_EQ(m.ifdsParsed, 4u);
    EXPECT_EQ(m.length, 2400u);
}

TEST(TiffExtent, NextIfdOffsetBelowEightIsIgnored) {
    TiffBuilder t(512, false);
    t.Ifd(8, {Strips(0x0111, 100), Strips(0x0117, 100)}, 4);
    Walk w(t.bytes);
    w.Start();
    w.Step();
    EXPECT_EQ(w.ctx.state, SCAN_STATE_DONE);
    EXPECT_EQ(w.ctx.sizeSoFar, 200u);
}

// An IFD whose next-IFD offset points at itself is read once.
TEST(TiffExtent, ALoopIsQueuedOnce) {
    TiffBuilder t(512, false);
    t.Ifd(8, {Strips(0x0111, 100), Strips(0x0117, 100), {0x8769, LONG, 1, 8}}, 8);
    const TiffMeasurement m = MeasureTiff(t.bytes);
    EXPECT_EQ(m.ifdsParsed, 1u);
    EXPECT_EQ(m.length, 200u);
}

TEST(TiffExtent, InsertIfdNodeRefusesRepeatsAndKeepsABudget) {
    TiffSizeState state;
    EXPECT_TRUE(InsertIfdNode(state, {64, TIFF_IFD_BYTES, 1, IFD_NODE_IFD}));
    EXPECT_FALSE(InsertIfdNode(state, {64, 12, 2, IFD_NODE_ARRAY}));
    for (uint32_t i = 1; i < TIFF_MAX_NODES; ++i) EXPECT_TRUE(InsertIfdNode(state, {64 + 4 * i, 8, 1, 0}));
    EXPECT_FALSE(InsertIfdNode(state, {8, TIFF_IFD_BYTES, 1, IFD_NODE_IFD}));
    EXPECT_EQ(state.pending.size(), TIFF_MAX_NODES);

    // The scanner visits pieces by ascending offset, whatever the order they were queued in.
    TiffSizeState order;
    for (uint32_t offset : {300u, 100u, 200u}) InsertIfdNode(order, {offset, TIFF_IFD_BYTES, 1, IFD_NODE_IFD});
    for (uint32_t offset : {100u, 200u, 300u}) {
        ASSERT_TRUE(SelectNextIfdNode(order));
        EXPECT_EQ(order.pieceOffset, offset);
        EXPECT_EQ(order.current->offset, offset);
    }
    EXPECT_FALSE(SelectNextIfdNode(order));
}

// Forty copies of one directory whose twenty SubIFDs arrays, at overlapping offsets, list the forty copies again.
// Without a budget and without refusing repeated offsets this queues some 10^5 directories and 2 x 10^5 arrays.
TEST(TiffExtent, SubIfdBombFinishesAtOnce) {
    constexpr uint32_t COPIES = 40, ARRAYS = 20, ARRAY_COUNT = 511;
    constexpr uint32_t IFD_BYTES = 2 + 12 * ARRAYS + 4 + 2;  // padded to keep every copy word-aligned
    constexpr uint32_t REGION = 8 + COPIES * IFD_BYTES;
    TiffBuilder t(REGION + 4 * (ARRAYS - 1) + 4 * ARRAY_COUNT, false);
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < ARRAYS; ++i) entries.push_back({0x014A, LONG, ARRAY_COUNT, REGION + 4 * i});
    for (uint32_t c = 0; c < COPIES; ++c) t.Ifd(8 + c * IFD_BYTES, entries, 0);
    for (uint32_t w = 0; w < ARRAYS - 1 + ARRAY_COUNT; ++w) t.Put32(REGION + 4 * w, 8 + (w % COPIES) * IFD_BYTES);

    const TiffMeasurement m = MeasureTiff(t.bytes);
    EXPECT_EQ(m.ifdsParsed, TIFF_MAX_IFDS);
    EXPECT_LE(m.steps, TIFF_MAX_IFDS + ARRAYS + 1);
    EXPECT_EQ(m.length, t.bytes.size());  // the arrays' ends; the parse stops at the seventeenth directory
}

TEST(TiffExtent, EndsPastTwoToTheThirtyTwoAreRejected) {
    struct Case {
        const char* why;
        std::vector<Entry> entries;
        uint64_t length;
    };
    const Case CASES[] = {
        {"a value array past 2^32", {{0x0110, LONG, 2, 0xFFFFFFFF}}, SIZE_REJECT},
        {"a strip past 2^32", {Strips(0x0111, 0xFFFFFF00), Strips(0x0117, 0x101)}, SIZE_REJECT},
        {"a strip ending at 2^32", {Strips(0x0111, 0xFFFFFF00), Strips(0x0117, 0x100)}, uint64_t(1) << 32},
        {"a thumbnail past 2^32", {Strips(0x0201, 0x80000000), Strips(0x0202, 0x80000001)}, SIZE_REJECT},
        {"a count of 2^32 - 1 rationals", {{0x011A, RATIONAL, 0xFFFFFFFF, 0}}, SIZE_REJECT},
    };
    for (const Case& c : CASES) {
        TiffBuilder t(256, false);
        t.Ifd(8, c.entries, 0);
        Walk w(t.bytes);
        w.Start();
        const uint64_t step = w.Step();
        EXPECT_EQ(MeasureTiff(t.bytes).length, c.length) << c.why;
        if (c.length == SIZE_REJECT) {
            EXPECT_EQ(step, SIZE_REJECT) << c.why;
            EXPECT_EQ(w.ctx.state, SCAN_STATE_REJECTED) << c.why;
        }
    }
}

// A scanner that hands over fewer bytes than an IFD needs gets the entries that fit, not a read past them.
TEST(TiffExtent, TruncatedPiecesAreReadAsFarAsTheyGo) {
    TiffBuilder t(512, false);
    t.Ifd(8, {Strips(0x0111, 100), Strips(0x0117, 100), {0x013E, RATIONAL, 2, 400}}, 0);
    EXPECT_EQ(MeasureTiff(t.bytes).length, 416u);
    EXPECT_EQ(MeasureTiff(t.bytes, 2 + 24 + 4).length, 200u);  // the third entry is cut off
    EXPECT_EQ(MeasureTiff(t.bytes, 5).length, 8u);
    EXPECT_EQ(MeasureTiff(std::span(t.bytes).first(8)).length, 8u);  // the IFD lies outside the file
}

}  // namespace
