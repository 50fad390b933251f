// The lost-volume finishing steps over real disks: the sweep's found records claimed, lost volumes rebuilt and
// every volume's tree listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "deepscan/found_slot.h"
#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"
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

// Bare volumes, each beginning at the image's first sector: the backup boot sector the sweep meets later (FAT32's
// sector 6, exFAT's sector 12) is that volume's, and no second volume starts there. exfat_gone_folders.img (4 KiB
// clusters) holds listings whose entry sets open 4 sectors into a cluster: a volume taken to start at sector 12
// would claim them as its own folders.
TEST(FinishLostVolumes, ABareVolumesBackupBootSectorMakesNoSecondVolume) {
    for (const char* image : {"exfat_gone_folders.img", "exfat.img", "fat32.img"}) {
        SCOPED_TRACE(image);
        SweptDisk disk(FixturePath(image));
        const auto names = disk.VolumeNames();
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        const uint32_t volume = disk.Volume(names[0].substr(0, 6));
        ASSERT_NE(volume, 0u);
        EXPECT_EQ(disk.tree.Record(volume)->start, 0u);
    }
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

// fat32.img (512-byte clusters): mtools wrote each file's data before its folder grew, so the clusters of "Many
// Entries" (60 long-named files) and "Long Names" (names of 254 and 255 units) are scattered. The sweep's run of
// each holds its first cluster and whatever follows it on the disk (file data, read as entries). The found
// volume's FAT says which clusters are the folder's own, and every file is listed.
TEST(FinishLostVolumes, Fat32DirectoriesFollowTheirClusterChains) {
    SweptDisk disk(FixturePath("fat32.img"));
    const uint32_t fat = disk.Volume("Fat32 ");
    ASSERT_NE(fat, 0u) << ::testing::PrintToString(disk.VolumeNames());
    for (const std::string folder : {"Many Entries", "Long Names"}) {
        const uint32_t node = disk.Folder(disk.tree.ChildAt(fat, 0), folder);
        ASSERT_NE(node, 0u) << folder;
        size_t files = 0;
        for (const ManifestEntry& e : LoadManifest("fat32.manifest")) {
            if (e.path.rfind(folder + "/", 0) != 0) continue;
            ++files;
            EXPECT_TRUE(disk.HasFile(node, e.path.substr(folder.size() + 1))) << e.path;
        }
        EXPECT_EQ(disk.tree.FileCount(node), files) << folder;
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
    const uint64_t fatStart = uint64_t(ReadLe(image.data(), BPB_RESERVED_SECTORS)) * 512;
    const uint64_t fatEntries = uint64_t(ReadLe(image.data(), FAT32_FAT_SIZE)) * 512 / 4;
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

// The second pass's F' on real records. ntfs_64k.img (mkntfs -c 65536 and ntfs-3g: 128 sectors a cluster, 76
// records) at sector 2048, its $MFT moved from cluster 2 to cluster 1, and then what a FAT32 format at the same
// start leaves: a FAT32 boot sector at 2048, both NTFS boot sectors, the first four records ($MFT, $MFTMirr,
// $LogFile, $Volume) and the mirror gone. No $MFT or $MFTMirr record is left for the first pass; the records inside
// the FAT32 volume lie where a $MFT one cluster into a volume at that volume's start would hold them, so the second
// pass rebuilds the NTFS volume at F' = s - 2n - M' x spc with M' = 1: for the record of big_1MB.bin (n = 70) at
// s = 2048 + 128 + 2 x 70 = 2316, F' = 2316 - 140 - 128 = 2048, the volume's true start.
TEST(FinishLostVolumes, TheSecondPassPlacesAnNtfsWhoseMftIsGoneAtItsTrueStart) {
    constexpr uint64_t F = 2048, SPC = 128, CLUSTER = SPC * 512;
    const std::string path = MakeDiskImage(48ull << 20, {{"ntfs_64k.img", F * 512, 0}});
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    uint8_t* ntfs = bytes.data() + F * 512;
    ASSERT_EQ(ReadLe(ntfs, BPB_SECTORS_PER_CLUSTER), SPC);
    ASSERT_EQ(ReadLe(ntfs, NTFS_MFT_CLUSTER), 2u);
    const uint64_t total = ReadLe(ntfs, NTFS_TOTAL_SECTORS), mirror = ReadLe(ntfs, NTFS_MIRROR_CLUSTER);
    std::memmove(ntfs + CLUSTER, ntfs + 2 * CLUSTER, 2 * CLUSTER);  // the $MFT's two clusters, one cluster down
    std::fill_n(ntfs + 3 * CLUSTER, CLUSTER, 0);
    std::fill_n(ntfs + CLUSTER, 4 * 1024, 0);          // records 0 to 3
    std::fill_n(ntfs + mirror * CLUSTER, CLUSTER, 0);  // their mirror
    std::fill_n(ntfs + total * 512, 512, 0);           // the backup boot sector
    const std::vector<uint8_t> fat32 = ReadWholeFile(FixturePath("fat32.img"));
    ASSERT_GE(fat32.size(), 512u);
    std::copy_n(fat32.begin(), 512, ntfs);  // a FAT32 boot sector in place of the NTFS one
    ASSERT_TRUE(WriteWholeFile(path, bytes));

    FoundRecords seen;
    FullScanOptions options;
    options.inspect = [&seen](const FoundRecords& found) { seen = found; };
    SweptDisk disk(path, options);
    ASSERT_EQ(seen.volumes.size(), 1u);
    EXPECT_EQ(seen.volumes[0].kind, LOST_FAT32_FOUND);
    EXPECT_EQ(seen.volumes[0].drive.partition.firstSector, F);
    const FoundMftRecord* big = nullptr;
    for (const FoundMftRecord& r : seen.mftRecords) {
        EXPECT_NE(r.nameClass, MFT_NAME_MFT);
        EXPECT_NE(r.nameClass, MFT_NAME_MFTMIRR);
        if (seen.NameOf(r) == "big_1MB.bin") big = &r;
    }
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->clusterBytes, CLUSTER);
    EXPECT_EQ(big->sector, F + SPC + 2 * big->recordNumber);
    EXPECT_EQ(big->sector - 2 * big->recordNumber - 1 * SPC, F);  // F' = s - 2n - M' x spc
    EXPECT_EQ(big->recordNumber, 70u);
    // Taken as one cluster a record (d - spc = spc x n), the same figures fit no volume: 140 is not 128 x 70.
    EXPECT_NE(big->sector - F - SPC, SPC * big->recordNumber);

    const uint32_t ntfsNode = disk.Volume("NTFS");
    ASSERT_NE(ntfsNode, 0u) << ::testing::PrintToString(disk.VolumeNames());
    EXPECT_EQ(disk.tree.Record(ntfsNode)->name, "NTFS ");  // rebuilt
    EXPECT_EQ(disk.tree.Record(ntfsNode)->start, F);
    ASSERT_NE(disk.tree.Volume(ntfsNode), nullptr);
    EXPECT_EQ(disk.tree.Volume(ntfsNode)->dataStart, F + 1 * SPC);  // its $MFT at cluster M' = 1
    const uint32_t root = disk.tree.ChildAt(ntfsNode, 0);
    EXPECT_TRUE(disk.HasFile(root, "big_1MB.bin"));
    const uint32_t folder = disk.Folder(root, "Folder");
    ASSERT_NE(folder, 0u);
    EXPECT_TRUE(disk.HasFile(folder, "inside.txt"));
    const uint32_t sub = disk.Folder(folder, "Sub");
    ASSERT_NE(sub, 0u);
    EXPECT_TRUE(disk.HasFile(sub, "nested.bin"));
}

// A volume whose primary boot sector is gone is found through its backup boot sector X alone. With no found volume
// before it to relate it to, the sweep puts it at X itself; there, by position, it claims nothing. The finishing
// steps then try it at X - o, where it begins if X is its backup, and it stays there with what it claims: NTFS
// (mbr_disk.img, sector 2048 zeroed, backup at 2048 + 81,919) and FAT32 (fat32.img, 512-byte clusters, which no
// rebuild can find, sector 0 zeroed, backup at 6) and exFAT (exfat.img, sector 0 zeroed, backup at 12) come back
// whole, as found volumes named with their size.
TEST(FinishLostVolumes, AVolumeFoundThroughItsBackupBootAloneIsPlacedAtItsStart) {
    struct Case {
        const char* fixture;
        uint64_t zeroed, backup;
        uint32_t kind;
        const char* node;
        uint64_t start;
        const char* folder;
        const char* file;
    };
    for (const Case& c :
         {Case{"mbr_disk.img", 2048, 2048 + 81919, LOST_NTFS_FOUND, "NTFS      40.00 MB", 2048, "Data", "notes.txt"},
          Case{"fat32.img", 0, 6, LOST_FAT32_FOUND, "Fat32      40.00 MB", 0, "Docs", "kept.txt"},
          Case{"exfat.img", 0, 12, LOST_EXFAT_FOUND, "Exfat      32.00 MB", 0, "Docs", "kept.txt"}}) {
        std::vector<std::pair<uint32_t, uint64_t>> found;
        FullScanOptions options;
        options.inspect = [&found](const FoundRecords& f) {
            for (const LostVolume& v : f.volumes) found.emplace_back(v.kind, v.drive.partition.firstSector);
        };
        SweptDisk disk(CopyFixtureZeroing(c.fixture, {c.zeroed}), options);
        ASSERT_FALSE(found.empty()) << c.fixture;
        EXPECT_EQ(found[0], std::make_pair(c.kind, c.backup)) << c.fixture;  // where the sweep put it
        uint32_t node = 0;
        for (uint32_t i = 1; i < disk.tree.ChildCount(disk.top); ++i)
            if (disk.tree.Record(disk.tree.ChildAt(disk.top, i))->start == c.start)
                node = disk.tree.ChildAt(disk.top, i);
        ASSERT_NE(node, 0u) << c.fixture << ::testing::PrintToString(disk.VolumeNames());
        EXPECT_EQ(disk.tree.Record(node)->name, c.node);
        EXPECT_EQ(disk.VolumeNames().size(), c.kind == LOST_NTFS_FOUND ? 3u : 1u)
            << ::testing::PrintToString(disk.VolumeNames());
        const uint32_t folder = disk.Folder(disk.tree.ChildAt(node, 0), c.folder);
        ASSERT_NE(folder, 0u) << c.fixture;
        EXPECT_TRUE(disk.HasFile(folder, c.file)) << c.fixture;
    }
    // fat32.img's scattered folder comes back whole through the found volume's FAT.
    SweptDisk disk(CopyFixtureZeroing("fat32.img", {0}));
    const uint32_t fat = disk.Volume("Fat32 ");
    ASSERT_NE(fat, 0u);
    const uint32_t many = disk.Folder(disk.tree.ChildAt(fat, 0), "Many Entries");
    ASSERT_NE(many, 0u);
    EXPECT_EQ(disk.tree.FileCount(many), 60u);
}

// An orphan on real data: fat32.img with "Long Names" (cluster 32) moved into "Data" (cluster 51) as "MOVED", and
// the root's entries of both turned into empty files. Nothing reaches either folder from the root; the pass in
// cluster order comes to 32 first, whose parent has no folder yet, so it becomes "Dir 32" under ROOT; then 51 becomes
// "Dir 51", and its entry MOVED, naming 32, gets a copy of Dir 32's subtree.
TEST(FinishLostVolumes, AnOrphanFolderIsListedAsDirAndGraftedUnderTheEntryThatNamesIt) {
    std::vector<uint8_t> bytes = ReadWholeFile(FixturePath("fat32.img"));
    ASSERT_GT(bytes.size(), 512u);
    const uint8_t* boot = bytes.data();
    const uint64_t dataStart =
        ReadLe(boot, BPB_RESERVED_SECTORS) + uint64_t(ReadLe(boot, BPB_FAT_COUNT)) * ReadLe(boot, FAT32_FAT_SIZE);
    ASSERT_EQ(ReadLe(boot, BPB_SECTORS_PER_CLUSTER), 1);
    auto cluster = [&](uint64_t c) { return bytes.data() + (dataStart + c - 2) * 512; };
    auto entryCluster = [](const uint8_t* e) {
        return uint32_t(ReadLe(e, DIR_CLUSTER_HIGH)) << 16 | ReadLe(e, DIR_CLUSTER_LOW);
    };
    auto setCluster = [](uint8_t* e, uint32_t c) {
        WriteLe(e, DIR_CLUSTER_HIGH, uint16_t(c >> 16));
        WriteLe(e, DIR_CLUSTER_LOW, uint16_t(c));
    };
    uint8_t *longNames = nullptr, *data = nullptr;
    for (uint8_t* e = cluster(2); e < cluster(3); e += 32) {
        if (std::memcmp(e, "LONGNA~1   ", 11) == 0) longNames = e;
        if (std::memcmp(e, "DATA       ", 11) == 0) data = e;
    }
    ASSERT_TRUE(longNames && data);
    const uint32_t a = entryCluster(longNames), b = entryCluster(data);
    ASSERT_EQ(a, 32u);
    ASSERT_EQ(b, 51u);
    for (uint8_t* e : {longNames, data}) {
        WriteLe<uint8_t>(e, DIR_ATTRIBUTES, 0x20);  // an empty file: start 0, never listed
        setCluster(e, 0);
    }
    setCluster(cluster(a) + 32, b);  // a's ".."
    uint8_t* slot = cluster(b);
    while (slot < cluster(b + 1) - 32 && slot[0] != 0) slot += 32;
    ASSERT_TRUE(slot[0] == 0 && slot[32] == 0);
    std::memcpy(slot, "MOVED      ", 11);
    WriteLe(slot, DIR_ATTRIBUTES, FAT_ATTR_DIRECTORY);
    setCluster(slot, a);
    const std::string path = MakeTempDir() + "/orphan.img";
    ASSERT_TRUE(WriteWholeFile(path, bytes));

    SweptDisk disk(path);
    const uint32_t fat = disk.Volume("Fat32 ");
    ASSERT_NE(fat, 0u);
    const uint32_t root = disk.tree.ChildAt(fat, 0);
    EXPECT_EQ(disk.Folder(root, "Long Names"), 0u);
    EXPECT_EQ(disk.Folder(root, "Data"), 0u);
    const uint32_t orphan = disk.Folder(root, "Dir 32");
    const uint32_t parent = disk.Folder(root, "Dir 51");
    ASSERT_NE(orphan, 0u);
    ASSERT_NE(parent, 0u);
    EXPECT_TRUE(disk.HasFile(parent, "odd_size.dat"));
    const uint32_t moved = disk.Folder(parent, "MOVED");
    ASSERT_NE(moved, 0u);
    size_t names = 0;
    for (const ManifestEntry& e : LoadManifest("fat32.manifest")) {
        if (e.path.rfind("Long Names/", 0) != 0) continue;
        ++names;
        EXPECT_TRUE(disk.HasFile(orphan, e.path.substr(11))) << e.path;
        EXPECT_TRUE(disk.HasFile(moved, e.path.substr(11))) << e.path;
    }
    EXPECT_GT(names, 0u);
}

// exfat.img: the deleted folder OrphanParent/Orphaned (cluster 307) is named by no entry (its slot went to another
// file); it is listed as "DIR 307" under ROOT (the volume is sound: read as Undelete reads it), deleted, with its
// files.
TEST(FinishLostVolumes, AnExfatOrphanFolderIsListedAsDirUnderRoot) {
    SweptDisk disk(FixturePath("exfat.img"));
    const uint32_t exfat = disk.Volume("Exfat ");
    ASSERT_NE(exfat, 0u) << ::testing::PrintToString(disk.VolumeNames());
    const uint32_t orphan = disk.Folder(disk.tree.ChildAt(exfat, 0), "DIR 307");
    ASSERT_NE(orphan, 0u);
    EXPECT_EQ(disk.tree.Record(orphan)->state, STATE_DELETED_FOLDER);
    EXPECT_TRUE(disk.HasFile(orphan, "x.txt"));
    EXPECT_TRUE(disk.HasFile(orphan, "y.bin"));
}

// Every file below node as "folders/name size first-cluster", in the tree's order.
void ListFiles(const ResultsStore& tree, uint32_t node, const std::string& path, std::vector<std::string>* out) {
    for (uint32_t i = 0; i < tree.FileCount(node); ++i) {
        const ListedFile f = tree.File(node, i);
        out->push_back(path + f->name + " " + std::to_string(f->size) + " " + std::to_string(f->start));
    }
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i) {
        const uint32_t child = tree.ChildAt(node, i);
        ListFiles(tree, child, path + tree.Record(child)->name + "/", out);
    }
}

// exfat_gone_folders.img, held in memory (no hole to pass over): the later listing clusters of its removed folders
// are free, and only the walk's orphan pass over the free clusters finds them. It takes the folder heads the sweep
// kept of the clusters the sweep read, so that the disk is read once, and reads from the device the clusters the
// sweep did not cover (a range that ends before GONE_B's later clusters 217 to 223, one that starts past GONE_A's
// clusters 7, 35 and 62) and those whose heads came past the cap; the same volume laid in 1 MiB past 4 GiB of a
// sparse disk swept from 4 GiB on. Each lists the files a sweep of the image file lists, every file of the manifest
// among them under its whole name. (Reads of 256 sectors: the first read of 4 MiB would reach past the range's end.)
TEST(FinishLostVolumes, TheOrphanPassReadsOnlyTheFreeClustersTheSweepDidNotRead) {
    const std::vector<uint8_t> image = ReadWholeFile(FixturePath("exfat_gone_folders.img"));
    ASSERT_GT(image.size(), 1u << 20);
    const uint64_t heap = Le32(image.data() + EXFAT_HEAP_OFFSET);
    const uint64_t spc = uint64_t(1) << image[EXFAT_SECTORS_PER_CLUSTER_SHIFT.offset];
    const auto sectorOf = [&](uint64_t cluster) { return heap + (cluster - 2) * spc; };
    const auto listing = [](const SweptDisk& disk) {
        std::vector<std::string> files;
        const uint32_t exfat = disk.Volume("Exfat ");
        if (exfat) ListFiles(disk.tree, exfat, "", &files);
        return files;
    };
    std::vector<std::string> expected;
    {
        SweptDisk disk(FixturePath("exfat_gone_folders.img"));
        expected = listing(disk);
    }
    size_t named = 0;
    for (const ManifestEntry& e : LoadManifest("exfat_gone_folders.manifest")) {
        const std::string tail = "/" + e.path.substr(e.path.rfind('/') + 1) + " " + std::to_string(e.size) + " ";
        named += std::any_of(expected.begin(), expected.end(),
                             [&](const std::string& f) { return f.find(tail) != std::string::npos; });
    }
    EXPECT_EQ(named, 410u);  // each under its whole name

    constexpr uint64_t FAR = (4ull << 30) + (1 << 20);  // where the volume lies on the sparse disk
    const std::string far = MakeDiskImage(FAR + image.size(), {{"exfat_gone_folders.img", FAR, 0}});
    ASSERT_FALSE(far.empty());
    struct Case {
        const char* what;
        std::shared_ptr<Device> device;
        uint64_t first, last;
        uint64_t headCap, sectorsPerRead;
        uint64_t mostRead;  // bytes; 0: not looked at
    };
    const uint64_t once = image.size() + image.size() / 16;
    const Case cases[] = {
        {"the whole disk", Device::FromMemory(image), 0, ~uint64_t(0), 0, 0, once},
        {"a cap of one head", Device::FromMemory(image), 0, ~uint64_t(0), 512, 0, 0},
        {"a range that ends before cluster 217", Device::FromMemory(image), 0, sectorOf(217) - 1, 0, 256, once},
        {"a range that starts at cluster 100", Device::FromMemory(image), sectorOf(100), ~uint64_t(0), 0, 256, once},
        // The disk's first 512 KiB, the 1 MiB of zeros before the volume and the volume.
        {"a volume past 4 GiB", Device::Open(far), (4ull << 30) / 512, ~uint64_t(0), 0, 256, once + (3 << 19)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.device);
        FullScanOptions options;
        options.sweptHeadBytes = c.headCap;
        options.sectorsPerRead = c.sectorsPerRead;
        SweptDisk disk(c.device, c.first, c.last, options);
        EXPECT_EQ(listing(disk), expected);
        if (c.mostRead) {
            EXPECT_LE(c.device->BytesRead(), c.mostRead);
        }
    }
    std::filesystem::remove_all(std::filesystem::path(far).parent_path());
}

// The file at path (folders joined by "/") below folder node, or null.
ListedFile FileAt(const SweptDisk& disk, uint32_t node, const std::string& path) {
    size_t from = 0;
    for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        node = disk.Folder(node, path.substr(from, slash - from));
        if (node == 0) return {};
    }
    for (uint32_t i = 0; i < disk.tree.FileCount(node); ++i)
        if (disk.tree.File(node, i)->name == path.substr(from)) return disk.tree.File(node, i);
    return {};
}

// exfat.img alone and inside mbr_disk.img: "Three Hundred" (300 files) spans eight clusters of its FAT chain, the
// sweep finding runs at only some of them. The found volume's FAT gives each live directory its own clusters, so
// every file with data is listed in place (the deleted folder OrphanParent/Orphaned, which no entry names, is "DIR
// 307") and reads back byte-identical where its data is intact; empty files are not listed, and no cluster of a
// directory becomes an orphan folder of its own.
TEST(FinishLostVolumes, ExfatDirectoriesFollowTheirOwnClusters) {
    for (const char* image : {"exfat.img", "mbr_disk.img"}) {
        SCOPED_TRACE(image);
        SweptDisk disk(FixturePath(image));
        const uint32_t exfat = disk.Volume("Exfat ");
        ASSERT_NE(exfat, 0u) << ::testing::PrintToString(disk.VolumeNames());
        const uint32_t root = disk.tree.ChildAt(exfat, 0);
        ASSERT_EQ(RestoreVolumeOfItem(disk.ctx, disk.tree, root), 0u);
        size_t listed = 0, identical = 0;
        for (const ManifestEntry& e : LoadManifest("exfat.manifest")) {
            std::string path = e.path;
            if (path.rfind("OrphanParent/Orphaned/", 0) == 0) path = "DIR 307/" + path.substr(22);
            const ListedFile file = FileAt(disk, root, path);
            if (e.size == 0) {
                EXPECT_EQ(file, nullptr) << path;
                continue;
            }
            ASSERT_NE(file, nullptr) << path;
            ++listed;
            EXPECT_EQ(file->size, e.size) << path;
            if (!e.intact) continue;
            std::vector<uint8_t> bytes;
            ASSERT_EQ(ReadFoundFile(disk.ctx, *file, &bytes), WriteOutcome::COMPLETE) << path;
            EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), e.sha256) << path;
            ++identical;
        }
        EXPECT_GT(identical, 300u);
        const uint32_t three = disk.Folder(root, "Three Hundred");
        ASSERT_NE(three, 0u);
        EXPECT_EQ(disk.tree.FileCount(three), 300u);
        for (uint32_t i = 0; i < disk.tree.ChildCount(root); ++i) {
            const std::string name = disk.tree.Record(disk.tree.ChildAt(root, i))->name;
            if (name.rfind("Dir ", 0) == 0 || name.rfind("DIR ", 0) == 0) {
                EXPECT_EQ(name, "DIR 307");
            }
        }
    }
}

// exfat.img with the FAT chain of "Three Hundred" bent at its last cluster (back to its first cluster, onto
// itself, past the volume's end) and its stream entry's length zeroed, so that only the chain bounds the walk:
// each walk ends, and the folder lists its 300 files once each.
TEST(FinishLostVolumes, ExfatChainLoopsAndStrayLinksEnd) {
    const std::vector<uint8_t> image = ReadWholeFile(FixturePath("exfat.img"));
    ASSERT_GT(image.size(), 512u);
    const uint8_t* boot = image.data();
    const uint64_t fatAt = uint64_t(ReadLe(boot, EXFAT_FAT_OFFSET)) * 512, heap = ReadLe(boot, EXFAT_HEAP_OFFSET);
    const uint64_t clusterCount = ReadLe(boot, EXFAT_CLUSTER_COUNT), root = ReadLe(boot, EXFAT_ROOT_CLUSTER);
    const uint64_t spc = uint64_t(1) << ReadLe(boot, EXFAT_SECTORS_PER_CLUSTER_SHIFT);
    ASSERT_EQ(ReadLe(boot, EXFAT_BYTES_PER_SECTOR_SHIFT), 9);
    auto clusterAt = [&](uint64_t c) { return (heap + (c - 2) * spc) * 512; };
    // The stream entry of "Three Hundred" in the root's first cluster: the folder with the longest chain.
    uint64_t stream = 0, first = 0, last = 0, length = 0;
    for (uint64_t at = clusterAt(root); at < clusterAt(root) + spc * 512; at += 32) {
        if (image[at] != 0xC0) continue;
        uint64_t c = Le32(image.data() + at + 0x14), n = 1;
        while (Le32(image.data() + fatAt + 4 * c) >= 2 && Le32(image.data() + fatAt + 4 * c) < 0xFFFFFFF0 && n < 100) {
            c = Le32(image.data() + fatAt + 4 * c);
            ++n;
        }
        if (n > length) {
            stream = at;
            first = Le32(image.data() + at + 0x14);
            last = c;
            length = n;
        }
    }
    ASSERT_EQ(length, 8u);
    for (const uint64_t next : {first, last, clusterCount + 100}) {
        std::vector<uint8_t> bent = image;
        PutLe32(bent.data() + fatAt + 4 * last, uint32_t(next));
        std::memset(bent.data() + stream + 0x08, 0, 8);  // ValidDataLength
        std::memset(bent.data() + stream + 0x18, 0, 8);  // DataLength
        const std::string path = MakeTempDir() + "/bent.img";
        ASSERT_TRUE(WriteWholeFile(path, bent));
        SweptDisk disk(path);
        const uint32_t exfat = disk.Volume("Exfat ");
        ASSERT_NE(exfat, 0u) << next;
        const uint32_t three = disk.Folder(disk.tree.ChildAt(exfat, 0), "Three Hundred");
        ASSERT_NE(three, 0u) << next;
        EXPECT_EQ(disk.tree.FileCount(three), 300u) << next;
    }
}

// A volume lost under mkntfs -Q is rebuilt from its directories; its files are read for the preview through the
// volume the tree keeps, as any found volume's. The rebuilt volume has no FAT: the empty one that stands in for it
// says so (a live FAT32 file goes on in the next cluster), and the exFAT table holds one entry per cluster. A file
// whose one run would reach another file's cluster is not read.
TEST(FinishLostVolumes, RebuiltVolumesFilesReadForThePreview) {
    struct Case {
        const char* image;
        const char* volume;
        std::vector<std::string> folders;
        const char* file;
        const char* manifestPath;
        const char* manifest;
        uint32_t keep1;    // Hole/keep_1.bin's first cluster
        uint32_t deleted;  // a deleted entry's first cluster, which another file may hold since; 0: none
    };
    const Case cases[] = {
        {"lost_fat32_ntfs.img",
         "Fat32 ",
         {"Docs", "Inner", "Deep"},
         "deep_03.txt",
         "Docs/Inner/Deep/deep_03.txt",
         "lost_fat32_ntfs.manifest",
         1419,
         1434},  // the deleted gap_2.bin, whose clusters Hole/fragmented.bin took
        {"lost_exfat_ntfs.img",
         "Exfat ",
         {"Delta"},
         "large.bin",
         "Delta/large.bin",
         "lost_exfat_ntfs.manifest",
         149,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        SweptDisk disk(FixturePath(c.image));
        const uint32_t volume = disk.Volume(c.volume);
        ASSERT_NE(volume, 0u) << ::testing::PrintToString(disk.VolumeNames());
        EXPECT_EQ(disk.tree.Record(volume)->name, c.volume);  // rebuilt: no size in its name
        const std::shared_ptr<VolumeRecord> saved = disk.tree.Volume(volume);
        ASSERT_TRUE(saved && saved->allocTable);
        EXPECT_TRUE(saved->allocTable->fatUnknown);
        EXPECT_EQ(saved->allocTable->fat.size(), saved->unitCount);
        EXPECT_EQ(saved->allocTableBytes, saved->unitCount * 4);
        // The clusters known to be some file's or folder's: sorted, each once; a deleted entry's not among them.
        const std::vector<uint32_t>& known = saved->allocTable->knownStarts;
        EXPECT_TRUE(std::adjacent_find(known.begin(), known.end(), std::greater_equal<uint32_t>()) == known.end());
        EXPECT_TRUE(std::binary_search(known.begin(), known.end(), c.keep1));
        if (c.deleted) EXPECT_FALSE(std::binary_search(known.begin(), known.end(), c.deleted));

        uint32_t folder = disk.tree.ChildAt(volume, 0);
        for (const std::string& name : c.folders) folder = disk.Folder(folder, name);
        ASSERT_NE(folder, 0u);
        ListedFile file;
        for (uint32_t i = 0; i < disk.tree.FileCount(folder); ++i)
            if (disk.tree.File(folder, i)->name == c.file) file = disk.tree.File(folder, i);
        ASSERT_NE(file, nullptr);
        std::string want;
        for (const ManifestEntry& e : LoadManifest(c.manifest))
            if (e.path == c.manifestPath) want = e.sha256;

        ASSERT_EQ(RestoreVolumeOfItem(disk.ctx, disk.tree, folder), 0u);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(ReadFoundFile(disk.ctx, *file, &bytes), WriteOutcome::COMPLETE);
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), want);

        // Hole/fragmented.bin read as one run would go on into Hole/keep_1.bin's first cluster: the preview refuses
        // it rather than show another file's bytes as its own.
        const uint32_t hole = disk.Folder(disk.tree.ChildAt(volume, 0), "Hole");
        ASSERT_NE(hole, 0u);
        ListedFile fragmented;
        for (uint32_t i = 0; i < disk.tree.FileCount(hole); ++i)
            if (disk.tree.File(hole, i)->name == "fragmented.bin") fragmented = disk.tree.File(hole, i);
        ASSERT_NE(fragmented, nullptr);
        ASSERT_EQ(RestoreVolumeOfItem(disk.ctx, disk.tree, hole), 0u);
        EXPECT_NE(ReadFoundFile(disk.ctx, *fragmented, &bytes), WriteOutcome::COMPLETE);
    }
}

}  // namespace
