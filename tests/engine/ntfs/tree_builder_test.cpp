// The NTFS tree over synthetic MFTs: parents, placeholders, cycles, deep chains, unreadable MFT sectors and MFTs
// that cannot be right.
#include "engine/ntfs/tree_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/ntfs/mft_search.h"
#include "tests/engine/ntfs/ntfs_builder.h"
#include "tests/engine/ntfs/ntfs_tree_util.h"

namespace {

using namespace ntfs_test;

constexpr int SLOT = 30;
const std::string LOST = std::string(NTFS_PLACEHOLDER_NAME) + "/";

std::vector<uint8_t> Folder(uint32_t n, uint64_t parent, const std::string& name, uint16_t flags = 3) {
    return RecordBuilder(n, flags).StandardInformation().FileName(parent, name, 1, true).Finish();
}
std::vector<uint8_t> File(uint32_t n, uint64_t parent, const std::string& name, uint16_t flags = 1) {
    return RecordBuilder(n, flags).StandardInformation().FileName(parent, name).Attribute(0x80, Utf16(name)).Finish();
}

std::vector<std::string> Paths(const BuiltTree& t, bool withSystem = false) {
    std::vector<std::string> out;
    for (const auto& [path, e] : t.entries)
        if (withSystem || path[0] != '$') out.push_back(path);
    return out;
}

TEST(NtfsTree, PlacesRecordsUnderTheirParentsAndMissingParentsInOnePlaceholder) {
    Volume v;
    v.records.resize(32);
    v.records[5] = Folder(5, 5, ".");
    v.records[16] = Folder(16, 5, "A");
    v.records[17] = File(17, 16, "a1.txt");
    v.records[18] = Folder(18, 5, "Gone", 2);   // deleted folder
    v.records[19] = File(19, 18, "g1.txt", 0);  // deleted file in it
    v.records[20] = File(20, 30, "lost1.txt");  // record 30 is empty
    v.records[21] = File(21, 30, "lost2.txt", 0);
    v.records[22] = File(22, 5, "");        // an empty name
    v.records[23] = Folder(23, 31, "Sub");  // its parent record 31 is a file: a reused record
    v.records[31] = File(31, 5, "reuser.txt");
    v.records[24] = File(24, 23, "in_sub.txt");
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(ctx.g_unitCount.load(), 32u);
    const std::vector<std::string> expect = {"A/",
                                             "A/a1.txt",
                                             "Gone/",
                                             "Gone/g1.txt",
                                             LOST,
                                             LOST + "Sub/",
                                             LOST + "Sub/in_sub.txt",
                                             LOST + "lost1.txt",
                                             LOST + "lost2.txt",
                                             "ScanFile22",
                                             "reuser.txt"};
    EXPECT_EQ(Paths(t), expect);
    EXPECT_EQ(t.entries["$MFT"].kind, KIND_FILE);
    EXPECT_EQ(t.entries["Gone/"].state, STATE_DELETED_FOLDER);
    EXPECT_EQ(t.entries["Gone/g1.txt"].state, STATE_DELETED_FILE);
    EXPECT_EQ(t.entries["A/a1.txt"].state, STATE_LIVE);
    EXPECT_EQ(t.entries["A/a1.txt"].size, 12u);
    EXPECT_EQ(t.entries[LOST].state, STATE_DELETED_FOLDER);
    // start is the device sector of the FILE record: record 17 of an MFT at cluster 16 (8 sectors a cluster).
    EXPECT_EQ(t.entries["A/a1.txt"].record.start, 16u * 8 + 17 * 2);
    // A, Gone, and one placeholder per missing parent (30, 31), each shared by all the records of that parent.
    EXPECT_EQ(t.store.ChildCount(t.root), 4u);
    uint32_t placeholderFiles = 0;
    for (uint32_t row = 0; row < t.store.ChildCount(t.root); ++row)
        if (t.store.Record(t.store.ChildAt(t.root, row))->name == NTFS_PLACEHOLDER_NAME)
            placeholderFiles = std::max(placeholderFiles, t.store.FileCount(t.store.ChildAt(t.root, row)));
    EXPECT_EQ(placeholderFiles, 2u);
}

// Parents are matched by record number and sequence number: a deleted file whose parent record now holds another
// folder is not listed under that stranger.
TEST(NtfsTree, AParentRecordReusedByAnotherFolderSendsTheOldChildrenToAPlaceholder) {
    auto withSequence = [](std::vector<uint8_t> rec, uint16_t sequence) {
        WriteLe(rec.data(), FILE_SEQUENCE_NUMBER, sequence);
        return rec;
    };
    // The builder sets bit 0 of every sequence number a reference names: the numbers below are odd.
    auto ref = [](uint64_t number, uint16_t sequence) { return number | uint64_t(sequence) << 48; };
    Volume v;
    v.records.resize(32);
    v.records[5] = Folder(5, 5, ".");
    // Record 16 held folder "Old" (sequence 3); it was freed and reused: it holds the live folder "New" (5).
    v.records[16] = withSequence(Folder(16, 5, "New"), 5);
    v.records[17] = File(17, ref(16, 5), "new.txt");
    v.records[18] = File(18, ref(16, 3), "old.txt", 0);
    // Record 20 is a deleted folder, freed once since its child was made: still that child's parent.
    v.records[20] = withSequence(Folder(20, 5, "Gone", 2), 8);
    v.records[21] = File(21, ref(20, 7), "gone.txt", 0);
    // Record 22 was freed and reused since: a stranger, though not in use now.
    v.records[22] = withSequence(Folder(22, 5, "Twice", 2), 9);
    v.records[23] = File(23, ref(22, 7), "twice.txt", 0);
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    const std::vector<std::string> expect = {"Gone/", "Gone/gone.txt", LOST,    LOST + "old.txt", LOST + "twice.txt",
                                             "New/",  "New/new.txt",   "Twice/"};
    EXPECT_EQ(Paths(t), expect);
}

TEST(NtfsTree, AThreeCycleOfParentsEndsAndKeepsEveryFolder) {
    Volume v;
    v.records.resize(24);
    v.records[5] = Folder(5, 5, ".");
    v.records[16] = Folder(16, 17, "X");
    v.records[17] = Folder(17, 18, "Y");
    v.records[18] = Folder(18, 16, "Z");
    v.records[19] = File(19, 17, "in_y.txt");
    v.records[20] = Folder(20, 20, "Self");  // its own parent
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    // The loop is cut where it closes: the placeholder made for X is taken over by X itself.
    const std::vector<std::string> expect = {"Self/", "X/", "X/Z/", "X/Z/Y/", "X/Z/Y/in_y.txt"};
    EXPECT_EQ(Paths(t), expect);
}

TEST(NtfsTree, AChainSixHundredFoldersDeepIsPlacedWhole) {
    constexpr uint32_t DEPTH = 600, FIRST = 16;
    Volume v;
    v.records.resize(FIRST + DEPTH + 1);
    v.records[5] = Folder(5, 5, ".");
    // Record 16 is the deepest folder; each folder's parent is the record after it, the last one's the root.
    for (uint32_t k = 0; k < DEPTH; ++k) {
        const uint32_t n = FIRST + k;
        v.records[n] = Folder(n, k + 1 == DEPTH ? 5 : n + 1, "d" + std::to_string(k));
    }
    v.records[FIRST + DEPTH] = File(FIRST + DEPTH, FIRST, "bottom.txt");
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    std::string deepest;
    for (uint32_t k = DEPTH; k-- > 0;) deepest += "d" + std::to_string(k) + "/";
    EXPECT_EQ(t.entries.count(deepest + "bottom.txt"), 1u);
    EXPECT_EQ(Paths(t).size(), DEPTH + 1);
}

// The records waiting for their parents are held in blocks of NtfsPendingRecords::BLOCK: a block is let go only
// when the last of its records is placed, also when a parent is placed ahead of its turn from a later block.
TEST(NtfsTree, RecordsWaitingInSeveralBlocksAreAllPlaced) {
    constexpr uint32_t B = uint32_t(NtfsPendingRecords::BLOCK), LATE = B + 4, LAST = 2 * B + 1;
    Volume v;
    v.sectors = 32768;  // 16 MiB: room for the MFT's 8 MiB
    v.records.resize(LAST + 1);
    v.records[5] = Folder(5, 5, ".");
    v.records[16] = Folder(16, 5, "Early");
    v.records[17] = File(17, LATE, "a.txt");  // its folder waits in the next block, placed ahead of its turn
    v.records[18] = File(18, 16, "b.txt");
    v.records[B - 1] = File(B - 1, 16, "c.txt");
    v.records[B] = File(B, 5, "d.txt");
    v.records[LATE] = Folder(LATE, 5, "Late");
    v.records[LAST] = File(LAST, LATE, "e.txt");
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    const std::vector<std::string> expect = {"Early/",     "Early/b.txt", "Early/c.txt", "Late/",
                                             "Late/a.txt", "Late/e.txt",  "d.txt"};
    EXPECT_EQ(Paths(t), expect);
}

TEST(NtfsTree, AnUnreadableMftSectorCostsOnlyTheRecordsOnIt) {
    Volume v;
    v.records.resize(400);
    v.records[5] = Folder(5, 5, ".");
    for (uint32_t n = 16; n < 400; ++n) v.records[n] = File(n, 5, "f" + std::to_string(n));
    v.Build();
    ScanContext ctx;
    auto dev = v.MakeDevice();
    // The second half of record 100 and the first of record 101 (one sector each).
    dev->InjectReadError(v.MftByteOffset(100 * 1024 + 512), 1024);
    v.Attach(ctx, SLOT, dev);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    EXPECT_EQ(Paths(t).size(), 400u - 16 - 2);
    EXPECT_EQ(t.entries.count("f100"), 0u);
    EXPECT_EQ(t.entries.count("f101"), 0u);
    EXPECT_EQ(t.entries.count("f99"), 1u);
    EXPECT_EQ(t.entries.count("f102"), 1u);
    EXPECT_EQ(t.entries.count("f399"), 1u);
}

TEST(NtfsTree, AFragmentedMftIsReadAcrossItsRunsAndNeverPastItsList) {
    Volume v;
    v.records.resize(40);
    v.records[5] = Folder(5, 5, ".");
    for (uint32_t n = 16; n < 40; ++n) v.records[n] = File(n, 5, "f" + std::to_string(n));
    // 40 records = 10 clusters in three runs, the second one backward: three windows.
    v.mftRuns = {{40, 3}, {20, 4}, {100, 3}};
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    EXPECT_EQ(Paths(t).size(), 24u);
    EXPECT_EQ(ctx.g_allocTable->sectors.Size(), 80u);
    EXPECT_EQ(ctx.g_allocTable->sectors.At(24), 20u * 8);
}

TEST(NtfsTree, RecordsThatSplitAcrossRunsAreReadSectorBySector) {
    Volume v;
    v.spc = 1;  // 512-byte clusters: a run of an odd number of clusters splits a record in two
    v.mftLcn = 64;
    v.records.resize(24);
    v.records[5] = Folder(5, 5, ".");
    for (uint32_t n = 16; n < 24; ++n) v.records[n] = File(n, 5, "f" + std::to_string(n));
    v.mftRuns = {{64, 33}, {200, 15}};
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    EXPECT_EQ(Paths(t).size(), 8u);
}

// MFTs that are not there or cannot be right give an empty tree, never a crash or a huge allocation.
TEST(NtfsTree, AnMftThatCannotBeRightIsNotFound) {
    struct Case {
        const char* why;
        std::function<void(Volume&)> damage;
    } cases[] = {
        {"$MFT larger than the volume",
         [](Volume& v) {
             v.records[0] = RecordBuilder(0)
                                .FileName(5, "$MFT", 3)
                                .NonResident(0x80, {{16, 4}}, 3, 1ull << 40, 1ull << 40)
                                .Finish();
             v.PlaceRecord(0, v.records[0]);
         }},
        {"$MFT runs past the volume",
         [](Volume& v) {
             v.records[0] =
                 RecordBuilder(0).FileName(5, "$MFT", 3).NonResident(0x80, {{5000, 4}}, 3, 16384, 16384).Finish();
             v.PlaceRecord(0, v.records[0]);
         }},
        {"record 0 is not $MFT",
         [](Volume& v) {
             v.records[0] =
                 RecordBuilder(0).FileName(5, "$MFX", 3).NonResident(0x80, {{16, 4}}, 3, 16384, 16384).Finish();
             v.PlaceRecord(0, v.records[0]);
         }},
        {"MFT cluster past the volume",
         [](Volume& v) { WriteLe<uint64_t>(v.disk.data(), NTFS_MFT_CLUSTER, 1ull << 40); }},
        {"4 KiB records", [](Volume& v) { WriteLe<uint8_t>(v.disk.data(), NTFS_RECORD_SIZE, 0xF4); }},
    };
    for (const Case& c : cases) {
        Volume v;
        v.records.resize(16);
        v.records[5] = Folder(5, 5, ".");
        v.Build();
        c.damage(v);
        ScanContext ctx;
        v.Attach(ctx, SLOT);
        BuiltTree t;
        BuildTree(ctx, SLOT, &t);
        EXPECT_EQ(t.result, 0u) << c.why;
        EXPECT_TRUE(t.entries.empty()) << c.why;
        EXPECT_EQ(ctx.g_unitCount.load(), 0u) << c.why;
    }
}

TEST(NtfsTree, AnMftWhoseRunsFallShortListsOnlyTheRecordsTheyCover) {
    Volume v;
    v.records.resize(32);
    v.records[5] = Folder(5, 5, ".");
    for (uint32_t n = 16; n < 32; ++n) v.records[n] = File(n, 5, "f" + std::to_string(n));
    v.Build();
    // The $MFT claims 64 records but its runs hold 32: the count follows the runs.
    v.records[0] = RecordBuilder(0).FileName(5, "$MFT", 3).NonResident(0x80, {{16, 8}}, 15, 65536, 65536).Finish();
    v.PlaceRecord(0, v.records[0]);
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    SectorRuns list;
    EXPECT_EQ(FindMftClusters(ctx, SLOT, MFT_MODE_EXISTING, &list), 32u);
    EXPECT_EQ(list.Size(), 64u);
    BuiltTree t;
    BuildTree(ctx, SLOT, &t);
    EXPECT_EQ(Paths(t).size(), 16u);
}

TEST(NtfsTree, AStopDuringTheFirstPassStillPlacesWhatWasRead) {
    Volume v;
    v.records.resize(64);
    v.records[5] = Folder(5, 5, ".");
    for (uint32_t n = 16; n < 64; ++n) v.records[n] = File(n, 5, "f" + std::to_string(n));
    v.Build();
    ScanContext ctx;
    v.Attach(ctx, SLOT);
    FileRecord root;
    root.name = "ROOT";
    root.kind = KIND_NTFS_ROOT;
    ResultsStore store;
    const uint32_t rootNode = store.AddTopLevel(root);
    ctx.g_scanState = WORKER_STOP;  // stopped before the first record: nothing read, nothing placed
    EXPECT_EQ(BuildNtfsTree(store, ctx, SLOT, rootNode), 0u);
    EXPECT_EQ(store.FileCount(rootNode), 0u);
    EXPECT_EQ(ctx.g_statusText.Get(), "");
}

}  // namespace
