#include "deepscan/fullscan/lost_volume_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ntfs/tree_builder.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace {

FoundMftRecord Record(uint64_t number, uint64_t parent, uint8_t kind, uint8_t nameClass = MFT_NAME_OTHER) {
    FoundMftRecord r;
    r.sector = 4096 + 2 * number;
    r.recordNumber = number;
    r.parent = parent;
    r.kind = kind;
    r.nameClass = nameClass;
    return r;
}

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
    found.AddMftRecord(Record(50, 999, KIND_FILE), "orphan.txt");
    // Record and parent numbers near the top of their range: a table up to them would take gigabytes.
    found.AddMftRecord(Record(0x0FFFFFFF, 0x0FFFFFFE, KIND_FILE), "stray.bin");

    LostVolume v;
    v.kind = LOST_NTFS_FOUND;
    v.drive.device.handle = Device::Open(MakeDiskImage(1 << 30, {}));
    v.drive.device.size = 1 << 30;
    v.drive.partition.firstSector = 2048;
    v.drive.partition.sectorCount = (1ull << 31) / 512;
    v.drive.bootParams[0x0D - 0x0B] = 8;
    v.claimed = {0, 1, 2, 3, 4};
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
    EXPECT_EQ(folders[1], NTFS_PLACEHOLDER_NAME);
    EXPECT_EQ(folders[2], NTFS_PLACEHOLDER_NAME);  // one per missing parent
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 0)), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 1)), (std::vector<std::string>{"orphan.txt"}));
    EXPECT_EQ(FileNames(tree, tree.ChildAt(root, 2)), (std::vector<std::string>{"stray.bin"}));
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
    v.drive.partition.sectorCount = 1000;
    v.claimed = {0};
    v.highest = 40;
    ASSERT_EQ(BuildFoundNtfsTree(v, found, tree, ctx), 0u);
    EXPECT_EQ(tree.Record(tree.ChildAt(top, 0))->name, "NTFS ");
    EXPECT_EQ(FolderNames(tree, tree.ChildAt(tree.ChildAt(top, 0), 0)), (std::vector<std::string>{"docs"}));
}

}  // namespace
