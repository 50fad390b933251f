#include "engine/results/results_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"

namespace {

FileRecord Rec(RecordKind kind, const std::string& name, uint64_t start = 0, uint64_t size = 0) {
    FileRecord r;
    r.kind = kind;
    r.name = name;
    r.start = start;
    r.size = size;
    r.deviceIndex = 3;
    return r;
}

class ResultsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx.g_folderIcon = 4;
        ctx.g_driveIcon = 9;
        root = tree.AddTopLevel(Rec(KIND_RESULTS_ROOT, "results"), ctx.g_driveIcon);
        ASSERT_NE(root, 0u);
    }
    uint32_t Folder(uint32_t parent, const std::string& name, uint64_t start = 0) {
        return InsertResultRecord(tree, ctx, parent, Rec(KIND_FOLDER, name, start), false).node;
    }
    void AddFiles(uint32_t node, int n, const std::string& prefix = "f") {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(InsertResultRecord(tree, ctx, node, Rec(KIND_FILE, prefix + std::to_string(i)), false));
    }
    std::vector<std::string> Names(uint32_t node) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < tree.FileCount(node); ++i) out.push_back(tree.File(node, i)->name);
        return out;
    }

    ScanContext ctx;
    ResultsStore tree;
    uint32_t root = 0;
};

TEST_F(ResultsStoreTest, NewFileGoesFirstWithItsBitClear) {
    uint32_t dir = Folder(root, "dir");
    InsertedItem a = InsertResultRecord(tree, ctx, dir, Rec(KIND_FILE, "a.txt", 100, 7), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a.isFile);
    EXPECT_EQ(tree.FileCount(dir), 1u);
    EXPECT_FALSE(tree.AnyCheckBit(dir));
    tree.SetCheckBit(dir, 0, true);
    InsertedItem b = InsertResultRecord(tree, ctx, dir, Rec(KIND_FILE, "b.txt"), false);
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"b.txt", "a.txt"}));
    EXPECT_EQ(tree.File(a.file)->size, 7u);  // a reference survives later insertions
    EXPECT_EQ(tree.EntryOf(a.file), 1u);
    EXPECT_EQ(tree.EntryOf(b.file), 0u);
    EXPECT_TRUE(tree.CheckBit(dir, 1));  // the bit stays with a.txt
    EXPECT_FALSE(tree.CheckBit(dir, 0));
    EXPECT_EQ(tree.ChildCount(dir), 0u);  // files are not nodes
}

// Files are held packed: every field reads back as it went in, whatever the name's length (inline up to 15 bytes,
// a heap copy beyond) and whatever the times hold (a year beyond 16 bits and pad bytes are kept whole), read whole
// or without its name; SetFile replaces a file, long name for short and back.
TEST_F(ResultsStoreTest, FilesReadBackExactlyAsInserted) {
    uint32_t dir = Folder(root, "dir");
    PackedTime odd;
    odd.pad = {0, 7, 0};
    odd.year = 70000;
    PackedTime edge;
    edge.second = 59;
    edge.year = -32768;
    const std::string nul("a\0b", 3);
    const std::vector<std::string> names = {"", "x", std::string(15, 'n'), std::string(16, 'n'), std::string(300, 'L'),
                                            nul};
    const std::vector<PackedTime> times = {PackedTime{}, PackedTime::Invalid(), odd, edge};
    std::vector<FileRecord> in;
    std::vector<FileRef> refs;
    for (size_t i = 0; i < names.size() * times.size(); ++i) {
        FileRecord r = Rec(KIND_FILE, names[i % names.size()], 0xFFFFFFFFFFFFull + i, ~uint64_t(0) - i);
        r.attributes = uint8_t(i);
        r.state = STATE_DELETED_FILE;
        r.accessTime = times[i % times.size()];
        r.modifyTime = times[(i + 1) % times.size()];
        r.createTime = times[(i / names.size()) % times.size()];
        InsertedItem made = InsertResultRecord(tree, ctx, dir, r, false);
        ASSERT_TRUE(made);
        in.push_back(r);
        refs.push_back(made.file);
    }
    const auto same = [](const FileRecord& a, const FileRecord& b) {
        return a.attributes == b.attributes && a.deviceIndex == b.deviceIndex && a.kind == b.kind &&
               a.state == b.state && a.accessTime == b.accessTime && a.modifyTime == b.modifyTime &&
               a.createTime == b.createTime && a.start == b.start && a.size == b.size && a.name == b.name;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(same(*tree.File(refs[i]), in[i])) << i;
        EXPECT_EQ(tree.FileName(refs[i]), in[i].name) << i;
        FileRecord nameless = in[i];
        nameless.name.clear();
        EXPECT_TRUE(same(tree.FileWithoutName(refs[i]), nameless)) << i;
    }
    for (size_t i = 0; i < in.size(); ++i) {
        FileRecord changed = in[in.size() - 1 - i];
        ASSERT_TRUE(tree.SetFile(refs[i], changed));
        EXPECT_TRUE(same(*tree.File(refs[i]), changed)) << i;
    }
    EXPECT_FALSE(tree.File(FileRef{dir, uint32_t(in.size())}));
    EXPECT_EQ(tree.FileName(FileRef{dir, uint32_t(in.size())}), "");
    EXPECT_EQ(tree.FileWithoutName(FileRef{dir, uint32_t(in.size())}).kind, 0);
}

// The bits sit inline up to 32 files; the 33rd moves them into ceil(count / 8) heap bytes, which grow again at
// the 41st and 49th file. Checked files keep their bits through every move.
TEST_F(ResultsStoreTest, CheckBitsGrowAt33And41) {
    uint32_t dir = Folder(root, "dir");
    struct Step {
        int total;
        size_t bytes;
    };
    const Step steps[] = {{32, 0}, {33, 5}, {40, 5}, {41, 6}, {48, 6}, {49, 7}};
    AddFiles(dir, 1);
    tree.SetCheckBit(dir, 0, true);  // "f0", the first file
    tree.SetCheckBit(dir, 0, true);
    int have = 1;
    for (const Step& s : steps) {
        for (; have < s.total; ++have) {
            ASSERT_TRUE(InsertResultRecord(tree, ctx, dir, Rec(KIND_FILE, "f" + std::to_string(have)), false));
            if (have == 30) tree.SetCheckBit(dir, 0, true);  // "f30"
        }
        EXPECT_EQ(tree.FileCount(dir), uint32_t(s.total));
        EXPECT_EQ(tree.CheckBytes(dir).size(), s.bytes) << s.total << " files";
        for (uint32_t e = 0; e < tree.FileCount(dir); ++e) {
            const std::string name = tree.File(dir, e)->name;
            EXPECT_EQ(tree.CheckBit(dir, e), name == "f0" || name == "f30") << name << " at " << s.total;
        }
    }
    // The 33rd file's array starts with the four inline bytes: f0 is slot 0 and f30 slot 30.
    std::span<const uint8_t> bytes = tree.CheckBytes(dir);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[3], 0x40);
    tree.SetAllCheckBits(dir, true);
    EXPECT_TRUE(tree.CheckBit(dir, 48));
    tree.SetAllCheckBits(dir, false);
    EXPECT_FALSE(tree.AnyCheckBit(dir));
}

TEST_F(ResultsStoreTest, RefusalsLeaveTheTreeUnchanged) {
    uint32_t dir = Folder(root, "dir");
    uint32_t volume = InsertResultRecord(tree, ctx, root, Rec(KIND_FS_VOLUME, "vol"), false).node;
    ASSERT_NE(volume, 0u);
    const FileRecord folder = Rec(KIND_FOLDER, "x");
    const FileRecord file = Rec(KIND_FILE, "x");
    struct Case {
        uint32_t parent;
        const FileRecord* record;
        const char* why;
    };
    const Case cases[] = {
        {0, &folder, "no parent: a folder that was not inserted gets no children"},
        {12345, &folder, "unknown parent"},
        {root, tree.Record(dir), "a folder already linked into the tree"},
        {dir, tree.Record(root), "the root's own record"},
        {volume, &file, "a file under a volume node"},
    };
    for (const Case& c : cases) {
        uint64_t nodes = tree.NodeCount();
        EXPECT_FALSE(InsertResultRecord(tree, ctx, c.parent, *c.record, true)) << c.why;
        EXPECT_EQ(tree.NodeCount(), nodes) << c.why;
        EXPECT_EQ(tree.FileTotal(), 0u) << c.why;
    }
    EXPECT_EQ(ctx.g_foundCount.load(), 0u);
    EXPECT_EQ(tree.ChildCount(root), 2u);
    EXPECT_EQ(tree.FileCount(volume), 0u);
}

TEST_F(ResultsStoreTest, IconsAndCounting) {
    struct Case {
        RecordKind kind;
        int32_t icon;
    };
    for (const Case& c : {Case{KIND_FOLDER, 4}, Case{KIND_RESULTS_ROOT, 9}, Case{KIND_NTFS_ROOT, 9},
                          Case{KIND_FS_VOLUME, 9}, Case{KIND_RAW_VOLUME, 9}}) {
        uint32_t id = InsertResultRecord(tree, ctx, root, Rec(c.kind, "n"), true).node;
        ASSERT_NE(id, 0u);
        EXPECT_EQ(tree.Icon(id), c.icon) << int(c.kind);
        EXPECT_EQ(tree.Parent(id), root);
        EXPECT_EQ(tree.ChildAt(root, tree.Row(id)), id);
    }
    EXPECT_EQ(ctx.g_foundCount.load(), 5u);
    InsertResultRecord(tree, ctx, tree.ChildAt(root, 0), Rec(KIND_FILE, "counted.jpg"), true);
    EXPECT_EQ(ctx.g_foundCount.load(), 6u);
    EXPECT_FALSE(ctx.g_statusText.Get().empty());
}

TEST_F(ResultsStoreTest, VolumeNodeDeleteReleasesTheCurrentAllocationTable) {
    auto table = std::make_shared<AllocTable>();
    table->fat.assign(1000, 7);
    std::weak_ptr<AllocTable> watch = table;
    auto volume = std::make_shared<VolumeRecord>();
    volume->allocTable = table;
    ctx.g_allocTable = table;
    table.reset();
    uint32_t node = InsertResultRecord(tree, ctx, root, Rec(KIND_FS_VOLUME, "Volume"), true, volume).node;
    ASSERT_NE(node, 0u);
    uint32_t inside = Folder(node, "ROOT");
    AddFiles(inside, 3);
    EXPECT_EQ(tree.Volume(node), volume);
    volume.reset();

    DeleteResultItem(ctx, node, tree, false);  // a volume node goes even without removeItem
    EXPECT_EQ(ctx.g_allocTable, nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(tree.Valid(node));
    EXPECT_FALSE(tree.Valid(inside));  // its subtree went with it
    EXPECT_EQ(tree.ChildCount(root), 0u);
    EXPECT_EQ(tree.FileTotal(), 0u);
}

TEST_F(ResultsStoreTest, VolumeNodeDeleteKeepsAnotherCurrentTable) {
    auto mine = std::make_shared<AllocTable>();
    auto current = std::make_shared<AllocTable>();
    auto volume = std::make_shared<VolumeRecord>();
    volume->allocTable = mine;
    ctx.g_allocTable = current;
    uint32_t node = InsertResultRecord(tree, ctx, root, Rec(KIND_RAW_VOLUME, "Raw"), false, volume).node;
    DeleteResultItem(ctx, node, tree, true);
    EXPECT_EQ(ctx.g_allocTable, current);
    EXPECT_EQ(volume->allocTable, nullptr);
}

TEST_F(ResultsStoreTest, ClearingTheResultsKeepsTheRoot) {
    uint32_t a = Folder(root, "a");
    uint32_t b = Folder(a, "b");
    AddFiles(root, 2);
    AddFiles(a, 40);
    AddFiles(b, 5);
    Folder(root, "c");
    DeleteResultSubtree(ctx, root, tree);
    DeleteResultItem(ctx, root, tree, false);
    EXPECT_TRUE(tree.Valid(root));
    EXPECT_EQ(tree.NodeCount(), 1u);
    EXPECT_EQ(tree.FileCount(root), 0u);
    EXPECT_EQ(tree.FileTotal(), 0u);
    EXPECT_EQ(tree.ChildCount(root), 0u);
    // Freed ids and records are taken again.
    uint32_t again = Folder(root, "again");
    AddFiles(again, 3);
    EXPECT_EQ(Names(again), (std::vector<std::string>{"f2", "f1", "f0"}));
}

TEST_F(ResultsStoreTest, RemovingAMiddleChildRenumbersItsSiblings) {
    uint32_t a = Folder(root, "a"), b = Folder(root, "b"), c = Folder(root, "c");
    DeleteResultItem(ctx, b, tree, true);
    EXPECT_EQ(tree.ChildCount(root), 2u);
    EXPECT_EQ(tree.ChildAt(root, 1), c);
    EXPECT_EQ(tree.Row(c), 1u);
    EXPECT_EQ(tree.Row(a), 0u);
}

// A grafted folder shows its source's very records; deleting either side leaves the other's view whole.
TEST_F(ResultsStoreTest, BorrowedListOutlivesEitherSide) {
    for (bool deleteSourceFirst : {false, true}) {
        uint32_t src = Folder(root, "src", 5);
        AddFiles(src, 40);
        uint32_t dst = Folder(root, "dst", 6);
        ASSERT_EQ(GraftSubtree(ctx, src, dst, tree, 100), 0);
        EXPECT_EQ(tree.ListFlag(dst), TREE_LIST_BORROWED);
        EXPECT_EQ(tree.ListFlag(src), TREE_LIST_OWN);
        EXPECT_EQ(Names(dst), Names(src));
        EXPECT_EQ(tree.File(dst, 0), tree.File(src, 0));  // the same record, not a copy
        EXPECT_EQ(tree.FileTotal(), 40u);
        // Its own cleared 5-byte check array.
        tree.SetAllCheckBits(src, true);
        EXPECT_EQ(tree.CheckBytes(dst).size(), 5u);
        EXPECT_FALSE(tree.AnyCheckBit(dst));

        uint32_t gone = deleteSourceFirst ? src : dst;
        uint32_t kept = deleteSourceFirst ? dst : src;
        std::vector<std::string> before = Names(kept);
        DeleteResultItem(ctx, gone, tree, true);
        EXPECT_EQ(Names(kept), before);  // read under ASan: nothing freed that is still shown
        EXPECT_EQ(tree.FileTotal(), 40u);
        DeleteResultItem(ctx, kept, tree, true);
        EXPECT_EQ(tree.FileTotal(), 0u);
    }
}

// Files inserted into a grafted folder come before the borrowed ones and belong to it alone; the source's
// later files do not appear in the graft.
TEST_F(ResultsStoreTest, InsertingIntoABorrowingFolder) {
    uint32_t src = Folder(root, "src", 5);
    AddFiles(src, 2, "s");
    uint32_t dst = Folder(root, "dst", 6);
    ASSERT_EQ(GraftSubtree(ctx, src, dst, tree, 100), 0);
    AddFiles(dst, 1, "d");
    AddFiles(src, 1, "late");
    EXPECT_EQ(Names(dst), (std::vector<std::string>{"d0", "s1", "s0"}));
    EXPECT_EQ(Names(src), (std::vector<std::string>{"late0", "s1", "s0"}));
    // Shared: the records that more than one folder shows.
    auto shared = [&](uint32_t node) {
        std::vector<bool> out;
        for (uint32_t e = 0; e <= tree.FileCount(node); ++e) out.push_back(tree.FileShared(node, e));
        return out;
    };
    EXPECT_EQ(shared(src), (std::vector<bool>{false, true, true, false}));  // the last: out of range
    EXPECT_EQ(shared(dst), (std::vector<bool>{false, true, true, false}));
    // A graft of the graft reads through both.
    uint32_t third = Folder(root, "third", 7);
    ASSERT_EQ(GraftSubtree(ctx, dst, third, tree, 100), 0);
    EXPECT_EQ(shared(dst), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(shared(third), (std::vector<bool>{true, true, true, false}));
    DeleteResultItem(ctx, dst, tree, true);
    DeleteResultItem(ctx, src, tree, true);
    EXPECT_EQ(Names(third), (std::vector<std::string>{"d0", "s1", "s0"}));
    EXPECT_EQ(tree.FileTotal(), 3u);  // late0 went with src
}

TEST_F(ResultsStoreTest, GraftCopiesFoldersOncePerStart) {
    uint32_t src = Folder(root, "src", 10);
    uint32_t a = Folder(src, "a", 11);
    Folder(src, "a-again", 11);  // a second entry for the same directory
    uint32_t big = InsertResultRecord(tree, ctx, a, Rec(KIND_FOLDER, "big", 12, (uint64_t(1) << 48) + 1), false).node;
    Folder(a, "small", 13);
    AddFiles(a, 3);
    AddFiles(big, 2);
    uint32_t dst = Folder(root, "dst", 20);

    uint64_t found = ctx.g_foundCount.load();
    ASSERT_EQ(GraftSubtree(ctx, src, dst, tree, 64), 0);
    ASSERT_EQ(tree.ChildCount(dst), 1u);
    uint32_t a2 = tree.ChildAt(dst, 0);
    EXPECT_EQ(tree.Record(a2)->name, "a");
    EXPECT_EQ(tree.FileCount(a2), 3u);
    ASSERT_EQ(tree.ChildCount(a2), 2u);
    const FileRecord* big2 = tree.Record(tree.ChildAt(a2, 0));
    EXPECT_EQ(big2->size, 0u);  // above 2^48
    EXPECT_EQ(big2->start, 12u);
    EXPECT_EQ(big2->deviceIndex, 3);
    EXPECT_EQ(tree.FileCount(tree.ChildAt(a2, 0)), 2u);
    EXPECT_EQ(tree.Record(tree.ChildAt(a2, 1))->size, 0u);
    EXPECT_EQ(ctx.g_foundCount.load(), found + 3);  // copies count as found
    EXPECT_EQ(tree.FileTotal(), 5u);                // files are never duplicated
}

TEST_F(ResultsStoreTest, GraftStartsOutsideTheTableCountAsVisited) {
    uint32_t src = Folder(root, "src", 10);
    Folder(src, "inside", 3);
    Folder(src, "outside", 500);
    Folder(src, "high", (uint64_t(1) << 32) + 2);  // indexed by its low 32 bits: 2
    uint32_t dst = Folder(root, "dst", 20);
    ASSERT_EQ(GraftSubtree(ctx, src, dst, tree, 16), 0);
    ASSERT_EQ(tree.ChildCount(dst), 2u);
    EXPECT_EQ(tree.Record(tree.ChildAt(dst, 0))->name, "inside");
    EXPECT_EQ(tree.Record(tree.ChildAt(dst, 1))->name, "high");

    uint32_t far = Folder(root, "far", 999);
    AddFiles(far, 2);
    uint32_t dst2 = Folder(root, "dst2", 21);
    ASSERT_EQ(GraftSubtree(ctx, far, dst2, tree, 16), 0);  // source outside: nothing at all
    EXPECT_EQ(tree.FileCount(dst2), 0u);

    ctx.g_unitCount = 0;  // visitedSize 0 takes g_unitCount: an empty table
    EXPECT_EQ(GraftSubtree(ctx, src, dst2, tree, 0), 0);
    EXPECT_EQ(tree.ChildCount(dst2), 0u);
    EXPECT_EQ(GraftSubtree(ctx, 0, dst2, tree, 16), -1);
    EXPECT_EQ(GraftSubtree(ctx, src, 0, tree, 16), -1);
}

// A destination inside its own source (a directory entry that names an ancestor) ends: each start is copied
// at most once, and a folder on the current path is never copied into itself.
TEST_F(ResultsStoreTest, GraftIntoItsOwnSubtreeEnds) {
    uint32_t a = Folder(root, "a", 1);
    uint32_t b = Folder(a, "b", 2);
    uint32_t c = Folder(b, "c", 3);
    AddFiles(a, 1, "a");
    AddFiles(c, 2, "c");
    ASSERT_EQ(GraftSubtree(ctx, a, c, tree, 8), 0);
    // c now shows a's list and holds a copy of b, which holds a copy of c; the copy of c meets only b's copy
    // (start 2, on the path) and stops.
    EXPECT_EQ(Names(c), (std::vector<std::string>{"a0"}));
    ASSERT_EQ(tree.ChildCount(c), 1u);
    uint32_t b2 = tree.ChildAt(c, 0);
    ASSERT_EQ(tree.ChildCount(b2), 1u);
    uint32_t c2 = tree.ChildAt(b2, 0);
    EXPECT_EQ(tree.Record(c2)->name, "c");
    EXPECT_EQ(tree.ChildCount(c2), 0u);
    EXPECT_EQ(tree.FileTotal(), 1u);  // c's own files went when it took a's list
    EXPECT_EQ(tree.NodeCount(), 6u);

    ASSERT_EQ(GraftSubtree(ctx, a, a, tree, 8), 0);
    EXPECT_EQ(tree.ChildCount(a), 2u);  // b and its one copy
    EXPECT_EQ(Names(a), (std::vector<std::string>{"a0"}));
    DeleteResultSubtree(ctx, root, tree);
    EXPECT_EQ(tree.FileTotal(), 0u);
}

TEST_F(ResultsStoreTest, MillionFilesInOneFolder) {
    constexpr uint32_t N = 1'000'000;
    uint32_t dir = Folder(root, "big");
    FileRecord r = Rec(KIND_FILE, "");
    for (uint32_t i = 0; i < N; ++i) {
        r.start = i;
        ASSERT_TRUE(InsertResultRecord(tree, ctx, dir, r, true)) << i;
    }
    EXPECT_EQ(tree.FileCount(dir), N);
    EXPECT_EQ(ctx.g_foundCount.load(), N);
    EXPECT_EQ(tree.File(dir, 0)->start, N - 1);
    EXPECT_EQ(tree.File(dir, N - 1)->start, 0u);
    EXPECT_EQ(tree.CheckBytes(dir).size(), N / 8);
    tree.SetCheckBit(dir, 123456, true);
    EXPECT_TRUE(tree.CheckBit(dir, 123456));
    EXPECT_EQ(tree.File(tree.RefOf(dir, 123456))->start, N - 1 - 123456);
    tree.Clear(ctx);
    EXPECT_EQ(tree.FileTotal(), 0u);
    EXPECT_EQ(tree.NodeCount(), 0u);
}

}  // namespace
