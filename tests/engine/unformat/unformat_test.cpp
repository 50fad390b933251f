// The unformat geometry: the pure steps on tables of cases, and the rebuild on volumes that real tools formatted
// again (the old geometry of each is in its manifest's header).
#include "engine/unformat/unformat.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/mft_search.h"
#include "engine/volume/cluster_map.h"
#include "platform/bytes.h"
#include "tests/engine/fat/fixture_volume.h"
#include "tests/support/fixtures.h"

namespace {

constexpr int SLOT = 2;

// ---- pure steps -------------------------------------------------------------------------------------------------

TEST(UnformatFat32Geometry, DerivesClusterSizeAndDataStartFromThreeDirectories) {
    const auto g = DeriveFat32Geometry({{{1000, 10}, {1064, 12}, {1192, 16}}}, 2000000, 512);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->sectorsPerCluster, 32u);
    EXPECT_EQ(g->dataStart, 1192u - 14 * 32);
    EXPECT_EQ(g->unitCount, (2000000 - 744 + 31) / 32 + 2);
    EXPECT_EQ(g->fatSectors, (g->unitCount * 4 + 511) / 512);
    // 744 - 2f is below 32: one FAT.
    EXPECT_EQ(g->fatCount, 1u);
    EXPECT_EQ(g->reserved, 744 - g->fatSectors);
}

TEST(UnformatFat32Geometry, RefusesHitsThatGiveNoVolume) {
    struct Case {
        std::array<Fat32DirHit, 3> hits;
        uint64_t sectors;
        const char* why;
    };
    const Case cases[] = {
        {{{{1000, 12}, {1064, 10}, {1192, 16}}}, 2000000, "clusters that fall"},
        {{{{1000, 10}, {1064, 10}, {1192, 16}}}, 2000000, "the same cluster twice"},
        {{{{1000, 1}, {1064, 3}, {1192, 7}}}, 2000000, "a first cluster below 2"},
        {{{{1000, 10}, {1257, 11}, {1600, 12}}}, 2000000, "a quotient of 257 (it must not wrap to 1)"},
        {{{{1000, 10}, {1100, 13}, {1600, 20}}}, 2000000, "a quotient that is not exact"},
        {{{{1000, 10}, {1001, 12}, {1600, 20}}}, 2000000, "a quotient of 0"},
        {{{{100, 10}, {164, 12}, {292, 16}}}, 2000000, "a data start before the partition"},
        {{{{1000, 10}, {1064, 12}, {1192, 16}}}, 744, "a data start at the partition's end"},
        {{{{40, 2}, {48, 3}, {56, 4}}}, 2000000, "FATs that would start before the partition"},
        {{{{100000, 10}, {100001, 11}, {100002, 12}}}, 200000, "more reserved sectors than 16 bits hold"},
        {{{{1000, 10}, {1001, 11}, {1002, 12}}}, uint64_t(1) << 29, "more clusters than 28 bits name"},
    };
    for (const Case& c : cases) EXPECT_FALSE(DeriveFat32Geometry(c.hits, c.sectors, 512)) << c.why;
}

TEST(UnformatNtfsGeometry, EncodesTheClusterSizeTheNtfsWay) {
    const std::pair<uint64_t, uint8_t> cases[] = {{1, 1},      {8, 8},       {128, 0x80}, {256, 0xF8},
                                                  {512, 0xF7}, {4096, 0xF4}, {0, 0},      {24, 0}};
    for (auto [spc, byte] : cases) EXPECT_EQ(EncodeNtfsSectorsPerCluster(spc), byte) << spc;
}

TEST(UnformatNtfsGeometry, TakesTheClusterSizeAnAttributeImplies) {
    struct Case {
        uint64_t allocated, startVcn, lastVcn, current, want;
        const char* why;
    };
    const Case cases[] = {
        {8 * 4096, 0, 7, 512, 4096, "eight 4 KiB clusters read as sectors"},
        {8 * 4096, 0, 7, 4096, 4096, "the size assumed already fits"},
        {4096, 0, 0, 512, 512, "a single cluster (last VCN 0) says nothing"},
        {3 * 5000, 0, 2, 512, 512, "5000 bytes is no cluster size"},
        {3 * (4u << 20), 0, 2, 512, 512, "clusters above 2 MiB"},
        {0, 0, 7, 512, 512, "no allocated size"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClusterBytesOfAttribute(c.allocated, c.startVcn, c.lastVcn, c.current, 512), c.want) << c.why;
}

TEST(UnformatFat32Geometry, TellsADirectoryStartByItsDotEntries) {
    std::array<uint8_t, 512> s{};
    std::memcpy(&s[0], ".          ", 11);
    WriteLe(s.data(), DIR_ATTRIBUTES, FAT_ATTR_DIRECTORY);
    WriteLe<uint16_t>(s.data(), DIR_CLUSTER_LOW, 40);
    std::memcpy(&s[32], "..         ", 11);
    s[32 + 0x0B] = 0x10;
    PutLe16(&s[32 + 0x1A], 7);
    uint64_t dot = 0;
    ASSERT_TRUE(IsFatDirectoryStart(s, 1000, &dot));
    EXPECT_EQ(dot, 40u);
    struct Poke {
        size_t off;
        uint8_t value;
        const char* why;
    };
    const Poke pokes[] = {{0x0B, 0x20, "\".\" is no folder"}, {32 + 0x0B, 0x20, "\"..\" is no folder"},
                          {1, 'X', "no \".\" name"},          {33, ' ', "no \"..\" name"},
                          {0x1A, 1, "\".\" names cluster 1"}, {32 + 0x1B, 0x10, "\"..\" past the volume"}};
    for (const Poke& p : pokes) {
        auto bad = s;
        bad[p.off] = p.value;
        EXPECT_FALSE(IsFatDirectoryStart(bad, 1000, &dot)) << p.why;
    }
}

// ---- rebuilds on formatted volumes -----------------------------------------------------------------------------

// ctx reset, the image installed in SLOT as a volume of fsNow (or its partition of count sectors from first), and
// set to unformat it as a volume that was oldFs. The device, or null.
std::shared_ptr<Device> StartUnformat(ScanContext& ctx, const std::string& path, uint8_t fsNow, uint8_t oldFs,
                                      uint64_t first = 0, uint64_t count = 0) {
    ResetScanContext(ctx);
    auto dev = InstallImage(ctx, SLOT, path, fsNow, first, count);
    if (!dev) return nullptr;
    ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    ctx.g_deviceIndex = SLOT + 1;
    ctx.g_unformatFs = oldFs;
    ctx.g_scanState = WORKER_RUNNING;
    return dev;
}

struct Rebuilt {
    ScanContext ctx;
    std::shared_ptr<Device> dev;
    UnformatFailure why = UnformatFailure::NONE;

    uint64_t Run(const std::string& image, uint8_t fsNow, uint8_t oldFs, uint64_t first = 0, uint64_t count = 0,
                 const FormatAttrOptions* options = nullptr) {
        dev = StartUnformat(ctx, FixturePath(image), fsNow, oldFs, first, count);
        if (!dev) return UNFORMAT_FAILED - 1;
        return RebuildGeometry(ctx, options, SLOT, &why);
    }
    const uint8_t* Boot() const { return ctx.g_bootSectors[FOUND_SLOT]->data(); }
};

struct Fat32Case {
    const char* image;
    uint64_t first, count;  // the partition; 0 0: the whole image
};

// The old volume of every FAT32 fixture: mkfs.vfat -F 32 -s 8 on 600 MiB, 32 reserved sectors, two FATs of 1,200
// sectors (the sizing formula says 1,198), data from sector 2,432.
TEST(UnformatFat32Rebuild, GivesTheOldGeometryBack) {
    const Fat32Case cases[] = {
        {"fat32_unformat_s16.img", 0, 0}, {"fat32_unformat_s8.img", 0, 0}, {"fat32_unformat_off.img", 2048, 1228800}};
    for (const Fat32Case& c : cases) {
        SCOPED_TRACE(c.image);
        Rebuilt r;
        ASSERT_EQ(r.Run(c.image, FS_FAT32, FS_FAT32, c.first, c.count), 0u);
        EXPECT_EQ(r.ctx.g_deviceIndex, FOUND_SLOT + 1);
        EXPECT_EQ(r.ctx.g_sectorsPerCluster, 8u);
        EXPECT_EQ(r.ctx.g_dataStart, c.first + 2432);
        EXPECT_EQ(r.ctx.g_partitions[FOUND_SLOT]->fsType, FS_FAT32);
        EXPECT_EQ(r.ctx.g_partitions[FOUND_SLOT]->firstSector, c.first);
        EXPECT_EQ(Le16(r.Boot() + 0x0E), 32u);
        EXPECT_EQ(r.Boot()[0x10], 2u);
        EXPECT_EQ(Le32(r.Boot() + 0x24), 1200u);
        EXPECT_EQ(Le32(r.Boot() + 0x2C), 2u);
        EXPECT_EQ(r.Boot()[0x0D], 8u);
        ASSERT_TRUE(r.ctx.g_allocTable);
        EXPECT_EQ(r.ctx.g_allocTable->fat[0], 0x0FFFFFF8u);
        EXPECT_EQ(Fat32ClusterToLba(r.ctx, FOUND_SLOT, 2), c.first + 2432);
    }
}

// The fragmented file's chain, from the manifest's header ("D/frag_one.bin clusters a-b c-d ...").
std::vector<uint32_t> FragOneClusters() {
    std::ifstream in(FixtureSourcePath("fat32_unformat_s16.manifest"));
    std::string line;
    std::vector<uint32_t> chain;
    while (std::getline(in, line)) {
        const size_t at = line.find("D/frag_one.bin clusters ");
        if (at == std::string::npos) continue;
        std::string runs = line.substr(at + 24, line.find(';', at) - at - 24);
        for (size_t p = 0; p < runs.size();) {
            unsigned a, b;
            if (std::sscanf(runs.c_str() + p, "%u-%u", &a, &b) != 2) break;
            for (unsigned c = a; c <= b; ++c) chain.push_back(c);
            p = runs.find(' ', p);
            if (p == std::string::npos) break;
            ++p;
        }
    }
    return chain;
}

TEST(UnformatFat32Rebuild, TakesTheOldLastFatWhereTheNewFormatLeftIt) {
    // -s 16 wrote half-sized FATs and a root cluster over the old FAT2's head; from cluster 4096 on the old FAT2
    // survives, shifted by nothing: the fragmented file's chain reads as it was written.
    Rebuilt r;
    ASSERT_EQ(r.Run("fat32_unformat_s16.img", FS_FAT32, FS_FAT32), 0u);
    const std::vector<uint32_t> chain = FragOneClusters();
    ASSERT_GT(chain.size(), 10u);
    const auto& fat = r.ctx.g_allocTable->fat;
    for (size_t i = 0; i + 1 < chain.size(); ++i) EXPECT_EQ(fat[chain[i]] & 0x0FFFFFFF, chain[i + 1]) << i;
    EXPECT_GE(fat[chain.back()] & 0x0FFFFFFF, 0x0FFFFFF8u);
}

TEST(UnformatFat32Rebuild, AnUnconfirmedFatPlaceLoadsNoFatSector) {
    // The old FAT2 wiped: no signature and no chain confirms any place, so the table stays empty rather than
    // shifted (a shift of one sector would move every chain by 128 clusters).
    const std::string path = SparseCopyFixtureWithZeros("fat32_unformat_s16.img", 1232 * 512, 1200 * 512);
    ScanContext ctx;
    ASSERT_TRUE(StartUnformat(ctx, path, FS_FAT32, FS_FAT32));
    ASSERT_EQ(RebuildGeometry(ctx, nullptr, SLOT), 0u);
    const auto& fat = ctx.g_allocTable->fat;
    for (size_t c = 2; c < fat.size(); ++c) ASSERT_EQ(fat[c], 0u) << c;
    EXPECT_EQ(ctx.g_dataStart, 2432u);
}

// A volume of zeros with "."/".." sectors written at the given relative sectors, "." clusters as given.
std::string SyntheticFat32(const std::vector<Fat32DirHit>& dirs) {
    const std::string path = MakeTempDir() + "/dirs.img";
    std::ofstream out(path, std::ios::binary);
    out.seekp(std::streamoff(70000) * 512 - 1);
    out.put(0);
    for (const Fat32DirHit& d : dirs) {
        std::array<char, 64> e{};
        std::memcpy(&e[0], ".          ", 11);
        e[0x0B] = 0x10;
        e[0x1A] = char(d.cluster & 0xFF);
        e[0x1B] = char(d.cluster >> 8);
        std::memcpy(&e[32], "..         ", 11);
        e[32 + 0x0B] = 0x10;
        out.seekp(std::streamoff(d.sector) * 512);
        out.write(e.data(), 64);
    }
    return path;
}

TEST(UnformatFat32Rebuild, FailsWithAllOnesAndNoTable) {
    struct Case {
        std::vector<Fat32DirHit> dirs;
        uint8_t fs;
        bool stop;
        UnformatFailure cause;
        const char* why;
    };
    const Case cases[] = {
        {{{1000, 10}, {1064, 12}}, FS_FAT32, false, UnformatFailure::FAT32_NO_FOLDERS, "only two directories"},
        {{{1000, 10}}, FS_FAT16, false, UnformatFailure::FAT32_NO_FOLDERS, "FAT16 chosen, one directory"},
        {{{1000, 10}, {1257, 11}, {1600, 12}}, FS_FAT32, false, UnformatFailure::FAT32_NO_LAYOUT, "a quotient of 257"},
        {{{1000, 10}, {1064, 12}, {1192, 16}}, FS_FAT32, true, UnformatFailure::STOPPED, "a stop during the search"},
    };
    for (const Case& c : cases) {
        ScanContext ctx;
        ASSERT_TRUE(StartUnformat(ctx, SyntheticFat32(c.dirs), FS_FAT32, c.fs));
        if (c.stop) ctx.g_scanState = WORKER_STOP;
        ctx.g_allocTable = std::make_shared<AllocTable>();
        ctx.g_allocTable->fat.assign(16, 1);
        UnformatFailure why = UnformatFailure::NONE;
        EXPECT_EQ(RebuildGeometry(ctx, nullptr, SLOT, &why), UNFORMAT_FAILED) << c.why;
        EXPECT_EQ(why, c.cause) << c.why;
        if (c.fs != FS_FAT16) {
            EXPECT_FALSE(ctx.g_allocTable) << c.why;
        }
        EXPECT_EQ(ctx.g_deviceIndex, SLOT + 1) << c.why;
    }
    // Chosen as FAT16, the same three directories give an old FAT16 layout of their cluster size and data start.
    {
        ScanContext ctx16;
        ASSERT_TRUE(StartUnformat(ctx16, SyntheticFat32({{1000, 10}, {1064, 12}, {1192, 16}}), FS_FAT32, FS_FAT16));
        EXPECT_EQ(RebuildGeometry(ctx16, nullptr, SLOT), 0u);
        EXPECT_EQ(ctx16.g_unformatFs, FS_FAT16);
        EXPECT_EQ(ctx16.g_sectorsPerCluster, 32u);
        EXPECT_EQ(ctx16.g_dataStart, 1000u - 8 * 32);
    }
    // They make a FAT32 volume too.
    ScanContext ctx;
    ASSERT_TRUE(StartUnformat(ctx, SyntheticFat32({{1000, 10}, {1064, 12}, {1192, 16}}), FS_FAT32, 0x1C));
    EXPECT_EQ(RebuildGeometry(ctx, nullptr, SLOT), 0u);
    EXPECT_EQ(ctx.g_unformatFs, FS_FAT32);
    EXPECT_EQ(ctx.g_sectorsPerCluster, 32u);
}

// A FAT12/16 volume whose boot region another format wrote over (the boot sector now is garbage): the old layout
// comes back from the heads of its FATs and its root folder, and the FAT read is the old one, entry for entry.
// The FAT heads lie a few sectors from the volume's start: the search for a root's nearest head must not step
// before the first sector it read.
TEST(UnformatFat16Rebuild, TakesTheOldLayoutFromTheFatHeadsNearTheVolumeStart) {
    struct Case {
        const char* image;
        uint8_t fsNow;
        uint64_t wiped;  // sectors from 0 the new format wrote
        uint64_t spc, dataStart, rootEntries, fatSectors;
        std::vector<std::pair<uint64_t, uint8_t>> pokes = {};  // bytes set before the format
    };
    const Case cases[] = {
        // FAT2 from sector 10; the new boot sector claims no FATs, so only sector 0 is its own.
        {"fat12.img", FS_FAT32, 1, 1, 33, 224, 9},
        // FAT1 from sector 4 lies in the sixteen sectors an NTFS format writes; FAT2 from sector 36 stands.
        {"fat16.img", FS_NTFS, 16, 4, 100, 512, 32},
        // Cluster 2 ends its chain (a file of one cluster): the FAT12 heads read F0 FF FF FF, as a FAT16 one
        // begins; a FAT of 9 sectors is a FAT12 one all the same, and numbers all 2,847 clusters.
        {"fat12.img",
         FS_FAT32,
         1,
         1,
         33,
         224,
         9,
         {{512 + 3, 0xFF}, {512 + 4, 0x4F}, {5120 + 3, 0xFF}, {5120 + 4, 0x4F}}},
        // A volume not shut down cleanly: entry 1 0x7FFF, the head F8 FF FF 7F.
        {"fat16.img", FS_NTFS, 16, 4, 100, 512, 32, {{18432 + 3, 0x7F}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string path = CopyFixtureToTemp(c.image);
        ASSERT_FALSE(path.empty());
        std::vector<uint8_t> image = ReadWholeFile(path);
        FatLayout was;
        ASSERT_EQ(ParseFatLayout(std::span<const uint8_t>(image.data(), 512), &was), FatLayoutResult::OK);
        for (const auto& [at, value] : c.pokes) image[at] = value;
        std::fill(image.begin(), image.begin() + c.wiped * 512, 0);
        ASSERT_TRUE(WriteWholeFile(path, image));
        ScanContext ctx;
        ASSERT_TRUE(StartUnformat(ctx, path, c.fsNow, FS_FAT16));
        UnformatFailure why = UnformatFailure::NONE;
        ASSERT_EQ(RebuildGeometry(ctx, nullptr, SLOT, &why), 0u) << UnformatFailureText(why);
        EXPECT_EQ(ctx.g_sectorsPerCluster, c.spc);
        EXPECT_EQ(ctx.g_dataStart, c.dataStart);
        const uint8_t* boot = ctx.g_bootSectors[FOUND_SLOT]->data();
        EXPECT_EQ(ReadLe(boot, BPB_ROOT_ENTRIES), c.rootEntries);
        EXPECT_EQ(ReadLe(boot, BPB_FAT_SIZE_16), c.fatSectors);
        ASSERT_TRUE(ctx.g_allocTable);
        ASSERT_FALSE(ctx.g_allocTable->fatUnknown);
        const std::shared_ptr<AllocTable> old =
            LoadFat1216Copy(ctx.g_devices[SLOT], was.reservedSectors + was.fatSectors, was);
        ASSERT_TRUE(old);
        EXPECT_EQ(ctx.g_allocTable->fat.size(), old->fat.size());
        ASSERT_GE(ctx.g_allocTable->fat.size(), old->fat.size());
        for (size_t k = 2; k < old->fat.size(); ++k) ASSERT_EQ(ctx.g_allocTable->fat[k], old->fat[k]) << k;
        std::filesystem::remove(path);
    }
}

// The old volume of the 256 MiB NTFS fixtures: mkntfs -Q -c 4096, $MFT at cluster 4 (sector 32); the moved
// one's MFT begins at cluster 10240. Formatted with 16 KiB clusters, the old MFT's start is found but its first
// sectors now hold the new $LogFile, so no $MFT record names the old MFT's runs: the new $MFT (sector 64) is
// published, and the tree reads the old records that follow it. The small volumes (24 and 8 MiB, formatted again
// the same way) have their $MFT at byte 16384 whatever the cluster size: the new $MFT there is published, and the
// cluster size comes from the old records behind it, of one sector on the -c 512 volume, of one cluster each on
// the volume with five files.
TEST(UnformatNtfsRebuild, FindsTheOldMftAndClusterSize) {
    struct Case {
        const char* image;
        uint8_t fsNow;
        uint64_t mftSector;
        bool backupBoot;
        uint64_t spc = 8;
    };
    const Case cases[] = {
        {"ntfs_unformat_c4096.img", FS_NTFS, 32, false},        {"ntfs_unformat_c16384.img", FS_NTFS, 64, false},
        {"ntfs_unformat_fat32.img", FS_FAT32, 10240 * 8, true}, {"ntfs_unformat_24m.img", FS_NTFS, 32, false},
        {"ntfs_unformat_c512.img", FS_NTFS, 32, false, 1},      {"ntfs_unformat_few.img", FS_NTFS, 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Rebuilt r;
        ASSERT_EQ(r.Run(c.image, c.fsNow, FS_NTFS), 0u) << UnformatFailureText(r.why);
        EXPECT_EQ(r.why, UnformatFailure::NONE);
        EXPECT_EQ(r.ctx.g_deviceIndex, FOUND_SLOT + 1);
        EXPECT_EQ(r.ctx.g_sectorsPerCluster, c.spc);
        EXPECT_EQ(r.ctx.g_dataStart, c.mftSector);
        EXPECT_EQ(r.ctx.g_partitions[FOUND_SLOT]->fsType, FS_NTFS);
        EXPECT_EQ(r.Boot()[0x0D], c.spc);
        EXPECT_EQ(Le64(r.Boot() + 0x30) * c.spc, c.mftSector);
        EXPECT_EQ(NtfsClusterToLba(r.ctx, FOUND_SLOT, Le64(r.Boot() + 0x30)), c.mftSector);
        // The backup boot sector path leaves the unit count alone; the MFT path sets it from the $MFT's size.
        EXPECT_EQ(r.ctx.g_unitCount.load() == 0, c.backupBoot);
        EXPECT_FALSE(r.ctx.g_allocTable);
        // The tree's MFT list reads the record at the MFT's start, on c16384 the new format's $MFT of 16 KiB
        // clusters: the old volume's cluster size stays the volume's.
        SectorRuns list;
        EXPECT_GT(FindMftClusters(r.ctx, FOUND_SLOT, MFT_MODE_UNFORMAT, &list), 0u);
        EXPECT_EQ(r.ctx.g_sectorsPerCluster, c.spc);
    }
}

TEST(UnformatNtfsRebuild, AChosenClusterSizeGivesWayToTheOneTheRecordsShow) {
    // Told 128 KB (256 sectors), the c4096 volume's records hold non-resident data of 4 KiB clusters, which
    // settle the size.
    for (uint16_t chosen : {uint16_t(256), uint16_t(16), uint16_t(1)}) {
        Rebuilt r;
        FormatAttrOptions options;
        options.sectorsPerCluster = chosen;
        ASSERT_EQ(r.Run("ntfs_unformat_c4096.img", FS_NTFS, FS_NTFS, 0, 0, &options), 0u) << chosen;
        EXPECT_EQ(r.ctx.g_sectorsPerCluster, 8u) << chosen;
        EXPECT_EQ(r.Boot()[0x0D], 8u) << chosen;
    }
}

TEST(UnformatNtfsRebuild, StopsAndFailuresGiveAllOnes) {
    Rebuilt r;
    ResetScanContext(r.ctx);
    r.dev = InstallImage(r.ctx, SLOT, FixturePath("ntfs_unformat_c4096.img"), FS_NTFS);
    ASSERT_TRUE(r.dev);
    r.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    r.ctx.g_deviceIndex = SLOT + 1;
    r.ctx.g_unformatFs = FS_NTFS;
    r.ctx.g_scanState = WORKER_STOP;
    EXPECT_EQ(RebuildGeometry(r.ctx, nullptr, SLOT, &r.why), UNFORMAT_FAILED);
    EXPECT_EQ(r.why, UnformatFailure::STOPPED);
    EXPECT_EQ(r.ctx.g_deviceIndex, SLOT + 1);
    // A volume without any FILE record: nothing found.
    Rebuilt z;
    EXPECT_EQ(z.Run("fat32_unformat_s8.img", FS_FAT32, FS_NTFS), UNFORMAT_FAILED);
    EXPECT_EQ(z.why, UnformatFailure::NTFS_NO_RECORDS);
    EXPECT_EQ(z.ctx.g_deviceIndex, SLOT + 1);
    // No exFAT folder on a volume that is not exFAT now: nothing to rebuild from.
    Rebuilt e;
    EXPECT_EQ(e.Run("fat32_unformat_s8.img", FS_FAT32, FS_EXFAT), UNFORMAT_FAILED);
    EXPECT_EQ(e.why, UnformatFailure::EXFAT_NO_FOLDERS);
    EXPECT_EQ(e.ctx.g_deviceIndex, SLOT + 1);
    EXPECT_FALSE(e.ctx.g_allocTable);
    // No directory of a FAT32 volume on an NTFS one.
    Rebuilt f;
    EXPECT_EQ(f.Run("ntfs_unformat_c4096.img", FS_NTFS, FS_FAT32), UNFORMAT_FAILED);
    EXPECT_EQ(f.why, UnformatFailure::FAT32_NO_FOLDERS);
}

// A volume formatted again where nothing of the old MFT is left: the records found are the new volume's own (its
// MFT and the mirror of its first four), which are no old volume to publish.
TEST(UnformatNtfsRebuild, TheNewVolumesOwnRecordsAreNoOldVolume) {
    // The 24 MiB fixture with the old records behind the new MFT's seven clusters (sector 88 on) zeroed.
    const std::string path = SparseCopyFixtureWithZeros("ntfs_unformat_24m.img", 88 * 512, 1960 * 512);
    ASSERT_FALSE(path.empty());
    ScanContext ctx;
    ASSERT_TRUE(StartUnformat(ctx, path, FS_NTFS, FS_NTFS));
    UnformatFailure why = UnformatFailure::NONE;
    EXPECT_EQ(RebuildGeometry(ctx, nullptr, SLOT, &why), UNFORMAT_FAILED);
    EXPECT_EQ(why, UnformatFailure::NTFS_NO_RECORDS);
    EXPECT_EQ(ctx.g_deviceIndex, SLOT + 1);
}

// A bare volume whose boot sector claims far more sectors than the image holds: the search keeps to the image
// (it ran to the claimed size, for hours on a claim of 2^40 sectors), and the volume published keeps to it too.
TEST(UnformatNtfsRebuild, ASizeClaimedPastTheDiskKeepsTheSearchOnTheDisk) {
    struct Case {
        const char* image;
        uint8_t fsNow;
        uint64_t claimed;
        UnformatFailure why;
    };
    const Case cases[] = {{"ntfs.img", FS_NTFS, uint64_t(1) << 24, UnformatFailure::NONE},
                          {"ntfs.img", FS_NTFS, uint64_t(1) << 40, UnformatFailure::NONE},
                          {"ntfs.img", FS_NTFS, UINT64_MAX, UnformatFailure::NONE},
                          {"exfat.img", FS_EXFAT, UINT64_MAX, UnformatFailure::NTFS_NO_RECORDS},
                          {"fat32.img", FS_FAT32, 0xFFFFFFFF, UnformatFailure::NTFS_NO_RECORDS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " claiming " + std::to_string(c.claimed));
        Rebuilt r;
        const uint64_t result = r.Run(c.image, c.fsNow, FS_NTFS, 0, c.claimed);
        EXPECT_EQ(r.why, c.why) << UnformatFailureText(r.why);
        if (c.why != UnformatFailure::NONE) {
            EXPECT_EQ(result, UNFORMAT_FAILED);
            continue;
        }
        ASSERT_EQ(result, 0u);
        const uint64_t sectors = r.dev->Size() / 512;
        EXPECT_EQ(Le64(r.Boot() + 0x28), sectors);
        EXPECT_EQ(r.ctx.g_partitions[FOUND_SLOT]->sectorCount, sectors);
    }
}

// The same for FAT32 and exFAT: a partition (a bare volume's, sized by its boot sector) that claims far more than
// the image holds is searched, and rebuilt, on the image only. The search read on past the image's end and failed
// there ("a sector could not be read"); an exFAT boot sector that also claims 2^32 clusters made a table of 16 GiB
// fit the claimed volume.
TEST(UnformatRebuild, ASizeClaimedPastTheDiskKeepsTheFat32AndExfatRebuildsOnTheDisk) {
    struct Case {
        const char* image;
        uint8_t fs;
        uint64_t claimed;
        bool hugeTable;              // the boot sector also claims 2^32 clusters and a FAT to hold them
        uint64_t sectorsPerCluster;  // of the old volume
    };
    const Case cases[] = {
        {"fat32_unformat_s8.img", FS_FAT32, 0xFFFFFFFF, false, 8},
        {"exfat.img", FS_EXFAT, uint64_t(1) << 40, false, 8},
        // The claimed layout does not fit the disk: the volume is rebuilt from its folders, as after a format.
        {"exfat.img", FS_EXFAT, uint64_t(1) << 40, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + (c.hugeTable ? " claiming 2^32 clusters" : ""));
        const std::string path = CopyFixtureToTemp(c.image);
        ASSERT_FALSE(path.empty());
        if (c.hugeTable) {
            std::vector<uint8_t> image = ReadWholeFile(path);
            WriteLe<uint32_t>(image.data(), EXFAT_FAT_LENGTH, 0x7FFFFFFF);
            WriteLe<uint32_t>(image.data(), EXFAT_CLUSTER_COUNT, 0xFFFFFFF0);
            ASSERT_TRUE(WriteWholeFile(path, image));
        }
        ScanContext ctx;
        const std::shared_ptr<Device> dev = StartUnformat(ctx, path, c.fs, c.fs, 0, c.claimed);
        ASSERT_TRUE(dev);
        UnformatFailure why = UnformatFailure::NONE;
        const uint64_t result = RebuildGeometry(ctx, nullptr, SLOT, &why);
        const uint64_t deviceSectors = dev->Size() / 512;
        // What was read keeps to the image: each of its bytes about once.
        EXPECT_LE(dev->BytesRead(), 2 * dev->Size());
        ASSERT_EQ(result, 0u) << UnformatFailureText(why);
        EXPECT_EQ(ctx.g_sectorsPerCluster, c.sectorsPerCluster);
        ASSERT_TRUE(ctx.g_allocTable);
        EXPECT_LE(ctx.g_allocTable->fat.size(), deviceSectors / c.sectorsPerCluster + 2 + 512 / 4);
        std::filesystem::remove(path);
    }
}

TEST(UnformatRebuild, EveryFailureHasItsOwnWords) {
    std::set<std::string> seen;
    for (int i = int(UnformatFailure::NONE); i <= int(UnformatFailure::ROOT_UNREADABLE); ++i) {
        const std::string text = UnformatFailureText(UnformatFailure(i));
        EXPECT_FALSE(text.empty()) << i;
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

TEST(UnformatNtfsRebuild, TheBackupBootOfA4096ByteSectorVolumeFitsTheBootCopy) {
    ScanContext ctx;
    ResetScanContext(ctx);
    auto dev = InstallImage(ctx, SLOT, FixturePath("ntfs_4k_backup.img"), FS_FAT32);
    ASSERT_TRUE(dev);
    ASSERT_EQ(ctx.g_devices[SLOT].BytesPerSector(), 4096u);
    ASSERT_EQ(PublishNtfsBackupBoot(ctx, SLOT), 0u);
    EXPECT_EQ(ctx.g_dataStart, 4u);  // $MFT cluster 4 of one sector each
    EXPECT_EQ(ctx.g_sectorsPerCluster, 1u);
    EXPECT_EQ(ctx.g_partitions[FOUND_SLOT]->sectorCount, 8191u);
    EXPECT_EQ(std::memcmp(ctx.g_bootSectors[FOUND_SLOT]->data() + 3, "NTFS    ", 8), 0);
    // The whole NTFS rebuild over the same volume goes through every stage inside its buffers; mkntfs gives 4 KiB
    // sectors FILE records of 4096 bytes, which this engine does not read, so nothing is found.
    {
        Rebuilt r;
        EXPECT_EQ(r.Run("ntfs_4k_backup.img", FS_NTFS, FS_NTFS), UNFORMAT_FAILED);
        EXPECT_EQ(r.why, UnformatFailure::NTFS_NO_RECORDS);
        EXPECT_EQ(r.ctx.g_deviceIndex, SLOT + 1);
    }
    // An MFT cluster past the partition is refused.
    ctx.g_partitions[SLOT]->sectorCount = 4;
    UnformatFailure why = UnformatFailure::NONE;
    EXPECT_EQ(PublishNtfsBackupBoot(ctx, SLOT, &why), UNFORMAT_FAILED);
    EXPECT_EQ(why, UnformatFailure::NTFS_NO_BACKUP_BOOT);  // no NTFS boot sector fits 4 sectors
}

// A stop that arrives while a rebuild runs, at any stage (the exFAT vote included): the rebuild either finished before
// it or gives all ones with its table freed and the volume left where it was. The stop comes after a spread of delays
// across one uninterrupted run's length, so that each stage is met by some of them.
TEST(UnformatRebuild, AStopAtAnyStageGivesAllOnesWithTheTableFreed) {
    const struct {
        const char* image;
        uint8_t fsNow, oldFs;
    } cases[] = {{"fat32_unformat_s16.img", FS_FAT32, FS_FAT32},
                 {"ntfs_unformat_c4096.img", FS_NTFS, FS_NTFS},
                 {"exfat_unformat_c4k.img", FS_EXFAT, FS_EXFAT},    // the directory search and the vote
                 {"exfat_unformat_vfat.img", FS_FAT32, FS_EXFAT}};  // the full rebuild and the FAT search
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        Rebuilt whole;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(whole.Run(c.image, c.fsNow, c.oldFs), 0u);
        const auto length = std::chrono::steady_clock::now() - started;
        for (int k = 0; k <= 24; ++k) {
            Rebuilt r;
            ResetScanContext(r.ctx);
            r.dev = InstallImage(r.ctx, SLOT, FixturePath(c.image), c.fsNow);
            ASSERT_TRUE(r.dev);
            r.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
            r.ctx.g_deviceIndex = SLOT + 1;
            r.ctx.g_unformatFs = c.oldFs;
            r.ctx.g_scanState = WORKER_RUNNING;
            uint64_t result = 0;
            UnformatFailure why = UnformatFailure::NONE;
            std::thread worker([&] { result = RebuildGeometry(r.ctx, nullptr, SLOT, &why); });
            std::this_thread::sleep_for(length * k / 20);
            r.ctx.g_scanState = WORKER_STOP;
            worker.join();
            if (result == 0) continue;  // it had finished before the stop
            EXPECT_EQ(result, UNFORMAT_FAILED) << k;
            EXPECT_EQ(why, UnformatFailure::STOPPED) << k;
            EXPECT_FALSE(r.ctx.g_allocTable) << k;
            EXPECT_EQ(r.ctx.g_deviceIndex, SLOT + 1) << k;
        }
    }
}

}  // namespace

namespace {

// ---- exFAT ------------------------------------------------------------------------------------------------------

TEST(UnformatExfatGeometry, SettlesTheLargestClusterSizeEveryFolderSizeIsAMultipleOf) {
    struct Case {
        uint64_t start;
        std::vector<uint64_t> sizes;
        uint64_t want;
    };
    const Case cases[] = {
        {64, {64, 128, 192}, 64}, {64, {64, 96}, 32}, {0x2000000, {}, 0x2000000}, {0, {64}, 0}, {48, {64}, 32},
    };
    for (const Case& c : cases) EXPECT_EQ(SettleExfatClusterSize(c.start, c.sizes), c.want) << c.start;
}

TEST(UnformatExfatGeometry, ALayoutMustFitThePartitionAndItself) {
    // The exfatprogs layout of 512 MiB with 32 KiB clusters.
    const ExfatLayout good{2048, 128, 4096, 16320, 64};
    EXPECT_TRUE(ExfatLayoutFits(good, 1048576, 512));
    struct Case {
        ExfatLayout l;
        uint64_t sectors;
        const char* why;
    };
    const Case cases[] = {
        {{2048, 128, 4096, 16320, 64}, 1048572, "the heap runs past the partition"},
        {{12, 128, 4096, 16320, 64}, 1048576, "the FAT inside the boot regions"},
        {{2048, 0x100000, 4096, 16320, 64}, 1048576, "the FAT runs into the heap"},
        {{2048, 64, 4096, 16320, 64}, 1048576, "a FAT too short for the clusters"},
        {{2048, 128, 4096, 2, 64}, 1048576, "fewer than three clusters"},
        {{2048, 128, 4096, 16320, 48}, 1048576, "a cluster that is not a power of two"},
        {{2048, 128, 4096, 16, uint64_t(1) << 17}, 1048576 * 8, "a cluster of 64 MiB"},
        {{2048, 128, 0xFFFFFFFF, 16320, 64}, 1048576, "the heap past the partition"},
    };
    for (const Case& c : cases) EXPECT_FALSE(ExfatLayoutFits(c.l, c.sectors, 512)) << c.why;
}

// The old volume of every exFAT fixture: mkfs.exfat -c 32K on 512 MiB, FAT at sector 2048 (128 sectors), heap at
// 4096, 16,320 clusters; the backup and forged ones sit in a partition at sector 2048.
TEST(UnformatExfatRebuild, GivesTheOldGeometryBack) {
    struct Case {
        const char* image;
        uint8_t fsNow;
        uint64_t first, count;
        bool ownSlot;       // the current geometry stands
        bool backupBoot;    // slot 53 takes the old backup boot sector whole
        uint64_t fatStart;  // 0: not tested (the new format wrote over the old FAT)
    };
    const Case cases[] = {
        {"exfat_unformat_c32k.img", FS_EXFAT, 0, 0, true, false, 2048},
        {"exfat_unformat_c4k.img", FS_EXFAT, 0, 0, false, false, 0},
        {"exfat_unformat_c128k.img", FS_EXFAT, 0, 0, false, false, 0},
        {"exfat_unformat_ntfs.img", FS_NTFS, 0, 0, false, false, 2048},
        {"exfat_unformat_vfat.img", FS_FAT32, 0, 0, false, false, 0},
        {"exfat_unformat_backup.img", FS_FAT32, 2048, 1048576, false, true, 2048 + 2048},
        {"exfat_unformat_forged.img", FS_FAT32, 2048, 1048576, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Rebuilt r;
        ASSERT_EQ(r.Run(c.image, c.fsNow, FS_EXFAT, c.first, c.count), 0u);
        EXPECT_EQ(r.ctx.g_sectorsPerCluster, 64u);
        EXPECT_EQ(r.ctx.g_dataStart, c.first + 4096);
        ASSERT_TRUE(r.ctx.g_allocTable);
        if (c.ownSlot) {
            EXPECT_EQ(r.ctx.g_deviceIndex, SLOT + 1);
            EXPECT_EQ(r.ctx.g_unitCount.load(), 16320u + 2);
            continue;
        }
        EXPECT_EQ(r.ctx.g_deviceIndex, FOUND_SLOT + 1);
        EXPECT_EQ(r.ctx.g_partitions[FOUND_SLOT]->fsType, FS_EXFAT);
        EXPECT_EQ(r.Boot()[0x6D], 6u);
        EXPECT_EQ(Le32(r.Boot() + 0x58), 4096u);
        EXPECT_EQ(r.ctx.g_unitCount.load(), Le32(r.Boot() + 0x5C) + 2u);
        EXPECT_GE(Le32(r.Boot() + 0x5C), 16320u);
        if (c.fatStart) {
            EXPECT_EQ(Le32(r.Boot() + 0x50) + c.first, c.fatStart);
        }
        // The search's table starts with the media entry and an end mark, found or put there.
        if (!c.backupBoot) {
            EXPECT_EQ(r.ctx.g_allocTable->fat[0], 0xFFFFFFF8u);
        }
        if (c.backupBoot) {
            EXPECT_EQ(r.ctx.g_unitCount.load(), 16320u + 2);
            EXPECT_EQ(Le32(r.Boot() + 0x54), 128u);
        }
    }
}

// mkfs.exfat -c 1M puts the FAT at 1 MiB and the heap at 2 MiB, the FAT taking a whole cluster: a root supposed at
// cluster k one cluster before the old root sector leaves no room for that FAT, yet the vote's window of two
// clusters settles on the heap one cluster later. The old volume of 1 MiB clusters, formatted again with 4 KiB ones,
// comes back with its own geometry.
TEST(UnformatExfatRebuild, AFatOfAWholeMegabyteClusterFitsTheVote) {
    Rebuilt r;
    ASSERT_EQ(r.Run("exfat_unformat_c1m.img", FS_EXFAT, FS_EXFAT), 0u) << UnformatFailureText(r.why);
    EXPECT_EQ(r.ctx.g_deviceIndex, FOUND_SLOT + 1);
    EXPECT_EQ(r.ctx.g_sectorsPerCluster, 2048u);
    EXPECT_EQ(r.ctx.g_dataStart, 4096u);
    EXPECT_EQ(r.Boot()[0x6D], 11u);
    EXPECT_EQ(Le32(r.Boot() + 0x5C), 62u);
    EXPECT_EQ(Le32(r.Boot() + 0x60), 4u);  // the bitmap and the up-case table take a cluster each
}

// mkfs.exfat -c 32K over -c 4K cleared the old root and every folder that held a folder: no folder size is found.
// The three folders of files left begin 248, 400 and 552 sectors past the heap, on the old 8-sector boundaries but
// not on the current 64-sector ones, so the current geometry does not stand.
TEST(UnformatExfatRebuild, FoldersOfFilesAloneGiveASmallerOldClusterSize) {
    Rebuilt r;
    ASSERT_EQ(r.Run("exfat_unformat_leaves.img", FS_EXFAT, FS_EXFAT), 0u) << UnformatFailureText(r.why);
    EXPECT_EQ(r.ctx.g_deviceIndex, FOUND_SLOT + 1);
    EXPECT_EQ(r.ctx.g_sectorsPerCluster, 8u);
    EXPECT_EQ(r.ctx.g_dataStart, 4096u);
    EXPECT_EQ(r.Boot()[0x6D], 3u);
}

TEST(UnformatExfatRebuild, ALargerOldClusterIsNotReadWithTheCurrentGeometry) {
    // mkfs.exfat -c 4K over -c 32K: the folder sizes settle 64 sectors, so the current 8-sector geometry is not
    // kept and the old volume moves to slot 53.
    Rebuilt r;
    ASSERT_EQ(r.Run("exfat_unformat_c4k.img", FS_EXFAT, FS_EXFAT), 0u);
    EXPECT_EQ(r.ctx.g_deviceIndex, FOUND_SLOT + 1);
    EXPECT_EQ(r.ctx.g_sectorsPerCluster, 64u);
}

TEST(UnformatExfatRebuild, WithoutFoldersOnlyAnExfatVolumeKeepsItsGeometry) {
    // Everything past the boot sector of the c32k volume cleared (its backup boot sector too): no folder is
    // found. exFAT now: the current geometry stands; called NTFS now: all ones.
    const std::string image = SparseCopyFixtureWithZeros("exfat_unformat_c32k.img", 12 * 512, 1048564ull * 512);
    ASSERT_FALSE(image.empty());
    for (uint8_t fsNow : {FS_EXFAT, FS_NTFS}) {
        ScanContext ctx;
        ResetScanContext(ctx);
        ASSERT_TRUE(InstallImage(ctx, SLOT, image, fsNow));
        if (fsNow != FS_EXFAT) {
            // An NTFS boot copy naming its MFT at cluster 4 of 8 sectors.
            std::array<uint8_t, 512> boot{};
            WriteLe<uint16_t>(boot.data(), BPB_BYTES_PER_SECTOR, 512);
            WriteLe<uint8_t>(boot.data(), BPB_SECTORS_PER_CLUSTER, 8);
            WriteLe<uint64_t>(boot.data(), NTFS_MFT_CLUSTER, 4);
            WriteLe<uint8_t>(boot.data(), NTFS_RECORD_SIZE, 0xF6);
            ctx.g_bootSectors[SLOT] = boot;
        }
        ctx.g_scanMode = SCAN_MODE_UNFORMAT;
        ctx.g_deviceIndex = SLOT + 1;
        ctx.g_unformatFs = FS_EXFAT;
        ctx.g_scanState = WORKER_RUNNING;
        const uint64_t result = RebuildGeometry(ctx, nullptr, SLOT);
        if (fsNow == FS_EXFAT) {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(ctx.g_sectorsPerCluster, 64u);
            EXPECT_EQ(ctx.g_deviceIndex, SLOT + 1);
        } else {
            EXPECT_EQ(result, UNFORMAT_FAILED);
            EXPECT_FALSE(ctx.g_allocTable);
        }
    }
    std::filesystem::remove_all(std::filesystem::path(image).parent_path());
}

TEST(UnformatExfatRebuild, AnOldFatWhoseBitmapSpansClustersIsKept) {
    // On volumes above about 8 GiB at 32 KiB clusters the bitmap takes more than one cluster, so FAT entry 2
    // chains on instead of ending. Patched so into the ntfs volume's old FAT (sector 2048): the table stays.
    const std::string image = SparseCopyFixtureWithZeros("exfat_unformat_ntfs.img", 0, 0);
    ASSERT_FALSE(image.empty());
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        const uint8_t entry2[4] = {3, 0, 0, 0};
        f.seekp(2048 * 512 + 8);
        f.write(reinterpret_cast<const char*>(entry2), 4);
        ASSERT_TRUE(f.good());
    }
    ScanContext ctx;
    ASSERT_TRUE(StartUnformat(ctx, image, FS_NTFS, FS_EXFAT));
    ASSERT_EQ(RebuildGeometry(ctx, nullptr, SLOT), 0u);
    ASSERT_TRUE(ctx.g_allocTable);
    const auto& fat = ctx.g_allocTable->fat;
    EXPECT_EQ(fat[2], 3u);
    // The rest of the old FAT came along: some cluster past the root chains on or ends.
    EXPECT_TRUE(std::any_of(fat.begin() + 5, fat.end(), [](uint32_t e) { return e != 0; }));
    std::filesystem::remove_all(std::filesystem::path(image).parent_path());
}

TEST(UnformatExfatRebuild, AStopGivesAllOnes) {
    Rebuilt r;
    ResetScanContext(r.ctx);
    r.dev = InstallImage(r.ctx, SLOT, FixturePath("exfat_unformat_c4k.img"), FS_EXFAT);
    ASSERT_TRUE(r.dev);
    r.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    r.ctx.g_deviceIndex = SLOT + 1;
    r.ctx.g_unformatFs = FS_EXFAT;
    r.ctx.g_scanState = WORKER_STOP;
    EXPECT_EQ(RebuildGeometry(r.ctx, nullptr, SLOT), UNFORMAT_FAILED);
    EXPECT_EQ(r.ctx.g_deviceIndex, SLOT + 1);
    EXPECT_FALSE(r.ctx.g_allocTable);
}

// Peak resident memory (KiB) of a child process that runs one rebuild (none for an empty image name). A child
// starts with its parent's peak, so only the difference to a child that runs nothing tells.
long RebuildPeakKiB(const std::string& image, uint8_t fsNow, uint64_t first, uint64_t count, uint64_t* result) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Rebuilt r;
        FormatAttrOptions options;
        options.sectorsPerCluster = 1;
        const uint64_t got = image.empty() ? 0 : r.Run(image, fsNow, FS_EXFAT, first, count, &options);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const uint64_t out[2] = {uint64_t(usage.ru_maxrss), got};
        const bool sent = ::write(fds[1], out, sizeof out) == ssize_t(sizeof out);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    uint64_t in[2] = {0, 0};
    const bool got = ::read(fds[0], in, sizeof in) == ssize_t(sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got) return -1;
    *result = in[1];
    return long(in[0]);
}

TEST(UnformatExfatRebuild, GeometryOutsideThePartitionGivesAllOnesWithoutALargeAllocation) {
    // The ntfs volume seen as a partition of 4,226 sectors: the old root directory's first sector (4224) gives
    // hits and a folder size, but the search ends before a root sector R is known, so nothing is voted on and the
    // options' one-sector cluster is put at R = 0: a heap at sector 2, before any room for a FAT.
    uint64_t result = 0, none = 0;
    const long base = RebuildPeakKiB("", FS_NTFS, 0, 0, &none);
    const long peak = RebuildPeakKiB("exfat_unformat_ntfs.img", FS_NTFS, 0, 4226, &result);
    ASSERT_GT(base, 0);
    ASSERT_GT(peak, 0);
    EXPECT_EQ(result, UNFORMAT_FAILED);
    EXPECT_LT(peak - base, 16 * 1024) << "KiB above a child that runs nothing";
    RecordProperty("peak_kib_above_idle", std::to_string(peak - base));
}

}  // namespace
