// The full-scan sweep over real disk images: lost volumes, directory runs and FILE records found once each,
// whatever the block size; unreadable sectors skipped and counted; the memory budget and a stop reported.
#include "deepscan/fullscan/full_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "deepscan/carving.h"
#include "engine/layout/exfat_boot_sector.h"
#include "platform/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/random_bytes.h"

namespace {

// A whole disk in FOUND_SLOT, with a results root and a full-scan node.
struct Disk {
    ScanContext ctx;
    ResultsStore tree;
    uint32_t node = 0;
    std::shared_ptr<Device> device;

    // fsType: a whole disk, or the volume at the device's start.
    explicit Disk(std::shared_ptr<Device> dev, uint8_t fsType = FS_WHOLE_DISK) : device(std::move(dev)) {
        ResetScanContext(ctx);
        DeviceRecord record;
        record.handle = device;
        record.size = device->Size();
        record.geometry.bytesPerSector = 512;
        ctx.g_devices[FOUND_SLOT] = record;
        PartitionEntry part;
        part.fsType = fsType;
        part.sectorCount = device->Size() / 512;
        ctx.g_partitions[FOUND_SLOT] = part;
        std::array<uint8_t, 512> boot{};
        if (fsType != FS_WHOLE_DISK && !device->ReadExact(boot.data(), boot.size(), 0)) boot = {};
        ctx.g_bootSectors[FOUND_SLOT] = boot;
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_FULL_SCAN;
        ctx.g_scanState = WORKER_RUNNING;
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        tree.AddTopLevel(root);
        FileRecord scan;
        scan.kind = KIND_RAW_VOLUME;
        scan.deviceIndex = FOUND_DEVICE_INDEX;
        scan.name = "according-to-type(HDD)";
        node = InsertResultRecord(tree, ctx, tree.ChildAt(0, 0), scan, true).node;
    }
    explicit Disk(const std::string& path) : Disk(Device::Open(path)) {}
    ~Disk() {
        tree.Clear(ctx);
        ReleaseScanContext(ctx);
    }

    // What the sweep found, in a form that compares across block sizes.
    struct Found {
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> volumes;  // kind, first, count
        std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> fatRuns;  // first sector, cluster, entries
        std::vector<uint64_t> exfatRuns, mftRecords;                    // first sectors
        FullScanReport report;
        uint64_t result = 0;
    };
    Found Sweep(uint64_t sectorsPerRead, uint64_t first = 0, uint64_t last = ~uint64_t(0), uint64_t budget = 0,
                uint32_t readers = 0) {
        Found out;
        FullScanOptions options;
        options.sectorsPerRead = sectorsPerRead;
        options.budgetBytes = budget;
        options.readers = readers;
        options.inspect = [&out](const FoundRecords& found) {
            for (const LostVolume& v : found.volumes)
                out.volumes.emplace_back(v.kind, v.drive.partition.firstSector, v.drive.partition.sectorCount);
            for (const FoundDirRun& r : found.fatRuns) out.fatRuns.emplace_back(r.firstSector, r.cluster, r.entryCount);
            for (const FoundDirRun& r : found.exfatRuns) out.exfatRuns.push_back(r.firstSector);
            for (const FoundMftRecord& r : found.mftRecords) out.mftRecords.push_back(r.sector);
        };
        ctx.g_scanState = WORKER_RUNNING;
        out.result = FullScanDrive(tree, ctx, FOUND_SLOT, first, last, node, options, &out.report);
        return out;
    }
};

// mbr_disk.img: NTFS at 2048, FAT32 (mkfs.vfat -F 32 -s 1, a copy of fat32.img) at 83968, exFAT at 165888.
const std::vector<std::tuple<uint32_t, uint64_t>> MBR_DISK_VOLUMES = {
    {LOST_NTFS_FOUND, 2048}, {LOST_FAT32_FOUND, 83968}, {LOST_EXFAT_FOUND, 165888}};

void ExpectMbrDiskVolumes(const Disk::Found& found) {
    ASSERT_EQ(found.volumes.size(), MBR_DISK_VOLUMES.size());
    const uint64_t counts[] = {81920, 81920, 65536};
    for (size_t i = 0; i < found.volumes.size(); ++i) {
        EXPECT_EQ(std::get<0>(found.volumes[i]), std::get<0>(MBR_DISK_VOLUMES[i])) << i;
        EXPECT_EQ(std::get<1>(found.volumes[i]), std::get<1>(MBR_DISK_VOLUMES[i])) << i;
        // NTFS states one sector less than its partition: the backup boot sector lies beyond.
        EXPECT_LE(std::get<2>(found.volumes[i]), counts[i]) << i;
        EXPECT_GE(std::get<2>(found.volumes[i]), counts[i] - 1) << i;
    }
}

// count bytes of a file at offset; empty when they cannot be read.
std::vector<uint8_t> ReadBytesAt(const std::string& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> out(count);
    std::ifstream in(path, std::ios::binary);
    if (!in.seekg(std::streamoff(offset)) || !in.read(reinterpret_cast<char*>(out.data()), std::streamsize(count)))
        out.clear();
    return out;
}

struct TableVolume {
    uint32_t kind;  // by the boot sector at its start
    uint64_t first, count;
    uint8_t sectorsPerCluster;  // FAT32's
};

// The volumes of a disk image's partition table, in disk order.
std::vector<TableVolume> TableVolumes(const std::string& path) {
    std::vector<TableVolume> out;
    const std::vector<uint8_t> mbr = ReadBytesAt(path, 0, 512);
    if (mbr.size() != 512 || Le16(mbr.data() + 510) != 0xAA55) return out;
    for (size_t e = 446; e < 510; e += 16) {
        const uint64_t first = Le32(mbr.data() + e + 8), count = Le32(mbr.data() + e + 12);
        if (mbr[e + 4] == 0 || count == 0) continue;
        const std::vector<uint8_t> boot = ReadBytesAt(path, first * 512, 512);
        if (boot.size() != 512) continue;
        const uint32_t kind = std::memcmp(&boot[3], "NTFS    ", 8) == 0    ? uint32_t(LOST_NTFS_FOUND)
                              : std::memcmp(&boot[3], "EXFAT   ", 8) == 0  ? uint32_t(LOST_EXFAT_FOUND)
                              : std::memcmp(&boot[82], "FAT32   ", 8) == 0 ? uint32_t(LOST_FAT32_FOUND)
                                                                           : 0;
        out.push_back({kind, first, count, boot[13]});
    }
    std::sort(out.begin(), out.end(), [](const TableVolume& a, const TableVolume& b) { return a.first < b.first; });
    return out;
}

TEST(FullScanDrive, FindsEachVolumeOnceAtItsStartWhateverTheTableSays) {
    {
        Disk disk(FixturePath("mbr_disk.img"));
        const Disk::Found found = disk.Sweep(0);
        EXPECT_EQ(found.result, 0u);
        ExpectMbrDiskVolumes(found);
        EXPECT_TRUE(found.report.Complete()) << found.report.IncompleteReason();
        EXPECT_FALSE(found.fatRuns.empty());
        EXPECT_FALSE(found.exfatRuns.empty());
        EXPECT_FALSE(found.mftRecords.empty());
    }
    // Each disk as it is, with its whole partition table (four entries and the signature) zeroed, with sector 0
    // zeroed, and with each partition deleted (its entry zeroed, the others kept): the sweep never reads the table,
    // so each volume is found once, at its start, with its size.
    for (const char* image : {"mbr_disk.img", "fullscan_disk.img"}) {
        SCOPED_TRACE(image);
        const std::vector<TableVolume> volumes = TableVolumes(FixturePath(image));
        ASSERT_EQ(volumes.size(), 3u);
        for (const TableVolume& v : volumes) ASSERT_NE(v.kind, 0u) << v.first;
        if (std::string(image) == "fullscan_disk.img") {
            EXPECT_EQ(volumes[1].sectorsPerCluster, 2u);  // mkfs.vfat -s 2
        }
        struct Patch {
            std::string what;
            uint64_t from, bytes;
            size_t volumesLeft;  // in the patched table
        };
        std::vector<Patch> patches = {
            {"intact", 0, 0, 3}, {"table zeroed", 446, 66, 0}, {"sector 0 zeroed", 0, 512, 0}};
        for (uint64_t e = 0; e < volumes.size(); ++e)
            patches.push_back({"partition " + std::to_string(e + 1) + " deleted", 446 + 16 * e, 16, 2});
        for (const Patch& patch : patches) {
            SCOPED_TRACE(patch.what);
            const std::string copy = SparseCopyFixtureWithZeros(image, patch.from, patch.bytes);
            ASSERT_FALSE(copy.empty());
            EXPECT_EQ(TableVolumes(copy).size(), patch.volumesLeft);
            Disk disk(copy);
            Disk::Found found = disk.Sweep(0);
            EXPECT_EQ(found.result, 0u);
            std::sort(found.volumes.begin(), found.volumes.end(),
                      [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
            ASSERT_EQ(found.volumes.size(), volumes.size());
            for (size_t i = 0; i < volumes.size(); ++i) {
                EXPECT_EQ(std::get<0>(found.volumes[i]), volumes[i].kind) << i;
                EXPECT_EQ(std::get<1>(found.volumes[i]), volumes[i].first) << i;
                // NTFS states one sector less than its partition: the backup boot sector lies beyond.
                EXPECT_LE(std::get<2>(found.volumes[i]), volumes[i].count) << i;
                EXPECT_GE(std::get<2>(found.volumes[i]) + 1, volumes[i].count) << i;
            }
            std::filesystem::remove_all(std::filesystem::path(copy).parent_path());
        }
    }
}

TEST(FullScanDrive, FindsEveryRunAndRecordOnceWhereverTheBlocksEnd) {
    // Blocks of 8192 sectors, and of odd sizes whose edges cut directories and FILE records: the same finds.
    Disk disk(FixturePath("mbr_disk.img"));
    const Disk::Found whole = disk.Sweep(8192);
    for (uint64_t spr : {uint64_t(512), uint64_t(777), uint64_t(1001)}) {
        const Disk::Found cut = disk.Sweep(spr);
        EXPECT_EQ(cut.volumes, whole.volumes) << spr;
        EXPECT_EQ(cut.fatRuns, whole.fatRuns) << spr;
        EXPECT_EQ(cut.exfatRuns, whole.exfatRuns) << spr;
        EXPECT_EQ(cut.mftRecords, whole.mftRecords) << spr;
        EXPECT_EQ(cut.report.sectorsSwept, whole.report.sectorsSwept) << spr;
    }
    // Each found once.
    std::set<uint64_t> records(whole.mftRecords.begin(), whole.mftRecords.end());
    EXPECT_EQ(records.size(), whole.mftRecords.size());
    std::set<std::tuple<uint64_t, uint64_t, uint32_t>> runs(whole.fatRuns.begin(), whole.fatRuns.end());
    EXPECT_EQ(runs.size(), whole.fatRuns.size());
    EXPECT_EQ(whole.report.sectorsSwept, 235520u);
    EXPECT_GE(whole.fatRuns.size(), 10u);
    EXPECT_GE(whole.exfatRuns.size(), 10u);
    EXPECT_GE(whole.mftRecords.size(), 1000u);
}

TEST(FullScanDrive, SweepsSmallImagesAndRangesToTheirLastSector) {
    for (uint64_t bytes : {uint64_t(3) << 19, uint64_t(3) << 20, uint64_t(512), uint64_t(4096)}) {
        std::vector<uint8_t> image(bytes, 0xF6);
        Disk disk(Device::FromMemory(image));
        const Disk::Found found = disk.Sweep(0);
        EXPECT_EQ(found.result, 0u) << bytes;
        EXPECT_EQ(found.report.sectorsSwept, bytes / 512) << bytes;
    }
    Disk disk(FixturePath("mbr_disk.img"));
    // A range that ends one sector before the disk's end, one that starts past the first two blocks, one beyond
    // the end, and sums that would overflow.
    const uint64_t sectors = 235520;
    EXPECT_EQ(disk.Sweep(2048, 0, sectors - 2).report.sectorsSwept, sectors - 1);
    const Disk::Found tail = disk.Sweep(2048, 100000, sectors - 1);
    EXPECT_EQ(tail.report.sectorsSwept, 2 * 2048 + sectors - 100000);
    // The NTFS boot sector lies in the first two blocks: found although the range starts later.
    ASSERT_FALSE(tail.volumes.empty());
    EXPECT_EQ(std::get<1>(tail.volumes[0]), 2048u);
    EXPECT_EQ(disk.Sweep(2048, 0, ~uint64_t(0) - 5).report.sectorsSwept, sectors);
    EXPECT_EQ(disk.Sweep(2048, ~uint64_t(0) - 5, ~uint64_t(0)).result, 0u);
    EXPECT_EQ(disk.Sweep(2048, 5000, 10).result, 0u);
}

TEST(FullScanDrive, SkipsAndCountsUnreadableSectorsAndFindsTheVolumesAfterThem) {
    Disk disk(FixturePath("mbr_disk.img"));
    // 64 unreadable sectors inside the NTFS volume, before the other two.
    disk.device->InjectReadError(uint64_t(40000) * 512, 64 * 512);
    const Disk::Found found = disk.Sweep(0);
    EXPECT_EQ(found.result, 0u);
    ExpectMbrDiskVolumes(found);
    EXPECT_EQ(found.report.unreadableSectors, 64u);
    EXPECT_EQ(found.report.firstUnreadable, 40000u);
    EXPECT_FALSE(found.report.Complete());
    EXPECT_NE(found.report.IncompleteReason().find("64 unreadable sectors"), std::string::npos);
}

TEST(FullScanDrive, EndsAtTheMemoryBudgetAndSaysSo) {
    Disk disk(FixturePath("mbr_disk.img"));
    const Disk::Found found = disk.Sweep(0, 0, ~uint64_t(0), 4096);
    EXPECT_EQ(found.result, 0u);
    EXPECT_TRUE(found.report.budgetReached);
    EXPECT_LE(found.report.foundBytesHeld, 4096u);
    EXPECT_LT(found.report.sectorsSwept, 235520u);
    EXPECT_FALSE(found.volumes.empty());  // what was found before stays
    EXPECT_NE(found.report.IncompleteReason().find("memory"), std::string::npos);
}

// The start sectors of the files found by type under the disk's node.
std::set<uint64_t> TypeFileStarts(const Disk& disk) {
    std::set<uint64_t> out;
    for (uint32_t i = 0; i < disk.tree.ChildCount(disk.node); ++i) {
        const uint32_t group = disk.tree.ChildAt(disk.node, i);
        for (uint32_t j = 0; j < disk.tree.FileCount(group); ++j) out.insert(disk.tree.File(group, j)->start);
    }
    return out;
}

TEST(FullScanDrive, TheBudgetsEndLeavesEverythingBeforeItScannedByType) {
    // The scanner works a block behind the sector tests: when the budget ends the sweep, the block it holds is
    // still scanned to its end, so every file that starts before the block the sweep ended in is found.
    std::set<uint64_t> all;
    {
        Disk disk(FixturePath("fullscan_disk.img"));
        ASSERT_EQ(disk.Sweep(2048).result, 0u);
        all = TypeFileStarts(disk);
    }
    ASSERT_GE(all.size(), 10u);
    for (uint64_t budget : {uint64_t(3500), uint64_t(4000)}) {
        Disk disk(FixturePath("fullscan_disk.img"));
        const Disk::Found found = disk.Sweep(2048, 0, ~uint64_t(0), budget);
        ASSERT_TRUE(found.report.budgetReached) << budget;
        const std::set<uint64_t> some = TypeFileStarts(disk);
        // Blocks of 2048 fresh sectors; the last one examined was not handed to the scanner, nor the header
        // length held back before it.
        const uint64_t scanned = found.report.sectorsSwept > 2 * 2048 ? found.report.sectorsSwept - 2 * 2048 : 0;
        for (uint64_t start : all) {
            if (start < scanned) {
                EXPECT_TRUE(some.count(start)) << budget << " " << start;
            }
        }
        for (uint64_t start : some) EXPECT_TRUE(all.count(start)) << budget << " " << start;
        EXPECT_FALSE(some.empty()) << budget;
    }
}

TEST(FullScanDrive, AStopKeepsWhatWasFound) {
    Disk disk(FixturePath("mbr_disk.img"));
    // The stop is asked when the NTFS volume's $MFT record is met, early in the disk.
    LostVolumeHooks hooks;
    hooks.loadMftRunList = [&disk](LostVolume&, const FoundMftRecord&, std::span<const uint8_t>) {
        disk.ctx.RequestScanStop();
        return false;
    };
    SetLostVolumeHooks(hooks);
    const Disk::Found found = disk.Sweep(2048);
    SetLostVolumeHooks({});
    EXPECT_EQ(found.result, 0u);
    EXPECT_TRUE(found.report.stopped);
    EXPECT_LT(found.report.sectorsSwept, 235520u / 2);
    ASSERT_EQ(found.volumes.size(), 1u);
    EXPECT_FALSE(found.mftRecords.empty());
    EXPECT_NE(found.report.IncompleteReason().find("stopped"), std::string::npos);
}

TEST(FullScanDrive, TriesTheCandidatesOfTheRangesLastClusterOnAVolume) {
    // carve_exfat.img: 4 KiB clusters, so the scanner holds back a header length (a whole cluster) after every
    // block; at the range's end it must still try the positions in it. A PNG planted one sector into the last
    // cluster (free, zeros) is found.
    std::vector<uint8_t> image = ReadWholeFile(FixturePath("carve_exfat.img"));
    ASSERT_GE(image.size(), 512u);
    const uint8_t* boot = image.data();
    const uint64_t heap = ReadLe(boot, EXFAT_HEAP_OFFSET), clusters = ReadLe(boot, EXFAT_CLUSTER_COUNT),
                   spc = uint64_t(1) << ReadLe(boot, EXFAT_SECTORS_PER_CLUSTER_SHIFT);
    const uint64_t lastCluster = heap + (clusters - 1) * spc;
    ASSERT_EQ(Le32(&image[ReadLe(boot, EXFAT_FAT_OFFSET) * 512 + 4 * (clusters + 1)]), 0u);  // free
    ASSERT_EQ((lastCluster + spc) * 512, image.size());
    const std::vector<uint8_t> png = ReadWholeFile(FixtureSourcePath("sizes/plain.png"));
    ASSERT_FALSE(png.empty());
    const uint64_t at = lastCluster + 1;
    std::copy(png.begin(), png.end(), image.begin() + ptrdiff_t(at * 512));
    Disk disk(Device::FromMemory(std::move(image)), FS_EXFAT);
    const Disk::Found found = disk.Sweep(0);
    ASSERT_EQ(found.result, 0u);
    EXPECT_TRUE(found.report.Complete());
    ListedFile planted;
    for (uint32_t i = 0; i < disk.tree.ChildCount(disk.node); ++i) {
        const uint32_t group = disk.tree.ChildAt(disk.node, i);
        for (uint32_t j = 0; j < disk.tree.FileCount(group); ++j)
            if (disk.tree.File(group, j)->start == at) planted = disk.tree.File(group, j);
    }
    ASSERT_NE(planted, nullptr);
    EXPECT_EQ(planted->size, png.size());
}

// The reader threads mark, in their part of each block, the sectors where no file can start; a header window that
// runs past its part's end is left for the scanner to try. Whatever the count of readers, a file whose head lies a
// sector before a part's end, one right after a stretch of zeros or of one repeated byte in the same block, and
// one that runs over a block's end are found, whole.
TEST(FullScanDrive, FindsFilesAtThePartsEndsAndAfterRepeatedBytesWhateverTheReaders) {
    const std::vector<uint8_t> png = ReadWholeFile(FixtureSourcePath("sizes/plain.png"));
    const std::vector<uint8_t> bmp = ReadWholeFile(FixtureSourcePath("sizes/picture.bmp"));  // two sectors
    ASSERT_FALSE(png.empty());
    ASSERT_GT(bmp.size(), 512u);
    ASSERT_LE(bmp.size(), 40u * 512);
    constexpr uint64_t BLOCK = 2048;  // sectors per read: block 1 is sectors 2048 to 4095
    struct Plant {
        uint64_t sector;
        const std::vector<uint8_t>& file;
        const char* why;
    };
    const Plant PLANTS[] = {
        {BLOCK + 511, png, "before the first of four parts' ends"},
        {BLOCK + 681, png, "before the first of three parts' ends"},
        {BLOCK + 1023, png, "before the end of the first of two parts, the second of four"},
        {BLOCK + 1363, png, "before the second of three parts' ends"},
        {BLOCK + 1535, png, "before the third of four parts' ends"},
        {2 * BLOCK - 1, bmp, "over the block's end"},
        {2 * BLOCK + 1500, png, "after 1,400 sectors of zeros in its block"},
        {3 * BLOCK + 1000, png, "after 900 sectors of 0xFF in its block"},
        {3 * BLOCK + 1001 + 40, png, "right after the file before it"},
    };
    std::vector<uint8_t> image(size_t(6 * BLOCK * 512), 0);
    std::fill(image.begin() + ptrdiff_t((3 * BLOCK + 100) * 512), image.begin() + ptrdiff_t((3 * BLOCK + 1000) * 512),
              uint8_t(0xFF));
    for (const Plant& p : PLANTS) std::copy(p.file.begin(), p.file.end(), image.begin() + ptrdiff_t(p.sector * 512));
    for (uint32_t readers = 1; readers <= 4; ++readers) {
        Disk disk(Device::FromMemory(image));
        const Disk::Found found = disk.Sweep(BLOCK, 0, ~uint64_t(0), 0, readers);
        ASSERT_EQ(found.result, 0u) << readers;
        std::map<uint64_t, uint64_t> sizes;  // start sector: size
        for (uint32_t i = 0; i < disk.tree.ChildCount(disk.node); ++i) {
            const uint32_t group = disk.tree.ChildAt(disk.node, i);
            for (uint32_t j = 0; j < disk.tree.FileCount(group); ++j)
                sizes[disk.tree.File(group, j)->start] = disk.tree.File(group, j)->size;
        }
        for (const Plant& p : PLANTS) {
            ASSERT_TRUE(sizes.count(p.sector)) << readers << " readers: the file " << p.why;
            EXPECT_EQ(sizes[p.sector], p.file.size()) << readers << " readers: the file " << p.why;
        }
        EXPECT_EQ(sizes.size(), std::size(PLANTS)) << readers;
    }
}

// The files found by type under the disk's node, each as "name sha256" of the image's bytes it covers, sorted.
std::vector<std::string> TypeFilesByHash(const Disk& disk, const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (uint32_t i = 0; i < disk.tree.ChildCount(disk.node); ++i) {
        const uint32_t group = disk.tree.ChildAt(disk.node, i);
        for (uint32_t j = 0; j < disk.tree.FileCount(group); ++j) {
            const ListedFile f = disk.tree.File(group, j);
            std::vector<char> bytes(size_t(f->size));
            in.clear();
            in.seekg(std::streamoff(f->start * 512));
            in.read(bytes.data(), std::streamsize(bytes.size()));
            out.push_back(f->name + " " + (in ? Sha256Hex(bytes.data(), bytes.size()) : "unreadable"));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A sparse whole-disk image past 4 GiB whose files lie around holes: a PNG early; a BMP of 1 MiB that starts a
// page before 4 GiB, only its first and last pages written (the rest a hole, zeros in the file); a DWG (its size a
// guess, ended by the next file found) followed by 3 MiB of hole and then a PNG; another PNG in the image's last
// page. Returns its path and the files it holds, as TypeFilesByHash gives them.
std::pair<std::string, std::vector<std::string>> SparseDiskPast4GiB() {
    constexpr uint64_t GIB4 = 8388608;  // sectors
    const std::vector<uint8_t> png = ReadWholeFile(FixtureSourcePath("sizes/plain.png"));
    std::vector<uint8_t> bmp = ReadWholeFile(FixtureSourcePath("sizes/picture.bmp"));
    if (png.empty() || bmp.size() < 64) return {};
    const uint32_t bmpSize = 1u << 20;
    bmp.resize(bmpSize, 0);
    PutLe32(bmp.data() + 2, bmpSize);
    std::fill(bmp.begin() + 654, bmp.begin() + 4096, uint8_t(0xA5));
    std::fill(bmp.end() - 4096, bmp.end(), uint8_t(0x5A));
    std::vector<uint8_t> dwg(3 << 20, 0);
    std::memcpy(dwg.data(), "AC1015", 6);
    std::fill(dwg.begin() + 64, dwg.begin() + 4096, uint8_t(0xC3));
    struct Piece {
        uint64_t sector;
        const std::vector<uint8_t>& file;
        uint64_t from, length;  // the bytes of file written; the rest stays a hole
        const char* ext;
        bool found;  // one file from here (a piece of the same file otherwise)
    };
    const Piece PIECES[] = {
        {2049, png, 0, png.size(), "png", true},
        {GIB4 - 8, bmp, 0, 4096, "bmp", true},
        {GIB4 - 8, bmp, bmpSize - 4096, 4096, "bmp", false},
        {GIB4 + 4096, dwg, 0, 4096, "dwg", true},
        {GIB4 + 4096 + dwg.size() / 512, png, 0, png.size(), "png", true},
        {GIB4 + 65536 - 8, png, 0, png.size(), "png", true},
    };
    const std::string path = MakeTempDir() + "/sparse_past_4g.img";
    std::vector<std::string> files;
    {
        std::ofstream out(path, std::ios::binary);
        for (const Piece& p : PIECES) {
            out.seekp(std::streamoff(p.sector * 512 + p.from));
            out.write(reinterpret_cast<const char*>(p.file.data() + p.from), std::streamsize(p.length));
            if (p.found)
                files.push_back(CarvedFileName(p.sector, MakeFileTypeCode(p.ext)) + " " +
                                Sha256Hex(p.file.data(), p.file.size()));
        }
        if (!out) return {};
    }
    std::filesystem::resize_file(path, (GIB4 + 65536) * 512);
    std::sort(files.begin(), files.end());
    return {path, files};
}

// Full Scan's files found by type, by name and by the hash of their bytes, on fixtures and on a sparse image with
// files past 4 GiB and around holes: the way the free pieces are handed to the scanner, how the zero sectors are
// told apart and how the holes are read may change, what is found may not.
TEST(FullScanDrive, FindsTheSameFilesByNameAndHash) {
    const auto [sparse, sparseFiles] = SparseDiskPast4GiB();
    ASSERT_FALSE(sparse.empty());
    struct Case {
        std::string image;
        size_t files;                       // how many
        const char* digest;                 // sha256 of their "name sha256" lines, sorted, each ending in a newline
        std::vector<std::string> expected;  // or these lines themselves
    };
    const Case CASES[] = {
        {FixturePath("fullscan_disk.img"), 10, "69d31c4b0f8daa4abee7e6a1b0036412c1ab212774700289772819cb7dda5c05", {}},
        {FixturePath("carve_exfat.img"), 51, "e199140213ccc23ea675535224f73b551115265c3843d0693dec24c63f576482", {}},
        {sparse, sparseFiles.size(), nullptr, sparseFiles},
    };
    for (const Case& c : CASES) {
        Disk disk(c.image);
        const Disk::Found found = disk.Sweep(0);
        ASSERT_EQ(found.result, 0u) << c.image;
        EXPECT_TRUE(found.report.Complete()) << c.image;
        const std::vector<std::string> got = TypeFilesByHash(disk, c.image);
        std::string text;
        for (const std::string& line : got) text += line + "\n";
        if (!c.expected.empty()) {
            EXPECT_EQ(got, c.expected) << c.image;
            // The by-type pass over the whole disk reads past the holes too, and finds the same.
            std::vector<std::string> carved;
            std::ifstream in(c.image, std::ios::binary);
            const auto record = [&](const CarvedFile& f) {
                std::vector<char> bytes(size_t(f.size));
                in.seekg(std::streamoff(f.startSector * 512));
                in.read(bytes.data(), std::streamsize(bytes.size()));
                carved.push_back(CarvedFileName(f.startSector, f.code) + " " + Sha256Hex(bytes.data(), bytes.size()));
                return bool(in);
            };
            CarveReport report;
            uint64_t partitionBytes = 0;
            ASSERT_EQ(CarveFreeSpace(disk.ctx, FOUND_SLOT, 0, ~uint64_t(0), record, {}, &report, &partitionBytes), 0u);
            EXPECT_TRUE(report.Complete());
            std::sort(carved.begin(), carved.end());
            EXPECT_EQ(carved, c.expected) << c.image << " by type";
        } else {
            EXPECT_EQ(got.size(), c.files) << c.image << ":\n" << text;
            EXPECT_EQ(Sha256Hex(text.data(), text.size()), c.digest) << c.image << ":\n" << text;
        }
    }
}

// A disk of random bytes: no volume, no run, no record, and no file by type (an MPEG audio frame header occurs
// by chance every few hundred KiB; four never chain).
TEST(FullScanDrive, ADiskOfRandomBytesHoldsNothing) {
    std::vector<uint8_t> image = RandomBytes(64 << 20, 0x9E3779B97F4A7C15ull);
    Disk disk(Device::FromMemory(std::move(image)));
    const Disk::Found found = disk.Sweep(0);
    ASSERT_EQ(found.result, 0u);
    EXPECT_TRUE(found.report.Complete());
    EXPECT_TRUE(found.volumes.empty());
    for (uint32_t i = 0; i < disk.tree.ChildCount(disk.node); ++i) {
        const uint32_t group = disk.tree.ChildAt(disk.node, i);
        for (uint32_t j = 0; j < disk.tree.FileCount(group); ++j)
            ADD_FAILURE() << disk.tree.File(group, j)->name << ", " << disk.tree.File(group, j)->size << " bytes";
    }
}

}  // namespace
