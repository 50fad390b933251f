// The wizard's Preview button over a scanned FAT32 fixture: the last clicked file row is previewed (its volume
// restored) and cleared.
#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTreeView>

#include "app/core/scan_worker.h"
#include "app/dlg_start.h"
#include "app/file_list_model.h"
#include "app/preview_page.h"
#include "app/results_tree_model.h"
#include "app/scan_result.h"
#include "app/show_drv_list.h"
#include "gui_test_support.h"
#include "preview_test_support.h"
#include "tests/support/fixtures.h"

namespace {

TEST(WizardPreview, PreviewButtonShowsTheLastClickedFileAndClearsIt) {
    ImageWizardFixture f(FixturePath("preview_fat32.img"));
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_TRUE(f.ScanRow("C:(FAT32)"));
    ASSERT_EQ(f.wizard->WizardStep(), 2);

    ScanResult* page = f.wizard->ResultsPage();
    // The "Pictures" folder of the volume, listed as a click in the tree lists it.
    uint32_t pictures = 0;
    std::function<void(uint32_t)> walk = [&](uint32_t n) {
        const FileRecord* r = f.store.Record(n);
        if (r && r->kind == KIND_FOLDER && r->name == "Pictures") pictures = n;
        for (uint32_t i = 0; i < f.store.ChildCount(n); ++i) walk(f.store.ChildAt(n, i));
    };
    walk(0);
    ASSERT_NE(pictures, 0u);
    page->Tree()->setCurrentIndex(page->TreeModel()->IndexOf(pictures));
    FileListModel* list = page->ListModel();
    int jpg = -1;
    for (int r = 0; r < list->rowCount(); ++r)
        if (list->RecordOf(r) && list->RecordOf(r)->name == "Halves.jpg") jpg = r;
    ASSERT_GE(jpg, 0);

    // A click previews the row; with the page emptied, the Preview button shows the clicked row again.
    page->OnListClicked(list->index(jpg, 0));
    PreView* preview = page->PreviewPage();
    preview->Reset();
    EXPECT_FALSE(preview->Shown());
    ASSERT_TRUE(page->LastClicked());
    f.wizard->OnPreview();
    WaitForPreview(*preview);
    EXPECT_EQ(preview->Shown(), list->FileOf(jpg));
    EXPECT_EQ(preview->Tabs()->currentIndex(), int(TAB_IMAGE));
    EXPECT_FALSE(page->LastClicked()) << "the row is cleared";
    f.wizard->OnPreview();  // nothing clicked since: nothing happens
    EXPECT_EQ(preview->Shown(), list->FileOf(jpg));
}

}  // namespace
