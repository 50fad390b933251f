// The results tree and file list models over a hand-built store: check propagation both ways, exact check bits,
// totals, sorting, and the model tester over every change.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <set>

#include "app/file_list_model.h"
#include "app/results_tree_model.h"
#include "gui_test_support.h"
#include "results_test_support.h"

namespace {

// root "Drive C:" (2 files)
//   vol "NTFS 0" (a volume node)
//     docs (33 files d0..d32, sizes 100..132)
//       deep (3 files e0..e2, sizes 7000..7002)
//   pics (41 files p0..p40, sizes 1000..1040)
struct Tree {
    bool app = (TestApp(), true);  // the models need the application first
    ScanContext ctx;
    ResultsStore store;
    uint32_t root, vol, docs, deep, pics;
    ResultsTreeModel tree{store};
    FileListModel list{store, &tree};
    std::unique_ptr<QAbstractItemModelTester> treeTester, listTester;

    Tree() {
        root = store.AddTopLevel(ResultRecord(KIND_RESULTS_ROOT, "Drive C:"));
        vol = InsertResultRecord(store, ctx, root, ResultRecord(KIND_FS_VOLUME, "NTFS 0"), false).node;
        docs = AddFolder(store, ctx, vol, "docs");
        AddFiles(store, ctx, docs, "d", 33, 100);
        deep = AddFolder(store, ctx, docs, "deep");
        AddFiles(store, ctx, deep, "e", 3, 7000);
        pics = AddFolder(store, ctx, root, "pics");
        AddFiles(store, ctx, pics, "p", 41, 1000);
        AddFiles(store, ctx, root, "r", 2, 10);
        tree.Thaw();
        treeTester = FatalTester(&tree);
        listTester = FatalTester(&list);
    }

    Qt::CheckState TreeState(uint32_t node) const {
        return tree.data(tree.IndexOf(node), Qt::CheckStateRole).value<Qt::CheckState>();
    }
    void SetTree(uint32_t node, Qt::CheckState s) { tree.setData(tree.IndexOf(node), s, Qt::CheckStateRole); }
    // The list row of the file named name (the list shows its folder).
    int RowNamed(const std::string& name) const {
        for (int r = 0; r < list.rowCount(); ++r)
            if (list.RecordOf(r)->name == name) return r;
        return -1;
    }
    void SetRow(const std::string& name, Qt::CheckState s) {
        int row = RowNamed(name);
        ASSERT_GE(row, 0) << name;
        list.setData(list.index(row, 0), s, Qt::CheckStateRole);
    }
    Qt::CheckState RowState(const std::string& name) const {
        return list.data(list.index(RowNamed(name), 0), Qt::CheckStateRole).value<Qt::CheckState>();
    }
};

std::vector<uint8_t> Bytes(const ResultsStore& store, uint32_t node) {
    auto b = store.CheckBytes(node);
    return {b.begin(), b.end()};
}

TEST(ResultsModels, CheckingAFileChecksItsFoldersUpTheTreeAndUncheckingTheLastUnchecksThem) {
    Tree t;
    ASSERT_TRUE(t.list.ShowFolder(t.deep));
    t.SetRow("e1", Qt::Checked);
    for (uint32_t n : {t.deep, t.docs, t.vol, t.root}) EXPECT_TRUE(t.store.Checked(n)) << n;
    EXPECT_FALSE(t.store.Checked(t.pics));
    EXPECT_EQ(t.TreeState(t.deep), Qt::PartiallyChecked);
    EXPECT_EQ(t.TreeState(t.root), Qt::PartiallyChecked);
    EXPECT_EQ(t.TreeState(t.pics), Qt::Unchecked);
    EXPECT_EQ(t.RowState("e1"), Qt::Checked);
    EXPECT_EQ(t.RowState("e0"), Qt::Unchecked);

    // A second checked file elsewhere keeps the root checked when the first is unchecked.
    ASSERT_TRUE(t.list.ShowFolder(t.pics));
    t.SetRow("p7", Qt::Checked);
    ASSERT_TRUE(t.list.ShowFolder(t.deep));
    t.SetRow("e1", Qt::Unchecked);
    for (uint32_t n : {t.deep, t.docs, t.vol}) EXPECT_FALSE(t.store.Checked(n)) << n;
    EXPECT_TRUE(t.store.Checked(t.root));
    EXPECT_TRUE(t.store.Checked(t.pics));

    ASSERT_TRUE(t.list.ShowFolder(t.pics));
    t.SetRow("p7", Qt::Unchecked);
    EXPECT_FALSE(t.store.Checked(t.root));
    EXPECT_EQ(SumCheckedInTree(t.store).files, 0u);
}

TEST(ResultsModels, FoldersOf33And41FilesKeepExactBitsAndTotalsAreExact) {
    Tree t;
    t.SetTree(t.docs, Qt::Checked);
    t.SetTree(t.pics, Qt::Checked);
    // 33 files: four whole bytes and one bit; 41 files: five whole bytes and one bit. No bit past the list.
    EXPECT_EQ(Bytes(t.store, t.docs), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(Bytes(t.store, t.pics), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    for (uint32_t e = 0; e < 3; ++e) EXPECT_TRUE(t.store.CheckBit(t.deep, e));
    EXPECT_EQ(t.TreeState(t.docs), Qt::Checked);
    EXPECT_EQ(t.TreeState(t.deep), Qt::Checked);
    EXPECT_EQ(t.TreeState(t.vol), Qt::Checked);
    EXPECT_EQ(t.TreeState(t.root), Qt::PartiallyChecked);  // its own two files are not checked

    CheckedTotals all = SumCheckedInTree(t.store);
    EXPECT_EQ(all.files, 33u + 3u + 41u);
    EXPECT_EQ(all.total, (33 * 100 + 528) + (3 * 7000 + 3) + (41 * 1000 + 820));
    EXPECT_EQ(all.largest, 7002u);

    // Unchecking the first file inserted into pics (the last row) clears exactly its bit.
    ASSERT_TRUE(t.list.ShowFolder(t.pics));
    t.SetRow("p0", Qt::Unchecked);
    EXPECT_EQ(Bytes(t.store, t.pics), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    t.SetRow("p40", Qt::Unchecked);
    EXPECT_EQ(Bytes(t.store, t.pics), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(t.TreeState(t.pics), Qt::PartiallyChecked);
    EXPECT_EQ(SumCheckedInTree(t.store).total, all.total - 1000 - 1040);

    // Unchecking docs clears its bytes and its subtree's bits; the volume goes with it.
    t.SetTree(t.docs, Qt::Unchecked);
    EXPECT_EQ(Bytes(t.store, t.docs), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_FALSE(t.store.AnyCheckBit(t.deep));
    EXPECT_FALSE(t.store.Checked(t.vol));
    EXPECT_TRUE(t.store.Checked(t.root));
}

TEST(ResultsModels, ASetCheckAnnouncesTheRowItsAncestorsAndItsChildrenForTheCheckColumnOnly) {
    Tree t;
    QSignalSpy spy(&t.tree, &QAbstractItemModel::dataChanged);
    t.SetTree(t.docs, Qt::Checked);
    std::set<uint32_t> announced;
    for (const QList<QVariant>& args : spy) {
        QModelIndex from = args[0].toModelIndex(), to = args[1].toModelIndex();
        EXPECT_EQ(args[2].value<QList<int>>(), QList<int>{Qt::CheckStateRole});
        EXPECT_EQ(from.column(), 0);
        EXPECT_EQ(to.column(), 0);
        for (int r = from.row(); r <= to.row(); ++r) announced.insert(t.tree.NodeOf(t.tree.index(r, 0, from.parent())));
    }
    EXPECT_EQ(announced, (std::set<uint32_t>{t.docs, t.vol, t.root, t.deep}));
}

TEST(ResultsModels, TheListKeepsTheFolderItShowsAndAFolderRowChecksLikeTheTree) {
    Tree t;
    ASSERT_TRUE(t.list.ShowFolder(t.root));
    // Folder rows first, in tree order, then the folder's own files, newest first.
    ASSERT_EQ(t.list.rowCount(), 4);
    EXPECT_EQ(t.list.FolderOf(0), t.vol);
    EXPECT_EQ(t.list.FolderOf(1), t.pics);
    EXPECT_EQ(t.list.RecordOf(2)->name, "r1");
    EXPECT_EQ(t.list.data(t.list.index(0, FileListModel::COL_SIZE)).toString(), QString());  // names only

    // A volume holds no files: the list keeps the root.
    EXPECT_FALSE(t.list.ShowFolder(t.vol));
    EXPECT_EQ(t.list.ShownFolder(), t.root);

    t.list.setData(t.list.index(1, 0), Qt::Checked, Qt::CheckStateRole);  // pics' row
    EXPECT_TRUE(t.store.Checked(t.pics));
    EXPECT_TRUE(t.store.Checked(t.root));
    EXPECT_EQ(Bytes(t.store, t.pics).size(), 6u);
    EXPECT_EQ(t.TreeState(t.pics), Qt::Checked);
    EXPECT_EQ(t.list.data(t.list.index(1, 0), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    EXPECT_EQ(SumCheckedInTree(t.store).files, 41u);

    // A file row of the root changes the root's own bit.
    t.list.setData(t.list.index(3, 0), Qt::Checked, Qt::CheckStateRole);  // r0
    EXPECT_TRUE(t.store.CheckBit(t.root, 1));
    EXPECT_EQ(SumCheckedInTree(t.store).total, (41 * 1000 + 820) + 10u);
    // Unchecking the folder row takes its files out again; the root keeps its file.
    t.list.setData(t.list.index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_FALSE(t.store.AnyCheckBit(t.pics));
    EXPECT_TRUE(t.store.Checked(t.root));
    EXPECT_EQ(SumCheckedInTree(t.store).total, 10u);
}

PackedTime Time(int year, int month, int day, int hour = 0) {
    PackedTime t;
    t.year = year - 1900;
    t.month = uint8_t(month);
    t.day = uint8_t(day);
    t.hour = uint8_t(hour);
    return t;
}

TEST(FileListModel, SortsEachColumnStablyAndReverses) {
    TestApp();
    ScanContext ctx;
    ResultsStore store;
    uint32_t folder = store.AddTopLevel(ResultRecord(KIND_RESULTS_ROOT, "r"));
    struct F {
        const char* name;
        uint64_t size;
        PackedTime time;
    };
    // Inserted in this order; the list shows them newest first (f..a).
    const F files[] = {
        {"b", 10, Time(2020, 1, 2)},               // a
        {"B", 9, PackedTime::Invalid()},           // b
        {"\xC3\x81", 10, Time(2019, 12, 31, 23)},  // c: U+00C1, bytes above 'z'
        {"a", 100, Time(2020, 1, 2)},              // d
        {"_", 9, Time(1980, 1, 1)},                // e
        {"b", 2, Time(2020, 1, 1)},                // f
    };
    for (const F& f : files) {
        FileRecord r = ResultRecord(KIND_FILE, f.name, f.size);
        r.modifyTime = r.createTime = r.accessTime = f.time;
        InsertResultRecord(store, ctx, folder, r, false);
    }
    FileListModel list(store);
    auto tester = FatalTester(&list);
    ASSERT_TRUE(list.ShowFolder(folder));
    // Each row as "name/size", to tell the two "b"s apart.
    auto order = [&] {
        std::string s;
        for (int r = 0; r < list.rowCount(); ++r)
            s += list.RecordOf(r)->name + "/" + std::to_string(list.RecordOf(r)->size) + " ";
        return s;
    };
    EXPECT_EQ(order(), "b/2 _/9 a/100 \xC3\x81/10 B/9 b/10 ");

    struct Case {
        int column;
        Qt::SortOrder sortOrder;
        const char* expected;
    };
    const Case cases[] = {
        {FileListModel::COL_NAME, Qt::AscendingOrder, "B/9 _/9 a/100 b/10 b/2 \xC3\x81/10 "},
        {FileListModel::COL_NAME, Qt::DescendingOrder, "\xC3\x81/10 b/10 b/2 a/100 _/9 B/9 "},
        {FileListModel::COL_SIZE, Qt::AscendingOrder, "b/2 _/9 B/9 \xC3\x81/10 b/10 a/100 "},
        {FileListModel::COL_SIZE, Qt::DescendingOrder, "a/100 \xC3\x81/10 b/10 _/9 B/9 b/2 "},
        {FileListModel::COL_MODIFY_TIME, Qt::AscendingOrder, "_/9 \xC3\x81/10 b/2 a/100 b/10 B/9 "},
        {FileListModel::COL_MODIFY_TIME, Qt::DescendingOrder, "B/9 a/100 b/10 b/2 \xC3\x81/10 _/9 "},
        {FileListModel::COL_CREATE_TIME, Qt::AscendingOrder, "_/9 \xC3\x81/10 b/2 a/100 b/10 B/9 "},
        {FileListModel::COL_ACCESS_TIME, Qt::AscendingOrder, "_/9 \xC3\x81/10 b/2 a/100 b/10 B/9 "},
    };
    for (const Case& c : cases) {
        // From the same start each time (the listed order sorted by descending size), so that ties show
        // the start's order: a/100 \xC3\x81/10 b/10 _/9 B/9 b/2.
        list.sort(FileListModel::COL_SIZE, Qt::DescendingOrder);
        ASSERT_TRUE(list.ShowFolder(folder));
        list.sort(c.column, c.sortOrder);
        EXPECT_EQ(order(), c.expected) << "column " << c.column << " order " << int(c.sortOrder);
    }

    // The sort stays in force when the folder is listed again, and a row still names its own file.
    list.sort(FileListModel::COL_NAME, Qt::AscendingOrder);
    ASSERT_TRUE(list.ShowFolder(folder));
    EXPECT_EQ(order(), "B/9 _/9 a/100 b/2 b/10 \xC3\x81/10 ");
    FileRef a = list.FileOf(2);
    EXPECT_EQ(store.File(a)->name, "a");
    list.sort(FileListModel::COL_SIZE, Qt::DescendingOrder);
    EXPECT_EQ(list.RowOfFile(a), 0);
}

TEST(FileListModel, RowTextsAndTimes) {
    TestApp();
    ScanContext ctx;
    ResultsStore store;
    uint32_t folder = store.AddTopLevel(ResultRecord(KIND_RESULTS_ROOT, "r"));
    FileRecord r = ResultRecord(KIND_FILE, "report.doc", 1536);
    r.modifyTime = Time(2021, 3, 4, 5);
    r.modifyTime.minute = 6;
    r.modifyTime.second = 7;
    r.accessTime = PackedTime::Invalid();
    InsertResultRecord(store, ctx, folder, r, false);
    FileListModel list(store);
    ASSERT_TRUE(list.ShowFolder(folder));
    auto text = [&](int column) { return list.data(list.index(0, column)).toString().toStdString(); };
    EXPECT_EQ(text(FileListModel::COL_NAME), "report.doc");
    EXPECT_EQ(text(FileListModel::COL_MODIFY_TIME), "2021-3-4 5:6:7");
    EXPECT_EQ(text(FileListModel::COL_SIZE), "      1.50 KB");
    EXPECT_EQ(text(FileListModel::COL_CREATE_TIME), "1900-0-0 0:0:0");
    EXPECT_EQ(text(FileListModel::COL_ACCESS_TIME), "4294967295-255-255 255:255:255");
    EXPECT_EQ(list.headerData(FileListModel::COL_ACCESS_TIME, Qt::Horizontal).toString(), "Last Access Time");
}

TEST(FileListModel, SearchRowsCarryTheirOwnChecks) {
    Tree t;
    std::vector<FileRef> found{t.store.RefOf(t.docs, 0), t.store.RefOf(t.pics, 3), t.store.RefOf(t.deep, 2)};
    t.list.ShowSearchResults(found);
    ASSERT_EQ(t.list.rowCount(), 3);
    t.list.setData(t.list.index(1, 0), Qt::Checked, Qt::CheckStateRole);
    t.list.setData(t.list.index(2, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(t.list.CheckedSearchRows(), (std::vector<FileRef>{found[1], found[2]}));
    EXPECT_FALSE(t.store.AnyCheckBit(t.pics));  // the tree is untouched
    CheckedTotals totals = t.list.CheckedSearchTotals();
    EXPECT_EQ(totals.total, t.store.File(found[1])->size + t.store.File(found[2])->size);
    EXPECT_EQ(totals.largest, 7000u);
}

TEST(ResultsTreeModel, FrozenWhileAWorkerFillsTheStore) {
    Tree t;
    EXPECT_EQ(t.tree.rowCount(), 1);
    t.tree.Freeze();
    EXPECT_EQ(t.tree.rowCount(), 0);
    AddFolder(t.store, t.ctx, t.root, "late");
    t.tree.Thaw();
    QModelIndex root = t.tree.index(0, 0);
    EXPECT_EQ(t.tree.rowCount(root), 3);
    EXPECT_EQ(t.tree.data(t.tree.index(2, 0, root)).toString(), "late");
}

}  // namespace
