// A scan whose result is partial or empty says why in the wizard, offscreen: the worker's message, the progress
// dialog's last status, and the line above the results. Full Scan of a volume whose allocation map is lost, the
// by-type pass over such a volume or over unreadable sectors, an Unformat that cannot rebuild the old volume, and
// one that rebuilds it but finds no file of it.
//
// With KAVRO_SCREENSHOT_DIR set (a real display, e.g. under xvfb-run), each results page is saved there as a PNG.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/core/find_partition_worker.h"
#include "app/dlg_format_attr.h"
#include "app/dlg_start.h"
#include "app/scan_result.h"
#include "app/wizard_texts.h"
#include "gui_test_support.h"

namespace {

// The drive list over one image, opened once, so that read errors injected into its disk hold for the scan.
class InjectedImageLister : public DriveLister {
  public:
    InjectedImageLister(const std::string& image, uint64_t badSector, uint64_t badCount)
        : catalog_(LoadImageCatalog({image})) {
        if (badCount && !catalog_.disks.empty())
            catalog_.disks[0].device->InjectReadError(badSector * 512, badCount * 512);
    }
    int ListDrives(ScanContext& ctx, std::vector<DriveRow>* rows) override {
        rows->clear();
        for (DriveListRow& r : EnumerateDrives(ctx, catalog_).rows) rows->push_back(DriveRowOf(std::move(r)));
        return 0;
    }

  private:
    DeviceCatalog catalog_;
};

// A copy of a fixture cut to its first `bytes`, in a fresh folder, under the fixture's own name.
std::string CutCopy(const std::string& name, size_t bytes) {
    std::vector<uint8_t> image = ReadWholeFile(FixturePath(name));
    if (image.size() < bytes) return {};
    image.resize(bytes);
    const std::string path = MakeTempDir() + "/" + name;
    return WriteWholeFile(path, image) ? path : std::string();
}

struct PartialCase {
    const char* name;
    std::string image;
    int mode;  // the start page's button
    bool byType;
    uint64_t badSector, badCount;  // unreadable 512-byte sectors of the image
    const char* line;
    uint64_t atLeast;  // files listed all the same
    const char* screenshot;
};

TEST(WizardPartialResult, ThePageSaysWhyAboveTheResults) {
    const PartialCase cases[] = {
        {"Full Scan of an NTFS volume whose $Bitmap record is damaged", CopyFixtureLosingMap("ntfs.img"),
         DlgStart::ID_FULL_SCAN, true, 0, 0,
         "Incomplete: the volume's allocation map (its $Bitmap) could not be read, so every cluster was searched, "
         "in use or free.",
         1556, "full_scan_results_map_lost.png"},
        {"Undelete by type over a FAT32 volume whose FATs are damaged", CopyFixtureLosingMap("carve_fat32.img"),
         DlgStart::ID_UNDELETE, true, 0, 0,
         "the FAT32 volume's folders could not be read: neither copy of its allocation table (FAT) could be read; "
         "Full Scan finds its files by content.\n"
         "Incomplete: the volume's allocation map (both copies of its FAT) could not be read, so every cluster was "
         "searched, in use or free.",
         30, nullptr},
        {"Undelete over a FAT32 volume whose FATs are damaged", CopyFixtureLosingMap("carve_fat32.img"),
         DlgStart::ID_UNDELETE, false, 0, 0,
         "the FAT32 volume's folders could not be read: neither copy of its allocation table (FAT) could be read; "
         "Full Scan finds its files by content.",
         0, "undelete_results_fat_unread.png"},
        // carving.manifest: garbage.bin, deleted, starts at sector 1170.
        {"Undelete by type over unreadable free space", FixturePath("carve_fat32.img"), DlgStart::ID_UNDELETE, true,
         1170, 8, "Incomplete: 8 unreadable sectors were skipped (the first at sector 1170).", 30, nullptr},
        {"Unformat as NTFS of a volume never formatted over", FixturePath("fat32.img"), DlgStart::ID_UNFORMAT, false, 0,
         0, "the old NTFS volume on C:(FAT32) could not be rebuilt: no MFT record of the old volume was found", 0,
         "unformat_results_not_rebuilt.png"},
        {"Unformat of an NTFS volume cut short of its MFT", CutCopy("ntfs.img", 1u << 20), DlgStart::ID_UNFORMAT, false,
         0, 0,
         "No file of the old NTFS volume was found: its MFT could not be read; Full Scan finds files by their "
         "content.",
         0, "unformat_results_no_old_file.png"},
    };
    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.image.empty());
        ImageWizardFixture f(c.image);
        InjectedImageLister lister(c.image, c.badSector, c.badCount);
        f.wizard->SetDriveLister(&lister);
        QString finalStatus;
        f.onOtherDialog = [&](QDialog& d) {
            if (auto* options = qobject_cast<DlgFormatAttr*>(&d)) {
                options->FileSystemList()->setCurrentText("NTFS");
                options->accept();
                return options->result();
            }
            const int result = DriveDialog(d);
            if (auto* progress = qobject_cast<DlgScanProgress*>(&d)) finalStatus = progress->StatusText()->text();
            return result;
        };
        f.wizard->StartPage()->Button(c.mode)->click();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        if (c.byType && c.mode == DlgStart::ID_UNDELETE)
            static_cast<QCheckBox*>(f.wizard->Control(CKavroDlg::ID_BY_TYPE_CHECK))->setChecked(true);
        ASSERT_TRUE(f.ScanRow("C:(" + std::string(c.image.find("ntfs") != std::string::npos ? "NTFS" : "FAT32") + ")"));
        ASSERT_EQ(f.wizard->WizardStep(), 2);

        EXPECT_EQ(f.workerPort.Count(std::string("message ") + c.line), 1u);
        EXPECT_EQ(finalStatus.toStdString(), c.line);
        ScanResult* page = f.wizard->ResultsPage();
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page->IncompleteLine()->isHidden());
        EXPECT_EQ(page->IncompleteLine()->text().toStdString(), c.line);
        EXPECT_GE(f.store.FileTotal(), c.atLeast);
        if (const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR"); dir && c.screenshot) {
            f.wizard->show();
            QCoreApplication::processEvents();
            f.wizard->grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromUtf8(c.screenshot));
        }
    }
}

// A partition search that finds nothing on a wiped disk says so, rather than leaving the drive list as it was.
TEST(WizardPartialResult, APartitionSearchThatFindsNothingSaysSo) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/wiped.img";
    {
        std::ofstream wiped(image, std::ios::binary);
        ASSERT_TRUE(wiped);
    }
    std::filesystem::resize_file(image, 64u << 20);
    {
        ImageWizardFixture f(image);
        f.wizard->SetPartitionSearch(
            [](ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found) {
                FindPartitionThreadProc(ctx, port, disk, found);
            });
        f.wizard->StartPage()->OnRecoverPartitionQuick();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ShowDrvList* drives = f.wizard->DriveListPage();
        ASSERT_EQ(drives->RowCount(), 1);
        drives->SelectRow(0);
        f.wizard->OnFindPartitions();
        EXPECT_EQ(drives->RowCount(), 1);
        EXPECT_EQ(f.workerPort.Count(std::string("message ") + NO_PARTITION_FOUND), 1u);
        if (const char* shots = std::getenv("KAVRO_SCREENSHOT_DIR")) {
            // The line as the worker's port shows it on a display: a message box over the wizard.
            f.wizard->show();
            QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(texts::APP_TITLE),
                            QString::fromUtf8(NO_PARTITION_FOUND), QMessageBox::Ok, f.wizard.get());
            box.show();
            QCoreApplication::processEvents();
            QPixmap shot = f.wizard->grab();
            QPainter paint(&shot);
            const QPixmap boxShot = box.grab();
            paint.drawPixmap((shot.width() - boxShot.width()) / 2, (shot.height() - boxShot.height()) / 2, boxShot);
            paint.end();
            shot.save(QString::fromUtf8(shots) + QStringLiteral("/partition_search_nothing_found.png"));
        }
    }
    std::filesystem::remove_all(dir);
}

// An image cut one sector short (mbr_disk.img): Undelete of the volume the cut reaches reads it all the same, and the
// line that says what the image lacks is the progress dialog's last status and stands above the results.
TEST(WizardPartialResult, AVolumeThatRunsPastTheImagesEndSaysSo) {
    const std::string image = CopyFixtureToTemp("mbr_disk.img");
    ASSERT_FALSE(image.empty());
    std::filesystem::resize_file(image, uint64_t(231423) * 512);
    const std::string line = "the image ends 1 sector before the end of E:";
    {
        ImageWizardFixture f(image);
        QString finalStatus;
        f.onOtherDialog = [&](QDialog& d) {
            const int result = DriveDialog(d);
            if (auto* progress = qobject_cast<DlgScanProgress*>(&d)) finalStatus = progress->StatusText()->text();
            return result;
        };
        f.wizard->StartPage()->Button(DlgStart::ID_UNDELETE)->click();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ASSERT_TRUE(f.ScanRow("E:(ExFat)"));
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(finalStatus.toStdString(), line);
        ScanResult* page = f.wizard->ResultsPage();
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page->IncompleteLine()->isHidden());
        EXPECT_EQ(page->IncompleteLine()->text().toStdString(), line);
        EXPECT_EQ(f.store.FileTotal(), 343u);
        if (const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR")) {
            f.wizard->show();
            QCoreApplication::processEvents();
            f.wizard->grab().save(QString::fromUtf8(dir) + QStringLiteral("/undelete_results_image_cut.png"));
        }
    }
    std::filesystem::remove_all(std::filesystem::path(image).parent_path());
}

}  // namespace
