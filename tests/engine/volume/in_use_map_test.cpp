// The allocation map of the file system now on a volume, read from the disk and asked by device bytes.
#include "engine/volume/in_use_map.h"

#include <gtest/gtest.h>

#include "engine/layout/boot_sector.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace {

// Clusters of 4 sectors from byte 1024 (two sectors of structures before them); clusters 1 and 3 in use.
InUseMap SmallMap() {
    return InUseMap(0, 1024 + 8 * 2048, 1024, 2048, 8, {0b1010});
}

TEST(InUseMap, AnswersByDeviceBytes) {
    const InUseMap map = SmallMap();
    ASSERT_TRUE(map.Known());
    const struct {
        uint64_t offset, length;
        bool inUse;
        const char* why;
    } cases[] = {
        {0, 512, true, "the structures before the first cluster"},
        {1024, 2048, false, "cluster 0 is free"},
        {1024 + 2048 + 2047, 1, true, "the last byte of cluster 1"},
        {1024 + 2047, 2, true, "a range that reaches into cluster 1"},
        {1024 + 4 * 2048, 4 * 2048, false, "clusters 4 to 7 are free"},
        {1024 + 8 * 2048, 4096, false, "past the volume's end"},
    };
    for (const auto& c : cases) EXPECT_EQ(map.InUse(c.offset, c.length), c.inUse) << c.why;
    EXPECT_FALSE(InUseMap("why").InUse(0, 512));
}

TEST(InUseMap, CountsEachFileClusterOnceWhateverItsPieces) {
    const InUseMap map = SmallMap();
    // A file of three clusters of 4 sectors: its first cluster is cluster 1 (device sectors 6-9) split over two
    // runs, its second is free cluster 0 (sectors 2-5), its third a hole.
    SectorRuns runs;
    runs.Append(6, 2);
    runs.Append(8, 2);  // joins the run before it
    runs.Append(2, 4);
    runs.Append(HOLE_SECTOR, 4);
    EXPECT_EQ(ClustersInUse(map, runs, 4, 512), 1u);
    SectorRuns split;
    split.Append(6, 2);
    split.Append(14, 1);  // the rest of the file's first cluster elsewhere: cluster 3, in use too
    split.Append(30, 1);
    EXPECT_EQ(ClustersInUse(map, split, 4, 512), 1u);
    EXPECT_EQ(OverwrittenCause(2, 137), "overwritten: 2 of its 137 clusters now belong to other files");
}

TEST(InUseMap, ReadsTheMapOfEachFileSystemFromItsImage) {
    for (const char* image : {"overwritten_exfat.img", "overwritten_fat32.img", "overwritten_ntfs.img", "exfat.img",
                              "fat32.img", "ntfs.img"}) {
        SCOPED_TRACE(image);
        std::string error;
        const std::shared_ptr<Device> device = Device::Open(FixturePath(image), &error);
        ASSERT_TRUE(device) << error;
        const auto map = ReadInUseMap(*device, 0, device->Size() / 512, 512);
        ASSERT_TRUE(map->Known()) << map->Failure();
        EXPECT_TRUE(map->InUse(0, 512)) << "the boot sector";
        EXPECT_FALSE(map->InUse(device->Size(), 512)) << "past the device";
    }
    const std::shared_ptr<Device> zeros = Device::FromMemory(std::vector<uint8_t>(65536));
    const auto none = ReadInUseMap(*zeros, 0, 128, 512);
    EXPECT_FALSE(none->Known());
    EXPECT_EQ(none->Failure(), "no boot sector of a known file system starts it");
    EXPECT_TRUE(none->TakeReport());
    EXPECT_FALSE(none->TakeReport()) << "said once";
}

// A FAT whose sectors its clusters fill to the last entry, as a format may size it: the map is read, and the last
// cluster's entry counts like any other.
TEST(InUseMap, AFatFilledToItsLastEntryIsRead) {
    for (const char* image : {"fat16.img", "fat16_64m.img"}) {
        SCOPED_TRACE(image);
        std::vector<uint8_t> bytes = ReadWholeFile(FixturePath(image));
        ASSERT_GE(bytes.size(), 512u);
        uint8_t* boot = bytes.data();
        const uint64_t bps = ReadLe(boot, BPB_BYTES_PER_SECTOR), spc = ReadLe(boot, BPB_SECTORS_PER_CLUSTER);
        const uint64_t fatSize = ReadLe(boot, BPB_FAT_SIZE_16), fatStart = ReadLe(boot, BPB_RESERVED_SECTORS);
        const uint64_t dataStart =
            fatStart + ReadLe(boot, BPB_FAT_COUNT) * fatSize + (ReadLe(boot, BPB_ROOT_ENTRIES) * 32 + bps - 1) / bps;
        // The most entries the FAT holds, cluster 0 and 1 included; the volume grown to as many clusters (the
        // clusters past the formatted ones are free: their entries are 0).
        const uint64_t entries = fatSize * bps / 2;
        const uint64_t clusters = entries - 2;
        const uint64_t total = dataStart + clusters * spc;
        bytes.resize(std::max<uint64_t>(bytes.size(), total * bps));
        boot = bytes.data();
        WriteLe(boot, BPB_TOTAL_SECTORS_16, uint16_t(total <= 0xFFFF ? total : 0));
        WriteLe(boot, BPB_TOTAL_SECTORS_32, uint32_t(total <= 0xFFFF ? 0 : total));
        // The last cluster marked in use in the first FAT (and in the second: the copies agree).
        const uint64_t last = entries - 1;
        for (uint64_t copy = 0; copy < ReadLe(boot, BPB_FAT_COUNT); ++copy) {
            uint8_t* fat = boot + (fatStart + copy * fatSize) * bps;
            fat[last * 2] = 0xFF;
            fat[last * 2 + 1] = 0xFF;
        }
        const std::shared_ptr<Device> device = Device::FromMemory(bytes);
        const auto map = ReadInUseMap(*device, 0, total, 512);
        ASSERT_TRUE(map->Known()) << map->Failure();
        EXPECT_TRUE(map->InUse((dataStart + (last - 2) * spc) * bps, 512)) << "the last cluster";
    }
}

}  // namespace
