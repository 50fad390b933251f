// A GPT disk image in the wizard, offscreen: each mode's drive list shows the GPT's volumes as it shows them on
// the MBR disk, the partition search starts from the GPT, and Undelete Quick brings every intact file of each
// volume back byte-identical.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <filesystem>
#include <set>

#include "app/core/find_partition_worker.h"
#include "app/dlg_start.h"
#include "app/results_tree_model.h"
#include "app/scan_partition.h"
#include "app/scan_result.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/manifest_check.h"

namespace {

TEST(WizardGpt, ListsTheVolumesOfAGptDiskAndRecoversEachOne) {
    const std::string image = AssembleDiskFixture("gpt_disk.img");
    ASSERT_FALSE(image.empty());
    const std::string before = Sha256OfFile(image);
    ImageWizardFixture f(image);
    f.wizard->SetPartitionSearch([](ScanContext& ctx, UiPort& port, const DriveRecord& disk,
                                    FoundPartitionFeed& found) { FindPartitionThreadProc(ctx, port, disk, found); });

    const struct {
        void (DlgStart::*press)();
        std::vector<std::string> labels;
    } lists[] = {
        {&DlgStart::OnUndeleteQuick, {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {&DlgStart::OnUnformatQuick, {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {&DlgStart::OnFullScan, {"Hard drive 0", "C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {&DlgStart::OnRecoverPartitionQuick, {"Hard drive 0"}},
    };
    for (const auto& l : lists) {
        (f.wizard->StartPage()->*l.press)();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ShowDrvList* drives = f.wizard->DriveListPage();
        std::vector<std::string> shown;
        for (int r = 0; r < drives->RowCount(); ++r) shown.push_back(drives->Row(r).label);
        EXPECT_EQ(shown, l.labels);
        // The search lists the GPT's three volumes from its table before its sweep.
        if (l.press == &DlgStart::OnRecoverPartitionQuick)
            EXPECT_EQ(f.SearchFirstDisk(), (std::vector<std::string>{"NTFS 0", "FAT32 1", "EXFAT 2"}));
        f.wizard->OnBack();
    }

    const struct {
        const char* row;
        const char* manifest;
    } volumes[] = {{"C:(NTFS)", "ntfs.manifest"}, {"FAT32 1", "fat32.manifest"}, {"EXFAT 2", "exfat.manifest"}};
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    for (int i = 0; i < 3; ++i) {
        const auto& v = volumes[i];
        SCOPED_TRACE(v.row);
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        // Back rebuilds the list from its records, labelled by file system ("FAT32 1"), in the same order.
        ASSERT_EQ(f.wizard->DriveListPage()->RowCount(), 3);
        ASSERT_EQ(f.wizard->DriveListPage()->Row(i).label, v.row);
        f.wizard->DriveListPage()->SelectRow(i);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        const ManifestCheck check = f.RecoverAllThenBack(v.manifest);
        EXPECT_EQ(check.missing, std::vector<std::string>()) << "not recovered";
        EXPECT_GT(check.expected, 10u);
    }
    EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
}

}  // namespace
