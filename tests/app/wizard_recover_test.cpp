// The main road through the wizard, offscreen, over the fixture images: Undelete Quick, the volume's row, Next,
// the scan, the root checked, Start Recover into a temporary folder, "All Done!". Every live file and every
// deleted file whose data is intact comes back byte-identical, and the image does not change.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "app/core/find_partition_worker.h"
#include "app/core/scan_worker.h"
#include "app/dlg_format_attr.h"
#include "app/dlg_start.h"
#include "app/recover_dialogs.h"
#include "app/results_tree_model.h"
#include "app/scan_partition.h"
#include "app/scan_result.h"
#include "app/widgets/my_bitmap_button.h"
#include "engine/conversions.h"
#include "gui_test_support.h"
#include "tests/support/exfat_cases.h"
#include "tests/support/fixtures.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

struct Case {
    const char* image;
    const char* manifest;
    const char* row;
};

TEST(WizardRecover, UndeleteQuickThroughToAllDoneWithEveryIntactFile) {
    const Case cases[] = {{"fat32.img", "fat32.manifest", "C:(FAT32)"},
                          {"ntfs.img", "ntfs.manifest", "C:(NTFS)"},
                          {"fat12.img", "fat12.manifest", "C:(FAT12)"},
                          {"fat16_disk.img", "fat16_64m.manifest", "D:(FAT16)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = FixturePath(c.image);
        const std::string before = Sha256OfFile(image);

        ImageWizardFixture f(image);
        f.wizard->StartPage()->OnUndeleteQuick();
        ScanResult* page = nullptr;
        ASSERT_NO_FATAL_FAILURE(f.ScanRowAndCheckAll(c.row, &page));
        const CheckedTotals totals = page->GetCheckedTotals();

        f.StartRecover();
        EXPECT_EQ(f.dialogsRun, (std::vector<std::string>{"DlgScanProgress", "DlgSaveDir", "RecoverShow"}));
        EXPECT_TRUE(f.prompts.Log().empty());
        // Every checked file was tried; a file the writer could not bring back whole (a deleted file whose
        // clusters were reused) is not counted, and the dialog's counts are the recovered ones.
        RecoveryProgress& progress = f.wizard->Recovery().Progress();
        EXPECT_EQ(uint64_t(progress.recoveredFiles) + progress.failedFiles, totals.files);
        size_t damaged = 0;
        for (const ManifestEntry& e : LoadManifest(c.manifest)) damaged += e.deleted && !e.intact;
        EXPECT_LE(progress.failedFiles.load(), damaged);
        // The files that failed are counted under the recovered ones.
        const std::string failedLine =
            progress.failedFiles ? "\n" + std::to_string(progress.failedFiles) + " files failed" : "";
        EXPECT_EQ(f.recoverText.toStdString(),
                  QString::asprintf(recover_texts::PROGRESS_FORMAT, unsigned(progress.recoveredFiles)).toStdString() +
                      FormatSizeText(progress.recoveredBytes) + failedLine + "\nAll Done!");
        EXPECT_FALSE(f.wizard->Recovery().Worker().Exists());
        EXPECT_EQ(f.ctx.g_recoverState.load(), WORKER_IDLE);

        const ManifestCheck check = CheckRecovered(c.manifest, HashesUnder(f.target));
        EXPECT_EQ(check.missing, std::vector<std::string>()) << "not recovered";
        EXPECT_GT(check.expected, 10u);
        EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
    }
}

// fat32_cand.img: one deleted text file's candidate holds text, the other deleted text files' are free clusters of
// zeros. The dialog counts the one candidate file written; the folder holds the recovered files and it, none of
// them zeros; the folder deleted from the root comes back under its own name.
TEST(WizardRecover, FurtherCandidatesAreCountedAndAreAllTheFolderHoldsBeyondTheFiles) {
    ImageWizardFixture f(FixturePath("fat32_cand.img"));
    f.wizard->StartPage()->OnUndeleteQuick();
    ScanResult* page = nullptr;
    ASSERT_NO_FATAL_FAILURE(f.ScanRowAndCheckAll("C:(FAT32)", &page));
    f.StartRecover();
    const RecoveryProgress& progress = f.wizard->Recovery().Progress();
    EXPECT_EQ(progress.failedFiles.load(), 0u);
    EXPECT_EQ(progress.candidateFiles.load(), 1u);
    EXPECT_EQ(f.recoverText.toStdString(),
              QString::asprintf(recover_texts::PROGRESS_FORMAT, unsigned(progress.recoveredFiles)).toStdString() +
                  FormatSizeText(progress.recoveredBytes) +
                  "\n1 further candidates written as Candidate(k)<name> beside the files they may be\nAll Done!");
    size_t files = 0;
    bool gone = false;
    for (const auto& e : fs::recursive_directory_iterator(f.target)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::vector<uint8_t> bytes = ReadWholeFile(e.path());
        EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) << e.path();
        gone |= e.path().parent_path().parent_path().filename() == "Gone" && e.path().filename() == "Deep page.htm";
    }
    EXPECT_EQ(files, progress.recoveredFiles.load() + progress.candidateFiles.load());
    EXPECT_TRUE(gone);
}

// exfat.img patched at test time: a folder set whose damaged length claims its neighbours' clusters, and folders
// reached through several entry sets. The dialog's count, the checked total and the files written agree with the
// files the scan found, each written once, and every live file comes back at its own path.
TEST(WizardRecover, DamagedAndSharedExfatFoldersGiveCountsThatAddUp) {
    for (const ExfatCase& c : ExfatCases()) {
        SCOPED_TRACE(c.why);
        const std::string image = PatchedFixture("exfat.img", c.pokes, c.resum);
        ASSERT_FALSE(image.empty());
        {
            ImageWizardFixture f(image);
            f.wizard->StartPage()->OnUndeleteQuick();
            RunPosted();
            ASSERT_TRUE(f.ScanRow("C:(ExFat)"));
            ASSERT_EQ(f.wizard->WizardStep(), 2);
            ScanResult* page = f.wizard->ResultsPage();
            page->TreeModel()->SetNodeCheck(page->RootNode(), true);
            const CheckedTotals totals = page->GetCheckedTotals();
            EXPECT_EQ(totals.files, f.store.FileTotal());
            if (c.found) {
                EXPECT_EQ(totals.files, c.found);
            }

            f.StartRecover();
            const RecoveryProgress& progress = f.wizard->Recovery().Progress();
            // Only the deleted files whose clusters other files hold now fail, as overwritten: the fillers the
            // fragmented file was written into and the renamed file's old name (a case may list fewer of them).
            size_t overwritten = 0;
            for (const std::string& row : progress.ProblemRows())
                overwritten += row.find(" Error (overwritten: ") != std::string::npos;
            EXPECT_LE(overwritten, 6u);
            EXPECT_EQ(progress.ProblemRows().size(), overwritten);
            EXPECT_EQ(progress.failedFiles.load(), overwritten);
            EXPECT_EQ(progress.recoveredFiles.load() + overwritten, totals.files);
            EXPECT_LE(progress.recoveredBytes.load(), totals.total);
            const unsigned recovered = unsigned(progress.recoveredFiles.load());
            EXPECT_EQ(
                f.recoverText.toStdString(),
                QString::asprintf(recover_texts::PROGRESS_FORMAT, recovered).toStdString() +
                    FormatSizeText(progress.recoveredBytes.load()) +
                    (overwritten ? QString::asprintf(recover_texts::FAILED_FORMAT, unsigned(overwritten)).toStdString()
                                 : std::string()) +
                    "\nAll Done!");
            size_t written = 0;
            for (const auto& e : fs::recursive_directory_iterator(f.target))
                written += e.is_regular_file() && e.path().extension() != ".overwritten";
            EXPECT_EQ(written, recovered) << "a file was written more than once";
            std::string root;
            for (const auto& e : fs::recursive_directory_iterator(f.target))
                if (e.is_directory() && e.path().filename() == "ROOT") root = e.path().string();
            ASSERT_FALSE(root.empty());
            size_t missing = 0;
            for (const ManifestEntry& e : LoadManifest("exfat.manifest"))
                if (!e.deleted && e.size) {
                    missing += Sha256OfFile(root + "/" + e.path) != e.sha256;
                }
            EXPECT_EQ(missing, 0u);
        }
        fs::remove_all(fs::path(image).parent_path());
    }
}

TEST(WizardRecover, RecoverPartitionFindsTheLostPartitionsAndRecoversEachOne) {
    struct Part {
        const char* row;
        const char* manifest;
        const char* prefix;  // of the manifest's paths that belong to this volume
    };
    struct SearchCase {
        const char* image;
        std::vector<uint64_t> zeroed;
        std::vector<std::string> dialogRows;  // label | size | start
        std::vector<Part> parts;
    };
    const SearchCase cases[] = {
        // mbr_disk.img with its partition table wiped: only the search can find the three volumes.
        {"mbr_disk.img",
         {0},
         {"NTFS 0 | 40.00 MB | Start    1024.00 KB", "FAT32 1 | 40.00 MB | Start      41.00 MB",
          "EXFAT 2 | 32.00 MB | Start      81.00 MB"},
         {{"NTFS 0", "ntfs.manifest", ""}, {"FAT32 1", "fat32.manifest", ""}, {"EXFAT 2", "exfat.manifest", ""}}},
        // The same with the exFAT volume's boot region and backup wiped too: found by its FAT and root folder.
        {"mbr_disk.img",
         {0,      165888, 165889, 165890, 165891, 165892, 165893, 165894, 165895, 165896, 165897, 165898, 165899,
          165900, 165901, 165902, 165903, 165904, 165905, 165906, 165907, 165908, 165909, 165910, 165911},
         {"NTFS 0 | 40.00 MB | Start    1024.00 KB", "FAT32 1 | 40.00 MB | Start      41.00 MB",
          "EXFAT 2 | 32.00 MB | Start      81.00 MB"},
         {{"EXFAT 2", "exfat.manifest", ""}}},
        // fat16_disk.img with its table wiped: two FAT16 volumes, each found by its boot sector.
        {"fat16_disk.img",
         {0},
         {"FAT16 0 | 16.00 MB | Start    1024.00 KB", "FAT16 1 | 64.00 MB | Start      17.00 MB"},
         {{"FAT16 0", "fat16.manifest", ""}, {"FAT16 1", "fat16_64m.manifest", ""}}},
        // ntfs_end_disk.img with its table and every boot sector wiped: NTFS with 128 KiB clusters and NTFS at the
        // disk's end, each found through its MFT.
        {"ntfs_end_disk.img",
         {0, 2048, 2048 + 77823, 79872, 79872 + 49351},
         {"NTFS 0 | 40.00 MB | Start    1024.00 KB", "NTFS 1 | 24.10 MB | Start      39.00 MB"},
         {{"NTFS 0", "ntfs_end_disk.manifest", "1/"}, {"NTFS 1", "ntfs_end_disk.manifest", "2/"}}},
    };
    for (const SearchCase& sc : cases) {
        SCOPED_TRACE(sc.image);
        const std::string image = CopyFixtureZeroing(sc.image, sc.zeroed);
        ASSERT_FALSE(image.empty());
        const std::string before = Sha256OfFile(image);
        ImageWizardFixture f(image);
        f.wizard->SetPartitionSearch(
            [](ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found) {
                FindPartitionThreadProc(ctx, port, disk, found);
            });
        std::vector<std::string> dialogRows;
        bool searchEndedFirst = false;
        f.onOtherDialog = [&](QDialog& d) {
            const int result = DriveDialog(d);
            if (auto* search = qobject_cast<ScanPartition*>(&d)) {
                searchEndedFirst = !f.scanThread.Exists() || f.scanThread.Ended();
                for (int i = 0; i < search->List()->topLevelItemCount(); ++i) {
                    const QTreeWidgetItem* item = search->List()->topLevelItem(i);
                    dialogRows.push_back(item->text(0).toStdString() + " | " + item->text(1).toStdString() + " | " +
                                         item->text(2).toStdString());
                }
            }
            return result;
        };

        f.wizard->StartPage()->OnRecoverPartitionQuick();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ShowDrvList* drives = f.wizard->DriveListPage();
        ASSERT_EQ(drives->RowCount(), 1);  // the disk alone: its table names nothing
        EXPECT_FALSE(f.Shown(CKavroDlg::ID_NEXT));
        drives->SelectRow(0);
        f.wizard->OnFindPartitions();
        EXPECT_TRUE(searchEndedFirst);
        EXPECT_EQ(dialogRows, sc.dialogRows);
        EXPECT_EQ(f.workerPort.Count("range"), 1u);
        EXPECT_TRUE(f.Shown(CKavroDlg::ID_NEXT));
        ASSERT_EQ(drives->RowCount(), int(1 + sc.dialogRows.size()));

        for (const Part& part : sc.parts) {
            SCOPED_TRACE(part.row);
            ASSERT_TRUE(f.ScanRow(part.row));
            ASSERT_EQ(f.wizard->WizardStep(), 2);
            ScanResult* page = f.wizard->ResultsPage();
            page->TreeModel()->SetNodeCheck(page->RootNode(), true);
            f.StartRecover();
            const ManifestCheck check =
                CheckRecovered(part.manifest, HashesUnder(f.target),
                               [&](const ManifestEntry& e) { return e.path.rfind(part.prefix, 0) != 0; });
            EXPECT_EQ(check.missing, std::vector<std::string>()) << "not recovered";
            EXPECT_GE(check.expected, 10u);
            fs::remove_all(f.target);
            f.target = MakeTempDir();
            // Back to the drive list, which keeps the partitions the search found.
            f.prompts.QueueYesNo(true);
            f.wizard->OnBack();
            ASSERT_EQ(f.wizard->WizardStep(), 1);
        }
        EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
    }
}

// fat16_unformat.img: a FAT16 volume formatted again as FAT32. Unformat with "FAT16" chosen in the options rebuilds
// the old layout, and every intact file of the old folders comes back byte-identical under its own name.
TEST(WizardRecover, UnformatWithFat16ChosenBringsBackTheOldFolders) {
    const std::string image = FixturePath("fat16_unformat.img");
    const std::string before = Sha256OfFile(image);
    ImageWizardFixture f(image);
    f.onOtherDialog = [&](QDialog& d) {
        if (auto* options = qobject_cast<DlgFormatAttr*>(&d)) {
            options->FileSystemList()->setCurrentText("FAT16");
            options->accept();
            return options->result();
        }
        return DriveDialog(d);
    };
    f.wizard->StartPage()->OnUnformatQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    ScanResult* page = nullptr;
    ASSERT_NO_FATAL_FAILURE(f.ScanRowAndCheckAll("C:(FAT32)", &page));
    EXPECT_EQ(f.dialogsRun, (std::vector<std::string>{"DlgFormatAttr", "DlgScanProgress"}));
    f.StartRecover();
    EXPECT_TRUE(f.recoverText.endsWith("All Done!")) << f.recoverText.toStdString();

    std::map<std::string, std::string> back;  // hash -> name
    for (const auto& e : fs::recursive_directory_iterator(f.target))
        if (e.is_regular_file()) back[Sha256OfFile(e.path().string())] = e.path().filename().string();
    size_t expected = 0;
    for (const ManifestEntry& e : LoadManifest("fat16_unformat.manifest")) {
        if (!e.intact || e.path.find('/') == std::string::npos) continue;  // the damaged one; the old root's files
        ++expected;
        ASSERT_TRUE(back.count(e.sha256)) << e.path << " not recovered";
        EXPECT_EQ(back[e.sha256], e.path.substr(e.path.rfind('/') + 1)) << e.path;
    }
    EXPECT_GE(expected, 5u);
    EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
}

TEST(WizardRecover, ClosingTheWindowDuringARecoveryStopsItAndClosesOnceItHasEnded) {
    WizardFixture f;
    // A scan that finds three files, and a writer that runs until it is told to stop.
    f.wizard->SetScanWorker([&f](ScanContext& ctx, UiPort&, const ScanJob&) {
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_partitions[FOUND_SLOT] = PartitionEntry{};
        for (const char* name : {"a", "b", "c"}) {
            FileRecord r;
            r.kind = KIND_FILE;
            r.deviceIndex = FOUND_DEVICE_INDEX;
            r.name = name;
            r.size = 100;
            InsertResultRecord(f.store, ctx, f.store.ChildAt(0, 0), r, false);
        }
    });
    std::atomic<int> writes{0};
    f.wizard->Recovery().SetWriterChooser([&writes](ScanContext& ctx, const FileRecord&, UiPort&) -> FileWriter {
        return [&writes, &ctx](OutputFile&, const OutputDir&, uint32_t&) {
            ++writes;
            while (ctx.KeepRecovering()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return WriteOutcome::STOPPED;
        };
    });
    const std::string target = MakeTempDir();
    bool closedAfterEnd = false;
    f.onDialog = [&](QDialog& d) {
        if (auto* save = qobject_cast<DlgSaveDir*>(&d)) {
            save->FolderEdit()->setText(QString::fromStdString(target));
            save->OkButton()->click();
            return save->result();
        }
        if (auto* show = qobject_cast<RecoverShow*>(&d)) {
            while (writes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f.wizard->reject();  // the window's close box while the first file is being written
            EXPECT_FALSE(show->Closed());
            while (!show->Closed()) {
                show->Tick();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            closedAfterEnd = show->WorkerEnded();
            return show->result();
        }
        return DriveDialog(d);
    };
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    f.wizard->DriveListPage()->SelectRow(1);
    f.wizard->OnNext();
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    ScanResult* page = f.wizard->ResultsPage();
    page->TreeModel()->SetNodeCheck(page->RootNode(), true);
    f.wizard->show();
    static_cast<CMyBitmapButton*>(f.wizard->Control(CKavroDlg::ID_START_RECOVER))->click();
    EXPECT_TRUE(closedAfterEnd);
    EXPECT_EQ(writes.load(), 1);  // the stop came before the next file
    EXPECT_EQ(f.wizard->Recovery().Progress().recoveredFiles.load(), 0u);
    EXPECT_FALSE(f.wizard->Recovery().Worker().Exists());
    RunPosted();
    EXPECT_FALSE(f.wizard->isVisible()) << "the window closes once the recovery has ended";
    fs::remove_all(target);
}

}  // namespace
