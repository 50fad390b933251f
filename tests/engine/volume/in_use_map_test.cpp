// The allocation map of the file system now on a volume, read from the disk and asked by device bytes.
#include "engine/volume/in_use_map.h"

#include <gtest/gtest.h>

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

}  // namespace
