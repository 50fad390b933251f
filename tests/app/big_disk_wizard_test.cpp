// The wizard over the 12 GiB sparse disk: Undelete Quick on each partition's row lists every file of the manifest,
// live and deleted, at its path with its size, the files in the bands past 2, 4, 6 ... GiB included.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "app/core/scan_worker.h"
#include "app/dlg_start.h"
#include "app/scan_result.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"

namespace {

TEST(WizardBigDisk, EachPartitionListsEveryFileOfItsManifest) {
    const char* rowLabels[] = {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"};
    for (int part = 0; part < 3; ++part) {
        SCOPED_TRACE(rowLabels[part]);
        WizardFixture f;
        ImageLister lister(FixturePath("big_disk.img"));
        f.wizard->SetDriveLister(&lister);
        ResultsStore* store = &f.store;
        f.wizard->SetScanWorker(
            [store](ScanContext& ctx, UiPort& port, const ScanJob& job) { ScanThreadProc(*store, ctx, port, job); });
        f.onDialog = [&](QDialog& d) { return DriveDialog(d); };
        f.wizard->StartPage()->OnUndeleteQuick();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ShowDrvList* drives = f.wizard->DriveListPage();
        int row = -1;
        for (int r = 0; r < drives->RowCount(); ++r)
            if (drives->Row(r).label == rowLabels[part]) row = r;
        ASSERT_GE(row, 0);
        drives->SelectRow(row);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);

        // Every file the results tree holds, by its path below the volume's ROOT folder.
        std::map<std::string, ListedFile> listed;
        std::function<void(uint32_t, const std::string&)> walk = [&](uint32_t node, const std::string& prefix) {
            for (uint32_t i = 0, n = f.store.FileCount(node); i < n; ++i)
                listed[prefix + f.store.File(node, i)->name] = f.store.File(node, i);
            for (uint32_t i = 0, n = f.store.ChildCount(node); i < n; ++i) {
                const uint32_t child = f.store.ChildAt(node, i);
                const std::string name = f.store.Record(child)->name;
                // The volume node and its ROOT folder are not part of a file's path.
                walk(child, name == "ROOT" || prefix == "-" ? "" : prefix + name + "/");
            }
        };
        walk(f.wizard->ResultsPage()->RootNode(), "-");
        size_t checked = 0;
        for (const ManifestEntry& e : LoadManifest("big_disk.manifest")) {
            if (e.path[0] != char('1' + part) || e.size == 0) continue;
            const std::string path = e.path.substr(2);
            auto it = listed.find(path);
            ASSERT_NE(it, listed.end()) << path << " not listed";
            EXPECT_EQ(it->second->size, e.size) << path;
            EXPECT_EQ(it->second->state != STATE_LIVE, e.deleted) << path;
            ++checked;
        }
        EXPECT_EQ(checked, 12u);
    }
}

}  // namespace
