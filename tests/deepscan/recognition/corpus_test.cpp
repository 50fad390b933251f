// Files made by real tools (tests/fixtures/recognition, made by make_recognition_fixtures.sh), identified the
// way a by-type scanner meets them: at a candidate's first byte, with the file's first bytes as the header copy
// and free space after it; then followed step by step as the scanner follows a walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepscan/identify.h"
#include "tests/support/fixtures.h"

namespace {

std::vector<uint8_t> Corpus(const std::string& name) {
    return ReadWholeFile(FixtureSourcePath("recognition/" + name));
}

struct Scan {
    FileTypeCode firstCode = FILE_TYPE_UNKNOWN;  // the code of the first identification
    FileTypeCode code = FILE_TYPE_UNKNOWN;       // the code after the last one
    bool recorded = false;
    uint64_t length = 0;
};

// One candidate at the file's first byte: identifications through DetectFileType until the size protocol ends
// it (ApplySizeResult), the code of each identification going into the next as the caller's code.
Scan ScanCandidate(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> disk(file);
    disk.resize(file.size() + 8192, 0);  // free space after the file
    const std::vector<uint8_t> header(disk.begin(), disk.begin() + 4096);
    TypeScanContext ctx;
    InitTypeScanContext(ctx, header.data(), uint32_t(header.size()));
    ctx.state = SCAN_STATE_STARTED;
    const CandidateLimits limits = SizeLimitsOfCategory(CATEGORY_OTHER, uint64_t(1) << 40, disk.size());
    Scan scan;
    uint64_t position = 0;
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    for (int steps = 0; steps < 100000 && position + MIN_SCAN_BYTES <= disk.size(); ++steps) {
        ctx.data = disk.data() + position;
        ctx.bytesAvailable = uint32_t(disk.size() - position);
        ctx.currentPosition = position;
        uint64_t size = 0;
        const uint64_t result = DetectFileType(header, &size, &ctx, &code);
        if (steps == 0) scan.firstCode = code;
        scan.code = code;
        const SizeDecision d = ApplySizeResult(result, size, code, ctx.sizeSoFar, limits);
        if (d.action != SizeAction::STEP) {
            scan.recorded = d.action == SizeAction::COMPLETE;
            scan.length = d.size;
            return scan;
        }
        ctx.sizeSoFar = d.size;
        position += d.distance;
    }
    return scan;
}

struct Expected {
    const char* file;
    const char* code;  // "" for no type
    bool exactLength;  // the scan ends at the file's own length
};

TEST(RecognitionCorpus, ToolMadeFilesAreIdentifiedAsTheRowsSay) {
    const Expected files[] = {
        // ImageMagick
        {"photo.jpg", "jpg", true},
        {"photo.png", "png", true},
        {"photo.gif", "gif", true},
        {"photo.bmp", "bmp", true},
        {"photo.tif", "tif", false},  // the TIFF rows hand the rest to the scanner's TIFF parse
        // LibreOffice: its packages start 14 00 08 08 and are zip by the rows. Its compound files put a FAT sector
        // first (FD FF FF FF): for these small document and sheet files its fourth entry is 4, which the rows call
        // db; the presentation's is FE FF FF FF, no kind at all.
        {"letter.doc", "db", false},
        {"letter.docx", "zip", true},
        {"letter.odt", "zip", true},
        {"letter.pdf", "pdf", true},
        {"sheet.xls", "db", false},
        {"sheet.xlsx", "zip", true},
        {"slides.ppt", "", false},
        {"slides.pptx", "zip", true},
        // sox, lame, ffmpeg
        {"tone.wav", "wav", true},
        {"tone.mp3", "mp3", true},
        {"tone.flac", "flac", true},
        {"tone.ogg", "ogg", true},
        {"clip.mp4", "mp4", true},
        {"clip.avi", "avi", true},
        // zip, 7z, gzip, bzip2
        {"archive.zip", "zip", true},
        {"archive.7z", "7z", true},
        {"archive.gz", "gz", true},
        {"archive.bz2", "bz2", false},
    };
    for (const Expected& e : files) {
        const std::vector<uint8_t> file = Corpus(e.file);
        ASSERT_FALSE(file.empty()) << e.file;
        const Scan scan = ScanCandidate(file);
        EXPECT_EQ(FileTypeCodeText(scan.firstCode), e.code) << e.file;
        EXPECT_EQ(FileTypeCodeText(scan.code), e.code) << e.file;
        if (e.exactLength) {
            EXPECT_TRUE(scan.recorded) << e.file;
            EXPECT_EQ(scan.length, file.size()) << e.file;
        }
    }
}

TEST(RecognitionCorpus, OfficeOpenXmlIsNamedByItsFirstDecisivePart) {
    // LibreOffice's xlsx and pptx stored again with Office's 14 00 06 00: docx until a part names the type, then
    // that type for the rest of the candidate, central directory and end record included.
    for (const auto& [name, code] : {std::pair{"ooxml_sheet.xlsx", "xlsx"}, std::pair{"ooxml_slides.pptx", "pptx"}}) {
        const std::vector<uint8_t> file = Corpus(name);
        ASSERT_GE(file.size(), 8u);
        ASSERT_EQ(file[6], 0x06) << name;
        const Scan scan = ScanCandidate(file);
        EXPECT_EQ(FileTypeCodeText(scan.firstCode), "docx") << name;
        EXPECT_EQ(FileTypeCodeText(scan.code), code) << name;
        EXPECT_TRUE(scan.recorded) << name;
        EXPECT_EQ(scan.length, file.size()) << name;
    }
    // The same bytes without a context (a recovery candidate's cluster): the caller's code stays.
    std::vector<uint8_t> sheet = Corpus("ooxml_sheet.xlsx");
    sheet.resize(std::max<size_t>(sheet.size(), MIN_SCAN_BYTES));
    FileTypeCode named = MakeFileTypeCode("xlsx");
    uint64_t size = 0;
    EXPECT_EQ(DetectFileType(sheet, &size, nullptr, &named), 0u);
    EXPECT_EQ(FileTypeCodeText(named), "xlsx");
}

}  // namespace
