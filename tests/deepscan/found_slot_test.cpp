// Reading a file of the chosen volume whole, as the preview does.
#include "deepscan/found_slot.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/drives/drive_enumeration.h"
#include "engine/volume/volume_state.h"
#include "platform/device_catalog.h"
#include "tests/support/fixtures.h"

namespace {

// The fat32.img volume is scanned in undelete mode and one known file is read whole. Then the same
// record, with inflated sizes, must fail without the output vector ever reserving memory.
TEST(ReadFoundFile, RefusesASizeAboveThePreviewOrTheVolumeBeforeAllocatingIt) {
    ScanContext ctx;
    ResetScanContext(ctx);
    const DeviceCatalog catalog = LoadImageCatalog({FixturePath("fat32.img")});
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = SUBMODE_UNDELETE;
    const DriveEnumeration drives = EnumerateDrives(ctx, catalog);
    ASSERT_FALSE(drives.rows.empty());
    ctx.g_currentDrive = drives.rows[0].drive;
    ctx.g_scanState = WORKER_RUNNING;
    ResultsStore tree;
    FileRecord root;
    root.kind = KIND_RESULTS_ROOT;
    root.name = "root";
    tree.AddTopLevel(root);
    // Zero is the result asserted as success; the tree then holds the scanned folders and files
    // under the root added above.
    ASSERT_EQ(ScanChosenPartition(tree, ctx, false), 0u);

    // Data/exactly_10000.bin, wherever the tree holds it.
    uint32_t folder = 0;
    ListedFile found;
    // A std::function lets the lambda call itself. Both loops stop once found is set, so the first
    // match wins and folder keeps its node.
    std::function<void(uint32_t)> walk = [&](uint32_t node) {
        for (uint32_t i = 0, n = tree.FileCount(node); i < n && !found; ++i)
            if (tree.File(node, i)->name == "exactly_10000.bin") {
                found = tree.File(node, i);
                folder = node;
            }
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n && !found; ++i) walk(tree.ChildAt(node, i));
    };
    walk(0);
    ASSERT_TRUE(found);
    // The volume of the file's folder is made current before the read.
    ASSERT_EQ(RestoreVolumeOfItem(ctx, tree, folder), 0u);
    std::vector<uint8_t> out;
    ASSERT_EQ(ReadFoundFile(ctx, *found, &out), WriteOutcome::COMPLETE);
    EXPECT_EQ(out.size(), 10000u);

    // The volume is 40 MiB: 50 MiB is more than it holds, 1 GiB more than a preview reads.
    for (uint64_t size : {uint64_t(50) << 20, uint64_t(1) << 30, uint64_t(1) << 62, ~uint64_t(0)}) {
        // Only the size differs from the record that read successfully; the largest uint64_t value
        // is among the sizes tried.
        FileRecord claimed = *found;
        claimed.size = size;
        std::vector<uint8_t> none;
        EXPECT_EQ(ReadFoundFile(ctx, claimed, &none), WriteOutcome::FAILED) << size;
        // Zero capacity shows the refusal comes before any buffer is reserved.
        EXPECT_EQ(none.capacity(), 0u) << size;
    }
    // The tree is cleared while the context is still live, and only then is the context released.
    tree.Clear(ctx);
    ReleaseScanContext(ctx);
}

}  // namespace
