// The size walkers' edge cases, on small hand-made structures, and whole hand-made files walked through the
// size protocol where no tool here writes them (RAR, transport streams).
#include "deepscan/formats/size_walkers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/deepscan/formats/size_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Data(std::initializer_list<uint8_t> head, size_t size = 1024) {
    Bytes b(std::max(size, head.size()), 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}
void Put(Bytes& b, size_t at, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size());
}
void PutBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void PutBe64(Bytes& b, size_t at, uint64_t v) {
    PutBe32(b, at, uint32_t(v >> 32));
    PutBe32(b, at + 4, uint32_t(v));
}

// A context at a candidate's first byte (or further on, with position > 0).
struct Scan {
    Bytes header = Bytes(1024, 0);
    TypeScanContext ctx;
    explicit Scan(uint64_t position = 0, uint32_t available = 1024) {
        InitTypeScanContext(ctx, header.data(), uint32_t(header.size()));
        ctx.state = SCAN_STATE_STARTED;
        ctx.currentPosition = position;
        ctx.positionToken = uint32_t(position);
        ctx.bytesAvailable = available;
    }
};

const FileTypeCode JPG = MakeFileTypeCode("jpg");

Bytes StartOfFrame(uint16_t height, uint8_t components, uint8_t sampling) {
    Bytes b = Data(
        {0xFF, 0xC0, 0x00, uint8_t(8 + 3 * components), 8, uint8_t(height >> 8), uint8_t(height), 0, 64, components});
    for (uint8_t c = 0; c < components; ++c) {
        b[10 + 3 * c] = uint8_t(c + 1);
        b[11 + 3 * c] = c == 0 ? sampling : 0x11;
    }
    return b;
}

TEST(SizeWalkers, JpegSegments) {
    Scan s;
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xD8, 0xFF, 0xE0}), &s.ctx), SizeStep(2));
    EXPECT_EQ(s.ctx.walkerCode, JPG);
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xE0, 0x00, 0x10}), &s.ctx), SizeStep(18));
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xD9}), &s.ctx), 2u);
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xFF, 0xE0}), &s.ctx), SizeStep(1));
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xD8}), nullptr), SIZE_UNKNOWN);

    EXPECT_EQ(WalkJpegSegment(StartOfFrame(480, 3, 0x22), &s.ctx), SizeStep(19));
    EXPECT_EQ(s.ctx.jpegRemaining, 921602u);
    EXPECT_EQ(WalkJpegSegment(StartOfFrame(100, 1, 0x11), &s.ctx), SizeStep(13));  // greyscale
    EXPECT_EQ(s.ctx.jpegRemaining, 104u * 104 * 4 + 2);
    EXPECT_EQ(WalkJpegSegment(StartOfFrame(100, 2, 0x11), &s.ctx), SIZE_REJECT);
    EXPECT_EQ(WalkJpegSegment(StartOfFrame(100, 3, 0x21), &s.ctx), SizeStep(19));
    Bytes badChroma = StartOfFrame(100, 3, 0x22);
    badChroma[14] = 0x21;
    EXPECT_EQ(WalkJpegSegment(badChroma, &s.ctx), SIZE_REJECT);
    EXPECT_EQ(WalkJpegSegment(StartOfFrame(100, 3, 0x20), &s.ctx), SIZE_REJECT);
    // Taller than 65,528 rows: the row count is rounded up in 32 bits, not wrapped to 0 in 16.
    EXPECT_EQ(WalkJpegSegment(StartOfFrame(65535, 3, 0x22), &s.ctx), SizeStep(19));
    EXPECT_EQ(s.ctx.jpegRemaining, 65536ull * 65536 * 4 + 2);
    // Wider than tall: the estimate is taken on the width.
    Bytes wide = StartOfFrame(16, 3, 0x22);
    wide[7] = 0x02, wide[8] = 0x80;  // 640 columns
    EXPECT_EQ(WalkJpegSegment(wide, &s.ctx), SizeStep(19));
    EXPECT_EQ(s.ctx.jpegRemaining, 640u * 640 * 4 + 2);
}

TEST(SizeWalkers, JpegEntropyData) {
    Scan s(100);
    s.ctx.jpegRemaining = 5000;
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xDA, 0x00, 0x0C}), &s.ctx), SizeStep(14));
    EXPECT_EQ(s.ctx.state, SCAN_STATE_JPEG_ENTROPY);
    Bytes entropy = Data({0x12, 0x34});
    entropy[300] = 0xFF;
    EXPECT_EQ(WalkJpegSegment(entropy, &s.ctx), SizeStep(300));
    EXPECT_EQ(s.ctx.jpegRemaining, 4700u);
    // Stuffed FF 00 and restart markers are passed through; FF D9 ends the picture.
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0x00, 0x55, 0xFF, 0xD0}), &s.ctx), SizeStep(3));
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xD0, 0x55, 0xFF, 0xD9}), &s.ctx), SizeStep(3));
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xD9}), &s.ctx), 2u);
    // No FF within what the estimate still expects: the picture ends when the estimate is spent.
    s.ctx.jpegRemaining = 600;
    EXPECT_EQ(WalkJpegSegment(Data({0x11}), &s.ctx), SizeStep(600) & ~SIZE_STEP_FLAG);
    s.ctx.jpegRemaining = 2000;
    EXPECT_EQ(WalkJpegSegment(Data({0x11}), &s.ctx), SizeStep(1024));
    EXPECT_EQ(s.ctx.jpegRemaining, 976u);
}

// A second picture's start inside a candidate: the walk ends and the search restarts there. Only a real
// FF D8 marker counts: a blind step through entropy-coded data may land on any byte followed by D8.
TEST(SizeWalkers, JpegRestartOnlyAtAStartMarker) {
    Scan s(5000);
    s.ctx.positionToken = 77;
    s.ctx.jpegRemaining = 100000;
    s.ctx.state = SCAN_STATE_JPEG_ENTROPY;
    EXPECT_EQ(WalkJpegSegment(Data({0x37, 0xD8, 0x00}), &s.ctx), SizeStep(1024));
    EXPECT_EQ(s.ctx.state, SCAN_STATE_JPEG_ENTROPY);
    EXPECT_EQ(WalkJpegSegment(Data({0xFF, 0xD8, 0xFF, 0xE0}), &s.ctx), SIZE_UNKNOWN);
    EXPECT_EQ(s.ctx.state, SCAN_STATE_RESTART);
    EXPECT_EQ(s.ctx.startPosition, 5000u);
    EXPECT_EQ(s.ctx.startToken, 77u);

    // Two pictures back to back: the first ends at its FF D9 and never sees the second.
    const Bytes one = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    const HarnessResult r = MeasureWithProtocol(two, WithContext(WalkJpegSegment));
    EXPECT_TRUE(r.recorded);
    EXPECT_EQ(r.length, one.size());
    // A picture cut before its end, with the next one right after: the first ends where the second begins.
    Bytes cut(one.begin(), one.begin() + 8);
    cut.insert(cut.end(), one.begin(), one.end());
    const HarnessResult c = MeasureWithProtocol(cut, WithContext(WalkJpegSegment));
    EXPECT_TRUE(c.restarted);
    EXPECT_EQ(c.length, 8u);
}

TEST(SizeWalkers, GifBlocks) {
    Bytes gif = Data({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0xF7});
    gif[781] = 0x3B;
    EXPECT_EQ(WalkGifBlock(gif), 782u);  // the first block after a 768-byte colour table
    gif[781] = 0x2C;
    gif[781 + 9] = 0x81;  // a local colour table of 12 bytes
    EXPECT_EQ(WalkGifBlock(gif), SizeStep(781 + 11 + 12));
    gif[781] = 0x21, gif[782] = 0xF9, gif[783] = 4;
    EXPECT_EQ(WalkGifBlock(gif), SizeStep(781 + 3 + 4));
    gif[782] = 0x99;  // an unknown extension label
    EXPECT_EQ(WalkGifBlock(gif), SIZE_REJECT);
    EXPECT_EQ(WalkGifBlock(Data({0x05})), SizeStep(6));  // a data sub-block
    EXPECT_EQ(WalkGifBlock(Data({0x00, 0x3B})), 2u);     // terminator, then the trailer
    EXPECT_EQ(WalkGifBlock(Data({0x00, 0x99})), SIZE_REJECT);
}

TEST(SizeWalkers, Mp3Frames) {
    struct Case {
        const char* why;
        Bytes data;
        uint64_t answer;
    };
    const Case CASES[] = {
        {"MPEG-1 Layer III 128 kb/s 44.1 kHz", Data({0xFF, 0xFB, 0x90, 0x00}), SizeStep(417)},
        {"the same, padded", Data({0xFF, 0xFB, 0x92, 0x00}), SizeStep(418)},
        {"MPEG-2 Layer III 64 kb/s 22.05 kHz", Data({0xFF, 0xF3, 0x80, 0x00}), SizeStep(208)},
        {"MPEG-2 Layer II 64 kb/s 22.05 kHz: 1152 samples", Data({0xFF, 0xF5, 0x80, 0x00}), SizeStep(417)},
        {"MPEG-2.5 Layer III 32 kb/s 11.025 kHz", Data({0xFF, 0xE3, 0x40, 0x00}), SizeStep(208)},
        {"MPEG-1 Layer I 32 kb/s 44.1 kHz in 4-byte slots", Data({0xFF, 0xFF, 0x10, 0x00}), SizeStep(32)},
        {"MPEG-1 Layer I, padded by one slot", Data({0xFF, 0xFF, 0x12, 0x00}), SizeStep(36)},
        {"an ID3v1 tag", Data({'T', 'A', 'G'}), 128},
        {"an ID3v2 tag", Data({'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0}), SizeStep(138)},
        {"an ID3v2.4 tag with a footer", Data({'I', 'D', '3', 4, 0, 0x10, 0, 0, 1, 0}), SizeStep(148)},
        {"reserved version", Data({0xFF, 0xEB, 0x90, 0x00}), SizeStep(0)},
        {"bitrate index 15", Data({0xFF, 0xFB, 0xF0, 0x00}), SizeStep(0)},
        {"free format without Xing", Data({0xFF, 0xFB, 0x00, 0x00}), SizeStep(0)},
        {"zeros after the last frame", Data({}), SizeStep(0)},
        {"another file after the last frame", Data({0xFF, 0xD8, 0xFF, 0xE0}), SizeStep(0)},
    };
    for (const Case& c : CASES) EXPECT_EQ(WalkMp3Frame(c.data, nullptr), c.answer) << c.why;

    Bytes xing = Data({0xFF, 0xFB, 0x00, 0x00});
    Put(xing, 36, "Xing");
    xing[43] = 0x03;
    PutBe32(xing, 48, 123456);
    EXPECT_EQ(WalkMp3Frame(xing, nullptr), SizeStep(123456));

    // In a scan an ID3v2 tag is stepped over at the candidate's first byte only; further on it opens the next
    // file, so the current one ends before it.
    const Bytes tag = Data({'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0});
    TypeScanContext ctx;
    InitTypeScanContext(ctx);
    ctx.startPosition = ctx.currentPosition = 4096;
    EXPECT_EQ(WalkMp3Frame(tag, &ctx), SizeStep(138));
    ctx.currentPosition = 4096 + 138;
    EXPECT_EQ(WalkMp3Frame(Data({0xFF, 0xFB, 0x90, 0x00}), &ctx), SizeStep(417));
    ctx.currentPosition = 4096 + 138 + 417;
    EXPECT_EQ(WalkMp3Frame(tag, &ctx), SizeStep(0));
}

// A candidate is an MP3 only where its frames chain: four frames of one version, layer and sample rate from its
// first byte, or an ID3v2 tag with a frame right after it. A frame header alone (one in a few hundred KiB of
// random bytes) is none.
TEST(SizeWalkers, Mp3FramesMustChain) {
    const uint8_t frame[4] = {0xFF, 0xFB, 0x90, 0x00};  // 417 bytes
    auto frames = [&](int count, size_t size = 4096) {
        Bytes b(size, 0x55);
        for (int i = 0; i < count; ++i) std::copy(frame, frame + 4, b.begin() + 417 * i);
        return b;
    };
    struct Case {
        const char* why;
        Bytes data;
        uint64_t answer;
    };
    Bytes otherRate = frames(4);
    otherRate[417 * 2 + 2] = 0x94;  // 48 kHz in the third
    Bytes layer2 = frames(4);
    layer2[417 * 3 + 1] = 0xFD;  // Layer II in the fourth
    Bytes tagThenFrame = Data({'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0});
    const Case CASES[] = {
        {"four frames", frames(4), SizeStep(417)},
        {"three frames, then other bytes", frames(3), SIZE_REJECT},
        {"one frame alone", frames(1), SIZE_REJECT},
        {"another sample rate in the third", otherRate, SIZE_REJECT},
        {"another layer in the fourth", layer2, SIZE_REJECT},
    };
    for (const Case& c : CASES) {
        TypeScanContext ctx;
        InitTypeScanContext(ctx);
        EXPECT_EQ(WalkMp3Frame(c.data, &ctx), c.answer) << c.why;
    }
    // The fourth frame's header lies past the bytes at hand: the walker asks for them and changes nothing.
    TypeScanContext ctx;
    InitTypeScanContext(ctx);
    const Bytes four = frames(4);
    EXPECT_EQ(WalkMp3Frame(std::span<const uint8_t>(four.data(), 1024), &ctx), SIZE_UNKNOWN);
    EXPECT_EQ(ctx.wantBytes, 417u * 3 + 4);
    EXPECT_EQ(ctx.memo.phase, 0u);

    // After a candidate's ID3v2 tag a frame must follow; another tag or other bytes are no MP3.
    for (const Bytes& after : {Data({'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0}), Data({'T', 'A', 'G'}), Data({0x12})}) {
        TypeScanContext scan;
        InitTypeScanContext(scan);
        EXPECT_EQ(WalkMp3Frame(tagThenFrame, &scan), SizeStep(138));
        scan.currentPosition = 138;
        EXPECT_EQ(WalkMp3Frame(after, &scan), SIZE_REJECT);
    }
}

// An ID3v2.3 tag also opens koz files: it is koz only when the tag is followed by something that is no MPEG
// audio frame, and the bytes after the tag must be at hand to tell.
TEST(SizeWalkers, Id3TagBeforeOtherAudio) {
    struct Case {
        const char* why;
        Bytes data;
        bool other;
    };
    const Bytes frame = Data({0xFF, 0xFB, 0x90, 0x00});
    auto tagThen = [](uint8_t bodyLength, Bytes after) {
        Bytes b = Data({'I', 'D', '3', 3, 0, 0, 0, 0, 0, bodyLength});
        b.resize(10 + bodyLength, 0);
        b.insert(b.end(), after.begin(), after.end());
        return b;
    };
    const Case CASES[] = {
        {"an MPEG-1 Layer III frame after the tag", tagThen(20, frame), false},
        {"a free-format frame after the tag", tagThen(0, Data({0xFF, 0xFB, 0x00, 0x00})), false},
        {"an MPEG-2 Layer II frame after the tag", tagThen(5, Data({0xFF, 0xF5, 0x80, 0x00})), false},
        {"other bytes after the tag", tagThen(20, Data({'C', 'E', 'T', 0})), true},
        {"a reserved version after the tag", tagThen(0, Data({0xFF, 0xEB, 0x90, 0x00})), true},
        {"the tag's end beyond the bytes at hand", tagThen(20, {}), false},
        {"no ID3v2 tag", frame, false},
    };
    for (const Case& c : CASES) EXPECT_EQ(Id3TagFrontsOtherThanMpeg(c.data), c.other) << c.why;
}

Bytes ZipLocal(const std::string& name, uint32_t compressed, uint16_t flags = 0) {
    Bytes b(30 + name.size() + compressed, 0);
    Put(b, 0, "PK\x03\x04");
    PutLe16(&b[6], flags);
    PutLe32(&b[18], flags & 8 ? 0 : compressed);
    PutLe16(&b[26], uint16_t(name.size()));
    Put(b, 30, name);
    return b;
}

TEST(SizeWalkers, ZipRecords) {
    Bytes end = Data({'P', 'K', 5, 6});
    end[20] = 10;
    EXPECT_EQ(WalkZipRecord(end), 32u);
    Bytes local = ZipLocal("a.txt", 100);
    local[28] = 4;  // extra field
    EXPECT_EQ(WalkZipRecord(local), SizeStep(30 + 5 + 4 + 100));
    Bytes central = Data({'P', 'K', 1, 2});
    central[28] = 5, central[30] = 4, central[32] = 3;
    EXPECT_EQ(WalkZipRecord(central), SizeStep(46 + 5 + 4 + 3));
    EXPECT_EQ(WalkZipRecord(Data({'P', 'K', 9, 9})), SIZE_UNKNOWN);

    // A name of 65,535 bytes reaches past the bytes given: the step is still told, nothing is read past them.
    const std::string longName(65535, 'n');
    Bytes longLocal = ZipLocal(longName, 7);
    EXPECT_EQ(WalkZipRecord(std::span<const uint8_t>(longLocal).first(1024)), SizeStep(30 + 65535 + 7));
    Scan s;
    EXPECT_EQ(ClassifyOoxmlPart(std::span<const uint8_t>(longLocal).first(1024), &s.ctx), SizeStep(30 + 65535 + 7));

    // Sizes written after the data: the walk finds the descriptor and steps over it to the next record.
    Bytes streamed = ZipLocal("b.bin", 0, 8);
    const size_t dataStart = streamed.size();
    streamed.resize(dataStart + 50, 0x33);
    Bytes descriptor = Data({'P', 'K', 7, 8}, 16);
    streamed.insert(streamed.end(), descriptor.begin(), descriptor.end());
    Bytes next = ZipLocal("c", 0);
    streamed.insert(streamed.end(), next.begin(), next.end());
    EXPECT_EQ(WalkZipRecord(streamed), SizeStep(dataStart + 50));
    EXPECT_EQ(WalkZipRecord(std::span<const uint8_t>(streamed).subspan(dataStart + 50)), SizeStep(16));
    // A descriptor beyond the bytes at hand: the walk steps to the data and ends there.
    EXPECT_EQ(WalkZipRecord(std::span<const uint8_t>(streamed).first(dataStart + 20)), SizeStep(dataStart));
    // The marker of a split archive before the first local header.
    Bytes split = Data({'P', 'K', 7, 8, 'P', 'K', 3, 4});
    EXPECT_EQ(WalkZipRecord(split), SizeStep(4));
}

TEST(SizeWalkers, OfficeOpenXmlParts) {
    Scan s;
    EXPECT_EQ(ClassifyOoxmlPart(ZipLocal("[Content_Types].xml", 10), &s.ctx), SizeStep(30 + 19 + 10));
    EXPECT_EQ(s.ctx.walkerCode, MakeFileTypeCode("docx"));
    s.ctx.currentPosition = 100;
    ClassifyOoxmlPart(ZipLocal("xl/worksheets/sheet1.xml", 10), &s.ctx);
    EXPECT_EQ(s.ctx.walkerCode, MakeFileTypeCode("xlsx"));
    // The records after a part that named the type keep it (the end record names nothing).
    Bytes end = Data({'P', 'K', 5, 6});
    EXPECT_EQ(ClassifyOoxmlPart(end, &s.ctx), 22u);
    EXPECT_EQ(s.ctx.walkerCode, MakeFileTypeCode("xlsx"));
    Bytes central = Data({'P', 'K', 1, 2});
    central[28] = 14;
    Put(central, 46, "ppt/slides/s1.");
    ClassifyOoxmlPart(central, &s.ctx);
    EXPECT_EQ(s.ctx.walkerCode, MakeFileTypeCode("pptx"));
    EXPECT_EQ(ClassifyOoxmlPart(Data({'X'}), &s.ctx), SIZE_UNKNOWN);
}

TEST(SizeWalkers, PngChunks) {
    Bytes ihdr = Data({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    EXPECT_EQ(WalkPngChunk(ihdr), SizeStep(33));
    EXPECT_EQ(WalkPngChunk(Data({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82})), 12u);
    EXPECT_EQ(WalkPngChunk(Data({0, 0, 0, 1, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82})), SIZE_REJECT);
    EXPECT_EQ(WalkPngChunk(Data({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0, 0, 0, 0})), SIZE_REJECT);
    // Chunk types beyond the first PNG version's are walked like the others.
    EXPECT_EQ(WalkPngChunk(Data({0, 0, 0, 1, 's', 'R', 'G', 'B'})), SizeStep(13));
    EXPECT_EQ(WalkPngChunk(Data({0, 0, 0x10, 0, 'i', 'C', 'C', 'P'})), SizeStep(4096 + 12));
    EXPECT_EQ(WalkPngChunk(Data({0, 0, 0, 1, 's', 'R', 'G', '1'})), SIZE_REJECT);
    EXPECT_EQ(WalkPngChunk(Data({0x80, 0, 0, 0, 'I', 'D', 'A', 'T'})), SIZE_REJECT);
    EXPECT_EQ(WalkPngChunk(Data({0x0F, 0xFF, 0xFF, 0xF4, 'I', 'D', 'A', 'T'})), SizeStep(0x10000000));
    EXPECT_EQ(WalkPngChunk(Data({0x0F, 0xFF, 0xFF, 0xF5, 'I', 'D', 'A', 'T'})), SIZE_REJECT);
}

Bytes Atom(uint32_t size, const char* type) {
    Bytes b = Data({});
    PutBe32(b, 0, size);
    Put(b, 4, type);
    return b;
}

TEST(SizeWalkers, QuickTimeAtoms) {
    EXPECT_EQ(WalkQuickTimeAtom(Atom(20, "ftyp")), SizeStep(20));
    EXPECT_EQ(WalkQuickTimeAtom(Atom(7, "moov")), SIZE_REJECT);
    EXPECT_EQ(WalkQuickTimeAtom(Atom(0, "mdat")), 8u);
    // The other top-level atoms that QuickTime and fragmented MP4 writers put between them are walked too.
    EXPECT_EQ(WalkQuickTimeAtom(Atom(8, "wide")), SizeStep(8));
    EXPECT_EQ(WalkQuickTimeAtom(Atom(100, "uuid")), SizeStep(100));
    EXPECT_EQ(WalkQuickTimeAtom(Atom(100, "moof")), SizeStep(100));
    // Anything else ends the file where the walk stands.
    EXPECT_EQ(WalkQuickTimeAtom(Atom(100, "abcd")), SizeStep(0));
    EXPECT_EQ(WalkQuickTimeAtom(Data({})), SizeStep(0));

    Bytes large = Atom(1, "mdat");
    PutBe64(large, 8, uint64_t(1) << 62);
    EXPECT_EQ(WalkQuickTimeAtom(large), SizeStep(uint64_t(1) << 62));
    // A 2^62-byte media atom passes every cap: the scanner drops the candidate.
    Bytes file = Atom(16, "ftyp");
    file.resize(16);
    file.insert(file.end(), large.begin(), large.begin() + 16);
    HarnessOptions options;
    options.category = CATEGORY_VIDEO;
    EXPECT_FALSE(MeasureWithProtocol(file, Plain(WalkQuickTimeAtom), options).recorded);
    PutBe64(large, 8, uint64_t(1) << 63);
    EXPECT_EQ(WalkQuickTimeAtom(large), SIZE_REJECT);
    PutBe64(large, 8, 15);
    EXPECT_EQ(WalkQuickTimeAtom(large), SIZE_REJECT);
}

Bytes RmChunk(const char* id, uint32_t size, size_t bufferSize = 0) {
    Bytes b(std::max<size_t>(size, bufferSize), 0);
    Put(b, 0, id);
    PutBe32(b, 4, size);
    return b;
}

TEST(SizeWalkers, RealMediaChunks) {
    EXPECT_EQ(WalkRealMediaChunk(RmChunk(".RMF", 18)), SizeStep(18));
    // The properties chunk is stepped over by its own size, whatever its index offset holds (here one with
    // the top bit set, a negative number to a signed reader).
    Bytes prop = RmChunk("PROP", 50);
    PutBe32(prop, 38, 0x80000010);
    EXPECT_EQ(WalkRealMediaChunk(prop), SizeStep(50));
    Bytes index = RmChunk("INDX", 40);
    EXPECT_EQ(WalkRealMediaChunk(index), 40u);
    PutBe32(index, 16, 5000);
    EXPECT_EQ(WalkRealMediaChunk(index), SizeStep(40));
    EXPECT_EQ(WalkRealMediaChunk(RmChunk("DATA", 5, 64)), SIZE_REJECT);
    EXPECT_EQ(WalkRealMediaChunk(RmChunk("ABCD", 50)), SizeStep(0));

    // A whole file with an index: .RMF, PROP (index offset from the file's start), DATA, two INDX.
    Bytes file = RmChunk(".RMF", 18);
    for (const Bytes& c : {RmChunk("PROP", 50), RmChunk("DATA", 1300), RmChunk("INDX", 40), RmChunk("INDX", 60)})
        file.insert(file.end(), c.begin(), c.end());
    PutBe32(file, 18 + 38, 1368);
    PutBe32(file, 1368 + 16, 1408);
    HarnessOptions options;
    options.category = CATEGORY_VIDEO;
    const HarnessResult r = MeasureWithProtocol(file, Plain(WalkRealMediaChunk), options);
    EXPECT_TRUE(r.recorded);
    EXPECT_EQ(r.length, file.size());
}

// A RAR 4 archive as the rar program lays it out: marker, main header, one stored file, end of archive.
Bytes RarArchive(uint32_t packed) {
    Bytes b = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    const Bytes main = {0xCF, 0x90, 0x73, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), main.begin(), main.end());
    Bytes file(32 + 5, 0);
    file[2] = 0x74;
    PutLe16(&file[3], 0x8000);
    PutLe16(&file[5], uint16_t(file.size()));
    PutLe32(&file[7], packed);
    PutLe16(&file[26], 5);
    std::memcpy(&file[32], "a.txt", 5);
    b.insert(b.end(), file.begin(), file.end());
    b.resize(b.size() + packed, 'x');
    const Bytes end = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
    b.insert(b.end(), end.begin(), end.end());
    return b;
}

TEST(SizeWalkers, RarBlocks) {
    const Bytes rar = RarArchive(400);
    EXPECT_EQ(WalkRarBlock(rar), SizeStep(7 + 13));
    EXPECT_EQ(WalkRarBlock(std::span<const uint8_t>(rar).subspan(20)), SizeStep(37 + 400));
    EXPECT_EQ(WalkRarBlock(std::span<const uint8_t>(rar).subspan(rar.size() - 7)), 7u);
    HarnessOptions options;
    options.category = CATEGORY_ARCHIVE;
    const HarnessResult r = MeasureWithProtocol(rar, Plain(WalkRarBlock), options);
    EXPECT_TRUE(r.recorded);
    EXPECT_EQ(r.length, rar.size());

    // A file over 4 GiB carries the high half of its packed size at +32.
    Bytes large(64, 0);
    large[2] = 0x74;
    PutLe16(&large[3], 0x8100);
    PutLe16(&large[5], 40);
    PutLe32(&large[7], 16);
    PutLe32(&large[32], 2);
    EXPECT_EQ(WalkRarBlock(large), SizeStep(40 + (uint64_t(2) << 32) + 16));
    PutLe32(&large[7], 0xFFFFFFFF);
    PutLe32(&large[32], 0xFFFFFFFF);
    EXPECT_EQ(WalkRarBlock(large), SIZE_REJECT);  // the sum would wrap past 2^64
    // An end block with the wrong CRC, flags or size is no end block.
    EXPECT_EQ(WalkRarBlock(Data({0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x08, 0x00})), SIZE_REJECT);
    // RAR 5 is not walked: its marker ends 01 00.
    EXPECT_EQ(WalkRarBlock(Data({'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00})), SIZE_REJECT);
    EXPECT_EQ(WalkRarBlock(Data({0, 0, 0x99, 0, 0, 7, 0})), SizeStep(0));
}

// A transport stream of 192-byte packets whose program table names it HDMV, as AVCHD camcorders write it.
Bytes TransportStream(size_t packets) {
    Bytes b(packets * 192, 0x11);
    for (size_t p = 0; p < packets; ++p) b[p * 192 + 4] = 0x47;
    Put(b, 4 + 0xD3, "HDMV");
    Put(b, 4 + 0xE4, "HDMV");
    return b;
}

TEST(SizeWalkers, TransportStreams) {
    EXPECT_EQ(WalkTransportStream({}, nullptr), SIZE_REJECT);
    const Bytes ts = TransportStream(40);
    EXPECT_EQ(WalkTransportStream(ts, nullptr), SIZE_UNKNOWN);
    Bytes noName = ts;
    Put(noName, 4 + 0xD3, "XXXX");
    EXPECT_EQ(WalkTransportStream(noName, nullptr), SIZE_REJECT);
    Bytes broken = ts;
    broken[4 + 192 * 2] = 0;
    EXPECT_EQ(WalkTransportStream(broken, nullptr), SIZE_REJECT);

    // Through the protocol: steps of whole packets, the end 212 bytes after the last packet's start.
    HarnessOptions options;
    options.category = CATEGORY_VIDEO;
    options.window = 4096;
    options.padding = 8192;
    Bytes file(ts.begin() + 4, ts.end());  // the stream starts at its first packet
    const HarnessResult r = MeasureWithProtocol(file, WithContext(WalkTransportStream), options);
    EXPECT_TRUE(r.recorded);
    EXPECT_EQ(r.walkerCode, MakeFileTypeCode("mts"));
    EXPECT_EQ(r.length, 39 * 192 + 212);
}

}  // namespace
