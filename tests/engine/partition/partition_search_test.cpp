#include "engine/partition/partition_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/validators/boot_sectors.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t CYLINDER = 255 * 63;

struct Found {
    uint8_t type;
    uint64_t first;
    uint64_t count;
    bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{0x" << std::hex << int(f.type) << std::dec << " at " << f.first << " x " << f.count << "}";
}

// mbr_disk.img: sfdisk placed copies of ntfs.img, fat32.img and exfat.img at 1 MiB multiples. The NTFS boot
// sector states one sector less than its partition (the backup boot sector sits in the last one).
const std::vector<Found> MBR_DISK = {{0x07, 2048, 81919}, {0x0B, 83968, 81920}, {0xFD, 165888, 65536}};

DriveRecord WholeDisk(std::shared_ptr<Device> device) {
    DriveRecord disk;
    disk.device.handle = device;
    EXPECT_TRUE(device);
    if (!device) return disk;
    disk.device.size = device->Size();
    disk.device.geometry = device->Geometry();
    disk.partition.fsType = FS_WHOLE_DISK;
    disk.partition.sectorCount = disk.device.size / 512;
    return disk;
}
DriveRecord WholeDisk(const std::string& path) {
    EXPECT_FALSE(path.empty());
    return WholeDisk(Device::Open(path));
}
DriveRecord WholeDisk(std::vector<uint8_t> bytes) {
    return WholeDisk(Device::FromMemory(std::move(bytes)));
}

// mbr_disk.img with the listed sectors zeroed (sector 0: the partition table).
DriveRecord MbrDisk(const std::vector<uint64_t>& zeroed) {
    return WholeDisk(CopyFixtureZeroing("mbr_disk.img", zeroed));
}

struct Search {
    ScanContext ctx;
    std::vector<FoundPartitionRow> rows;
    PartitionList list;
    int32_t result = 0;
    bool progressOverFull = false;

    Search() {
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanState = WORKER_RUNNING;
    }
    std::vector<Found> Run(const DriveRecord& disk, PartitionSearchHooks hooks = {}) {
        if (!hooks.listRow)
            hooks.listRow = [this](const FoundPartitionRow& row) {
                rows.push_back(row);
                progressOverFull |= ctx.g_unitsLeft.load() > ctx.g_unitCount.load();
            };
        result = SearchPartitions(ctx, disk, hooks, &list);
        std::vector<Found> out;
        for (const DriveRecord& r : list) {
            out.push_back({r.partition.fsType, r.partition.firstSector, r.partition.sectorCount});
            // Every size listed fits the disk.
            EXPECT_LE(r.partition.sectorCount, disk.device.size / 512) << out.back();
            EXPECT_LE(r.partition.firstSector, disk.device.size / 512 - r.partition.sectorCount) << out.back();
        }
        return out;
    }
};

// The three fixture volumes laid out at the old DOS alignment: the first at sector 63, the others at cylinder
// boundaries, with or without an MBR naming them.
DriveRecord OldAlignedDisk(bool withTable) {
    struct Part {
        const char* image;
        uint64_t start, sectors;
        uint8_t type;
    };
    const Part parts[] = {{"ntfs.img", 63, 81920, 0x07},
                          {"fat32.img", 6 * CYLINDER, 81920, 0x0C},
                          {"exfat.img", 12 * CYLINDER, 65536, 0x07}};
    std::vector<ImagePiece> pieces;
    for (const Part& p : parts) pieces.push_back({p.image, p.start * 512, 0});
    const std::string path = MakeDiskImage(17 * CYLINDER * 512, pieces);
    if (withTable) {
        std::array<uint8_t, 512> mbr{};
        for (int i = 0; i < 3; ++i) {
            uint8_t* slot = mbr.data() + 0x1BE + 16 * i;
            slot[4] = parts[i].type;
            PutLe32(slot + 8, uint32_t(parts[i].start));
            PutLe32(slot + 12, uint32_t(parts[i].sectors));
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(mbr.data()), mbr.size());
        EXPECT_TRUE(f.good());
    }
    return WholeDisk(path);
}

TEST(PartitionSearch, ListsEachVolumeOnceAtItsTrueStart) {
    struct Case {
        const char* why;
        std::vector<uint64_t> zeroed;
        uint64_t ntfsCount;  // from the boot sector, or from $Bitmap when the MFT found it
    };
    const Case cases[] = {
        {"table intact", {}, 81919},
        {"table wiped", {0}, 81919},
        // Only the backup boot sectors are left: FAT32's at +6, exFAT's boot region at +12; NTFS keeps its MFT.
        {"table and primary boot sectors wiped", {0, 2048, 83968, 165888}, 81920},
    };
    for (const Case& c : cases) {
        Search s;
        std::vector<Found> want = MBR_DISK;
        want[0].count = c.ntfsCount;
        EXPECT_EQ(s.Run(MbrDisk(c.zeroed)), want) << c.why;
        EXPECT_EQ(s.result, 3) << c.why;
        EXPECT_FALSE(s.progressOverFull) << c.why;
        EXPECT_EQ(s.ctx.g_foundCount, 3u);
        EXPECT_EQ(s.ctx.g_unitsLeft, 0u);
        EXPECT_EQ(s.ctx.g_unitCount, 235520u);
    }
}

TEST(PartitionSearch, RowsCarryTheFoundPartitionLabelsSizesAndStarts) {
    Search s;
    s.Run(MbrDisk({0}));
    ASSERT_EQ(s.rows.size(), 3u);
    const char* labels[] = {"NTFS 0", "FAT32 1", "EXFAT 2"};
    const char* sizes[] = {"     40.00 MB", "     40.00 MB", "     32.00 MB"};
    const char* starts[] = {"Start    1024.00 KB", "Start      41.00 MB", "Start      81.00 MB"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.rows[i].label, labels[i]);
        EXPECT_EQ(s.rows[i].sizeText, sizes[i]) << labels[i];
        EXPECT_EQ(s.rows[i].describe, starts[i]);
        EXPECT_EQ(s.rows[i].drive.partition.firstSector, MBR_DISK[i].first);
        EXPECT_TRUE(s.rows[i].drive.device.Valid());
    }
}

TEST(PartitionSearch, FindsNtfsWhoseBootSectorsAreGoneThroughItsMft) {
    Search s;
    std::vector<Found> found = s.Run(MbrDisk({0, 2048, 2048 + 81919}));  // the table, both boot sectors
    ASSERT_EQ(found.size(), 3u);
    // ntfs.img: $MFT at cluster 4 of 8 sectors, $Bitmap of 1,280 bytes: one bit per cluster.
    EXPECT_EQ(found[0], (Found{0x07, 2048, 1280 * 8 * 8}));
    const uint8_t* p = s.list[0].bootParams.data();
    EXPECT_EQ(Le16(p + 0x00), 512);
    EXPECT_EQ(p[0x02], 8);
    EXPECT_EQ(Le32(p + 0x11), 2048u);
    EXPECT_EQ(Le64(p + 0x1D), 81920u);
    EXPECT_EQ(Le64(p + 0x25), 4u);
    EXPECT_EQ(Le32(p + 0x35), 0xF6u);
    EXPECT_EQ(s.rows[0].label, "NTFS 0");
    EXPECT_EQ(found[1], MBR_DISK[1]);
    EXPECT_EQ(found[2], MBR_DISK[2]);
}

TEST(PartitionSearch, FindsPartitionsAtTheOldCylinderAlignment) {
    for (bool table : {true, false}) {
        Search s;
        const std::vector<Found> want = {{0x07, 63, 81919}, {0x0B, 6 * CYLINDER, 81920}, {0xFD, 12 * CYLINDER, 65536}};
        EXPECT_EQ(s.Run(OldAlignedDisk(table)), want) << (table ? "with table" : "without table");
    }
}

TEST(PartitionSearch, SweepsTheLastCylinderAndTheRemainderOfTheDisk) {
    // A 20,480-sector exFAT volume at the start of the disk's last whole cylinder, the disk ending 5,000 sectors
    // into the next one.
    const uint64_t start = 9 * CYLINDER;
    const std::string disk = MakeDiskImage((10 * CYLINDER + 5000) * 512, {{"exfat_10m.img", start * 512, 0}});
    Search s;
    EXPECT_EQ(s.Run(WholeDisk(disk)), (std::vector<Found>{{0xFD, start, 20480}}));
}

// exfat_unformat_backup.img: an exFAT volume at 2048 formatted over with mkfs.vfat -F 32 (whose second FAT covers
// the head of the exFAT one), its backup boot sector at 2060 put back. The new FAT32 and the old exFAT volume
// both start at 2048: the exFAT one is placed by its root folder, which the new format left.
TEST(PartitionSearch, PlacesAVolumeFoundByItsBackupAtItsStartWhenAnotherFileSystemHoldsIt) {
    Search s;
    EXPECT_EQ(s.Run(WholeDisk(FixturePath("exfat_unformat_backup.img"))),
              (std::vector<Found>{{0x0B, 2048, 1048572}, {0xFD, 2048, 1048576}}));
    // The exFAT parameters are the backup boot sector's.
    ASSERT_EQ(s.list.size(), 2u);
    EXPECT_EQ(Le64(s.list[1].bootParams.data() + 0x08), 1048576u);  // volume length (boot offset 0x48)
}

// Boot sectors whose size fields were damaged: NTFS total sectors all ones, FAT32 total sectors 0xFFFFFFFF, exFAT
// volume length 2^40. A sweep passes over such a size (the NTFS volume is then found through its MFT, the FAT32
// and exFAT volumes through their backup boot sectors); a table entry keeps its own size.
TEST(PartitionSearch, ListsOnlySizesThatFitTheDisk) {
    struct Poke {
        uint64_t at;  // byte offset in the disk
        unsigned width;
        uint64_t value;
    };
    const Poke pokes[] = {{2048 * 512 + 0x28, 8, ~uint64_t(0)},
                          {83968 * 512 + 0x20, 4, 0xFFFFFFFF},
                          {165888 * 512 + 0x48, 8, uint64_t(1) << 40}};
    for (bool table : {true, false}) {
        const std::string path =
            CopyFixtureZeroing("mbr_disk.img", table ? std::vector<uint64_t>{} : std::vector<uint64_t>{0});
        ASSERT_FALSE(path.empty());
        {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            for (const Poke& p : pokes) {
                uint8_t bytes[8];
                PutLe64(bytes, p.value);
                f.seekp(std::streamoff(p.at));
                f.write(reinterpret_cast<const char*>(bytes), p.width);
            }
            ASSERT_TRUE(f.good());
        }
        Search s;
        std::vector<Found> want = MBR_DISK;
        want[0].count = 81920;  // the table's size, or the MFT's
        EXPECT_EQ(s.Run(WholeDisk(path)), want) << (table ? "table intact" : "table wiped");
    }
}

// ntfs_end_disk.img: NTFS with 128 KiB clusters at 2048 (77,824 sectors, 303 clusters, $Bitmap counting 320) and
// NTFS with 4 KiB clusters from 79872 to the disk's end (49,352 sectors, 6,168 clusters, $Bitmap counting 6,208).
// With their boot sectors wiped only their MFTs place them; a size from $Bitmap ends at the disk's end or at the
// next listed volume's start when it runs past either by no more than $Bitmap's rounding.
constexpr uint64_t END_DISK_SECTORS = 129224;
const std::vector<uint64_t> END_DISK_BOOTS = {2048, 2048 + 77823, 79872, 79872 + 49351};

TEST(PartitionSearch, FindsNtfsOfLargeClustersAndAtTheDiskEndThroughTheirMfts) {
    struct Case {
        const char* why;
        uint64_t at;  // the sector where the image is laid
        uint64_t diskSectors;
        std::vector<uint64_t> zeroed;  // sectors of the image
        std::vector<Found> want;
    };
    std::vector<uint64_t> all = END_DISK_BOOTS;
    all.push_back(0);
    std::vector<uint64_t> oneClusterMft = all, mirrorOnly = all;
    oneClusterMft.push_back(2560 + 256);  // record 128, the first of the MFT's second cluster
    mirrorOnly.push_back(2560);           // record 0: only $MFTMirr's copy is left
    const Case cases[] = {
        // The first volume's $Bitmap size runs 16 clusters into the second, not yet found; the second's 312 sectors
        // past the disk.
        {"table and boot sectors wiped", 0, END_DISK_SECTORS, all, {{0x07, 2048, 81920}, {0x07, 79872, 49352}}},
        // The table lists the second volume: the first ends where it starts.
        {"first volume's boot sectors wiped",
         0,
         END_DISK_SECTORS,
         {2048, 2048 + 77823},
         {{0x07, 79872, 49351}, {0x07, 2048, 77824}}},
        // A disk that ends 536 sectors before the second volume's $Bitmap size: more than 63 clusters short.
        {"second volume cut short", 0, 129000, {0, 2048, 2048 + 77823, 79872}, {{0x07, 2048, 81920}}},
        // An MFT of one cluster, as a fresh volume of large clusters has: its $MFTMirr (cluster 151) confirms it.
        {"MFT of one cluster", 0, END_DISK_SECTORS, oneClusterMft, {{0x07, 2048, 81920}, {0x07, 79872, 49352}}},
        // The image 256 sectors in puts $MFTMirr at a MiB boundary, where the sweep reads it: a mirror is not an MFT
        // (and neither MFT lies where a window meets it).
        {"mirror alone", 256, 256 + END_DISK_SECTORS, mirrorOnly, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<uint64_t> zeroed;
        for (uint64_t sector : c.zeroed)
            if (c.at + sector < c.diskSectors) zeroed.push_back(c.at + sector);
        Search s;
        EXPECT_EQ(s.Run(WholeDisk(MakeDiskImage(
                      c.diskSectors * 512, {{"ntfs_end_disk.img", c.at * 512, (c.diskSectors - c.at) * 512}}, zeroed))),
                  c.want);
        // 256 sectors per cluster, stated as the boot sector states it: 2^(256 - 0xF8); 8 for the other volume.
        for (const DriveRecord& r : s.list) EXPECT_EQ(r.bootParams[0x02], r.partition.firstSector == 2048 ? 0xF8 : 8);
    }
}

// Fresh volumes of 64 KiB and 2 MiB clusters at 1 MiB on a disk with an empty table, both boot sectors wiped. mkntfs
// put each MFT at cluster 2: 256 sectors past the boundary, beyond the window read there, and 8,192 sectors on, at a
// boundary. 16 clusters of 2 MiB make a $Bitmap of one 8-byte word, 64 clusters: the size ends at the disk's end.
TEST(PartitionSearch, FindsNtfsOfLargeClustersByAnMftAtClusterTwo) {
    const struct {
        const char* image;
        uint8_t encoded;  // the boot byte of the cluster size
        uint64_t sectors;
    } cases[] = {{"ntfs_64k.img", 0x80, 65536}, {"ntfs_2m.img", 0xF4, 65536 + 8 * 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        Search s;
        const uint64_t disk = 2048 + 65536 + 8 * 2048;
        EXPECT_EQ(s.Run(WholeDisk(MakeDiskImage(disk * 512, {{c.image, 2048 * 512, 0}}, {0, 2048, 2048 + 65535}))),
                  (std::vector<Found>{{0x07, 2048, c.sectors}}));
        for (const DriveRecord& r : s.list) EXPECT_EQ(r.bootParams[0x02], c.encoded);
    }
}

// fat32.img (-s 1, 32 reserved sectors, two FATs of 630 sectors, 80,628 clusters) at 1 MiB, its boot sector and
// backup wiped: its FSInfo sector and backup place it, the second FAT's copy of the first FAT's first sector gives
// the FAT size, a root folder's "." entry the cluster size. The FAT can chain 80,638 clusters: with room behind it the
// volume is taken to hold them all; a disk that ends with the volume ends it.
TEST(PartitionSearch, FindsFat32WhoseBootSectorsAreGoneByItsFats) {
    for (uint64_t tail : {uint64_t(0), uint64_t(16384)}) {
        SCOPED_TRACE(tail);
        Search s;
        const uint64_t disk = 2048 + 81920 + tail;
        EXPECT_EQ(s.Run(WholeDisk(MakeDiskImage(disk * 512, {{"fat32.img", 2048 * 512, 0}}, {0, 2048, 2048 + 6}))),
                  (std::vector<Found>{{0x0B, 2048, tail ? 81930u : 81920u}}));
        for (const DriveRecord& r : s.list) {
            EXPECT_EQ(r.bootParams[0x0D - 0x0B], 1);          // sectors per cluster
            EXPECT_EQ(Le16(&r.bootParams[0x0E - 0x0B]), 32);  // reserved sectors
            EXPECT_EQ(Le32(&r.bootParams[0x24 - 0x0B]), 630u);
        }
    }
}

// The same volumes past 2 and 4 GiB on a sparse disk: exfat_unformat_backup.img at 2.5 GiB (its volumes from
// 2.5 GiB + 1 MiB to 3 GiB + 1 MiB) and ntfs_end_disk.img at its end, 5 GiB on, every boot sector of both NTFS
// volumes wiped.
TEST(PartitionSearch, FindsVolumesPastTwoAndFourGiB) {
    const uint64_t exfatDisk = (uint64_t(5) << 29) / 512, ntfsDisk = (uint64_t(5) << 30) / 512;
    std::vector<uint64_t> zeroed = {exfatDisk, ntfsDisk};
    for (uint64_t sector : END_DISK_BOOTS) zeroed.push_back(ntfsDisk + sector);
    const std::string path = MakeDiskImage(
        (ntfsDisk + END_DISK_SECTORS) * 512,
        {{"exfat_unformat_backup.img", exfatDisk * 512, 0}, {"ntfs_end_disk.img", ntfsDisk * 512, 0}}, zeroed);
    Search s;
    EXPECT_EQ(s.Run(WholeDisk(path)), (std::vector<Found>{{0x0B, exfatDisk + 2048, 1048572},
                                                          {0xFD, exfatDisk + 2048, 1048576},
                                                          {0x07, ntfsDisk + 2048, 81920},
                                                          {0x07, ntfsDisk + 79872, 49352}}));
    ASSERT_EQ(s.rows.size(), 4u);
    EXPECT_EQ(s.rows[1].describe, "Start       2.50 GB");
    EXPECT_EQ(s.rows[3].describe, "Start       5.04 GB");
    EXPECT_EQ(s.rows[3].sizeText, "     24.10 MB");
}

// exFAT volumes whose boot region and backup are both wiped, on a disk with an empty table: the first sector of the
// FAT (its media entry and an end mark) at a 1 MiB boundary leads to the root folder past it, and the cluster size and
// heap are those that put the up-case table where its checksum holds. The start is what is left of the boot region
// (the checksum sector and its backup's), else 1 MiB before the FAT, where mkfs.exfat puts it by default.
// exfat_b64k.img has its FAT at sector 128 (mkfs.exfat -b 64K), laid at 1,920 so that the FAT is at 1 MiB;
// exfat_4kn.img is made of 4,096-byte sectors.
TEST(PartitionSearch, FindsExfatWhoseBootRegionsAreGoneByItsFat) {
    const uint64_t far = (uint64_t(9) << 30) / 512;  // 4.5 GiB
    std::vector<uint64_t> region;
    for (uint64_t s = 0; s < 24; ++s) region.push_back(s);
    const struct {
        const char* why;
        const char* image;
        uint64_t at, volume, tail;
        std::vector<uint64_t> wiped;  // sectors of the volume
        Found want;
        uint8_t clusterShift;
    } cases[] = {
        {"8 MiB behind it", "exfat.img", 2048, 65536, 16384, region, {FS_EXFAT, 2048, 65536}, 3},
        {"at the disk's end", "exfat.img", 2048, 65536, 0, region, {FS_EXFAT, 2048, 65536}, 3},
        {"past 4 GiB", "exfat.img", far, 65536, 0, region, {FS_EXFAT, far, 65536}, 3},
        {"checksum sectors left", "exfat_b64k.img", 1920, 20480, 16384, {0, 12}, {FS_EXFAT, 1920, 20480}, 3},
        {"nothing left of the boot region",
         "exfat_b64k.img",
         1920,
         20480,
         16384,
         region,
         {FS_EXFAT, 0, 1920 + 20480},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + ", " + c.why);
        std::vector<uint64_t> zeroed = {0};
        for (uint64_t sector : c.wiped) zeroed.push_back(c.at + sector);
        Search s;
        EXPECT_EQ(s.Run(WholeDisk(MakeDiskImage((c.at + c.volume + c.tail) * 512, {{c.image, c.at * 512, 0}}, zeroed))),
                  std::vector<Found>{c.want});
        for (const DriveRecord& r : s.list) EXPECT_EQ(r.bootParams[0x6D - 0x40], c.clusterShift);
    }
    // A disk of 4,096-byte sectors: exfat_4kn.img at 1 MiB (sector 256), its 24 boot-region sectors wiped.
    std::vector<uint64_t> zeroed = {0};
    for (uint64_t sector = 0; sector < 24 * 8; ++sector) zeroed.push_back(2048 + sector);
    const std::string path = MakeDiskImage((1 + 64 + 72) << 20, {{"exfat_4kn.img", 1 << 20, 0}}, zeroed);
    const std::shared_ptr<Device> file = Device::Open(path);
    ASSERT_TRUE(file);
    Search s;
    EXPECT_EQ(s.Run(WholeDisk(Device::Window(file, 0, file->Size(), 4096))),
              (std::vector<Found>{{FS_EXFAT, 256, 16384}}));
    for (const DriveRecord& r : s.list) EXPECT_EQ(r.bootParams[0x6C - 0x40], 12);  // 4,096-byte sectors
}

// mbr_disk.img without its table or any boot sector: NTFS by its MFT, FAT32 by its FSInfo sectors and FATs, exFAT by
// its FAT. The FAT32 size is all its FAT can chain, 10 sectors past its end; the exFAT volume behind it still starts
// 1 MiB before its FAT, not where that rounded-up size ends.
TEST(PartitionSearch, FindsEveryVolumeOfADiskWithoutAnyBootSector) {
    std::vector<uint64_t> zeroed = {0, 2048, 2048 + 81919, 83968, 83968 + 6};
    for (uint64_t s = 0; s < 24; ++s) zeroed.push_back(165888 + s);
    Search s;
    EXPECT_EQ(s.Run(MbrDisk(zeroed)),
              (std::vector<Found>{{0x07, 2048, 81920}, {0x0B, 83968, 81930}, {FS_EXFAT, 165888, 65536}}));
}

// The twin GPT disks sector512_disk.img and sector4k_disk.img (NTFS at 1 MiB with FILE records of 1,024 and 4,096
// bytes, FAT32 at 17 MiB, exFAT at 277 MiB), each read in its own sector size, and the second also in 512-byte
// sectors (an image whose partition table is gone states its sector size nowhere), with one volume's boot sectors
// wiped (NTFS: its first and last sector, or the first alone; FAT32: sectors 0 and 6; exFAT: both boot regions), with
// and without the partition tables (the protective MBR and both GPTs: the first and last MiB). Every volume is listed
// once at its start, its size that of its partition but for what its boot sector leaves out and what a size taken
// from a FAT or bitmap rounds up; an NTFS volume placed by its MFT states the records' size.
TEST(PartitionSearch, FindsLostVolumesOnDisksOfEitherSectorSize) {
    constexpr uint64_t MIB = 1 << 20;
    struct Volume {
        uint8_t type;
        uint64_t at, bytes;
    };
    const Volume NTFS = {0x07, MIB, 16 * MIB}, FAT32 = {0x0B, 17 * MIB, 260 * MIB}, EXFAT = {0xFD, 277 * MIB, 16 * MIB};
    struct Case {
        const char* why;
        Volume volume;
        std::vector<uint64_t> wiped;  // sectors of the volume, in the disk's sectors; UINT64_MAX: the last
    };
    std::vector<uint64_t> bootRegions;
    for (uint64_t k = 0; k < 24; ++k) bootRegions.push_back(k);
    const Case cases[] = {
        {"NTFS, both boot sectors", NTFS, {0, UINT64_MAX}},
        {"NTFS, the boot sector", NTFS, {0}},
        {"FAT32, both boot sectors", FAT32, {0, 6}},
        {"exFAT, both boot regions", EXFAT, bootRegions},
    };
    const struct {
        const char* image;
        uint32_t sector, readAs;
    } reads[] = {{"sector512_disk.img", 512, 512}, {"sector4k_disk.img", 4096, 4096}, {"sector4k_disk.img", 4096, 512}};
    for (const Case& c : cases) {
        for (const bool tables : {true, false}) {
            for (const auto& read : reads) {
                SCOPED_TRACE(std::string(c.why) + (tables ? "" : ", no tables") + ", " + read.image + " read in " +
                             std::to_string(read.readAs) + "-byte sectors");
                const uint64_t per = read.sector / 512, last = c.volume.bytes / read.sector - 1;
                std::vector<uint64_t> zeroed;
                for (uint64_t sector : c.wiped)
                    for (uint64_t k = 0; k < per; ++k)
                        zeroed.push_back(c.volume.at / 512 + (sector == UINT64_MAX ? last : sector) * per + k);
                if (!tables)
                    for (uint64_t k = 0; k < 2048; ++k) zeroed.insert(zeroed.end(), {k, 293 * 2048 + k});
                const std::shared_ptr<Device> file = Device::Open(CopyFixtureZeroing(read.image, zeroed));
                ASSERT_TRUE(file);
                const uint32_t bps = read.readAs;
                Search s;
                s.Run(WholeDisk(bps == 512 ? file : Device::Window(file, 0, file->Size(), bps)));
                ASSERT_EQ(s.list.size(), 3u);
                for (const Volume& v : {NTFS, FAT32, EXFAT}) {
                    const auto at = std::find_if(s.list.begin(), s.list.end(), [&](const DriveRecord& r) {
                        return r.partition.fsType == v.type && r.partition.firstSector * bps == v.at;
                    });
                    ASSERT_NE(at, s.list.end()) << "no volume of type " << int(v.type) << " at " << v.at;
                    const uint64_t bytes = at->partition.sectorCount * bps;
                    EXPECT_GE(bytes, v.bytes - 4096);  // mkfs.vfat leaves a cluster out on 512-byte sectors
                    EXPECT_LE(bytes, v.bytes + v.bytes / 256);
                    if (v.type == 0x07 && c.volume.type == 0x07) {
                        EXPECT_EQ(Le16(at->bootParams.data()), bps);
                        EXPECT_EQ(at->bootParams[0x40 - 0x0B], read.sector == 512 ? 0xF6 : 0xF4);  // 2^10, 2^12 bytes
                    }
                }
            }
        }
    }
}

// A crafted disk with, at every 1 MiB boundary, what sends the search looking for the rest of a volume: an FSInfo
// sector and its backup with a FAT's first sector behind them (the second FAT is then looked for up to 64 MiB on),
// or the first sector of an exFAT FAT (its root folder is then looked for up to 1 GiB on). Nothing is found, and
// what the search reads stays within the disk read twice and 1 GiB, not a search per boundary.
TEST(PartitionSearch, ACraftedDiskOfVolumeRemnantsCostsABoundedRead) {
    constexpr uint64_t MIB = 1 << 20, DISK = 256 * MIB;
    std::array<uint8_t, 512> fsInfo{}, fat32Head{}, exfatHead{};
    PutLe32(&fsInfo[0], 0x41615252);
    PutLe32(&fsInfo[484], 0x61417272);
    fsInfo[510] = 0x55;
    fsInfo[511] = 0xAA;
    const uint32_t fat32[] = {0x0FFFFFF8, 0x0FFFFFFF, 3};
    const uint32_t exfat[] = {0xFFFFFFF8, 0xFFFFFFFF, 0xFFFFFFFF};
    for (size_t i = 0; i < 3; ++i) {
        PutLe32(&fat32Head[4 * i], fat32[i]);
        PutLe32(&exfatHead[4 * i], exfat[i]);
    }
    const struct {
        const char* what;
        std::vector<std::pair<uint64_t, const std::array<uint8_t, 512>*>> sectors;  // from each boundary
    } cases[] = {
        {"FSInfo sectors and a FAT32 FAT head", {{1, &fsInfo}, {7, &fsInfo}, {32, &fat32Head}}},
        {"exFAT FAT heads", {{0, &exfatHead}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = MakeTempDir() + "/remnants.img";
        {
            std::ofstream out(path, std::ios::binary);
            for (uint64_t boundary = MIB; boundary < DISK; boundary += MIB)
                for (const auto& [sector, bytes] : c.sectors) {
                    out.seekp(std::streamoff(boundary + sector * 512));
                    out.write(reinterpret_cast<const char*>(bytes->data()), 512);
                }
            out.seekp(std::streamoff(DISK - 1));
            out.put(0);
        }
        const DriveRecord disk = WholeDisk(path);
        Search s;
        EXPECT_TRUE(s.Run(disk).empty());
        EXPECT_LE(disk.device.handle->BytesRead(), 2 * DISK + 1024 * MIB);
    }
}

TEST(PartitionSearch, PassesOverAVolumeBelowTheMinimumSize) {
    Search s;
    EXPECT_TRUE(s.Run(WholeDisk(CopyFixtureZeroing("small_exfat_disk.img", {0}))).empty());
    EXPECT_EQ(s.result, 0);
}

TEST(PartitionSearch, HonoursTheChosenRangeAndACancelledRangeSearchesTheWholeDisk) {
    const DriveRecord disk = MbrDisk({0});
    {
        Search s;
        PartitionSearchHooks hooks;
        hooks.askRange = [](uint64_t total, uint64_t bps, ScanRangeOptions* range) {
            EXPECT_EQ(total, 235520u);
            EXPECT_EQ(bps, 512u);
            range->firstSector = 0;
            range->endSector = 83000;  // before the FAT32 volume
            return true;
        };
        EXPECT_EQ(s.Run(disk, hooks), std::vector<Found>{MBR_DISK[0]});
        EXPECT_EQ(s.ctx.g_unitCount, 83001u);
        EXPECT_FALSE(s.progressOverFull);
    }
    {
        Search s;
        PartitionSearchHooks hooks;
        hooks.askRange = [](uint64_t, uint64_t, ScanRangeOptions* range) {
            range->firstSector = 100000;  // after the NTFS volume and the FAT32 boot sectors
            range->endSector = 235519;
            return true;
        };
        EXPECT_EQ(s.Run(disk, hooks), std::vector<Found>{MBR_DISK[2]});
    }
    {
        Search s;
        PartitionSearchHooks hooks;
        hooks.askRange = [](uint64_t, uint64_t, ScanRangeOptions*) { return false; };
        EXPECT_EQ(s.Run(disk, hooks), MBR_DISK);
    }
}

TEST(PartitionSearch, AStopKeepsTheRowsFound) {
    Search s;
    PartitionSearchHooks hooks;
    hooks.listRow = [&s](const FoundPartitionRow& row) {
        s.rows.push_back(row);
        s.ctx.g_scanState = WORKER_STOP;
    };
    EXPECT_EQ(s.Run(MbrDisk({0}), hooks), std::vector<Found>{MBR_DISK[0]});
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.rows.size(), 1u);
}

TEST(PartitionSearch, RefusesToStartOutsideTheDriveModesOrWithoutADevice) {
    const DriveRecord zeros = WholeDisk(MakeDiskImage(40 << 20, {}));
    Search s;
    s.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    EXPECT_EQ(SearchPartitions(s.ctx, zeros, {}), -1);
    s.ctx.g_scanMode = SCAN_MODE_DRIVE;
    EXPECT_EQ(SearchPartitions(s.ctx, DriveRecord{}, {}), -1);
    // Under two cylinders of 255 x 63 sectors.
    EXPECT_EQ(SearchPartitions(s.ctx, WholeDisk(std::vector<uint8_t>(8 << 20)), {}), -1);
    // A disk of zeros lists nothing.
    EXPECT_EQ(SearchPartitions(s.ctx, zeros, {}), 0);
}

}  // namespace
