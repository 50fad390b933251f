/*
 * Tests the engine's conversion helpers: extension codes, size text, NTFS boot-sector fields,
 * FILETIME to calendar time, drive letters in paths, text previews and name decoding to UTF-8. It
 * also checks how ScanContext's pause, resume and stop calls hold or release worker threads, and
 * that ReleaseScanContext drops device handles.
 */
#include "engine/conversions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "engine/layout/boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"

namespace {

// Packs the characters little-endian, first character in the lowest byte; for "jpg" that is 'j' |
// 'p' << 8 | 'g' << 16.
uint64_t Code(const char* ext) {
    uint64_t c = 0;
    for (int i = 0; ext[i]; ++i) c |= uint64_t(uint8_t(ext[i])) << (8 * i);
    return c;
}

TEST(GetLowerExtension, TakesTheLastExtensionUpToSixCharacters) {
    // All ones is what GetLowerExtension returns when it finds no usable extension.
    const uint64_t NONE = ~uint64_t(0);
    struct {
        const char* name;
        uint64_t code;
    } cases[] = {
        {"PHOTO.JPG", Code("jpg")},
        {"archive.tar.gz", Code("gz")},
        {"notes.", NONE},
        {"a", NONE},
        {"x.abcdefg", NONE},
        {"x.abcdef", Code("abcdef")},
        {"a.b.", Code("b.")},
        {"noext", NONE},
        {".profile", Code("profile") == 0 ? 0 : NONE},
    };
    // Only the text after the last dot counts, and it is lowercased; seven characters, an empty
    // tail or no dot at all give NONE.
    for (const auto& c : cases) EXPECT_EQ(GetLowerExtension(c.name, uint16_t(strlen(c.name))), c.code) << c.name;
    EXPECT_EQ(GetLowerExtension(nullptr, 4), NONE);
}

TEST(ExtensionCode, IsBase38OfTheFirstFourLetters) {
    // Letters count 1 to 26, and the first letter is the least significant base-38 digit: "txt" is
    // 20 + 38*24 + 1444*20 = 29812.
    EXPECT_EQ(ExtensionCode(Code("txt")), 20u + 38 * 24 + 1444 * 20);
    EXPECT_EQ(ExtensionCode(Code("zzzz")), 26u + 38 * 26 + 1444 * 26 + 54872 * 26);
    // 2085135 is 38^4 - 1, the largest four-digit base-38 value.
    EXPECT_LE(ExtensionCode(~uint64_t(0)), 2085135u);
}

TEST(FormatSizeText, PicksTheUnitAndRefusesPastTheLimit) {
    std::string s;
    // Sizes up to 1024 print as whole bytes; larger sizes print with two decimals in a padded
    // field, so 1025 shows as 1.00 KB.
    ASSERT_EQ(FormatSizeText(&s, 1024, 1024), 0);
    EXPECT_EQ(s, "1024 BYTE");
    FormatSizeText(&s, 1025, 1025);
    EXPECT_EQ(s, "      1.00 KB");
    FormatSizeText(&s, (3ull << 20) + 1, 1ull << 48);
    EXPECT_EQ(s, "      3.00 MB");
    FormatSizeText(&s, 5ull << 30 | 1, 1ull << 48);
    EXPECT_EQ(s, "      5.00 GB");
    // A size above the limit, or a null output, returns -1.
    EXPECT_EQ(FormatSizeText(&s, (1ull << 48) + 1, 1ull << 48), -1);
    EXPECT_EQ(FormatSizeText(nullptr, 1, 1), -1);
}

TEST(NtfsSizes, DecodeClusterBytesAndRecordSizesSafely) {
    EXPECT_EQ(DecodeNtfsSectorsPerCluster(8), 8u);
    // Values below 0x80 are literal counts; 0xF8 is read as 2^(256-248) = 256 and 0xF4 as 2^12 =
    // 4096, while 0x81 and 0 give 0.
    EXPECT_EQ(DecodeNtfsSectorsPerCluster(0x80), 128u);
    EXPECT_EQ(DecodeNtfsSectorsPerCluster(0xF8), 256u);  // mkntfs -c 131072
    EXPECT_EQ(DecodeNtfsSectorsPerCluster(0xF4), 4096u);
    EXPECT_EQ(DecodeNtfsSectorsPerCluster(0x81), 0u);
    EXPECT_EQ(DecodeNtfsSectorsPerCluster(0), 0u);

    uint8_t boot[512] = {};
    WriteLe<uint16_t>(boot, BPB_BYTES_PER_SECTOR, 512);
    WriteLe<uint8_t>(boot, BPB_SECTORS_PER_CLUSTER, 8);
    struct {
        uint8_t byte40;
        uint64_t size;
    } cases[] = {{0xF6, 1024}, {0xF7, 512}, {0xF0, 65536}, {0xF8, 0}, {0xEF, 0}, {0x80, 0}, {0x01, 4096}};
    for (const auto& c : cases) {
        WriteLe(boot, NTFS_RECORD_SIZE, c.byte40);
        EXPECT_EQ(NtfsFileRecordSize(boot), c.size) << int(c.byte40);
    }
    EXPECT_EQ(NtfsFileRecordSize(nullptr), 0u);
}

TEST(FileTimeToPackedTime, ConvertsUtcAndRefusesOutOfRange) {
    PackedTime t;
    // The year is counted from 1900, so 121 is 2021.
    FileTimeToPackedTime(132539328000000000ull, &t);  // 2021-01-01 00:00:00 UTC
    EXPECT_EQ(t.year, 121);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    // 59 days take 1 January past January's 31 and February's 28 days to 1 March; 3661 seconds add
    // 01:01:01.
    FileTimeToPackedTime(132539328000000000ull + 10000000ull * (86400 * 59 + 3661), &t);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 1);
    EXPECT_EQ(t.second, 1);
    // A value out of range gives year -1900 and month 0.
    FileTimeToPackedTime(~uint64_t(0), &t);
    EXPECT_EQ(t.year, -1900);
    EXPECT_EQ(t.month, 0);
    EXPECT_TRUE(PackedTime::Invalid().IsInvalid());
}

TEST(DriveIndexOfPath, FindsTheFirstLetterColon) {
    char root[4];
    // The index counts from A, so D is 3; the root "D:\" is written alongside.
    EXPECT_EQ(DriveIndexOfPath("\\\\.\\D:\\out", root), 3);
    EXPECT_STREQ(root, "D:\\");
    EXPECT_EQ(DriveIndexOfPath("/home/user/out", root), 255);
    // A null root buffer gives 255, even though "c:" is present.
    EXPECT_EQ(DriveIndexOfPath("c:", nullptr), 255);
}

TEST(AppendTextPreview, CutsPiecesAtZerosAndEndsWithANewline) {
    std::string text;
    std::vector<uint8_t> data(300, 'a');
    data[10] = 0;
    // All 300 bytes count as consumed. The zero at index 10 ends the first piece of 10 letters;
    // only 44 more letters follow it, and the preview ends with an extra newline.
    EXPECT_EQ(AppendTextPreview(data.data(), data.size(), &text), 300u);
    EXPECT_EQ(text, std::string(10, 'a') + "\n" + std::string(44, 'a') + "\n\n");
    std::string empty;
    AppendTextPreview(nullptr, 0, &empty);
    // Empty input still gets the closing newline.
    EXPECT_EQ(empty, "\n");
}

TEST(Names, Utf16AndCodePage437BecomeUtf8) {
    // Six units: 'A', U+00E9, the surrogate pair D83D DE00 (U+1F600, four UTF-8 bytes), a lone
    // D800 that becomes U+FFFD, and 'z'.
    const uint8_t units[] = {'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 'z', 0};
    EXPECT_EQ(Utf16LeToUtf8(units, 6), "A\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDz");
    const uint8_t shortName[] = {'C', 'A', 'F', 0x90};
    // Code page 437 byte 0x90 is É.
    EXPECT_EQ(Cp437ToUtf8(shortName, 4), "CAF\xC3\x89");
}

TEST(ScanContext, PauseHoldsTheWorkerAndStopReleasesIt) {
    ScanContext ctx;
    ctx.g_scanState = WORKER_RUNNING;
    EXPECT_TRUE(ctx.KeepScanning());
    ctx.Pause();
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = ctx.KeepScanning() ? 1 : 0; });
    // The pause gives the worker time to block inside KeepScanning; RequestScanStop then releases
    // it with false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(answer.load(), -1) << "a paused worker waits";
    ctx.RequestScanStop();
    worker.join();
    EXPECT_EQ(answer.load(), 0);

    ctx.g_recoverState = WORKER_RUNNING;
    // Resume releases a blocked KeepRecovering with true.
    std::thread copier([&] { answer = ctx.KeepRecovering() ? 1 : 0; });
    ctx.Resume();
    copier.join();
    EXPECT_EQ(answer.load(), 1);
}

TEST(ScanContext, ReleaseClosesASharedDeviceOnce) {
    ScanContext ctx;
    auto dev = Device::FromMemory(std::vector<uint8_t>(1024));
    std::weak_ptr<const Device> watch = dev;
    // One device in two slots; after dev.reset() the slots hold the only references, so the weak
    // pointer expires only once both are dropped.
    ctx.g_devices[30].handle = dev;
    ctx.g_devices[FOUND_SLOT].handle = dev;
    dev.reset();
    ReleaseScanContext(ctx);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ctx.g_devices[FOUND_SLOT].Valid());
}

}  // namespace
