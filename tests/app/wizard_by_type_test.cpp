// Undelete Quick with the "Scan free space by file types" box checked, offscreen, over the FAT32 carving fixture:
// the file-type dialog, the scan, a "RAW" node beside the volume's with "RAW FILES" and its group folders, and
// the found files recovered byte-identical by Start Recover.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <filesystem>
#include <set>

#include "app/core/scan_worker.h"
#include "app/dlg_start.h"
#include "app/recover_dialogs.h"
#include "app/results_tree_model.h"
#include "app/scan_result.h"
#include "app/widgets/my_bitmap_button.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"

namespace {

// Searches a node's children one by one for a record name. It returns 0 when none matches, which
// the test treats as not found.
uint32_t ChildNamed(const ResultsStore& tree, uint32_t node, const std::string& name) {
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i)
        if (tree.Record(tree.ChildAt(node, i))->name == name) return tree.ChildAt(node, i);
    return 0;
}

TEST(WizardByType, TheBoxAddsTheRawFilesTreeAndItsFilesComeBack) {
    ImageWizardFixture f(FixturePath("carve_fat32.img"));
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    // The box must be visible and enabled on Undelete's step 1 before it can be checked.
    auto* box = static_cast<QCheckBox*>(f.wizard->Control(CKavroDlg::ID_BY_TYPE_CHECK));
    ASSERT_FALSE(box->isHidden());
    ASSERT_TRUE(box->isEnabled());
    box->setChecked(true);
    f.wizard->DriveListPage()->SelectRow(0);
    f.wizard->OnNext();
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    // The file-type dialog runs before the scan's progress dialog.
    EXPECT_EQ(f.dialogsRun, (std::vector<std::string>{"CDlgFileTypes", "DlgScanProgress"}));

    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    // The RAW node sits directly under the root, beside the FAT32 volume's node checked below.
    const uint32_t rawNode = ChildNamed(f.store, page->RootNode(), "RAW");
    ASSERT_NE(rawNode, 0u);
    EXPECT_EQ(f.store.Record(rawNode)->kind, KIND_RAW_VOLUME);
    const uint32_t rawFiles = ChildNamed(f.store, rawNode, "RAW FILES");
    ASSERT_NE(rawFiles, 0u);
    EXPECT_NE(ChildNamed(f.store, rawFiles, "Photos,pictures,images png"), 0u);
    EXPECT_NE(ChildNamed(f.store, page->RootNode(), "FAT32"), 0u);

    ResultsTreeModel* tree = page->TreeModel();
    // Checking the RAW node marks every file under it for Start Recover.
    ASSERT_TRUE(tree->setData(tree->IndexOf(rawNode), Qt::Checked, Qt::CheckStateRole));
    f.StartRecover();
    RecoveryProgress& progress = f.wizard->Recovery().Progress();
    // More than 30 files must come back, and none may fail.
    EXPECT_GT(progress.recoveredFiles.load(), 30u);
    EXPECT_EQ(progress.failedFiles.load(), 0u);

    // SHA-256 hashes of everything written under the target. Each source file is looked up by
    // content, so the names and paths the carved files got do not matter.
    const std::set<std::string> got = HashesUnder(f.target);
    for (const char* name : {"sizes/wide.jpg", "sizes/page.png", "sizes/clip.mp4", "sizes/archive.7z",
                             "recognition/letter.docx", "recognition/tone.wav"}) {
        const std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath(name));
        EXPECT_TRUE(got.count(Sha256Hex(bytes.data(), bytes.size()))) << name;
    }
}

}  // namespace
