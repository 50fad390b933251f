/*
 * Tests how the lost-volume tree builders turn found NTFS records and FAT32 directory runs into a
 * results tree. Each test adds a results root first, so the built volume is child 0 of that top
 * node and its ROOT is child 0 of the volume. The NTFS tests hang claimed records under their
 * parent numbers, check the volume's name and unit count, and check that missing parents get
 * placeholder folders. The FAT32 tests describe a rebuilt volume's geometry by hand, lay directory
 * runs at the sectors that geometry gives, and check where orphans and grafted folders land.
 */
#include "deepscan/fullscan/lost_volume_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace {

// Records sit two 512-byte sectors apart from sector 4096, so record 40 lies at 4176; cluster size
// is left at its default.
FoundMftRecord Record(uint64_t number, uint64_t parent, uint8_t kind, uint8_t nameClass = MFT_NAME_OTHER) {
    FoundMftRecord r;
    r.sector = 4096 + 2 * number;
    r.recordNumber = number;
    r.parent = parent;
    r.kind = kind;
    r.nameClass = nameClass;
    return r;
}

// Child folders in the order the tree stores them; the tests compare against that order.
std::vector<std::string> FolderNames(const ResultsStore& tree, uint32_t node) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i) out.push_back(tree.Record(tree.ChildAt(node, i))->name);
    return out;
}

std::vector<std::string> FileNames(const ResultsStore& tree, uint32_t node) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < tree.FileCount(node); ++i) out.push_back(tree.File(node, i)->name);
    return out;
}

TEST(BuildFoundNtfsTree, HangsRecordsByParentWithCompactTables) {
    ScanContext ctx;
    ResultsStore tree;
    FileRecord results;
    results.kind = KIND_RESULTS_ROOT;
    results.name = "results";
    const uint32_t top = tree.AddTopLevel(results);

    FoundRecords found;
    found.AddMftRecord(Record(0, 4, KIND_FILE, MFT_NAME_MFT), "$MFT");
    found.AddMftRecord(Record(41, 40, KIND_FILE), "a.txt");  // before its folder: placed after it all the same
    found.AddMftRecord(Record(40, 5, KIND_FOLDER), "docs");
    // No record numbered 999 is found, so this file has no real folder to go under.
    found.AddMftRecord(Record(50, 999, KIND_FILE), "orphan.txt");
    // Record and parent numbers near the top of their range: a table up to them would take gigabytes.
    found.AddMftRecord(Record(0x0FFFFFFF, 0x0FFFFFFE, KIND_FILE), "stray.bin");

    LostVolume v;
    v.kind = LOST_NTFS_FOUND;
    v.drive.device.handle = Device::Open(MakeDiskImage(1 << 30, {}));
    v.drive.device.size = 1 << 30;
    v.drive.partition.firstSector = 2048;
    // 2^31 / 512 = 4,194,304 sectors, the 2 GiB the volume name shows, though the image behind it
    // is 1 GiB.
    v.drive.partition.sectorCount = (1ull << 31) / 512;
    v.drive.bootParams[0x0D - 0x0B] = 8;
    // Indexes into found.mftRecords, the five records above; the build empties this list.
    v.claimed = {0, 1, 2, 3, 4};
    // The unit count becomes this highest number plus one, 0x10000000.
    v.highest = 0x0FFFFFFF;

    ASSERT_EQ(BuildFoundNtfsTree(v, found, tree, ctx), 0u);
    EXPECT_TRUE(v.claimed.empty());
    ASSERT_EQ(tree.ChildCount(top), 1u);
    const uint32_t volume = tree.ChildAt(top, 0);
    EXPECT_EQ(tree.Record(volume)->name, "NTFS       2.00 GB");
    ASSERT_NE(tree.Volume(volume), nullptr);
    EXPECT_EQ(tree.Volume(volume)->unitCount, 0x10000000u);
    const uint32_t root = tree.ChildAt(volume, 0);
    EXPECT_EQ(tree.Record(root)->name, "ROOT");
    EXPECT_EQ(FileNames(tree, root), (std::vector<std::string>{"$MFT"}));
    const auto folders = FolderNames(tree, root);
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], "docs");
    // Placeholders follow the real folder: one for parent 999 holding orphan.txt, one for
    // 0x0FFFFFFE holding stray.bin.
    EXPECT_EQ(folders[1], NTFS_PLACEHOLDER_NAME);
    EXPECT_EQ(folders[2], NTFS_PLACEHOLDER_NAME);  // one per missing parent
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 0)), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 1)), (std::vector<std::string>{"orphan.txt"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 2)), (std::vector<std::string>{"stray.bin"}));
}

TEST(BuildFoundNtfsTree, AFolderChainThousandsDeepIsPlaced) {
    constexpr uint32_t DEPTH = 5000, FIRST = 100;
    ScanContext ctx;
    ResultsStore tree;
    FileRecord results;
    results.kind = KIND_RESULTS_ROOT;
    const uint32_t top = tree.AddTopLevel(results);
    FoundRecords found;
    LostVolume v;
    v.kind = LOST_NTFS_REBUILT;
    v.drive.partition.sectorCount = 1000;
    // Deepest first, so every folder is met before its parent is placed.
    for (uint32_t k = DEPTH; k-- > 0;) {
        // Record FIRST + k hangs under FIRST + k - 1, and d0 hangs under root record 5, so the
        // chain is d0 to d4999.
        found.AddMftRecord(Record(FIRST + k, k == 0 ? 5 : FIRST + k - 1, KIND_FOLDER), "d" + std::to_string(k));
        v.claimed.push_back(uint32_t(found.mftRecords.size() - 1));
    }
    v.highest = FIRST + DEPTH;
    ASSERT_EQ(BuildFoundNtfsTree(v, found, tree, ctx), 0u);
    // Starts at ROOT, so the 5,000 steps down end at d4999.
    uint32_t node = tree.ChildAt(tree.ChildAt(top, 0), 0);
    uint32_t depth = 0;
    while (tree.ChildCount(node) > 0) {
        node = tree.ChildAt(node, 0);
        ++depth;
    }
    EXPECT_EQ(depth, DEPTH);
    EXPECT_EQ(tree.Record(node)->name, "d" + std::to_string(DEPTH - 1));
}

TEST(BuildFoundNtfsTree, ARebuiltVolumeIsNamedWithoutSize) {
    ScanContext ctx;
    ResultsStore tree;
    FileRecord results;
    results.kind = KIND_RESULTS_ROOT;
    const uint32_t top = tree.AddTopLevel(results);
    FoundRecords found;
    found.AddMftRecord(Record(40, 5, KIND_FOLDER), "docs");
    LostVolume v;
    v.kind = LOST_NTFS_REBUILT;
    // The volume has a sector count, yet the name checked below carries no size.
    v.drive.partition.sectorCount = 1000;
    v.claimed = {0};
    v.highest = 40;
    ASSERT_EQ(BuildFoundNtfsTree(v, found, tree, ctx), 0u);
    EXPECT_EQ(tree.Record(tree.ChildAt(top, 0))->name, "NTFS ");
    EXPECT_EQ(FolderNames(tree, tree.ChildAt(tree.ChildAt(top, 0), 0)), (std::vector<std::string>{"docs"}));
}

}  // namespace

namespace {

// A FAT short entry.
void PutEntry(std::vector<uint8_t>& dir, size_t index, const char* name11, uint8_t attr, uint32_t cluster,
              uint32_t size = 0) {
    // Each short entry is 32 bytes, so index i starts at byte 32 * i.
    uint8_t* e = dir.data() + 32 * index;
    std::memcpy(e, name11, 11);
    WriteLe(e, DIR_ATTRIBUTES, attr);
    // Splits the cluster over two 16-bit fields: 0x7FFFFFF gives high 0x7FF and low 0xFFFF.
    WriteLe(e, DIR_CLUSTER_HIGH, uint16_t(cluster >> 16));
    WriteLe(e, DIR_CLUSTER_LOW, uint16_t(cluster));
    WriteLe(e, DIR_FILE_SIZE, size);
    WriteLe<uint16_t>(e, DIR_WRITE_DATE, 0x21);  // 1980-01-01
}

// A directory run of cluster c under parent p with the given entries after "." and "..".
struct Dir {
    // The parent is the cluster the ".." entry names; the tests use 0 for directories that should
    // show at ROOT.
    uint32_t cluster, parent;
    std::vector<std::tuple<const char*, uint8_t, uint32_t, uint32_t>> entries;
};

// Spans the whole device: a 16 MiB image gives 32,768 sectors.
LostVolume RebuiltFat32(const DeviceRecord& device) {
    LostVolume v;
    v.kind = LOST_FAT32_REBUILT;
    v.drive.device = device;
    v.drive.partition.sectorCount = device.size / 512;
    // bootParams holds the boot sector from NTFS_FAT_PARAMS_OFFSET on, so shifting the pointer
    // back lets the BPB offsets, which count from the sector's start, be written as they stand.
    uint8_t* b = v.drive.bootParams.data() - NTFS_FAT_PARAMS_OFFSET;
    WriteLe<uint16_t>(b, BPB_BYTES_PER_SECTOR, 512);
    WriteLe<uint8_t>(b, BPB_SECTORS_PER_CLUSTER, 1);
    WriteLe<uint16_t>(b, BPB_RESERVED_SECTORS, 32);
    WriteLe<uint8_t>(b, BPB_FAT_COUNT, 1);
    // 128 sectors of 4-byte entries give 128 * 128 = 16,384 cluster entries.
    WriteLe<uint32_t>(b, FAT32_FAT_SIZE, 128);  // 16,384 clusters
    WriteLe<uint32_t>(b, FAT32_ROOT_CLUSTER, 2);
    return v;
}

// Mirrors the layout above: 32 reserved sectors, one FAT of 128, then one sector a cluster from
// cluster 2, so cluster 7 lies at 165.
uint64_t FatClusterToOffsetForTest(uint64_t c) {
    return 32 + 128 + (c - 2);
}

void AddDirs(FoundRecords& found, LostVolume& v, const std::vector<Dir>& dirs) {
    for (const Dir& d : dirs) {
        // Room for "." and ".." plus the given entries.
        std::vector<uint8_t> bytes(32 * (2 + d.entries.size()));
        PutEntry(bytes, 0, ".          ", 0x10, d.cluster);
        PutEntry(bytes, 1, "..         ", 0x10, d.parent);
        for (size_t i = 0; i < d.entries.size(); ++i) {
            auto [name, attr, cluster, size] = d.entries[i];
            PutEntry(bytes, 2 + i, name, attr, cluster, size);
        }
        FoundDirRun run;
        run.firstSector = FatClusterToOffsetForTest(d.cluster);
        run.cluster = d.cluster;
        run.parentCluster = d.parent;
        run.entryCount = uint32_t(bytes.size() / 32);
        run.byteLength = uint32_t(bytes.size());
        ASSERT_TRUE(found.AddFatRun(run, bytes));
        // Claims the run by its index, the form BuildFoundFat32Tree reads from v.claimed.
        v.claimed.push_back(uint32_t(found.fatRuns.size() - 1));
        // Tracks the largest cluster any "." or ".." names; the stray test raises it to 0x7FFFFFF.
        v.highest = std::max<uint64_t>({v.highest, d.cluster, d.parent});
    }
}

struct Fat32TreeTest : ::testing::Test {
    ScanContext ctx;
    ResultsStore tree;
    FoundRecords found;
    DeviceRecord device;
    uint32_t top = 0;
    void SetUp() override {
        FileRecord results;
        results.kind = KIND_RESULTS_ROOT;
        top = tree.AddTopLevel(results);
        // A blank 16 MiB image gives the volume a device to read.
        device.handle = Device::Open(MakeDiskImage(16 << 20, {}));
        device.size = 16 << 20;
    }
    // ROOT is the first child of the volume node, itself the first child of the results root.
    uint32_t Root() { return tree.ChildAt(tree.ChildAt(top, 0), 0); }
};

TEST_F(Fat32TreeTest, ListsFoldersInPlaceAndOrphansAsDirWithoutEmptyFiles) {
    LostVolume v = RebuiltFat32(device);
    // Checks that the engine maps clusters the way this test lays its runs.
    ASSERT_EQ(FatClusterToOffset(v, 7), FatClusterToOffsetForTest(7));
    AddDirs(found, v,
            {{3, 0, {{"DOCS       ", 0x10, 5, 0}, {"A       TXT", 0x20, 9, 100}, {"EMPTY   TXT", 0x20, 0, 0}}},
             {5, 3, {{"B       TXT", 0x20, 11, 200}}},
             {1234, 77, {{"C       TXT", 0x20, 13, 300}}}});
    ASSERT_EQ(BuildFoundFat32Tree(tree, v, found, ctx), 0u);
    EXPECT_EQ(tree.Record(tree.ChildAt(top, 0))->name, "Fat32 ");
    const uint32_t root = Root();
    // Cluster 3 names parent 0 and cluster 1234 names parent 77, which has no run; both show at
    // ROOT, while cluster 5 goes under the DOCS entry of cluster 3.
    EXPECT_EQ(FolderNames(tree, root), (std::vector<std::string>{"Dir 3", "Dir 1234"}));
    const uint32_t dir3 = tree.ChildAt(root, 0);
    EXPECT_EQ(FileNames(tree, dir3), (std::vector<std::string>{"A.TXT"}));  // the empty file is not listed
    EXPECT_EQ(FolderNames(tree, dir3), (std::vector<std::string>{"DOCS"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(dir3, 0)), (std::vector<std::string>{"B.TXT"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 1)), (std::vector<std::string>{"C.TXT"}));
    // On a rebuilt volume's empty FAT every directory reached from no parent shows as deleted.
    EXPECT_EQ(tree.Record(dir3)->state, STATE_DELETED_FOLDER);
}

TEST_F(Fat32TreeTest, ADirectoryChainThousandsDeepIsWalked) {
    constexpr uint32_t DEPTH = 5000;
    LostVolume v = RebuiltFat32(device);
    std::vector<Dir> dirs;
    // Clusters 3 to 5002 each hold a SUB entry naming the next cluster; the last names 5003, which
    // has no run.
    for (uint32_t c = 3; c < 3 + DEPTH; ++c) dirs.push_back({c, c == 3 ? 0 : c - 1, {{"SUB        ", 0x10, c + 1, 0}}});
    AddDirs(found, v, dirs);
    ASSERT_EQ(BuildFoundFat32Tree(tree, v, found, ctx), 0u);
    uint32_t node = Root();
    ASSERT_EQ(FolderNames(tree, node).size(), 1u);
    node = tree.ChildAt(node, 0);
    EXPECT_EQ(tree.Record(node)->name, "Dir 3");
    // Counted from Dir 3, 5,000 steps reach the SUB entry naming cluster 5003, so an entry whose
    // cluster has no run still shows as a folder.
    uint32_t depth = 0;
    while (tree.ChildCount(node) > 0) {
        node = tree.ChildAt(node, 0);
        ++depth;
    }
    EXPECT_EQ(depth, DEPTH);
}

TEST_F(Fat32TreeTest, AnOrphanIsGraftedUnderTheEntryThatNamesIt) {
    LostVolume v = RebuiltFat32(device);
    // Cluster 4 comes first in cluster order, before its parent 30 has placed the entry naming it.
    AddDirs(found, v, {{4, 30, {{"D       TXT", 0x20, 9, 100}}}, {30, 0, {{"X          ", 0x10, 4, 0}}}});
    ASSERT_EQ(BuildFoundFat32Tree(tree, v, found, ctx), 0u);
    const uint32_t root = Root();
    // The orphan keeps its place under ROOT (a duplicate, by design), and X shows the same files.
    EXPECT_EQ(FolderNames(tree, root), (std::vector<std::string>{"Dir 4", "Dir 30"}));
    // X is the folder under Dir 30 that names cluster 4, and it shows cluster 4's files.
    const uint32_t x = tree.ChildAt(tree.ChildAt(root, 1), 0);
    EXPECT_EQ(tree.Record(x)->name, "X");
    EXPECT_EQ(FileNames(tree, x), (std::vector<std::string>{"D.TXT"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 0)), (std::vector<std::string>{"D.TXT"}));
}

TEST_F(Fat32TreeTest, AStrayDotClusterCostsNoTable) {
    LostVolume v = RebuiltFat32(device);
    // Far beyond the 16,384 clusters the FAT holds, and AddDirs raises v.highest to it.
    AddDirs(found, v, {{0x7FFFFFF, 0, {{"A       TXT", 0x20, 9, 100}}}});
    ASSERT_EQ(BuildFoundFat32Tree(tree, v, found, ctx), 0u);
    EXPECT_EQ(tree.ChildCount(Root()), 0u);  // beyond the FAT: the run is dropped
}

}  // namespace
