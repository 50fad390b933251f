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
#include "gui_test_support.h"
#include "tests/support/fixtures.h"

namespace {

TEST(WizardUnformat, UnformatQuickThroughToAllDoneWithEveryFileTheNewFormatLeft) {
    struct Case {
        const char* image;
        const char* manifest;
        const char* row;
        const char* oldFs;  // the text chosen in "File System"
        size_t atLeast = 41;
    };
    // The small NTFS volumes: the old records right behind the new MFT, one-sector clusters, and a few records.
    const Case cases[] = {{"fat32_unformat_s16.img", "fat32_unformat_s16.manifest", "C:(FAT32)", "Same As Now"},
                          {"ntfs_unformat_fat32.img", "ntfs_unformat_fat32.manifest", "C:(FAT32)", "NTFS"},
                          {"ntfs_unformat_24m.img", "ntfs_unformat_24m.manifest", "C:(NTFS)", "Same As Now", 22},
                          {"ntfs_unformat_c512.img", "ntfs_unformat_c512.manifest", "C:(NTFS)", "Same As Now", 20},
                          {"ntfs_unformat_few.img", "ntfs_unformat_few.manifest", "C:(NTFS)", "Same As Now", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ImageWizardFixture f(FixturePath(c.image));
        FormatAttrOptions chosen;
        f.onOtherDialog = [&](QDialog& d) {
            if (auto* options = qobject_cast<DlgFormatAttr*>(&d)) {
                options->FileSystemList()->setCurrentText(c.oldFs);
                options->accept();
                chosen = options->Options();
                return options->result();
            }
            return DriveDialog(d);
        };

        f.wizard->StartPage()->OnUnformatQuick();
        ScanResult* page = nullptr;
        ASSERT_NO_FATAL_FAILURE(f.ScanRowAndCheckAll(c.row, &page));
        // The dialog's default cluster size stands; the file system is the one chosen.
        EXPECT_EQ(chosen.sectorsPerCluster, 16u);
        EXPECT_EQ(f.ctx.g_scanMode, SCAN_MODE_UNFORMAT);
        EXPECT_EQ(f.ctx.g_deviceIndex, FOUND_SLOT + 1);

        f.StartRecover();
        EXPECT_EQ(f.dialogsRun,
                  (std::vector<std::string>{"DlgFormatAttr", "DlgScanProgress", "DlgSaveDir", "RecoverShow"}));
        EXPECT_TRUE(f.prompts.Log().empty());
        EXPECT_TRUE(f.recoverText.endsWith("\nAll Done!")) << f.recoverText.toStdString();
        RecoveryProgress& progress = f.wizard->Recovery().Progress();
        // Only old files whose clusters the new volume uses fail (the old NTFS $Boot under a FAT32 boot region).
        size_t overwritten = 0;
        for (const std::string& row : progress.ProblemRows())
            overwritten += row.find(" Error (overwritten: ") != std::string::npos;
        EXPECT_EQ(progress.failedFiles.load(), overwritten);
        EXPECT_EQ(progress.ProblemRows().size(), overwritten);

        const std::set<std::string> got = HashesUnder(f.target);
        size_t expected = 0;
        for (const ManifestEntry& e : LoadManifest(c.manifest)) {
            if (!e.intact || e.size == 0) continue;
            ++expected;
            EXPECT_TRUE(got.count(e.sha256)) << e.path << " not recovered";
        }
        EXPECT_GE(expected, c.atLeast);
    }
}

}  // namespace
