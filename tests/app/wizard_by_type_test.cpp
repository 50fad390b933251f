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
#include "engine/drives/drive_enumeration.h"
#include "gui_test_support.h"
#include "platform/device_catalog.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

class OneImageLister : public DriveLister {
  public:
    explicit OneImageLister(std::string image) : image_(std::move(image)) {}
    int ListDrives(ScanContext& ctx, std::vector<DriveRow>* rows) override {
        DriveEnumeration found = EnumerateDrives(ctx, LoadImageCatalog({image_}));
        rows->clear();
        for (DriveListRow& r : found.rows) {
            DriveRow row;
            row.label = r.label;
            row.sizeText = r.sizeText;
            row.describe = r.describe;
            row.drive = r.drive;
            row.deviceIndex = r.deviceIndex;
            row.sizeBytes = r.sizeBytes;
            rows->push_back(std::move(row));
        }
        return 0;
    }

  private:
    std::string image_;
};

uint32_t ChildNamed(const ResultsStore& tree, uint32_t node, const std::string& name) {
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i)
        if (tree.Record(tree.ChildAt(node, i))->name == name) return tree.ChildAt(node, i);
    return 0;
}

TEST(WizardByType, TheBoxAddsTheRawFilesTreeAndItsFilesComeBack) {
    const std::string image = FixturePath("carve_fat32.img");
    const std::string target = MakeTempDir();
    WizardFixture f;
    OneImageLister lister(image);
    f.wizard->SetDriveLister(&lister);
    ResultsStore* store = &f.store;
    f.wizard->SetScanWorker(
        [store](ScanContext& ctx, UiPort& port, const ScanJob& job) { ScanThreadProc(*store, ctx, port, job); });
    f.onDialog = [&](QDialog& d) {
        if (auto* save = qobject_cast<DlgSaveDir*>(&d)) {
            save->FolderEdit()->setText(QString::fromStdString(target));
            save->OkButton()->click();
            return save->result();
        }
        if (auto* show = qobject_cast<RecoverShow*>(&d)) {
            while (!show->WorkerEnded()) {
                show->Tick();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            show->OkButton()->click();
            return show->result();
        }
        return DriveDialog(d);
    };

    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    auto* box = static_cast<QCheckBox*>(f.wizard->Control(CKavroDlg::ID_BY_TYPE_CHECK));
    ASSERT_FALSE(box->isHidden());
    ASSERT_TRUE(box->isEnabled());
    box->setChecked(true);
    f.wizard->DriveListPage()->SelectRow(0);
    f.wizard->OnNext();
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    EXPECT_EQ(f.dialogsRun, (std::vector<std::string>{"CDlgFileTypes", "DlgScanProgress"}));

    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    const uint32_t rawNode = ChildNamed(f.store, page->RootNode(), "RAW");
    ASSERT_NE(rawNode, 0u);
    EXPECT_EQ(f.store.Record(rawNode)->kind, KIND_RAW_VOLUME);
    const uint32_t rawFiles = ChildNamed(f.store, rawNode, "RAW FILES");
    ASSERT_NE(rawFiles, 0u);
    EXPECT_NE(ChildNamed(f.store, rawFiles, "Photos,pictures,images png"), 0u);
    EXPECT_NE(ChildNamed(f.store, page->RootNode(), "FAT32"), 0u);

    ResultsTreeModel* tree = page->TreeModel();
    ASSERT_TRUE(tree->setData(tree->IndexOf(rawNode), Qt::Checked, Qt::CheckStateRole));
    static_cast<CMyBitmapButton*>(f.wizard->Control(CKavroDlg::ID_START_RECOVER))->click();
    RecoveryProgress& progress = f.wizard->Recovery().Progress();
    EXPECT_GT(progress.recoveredFiles.load(), 30u);
    EXPECT_EQ(progress.failedFiles.load(), 0u);

    std::set<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(target))
        if (e.is_regular_file()) got.insert(Sha256OfFile(e.path()));
    for (const char* name : {"sizes/wide.jpg", "sizes/page.png", "sizes/clip.mp4", "sizes/archive.7z",
                             "recognition/letter.docx", "recognition/tone.wav"}) {
        const std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath(name));
        EXPECT_TRUE(got.count(Sha256Hex(bytes.data(), bytes.size()))) << name;
    }
    fs::remove_all(target);
}

}  // namespace
