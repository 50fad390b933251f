#include "engine/partition/partition_search.h"

#include <gtest/gtest.h>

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
        for (const DriveRecord& r : list)
            out.push_back({r.partition.fsType, r.partition.firstSector, r.partition.sectorCount});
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
    // An exFAT boot region at the start of the disk's last whole cylinder, the disk ending 5,000 sectors into the
    // next one: only the first sectors of the volume fit, which is all the search reads.
    const uint64_t start = 9 * CYLINDER;
    const std::string disk =
        MakeDiskImage((10 * CYLINDER + 5000) * 512, {{"exfat.img", start * 512, (CYLINDER + 5000) * 512}});
    Search s;
    EXPECT_EQ(s.Run(WholeDisk(disk)), (std::vector<Found>{{0xFD, start, 65536}}));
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
