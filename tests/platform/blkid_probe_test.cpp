#include "platform/blkid_probe.h"

#include <gtest/gtest.h>

#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace {

// foreign_disk.img's partitions (start and count in sectors, from its manifest) and what libblkid names in each,
// over the image file and over a copy of the partition in memory.
TEST(ProbeFileSystem, NamesTheFileSystemOfEachWindowAndNothingInZeros) {
    std::shared_ptr<Device> disk = Device::Open(FixturePath("foreign_disk.img"));
    ASSERT_TRUE(disk);
    struct Case {
        uint64_t start, count;
        const char* type;  // "" for none
        const char* version;
    };
    const Case cases[] = {
        {2048, 2048, "vfat", "FAT12"},
        {4096, 8192, "vfat", "FAT16"},
        {12288, 16384, "ext4", "1.0"},
        {28672, 4096, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        std::shared_ptr<Device> window = Device::Window(disk, c.start * 512, c.count * 512);
        ASSERT_TRUE(window);
        std::vector<uint8_t> bytes(size_t(c.count * 512));
        ASSERT_TRUE(window->ReadExact(bytes.data(), bytes.size(), 0));
        for (const std::shared_ptr<Device>& volume : {window, Device::FromMemory(bytes)}) {
            const std::optional<FoundFileSystem> found = ProbeFileSystem(*volume, 512);
            ASSERT_EQ(found.has_value(), *c.type != 0);
            if (!found) continue;
            EXPECT_EQ(found->type, c.type);
            EXPECT_EQ(found->version, c.version);
        }
    }
    // The whole disk starts with its partition table, which is no file system; a bare volume is named.
    EXPECT_FALSE(ProbeFileSystem(*disk, 512));
    std::shared_ptr<Device> ntfs = Device::Open(FixturePath("ntfs.img"));
    ASSERT_TRUE(ntfs);
    const std::optional<FoundFileSystem> found = ProbeFileSystem(*ntfs, 512);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, "ntfs");
    // A sector size libblkid cannot take.
    EXPECT_FALSE(ProbeFileSystem(*ntfs, 520));
}

}  // namespace
