// Export and import of scan results through the wizard, offscreen, over a fixture image: Undelete Quick, Export
// (the tip question, then the refusal of an existing name), Other Mode, Import (step 1 straight to step 3, the
// wait line while loading, Back and Export hidden, the root "Import Results:"), Start Recover from the imported
// results (every intact file of the manifest byte-identical), Other Mode without a question; and a damaged file.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPixmap>
#include <QTreeView>
#include <filesystem>
#include <set>

#include "app/core/results_file.h"
#include "app/core/scan_worker.h"
#include "app/dlg_start.h"
#include "app/recover_dialogs.h"
#include "app/results_tree_model.h"
#include "app/scan_result.h"
#include "app/widgets/my_bitmap_button.h"
#include "app/wizard_texts.h"
#include "engine/drives/drive_enumeration.h"
#include "gui_test_support.h"
#include "platform/device_catalog.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/fixtures.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

void Click(CKavroDlg& wizard, int id) {
    static_cast<CMyBitmapButton*>(wizard.Control(id))->click();
}

struct ImportScreen {
    bool seen = false;
    int step = -1;
    QString waitText, stepText;
    bool waitShown = false, bannerShown = true, backShown = true, exportShown = true, rescanShown = false;
};

TEST(WizardResultsFile, ExportThenImportThenRecoverEveryIntactFile) {
    const std::string image = FixturePath("fat32.img");
    const std::string before = Sha256OfFile(image);
    const std::string dir = MakeTempDir();
    const QString resultsPath = QString::fromStdString(dir + "/scan.kvr");

    ImageWizardFixture f(image);
    f.wizard->SetCatalogSource([image] { return LoadImageCatalog({image}); });
    std::vector<bool> chooserAsked;
    f.wizard->SetFileChooser([&](bool forExport) {
        chooserAsked.push_back(forExport);
        return resultsPath;
    });

    // Undelete Quick of the volume.
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ShowDrvList* drives = f.wizard->DriveListPage();
    ASSERT_NE(drives, nullptr);
    ASSERT_EQ(drives->RowCount(), 1);
    drives->SelectRow(0);
    f.wizard->OnNext();
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    ASSERT_TRUE(f.Shown(CKavroDlg::ID_EXPORT));
    const uint64_t scannedFiles = f.store.FileTotal();
    ASSERT_GT(scannedFiles, 10u);

    // Export into a folder on the disk being read is refused, naming the disk; into one whose disk cannot be traced
    // it is asked first (No: nothing written).
    f.wizard->Recovery().SetHostPaths(FakeSysfs::LoopMountOf(dir, image).Host());
    f.prompts.ClearLog();
    Click(*f.wizard, CKavroDlg::ID_EXPORT);
    EXPECT_EQ(f.prompts.Log(),
              std::vector<std::string>{"message The folder " + dir + " is on the disk being read (" + image +
                                       "). Writing the scan results into it would overwrite the "
                                       "files they list: please choose a folder on another disk."});
    EXPECT_FALSE(fs::exists(resultsPath.toStdString()));
    FakeSysfs zfs;
    zfs.Mount(FakeSysfs::NumberOf(dir), "zfs", "tank/data");
    f.wizard->Recovery().SetHostPaths(zfs.Host());
    f.prompts.ClearLog();
    f.prompts.QueueYesNo(false);
    Click(*f.wizard, CKavroDlg::ID_EXPORT);
    ASSERT_EQ(f.prompts.Log().size(), 1u);
    EXPECT_EQ(f.prompts.Log()[0].rfind(
                  "yesno Kavro cannot tell which disk the folder " + dir + " is on (zfs mounted from tank/data)", 0),
              0u)
        << f.prompts.Log()[0];
    EXPECT_FALSE(fs::exists(resultsPath.toStdString()));
    f.wizard->Recovery().SetHostPaths({});

    // Export: the tip question (answered No: not asked again); a second export onto the same name is refused.
    f.prompts.ClearLog();
    Click(*f.wizard, CKavroDlg::ID_EXPORT);
    EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("yesno ") + results_texts::EXPORT_SUCCESS});
    const std::string exported = Sha256OfFile(resultsPath.toStdString());
    ASSERT_FALSE(exported.empty());
    f.prompts.ClearLog();
    Click(*f.wizard, CKavroDlg::ID_EXPORT);
    EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("message ") + results_texts::FILE_EXISTS});
    EXPECT_EQ(Sha256OfFile(resultsPath.toStdString()), exported);

    // Other Mode after a scan asks first.
    f.prompts.QueueYesNo(true);
    f.prompts.ClearLog();
    Click(*f.wizard, CKavroDlg::ID_RESCAN);
    ASSERT_EQ(f.wizard->WizardStep(), 0);
    ASSERT_TRUE(f.Shown(CKavroDlg::ID_IMPORT));

    // Import: straight from the start page to the results, with the wait line while the records load.
    ImportScreen screen;
    QObject::connect(f.wizard.get(), &CKavroDlg::importLoading, [&] {
        screen.seen = true;
        screen.step = f.wizard->WizardStep();
        screen.waitText = f.wizard->WaitText();
        screen.stepText = f.wizard->StepText();
        screen.waitShown = f.Shown(CKavroDlg::ID_WAIT_LINE);
        screen.bannerShown = f.Shown(CKavroDlg::ID_BANNER);
        screen.backShown = f.Shown(CKavroDlg::ID_BACK);
        screen.exportShown = f.Shown(CKavroDlg::ID_EXPORT);
        screen.rescanShown = f.Shown(CKavroDlg::ID_RESCAN);
        if (const char* shots = std::getenv("KAVRO_SCREENSHOT_DIR")) {
            f.wizard->show();
            QCoreApplication::processEvents();
            f.wizard->grab().save(QString::fromUtf8(shots) + QStringLiteral("/import_loading.png"));
        }
    });
    f.prompts.ClearLog();
    Click(*f.wizard, CKavroDlg::ID_IMPORT);
    EXPECT_EQ(chooserAsked, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_TRUE(f.prompts.Log().empty()) << f.prompts.Log().front();
    ASSERT_TRUE(screen.seen);
    EXPECT_EQ(screen.step, 2);
    EXPECT_EQ(screen.waitText.toStdString(), texts::LOADING_RESULTS);
    EXPECT_EQ(screen.stepText.toStdString(), texts::STEP2_IMPORT);
    EXPECT_TRUE(screen.waitShown);
    EXPECT_FALSE(screen.bannerShown);
    EXPECT_FALSE(screen.backShown);
    EXPECT_FALSE(screen.exportShown);
    EXPECT_TRUE(screen.rescanShown);

    // Loaded: the wait line is gone, the tree is the scan's, under "Import Results:".
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    EXPECT_TRUE(f.wizard->WaitText().isEmpty());
    EXPECT_FALSE(f.Shown(CKavroDlg::ID_WAIT_LINE));
    EXPECT_TRUE(f.Shown(CKavroDlg::ID_BANNER));
    EXPECT_FALSE(f.Shown(CKavroDlg::ID_BACK));
    EXPECT_FALSE(f.Shown(CKavroDlg::ID_EXPORT));
    EXPECT_EQ(f.wizard->StepText().toStdString(), texts::STEP2_IMPORT);
    EXPECT_EQ(f.ctx.g_importMode, 1);
    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(f.store.Record(page->RootNode())->name, "Import Results:");
    EXPECT_EQ(f.store.FileTotal(), scannedFiles);
    if (const char* shots = std::getenv("KAVRO_SCREENSHOT_DIR")) {
        page->Tree()->expandAll();
        QCoreApplication::processEvents();
        f.wizard->grab().save(QString::fromUtf8(shots) + QStringLiteral("/import_loaded.png"));
    }

    // Start Recover from the imported results.
    ASSERT_TRUE(
        page->TreeModel()->setData(page->TreeModel()->IndexOf(page->RootNode()), Qt::Checked, Qt::CheckStateRole));
    Click(*f.wizard, CKavroDlg::ID_START_RECOVER);
    const ManifestCheck check = CheckRecovered("fat32.manifest", HashesUnder(f.target));
    EXPECT_EQ(check.missing, std::vector<std::string>()) << "not recovered from the imported results";
    EXPECT_GT(check.expected, 10u);

    // Other Mode after an import does not ask.
    f.prompts.ClearLog();
    Click(*f.wizard, CKavroDlg::ID_RESCAN);
    EXPECT_EQ(f.wizard->WizardStep(), 0);
    EXPECT_TRUE(f.prompts.Log().empty());
    EXPECT_EQ(f.ctx.g_importMode, 0);
    EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
    fs::remove_all(dir);
}

TEST(WizardResultsFile, ADamagedOrForeignFileSaysSoAndKeepsWhatCameBefore) {
    const std::string image = FixturePath("fat32.img");
    const std::string dir = MakeTempDir();
    WizardFixture f;
    f.wizard->SetCatalogSource([image] { return LoadImageCatalog({image}); });
    QString chosen;
    f.wizard->SetFileChooser([&](bool) { return chosen; });

    // Not a results file: the message, and the start page stays.
    chosen = QString::fromStdString(image);
    Click(*f.wizard, CKavroDlg::ID_IMPORT);
    ASSERT_EQ(f.prompts.Log().size(), 1u);
    EXPECT_EQ(f.prompts.Log()[0].rfind(std::string("message ") + results_texts::LOAD_FAIL, 0), 0u);
    EXPECT_EQ(f.wizard->WizardStep(), 0);
    EXPECT_EQ(f.ctx.g_importMode, 0);

    // Cancelling the file dialog does nothing.
    f.prompts.ClearLog();
    chosen.clear();
    Click(*f.wizard, CKavroDlg::ID_IMPORT);
    EXPECT_TRUE(f.prompts.Log().empty());

    // A file whose last record is cut short: the results before it are shown, then the message.
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = SUBMODE_UNDELETE;
    DriveEnumeration drives = EnumerateDrives(ctx, LoadImageCatalog({image}));
    ResultsStore tree;
    FileRecord rootRecord;
    rootRecord.kind = KIND_RESULTS_ROOT;
    const uint32_t root = tree.AddTopLevel(rootRecord);
    ctx.g_currentDrive = drives.rows.at(0).drive;
    ctx.g_scanState = WORKER_RUNNING;
    ScriptedUiPort ui;
    ScanThreadProc(tree, ctx, ui, ScanJob{SCAN_MODE_DRIVE, {}, false});
    ASSERT_TRUE(ExportScanResults(ctx, tree, root, dir + "/whole.kvr").ok);
    std::vector<uint8_t> bytes = ReadWholeFile(dir + "/whole.kvr");
    bytes.resize(bytes.size() - 3);
    ASSERT_TRUE(WriteWholeFile(dir + "/cut.kvr", bytes));
    f.prompts.ClearLog();
    chosen = QString::fromStdString(dir + "/cut.kvr");
    Click(*f.wizard, CKavroDlg::ID_IMPORT);
    ASSERT_EQ(f.prompts.Log().size(), 1u);
    EXPECT_EQ(f.prompts.Log()[0].rfind(std::string("message ") + results_texts::LOAD_FAIL, 0), 0u);
    EXPECT_EQ(f.wizard->WizardStep(), 2);
    EXPECT_GT(f.store.FileTotal(), 0u);
    EXPECT_LE(f.store.FileTotal(), tree.FileTotal());
    EXPECT_TRUE(f.wizard->WaitText().isEmpty());
    tree.Clear(ctx);
    ReleaseScanContext(ctx);
    fs::remove_all(dir);
}

}  // namespace
