// What the wizard says of what Kavro does not read, offscreen: a volume whose file system it does not read is
// listed under that file system's name, and choosing it says in one line why Undelete and Unformat give nothing
// and that Full Scan finds its files by content; a disk on which no volume was found has a row that says so.
#include <gtest/gtest.h>

#include <QLabel>
#include <cstdlib>
#include <filesystem>

#include "app/dlg_start.h"
#include "app/scan_result.h"
#include "gui_test_support.h"

namespace {

const char* const EXT4_NOTE = "E: holds ext4, which Kavro does not read: Full Scan finds its files by content.";
const char* const NO_VOLUME_NOTE =
    "No volume was found on Hard drive 0: Recover Partition or Full Scan can look for lost ones.";

std::vector<std::string> Labels(ShowDrvList* list) {
    std::vector<std::string> out;
    for (int r = 0; r < list->RowCount(); ++r) out.push_back(list->Row(r).label + " | " + list->Row(r).describe);
    return out;
}

// The line above the results, when it is shown.
std::string ResultsLine(CKavroDlg& wizard) {
    QLabel* line = wizard.ResultsPage()->IncompleteLine();
    return line->isHidden() ? std::string() : line->text().toStdString();
}

TEST(WizardUnread, AVolumeKavroDoesNotReadIsNamedAndChoosingItSaysWhy) {
    struct Case {
        const char* mode;
        const char* row;
        const char* note;
        bool scans;  // Full Scan sweeps it; Undelete and Unformat "Same As Now" scan nothing
    };
    const Case cases[] = {
        {"undelete", "E:(ext4)", EXT4_NOTE, false},
        {"unformat", "E:(ext4)", EXT4_NOTE, false},
        {"fullscan", "E:(ext4)", EXT4_NOTE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ImageWizardFixture f(FixturePath("foreign_disk.img"));
        const std::string mode = c.mode;
        if (mode == "undelete")
            f.wizard->StartPage()->OnUndeleteQuick();
        else if (mode == "unformat")
            f.wizard->StartPage()->OnUnformatQuick();
        else
            f.wizard->StartPage()->OnFullScan();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        // FAT12 and FAT16 are read: only ext4 is named and not read.
        std::vector<std::string> rows = {"C:(FAT12) | ", "D:(FAT16) | ", "E:(ext4) | Not read by Kavro"};
        if (mode == "fullscan") {
            rows.insert(rows.begin(), "Hard drive 0 | Hard drive 0");
            rows.push_back("F:(RAW) | ");  // a partition of zeros: nothing to name
        }
        EXPECT_EQ(Labels(f.wizard->DriveListPage()), rows);

        ASSERT_TRUE(f.ScanRow(c.row));
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(ResultsLine(*f.wizard), c.note);
        const bool scanned = std::count(f.dialogsRun.begin(), f.dialogsRun.end(), "DlgScanProgress") == 1;
        EXPECT_EQ(scanned, c.scans);
        if (c.scans) {
            // The sweep finds the volume's picture by its content.
            EXPECT_GT(f.store.FileTotal(), 0u);
            EXPECT_TRUE(f.prompts.Log().empty());
        } else {
            EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("message ") + c.note});
            EXPECT_EQ(f.store.FileTotal(), 0u);
        }
    }
}

// An image shorter than one sector is listed in every mode under its file name, "Cannot be read"; choosing it (Next,
// or Find Partition) says why and scans nothing, not even asking the unformat options. It was left out of the list
// without a word.
TEST(WizardUnread, AnImageShorterThanOneSectorIsListedAndChoosingItSaysWhy) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/e.img";
    ASSERT_TRUE(WriteWholeFile(image, std::vector<uint8_t>(511, 0)));
    const std::string note = image + ": the image is shorter than one sector (511 bytes)";
    void (DlgStart::*const modes[])() = {&DlgStart::OnUndeleteQuick, &DlgStart::OnUnformatQuick, &DlgStart::OnFullScan,
                                         &DlgStart::OnRecoverPartitionQuick};
    for (auto press : modes) {
        ImageWizardFixture f(image);
        (f.wizard->StartPage()->*press)();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        EXPECT_EQ(Labels(f.wizard->DriveListPage()), std::vector<std::string>{"e.img | Cannot be read"});
        EXPECT_EQ(f.wizard->DriveListPage()->Row(0).sizeText, "511 BYTE");
        if (const char* shots = std::getenv("KAVRO_SCREENSHOT_DIR"); shots && press == &DlgStart::OnUndeleteQuick) {
            f.wizard->show();
            QCoreApplication::processEvents();
            f.wizard->grab().save(QString::fromUtf8(shots) + QStringLiteral("/drive_list_short_image.png"));
        }
        if (press == &DlgStart::OnRecoverPartitionQuick) {
            f.wizard->DriveListPage()->SelectRow(0);
            f.wizard->OnFindPartitions();
            EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{"message " + note});
            EXPECT_TRUE(f.dialogsRun.empty());
            f.prompts.ClearLog();
        }
        ASSERT_TRUE(f.ScanRow("e.img"));
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{"message " + note});
        EXPECT_EQ(ResultsLine(*f.wizard), note);
        EXPECT_TRUE(f.dialogsRun.empty());  // no options asked, nothing scanned
        EXPECT_EQ(f.store.FileTotal(), 0u);
    }
    std::filesystem::remove_all(dir);
}

TEST(WizardUnread, ADiskWithoutVolumeHasARowThatSaysSoAgainAfterBack) {
    // pattern.img: no partition table and no file system.
    ImageWizardFixture f(FixturePath("pattern.img"));
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    EXPECT_EQ(Labels(f.wizard->DriveListPage()), std::vector<std::string>{"Hard drive 0 | No volume found"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        f.prompts.ClearLog();
        ASSERT_TRUE(f.ScanRow("Hard drive 0"));
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("message ") + NO_VOLUME_NOTE});
        EXPECT_EQ(ResultsLine(*f.wizard), NO_VOLUME_NOTE);
        EXPECT_TRUE(f.dialogsRun.empty());  // nothing was scanned
        // Back to the drive list, rebuilt from what was listed: the row still says why.
        f.prompts.QueueYesNo(true);
        f.wizard->OnBack();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
    }
}

}  // namespace
