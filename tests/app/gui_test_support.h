// Shared pieces of the wizard tests: a drive lister fed by the test, a wizard wired to scripted prompts, and the
// same wizard over one fixture image with the real scan worker, taken to step 3 and through Start Recover.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core/drive_rows.h"
#include "app/core/scan_worker.h"
#include "app/core/scripted_ui_port.h"
#include "app/core/worker_thread.h"
#include "app/dlg_scan_progress.h"
#include "app/kavro_dlg.h"
#include "app/recover_dialogs.h"
#include "app/results_tree_model.h"
#include "app/scan_partition.h"
#include "app/scan_result.h"
#include "app/show_drv_list.h"
#include "app/widgets/my_bitmap_button.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/scan_context.h"
#include "platform/device_catalog.h"
#include "qt_test_app.h"
#include "tests/support/fixtures.h"
#include "tests/support/manifest_check.h"

// A drive lister that hands out the rows a test gives it, and counts its calls.
class FakeLister : public DriveLister {
  public:
    std::vector<DriveRow> rows;
    int calls = 0;
    int ListDrives(ScanContext&, std::vector<DriveRow>* out) override {
        ++calls;
        *out = rows;
        return 0;
    }
};

inline DriveRow MakeRow(const char* label, uint8_t fsType, uint64_t sectors, uint8_t deviceIndex) {
    DriveRow r;
    r.label = label;
    r.drive.partition.fsType = fsType;
    r.drive.partition.sectorCount = sectors;
    r.drive.device.geometry.bytesPerSector = 512;
    r.deviceIndex = deviceIndex;
    r.sizeBytes = sectors * 512;
    r.sizeText = "1 MB";
    return r;
}

// Ticks a polling dialog until it has closed (its worker has ended); accepts any other dialog.
inline int DriveDialog(QDialog& d) {
    if (auto* p = qobject_cast<DlgScanProgress*>(&d)) {
        while (!p->Finished()) {
            p->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p->result();
    }
    if (auto* s = qobject_cast<ScanPartition*>(&d)) {
        while (!s->Finished()) {
            s->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return s->result();
    }
    d.accept();
    return d.result();
}

// A wizard over its own context, with scripted prompts and a fake lister of three rows.
struct WizardFixture {
    ScanContext ctx;
    ResultsStore store;
    ScriptedUiPort prompts;
    ScriptedUiPort workerPort;
    WorkerThread scanThread;
    FakeLister lister;
    std::unique_ptr<CKavroDlg> wizard;
    std::vector<std::string> dialogsRun;    // class names, in order
    std::function<int(QDialog&)> onDialog;  // instead of DriveDialog, when set

    WizardFixture() {
        TestApp();
        ResetScanContext(ctx);
        lister.rows = {MakeRow("Hard drive 0", FS_WHOLE_DISK, 204800, 27), MakeRow("C:(NTFS)", FS_NTFS, 65536, 3),
                       MakeRow("D:(FAT32)", FS_FAT32, 65536, 4)};
        wizard = std::make_unique<CKavroDlg>(ctx, store, prompts, workerPort, scanThread);
        wizard->SetDriveLister(&lister);
        wizard->SetProgressTickMs(0);
        // The flows are tested as they will run once every mode is built; the messages of the modes that are
        // not built yet are tested with the built set.
        wizard->SetFeatures(FeatureSet::All());
        wizard->SetDialogRunner([this](QDialog& d) {
            dialogsRun.push_back(d.metaObject()->className());
            return onDialog ? onDialog(d) : DriveDialog(d);
        });
    }
    ~WizardFixture() {
        wizard->StopAndJoinWorkers();
        wizard.reset();
    }
    bool Shown(int id) const { return !wizard->Control(id)->isHidden(); }
};

// The drive list over one image, as KAVRO_DISK_IMAGES would give it.
class ImageLister : public DriveLister {
  public:
    explicit ImageLister(std::string image) : image_(std::move(image)) {}
    int ListDrives(ScanContext& ctx, std::vector<DriveRow>* rows) override {
        rows->clear();
        for (DriveListRow& r : EnumerateDrives(ctx, LoadImageCatalog({image_})).rows)
            rows->push_back(DriveRowOf(std::move(r)));
        return 0;
    }

  private:
    std::string image_;
};

// The SHA-256 of every file under dir.
inline std::set<std::string> HashesUnder(const std::string& dir) {
    std::set<std::string> hashes;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) hashes.insert(Sha256OfFile(e.path().string()));
    return hashes;
}

// The wizard over one image with the real scan worker. Start Recover's folder dialog is answered with `target`
// (a fresh temporary folder, removed at the end); its progress dialog runs until the writer has ended, keeps its
// text in `recoverText` and is closed with OK. Any other dialog goes to `onOtherDialog` when set, else DriveDialog.
struct ImageWizardFixture : WizardFixture {
    ImageLister images;
    std::string target = MakeTempDir();
    QString recoverText;
    std::function<int(QDialog&)> onOtherDialog;

    explicit ImageWizardFixture(std::string image) : images(std::move(image)) {
        wizard->SetDriveLister(&images);
        ResultsStore* results = &store;
        wizard->SetScanWorker(
            [results](ScanContext& c, UiPort& port, const ScanJob& job) { ScanThreadProc(*results, c, port, job); });
        onDialog = [this](QDialog& d) {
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
            return onOtherDialog ? onOtherDialog(d) : DriveDialog(d);
        };
    }
    ~ImageWizardFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
    }

    // Selects the drive-list row labelled `label` and presses Next; false when there is no such row.
    bool ScanRow(const std::string& label) {
        ShowDrvList* drives = wizard->DriveListPage();
        if (!drives) return false;
        for (int r = 0; r < drives->RowCount(); ++r)
            if (drives->Row(r).label == label) {
                drives->SelectRow(r);
                wizard->OnNext();
                return true;
            }
        return false;
    }
    // After a mode's button on the start page: the row labelled `label` scanned to the results (the scan worker
    // ended) and their root, which lists something, checked. page receives the results page.
    void ScanRowAndCheckAll(const std::string& label, ScanResult** page) {
        RunPosted();
        ASSERT_EQ(wizard->WizardStep(), 1);
        ASSERT_TRUE(ScanRow(label)) << "no row " << label;
        ASSERT_EQ(wizard->WizardStep(), 2);
        ASSERT_FALSE(scanThread.Exists());
        *page = wizard->ResultsPage();
        ASSERT_NE(*page, nullptr);
        ResultsTreeModel* tree = (*page)->TreeModel();
        const QModelIndex root = tree->IndexOf((*page)->RootNode());
        ASSERT_GT(tree->rowCount(root), 0) << "the scan found nothing";
        ASSERT_TRUE(tree->setData(root, Qt::Checked, Qt::CheckStateRole));
        EXPECT_EQ(tree->data(root, Qt::CheckStateRole), Qt::Checked);
    }
    void StartRecover() { static_cast<CMyBitmapButton*>(wizard->Control(CKavroDlg::ID_START_RECOVER))->click(); }
    // On the drive list of Recover Partition Quick: the first row (the disk) searched by the partition search the
    // test set; the labels of the partitions it listed, in order.
    std::vector<std::string> SearchFirstDisk() {
        ShowDrvList* drives = wizard->DriveListPage();
        if (!drives || drives->RowCount() == 0) return {};
        drives->SelectRow(0);
        wizard->OnFindPartitions();
        std::vector<std::string> found;
        for (int r = 1; r < drives->RowCount(); ++r) found.push_back(drives->Row(r).label);
        return found;
    }
    // On the results: everything checked and recovered into target; what the manifest's files are among what came
    // back (by hash). Then a fresh target and Back, the results left as they are.
    ManifestCheck RecoverAllThenBack(const std::string& manifest) {
        ScanResult* page = wizard->ResultsPage();
        page->TreeModel()->SetNodeCheck(page->RootNode(), true);
        StartRecover();
        const ManifestCheck check = CheckRecovered(manifest, HashesUnder(target));
        std::filesystem::remove_all(target);
        target = MakeTempDir();
        prompts.QueueYesNo(true);  // leave the results shown
        wizard->OnBack();
        return check;
    }
};
