// Leaving the results of Undelete Quick on preview_fat32.img (mkfs.vfat and mtools): nothing the window does waits
// for a device read of the preview or the hex view, however long the disk takes over it.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <chrono>
#include <functional>

#include "app/core/background_read.h"
#include "app/dlg_start.h"
#include "app/hex_view.h"
#include "app/scan_result.h"
#include "gui_test_support.h"
#include "preview_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// The wizard at step 3 with the results of Undelete Quick on preview_fat32.img.
struct ResultsWizard : ImageWizardFixture {
    ResultsWizard() : ImageWizardFixture(FixturePath("preview_fat32.img")) {
        wizard->show();
        wizard->StartPage()->OnUndeleteQuick();
        RunPosted();
        EXPECT_TRUE(ScanRow("C:(FAT32)"));
        EXPECT_EQ(wizard->WizardStep(), 2);
        EXPECT_GT(store.FileTotal(), 0u);
        prompts.ClearLog();
    }
    // The file named name anywhere in the results.
    FileRef File(const std::string& name) const {
        std::optional<FileRef> found;
        std::function<void(uint32_t)> walk = [&](uint32_t node) {
            for (uint32_t k = 0; k < store.FileCount(node); ++k)
                if (store.File(node, k)->name == name) found = store.RefOf(node, k);
            for (uint32_t i = 0; i < store.ChildCount(node); ++i) walk(store.ChildAt(node, i));
        };
        walk(0);
        EXPECT_TRUE(found) << name;
        return found.value_or(FileRef{});
    }
    PreView& Preview() const { return *wizard->ResultsPage()->PreviewPage(); }
    // The scanned disk (an image of the volume itself).
    const Device& Disk() const { return *ctx.g_currentDrive->device.handle; }
    // From now on every read of the disk takes seconds, as on a failing disk the kernel retries.
    void StallTheDisk() const { Disk().InjectReadDelay(0, Disk().Size(), std::chrono::seconds(3)); }
    // Until reads reads of the disk are stalled.
    void WaitForStalledReads(uint64_t reads) const {
        while (Disk().DelayedReads() < reads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// A preview read and a hex page read stalled on the disk: Back, Rescan and the close box answer at once (within
// 100 ms, measured here), and the hex view's page is not read on this thread. The stalled reads end on their own.
TEST(WizardClose, BackRescanAndTheCloseBoxDoNotWaitForAStalledPreviewRead) {
    struct Case {
        const char* what;
        std::function<void(ResultsWizard&)> act;
        std::function<bool(ResultsWizard&)> done;
    } cases[] = {
        {"Back", [](ResultsWizard& f) { f.wizard->OnBack(); },
         [](ResultsWizard& f) { return f.wizard->WizardStep() == 1; }},
        {"Rescan", [](ResultsWizard& f) { f.wizard->OnRescan(); },
         [](ResultsWizard& f) { return f.wizard->WizardStep() == 0; }},
        {"close box",
         [](ResultsWizard& f) {
             f.wizard->close();
             f.wizard->StopAndJoinWorkers();  // what the program does next, before it ends
         },
         [](ResultsWizard& f) { return !f.wizard->isVisible(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultsWizard f;
        PreView& preview = f.Preview();
        CListCtrlHex& hex = *preview.HexView();
        f.wizard->ResultsPage()->PreviewFile(f.File("One_MiB_plus.bin"));
        WaitForPreview(preview);
        ASSERT_TRUE(hex.ListMode());
        ASSERT_GT(hex.List()->topLevelItemCount(), 0);

        f.StallTheDisk();
        const uint64_t read = f.Disk().BytesRead();
        const QString top = hex.List()->topLevelItem(0)->text(0);
        hex.ScrollTo(CListCtrlHex::SB_PAGEDOWN);
        f.WaitForStalledReads(1);
        EXPECT_TRUE(hex.PageLoading()) << "the page is read off this thread";
        EXPECT_EQ(f.Disk().BytesRead(), read);
        hex.PollPage();
        EXPECT_EQ(hex.List()->topLevelItem(0)->text(0), top) << "the rows change once the page has arrived";

        f.wizard->ResultsPage()->PreviewFile(f.File("Halves.jpg"));
        f.WaitForStalledReads(2);
        EXPECT_TRUE(preview.ReadRunning());

        f.prompts.QueueYesNo(true);
        const Clock::time_point start = Clock::now();
        c.act(f);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(c.done(f));
        EXPECT_LT(took.count(), 100) << "ms to answer with a read stalled";
    }
    // The stalled reads were abandoned: each ends after the device read under way.
    JoinReadThreads();
    EXPECT_EQ(ReadThreadCount(), 0u);
}

}  // namespace
