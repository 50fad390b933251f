/*
 * Checks the size protocol shared by type identification and the scanner: how a size value marks a
 * step with SIZE_STEP_FLAG, which minimum and cap each file category gets, and how ApplySizeResult
 * turns one identification's result and size into DROP, STEP or COMPLETE against a running
 * sizeSoFar and its limits. It also checks that InitTypeScanContext resets a context whatever it
 * held and that ReleaseTypeScanContext leaves no TIFF state behind.
 */
#include "deepscan/size_protocol.h"

#include <gtest/gtest.h>

namespace {

// 2^30 bytes, the cap for pictures and camera raw files whatever the partition size.
constexpr uint64_t GIB = uint64_t(1) << 30;
const FileTypeCode JPG = MakeFileTypeCode("jpg");

// A plain value such as 4096 lacks the flag, so the scanner reads it as a length; SIZE_REJECT is
// not a step even though it has the flag bit set.
TEST(SizeProtocol, StepEncoding) {
    EXPECT_EQ(SizeStep(100), SIZE_STEP_FLAG | 100);
    EXPECT_TRUE(IsSizeStep(SizeStep(0)));
    EXPECT_FALSE(IsSizeStep(SIZE_REJECT));
    EXPECT_FALSE(IsSizeStep(4096));
    EXPECT_EQ(SizeStep(SIZE_STEP_FLAG), SIZE_REJECT);  // a distance that needs bit 63
}

TEST(SizeProtocol, CategoryLimits) {
    struct Case {
        FileCategory category;
        uint64_t minimum, cap;
    };
    // 500 MiB, which is 524288000 bytes; every category except pictures and camera raw takes this
    // as its cap.
    const uint64_t partition = 500ull << 20;
    const Case CASES[] = {
        {CATEGORY_PICTURE, 32, GIB},
        {CATEGORY_CAMERA_RAW, 128, GIB},
        {CATEGORY_ARCHIVE, 256, partition},
        {CATEGORY_OFFICE_XML, 1024, partition},
        {CATEGORY_OFFICE_OLE, 1024, partition},
        {CATEGORY_VIDEO, 1024, partition},
        {CATEGORY_MAIL, 1024, partition},
        {CATEGORY_OTHER, 1, partition},
        {CATEGORY_TEXT, 1, partition},
        {CATEGORY_PDF, 1, partition},
        {CATEGORY_AUDIO, 1, partition},
    };
    for (const Case& c : CASES) {
        // The third argument passes through unchanged as rangeBytes.
        CandidateLimits limits = SizeLimitsOfCategory(c.category, partition, 12345);
        EXPECT_EQ(limits.minimum, c.minimum) << c.category;
        EXPECT_EQ(limits.cap, c.cap) << c.category;
        EXPECT_EQ(limits.rangeBytes, 12345u) << c.category;
    }
}

// The scanner's side of the protocol, one identification at a time.
TEST(SizeProtocol, ApplySizeResult) {
    // A 2^40 partition and range leave the picture limits (minimum 32, cap GIB) as the ones that
    // bind; the copy narrows the range to 4096 to test range checks alone.
    const CandidateLimits pictures = SizeLimitsOfCategory(CATEGORY_PICTURE, 1ull << 40, 1ull << 40);
    CandidateLimits range = pictures;
    range.rangeBytes = 4096;
    struct Case {
        const char* why;
        uint64_t result, size;
        FileTypeCode code;
        uint64_t sizeSoFar;
        CandidateLimits limits;
        SizeAction action;
        uint64_t newSize, distance;
    };
    // Worked rows: a step of 100 from 20 gives 120 and distance 100; under result 0 a flagged size
    // counts as a length, so 50 plus 100 is 150; GIB-10 plus 10 reaches the cap and drops, because
    // the cap is exclusive; with a range of 4096, 4000 plus 96 still steps, because the range end
    // is inclusive.
    const Case CASES[] = {
        {"result all ones", SIZE_REJECT, 0, JPG, 0, pictures, SizeAction::DROP, 0, 0},
        {"size rejected", 0, SIZE_REJECT, JPG, 500, pictures, SizeAction::DROP, 0, 0},
        {"no type", 0, 700, FILE_TYPE_UNKNOWN, 0, pictures, SizeAction::DROP, 0, 0},
        {"step 0 at the first identification", SizeStep(0), SizeStep(0), JPG, 0, pictures, SizeAction::DROP, 0, 0},
        {"step 0 ends at the size so far", SizeStep(0), SizeStep(0), JPG, 5000, pictures, SizeAction::COMPLETE, 5000,
         0},
        {"unknown at the first identification", 0, SIZE_UNKNOWN, JPG, 0, pictures, SizeAction::DROP, 0, 0},
        {"unknown later ends at the size so far", 0, SIZE_UNKNOWN, JPG, 900, pictures, SizeAction::COMPLETE, 900, 0},
        {"a length", 0, 700, JPG, 0, pictures, SizeAction::COMPLETE, 700, 0},
        {"a flagged size from a result-0 row is a length", 0, SizeStep(100), JPG, 50, pictures, SizeAction::COMPLETE,
         150, 0},
        {"a walker's step", SizeStep(100), SizeStep(100), JPG, 20, pictures, SizeAction::STEP, 120, 100},
        {"a walker's end", 2, 2, JPG, 5000, pictures, SizeAction::COMPLETE, 5002, 0},
        {"the sum overflows", SizeStep(SIZE_VALUE_MASK), SizeStep(SIZE_VALUE_MASK), JPG, SIZE_STEP_FLAG + 5,
         CandidateLimits{1, SIZE_REJECT, SIZE_REJECT}, SizeAction::DROP, 0, 0},
        {"a length that overflows", 0, SIZE_VALUE_MASK, JPG, SIZE_STEP_FLAG + 1,
         CandidateLimits{1, SIZE_REJECT, SIZE_REJECT}, SizeAction::DROP, 0, 0},
        {"a step onto the cap", SizeStep(10), SizeStep(10), JPG, GIB - 10, pictures, SizeAction::DROP, 0, 0},
        {"a length below the cap", 0, GIB - 1, JPG, 0, pictures, SizeAction::COMPLETE, GIB - 1, 0},
        {"a length at the cap", 0, GIB, JPG, 0, pictures, SizeAction::DROP, 0, 0},
        {"below the minimum", 0, 31, JPG, 0, pictures, SizeAction::DROP, 0, 0},
        {"at the minimum", 0, 32, JPG, 0, pictures, SizeAction::COMPLETE, 32, 0},
        {"a step out of the range", SizeStep(5000), SizeStep(5000), JPG, 0, range, SizeAction::DROP, 0, 0},
        {"a step to the range's end", SizeStep(96), SizeStep(96), JPG, 4000, range, SizeAction::STEP, 4096, 96},
        {"a length up to the range's end", 0, 4096, JPG, 0, range, SizeAction::COMPLETE, 4096, 0},
        {"a length past the range", 0, 4097, JPG, 0, range, SizeAction::DROP, 0, 0},
    };
    for (const Case& c : CASES) {
        const SizeDecision d = ApplySizeResult(c.result, c.size, c.code, c.sizeSoFar, c.limits);
        EXPECT_EQ(d.action, c.action) << c.why;
        // A dropped candidate's size and distance have no meaning, so they are not compared.
        if (d.action == SizeAction::DROP) continue;
        EXPECT_EQ(d.size, c.newSize) << c.why;
        EXPECT_EQ(d.distance, c.distance) << c.why;
    }
}

TEST(TypeScanContext, InitAndRelease) {
    uint8_t header[2048] = {};
    TypeScanContext ctx;
    // Non-default values are set first so the test can see the reset.
    ctx.state = SCAN_STATE_DONE;
    ctx.sizeSoFar = 77;
    ctx.walkerCode = JPG;
    InitTypeScanContext(ctx, header, sizeof header);
    EXPECT_EQ(ctx.state, SCAN_STATE_SEARCH);
    EXPECT_EQ(ctx.sizeSoFar, 0u);
    EXPECT_EQ(ctx.walkerCode, 0u);
    EXPECT_EQ(ctx.minimumBytes, MIN_SCAN_BYTES);
    EXPECT_EQ(ctx.header, header);
    EXPECT_EQ(ctx.headerLength, sizeof header);
    EXPECT_EQ(ctx.tiff, nullptr);
    ReleaseTypeScanContext(ctx);
    EXPECT_EQ(ctx.tiff, nullptr);
}

}  // namespace
