// A disk of 4,096-byte sectors copied to an image file, in the wizard, offscreen: Undelete Quick lists its three
// volumes and brings each one's intact files back byte-identical, and the partition search lists them from its
// GPT, as on a disk of 512-byte sectors.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/find_partition_worker.h"
#include "app/dlg_start.h"
#include "app/results_tree_model.h"
#include "app/scan_partition.h"
#include "app/scan_result.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/manifest_check.h"

namespace {

TEST(WizardSectorSize, UndeleteAndThePartitionSearchReadADiskOfFourKibSectors) {
    const std::string image = FixturePath("sector4k_disk.img");
    const std::string before = Sha256OfFile(image);
    ImageWizardFixture f(image);
    f.wizard->SetPartitionSearch([](ScanContext& ctx, UiPort& port, const DriveRecord& disk,
                                    FoundPartitionFeed& found) { FindPartitionThreadProc(ctx, port, disk, found); });

    f.wizard->StartPage()->OnRecoverPartitionQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    ASSERT_EQ(f.wizard->DriveListPage()->RowCount(), 1);
    EXPECT_EQ(f.SearchFirstDisk(), (std::vector<std::string>{"NTFS 0", "FAT32 1", "EXFAT 2"}));
    f.wizard->OnBack();

    const char* manifests[] = {"sector4k_ntfs.manifest", "sector4k_fat32.manifest", "sector4k_exfat.manifest"};
    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    ShowDrvList* drives = f.wizard->DriveListPage();
    std::vector<std::string> shown;
    for (int r = 0; r < drives->RowCount(); ++r) shown.push_back(drives->Row(r).label);
    EXPECT_EQ(shown, (std::vector<std::string>{"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(manifests[i]);
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        // Back rebuilds the list from its records in the same order.
        ASSERT_EQ(f.wizard->DriveListPage()->RowCount(), 3);
        f.wizard->DriveListPage()->SelectRow(i);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        ScanResult* page = f.wizard->ResultsPage();
        EXPECT_TRUE(page->IncompleteLine()->isHidden()) << page->IncompleteLine()->text().toStdString();
        const ManifestCheck check = f.RecoverAllThenBack(manifests[i]);
        EXPECT_EQ(check.missing, std::vector<std::string>()) << "not recovered";
        EXPECT_GT(check.expected, 15u);
    }
    EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
}

}  // namespace
