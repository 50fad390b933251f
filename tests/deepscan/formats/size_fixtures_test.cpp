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
        {"plain.mp3", WithConstContext(WalkMp3Frame), true, CATEGORY_VIDEO},  // no ID3v1 tag
        {"id3v1.mp3", WithConstContext(WalkMp3Frame), true, CATEGORY_VIDEO},
        {"ffmpeg.mp3", WithConstContext(WalkMp3Frame), true, CATEGORY_VIDEO},  // ID3v2.4 tag, no ID3v1
        {"layer2.mp2", WithConstContext(WalkMp3Frame), true, CATEGORY_VIDEO},  // MPEG-2 Layer II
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
        {"ffmpeg.mp3", WithConstContext(WalkMp3Frame), CATEGORY_VIDEO},
        {"clip.mov", Plain(WalkQuickTimeAtom), CATEGORY_VIDEO},
        {"letter.pdf", WithConstContext(WalkPdfTrailer), CATEGORY_OTHER},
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
        const HarnessResult r = MeasureWithProtocol(two, WithConstContext(WalkMp3Frame), options);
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

// Formats whose length the first bytes do not tell: a guess, or nothing recorded.
TEST(SizeFixtures, GuessesAndUnknownLengths) {
    TypeScanContext ctx;
    InitTypeScanContext(ctx);
    const std::vector<uint8_t> flac = LoadSizeFixture("tone.flac");
    EXPECT_EQ(GetFlacSize(flac, &ctx), GUESS_30_MIB);
    EXPECT_EQ(GetFlacSize(flac, nullptr), SIZE_UNKNOWN);
    // OGG has no finder: its row gives SIZE_UNKNOWN, and a candidate records nothing.
    for (const char* name : {"tone.ogg"}) {
        HarnessOptions options;
        options.walker = false;
        const HarnessResult r = MeasureWithProtocol(
            LoadSizeFixture(name), [](std::span<const uint8_t>, TypeScanContext*) { return SIZE_UNKNOWN; }, options);
        EXPECT_FALSE(r.recorded) << name;
    }
}

}  // namespace
