// The drive list over the shipped demo disk: the rows the enumeration gives for each mode, and what the window
// says about the disks it shows.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <cstdlib>

#include "app/Kavro.h"
#include "app/core/drive_lister.h"
#include "app/dlg_start.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"

// Presses each mode's start-page button against one enumerating lister and the demo disk image,
// and checks the labels and non-empty sizes of the drive list's top rows, the hidden header, and
// that Next with no row chosen keeps step 1 with a prompt. Back after each case returns to the
// start page for the next press. DiskSourceText is then read under three environment settings.
TEST(DriveList, RowsOfTheDemoDiskForEachMode) {
    const std::string disk = FixturePath("mbr_disk.img");
    // DiskSourceText names the image given here, as checked after the loop; overwrite 1 replaces
    // any value left by earlier tests.
    setenv("KAVRO_DISK_IMAGES", disk.c_str(), 1);
    struct Case {
        void (DlgStart::*press)();
        QStringList labels;
    };
    const Case cases[] = {
        {&DlgStart::OnUndeleteQuick, {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {&DlgStart::OnUnformatQuick, {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {&DlgStart::OnFullScan, {"Hard drive 0", "C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {&DlgStart::OnRecoverPartitionQuick, {"Hard drive 0"}},
    };
    WizardFixture f;
    EnumeratingDriveLister lister;
    f.wizard->SetDriveLister(&lister);
    for (const Case& c : cases) {
        (f.wizard->StartPage()->*c.press)();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        QTreeWidget* list = f.wizard->DriveListPage()->List();
        QStringList shown;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            shown << list->topLevelItem(i)->text(0);
            EXPECT_FALSE(list->topLevelItem(i)->text(1).isEmpty()) << "size of " << shown.back().toStdString();
        }
        EXPECT_EQ(shown, c.labels);
        EXPECT_TRUE(list->isHeaderHidden());
        // Next with no row chosen stays.
        f.wizard->OnNext();
        EXPECT_EQ(f.wizard->WizardStep(), 1);
        EXPECT_EQ(f.prompts.Log().back(), "message Please Select The Drive For recovering!");
        f.wizard->OnBack();
    }
    EXPECT_EQ(DiskSourceText(), QStringLiteral("Showing disk images: mbr_disk.img"));
    // Setting KAVRO_DEMO_DISK turns the same image into the demo disk; unsetting both variables
    // falls back to this computer's disks and keeps later tests from seeing them.
    setenv("KAVRO_DEMO_DISK", "1", 1);
    EXPECT_EQ(DiskSourceText(), QStringLiteral("Demo disk mbr_disk.img (this computer's disks cannot be read)"));
    unsetenv("KAVRO_DEMO_DISK");
    unsetenv("KAVRO_DISK_IMAGES");
    EXPECT_EQ(DiskSourceText(), QStringLiteral("Showing this computer's disks"));
}
