// Peak memory of a Full Scan over a small disk with stray numbers planted in it: a FILE record numbered 0x0FFFFFFF
// (on a disk this small no volume can claim it: it would lie 2 x 0x0FFFFFFF sectors past its $MFT), a real record
// whose parent is 0x0FFFFFFF (claimed, so the found NTFS volume's highest number becomes that), a FAT "." entry
// naming cluster 0x7FFFFFF (the sweep's largest cluster, which sizes the FAT32 rebuild) and a real directory whose
// ".." names it. Tables indexed by such numbers would take gigabytes; the scan of the patched disk must cost about
// what the scan of the disk as it was costs. Further down: the lost-volume steps over sizes that a $MFT record or a
// FAT32 boot sector claims on a disk far larger than the volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "deepscan/fullscan/lost_volume_tree.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/mft_record.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/volume/volume_record.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/deepscan/fullscan/swept_disk.h"
#include "tests/support/child_peak.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t NTFS_FIRST = 2048;    // mbr_disk.img: NTFS at 2048 (4 KiB clusters)
constexpr uint64_t FAT32_FIRST = 83968;  // FAT32 at 83968
constexpr uint64_t GAP_SECTOR = 1000;    // a zero sector between the MBR and the first partition

struct ScanPeak {
    long peakKiB = -1;
    bool reset = false;              // the high-water mark could be reset before the scan
    uint32_t volumes = 0;            // volume nodes after the full-scan node
    uint64_t ntfsUnits = 0;          // the found NTFS volume's unit count: its highest record number + 1
    uint64_t largestFatCluster = 0;  // as the sweep saw it
};

// The peak resident memory (KiB) of a Full Scan of image, run in a child process whose high-water mark is reset
// to its resident size before the scan, so that what this process held before the fork does not count.
ScanPeak MeasureFullScan(const std::string& image) {
    return RunInChild<ScanPeak>([&image] {
               ScanPeak out;
               {
                   std::ofstream reset("/proc/self/clear_refs");
                   reset << "5";
                   reset.flush();
                   out.reset = bool(reset);
               }
               {
                   FullScanOptions options;
                   options.inspect = [&out](const FoundRecords& found) {
                       out.largestFatCluster = found.largestFatCluster;
                   };
                   SweptDisk disk(image, options);
                   out.volumes = uint32_t(disk.VolumeNames().size());
                   const uint32_t ntfs = disk.Volume("NTFS ");
                   if (ntfs && disk.tree.Volume(ntfs)) out.ntfsUnits = disk.tree.Volume(ntfs)->unitCount;
                   out.peakKiB = PeakKiBOfThisProcess();
               }
               return out;
           })
        .value_or(ScanPeak{});
}

bool IsZero(const std::vector<uint8_t>& image, uint64_t sector, uint64_t count) {
    for (uint64_t i = sector * 512; i < (sector + count) * 512; ++i)
        if (image[i] != 0) return false;
    return true;
}

// Plants a copy of the NTFS volume's record 2 ($LogFile: non-resident data, so it carries the volume's cluster
// size) renumbered 0x0FFFFFFF in the first zero 1 KiB of the volume's first eighth, where the second pass gives
// it to the found volume. The sector, or 0 when there is no room.
uint64_t PlantFileRecord(std::vector<uint8_t>& image) {
    const uint8_t* boot = image.data() + NTFS_FIRST * 512;
    const uint64_t spc = ReadLe(boot, BPB_SECTORS_PER_CLUSTER), mft = ReadLe(boot, NTFS_MFT_CLUSTER);
    const uint64_t source = NTFS_FIRST + mft * spc + 2 * 2;
    if (std::memcmp(image.data() + source * 512, "FILE", 4) != 0) return 0;
    const uint64_t eighth = ReadLe(boot, NTFS_TOTAL_SECTORS) / 8;
    for (uint64_t s = NTFS_FIRST + 64; s + 2 < NTFS_FIRST + eighth; s += 2) {
        if (!IsZero(image, s, 2)) continue;
        std::memcpy(image.data() + s * 512, image.data() + source * 512, 1024);
        PutLe32(image.data() + s * 512 + 0x2C, 0x0FFFFFFF);
        return s;
    }
    return 0;
}

// The first FAT32 sub-directory start (a sector beginning with a "." folder entry), 0 when there is none.
uint64_t FirstDotSector(const std::vector<uint8_t>& image) {
    for (uint64_t s = FAT32_FIRST; s < FAT32_FIRST + 81920; ++s) {
        const uint8_t* e = image.data() + s * 512;
        if (std::memcmp(e, ".          ", 11) == 0 && (e[11] & 0x10) != 0) return s;
    }
    return 0;
}

// Plants a copy of the FAT32 volume's first sub-directory start with its "." cluster set to 0x7FFFFFF in the gap
// before the first partition.
bool PlantDotEntry(std::vector<uint8_t>& image) {
    const uint64_t s = FirstDotSector(image);
    if (s == 0) return false;
    uint8_t* to = image.data() + GAP_SECTOR * 512;
    std::memcpy(to, image.data() + s * 512, 512);
    WriteLe<uint16_t>(to, DIR_CLUSTER_HIGH, 0x7FF);
    WriteLe<uint16_t>(to, DIR_CLUSTER_LOW, 0xFFFF);
    return true;
}

// Sets the ".." cluster of the FAT32 volume's first sub-directory to 0x7FFFFFF: its run is still claimed by the
// found volume, and raises the volume's highest cluster to that.
bool BendDotDot(std::vector<uint8_t>& image) {
    const uint64_t s = FirstDotSector(image);
    if (s == 0) return false;
    uint8_t* e = image.data() + s * 512 + 32;
    WriteLe<uint16_t>(e, DIR_CLUSTER_HIGH, 0x7FF);
    WriteLe<uint16_t>(e, DIR_CLUSTER_LOW, 0xFFFF);
    return true;
}

// Sets the parent of a file record of the NTFS volume's MFT (the first in use from record 64 on) to 0x0FFFFFFF:
// the record is still claimed through the MFT map, and raises the volume's highest number to that.
bool BendParent(std::vector<uint8_t>& image) {
    const uint8_t* boot = image.data() + NTFS_FIRST * 512;
    const uint64_t mft = NTFS_FIRST + ReadLe(boot, NTFS_MFT_CLUSTER) * ReadLe(boot, BPB_SECTORS_PER_CLUSTER);
    for (uint64_t n = 64; n < 1024; ++n) {
        uint8_t* r = image.data() + (mft + 2 * n) * 512;
        if (std::memcmp(r, "FILE", 4) != 0 || (ReadLe(r, FILE_FLAGS) & FILE_FLAG_IN_USE) == 0) continue;
        for (uint64_t a = ReadLe(r, FILE_FIRST_ATTRIBUTE); a + ATTR_RESIDENT_BYTES < 1024;) {
            const uint32_t type = ReadLe(r + a, ATTR_TYPE), length = ReadLe(r + a, ATTR_LENGTH);
            if (type == ATTR_END || length < ATTR_RESIDENT_BYTES || a + length > 1024) break;
            const uint64_t value = a + ReadLe(r + a, ATTR_VALUE_OFFSET);
            if (type == ATTR_FILE_NAME && value + 6 < 0x1FE) {
                PutLe32(r + value, 0x0FFFFFFF);
                PutLe16(r + value + 4, 0);
                return true;
            }
            a += length;
        }
    }
    return false;
}

TEST(FullScanMemory, StrayRecordAndClusterNumbersCostNoLargeTables) {
    // The patched copies are written first and the image let go, so that every scan forks from the same process.
    struct Case {
        const char* name;
        std::vector<bool (*)(std::vector<uint8_t>&)> patches;
        bool bigNtfs = false, bigFat = false;  // the found NTFS volume's unit count, the sweep's largest cluster
        std::string path;
    };
    // One disk holds all four: each adds what it costs on its own, and one scan is enough to see the sum.
    std::vector<Case> cases = {
        {"FILE record 0x0FFFFFFF, parent 0x0FFFFFFF, \".\" and \"..\" cluster 0x7FFFFFF",
         {[](std::vector<uint8_t>& i) { return PlantFileRecord(i) != 0; }, BendParent, PlantDotEntry, BendDotDot},
         true,
         true},
    };
    {
        const std::vector<uint8_t> image = ReadWholeFile(FixturePath("mbr_disk.img"));
        ASSERT_GT(image.size(), (FAT32_FIRST + 81920) * 512);
        ASSERT_TRUE(IsZero(image, GAP_SECTOR, 1));
        for (Case& c : cases) {
            std::vector<uint8_t> bytes = image;
            for (auto patch : c.patches) ASSERT_TRUE(patch(bytes)) << c.name;
            c.path = MakeTempDir() + "/planted.img";
            ASSERT_TRUE(WriteWholeFile(c.path, bytes));
        }
    }

    const ScanPeak base = MeasureFullScan(FixturePath("mbr_disk.img"));
    ASSERT_GT(base.peakKiB, 0);
    if (!base.reset) GTEST_SKIP() << "/proc/self/clear_refs cannot reset the peak here";
    RecordProperty("peak_kib_unpatched", std::to_string(base.peakKiB));
    std::printf("unpatched: peak %ld KiB\n", base.peakKiB);
    for (const Case& c : cases) {
        const ScanPeak peak = MeasureFullScan(c.path);
        ASSERT_GT(peak.peakKiB, 0) << c.name;
        EXPECT_GE(peak.volumes, base.volumes) << c.name;
        // The stray numbers reached the lists and tables they aim at.
        if (c.bigNtfs) {
            EXPECT_EQ(peak.ntfsUnits, 0x10000000u) << c.name;
        }
        if (c.bigFat) {
            EXPECT_EQ(peak.largestFatCluster, 0x7FFFFFFu) << c.name;
        }
        EXPECT_LT(peak.peakKiB - base.peakKiB, 100 * 1024) << c.name << ": KiB above the unpatched disk's scan";
        RecordProperty(std::string("peak_kib_") + c.name, std::to_string(peak.peakKiB));
        std::printf("%s: peak %ld KiB\n", c.name, peak.peakKiB);
    }
}

// --- Sizes a record or a boot sector claims, on a disk far larger than the volume ---------------------------------
//
// A 16 GiB sparse disk, made once: ntfs.img at 5 GiB, its $MFT record 0 claiming last VCN 2^28 - 1 and sizes of
// 2^40 bytes though its one run maps 407 clusters; and at 9 GiB fat32.img laid out with FATs of 2^18 sectors each
// (FATSz32; 128 MiB apiece, the real FAT at the start of each, holes after it) and its data region after them. Both
// start past 4 GiB, so every position is a 64-bit one. A table sized by such a claim takes hundreds of MiB here;
// sized by what the runs and the clusters are, a few.

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t CLAIM_DISK_BYTES = 16 * GiB;
constexpr uint64_t CLAIM_NTFS_FIRST = 5 * GiB / 512;
constexpr uint64_t CLAIM_FAT32_FIRST = 9 * GiB / 512;
constexpr uint64_t CLAIM_MFT_BYTES = 1ull << 40;
constexpr uint32_t CLAIM_FAT_SECTORS = 1u << 18;

// The $DATA attribute header of the FILE record at rec; null when it has none before the record's first fixup.
uint8_t* NonResidentData(uint8_t* rec) {
    for (uint64_t a = ReadLe(rec, FILE_FIRST_ATTRIBUTE); a + ATTR_NON_RESIDENT_BYTES <= 510;) {
        const uint32_t type = ReadLe(rec + a, ATTR_TYPE), length = ReadLe(rec + a, ATTR_LENGTH);
        if (type == ATTR_END || length == 0) return nullptr;
        if (type == ATTR_DATA) return ReadLe(rec + a, ATTR_NON_RESIDENT) ? rec + a : nullptr;
        a += length;
    }
    return nullptr;
}

struct ClaimDisk {
    std::string path;
    std::array<uint8_t, 80> ntfsParams{};  // boot bytes 0x0B..0x5A
    std::array<uint8_t, 1024> mftRecord{};
    uint64_t mftSector = 0;  // of record 0 on the disk
    std::array<uint8_t, 80> fatParams{};
    uint64_t fatSectors = 0;   // the FAT32 volume's sector count
    uint64_t fatClusters = 0;  // its data clusters
};

const ClaimDisk& ClaimedSizesDisk() {
    static const ClaimDisk disk = [] {
        ClaimDisk d;
        std::vector<uint8_t> ntfs = ReadWholeFile(FixturePath("ntfs.img"));
        std::vector<uint8_t> fat = ReadWholeFile(FixturePath("fat32.img"));
        if (ntfs.size() < (1 << 20) || fat.size() < (1 << 20)) return d;
        const uint64_t clusterBytes = uint64_t(ReadLe(ntfs.data(), BPB_SECTORS_PER_CLUSTER)) * 512,
                       mft = ReadLe(ntfs.data(), NTFS_MFT_CLUSTER) * clusterBytes;
        uint8_t* data = NonResidentData(&ntfs[mft]);
        if (!data) return d;
        WriteLe<uint64_t>(data, ATTR_LAST_VCN, CLAIM_MFT_BYTES / clusterBytes - 1);  // 2^28 - 1
        for (auto field : {ATTR_ALLOCATED_SIZE, ATTR_REAL_SIZE, ATTR_INITIALIZED_SIZE})
            WriteLe<uint64_t>(data, field, CLAIM_MFT_BYTES);
        std::copy_n(&ntfs[NTFS_FAT_PARAMS_OFFSET], 80, d.ntfsParams.begin());
        std::copy_n(&ntfs[mft], 1024, d.mftRecord.begin());
        d.mftSector = CLAIM_NTFS_FIRST + mft / 512;

        const uint64_t reserved = ReadLe(fat.data(), BPB_RESERVED_SECTORS), fats = ReadLe(fat.data(), BPB_FAT_COUNT),
                       fatSize = ReadLe(fat.data(), FAT32_FAT_SIZE);
        const uint64_t total = ReadLe(fat.data(), BPB_TOTAL_SECTORS_32), dataFirst = reserved + fats * fatSize;
        d.fatSectors = reserved + fats * CLAIM_FAT_SECTORS + (total - dataFirst);
        d.fatClusters = (total - dataFirst) / ReadLe(fat.data(), BPB_SECTORS_PER_CLUSTER);
        WriteLe(fat.data(), BPB_TOTAL_SECTORS_32, uint32_t(d.fatSectors));
        WriteLe(fat.data(), FAT32_FAT_SIZE, uint32_t(CLAIM_FAT_SECTORS));
        std::copy_n(&fat[NTFS_FAT_PARAMS_OFFSET], 80, d.fatParams.begin());

        const std::string path = MakeTempDir() + "/claims.img";
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) return d;
        bool ok = ::ftruncate(fd, off_t(CLAIM_DISK_BYTES)) == 0;
        auto put = [&](uint64_t sector, const uint8_t* bytes, uint64_t length) {
            ok = ok && ::pwrite(fd, bytes, length, off_t(sector * 512)) == ssize_t(length);
        };
        put(CLAIM_NTFS_FIRST, ntfs.data(), ntfs.size());
        put(CLAIM_FAT32_FIRST, fat.data(), reserved * 512);
        for (uint64_t i = 0; i < fats; ++i)
            put(CLAIM_FAT32_FIRST + reserved + i * CLAIM_FAT_SECTORS, &fat[reserved * 512], fatSize * 512);
        put(CLAIM_FAT32_FIRST + reserved + fats * CLAIM_FAT_SECTORS, &fat[dataFirst * 512], (total - dataFirst) * 512);
        ok = ::close(fd) == 0 && ok;
        if (ok) d.path = path;
        return d;
    }();
    return disk;
}

DeviceRecord ClaimDevice(const ClaimDisk& disk) {
    DeviceRecord device;
    device.handle = Device::Open(disk.path);
    device.size = device.handle ? device.handle->Size() : 0;
    return device;
}

TEST(FullScanMemory, AnMftRecordClaimingATebibyteCostsItsRunsNotItsSize) {
    const ClaimDisk& disk = ClaimedSizesDisk();
    ASSERT_FALSE(disk.path.empty());
    struct Out {
        bool loaded = false, inside = false, beyond = true;
    };
    const auto [growth, out] = PeakGrowthInChild<Out>([&] {
        LostVolume v;
        v.kind = LOST_NTFS_FOUND;
        v.drive.device = ClaimDevice(disk);
        v.drive.partition.fsType = FS_NTFS;
        v.drive.partition.firstSector = CLAIM_NTFS_FIRST;
        v.drive.partition.sectorCount = Le64(&disk.ntfsParams[0x28 - 0x0B]) + 1;
        std::copy(disk.ntfsParams.begin(), disk.ntfsParams.end(), v.drive.bootParams.begin());
        MftRecordCopy copy;
        copy.copy.assign(disk.mftRecord.begin(), disk.mftRecord.end());
        copy.clusterBytes = 4096;
        copy.sector = disk.mftSector;
        copy.firstCluster = Le64(&disk.ntfsParams[0x30 - 0x0B]);
        copy.dataSize = CLAIM_MFT_BYTES;
        Out o;
        o.loaded = LoadMftRunListFromCopy(copy, v);
        // A record claims through the map alone when its cluster size is not the volume's (so it is not taken for
        // one at the MFT's start): record 100 lies in the 1,628 records the run maps, record 2,000 beyond them.
        FoundRecords found;
        for (uint64_t n : {100, 2000}) {
            FoundMftRecord r;
            r.recordNumber = n;
            r.sector = disk.mftSector + 2 * n;
            r.clusterBytes = 512;
            found.AddMftRecord(r, "x");
        }
        std::vector<uint32_t> list{0, 1};
        ClaimMftRecords(v, found, list);
        o.inside = std::find(v.claimed.begin(), v.claimed.end(), 0u) != v.claimed.end();
        o.beyond = std::find(v.claimed.begin(), v.claimed.end(), 1u) != v.claimed.end();
        return o;
    });
    ASSERT_GE(growth, 0) << "the child's peak could not be measured";
    EXPECT_TRUE(out.loaded);
    EXPECT_TRUE(out.inside);
    EXPECT_FALSE(out.beyond);
    // One entry per device sector (2^40 bytes claimed, 16 GiB held) took 256 MiB.
    EXPECT_LT(growth, 16 * 1024) << "KiB the map added";
    RecordProperty("peak_kib_growth", std::to_string(growth));
}

TEST(FullScanMemory, Fat32FatsClaimingHundredsOfMiBCostTheirClustersEntries) {
    const ClaimDisk& disk = ClaimedSizesDisk();
    ASSERT_FALSE(disk.path.empty());
    struct Out {
        uint64_t result = 1, unitCount = 0;
        bool fatRead = false, nested = false;
    };
    const auto [growth, out] = PeakGrowthInChild<Out>([&] {
        ScanContext ctx;
        ResultsStore tree;
        FileRecord results;
        results.kind = KIND_RESULTS_ROOT;
        const uint32_t top = tree.AddTopLevel(results);
        LostVolume v;
        v.kind = LOST_FAT32_FOUND;
        v.drive.device = ClaimDevice(disk);
        v.drive.partition.fsType = FS_FAT32;
        v.drive.partition.firstSector = CLAIM_FAT32_FIRST;
        v.drive.partition.sectorCount = disk.fatSectors;
        std::copy(disk.fatParams.begin(), disk.fatParams.end(), v.drive.bootParams.begin());
        FoundRecords found;
        Out o;
        o.result = BuildFoundFat32Tree(tree, v, found, ctx);
        const uint32_t volume = tree.ChildCount(top) ? tree.ChildAt(top, 0) : 0;
        if (const auto record = volume ? tree.Volume(volume) : nullptr) {
            o.unitCount = record->unitCount;
            o.fatRead = record->allocTable && !record->allocTable->fatUnknown;
        }
        // The root, read through its chain in the FAT, lists its folders.
        const uint32_t root = volume && tree.ChildCount(volume) ? tree.ChildAt(volume, 0) : 0;
        for (uint32_t i = 0; root && i < tree.ChildCount(root); ++i)
            o.nested = o.nested || tree.Record(tree.ChildAt(root, i))->name == "Nested";
        tree.Clear(ctx);
        return o;
    });
    ASSERT_GE(growth, 0) << "the child's peak could not be measured";
    EXPECT_EQ(out.result, 0u);
    EXPECT_TRUE(out.fatRead);
    EXPECT_TRUE(out.nested);
    EXPECT_EQ(out.unitCount, disk.fatClusters + 2);
    // FATSz32 x 512 bytes twice, table and read buffer, took 256 MiB.
    EXPECT_LT(growth, 32 * 1024) << "KiB the FAT added";
    RecordProperty("peak_kib_growth", std::to_string(growth));
}

}  // namespace
