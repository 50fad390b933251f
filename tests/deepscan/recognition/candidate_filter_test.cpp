// The scanner's quick refusal of a candidate (CandidateMayBeKnown) against the first identification it stands for:
// whenever DetectFileType finds a type at a candidate's first byte, the refusal must not have been given. Checked
// on the tool-made files and on buffers made to pass each signature row's tests, each probe's first byte and a
// named transport stream, over noise.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deepscan/identify.h"
#include "tests/support/fixtures.h"

namespace {

constexpr size_t HEADER_BYTES = 4096;

// The first identification at a candidate whose first bytes are disk[0..HEADER_BYTES), as the scanner makes it.
FileTypeCode FirstCode(const std::vector<uint8_t>& disk, uint64_t* sizeOut = nullptr, uint64_t* resultOut = nullptr) {
    TypeScanContext ctx;
    InitTypeScanContext(ctx, disk.data(), uint32_t(HEADER_BYTES));
    ctx.state = SCAN_STATE_STARTED;
    ctx.minimumBytes = HEADER_BYTES;
    ctx.data = disk.data();
    ctx.bytesAvailable = uint32_t(disk.size());
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    uint64_t size = 0;
    const uint64_t result = DetectFileType(std::span<const uint8_t>(disk.data(), HEADER_BYTES), &size, &ctx, &code);
    ReleaseTypeScanContext(ctx);
    if (sizeOut) *sizeOut = size;
    if (resultOut) *resultOut = result;
    return code;
}

bool MayBeKnown(const std::vector<uint8_t>& disk) {
    return CandidateMayBeKnown(std::span<const uint8_t>(disk.data(), HEADER_BYTES), disk);
}

// The probes' texts at their offsets: each one alone, over zeros, is a type.
constexpr std::pair<size_t, std::string_view> PROBE_TEXTS[] = {
    {84, "Microsoft Windows Media Player -- "},
    {32, std::string_view("\x40\x40\x40\x20\0\0\x40\x40\x40\x40", 10)},
    {60, "tBMPKnWr"},
    {257, "ustar"},
    {526, "PKSpX"},
    {30, "PKLITE"},
    {4, "moov"},
    {4, "free"},
    {4, "wide"},
    {4, "pnot"},
    {4, "skip"},
    {2, "-lh5-"},
    {2, "[Version"},
    {92, "QEL "}};

void Plant(std::vector<uint8_t>& b, size_t at, std::string_view text) {
    if (at + text.size() <= b.size()) std::memcpy(b.data() + at, text.data(), text.size());
}

// Buffers made to pass each signature row's tests, each probe's text, a named transport stream and the pre-checks'
// signatures, over zeros and over noise; then each first byte over noise.
std::vector<std::vector<uint8_t>> CandidateBuffers() {
    std::mt19937 random(2027);
    std::vector<std::vector<uint8_t>> buffers;
    auto noise = [&random](uint8_t fill, bool randomBytes) {
        std::vector<uint8_t> b(HEADER_BYTES + 8192, fill);
        if (randomBytes)
            for (uint8_t& x : b) x = uint8_t(random());
        return b;
    };
    for (bool randomBytes : {false, true}) {
        for (const SignatureRow& row : SignatureRows()) {
            std::vector<uint8_t> b = noise(0, randomBytes);
            b[0] = row.first;
            for (const SignatureTest& t : row.tests) {
                if (t.kind == SignatureTest::EQUAL) Plant(b, t.offset, t.text);
                if ((t.kind == SignatureTest::ANY_OF || t.kind == SignatureTest::RANGE) && !t.text.empty())
                    b[t.offset] = uint8_t(t.text[0]);
                if (t.kind == SignatureTest::ZEROS) std::memset(b.data() + t.offset, 0, t.text.size());
            }
            buffers.push_back(std::move(b));
        }
        // The probes' texts, a named transport stream and the pre-checks' signatures.
        std::vector<std::pair<size_t, std::string_view>> planted(std::begin(PROBE_TEXTS), std::end(PROBE_TEXTS));
        planted.insert(planted.end(), {{4, "mdat"},
                                       {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"},
                                       {0, "\xFF\xD8\xFF\xE0"},
                                       {0, std::string_view("PK\x03\x04\x14\x00\x06\x00", 8)}});
        for (const auto& [at, text] : planted) {
            std::vector<uint8_t> b = noise(0, randomBytes);
            Plant(b, at, text);
            buffers.push_back(std::move(b));
        }
        // Named by either text, the first sync byte anywhere in its window (up to its last offset, 211).
        for (size_t s : {size_t(0), size_t(4), size_t(15), size_t(16), size_t(100), size_t(211)})
            for (bool hdmv : {false, true}) {
                std::vector<uint8_t> b = noise(0x11, randomBytes);
                for (size_t i = 0; i < s; ++i) b[i] = b[i] == 0x47 ? 0x48 : b[i];
                b[s] = 0x47;
                for (size_t p = s + 188; p < b.size(); p += 188) b[p] = 0x47;
                if (hdmv) {
                    Plant(b, s + 0xD3, "HDMV");
                    Plant(b, s + 0xE4, "HDMV");
                } else {
                    Plant(b, s + 0x18B, "TSHV");
                }
                buffers.push_back(std::move(b));
            }
    }
    for (int first = 0; first < 256; ++first)
        for (int i = 0; i < 2; ++i) {
            std::vector<uint8_t> b = noise(0, true);
            b[0] = uint8_t(first);
            buffers.push_back(std::move(b));
        }
    return buffers;
}

TEST(CandidateFilter, NeverRefusesWhatTheFirstIdentificationFinds) {
    const std::vector<std::vector<uint8_t>> buffers = CandidateBuffers();
    size_t known = 0, refused = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const bool may = MayBeKnown(buffers[i]);
        const FileTypeCode code = FirstCode(buffers[i]);
        if (code != FILE_TYPE_UNKNOWN) {
            ++known;
            EXPECT_TRUE(may) << "buffer " << i << " is " << FileTypeCodeText(code);
        }
        refused += !may;
    }
    // Both sides are exercised: types found, and candidates refused.
    EXPECT_GT(known, 200u);
    EXPECT_GT(refused, 300u);
}

// The scanners mark their sectors by CandidateMayStartFile, which also refuses a type named with no size (that
// ends the candidate with no file). Wherever the first identification names a type and gives it a size (or a
// walker's step), it must not refuse; whatever CandidateMayBeKnown refuses, it refuses too.
TEST(CandidateFilter, NeverRefusesWhatTheFirstIdentificationSizes) {
    const std::vector<std::vector<uint8_t>> buffers = CandidateBuffers();
    size_t sized = 0, unsized = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::vector<uint8_t>& disk = buffers[i];
        const bool may = CandidateMayStartFile(std::span<const uint8_t>(disk.data(), HEADER_BYTES), disk);
        uint64_t size = 0;
        uint64_t result = 0;
        const FileTypeCode code = FirstCode(disk, &size, &result);
        if (code != FILE_TYPE_UNKNOWN && size != SIZE_UNKNOWN && size != SIZE_REJECT && result != SIZE_REJECT) {
            ++sized;
            EXPECT_TRUE(may) << "buffer " << i << " is " << FileTypeCodeText(code) << " of size " << size;
        } else if (code != FILE_TYPE_UNKNOWN) {
            unsized += !may;
        }
        if (!MayBeKnown(disk)) {
            EXPECT_FALSE(may) << "buffer " << i;
        }
    }
    EXPECT_GT(sized, 50u);
    EXPECT_GT(unsized, 20u);
}

// The rows that match on their first byte alone name a type they cannot size there: no size source (08 "db",
// 99 "gpg", ...), or a finder that wants another first byte (E8 "com" and FF "sys" by the PE finders, which want
// "MZ"; 07 "drw"; 03 "dat"). Over noise such a sector is named but refused. (The sized types that open with the
// same bytes, an MP3 frame or a JPEG after FF, are kept: NeverRefusesWhatTheFirstIdentificationSizes.)
TEST(CandidateFilter, ATypeNamedWithoutASizeIsRefused) {
    struct Case {
        uint8_t first;
        const char* named;
    };
    const Case CASES[] = {{0xE8, "com"}, {0xE9, "com"}, {0xEB, "com"}, {0x08, "db"},  {0x07, "drw"},
                          {0x99, "gpg"}, {0x3C, "asx"}, {0x30, "cat"}, {0x78, "dmg"}, {0x80, "obj"},
                          {0x03, "dat"}, {0x04, "db4"}, {0xFF, "sys"}};
    std::mt19937 random(51);
    for (const Case& c : CASES) {
        SCOPED_TRACE(testing::Message() << "first byte " << int(c.first));
        std::vector<uint8_t> b(HEADER_BYTES + 8192);
        for (uint8_t& x : b) x = uint8_t(random());
        b[0] = c.first;
        b[1] = 0;
        uint64_t size = 0, result = 0;
        EXPECT_EQ(FileTypeCodeText(FirstCode(b, &size, &result)), c.named);
        EXPECT_EQ(size, SIZE_UNKNOWN);
        EXPECT_TRUE(MayBeKnown(b));
        EXPECT_FALSE(CandidateMayStartFile(std::span<const uint8_t>(b.data(), HEADER_BYTES), b));
    }
}

TEST(CandidateFilter, ToolMadeFilesAreNotRefused) {
    for (const char* name : {"archive.7z",       "archive.bz2",       "archive.gz",  "archive.zip", "clip.avi",
                             "clip.mp4",         "letter.doc",        "letter.docx", "letter.odt",  "letter.pdf",
                             "ooxml_sheet.xlsx", "ooxml_slides.pptx", "photo.bmp",   "photo.gif",   "photo.jpg",
                             "photo.png",        "photo.tif",         "sheet.xls",   "sheet.xlsx",  "slides.ppt",
                             "slides.pptx",      "tone.flac",         "tone.mp3",    "tone.ogg",    "tone.wav"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> disk = ReadWholeFile(FixtureSourcePath(std::string("recognition/") + name));
        disk.resize(std::max(disk.size(), HEADER_BYTES) + 8192, 0);
        uint64_t size = 0, result = 0;
        if (FirstCode(disk, &size, &result) != FILE_TYPE_UNKNOWN) {
            EXPECT_TRUE(MayBeKnown(disk));
            if (size != SIZE_UNKNOWN && size != SIZE_REJECT && result != SIZE_REJECT) {
                EXPECT_TRUE(CandidateMayStartFile(std::span<const uint8_t>(disk.data(), HEADER_BYTES), disk));
            }
        }
    }
}

// A probe's first byte alone is no candidate: on random bytes one sector in 18 held one of them, and each went
// through the whole first identification for nothing. Each probe's text cut to its first byte (over zeros, which no
// row takes) is refused, and the whole text is not.
TEST(CandidateFilter, AProbesFirstByteAloneIsRefused) {
    for (const auto& [at, text] : PROBE_TEXTS) {
        SCOPED_TRACE(testing::Message() << "offset " << at << " text " << text.substr(0, 8));
        std::vector<uint8_t> b(HEADER_BYTES + 8192, 0);
        Plant(b, at, text.substr(0, 1));
        EXPECT_FALSE(MayBeKnown(b));
        EXPECT_EQ(FirstCode(b), FILE_TYPE_UNKNOWN);
        Plant(b, at, text);
        EXPECT_TRUE(MayBeKnown(b));
        EXPECT_NE(FirstCode(b), FILE_TYPE_UNKNOWN);
    }
}

// Full Scan answers a header window made of one repeated byte (an empty or wiped stretch of the disk) from the
// refusal's answer for that byte value, found once. Most values, zero among them, are refused; a value refused is
// never found a type by the first identification, for any header length the scanners use. (Some values are
// candidates, e.g. 0xFF and '<': those windows keep being asked.)
TEST(CandidateFilter, OneRepeatedByteIsRarelyACandidate) {
    for (const size_t length : {size_t(MIN_SCAN_BYTES), size_t(4096), size_t(64 * 1024)}) {
        size_t refused = 0;
        for (int value = 0; value < 256; ++value) {
            SCOPED_TRACE(testing::Message() << "length " << length << " byte " << value);
            std::vector<uint8_t> disk(std::max(length, HEADER_BYTES) + 8192, uint8_t(value));
            const std::span<const uint8_t> header(disk.data(), length);
            if (CandidateMayBeKnown(header, header)) continue;
            ++refused;
            EXPECT_FALSE(MayBeKnown(disk));
            EXPECT_EQ(FirstCode(disk), FILE_TYPE_UNKNOWN);
        }
        EXPECT_GE(refused, 200u) << "length " << length;
        const std::vector<uint8_t> zeros(length, 0);
        EXPECT_FALSE(CandidateMayBeKnown(zeros, zeros)) << "length " << length;
    }
}

}  // namespace
