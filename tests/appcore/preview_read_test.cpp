// The preview's reads refuse what they cannot deliver: nothing is handed on for a record of another volume, a
// scan mode without a reader, an empty file or one past the limits.
#include "app/core/preview_read.h"

#include <gtest/gtest.h>

namespace {

TEST(PreviewRead, NothingIsDeliveredWhenNoReaderRuns) {
    ScanContext ctx;
    ctx.g_deviceIndex = 1;
    ctx.g_partitions[0] = PartitionEntry{};
    ctx.g_partitions[0]->fsType = FS_FAT32;
    ctx.g_bootSectors[0].emplace();
    ctx.g_devices[0].geometry.bytesPerSector = 512;
    FileRecord file;
    file.kind = KIND_FILE;
    file.deviceIndex = 1;
    file.size = 1000;
    struct Case {
        uint8_t scanMode;
        uint8_t deviceIndex;
        uint64_t size;
        const char* why;
    } cases[] = {
        {SCAN_MODE_PARTITION, 2, 1000, "a record of another volume"},
        {SCAN_MODE_NONE, 1, 1000, "no scan mode, no reader"},
        {SCAN_MODE_PARTITION, 1, 0, "an empty file"},
        {SCAN_MODE_PARTITION, 1, 1000, "no FAT loaded: the reader fails and delivers nothing"},
        {SCAN_MODE_DRIVE, 1, 1000, "drive mode without a current drive"},
    };
    for (const Case& c : cases) {
        ctx.g_scanMode = c.scanMode;
        file.deviceIndex = c.deviceIndex;
        file.size = c.size;
        std::vector<uint8_t> bytes(5, 1);
        std::vector<uint64_t> sectors(5, 1);
        EXPECT_EQ(ReadFileForPreview(ctx, file, &bytes), 0u) << c.why;
        EXPECT_TRUE(bytes.empty()) << c.why;
        EXPECT_EQ(ListFileSectors(ctx, file, &sectors), 0u) << c.why;
        EXPECT_TRUE(sectors.empty()) << c.why;
    }
    // Past the limits nothing is even tried.
    ctx.g_scanMode = SCAN_MODE_PARTITION;
    file.deviceIndex = 1;
    file.size = PREVIEW_READ_LIMIT + 1;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ReadFileForPreview(ctx, file, &bytes), 0u);
    file.size = HEX_SIZE_LIMIT + 1;
    std::vector<uint64_t> sectors;
    EXPECT_EQ(ListFileSectors(ctx, file, &sectors), 0u);
}

}  // namespace
