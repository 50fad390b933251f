// The arithmetic of the option dialogs: the scan range in gigabytes and the unformat option texts.
#include <gtest/gtest.h>

#include "app/core/format_options.h"
#include "app/core/scan_range.h"
#include "engine/records.h"

TEST(ScanRange, MillionSectorsOf512Bytes) {
    RangeScale s = MakeRangeScale(1000000, 512);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.lastSector, 999999u);
    EXPECT_EQ(s.step, 10000u);
    EXPECT_EQ(SectorAtPosition(s, 100), 999999u);  // 100 x 10,000 is past the last sector
    EXPECT_EQ(SectorAtPosition(s, 50), 500000u);
    EXPECT_EQ(GigabytesAtPosition(s, 50), 0u);  // 500,000 x 512 / 2^30
    // The end slider at its maximum gives the last sector; the start at 50 gives sector 0.
    ScanRangeOptions r = RangeFromGigabytes(s, GigabytesAtPosition(s, 50), GigabytesAtPosition(s, 100));
    EXPECT_EQ(r.firstSector, 0u);
    EXPECT_EQ(r.endSector, 999999u);
}

TEST(ScanRange, WholeGigabytesOfALargeDisk) {
    // 64 GiB of 512-byte sectors: one slider step is 1/100 of the disk.
    const uint64_t total = uint64_t(64) << 21;
    RangeScale s = MakeRangeScale(total, 512);
    EXPECT_EQ(GigabytesAtPosition(s, 100), 63u);  // the last sector lies in the 64th gibibyte
    EXPECT_EQ(GigabytesAtPosition(s, 25), 16u);
    ScanRangeOptions r = RangeFromGigabytes(s, 16, 63);
    EXPECT_EQ(r.firstSector, uint64_t(16) << 21);
    EXPECT_EQ(r.endSector, total - 1);
    // Ends given out of order or past the disk come back ordered and inside it.
    ScanRangeOptions odd = RangeFromGigabytes(s, 70, 3);
    EXPECT_LE(odd.firstSector, odd.endSector);
    EXPECT_LE(odd.endSector, total - 1);
}

TEST(ScanRange, NoSectorsOrNoSectorSizeNeverDivides) {
    struct Case {
        uint64_t total, bytes, wantEnd;
    };
    const Case cases[] = {{0, 512, 0}, {1000, 0, 999}, {0, 0, 0}};
    for (const Case& c : cases) {
        RangeScale s = MakeRangeScale(c.total, c.bytes);
        EXPECT_FALSE(s.valid);
        EXPECT_EQ(GigabytesAtPosition(s, 100), 0u);
        ScanRangeOptions r = RangeFromGigabytes(s, 5, 9);
        EXPECT_EQ(r.firstSector, 0u) << c.total << "x" << c.bytes;
        EXPECT_EQ(r.endSector, c.wantEnd) << c.total << "x" << c.bytes;
    }
}

TEST(ScanRange, OneSectorAndHugeValuesStayInRange) {
    RangeScale one = MakeRangeScale(1, 4096);
    EXPECT_EQ(one.step, 1u);
    EXPECT_EQ(SectorAtPosition(one, 100), 0u);
    // A sector count whose byte size overflows saturates instead of wrapping to a small range.
    RangeScale huge = MakeRangeScale(UINT64_MAX, 4096);
    ScanRangeOptions r = RangeFromGigabytes(huge, 0, GigabytesAtPosition(huge, 100));
    EXPECT_EQ(r.endSector, UINT64_MAX / 4096);
    EXPECT_EQ(GigabytesAtPosition(huge, 100), UINT64_MAX >> 30);
}

TEST(FormatOptions, TextsGiveTheirValues) {
    struct Case {
        const char *fs, *cluster, *copy;
        FormatAttrOptions want;
    };
    const Case cases[] = {
        {"Same As Now", "8 KB", "NOT SURE", {16, 0, 0}},  // the dialog accepted as it opens
        {"NTFS", "NOT SURE", "MFTMIRR for NTFS", {0, 2, FS_NTFS}},
        {"FAT32", "512 B", "FAT1 for EXFAT/FAT32", {1, 1, FS_FAT32}},
        {"EXFAT", "128 KB", "FAT2 for EXFAT/FAT32", {256, 2, FS_EXFAT}},
        {"FAT16", "2 KB", "NOT SURE", {4, 0, FS_FAT16}},  // FAT12 too
        {"exfat", "8 kb", "MFT for NTFS", {0, 1, 0}},     // exact comparison only
    };
    for (const Case& c : cases) EXPECT_EQ(FormatAttrFromTexts(c.fs, c.cluster, c.copy), c.want) << c.fs << c.cluster;
}
