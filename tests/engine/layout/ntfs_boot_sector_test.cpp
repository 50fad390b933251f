#include "engine/layout/ntfs_boot_sector.h"

#include <gtest/gtest.h>

// The FILE record size byte read back gives the size it was written for, in both forms: clusters per record while
// a record holds whole clusters, the power-of-two form otherwise or when no cluster size is given.
TEST(NtfsRecordSizeByte, EncodeThenDecodeGivesTheSize) {
    struct {
        uint64_t recordBytes, clusterBytes;
        uint8_t byte;
    } cases[] = {
        {1024, 512, 0x02},   {1024, 1024, 0x01}, {1024, 4096, 0xF6}, {4096, 4096, 0x01},
        {4096, 65536, 0xF4}, {2048, 512, 0x04},  {1024, 0, 0xF6},    {4096, 0, 0xF4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeNtfsRecordSize(c.recordBytes, c.clusterBytes), c.byte)
            << c.recordBytes << " " << c.clusterBytes;
        const uint64_t clusterBytes = c.clusterBytes ? c.clusterBytes : 4096;
        EXPECT_EQ(DecodeNtfsRecordSize(EncodeNtfsRecordSize(c.recordBytes, c.clusterBytes), clusterBytes),
                  c.recordBytes)
            << c.recordBytes << " " << c.clusterBytes;
    }
    // Outside 2^9 to 2^16 the negative form states no size NTFS makes.
    EXPECT_EQ(DecodeNtfsRecordSize(0xF7, 4096), 512u);
    EXPECT_EQ(DecodeNtfsRecordSize(0xF0, 4096), 65536u);
    EXPECT_EQ(DecodeNtfsRecordSize(0xF8, 4096), 0u);
    EXPECT_EQ(DecodeNtfsRecordSize(0xEF, 4096), 0u);
    EXPECT_EQ(DecodeNtfsRecordSize(0x00, 4096), 0u);
}
