// The Unformat road through the wizard, offscreen, over volumes that real tools formatted again: Unformat Quick,
// the volume's row, Next, the unformat options, the scan, the old tree, the root checked, Start Recover into a
// temporary folder, "All Done!". Every file the new format left comes back byte-identical.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <filesystem>
#include <set>

#include "app/core/scan_worker.h"
#include "app/dlg_format_attr.h"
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

// The drive list over one image, as KAVRO_DISK_IMAGES would give it.
class UnformatImageLister : public DriveLister {
  public:
    explicit UnformatImageLister(std::string image) : image_(std::move(image)) {}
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

TEST(WizardUnformat, UnformatQuickThroughToAllDoneWithEveryFileTheNewFormatLeft) {
    struct Case {
        const char* image;
        const char* manifest;
        const char* row;
        const char* oldFs;  // the text chosen in "File System"
    };
    const Case cases[] = {{"fat32_unformat_s16.img", "fat32_unformat_s16.manifest", "C:(FAT32)", "Same As Now"},
                          {"ntfs_unformat_fat32.img", "ntfs_unformat_fat32.manifest", "C:(FAT32)", "NTFS"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = FixturePath(c.image);
        const std::string target = MakeTempDir();

        WizardFixture f;
        UnformatImageLister lister(image);
        f.wizard->SetDriveLister(&lister);
        ResultsStore* store = &f.store;
        f.wizard->SetScanWorker(
            [store](ScanContext& ctx, UiPort& port, const ScanJob& job) { ScanThreadProc(*store, ctx, port, job); });
        QString recoverText;
        FormatAttrOptions chosen;
        f.onDialog = [&](QDialog& d) {
            if (auto* options = qobject_cast<DlgFormatAttr*>(&d)) {
                options->FileSystemList()->setCurrentText(c.oldFs);
                options->accept();
                chosen = options->Options();
                return options->result();
            }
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
                recoverText = show->ProgressText();
                show->OkButton()->click();
                return show->result();
            }
            return DriveDialog(d);
        };

        f.wizard->StartPage()->OnUnformatQuick();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ShowDrvList* drives = f.wizard->DriveListPage();
        int row = -1;
        for (int r = 0; r < drives->RowCount(); ++r)
            if (drives->Row(r).label == c.row) row = r;
        ASSERT_GE(row, 0) << "no row " << c.row;
        drives->SelectRow(row);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        ASSERT_FALSE(f.scanThread.Exists());
        // The dialog's default cluster size stands; the file system is the one chosen.
        EXPECT_EQ(chosen.sectorsPerCluster, 16u);
        EXPECT_EQ(f.ctx.g_scanMode, SCAN_MODE_UNFORMAT);
        EXPECT_EQ(f.ctx.g_deviceIndex, FOUND_SLOT + 1);

        ScanResult* page = f.wizard->ResultsPage();
        ASSERT_NE(page, nullptr);
        ResultsTreeModel* tree = page->TreeModel();
        const QModelIndex root = tree->IndexOf(page->RootNode());
        ASSERT_GT(tree->rowCount(root), 0) << "the scan found nothing";
        ASSERT_TRUE(tree->setData(root, Qt::Checked, Qt::CheckStateRole));

        static_cast<CMyBitmapButton*>(f.wizard->Control(CKavroDlg::ID_START_RECOVER))->click();
        EXPECT_EQ(f.dialogsRun,
                  (std::vector<std::string>{"DlgFormatAttr", "DlgScanProgress", "DlgSaveDir", "RecoverShow"}));
        EXPECT_TRUE(f.prompts.Log().empty());
        EXPECT_TRUE(recoverText.endsWith("\nAll Done!")) << recoverText.toStdString();
        RecoveryProgress& progress = f.wizard->Recovery().Progress();
        EXPECT_EQ(progress.failedFiles.load(), 0u);

        std::set<std::string> got;
        for (const auto& e : fs::recursive_directory_iterator(target))
            if (e.is_regular_file()) got.insert(Sha256OfFile(e.path()));
        size_t expected = 0;
        for (const ManifestEntry& e : LoadManifest(c.manifest)) {
            if (!e.intact || e.size == 0) continue;
            ++expected;
            EXPECT_TRUE(got.count(e.sha256)) << e.path << " not recovered";
        }
        EXPECT_GT(expected, 40u);
        fs::remove_all(target);
    }
}

}  // namespace
