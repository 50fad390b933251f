// The wizard's Preview button over a scanned FAT32 fixture: the last clicked file row is previewed (its volume
// restored) and cleared.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTabWidget>
#include <QTreeView>
#include <map>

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

// overwritten_exfat.img: a deleted photo whose clusters new photos took says so above the tabs; one whose clusters
// are still free shows no such line.
TEST(WizardPreview, APhotoWhoseClustersOtherFilesHoldSaysItIsOverwritten) {
    std::map<std::string, bool> intact;
    for (const ManifestEntry& e : LoadManifest("overwritten_exfat.manifest"))
        if (e.deleted) intact[e.path.substr(e.path.rfind('/') + 1)] = e.intact;
    ImageWizardFixture f(FixturePath("overwritten_exfat.img"));
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_TRUE(f.ScanRow("C:(ExFat)"));
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    ScanResult* page = f.wizard->ResultsPage();
    uint32_t folder = 0;
    std::function<void(uint32_t)> walk = [&](uint32_t n) {
        const FileRecord* r = f.store.Record(n);
        if (r && r->kind == KIND_FOLDER && r->name == "100CARD") folder = n;
        for (uint32_t i = 0; i < f.store.ChildCount(n); ++i) walk(f.store.ChildAt(n, i));
    };
    walk(0);
    ASSERT_NE(folder, 0u);
    page->Tree()->setCurrentIndex(page->TreeModel()->IndexOf(folder));
    FileListModel* list = page->ListModel();
    PreView* preview = page->PreviewPage();
    size_t seen[2] = {0, 0};
    for (int r = 0; r < list->rowCount(); ++r) {
        const std::optional<FileRecord> rec = list->RecordOf(r);
        if (!rec || !intact.count(rec->name)) continue;
        SCOPED_TRACE(rec->name);
        page->OnListClicked(list->index(r, 0));
        WaitForPreview(*preview);
        const bool whole = intact[rec->name];
        ++seen[whole];
        EXPECT_EQ(preview->Note()->isVisibleTo(preview), !whole);
        if (!whole) {
            EXPECT_TRUE(preview->Note()->text().startsWith("This file is overwritten: "))
                << preview->Note()->text().toStdString();
            EXPECT_TRUE(preview->Note()->text().endsWith(" clusters now belong to other files"));
        }
    }
    EXPECT_GE(seen[0], 3u);
    EXPECT_GE(seen[1], 3u);
}

}  // namespace
