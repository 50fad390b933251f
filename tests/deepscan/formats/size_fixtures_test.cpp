// Files made by the tools that write such files in the wild, measured through the size protocol the way a
// by-type scanner measures a candidate: each must come out at its exact length.
#include <gtest/gtest.h>

#include <string>

#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/size_walkers.h"
#include "deepscan/formats/tiff.h"
#include "platform/bytes.h"
#include "tests/deepscan/formats/size_harness.h"
#include "tests/support/fixtures.h"

namespace {

std::vector<uint8_t> LoadSizeFixture(const std::string& name) {
    return ReadWholeFile(FixtureSourcePath("sizes/" + name));
}

// The rows of the signature table that take the length straight from the RIFF header (AVI).
uint64_t RiffLength(std::span<const uint8_t> bytes) {
    return uint64_t(Le32(bytes.data() + 4)) + 8;
}

struct Case {
    const char* file;
    Recogniser recognise;
    bool walker;
    FileCategory category;
    uint64_t length = 0;  // when not the file's own length
};

TEST(SizeFixtures, ToolMadeFilesComeOutAtTheirLength) {
    const Case CASES[] = {
        {"baseline.jpg", WithContext(WalkJpegSegment), true, CATEGORY_PICTURE},
        {"progressive.jpg", WithContext(WalkJpegSegment), true, CATEGORY_PICTURE},
        {"wide.jpg", WithContext(WalkJpegSegment), true, CATEGORY_PICTURE},  // 640 x 16
        {"plain.png", Plain(WalkPngChunk), true, CATEGORY_PICTURE},
        {"page.png", Plain(WalkPngChunk), true, CATEGORY_PICTURE},  // ImageMagick's own caNv chunk
        {"still.gif", Plain(WalkGifBlock), true, CATEGORY_PICTURE},
        {"animated.gif", Plain(WalkGifBlock), true, CATEGORY_PICTURE},
        {"picture.bmp", Plain(GetBmpSize), false, CATEGORY_PICTURE},
        {"drawing.emf", Plain(GetEmfSize), false, CATEGORY_PICTURE},
        {"archive.zip", Plain(WalkZipRecord), true, CATEGORY_ARCHIVE},
        {"streamed.zip", Plain(WalkZipRecord), true, CATEGORY_ARCHIVE},  // data descriptors
        {"archive.7z", Plain(Get7zSize), false, CATEGORY_ARCHIVE},
        {"letter.docx", WithContext(ClassifyOoxmlPart), true, CATEGORY_OFFICE_XML},
        {"sheet.xlsx", WithContext(ClassifyOoxmlPart), true, CATEGORY_OFFICE_XML},
        {"plain.mp3", WithContext(WalkMp3Frame), true, CATEGORY_VIDEO},  // no ID3v1 tag
        {"id3v1.mp3", WithContext(WalkMp3Frame), true, CATEGORY_VIDEO},
        {"ffmpeg.mp3", WithContext(WalkMp3Frame), true, CATEGORY_VIDEO},  // ID3v2.4 tag, no ID3v1
        {"layer2.mp2", WithContext(WalkMp3Frame), true, CATEGORY_VIDEO},  // MPEG-2 Layer II
        {"tone.wav", Plain(GetWavSize), false, CATEGORY_OTHER},
        {"clip.mp4", Plain(WalkQuickTimeAtom), true, CATEGORY_VIDEO},
        {"clip.mov", Plain(WalkQuickTimeAtom), true, CATEGORY_VIDEO},  // ftyp, wide, mdat, moov
        {"clip.avi", Plain(RiffLength), false, CATEGORY_VIDEO},
        {"clip.wmv", Plain(GetAsfSize), false, CATEGORY_VIDEO},
        // No index chunk; ffmpeg's data chunk declares 10 bytes more than it wrote, and the walk takes the
        // declared end.
        {"clip.rm", Plain(WalkRealMediaChunk), true, CATEGORY_VIDEO, 2297},
        {"certificate.pfx", WithConstContext(GetPfxSize), false, CATEGORY_OTHER},
        {"letter.pdf", WithConstContext(WalkPdfTrailer), true, CATEGORY_OTHER},
        {"picture_v5.bmp", Plain(GetBmpSize), false, CATEGORY_PICTURE},        // BITMAPV5HEADER
        {"picture.psd", WithContext(WalkPsdSection), true, CATEGORY_PICTURE},  // RLE rows
        {"plain.psd", WithContext(WalkPsdSection), true, CATEGORY_PICTURE},    // raw planes
        {"clip.flv", WithContext(WalkFlvTag), true, CATEGORY_OTHER},
        {"clip.mkv", WithContext(WalkMatroskaElement), true, CATEGORY_VIDEO},
        {"tone.flac", WithContext(WalkFlacStream), true, CATEGORY_AUDIO},     // ffmpeg's
        {"encoder.flac", WithContext(WalkFlacStream), true, CATEGORY_AUDIO},  // flac's, eight frames
        {"tone.ogg", WithContext(WalkOggPage), true, CATEGORY_AUDIO},         // ffmpeg's
        {"oggenc.ogg", WithContext(WalkOggPage), true, CATEGORY_AUDIO},
        {"archive.gz", WithContext(WalkGzipMember), true, CATEGORY_OTHER},
    };
    for (const Case& c : CASES) {
        const std::vector<uint8_t> file = LoadSizeFixture(c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        for (uint8_t paddingByte : {0x00, 0xFF}) {
            HarnessOptions options;
            options.walker = c.walker;
            options.category = c.category;
            options.paddingByte = paddingByte;
            const HarnessResult r = MeasureWithProtocol(file, c.recognise, options);
            EXPECT_TRUE(r.recorded) << c.file;
            EXPECT_FALSE(r.guessed) << c.file;
            EXPECT_EQ(r.length, c.length != 0 ? c.length : file.size())
                << c.file << " followed by " << int(paddingByte);
        }
    }
}

// A scanner's buffer may end anywhere in a file: the walks must come out the same in small windows (a scanner
// buffers at least the 1024-byte minimum from the current position).
TEST(SizeFixtures, SmallBuffersGiveTheSameLength) {
    struct Walk {
        const char* file;
        Recogniser recognise;
        FileCategory category;
    };
    const Walk WALKS[] = {
        {"baseline.jpg", WithContext(WalkJpegSegment), CATEGORY_PICTURE},
        {"progressive.jpg", WithContext(WalkJpegSegment), CATEGORY_PICTURE},
        {"page.png", Plain(WalkPngChunk), CATEGORY_PICTURE},
        {"animated.gif", Plain(WalkGifBlock), CATEGORY_PICTURE},
        {"archive.zip", Plain(WalkZipRecord), CATEGORY_ARCHIVE},
        {"letter.docx", WithContext(ClassifyOoxmlPart), CATEGORY_OFFICE_XML},
        {"ffmpeg.mp3", WithContext(WalkMp3Frame), CATEGORY_VIDEO},
        {"clip.mov", Plain(WalkQuickTimeAtom), CATEGORY_VIDEO},
        {"letter.pdf", WithConstContext(WalkPdfTrailer), CATEGORY_OTHER},
        {"picture.psd", WithContext(WalkPsdSection), CATEGORY_PICTURE},
        {"clip.flv", WithContext(WalkFlvTag), CATEGORY_OTHER},
        {"clip.mkv", WithContext(WalkMatroskaElement), CATEGORY_VIDEO},
        {"encoder.flac", WithContext(WalkFlacStream), CATEGORY_AUDIO},
        {"oggenc.ogg", WithContext(WalkOggPage), CATEGORY_AUDIO},
        {"archive.gz", WithContext(WalkGzipMember), CATEGORY_OTHER},
    };
    for (const Walk& w : WALKS) {
        const std::vector<uint8_t> file = LoadSizeFixture(w.file);
        HarnessOptions options;
        options.category = w.category;
        for (size_t window : {1024, 1500, 4096}) {
            options.window = window;
            const HarnessResult r = MeasureWithProtocol(file, w.recognise, options);
            EXPECT_TRUE(r.recorded) << w.file << " window " << window;
            EXPECT_EQ(r.length, file.size()) << w.file << " window " << window;
            EXPECT_FALSE(r.restarted) << w.file;
        }
    }
    // A data descriptor is found only within the bytes at hand: with a 1024-byte window the streamed archive's
    // 3,000-byte entry hides it, and the walk ends after the entry's local header.
    HarnessOptions small;
    small.category = CATEGORY_ARCHIVE;
    small.window = 1024;
    small.padding = 0;
    const std::vector<uint8_t> streamed = LoadSizeFixture("streamed.zip");
    const HarnessResult r = MeasureWithProtocol(streamed, Plain(WalkZipRecord), small);
    EXPECT_FALSE(r.recorded);  // 31 bytes: below the archives' minimum
}

// Two MP3 files written one after the other: the first ends where the second's ID3v2 tag starts.
TEST(SizeFixtures, AnMp3EndsWhereTheNextOneStarts) {
    for (const char* first : {"plain.mp3", "id3v1.mp3", "ffmpeg.mp3"}) {
        std::vector<uint8_t> two = LoadSizeFixture(first);
        const size_t length = two.size();
        const std::vector<uint8_t> next = LoadSizeFixture("ffmpeg.mp3");
        ASSERT_GT(length, 0u);
        two.insert(two.end(), next.begin(), next.end());
        HarnessOptions options;
        options.category = CATEGORY_VIDEO;
        const HarnessResult r = MeasureWithProtocol(two, WithContext(WalkMp3Frame), options);
        EXPECT_TRUE(r.recorded) << first;
        EXPECT_EQ(r.length, length) << first;
    }
}

// A PDF ends after its last "%%EOF" line: an incremental update after the first one belongs to the file; a next
// PDF does not; a PDF whose end was written over by another PDF is not recorded.
TEST(SizeFixtures, APdfEndsAfterItsLastEndOfFileLine) {
    const std::vector<uint8_t> pdf = LoadSizeFixture("letter.pdf");
    ASSERT_GT(pdf.size(), 100u);
    const std::string update =
        "1 0 obj\n<< /Title (updated) >>\nendobj\nxref\n0 1\n0000000000 65535 f \n"
        "trailer\n<< /Size 1 >>\nstartxref\n0\n%%EOF\r\n";
    std::vector<uint8_t> updated = pdf;
    updated.insert(updated.end(), update.begin(), update.end());
    std::vector<uint8_t> truncated(pdf.begin(), pdf.begin() + ptrdiff_t(pdf.size() / 2));
    struct Case {
        const char* why;
        std::vector<uint8_t> file;
        std::vector<uint8_t> after;
        bool recorded;
        size_t length;
    };
    const Case CASES[] = {
        {"an incremental update", updated, {}, true, updated.size()},
        {"a second PDF right after", pdf, pdf, true, pdf.size()},
        {"an update, then a second PDF", updated, pdf, true, updated.size()},
        {"cut short by a second PDF", truncated, pdf, false, 0},
    };
    for (const Case& c : CASES) {
        std::vector<uint8_t> bytes = c.file;
        bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        for (size_t window : {1024, 64 * 1024}) {
            HarnessOptions options;
            options.window = window;
            const HarnessResult r = MeasureWithProtocol(bytes, WithConstContext(WalkPdfTrailer), options);
            EXPECT_EQ(r.recorded, c.recorded) << c.why << " window " << window;
            if (c.recorded) {
                EXPECT_EQ(r.length, c.length) << c.why << " window " << window;
            }
        }
    }
}

TEST(SizeFixtures, OfficeOpenXmlTypesAreNamedByTheirParts) {
    HarnessOptions options;
    options.category = CATEGORY_OFFICE_XML;
    EXPECT_EQ(MeasureWithProtocol(LoadSizeFixture("letter.docx"), WithContext(ClassifyOoxmlPart), options).walkerCode,
              MakeFileTypeCode("docx"));
    EXPECT_EQ(MeasureWithProtocol(LoadSizeFixture("sheet.xlsx"), WithContext(ClassifyOoxmlPart), options).walkerCode,
              MakeFileTypeCode("xlsx"));
}

TEST(SizeFixtures, MultiStripTiff) {
    const std::vector<uint8_t> file = LoadSizeFixture("strips.tif");
    const TiffMeasurement m = MeasureTiff(file);
    EXPECT_EQ(m.length, file.size());
}

// A file whose end was written over: the walkers that cross-check what the format repeats (Ogg's page CRC, FLAC's
// frame CRC and sample count, gzip's inflated stream, Matroska's elements against its Segment's size) end at the
// last structure that held and say the length is not the file's own; FLV, which states no end, ends after its
// last tag whose back-pointer held.
TEST(SizeFixtures, AFileCutShortEndsWhereItsStructureBreaks) {
    struct Case {
        const char* file;
        Recogniser recognise;
    };
    const Case CASES[] = {
        {"oggenc.ogg", WithContext(WalkOggPage)},
        {"encoder.flac", WithContext(WalkFlacStream)},
        {"archive.gz", WithContext(WalkGzipMember)},
        {"clip.flv", WithContext(WalkFlvTag)},
    };
    for (const Case& c : CASES) {
        std::vector<uint8_t> file = LoadSizeFixture(c.file);
        ASSERT_GT(file.size(), 2048u) << c.file;
        // The last third overwritten by other bytes.
        for (size_t i = file.size() * 2 / 3; i < file.size(); ++i) file[i] = uint8_t(i * 7 + 3);
        HarnessOptions options;
        options.category = CATEGORY_AUDIO;
        const HarnessResult r = MeasureWithProtocol(file, c.recognise, options);
        EXPECT_TRUE(r.recorded) << c.file;
        EXPECT_GT(r.length, 0u) << c.file;
        // An inflater notices bad bits a little after they begin.
        EXPECT_LE(r.length, file.size() * 2 / 3 + 64) << c.file;
        EXPECT_EQ(r.guessed, std::string(c.file) != "clip.flv") << c.file;
    }
    // Matroska: the Segment's top-level elements must reach its stated size, neither fall short nor pass it.
    const std::vector<uint8_t> mkv = LoadSizeFixture("clip.mkv");
    ASSERT_GT(mkv.size(), 0x34u);
    ASSERT_EQ(Be32(mkv.data() + 0x28), 0x18538067u);  // ffmpeg's Segment, with an 8-byte size at 0x2C
    for (int64_t change : {-100, 100}) {
        std::vector<uint8_t> file = mkv;
        const uint64_t stated = Be64(file.data() + 0x2C) & 0x00FFFFFFFFFFFFFFull;
        const uint64_t patched = (stated + uint64_t(change)) | 0x0100000000000000ull;
        for (int i = 0; i < 8; ++i) file[0x2C + i] = uint8_t(patched >> (56 - 8 * i));
        HarnessOptions options;
        options.category = CATEGORY_VIDEO;
        const HarnessResult r = MeasureWithProtocol(file, WithContext(WalkMatroskaElement), options);
        EXPECT_TRUE(r.guessed) << change;
        EXPECT_LE(r.length, mkv.size()) << change;
    }
}

// Random bytes behind a walker's signature are no file: the first structures after it must chain.
TEST(SizeFixtures, RandomBytesAfterASignatureAreNoFile) {
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto random = [&seed](size_t n) {
        std::vector<uint8_t> b(n);
        for (uint8_t& x : b) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            x = uint8_t(seed >> 24);
        }
        return b;
    };
    auto signed_ = [&](const std::vector<uint8_t>& head) {
        std::vector<uint8_t> b = random(256 * 1024);
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    const std::vector<uint8_t> flac = LoadSizeFixture("encoder.flac");
    const std::vector<uint8_t> psd = LoadSizeFixture("picture.psd");
    struct Case {
        const char* why;
        std::vector<uint8_t> head;
        Recogniser recognise;
    };
    const std::vector<Case> CASES = {
        {"an MPEG audio frame header", {0xFF, 0xFB, 0x90, 0x00}, WithContext(WalkMp3Frame)},
        {"an ID3v2 tag", {'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0}, WithContext(WalkMp3Frame)},
        {"an FLV header", {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, WithContext(WalkFlvTag)},
        {"an Ogg first page's header", {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, WithContext(WalkOggPage)},
        {"FLAC's header and STREAMINFO", std::vector<uint8_t>(flac.begin(), flac.begin() + 42),
         WithContext(WalkFlacStream)},
        {"an EBML header's ID", {0x1A, 0x45, 0xDF, 0xA3}, WithContext(WalkMatroskaElement)},
        {"a gzip header", {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3}, WithContext(WalkGzipMember)},
        {"a Photoshop header", std::vector<uint8_t>(psd.begin(), psd.begin() + 26), WithContext(WalkPsdSection)},
    };
    for (const Case& c : CASES) {
        for (int trial = 0; trial < 8; ++trial) {
            HarnessOptions options;
            options.category = CATEGORY_OTHER;
            const HarnessResult r = MeasureWithProtocol(signed_(c.head), c.recognise, options);
            EXPECT_FALSE(r.recorded) << c.why << ", trial " << trial << ": " << r.length;
        }
    }
}

}  // namespace
