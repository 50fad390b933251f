// Full Scan through the wizard, offscreen, over fixture disks: the start page's Full Scan, the whole disk's row,
// Next, the file-type dialog, the range asked through the worker's port, the sweep; the results page with the
// drive node, "according-to-type(HDD)" and a node per volume found; the volumes (or the found-by-type files)
// checked and recovered byte-identical by Start Recover. A sweep stopped by the user says why it is incomplete in
// the progress dialog's status line and above the results.
//
// With KAVRO_SCREENSHOT_DIR set (a real display, e.g. under xvfb-run), the progress dialog and the results page
// are saved there as PNGs.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTreeView>
#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>

#include "app/dlg_start.h"
#include "app/file_list_model.h"
#include "app/results_tree_model.h"
#include "app/scan_result.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/manifest_check.h"

namespace {

void Screenshot(QWidget& w, const char* name) {
    const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR");
    if (!dir) return;
    w.show();
    QCoreApplication::processEvents();
    w.grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromUtf8(name));
}

uint32_t ChildNamed(const ResultsStore& tree, uint32_t node, const std::string& name) {
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i)
        if (tree.Record(tree.ChildAt(node, i))->name == name) return tree.ChildAt(node, i);
    return 0;
}

std::vector<std::string> ChildNames(const ResultsStore& tree, uint32_t node) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i) names.push_back(tree.Record(tree.ChildAt(node, i))->name);
    return names;
}

uint32_t ChildStarting(const ResultsStore& tree, uint32_t node, const std::string& prefix) {
    for (uint32_t i = 0; i < tree.ChildCount(node); ++i)
        if (tree.Record(tree.ChildAt(node, i))->name.rfind(prefix, 0) == 0) return tree.ChildAt(node, i);
    return 0;
}

// The SHA-256 of each file carving.manifest lists for image.
std::set<std::string> CarvedHashes(const std::string& image) {
    std::set<std::string> out;
    const std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath("carving.manifest"));
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(text, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() == 7 && f[0] == image) out.insert(f[4]);
    }
    return out;
}

// Runs each other dialog as the user would, keeping the progress dialog's last status in *status.
std::function<int(QDialog&)> KeepingFinalStatus(QString* status) {
    return [status](QDialog& d) {
        const int result = DriveDialog(d);
        if (auto* progress = qobject_cast<DlgScanProgress*>(&d)) *status = progress->StatusText()->text();
        return result;
    };
}

// Full Scan up to the results page over the whole disk of the fixture's image.
void ScanWholeDisk(ImageWizardFixture& f) {
    f.wizard->StartPage()->OnFullScan();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    ASSERT_TRUE(f.ScanRow("Hard drive 0"));
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    ASSERT_FALSE(f.scanThread.Exists());
    EXPECT_EQ(f.dialogsRun, (std::vector<std::string>{"CDlgFileTypes", "DlgScanProgress"}));
    EXPECT_EQ(f.workerPort.Count("range "), 1u);  // asked through the port, never by the worker itself
}

TEST(WizardFullScan, TheWholeDiskListsEachVolumeAndCheckedFilesComeBack) {
    // mbr_disk.img: NTFS, FAT32 and exFAT partitions, each an unchanged copy of its own fixture.
    const std::string image = FixturePath("mbr_disk.img");
    const std::string before = Sha256OfFile(image);
    ImageWizardFixture f(image);
    QString finalStatus;
    f.onOtherDialog = KeepingFinalStatus(&finalStatus);
    ASSERT_NO_FATAL_FAILURE(ScanWholeDisk(f));
    EXPECT_EQ(f.workerPort.Count("message "), 0u);  // a complete sweep says nothing
    EXPECT_TRUE(finalStatus.isEmpty()) << finalStatus.toStdString();

    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->IncompleteLine()->isHidden());
    const uint32_t drive = page->RootNode();
    EXPECT_EQ(f.store.Record(drive)->name, "Advance Deep Scan Drive");
    const std::vector<std::string> nodes = ChildNames(f.store, drive);
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0], "according-to-type(HDD)");

    // A few files of each volume, checked one by one in the file list of their folder.
    const struct {
        const char* node;  // the volume node's name starts so
        const char* manifest;
        std::vector<std::string> files;
    } volumes[] = {
        {"NTFS ",
         "ntfs.manifest",
         {"Data/notes.txt", "Frag/fragmented.bin", "Nested/Level 1/Level 2/Level 3/deep file.txt"}},
        {"Fat32 ", "fat32.manifest", {"Data/big_2MiB.bin", "Docs/kept.txt", "Frag/fragmented.bin"}},
        {"Exfat ", "exfat.manifest", {"Docs/kept.txt", "Nested/Level 1/Level 2/Level 3/deep file.txt"}},
    };
    EXPECT_EQ(nodes.size(), 1 + std::size(volumes));
    FileListModel* list = page->ListModel();
    std::multiset<std::string> expected;
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.node);
        const uint32_t volume = ChildStarting(f.store, drive, v.node);
        ASSERT_NE(volume, 0u);
        EXPECT_EQ(f.store.Record(volume)->kind, KIND_FS_VOLUME);
        ASSERT_EQ(f.store.ChildCount(volume), 1u);
        const uint32_t root = f.store.ChildAt(volume, 0);
        EXPECT_EQ(f.store.Record(root)->name, "ROOT");
        std::map<std::string, std::string> hashOf;
        for (const ManifestEntry& e : LoadManifest(v.manifest)) hashOf[e.path] = e.sha256;
        for (const std::string& path : v.files) {
            uint32_t folder = root;
            std::string name = path;
            for (size_t slash; (slash = name.find('/')) != std::string::npos; name = name.substr(slash + 1)) {
                folder = ChildNamed(f.store, folder, name.substr(0, slash));
                ASSERT_NE(folder, 0u) << path;
            }
            page->Tree()->setCurrentIndex(page->TreeModel()->IndexOf(folder));
            int row = -1;
            for (int r = 0; r < list->rowCount(); ++r)
                if (!list->IsFolderRow(r) && list->RecordOf(r)->name == name) row = r;
            ASSERT_GE(row, 0) << path << " not listed";
            ASSERT_TRUE(list->setData(list->index(row, 0), Qt::Checked, Qt::CheckStateRole));
            ASSERT_TRUE(hashOf.count(path)) << path;
            expected.insert(hashOf[path]);
        }
    }
    const CheckedTotals totals = page->GetCheckedTotals();
    EXPECT_EQ(totals.files, expected.size());
    page->Tree()->setCurrentIndex(page->TreeModel()->IndexOf(drive));
    page->Tree()->expandToDepth(1);
    Screenshot(*f.wizard, "full_scan_results.png");

    f.StartRecover();
    EXPECT_TRUE(f.recoverText.endsWith("\nAll Done!")) << f.recoverText.toStdString();
    EXPECT_EQ(f.wizard->Recovery().Progress().recoveredFiles.load(), expected.size());
    std::multiset<std::string> got;
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.target))
        if (e.is_regular_file()) got.insert(Sha256OfFile(e.path().string()));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
}

TEST(WizardFullScan, TheVolumesOfAFat16DiskAreListedWithTheirFolders) {
    // fat16_disk.img: a 16 MiB and a 64 MiB FAT16 volume in an MBR.
    const std::string image = FixturePath("fat16_disk.img");
    const std::string before = Sha256OfFile(image);
    ImageWizardFixture f(image);
    ASSERT_NO_FATAL_FAILURE(ScanWholeDisk(f));
    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    const uint32_t drive = page->RootNode();
    const std::vector<std::string> nodes = ChildNames(f.store, drive);
    EXPECT_EQ(nodes,
              (std::vector<std::string>{"according-to-type(HDD)", "Fat16      16.00 MB", "Fat16      64.00 MB"}));
    const struct {
        const char* node;
        const char* manifest;
    } volumes[] = {{"Fat16      16.00 MB", "fat16.manifest"}, {"Fat16      64.00 MB", "fat16_64m.manifest"}};
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.node);
        const uint32_t volume = ChildStarting(f.store, drive, v.node);
        ASSERT_NE(volume, 0u);
        page->TreeModel()->SetNodeCheck(volume, true);
    }
    page->Tree()->setCurrentIndex(page->TreeModel()->IndexOf(drive));
    page->Tree()->expandToDepth(2);
    Screenshot(*f.wizard, "full_scan_results_fat16.png");
    f.StartRecover();
    EXPECT_TRUE(f.recoverText.endsWith("All Done!")) << f.recoverText.toStdString();
    std::multimap<std::string, std::string> names;  // hash -> file name
    for (const auto& e : std::filesystem::recursive_directory_iterator(f.target))
        if (e.is_regular_file()) names.emplace(Sha256OfFile(e.path().string()), e.path().filename().string());
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.node);
        // Every live file under its own name, beside every intact deleted one.
        size_t live = 0;
        for (const ManifestEntry& e : LoadManifest(v.manifest)) {
            if (e.deleted || !e.size) continue;
            ++live;
            const std::string name = e.path.substr(e.path.rfind('/') + 1);
            bool named = false;
            for (auto [at, end] = names.equal_range(e.sha256); at != end; ++at) named |= at->second == name;
            EXPECT_TRUE(named) << e.path;
        }
        EXPECT_GE(live, 5u);
        const ManifestCheck check = CheckRecovered(v.manifest, HashesUnder(f.target));
        EXPECT_EQ(check.missing, std::vector<std::string>()) << "not recovered";
    }
    EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
}

TEST(WizardFullScan, TheFilesFoundByTypeComeBack) {
    // carve_fat32.img: deleted pictures, documents and media in the free space of a FAT32 volume.
    ImageWizardFixture f(FixturePath("carve_fat32.img"));
    ASSERT_NO_FATAL_FAILURE(ScanWholeDisk(f));
    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    const uint32_t byType = ChildStarting(f.store, page->RootNode(), "according-to-type(HDD)");
    ASSERT_NE(byType, 0u);
    EXPECT_NE(ChildStarting(f.store, byType, "Photos,pictures,images jpg"), 0u);
    EXPECT_NE(ChildStarting(f.store, page->RootNode(), "Fat32 "), 0u);

    ResultsTreeModel* tree = page->TreeModel();
    ASSERT_TRUE(tree->setData(tree->IndexOf(byType), Qt::Checked, Qt::CheckStateRole));
    f.StartRecover();
    RecoveryProgress& progress = f.wizard->Recovery().Progress();
    EXPECT_EQ(progress.failedFiles.load(), 0u);
    const std::set<std::string> carved = CarvedHashes("carve_fat32.img");
    size_t exact = 0;
    for (const std::string& h : HashesUnder(f.target)) exact += carved.count(h);
    EXPECT_GE(exact, 25u);
}

// Forwards every question to the wizard's own worker port, but holds the range question until the test has pressed
// Stop: the sweep then begins with the stop already asked, and ends at once.
class RangeAfterStopPort : public UiPort {
  public:
    RangeAfterStopPort(UiPort& inner, std::atomic<bool>& stopPressed) : inner_(inner), stopPressed_(stopPressed) {}
    bool AskScanRange(uint64_t total, uint64_t bps, ScanRangeOptions* range) override {
        while (!stopPressed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return inner_.AskScanRange(total, bps, range);
    }
    RenameAnswer AskRenameOrOverwrite(const std::string& name, const std::string& folder) override {
        return inner_.AskRenameOrOverwrite(name, folder);
    }
    void WarnLowDiskSpace() override { inner_.WarnLowDiskSpace(); }
    void ShowMessage(const std::string& text) override { inner_.ShowMessage(text); }
    bool AskYesNo(const std::string& text) override { return inner_.AskYesNo(text); }

  private:
    UiPort& inner_;
    std::atomic<bool>& stopPressed_;
};

TEST(WizardFullScan, AStoppedSweepSaysWhyInTheProgressDialogAndAboveTheResults) {
    ImageWizardFixture f(FixturePath("mbr_disk.img"));
    std::atomic<bool> stopPressed{false};
    RangeAfterStopPort port(f.workerPort, stopPressed);
    ResultsStore* results = &f.store;
    f.wizard->SetScanWorker(
        [results, &port](ScanContext& c, UiPort&, const ScanJob& job) { ScanThreadProc(*results, c, port, job); });
    QString finalStatus;
    f.onOtherDialog = [&](QDialog& d) {
        auto* progress = qobject_cast<DlgScanProgress*>(&d);
        if (!progress) return DriveDialog(d);
        progress->StopButton()->click();
        stopPressed = true;
        const int result = DriveDialog(d);
        finalStatus = progress->StatusText()->text();
        Screenshot(*progress, "full_scan_progress_incomplete.png");
        return result;
    };
    ASSERT_NO_FATAL_FAILURE(ScanWholeDisk(f));

    const std::string reason = "Incomplete: the scan was stopped before the end of the range.";
    EXPECT_EQ(f.workerPort.Log().back(), "message " + reason);
    EXPECT_EQ(finalStatus.toStdString(), reason);  // the dialog's last status
    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->IncompleteLine()->isHidden());
    EXPECT_EQ(page->IncompleteLine()->text().toStdString(), reason);
    EXPECT_EQ(ChildNames(f.store, page->RootNode()), std::vector<std::string>{"according-to-type(HDD)"});
    Screenshot(*f.wizard, "full_scan_results_incomplete.png");

    // Back to the drive list and a new scan: the line goes with the results it spoke of.
    f.prompts.QueueYesNo(true);
    f.wizard->OnBack();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    stopPressed = true;
    f.onOtherDialog = nullptr;
    ASSERT_TRUE(f.ScanRow("Hard Drive 0"));  // the list kept from the first visit names the disk so
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    page = f.wizard->ResultsPage();
    EXPECT_TRUE(page->IncompleteLine()->isHidden());
    EXPECT_EQ(ChildNames(f.store, page->RootNode()).size(), 4u);
}

// A disk of zeros: the sweep completes and finds nothing, and says so rather than show an empty list as if the
// scan had not run.
TEST(WizardFullScan, ASweepThatFindsNothingSaysSoAboveTheResults) {
    const std::string image = MakeDiskImage(8 << 20, {});
    ASSERT_FALSE(image.empty());
    ImageWizardFixture f(image);
    QString finalStatus;
    f.onOtherDialog = KeepingFinalStatus(&finalStatus);
    ASSERT_NO_FATAL_FAILURE(ScanWholeDisk(f));
    const std::string line =
        "Full Scan found no file: the range holds no volume Kavro reads and no file it recognises by its content.";
    EXPECT_EQ(f.workerPort.Count("message " + line), 1u);
    EXPECT_EQ(finalStatus.toStdString(), line);
    ScanResult* page = f.wizard->ResultsPage();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->IncompleteLine()->isHidden());
    EXPECT_EQ(page->IncompleteLine()->text().toStdString(), line);
    EXPECT_EQ(f.store.FileTotal(), 0u);
    Screenshot(*f.wizard, "full_scan_results_nothing_found.png");
}

}  // namespace
