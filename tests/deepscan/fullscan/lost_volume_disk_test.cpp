// The lost-volume finishing steps over real disks: the sweep's found records claimed, lost volumes rebuilt and
// every volume's tree listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "platform/bytes.h"
#include "tests/deepscan/fullscan/swept_disk.h"
#include "tests/support/fixtures.h"

namespace {

// mbr_disk.img: NTFS at 2048, FAT32 at 83968, exFAT at 165888.
TEST(FinishLostVolumes, IntactVolumesListTheirFilesAndNoPhantomMirror) {
    SweptDisk disk(FixturePath("mbr_disk.img"));
    const auto names = disk.VolumeNames();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("NTFS", 0) == 0; }),
              1)
        << ::testing::PrintToString(names);
    const uint32_t ntfs = disk.Volume("NTFS ");
    ASSERT_NE(ntfs, 0u);
    EXPECT_NE(disk.tree.Record(ntfs)->name, "NTFS ");  // found, so named with its size
    const uint32_t data = disk.Folder(disk.tree.ChildAt(ntfs, 0), "Data");
    ASSERT_NE(data, 0u);
    EXPECT_TRUE(disk.HasFile(data, "notes.txt"));
    const uint32_t fat = disk.Volume("Fat32 ");
    ASSERT_NE(fat, 0u);
    const uint32_t fatRoot = disk.tree.ChildAt(fat, 0);
    EXPECT_NE(disk.Folder(fatRoot, "Frag"), 0u);
    EXPECT_FALSE(disk.HasFile(fatRoot, "empty.txt"));  // 0 bytes, no cluster: not listed
    const uint32_t exfat = disk.Volume("Exfat ");
    ASSERT_NE(exfat, 0u) << ::testing::PrintToString(names);
    const uint32_t exRoot = disk.tree.ChildAt(exfat, 0);
    EXPECT_TRUE(disk.HasFile(exRoot, "Bit Map File"));
    const uint32_t docs = disk.Folder(exRoot, "Docs");
    ASSERT_NE(docs, 0u);
    EXPECT_TRUE(disk.HasFile(docs, "kept.txt"));
    EXPECT_TRUE(disk.HasFile(docs, "deleted file.txt"));
}

TEST(FinishLostVolumes, NtfsWithBothBootsZeroedIsRebuilt) {
    const auto image = ReadWholeFile(FixturePath("mbr_disk.img"));
    ASSERT_GT(image.size(), 2048u * 512 + 0x30);
    const uint64_t total = Le64(image.data() + 2048 * 512 + 0x28);
    for (const std::vector<uint64_t>& zeroed :
         {std::vector<uint64_t>{2048}, std::vector<uint64_t>{2048, 2048 + total}}) {
        SweptDisk disk(CopyFixtureZeroing("mbr_disk.img", zeroed));
        const auto names = disk.VolumeNames();
        const uint32_t ntfs = disk.Volume("NTFS");
        ASSERT_NE(ntfs, 0u) << ::testing::PrintToString(names);
        EXPECT_EQ(disk.tree.Record(ntfs)->start, 2048u) << ::testing::PrintToString(names);
        const uint32_t data = disk.Folder(disk.tree.ChildAt(ntfs, 0), "Data");
        ASSERT_NE(data, 0u) << zeroed.size();
        EXPECT_TRUE(disk.HasFile(data, "notes.txt"));
    }
}

// ntfs_unformat_fat32.img: NTFS (4096-byte clusters, $MFT at cluster 10240, records from 32 on at 25600) with
// FAT32 made over it. The $MFT record rebuilds the old volume at sector 0; the records beyond the $MFT's first
// piece join it as the NTFS volume nearest to them.
TEST(FinishLostVolumes, NtfsReformattedAsFat32IsRebuilt) {
    SweptDisk disk(FixturePath("ntfs_unformat_fat32.img"));
    const auto names = disk.VolumeNames();
    const uint32_t ntfs = disk.Volume("NTFS");
    ASSERT_NE(ntfs, 0u) << ::testing::PrintToString(names);
    EXPECT_EQ(disk.tree.Record(ntfs)->start, 0u);
    const uint32_t alpha = disk.Folder(disk.tree.ChildAt(ntfs, 0), "Alpha");
    ASSERT_NE(alpha, 0u);
    EXPECT_TRUE(disk.HasFile(alpha, "doc_Alpha_001.txt"));
}

// fat32.img (512-byte clusters): "Many Entries" holds 60 long-named files; mtools wrote each file's data before the
// folder grew, so the folder's clusters are scattered and the sweep's run holds only its first one. The found
// volume's FAT leads to the rest, and every file is listed.
TEST(FinishLostVolumes, Fat32DirectoriesFollowTheirClusterChains) {
    SweptDisk disk(FixturePath("fat32.img"));
    const uint32_t fat = disk.Volume("Fat32 ");
    ASSERT_NE(fat, 0u) << ::testing::PrintToString(disk.VolumeNames());
    const uint32_t many = disk.Folder(disk.tree.ChildAt(fat, 0), "Many Entries");
    ASSERT_NE(many, 0u);
    EXPECT_EQ(disk.tree.FileCount(many), 60u);
    for (const ManifestEntry& e : LoadManifest("fat32.manifest")) {
        if (e.path.rfind("Many Entries/", 0) != 0) continue;
        EXPECT_TRUE(disk.HasFile(many, e.path.substr(13))) << e.path;
    }
}

// The same folder with its FAT chain bent at its last cluster: back to its first cluster, onto itself, or to a
// cluster past the volume's end. Each walk ends, and the folder still lists its 60 files once each.
TEST(FinishLostVolumes, Fat32ChainLoopsAndStrayLinksEnd) {
    uint64_t first = 0;
    {
        SweptDisk disk(FixturePath("fat32.img"));
        const uint32_t fat = disk.Volume("Fat32 ");
        ASSERT_NE(fat, 0u);
        const uint32_t root = disk.tree.ChildAt(fat, 0);
        const uint32_t many = disk.Folder(root, "Many Entries");
        ASSERT_NE(many, 0u);
        first = disk.tree.Record(many)->start;
    }
    std::vector<uint8_t> image = ReadWholeFile(FixturePath("fat32.img"));
    ASSERT_GT(image.size(), 512u);
    const uint64_t fatStart = uint64_t(Le16(image.data() + 0x0E)) * 512;
    const uint64_t fatEntries = uint64_t(Le32(image.data() + 0x24)) * 512 / 4;
    auto entry = [&](uint64_t c) { return image.data() + fatStart + 4 * c; };
    uint64_t last = first, clusters = 1;
    while (Le32(entry(last)) >= 2 && Le32(entry(last)) < 0x0FFFFFF0) {
        last = Le32(entry(last));
        ++clusters;
    }
    ASSERT_GT(clusters, 4u);
    for (const uint64_t next : {first, last, fatEntries - 1}) {
        std::vector<uint8_t> bent = image;
        PutLe32(bent.data() + fatStart + 4 * last, uint32_t(next));
        const std::string path = MakeTempDir() + "/bent.img";
        ASSERT_TRUE(WriteWholeFile(path, bent));
        SweptDisk disk(path);
        const uint32_t fat = disk.Volume("Fat32 ");
        ASSERT_NE(fat, 0u) << next;
        const uint32_t many = disk.Folder(disk.tree.ChildAt(fat, 0), "Many Entries");
        ASSERT_NE(many, 0u) << next;
        EXPECT_EQ(disk.tree.FileCount(many), 60u) << next;
    }
}

// A found NTFS volume of 4 MiB (the head of ntfs.img, its boot sector saying 8,191 sectors) and, after it, exFAT
// directory runs that no found volume claims (exfat.img with both boot sectors zeroed). The exFAT search with the
// small volume as its template has no room for a FAT estimate and returns at once; the scan ends, and the NTFS
// volume lists its files. (The time it takes is measured by bench/bench_lost_template.)
TEST(FinishLostVolumes, AFourMiBNtfsTemplateEndsTheExfatSearch) {
    const std::string path = MakeDiskImage(
        48ull << 20, {{"ntfs.img", 2048 * 512, 4ull << 20}, {"exfat.img", 16384 * 512, 0}}, {16384, 16384 + 12});
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), 48ull << 20);
    PutLe64(bytes.data() + 2048 * 512 + 0x28, 8191);
    ASSERT_TRUE(WriteWholeFile(path, bytes));

    FoundRecords seen;
    FullScanOptions options;
    options.inspect = [&seen](const FoundRecords& found) { seen = found; };
    SweptDisk disk(path, options);
    const LostVolume* templ = nullptr;
    for (const LostVolume& v : seen.volumes)
        if (v.kind == LOST_NTFS_FOUND && v.drive.partition.firstSector == 2048) templ = &v;
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(templ->drive.partition.sectorCount, 8191u);
    ASSERT_GT(seen.exfatRuns.size(), 3u);
    std::vector<uint32_t> list(seen.exfatRuns.size());
    for (uint32_t i = 0; i < list.size(); ++i) list[i] = i;
    LostVolume out;
    EXPECT_EQ(RebuildLostExfatVolume(&out, seen, list, templ->drive, {}), ExfatRebuild::NOTHING);

    const uint32_t ntfs = disk.Volume("NTFS ");
    ASSERT_NE(ntfs, 0u) << ::testing::PrintToString(disk.VolumeNames());
    EXPECT_EQ(disk.tree.Record(ntfs)->size, 8191u * 512);
    EXPECT_NE(disk.Folder(disk.tree.ChildAt(ntfs, 0), "Data"), 0u);
    EXPECT_EQ(disk.Volume("Exfat "), 0u);  // no template fits it
}

}  // namespace
