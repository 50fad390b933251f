#include "engine/partition/partition_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/layout/boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/validators/boot_sectors.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/layout/mbr.h"
#include "platform/partition_table.h"
#include "tests/support/fixtures.h"

namespace {

DeviceRecord OpenDisk(const std::string& path) {
    DeviceRecord rec;
    std::string error;
    rec.handle = Device::Open(path, &error);
    EXPECT_TRUE(rec.handle) << path << ": " << error;
    if (!rec.handle) return rec;
    rec.size = rec.handle->Size();
    rec.geometry = rec.handle->Geometry();
    rec.geometry.bytesPerSector = 512;
    return rec;
}

// Bytes of an image file, read through a device as the engines read them.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    auto dev = Device::Open(path);
    EXPECT_TRUE(dev && dev->ReadExact(out.data(), length, offset)) << path << " at " << offset;
    return out;
}

constexpr size_t SECOND_ENTRY = MBR_ENTRIES + MBR_ENTRY_SIZE;

uint8_t* Slot(std::vector<uint8_t>& disk, uint64_t tableSector, int i) {
    return &disk[tableSector * 512 + MBR_ENTRIES + MBR_ENTRY_SIZE * i];
}

struct Found {
    uint8_t type;
    uint64_t first;
};

std::vector<Found> Summary(const PartitionList& list) {
    std::vector<Found> out;
    for (const DriveRecord& r : list) out.push_back({r.partition.fsType, r.partition.firstSector});
    return out;
}

bool operator==(const Found& a, const Found& b) {
    return a.type == b.type && a.first == b.first;
}
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{0x" << std::hex << int(f.type) << std::dec << " at " << f.first << "}";
}

// mbr_disk.img: sfdisk wrote the table (no Windows boot code) for copies of ntfs.img, fat32.img and exfat.img.
const std::vector<Found> MBR_DISK = {{0x07, 2048}, {0x0B, 83968}, {0xFD, 165888}};

TEST(PartitionWalk, SfdiskMbrListsItsVolumesWithTheirOwnBootBytes) {
    DeviceRecord disk = OpenDisk(FixturePath("mbr_disk.img"));
    const std::vector<uint8_t> mbr = ReadAt(FixturePath("mbr_disk.img"), 0, 512);
    ASSERT_FALSE(HasWindowsBootCode(mbr.data()));  // the case that used to list nothing

    PartitionList list;
    WalkPartitionTable(list, 0, {}, disk);
    ASSERT_EQ(Summary(list), MBR_DISK);
    struct Expect {
        size_t countAt, countWidth, paramsAt;
    };
    const Expect expect[] = {{0x28, 8, 0x0B},   // NTFS total sectors
                             {0x20, 4, 0x0B},   // FAT32 total sectors
                             {0x48, 8, 0x40}};  // exFAT VolumeLength
    for (size_t i = 0; i < list.size(); ++i) {
        const DriveRecord& r = list[i];
        const std::vector<uint8_t> boot = ReadAt(FixturePath("mbr_disk.img"), r.partition.firstSector * 512, 512);
        EXPECT_EQ(r.device.handle, disk.handle);
        const uint8_t* count = &boot[expect[i].countAt];
        EXPECT_EQ(r.partition.sectorCount, expect[i].countWidth == 8 ? Le64(count) : Le32(count)) << i;
        EXPECT_EQ(std::memcmp(r.bootParams.data(), &boot[expect[i].paramsAt], BOOT_PARAMS_BYTES), 0) << i;
        EXPECT_EQ(r.partition.bootIndicator, 0);
    }
    // The same walk over an MBR image the caller has read already.
    PartitionList again;
    WalkPartitionTable(again, 0, mbr, disk);
    EXPECT_EQ(Summary(again), MBR_DISK);
    // A walk run twice over one list adds nothing: every volume compares as 2 with itself.
    WalkPartitionTable(again, 0, {}, disk);
    EXPECT_EQ(again.size(), 3u);
}

// The same three volumes in a GPT (entries 1, 2 and 4; the FAT32 one with the Linux type GUID) list the same
// records as in the MBR disk, from the primary GPT or from the backup one when the primary is damaged; the
// partition search starts from this list. In gpt_far.img the volumes lie past 2 and 4 GiB.
TEST(PartitionWalk, GptDisksListTheirVolumesAsTheMbrDiskDoes) {
    PartitionList mbr;
    const DeviceRecord mbrDisk = OpenDisk(FixturePath("mbr_disk.img"));
    WalkPartitionTable(mbr, 0, {}, mbrDisk);
    ASSERT_EQ(Summary(mbr), MBR_DISK);
    struct Case {
        const char* disk;
        std::vector<uint64_t> zeroed;
        std::vector<Found> expect;
    };
    const Case cases[] = {
        {"gpt_disk.img", {}, MBR_DISK},
        {"gpt_disk.img", {1, 2}, MBR_DISK},  // primary header and its first entries
        {"gpt_far.img", {}, {{0x0B, 4196352}, {0x07, 8390656}}},
        {"gpt_far.img", {1}, {{0x0B, 4196352}, {0x07, 8390656}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.disk) + (c.zeroed.empty() ? "" : ", primary GPT damaged"));
        const std::string image = AssembleDiskFixture(c.disk, c.zeroed);
        ASSERT_FALSE(image.empty());
        const DeviceRecord disk = OpenDisk(image);
        PartitionList list;
        WalkPartitionTable(list, 0, {}, disk);
        ASSERT_EQ(Summary(list), c.expect);
        for (const DriveRecord& r : list) {
            EXPECT_EQ(r.device.handle, disk.handle);
            // The volume as the MBR disk lists it: its count and its 80 boot-parameter bytes.
            auto same = std::find_if(mbr.begin(), mbr.end(),
                                     [&](const DriveRecord& m) { return m.partition.fsType == r.partition.fsType; });
            ASSERT_NE(same, mbr.end());
            EXPECT_EQ(r.partition.sectorCount, same->partition.sectorCount);
            EXPECT_EQ(r.bootParams, same->bootParams);
        }
    }
}

// Single-field changes to the sfdisk MBR.
TEST(PartitionWalk, MbrAcceptanceAndEntryRules) {
    const std::vector<uint8_t> good = ReadAt(FixturePath("mbr_disk.img"), 0, 512);
    DeviceRecord disk = OpenDisk(FixturePath("mbr_disk.img"));
    struct Case {
        const char* why;
        void (*poke)(std::vector<uint8_t>&);
        std::vector<Found> expect;
    };
    const Case cases[] = {
        {"as sfdisk wrote it", [](std::vector<uint8_t>&) {}, MBR_DISK},
        {"no 55 AA", [](std::vector<uint8_t>& s) { s[0x1FF] = 0; }, {}},
        {"a bad status byte and no boot code: not a table",
         [](std::vector<uint8_t>& s) { s[MBR_ENTRIES + MBR_ENTRY_STATUS] = 0x12; },
         {}},
        {"a bad status byte under the Windows boot code",
         [](std::vector<uint8_t>& s) {
             s[MBR_ENTRIES + MBR_ENTRY_STATUS] = 0x12;
             s[0] = 0x33, s[1] = 0xC0, s[2] = 0x8E, s[3] = 0xD0;
         },
         MBR_DISK},
        {"the second entry runs past the disk: its boot sector proves its volume, and the walk goes on",
         [](std::vector<uint8_t>& s) {
             s[0] = 0x33, s[1] = 0xC0, s[2] = 0x8E, s[3] = 0xD0;
             WriteLe<uint32_t>(&s[SECOND_ENTRY], MBR_ENTRY_SECTOR_COUNT, 0x7FFFFFFF);
         },
         MBR_DISK},
        {"the second entry starts past the disk: the walk ends there",
         [](std::vector<uint8_t>& s) {
             s[0] = 0x33, s[1] = 0xC0, s[2] = 0x8E, s[3] = 0xD0;
             WriteLe<uint32_t>(&s[SECOND_ENTRY], MBR_ENTRY_FIRST_SECTOR, 0x7FFFFFF0);
         },
         {{0x07, 2048}}},
        {"an empty second slot is a gap, not the end",
         [](std::vector<uint8_t>& s) { std::memset(&s[SECOND_ENTRY], 0, MBR_ENTRY_SIZE); },
         {{0x07, 2048}, {0xFD, 165888}}},
        {"a Linux type is passed over",
         [](std::vector<uint8_t>& s) { WriteLe<uint8_t>(&s[SECOND_ENTRY], MBR_ENTRY_TYPE, 0x83); },
         {{0x07, 2048}, {0xFD, 165888}}},
        {"a FAT32 slot marked NTFS is still probed as FAT32 first",
         [](std::vector<uint8_t>& s) { WriteLe<uint8_t>(&s[SECOND_ENTRY], MBR_ENTRY_TYPE, 0x07); }, MBR_DISK},
        {"a slot pointing at the wrong sector proves nothing",
         [](std::vector<uint8_t>& s) { WriteLe<uint32_t>(&s[MBR_ENTRIES], MBR_ENTRY_FIRST_SECTOR, 2049); },
         {{0x0B, 83968}, {0xFD, 165888}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mbr = good;
        c.poke(mbr);
        PartitionList list;
        WalkPartitionTable(list, 0, mbr, disk);
        EXPECT_EQ(Summary(list), c.expect) << c.why;
    }
}

// ebr_disk.img: sfdisk, three primaries and two logical partitions in an extended one, all data zero. A copy gets
// real boot sectors (NTFS from ntfs.img, FAT32 from fat32.img, sized to each partition) and matching types.
class EbrDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        path = CopyFixtureToTemp("ebr_disk.img");
        ASSERT_FALSE(path.empty());
        disk = ReadWholeFile(path);
        const std::vector<uint8_t> ntfs = ReadAt(FixturePath("ntfs.img"), 0, 512);
        const std::vector<uint8_t> fat32 = ReadAt(FixturePath("fat32.img"), 0, 512);
        struct Part {
            uint64_t table;
            int slot;
            uint64_t first, count;
            bool isNtfs;
        };
        const Part parts[] = {{0, 0, 2048, 4096, true},
                              {0, 1, 6144, 4096, false},
                              {0, 2, 10240, 4096, true},
                              {14336, 0, 16384, 6144, true},
                              {22528, 0, 24576, 6144, false}};
        for (const Part& p : parts) {
            uint8_t* slot = Slot(disk, p.table, p.slot);
            ASSERT_EQ(ReadLe(slot, MBR_ENTRY_TYPE), 0x83);
            ASSERT_EQ(p.table + ReadLe(slot, MBR_ENTRY_FIRST_SECTOR), p.first) << "fixture layout";
            WriteLe<uint8_t>(slot, MBR_ENTRY_TYPE, p.isNtfs ? 0x07 : 0x0C);
            std::vector<uint8_t> boot = p.isNtfs ? ntfs : fat32;
            if (p.isNtfs)
                // NTFS keeps its last sector for the backup boot sector.
                WriteLe<uint64_t>(boot.data(), NTFS_TOTAL_SECTORS, p.count - 1);
            else
                WriteLe<uint32_t>(boot.data(), BPB_TOTAL_SECTORS_32, uint32_t(p.count));
            std::memcpy(&disk[p.first * 512], boot.data(), 512);
        }
        Save();
    }
    void Save() { ASSERT_TRUE(WriteWholeFile(path, disk)); }
    std::vector<Found> Walk() {
        PartitionList list;
        WalkPartitionTable(list, 0, {}, OpenDisk(path));
        return Summary(list);
    }

    std::string path;
    std::vector<uint8_t> disk;
    const std::vector<Found> all = {{0x07, 2048}, {0x0B, 6144}, {0x07, 10240}, {0x07, 16384}, {0x0B, 24576}};
};

TEST_F(EbrDisk, ListsThreePrimariesAndTwoLogicalsAtAbsoluteStarts) {
    EXPECT_EQ(Walk(), all);
    PartitionList list;
    DeviceRecord dev = OpenDisk(path);
    WalkPartitionTable(list, 0, {}, dev);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[3].partition.sectorCount, 6143u);  // from the NTFS boot sector
    EXPECT_EQ(list[4].partition.sectorCount, 6144u);  // from the FAT32 boot sector

    // The extended chain alone, from its first record.
    PartitionList logical;
    WalkExtendedPartition(dev, logical, 14336, 14336);
    EXPECT_EQ(Summary(logical), (std::vector<Found>{{0x07, 16384}, {0x0B, 24576}}));
}

TEST_F(EbrDisk, AnOverwrittenBootSectorIsNotListed) {
    std::memset(&disk[10240 * 512], 0, 512);
    Save();
    EXPECT_EQ(Walk(), (std::vector<Found>{{0x07, 2048}, {0x0B, 6144}, {0x07, 16384}, {0x0B, 24576}}));
}

TEST_F(EbrDisk, AnEbrPointingToItselfEnds) {
    uint8_t* link = Slot(disk, 22528, 1);  // the last EBR: no link yet
    ASSERT_EQ(ReadLe(link, MBR_ENTRY_TYPE), 0);
    WriteLe<uint8_t>(link, MBR_ENTRY_TYPE, 0x05);
    // Links count from the extended partition's start.
    WriteLe<uint32_t>(link, MBR_ENTRY_FIRST_SECTOR, 22528 - 14336);
    WriteLe<uint32_t>(link, MBR_ENTRY_SECTOR_COUNT, 100);
    Save();
    EXPECT_EQ(Walk(), all);
}

TEST_F(EbrDisk, AnEbrPointingBackEnds) {
    uint8_t* link = Slot(disk, 22528, 1);
    WriteLe<uint8_t>(link, MBR_ENTRY_TYPE, 0x0F);
    WriteLe<uint32_t>(link, MBR_ENTRY_FIRST_SECTOR, 1);  // sector 14337, which holds no EBR...
    WriteLe(&disk[14337 * 512], BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
    uint8_t* back = Slot(disk, 14337, 0);  // ...until it becomes one that links to the second EBR again
    WriteLe<uint8_t>(back, MBR_ENTRY_TYPE, 0x05);
    WriteLe<uint32_t>(back, MBR_ENTRY_FIRST_SECTOR, 22528 - 14336);
    Save();
    EXPECT_EQ(Walk(), all);
}

// Three images, each with its primary boot sector at 0 and its backup where the file system keeps it.
struct Volume {
    const char* image;
    uint8_t type;
    uint64_t backupSector;
    size_t changedField;  // a compared boot-sector field
};
const Volume VOLUMES[] = {{"ntfs.img", 0x07, 81919, 0x30 /* $MFT cluster */},
                          {"fat32.img", 0x0B, 6, 0x24 /* FAT size */},
                          {"exfat.img", 0xFD, 12, 0x5C /* cluster count */}};

DriveRecord Proven(const DeviceRecord& dev, uint8_t type, uint64_t sector) {
    DriveRecord r;
    r.device = dev;
    r.partition.fsType = type;
    r.partition.firstSector = sector;
    r.partition.sectorCount = dev.size / 512 - sector;
    int32_t ok = 0;
    switch (type) {
        case 0x07:
            ok = ProbeNtfsPartition(r.partition, r.bootParams.data(), 512, {}, true, dev);
            break;
        case 0x0B:
            ok = ProbeFat32Partition(r.partition, r.bootParams.data(), 512, {}, true, dev);
            break;
        default:
            ok = ProbeExfatPartition(r.partition, r.bootParams.data(), 512, {}, true, dev);
            break;
    }
    EXPECT_EQ(ok, 1) << int(type) << " at " << sector;
    return r;
}

TEST(ComparePartitions, BackupCopyAndOtherDevice) {
    for (const Volume& v : VOLUMES) {
        SCOPED_TRACE(v.image);
        DeviceRecord dev = OpenDisk(FixturePath(v.image));
        DriveRecord primary = Proven(dev, v.type, 0);
        DriveRecord backup = Proven(dev, v.type, v.backupSector);
        EXPECT_EQ(ComparePartitions(primary, primary, 0), 2);
        EXPECT_EQ(ComparePartitions(primary, backup, 0), 2);
        EXPECT_EQ(ComparePartitionCandidates(0, primary, backup), 2);

        DriveRecord elsewhere = primary;
        elsewhere.partition.firstSector = 5000;
        EXPECT_EQ(ComparePartitions(primary, elsewhere, 0), 3);

        DriveRecord otherDevice = Proven(OpenDisk(FixturePath(v.image)), v.type, 0);  // a second handle
        EXPECT_EQ(ComparePartitions(primary, otherDevice, 0), -1);

        DriveRecord smaller = primary;
        smaller.partition.sectorCount -= 8;
        EXPECT_EQ(ComparePartitions(primary, smaller, 0), -1);
        EXPECT_EQ(ComparePartitions(primary, smaller, 8), 2);

        DriveRecord changed = primary;
        changed.bootParams[v.changedField - (v.type == 0xFD ? 0x40 : 0x0B)] ^= 1;
        EXPECT_EQ(ComparePartitions(primary, changed, 0), 1) << "same place, other parameters";
        changed.partition.firstSector = 7000;
        EXPECT_EQ(ComparePartitions(primary, changed, 0), -1);
    }
}

TEST(ComparePartitions, TypesAreNormalisedAndDifferentTypesGiveThePosition) {
    DeviceRecord dev = OpenDisk(FixturePath("fat32.img"));
    DriveRecord a = Proven(dev, 0x0B, 0);
    DriveRecord b = a;
    for (uint8_t alias : {0x0C, 0x1B, 0x1C}) {
        b.partition.fsType = alias;
        EXPECT_EQ(ComparePartitions(a, b, 0), 2) << int(alias);
    }
    b.partition.fsType = 0x07;  // an NTFS record at the same start
    EXPECT_EQ(ComparePartitions(a, b, 0), 1);
    b.partition.fsType = 0x83;  // a type without a position rule
    EXPECT_EQ(ComparePartitions(a, b, 0), -1);

    DeviceRecord ntfsDev = OpenDisk(FixturePath("ntfs.img"));
    DriveRecord n = Proven(ntfsDev, 0x07, 0);
    DriveRecord n17 = n;
    n17.partition.fsType = 0x17;
    EXPECT_EQ(ComparePartitions(n, n17, 0), 2);
    // With a tolerance the $MFTMirr cluster and total sectors no longer need to agree.
    DriveRecord mirr = n;
    mirr.bootParams[0x38 - 0x0B] ^= 1;
    EXPECT_EQ(ComparePartitions(n, mirr, 0), 1);
    EXPECT_EQ(ComparePartitions(n, mirr, 1), 2);
}

}  // namespace
