#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/bytes.h"
#include "platform/device_catalog.h"
#include "platform/partition_table.h"
#include "tests/support/fixtures.h"

namespace {

void SetEntry(std::vector<uint8_t>& s, uint64_t sectorOffset, int i, uint8_t status, uint8_t type, uint32_t first,
              uint32_t count) {
    uint8_t* e = &s[sectorOffset * 512 + 0x1BE + 16 * i];
    e[0] = status;
    e[4] = type;
    PutLe32(e + 8, first);
    PutLe32(e + 12, count);
    s[sectorOffset * 512 + 0x1FE] = 0x55;
    s[sectorOffset * 512 + 0x1FF] = 0xAA;
}

TEST(PartitionTable, WalksPrimariesAndTheExtendedChain) {
    std::vector<uint8_t> disk(4096 * 512);
    SetEntry(disk, 0, 0, 0x80, 0x83, 64, 512);
    SetEntry(disk, 0, 1, 0x00, 0x05, 1024, 2048);
    // Two logical partitions; the second EBR links back to the first, which must end the chain.
    SetEntry(disk, 1024, 0, 0, 0x83, 32, 100);
    SetEntry(disk, 1024, 1, 0, 0x05, 512, 600);
    SetEntry(disk, 1536, 0, 0, 0x07, 32, 200);
    SetEntry(disk, 1536, 1, 0, 0x05, 0 + 1, 10);  // points to a sector inside the first EBR's area...
    SetEntry(disk, 1025, 0, 0, 0, 0, 0);          // ...which is no EBR
    auto dev = Device::FromMemory(disk);
    auto parts = ReadPartitionTable(*dev);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].firstSector, 64u);
    EXPECT_EQ(parts[1].firstSector, 1024u + 32);
    EXPECT_EQ(parts[2].firstSector, 1536u + 32);
    EXPECT_TRUE(parts[2].logical);

    // A self-link ends at once.
    SetEntry(disk, 1536, 1, 0, 0x05, 512, 10);
    EXPECT_EQ(ReadPartitionTable(*Device::FromMemory(disk)).size(), 3u);
}

TEST(PartitionTable, RefusesMalformedTablesAndBootSectors) {
    std::vector<uint8_t> disk(64 * 512);
    SetEntry(disk, 0, 0, 0x12, 0x83, 1, 10);  // bad status byte
    EXPECT_TRUE(ReadPartitionTable(*Device::FromMemory(disk)).empty());
    SetEntry(disk, 0, 0, 0x00, 0x83, 100, 10);  // starts past the disk: no entry lies on it
    EXPECT_TRUE(ReadPartitionTable(*Device::FromMemory(disk)).empty());
    SetEntry(disk, 0, 0, 0x00, 0x83, 1, 1000);  // runs past the disk's end, as on an image cut short: kept
    EXPECT_EQ(ReadPartitionTable(*Device::FromMemory(disk)).size(), 1u);
    SetEntry(disk, 0, 0, 0x00, 0x83, 2, 0xFFFFFFFF);  // past the 2^32 sectors an MBR addresses
    EXPECT_TRUE(ReadPartitionTable(*Device::FromMemory(disk)).empty());
    SetEntry(disk, 0, 0, 0x00, 0x83, 1, 10);
    disk[0] = 0xEB;
    std::memcpy(&disk[0x52], "FAT32   ", 8);  // a FAT32 boot sector is not a partition table
    EXPECT_TRUE(ReadPartitionTable(*Device::FromMemory(disk)).empty());
}

TEST(DeviceCatalog, ImagesBecomeDisksAndTheirPartitionsVolumes) {
    std::string dir = MakeTempDir();
    std::vector<uint8_t> disk(4096 * 512);
    SetEntry(disk, 0, 0, 0x80, 0x07, 2048, 1024);
    WriteWholeFile(dir + "/disk.img", disk);
    std::vector<uint8_t> bare(1024 * 512);
    bare[0] = 0xEB;
    std::memcpy(&bare[3], "NTFS    ", 8);
    WriteWholeFile(dir + "/bare.img", bare);

    DeviceCatalog cat = LoadImageCatalog({dir + "/disk.img", dir + "/missing.img", dir + "/bare.img"});
    ASSERT_EQ(cat.disks.size(), 2u);  // the missing image is skipped, not the end
    EXPECT_EQ(cat.errors.size(), 1u);
    EXPECT_FALSE(cat.noReadAccess);
    EXPECT_EQ(cat.disks[1].number, 1u);
    ASSERT_EQ(cat.volumes.size(), 2u);
    EXPECT_EQ(cat.volumes[0].firstSector, 2048u);
    EXPECT_EQ(cat.volumes[0].device->Size(), 1024u * 512);
    EXPECT_EQ(cat.volumes[0].mbrType, 0x07);
    EXPECT_TRUE(cat.volumes[1].wholeDisk);
    EXPECT_EQ(cat.volumes[1].diskNumber, 1u);

    EXPECT_TRUE(LoadImageCatalog({dir + "/missing.img"}).noReadAccess);

    // A bare volume image is read with the sector size its boot sector declares (a 4Kn FAT32 image).
    std::vector<uint8_t> fourK(64 * 4096);
    fourK[0] = 0xEB;
    std::memcpy(&fourK[0x52], "FAT32   ", 8);
    PutLe16(&fourK[0x0B], 4096);
    PutLe32(&fourK[0x20], 64);
    WriteWholeFile(dir + "/4k.img", fourK);
    DeviceCatalog four = LoadImageCatalog({dir + "/4k.img"});
    ASSERT_EQ(four.volumes.size(), 1u);
    EXPECT_EQ(four.disks[0].device->SectorSize(), 4096u);
    EXPECT_EQ(four.volumes[0].sectorCount, 64u);
    EXPECT_EQ(SplitPathList("a::b:"), (std::vector<std::string>{"a", "b"}));
}

// An image shorter than one sector is no disk: it is refused with a line that names it and its size, and is not
// taken for a machine whose disks cannot be read. It was listed as a disk of no sectors, which every scan passed
// over without a word.
TEST(DeviceCatalog, AnImageShorterThanOneSectorIsRefusedWithItsSize) {
    const std::string dir = MakeTempDir();
    struct Case {
        uint64_t bytes;
        const char* why;  // after "PATH: "; null for a disk
    };
    const Case cases[] = {{0, "the image is shorter than one sector (0 bytes)"},
                          {1, "the image is shorter than one sector (1 byte)"},
                          {511, "the image is shorter than one sector (511 bytes)"},
                          {512, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string path = dir + "/e" + std::to_string(c.bytes) + ".img";
        ASSERT_TRUE(WriteWholeFile(path, std::vector<uint8_t>(c.bytes, 0)));
        const DeviceCatalog cat = LoadImageCatalog({path});
        EXPECT_FALSE(cat.noReadAccess);
        if (!c.why) {
            EXPECT_EQ(cat.disks.size(), 1u);
            EXPECT_TRUE(cat.errors.empty());
            EXPECT_TRUE(cat.refused.empty());
            continue;
        }
        EXPECT_TRUE(cat.disks.empty());
        EXPECT_EQ(cat.errors, std::vector<std::string>{path + ": " + c.why});
        ASSERT_EQ(cat.refused.size(), 1u);
        EXPECT_EQ(cat.refused[0].path, path);
        EXPECT_EQ(cat.refused[0].size, c.bytes);
        EXPECT_EQ(cat.refused[0].why, cat.errors[0]);
    }
    std::filesystem::remove_all(dir);
}

TEST(DeviceCatalog, ReadsBlockDevicesFromSysfs) {
    // A fake /sys/block and /dev: two disks whose nodes are image files, one unreadable.
    namespace fs = std::filesystem;
    std::string root = MakeTempDir();
    auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    };
    write(root + "/sys/vdb/size", "2048");
    write(root + "/sys/vdb/removable", "1");
    write(root + "/sys/vdb/vdb1/partition", "1");
    write(root + "/sys/vdb/vdb1/start", "64");
    write(root + "/sys/vdb/vdb1/size", "128");
    write(root + "/sys/vda/size", "2048");
    write(root + "/sys/loop3/size", "0");
    fs::create_directories(root + "/dev");
    WriteWholeFile(root + "/dev/vdb", std::vector<uint8_t>(2048 * 512));
    DeviceCatalog cat = LoadBlockCatalog(root + "/sys", root + "/dev");
    ASSERT_EQ(cat.disks.size(), 1u);  // vda has no node; loop3 is empty
    EXPECT_EQ(cat.disks[0].sysfsName, "vdb");
    EXPECT_TRUE(cat.disks[0].removable);
    ASSERT_EQ(cat.volumes.size(), 1u);
    EXPECT_EQ(cat.volumes[0].firstSector, 64u);
    EXPECT_EQ(cat.volumes[0].device->Size(), 128u * 512);
    EXPECT_EQ(cat.errors.size(), 1u);
}

// With snaps, /sys/block holds dozens of non-empty loop devices; the real disks still come first, so that the 28
// disk slots do not fill with loop devices.
TEST(DeviceCatalog, LoopDevicesComeAfterTheRealDisks) {
    namespace fs = std::filesystem;
    const std::string root = MakeTempDir();
    std::vector<std::string> names{"sda", "nvme0n1", "sdb"};
    for (int i = 0; i < 30; ++i) names.push_back("loop" + std::to_string(i));
    fs::create_directories(root + "/dev");
    for (const std::string& name : names) {
        fs::create_directories(root + "/sys/" + name);
        std::ofstream(root + "/sys/" + name + "/size") << "8\n";
        WriteWholeFile(root + "/dev/" + name, std::vector<uint8_t>(8 * 512));
    }
    const DeviceCatalog cat = LoadBlockCatalog(root + "/sys", root + "/dev");
    ASSERT_EQ(cat.disks.size(), names.size());
    std::vector<std::string> order;
    for (const CatalogDisk& d : cat.disks) {
        EXPECT_EQ(d.number, order.size());
        order.push_back(d.sysfsName);
    }
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"nvme0n1", "sda", "sdb", "loop0", "loop1"}));
    EXPECT_EQ(order.back(), "loop9");  // loop devices in name order among themselves
}

// The #partition lines of a GPT disk manifest: entry number, start and count.
struct GptPart {
    uint32_t number;
    uint64_t start, count;
};
std::vector<GptPart> GptParts(const std::string& manifest) {
    std::vector<GptPart> out;
    std::ifstream in(FixtureSourcePath(manifest));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#partition\t", 0) != 0) continue;
        std::stringstream f(line.substr(11));
        GptPart p{};
        f >> p.number >> p.start >> p.count;
        out.push_back(p);
    }
    return out;
}

// An image with a GPT lists its entries as the kernel would (numbered by their place in the table, the empty
// third entry left out, a Linux type GUID included), from the primary GPT or, when that is damaged, from the
// backup at the disk's end; with neither GPT, or without the protective MBR, it lists nothing. Each volume reads
// the bytes of the volume image laid into its partition.
TEST(DeviceCatalog, GptImagesListTheEntriesOfTheirValidGpt) {
    struct Case {
        const char* disk;
        std::vector<uint64_t> zeroed;  // 512-byte sectors cleared in the assembled disk; UINT64_MAX: the last
        bool listed;
        const char* why;
    };
    const Case cases[] = {
        {"gpt_disk", {}, true, "intact"},
        {"gpt_disk", {1}, true, "primary header gone: the backup one"},
        {"gpt_disk", {1, 2, 3}, true, "primary header and entries gone"},
        {"gpt_disk", {1, UINT64_MAX}, false, "both headers gone"},
        {"gpt_disk", {0}, false, "no protective MBR"},
        {"gpt_far", {}, true, "entries past 2 and 4 GiB"},
        {"gpt_far", {1}, true, "the backup GPT past 4 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.disk) + ": " + c.why);
        const std::vector<GptPart> parts = GptParts(std::string(c.disk) + ".manifest");
        ASSERT_GE(parts.size(), 2u);
        std::vector<uint64_t> zeroed = c.zeroed;
        const uint64_t sectors = std::filesystem::file_size(FixturePath(std::string(c.disk) + ".img")) / 512;
        for (uint64_t& z : zeroed)
            if (z == UINT64_MAX) z = sectors - 1;
        const std::string image = AssembleDiskFixture(std::string(c.disk) + ".img", zeroed);
        ASSERT_FALSE(image.empty());
        const DeviceCatalog cat = LoadImageCatalog({image});
        ASSERT_EQ(cat.disks.size(), 1u);
        if (!c.listed) {
            EXPECT_TRUE(cat.volumes.empty());
            continue;
        }
        ASSERT_EQ(cat.volumes.size(), parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            const CatalogVolume& v = cat.volumes[i];
            EXPECT_EQ(v.name, "disk0p" + std::to_string(parts[i].number));
            EXPECT_EQ(v.firstSector, parts[i].start);
            EXPECT_EQ(v.sectorCount, parts[i].count);
            EXPECT_EQ(v.mbrType, 0);
            EXPECT_FALSE(v.wholeDisk);
            ASSERT_TRUE(v.device);
            EXPECT_EQ(v.device->BaseOffset(), parts[i].start * 512);
            EXPECT_EQ(v.device->Size(), parts[i].count * 512);
            std::vector<uint8_t> first(512);
            ASSERT_TRUE(v.device->ReadExact(first.data(), 512, 0));
            const auto disk = Device::Open(image);
            std::vector<uint8_t> want(512);
            ASSERT_TRUE(disk->ReadExact(want.data(), 512, parts[i].start * 512));
            EXPECT_EQ(first, want);
            EXPECT_TRUE(HasBootSignature(first.data())) << "a boot sector at the partition's start";
        }
    }
}

// A disk image of 4,096-byte sectors has none of its own: it is read in the size its GPT states (the header at byte
// 4,096, none at 512), and its partitions where that GPT puts them. Cut short inside its last partition, the table
// is read all the same (the backup GPT is gone, and with it libblkid's): the cut partition keeps its size and says
// how much of it the image lacks.
TEST(DeviceCatalog, AnImageTakesTheSectorSizeItsGptStatesAndKeepsAPartitionCutShort) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/disk.img";
    std::filesystem::copy_file(FixturePath("sector4k_disk.img"), image);
    const struct { uint64_t start, count; } parts[] = {{256, 4096}, {4352, 66560}, {70912, 4096}};
    for (const uint64_t cut : {uint64_t(0), uint64_t(1000)}) {
        SCOPED_TRACE(cut);
        if (cut) std::filesystem::resize_file(image, (70912 + 4096 - cut) * 4096);
        const DeviceCatalog cat = LoadImageCatalog({image});
        ASSERT_EQ(cat.disks.size(), 1u);
        EXPECT_EQ(cat.disks[0].device->SectorSize(), 4096u);
        ASSERT_EQ(cat.volumes.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const CatalogVolume& v = cat.volumes[i];
            EXPECT_EQ(v.firstSector, parts[i].start);
            EXPECT_EQ(v.sectorCount, parts[i].count);
            EXPECT_EQ(v.device->SectorSize(), 4096u);
            EXPECT_EQ(v.missingSectors, i == 2 ? cut : 0u);
            EXPECT_EQ(v.device->Size(), (parts[i].count - v.missingSectors) * 4096);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
