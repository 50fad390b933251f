// The results page: the list follows the tree's folders (not its volumes), keeps the folder it shows, marks
// check-box clicks apart from clicks that preview, remembers the chosen file across sorts, and gives the totals.
#include "app/scan_result.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeView>

#include "app/file_list_model.h"
#include "app/results_tree_model.h"
#include "app/widgets/splitter_control.h"
#include "gui_test_support.h"
#include "results_test_support.h"

namespace {

// Builds a shown results page over a small tree. The root holds a volume record with the folder
// docs (five files), the folder pics (three files) and two loose files. The root's list therefore
// has four rows, and docs sits below a volume while pics does not.
struct Page {
    // Calls TestApp() while members are built, ahead of every other member, because members
    // initialise in declaration order. The comma expression turns the call into a bool so it can
    // sit in a default member initialiser.
    bool app = (TestApp(), true);
    ScanContext ctx;
    ResultsStore store;
    ScriptedUiPort prompts;
    std::unique_ptr<ScanResult> page;
    // Node ids of the tree built in the constructor. Tests compare them with ShownFolder() and
    // pass them to Select().
    uint32_t root = 0, vol = 0, docs = 0, pics = 0;

    Page() {
        // Device index 3 is what makes the root read "Drive C:", as the RootLabels table shows.
        ctx.g_deviceIndex = 3;
        page = std::make_unique<ScanResult>(ctx, store, prompts);
        root = page->RootNode();
        page->BeginWorker();
        // What a scan would have put below the root.
        vol = InsertResultRecord(store, ctx, root, ResultRecord(KIND_FS_VOLUME, "NTFS 0"), false).node;
        docs = AddFolder(store, ctx, vol, "docs");
        AddFiles(store, ctx, docs, "d", 5, 100);
        pics = AddFolder(store, ctx, root, "pics");
        AddFiles(store, ctx, pics, "p", 3, 1000);
        AddFiles(store, ctx, root, "r", 2, 0);
        // Called once every record is in, so the list starts on the root with its four children.
        page->FillFileList();
        // Given a size and shown so that visualRect() returns real geometry for the simulated
        // clicks below.
        page->resize(900, 500);
        page->show();
    }
    FileListModel& List() { return *page->ListModel(); }
    // Goes through the tree's current index, the same route a user's selection takes, so the
    // page's reaction to a selection is what gets tested.
    void Select(uint32_t node) { page->Tree()->setCurrentIndex(page->TreeModel()->IndexOf(node)); }
    // Searches the list row by row for a record name. It returns -1 when no row matches, which
    // would hand callers an invalid model index.
    int RowNamed(const std::string& name) {
        for (int r = 0; r < List().rowCount(); ++r)
            if (List().RecordOf(r)->name == name) return r;
        return -1;
    }
    // Builds the style option for a column-0 cell with check, display and decoration, then asks
    // the view's style where the check indicator sits. The centre is in viewport coordinates
    // because visualRect() is. The feature flags shape that layout, so they must match what the
    // list draws or the click misses the box.
    QPoint CheckBoxOf(int row) {
        QTreeView* list = page->FileList();
        QStyleOptionViewItem opt;
        opt.initFrom(list);
        opt.rect = list->visualRect(List().index(row, 0));
        opt.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                       QStyleOptionViewItem::HasDecoration;
        return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, list).center();
    }
};

// Indices 3 to 26 give letters C to Z, and 27 to 54 give "Partition 0" to "Partition 27" (index
// minus 27). With index 0 the submode picks the label, and an import mode of 1 wins even over
// index 3.
TEST(ResultsPage, RootLabels) {
    struct Case {
        uint8_t deviceIndex, submode;
        int importMode;
        const char* label;
    };
    const Case cases[] = {{3, 0, 0, "Drive C:"},
                          {26, 0, 0, "Drive Z:"},
                          {27, 0, 0, "Partition 0:"},
                          {54, 0, 0, "Partition 27:"},
                          {0, SUBMODE_RECOVER_PARTITION, 0, "Recover Partition"},
                          {0, SUBMODE_FULL_SCAN, 0, "Advance Deep Scan Drive"},
                          {0, SUBMODE_UNDELETE, 0, "Undelete Drive"},
                          {0, SUBMODE_NONE, 0, "Partition"},
                          {3, 0, 1, "Import Results:"}};
    for (const Case& c : cases) {
        ScanContext ctx;
        ctx.g_deviceIndex = c.deviceIndex;
        ctx.g_scanSubmode = c.submode;
        ctx.g_importMode = c.importMode;
        EXPECT_EQ(ResultsRootLabel(ctx), c.label);
    }
}

TEST(ResultsPage, TheListFollowsFoldersAndKeepsItsFolderWhenAVolumeIsSelected) {
    Page p;
    auto tester = FatalTester(p.page->TreeModel());
    auto listTester = FatalTester(p.page->ListModel());
    EXPECT_EQ(p.page->TreeModel()->data(p.page->TreeModel()->IndexOf(p.root)).toString(), "Drive C:");
    EXPECT_EQ(p.List().ShownFolder(), p.root);
    EXPECT_EQ(p.List().rowCount(), 4);  // vol, pics, r1, r0

    p.Select(p.docs);
    EXPECT_EQ(p.List().ShownFolder(), p.docs);
    p.Select(p.vol);
    EXPECT_EQ(p.List().ShownFolder(), p.docs);  // a volume has no files to list

    // A row's check is the shown folder's bit, whatever the tree has selected.
    p.List().setData(p.List().index(p.RowNamed("d2"), 0), Qt::Checked, Qt::CheckStateRole);
    // Entry 2 of docs is d2, so the check lands on the docs bit even though the volume is selected
    // in the tree.
    EXPECT_TRUE(p.store.CheckBit(p.docs, 2));
    EXPECT_FALSE(p.store.AnyCheckBit(p.vol));
    EXPECT_EQ(p.page->GetCheckedTotals().total, 102u);
    // One checked file below the volume leaves the volume partly checked in the tree, while its
    // own bits stay clear.
    EXPECT_EQ(p.page->TreeModel()->data(p.page->TreeModel()->IndexOf(p.vol), Qt::CheckStateRole), Qt::PartiallyChecked);
}

TEST(ResultsPage, ACheckBoxClickChecksAndARowClickPreviewsTheFileItNames) {
    Page p;
    p.Select(p.pics);
    // Counts previewRequested emissions. Each entry holds the signal's arguments, with the FileRef
    // at [0].
    QSignalSpy previews(p.page.get(), &ScanResult::previewRequested);
    QWidget* viewport = p.page->FileList()->viewport();

    const int row = p.RowNamed("p2");
    // A click on the indicator toggles the check but must neither preview nor set LastClicked.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, p.CheckBoxOf(row));
    EXPECT_EQ(previews.count(), 0);
    EXPECT_TRUE(p.store.CheckBit(p.pics, p.store.EntryOf(p.List().FileOf(row))));
    EXPECT_FALSE(p.page->LastClicked());

    // A cell of the size column, away from the check box, so the click counts as a row click.
    QRect name = p.page->FileList()->visualRect(p.List().index(row, FileListModel::COL_SIZE));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, name.center());
    ASSERT_EQ(previews.count(), 1);
    const FileRef chosen = p.List().FileOf(row);
    EXPECT_EQ(previews[0][0].value<FileRef>(), chosen);
    EXPECT_EQ(p.page->LastClicked(), chosen);

    // A sort moves the row; the page still names the same file, and a resize asks for nothing again.
    p.page->FileList()->sortByColumn(FileListModel::COL_SIZE, Qt::AscendingOrder);
    EXPECT_NE(p.List().RowOfFile(chosen), row);
    EXPECT_EQ(p.page->LastClicked(), chosen);
    EXPECT_EQ(p.page->Previewed(), chosen);
    // A resize must not emit previewRequested again.
    p.page->resize(700, 400);
    EXPECT_EQ(previews.count(), 1);

    // Files of size 0 are remembered but not previewed; a folder row is no file.
    p.Select(p.root);
    // r0 has size 0, so the click is remembered in LastClicked but emits no preview, and the count
    // stays 1.
    QTest::mouseClick(viewport, Qt::LeftButton, {},
                      p.page->FileList()->visualRect(p.List().index(p.RowNamed("r0"), 2)).center());
    EXPECT_EQ(previews.count(), 1);
    EXPECT_TRUE(p.page->LastClicked());
    // Clicking the pics folder row clears LastClicked, because a folder is no file.
    QTest::mouseClick(viewport, Qt::LeftButton, {},
                      p.page->FileList()->visualRect(p.List().index(p.RowNamed("pics"), 2)).center());
    EXPECT_FALSE(p.page->LastClicked());
}

TEST(ResultsPage, DoubleClickOnAFolderRowOpensItAndSearchResultsAskBeforeTheyGo) {
    Page p;
    const int picsRow = p.RowNamed("pics");
    // A double click as the window system sends it: a click, then the double click.
    const QPoint at = p.page->FileList()->visualRect(p.List().index(picsRow, 2)).center();
    // The mouseClick before the mouseDClick reproduces the press and release that precede a double
    // click.
    QTest::mouseClick(p.page->FileList()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(p.page->FileList()->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(p.List().ShownFolder(), p.pics);
    EXPECT_EQ(p.page->TreeModel()->NodeOf(p.page->Tree()->currentIndex()), p.pics);

    // Hits from two folders, so the list no longer belongs to one folder.
    std::vector<FileRef> found{p.store.RefOf(p.docs, 1), p.store.RefOf(p.pics, 0)};
    p.page->ShowSearchResults(found);
    // Row 1 is found[1], entry 0 of pics, and the totals then count only that file.
    p.List().setData(p.List().index(1, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(p.page->GetCheckedTotals().total, 1002u);
    EXPECT_EQ(p.page->CheckedSearchRows(), std::vector<FileRef>{found[1]});

    // The next yes/no is answered No, so selecting docs keeps the search results and asks once.
    p.prompts.QueueYesNo(false);
    p.Select(p.docs);
    EXPECT_TRUE(p.page->ShowsSearchResults());
    EXPECT_EQ(p.prompts.Count("yesno Are you sure to give up the search results?"), 1u);
    // This time the answer is Yes, so the search rows give way to the root's folder list.
    p.prompts.QueueYesNo(true);
    p.Select(p.root);
    EXPECT_FALSE(p.page->ShowsSearchResults());
    EXPECT_EQ(p.List().ShownFolder(), p.root);
    EXPECT_EQ(p.page->GetCheckedTotals().total, 0u);  // the tree has nothing checked
}

TEST(ResultsPage, SplittersMoveTheEdgesAndResetEmptiesBelowTheRoot) {
    Page p;
    const int treeWidth = p.page->Tree()->width();
    // A move of 40 widens the tree by 40 (within 1 px), and the list then starts one splitter
    // thickness right of the tree.
    emit p.page->VerticalSplitter()->moved(40);
    EXPECT_NEAR(p.page->Tree()->width(), treeWidth + 40, 1);
    EXPECT_EQ(p.page->FileList()->x(), p.page->Tree()->width() + CSplitterControl::THICKNESS);
    const int listHeight = p.page->FileList()->height();
    // A negative move shrinks the list height, and the preview area must then start one splitter
    // thickness below the list.
    emit p.page->HorizontalSplitter()->moved(-30);
    EXPECT_NEAR(p.page->FileList()->height(), listHeight - 30, 1);
    EXPECT_EQ(p.page->PreviewArea()->y(), p.page->FileList()->height() + CSplitterControl::THICKNESS);

    // Checks the root before the reset, to show that the reset clears the check as well as the
    // children and files. The root itself stays valid and remains the tree's single row.
    p.page->TreeModel()->SetNodeCheck(p.root, true);
    p.page->ResetResults();
    EXPECT_TRUE(p.store.Valid(p.root));
    EXPECT_EQ(p.store.ChildCount(p.root), 0u);
    EXPECT_EQ(p.store.FileCount(p.root), 0u);
    EXPECT_FALSE(p.store.Checked(p.root));
    EXPECT_EQ(p.List().rowCount(), 0);
    EXPECT_EQ(p.page->TreeModel()->rowCount(), 1);
}

}  // namespace
