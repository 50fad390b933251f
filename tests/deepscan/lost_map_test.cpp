// A volume whose allocation map cannot be loaded (MFT record 6, $Bitmap, damaged; both FATs damaged; an exFAT FAT
// that cannot be read) is still swept by Full Scan and searched by type, every cluster as free space, and the
// report says that the map was lost; the by-type pass also reports the sectors it could not read.
#include <gtest/gtest.h>

#include "deepscan/carving.h"
#include "deepscan/found_slot.h"
#include "deepscan/fullscan/full_scan.h"
#include "engine/drives/drive_enumeration.h"
#include "platform/device_catalog.h"
#include "tests/support/fixtures.h"

namespace {

enum class Damage { NONE, LOSE_MAP, UNREADABLE_FAT };

// The volume of a bare fixture image, chosen in the drive list of a drive mode, with a results root.
struct ChosenVolume {
    ScanContext ctx;
    ResultsStore tree;
    DeviceCatalog catalog;

    ChosenVolume(const std::string& fixture, Damage damage, uint8_t submode) {
        const std::string path = damage == Damage::LOSE_MAP ? CopyFixtureLosingMap(fixture) : FixturePath(fixture);
        EXPECT_FALSE(path.empty());
        catalog = LoadImageCatalog({path});
        EXPECT_EQ(catalog.disks.size(), 1u);
        if (damage == Damage::UNREADABLE_FAT && !catalog.disks.empty()) {
            const auto [offset, length] = ExfatFatBytes(path);
            EXPECT_GT(length, 0u);
            catalog.disks[0].device->InjectReadError(offset, length);
        }
        ResetScanContext(ctx);
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = submode;
        for (const DriveListRow& row : EnumerateDrives(ctx, catalog).rows)
            if (!row.wholeDisk) ctx.g_currentDrive = row.drive;
        EXPECT_TRUE(ctx.g_currentDrive);
        ctx.g_scanState = WORKER_RUNNING;
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        tree.AddTopLevel(root);
    }
    ~ChosenVolume() {
        tree.Clear(ctx);
        ReleaseScanContext(ctx);
    }
};

struct LostMapCase {
    const char* fixture;
    Damage damage;
    const char* map;       // how the report names the map
    uint64_t atLeast = 0;  // files listed without the map (with it: 1,557, 92 and 343)
};
// The FAT's own sectors cannot be read either: the exFAT sweep counts them too.
const LostMapCase FULL_SCAN_CASES[] = {
    {"ntfs.img", Damage::LOSE_MAP, "its $Bitmap", 1556},
    {"fat32.img", Damage::LOSE_MAP, "both copies of its FAT", 32},
    {"exfat.img", Damage::UNREADABLE_FAT, "its FAT", 172},
};

TEST(LostAllocationMap, FullScanSweepsTheVolumeAllTheSameAndSaysTheMapWasLost) {
    for (const LostMapCase& c : FULL_SCAN_CASES) {
        SCOPED_TRACE(c.fixture);
        uint64_t intact = 0;
        {
            ChosenVolume v(c.fixture, Damage::NONE, SUBMODE_FULL_SCAN);
            FullScanReport report;
            ASSERT_EQ(RunFullScan(v.tree, v.ctx, {}, &report), 0u);
            EXPECT_TRUE(report.Complete()) << report.IncompleteReason();
            intact = v.tree.FileTotal();
        }
        ChosenVolume v(c.fixture, c.damage, SUBMODE_FULL_SCAN);
        FullScanReport report;
        ASSERT_EQ(RunFullScan(v.tree, v.ctx, {}, &report), 0u);
        EXPECT_GE(v.tree.FileTotal(), c.atLeast);
        EXPECT_LE(v.tree.FileTotal(), intact);
        EXPECT_EQ(report.sectorsSwept, v.ctx.g_currentDrive->partition.sectorCount);
        EXPECT_FALSE(report.notStarted);
        EXPECT_NE(report.mapLostFs, 0);
        const std::string lost = std::string("Incomplete: the volume's allocation map (") + c.map +
                                 ") could not be read, so every cluster was searched, in use or free";
        EXPECT_EQ(report.IncompleteReason().rfind(lost, 0), 0u) << report.IncompleteReason();
        EXPECT_EQ(v.ctx.g_statusText.Get(), report.IncompleteReason());
    }
}

// The files in the group folders under the "RAW" node's "RAW FILES" folder.
uint64_t FilesFoundByType(const ResultsStore& tree) {
    const uint32_t top = tree.ChildAt(0, 0);
    uint64_t files = 0;
    for (uint32_t i = 0; i < tree.ChildCount(top); ++i) {
        const uint32_t node = tree.ChildAt(top, i);
        if (tree.Record(node)->name != "RAW" || tree.ChildCount(node) != 1) continue;
        const uint32_t folder = tree.ChildAt(node, 0);
        for (uint32_t g = 0; g < tree.ChildCount(folder); ++g) files += tree.FileCount(tree.ChildAt(folder, g));
    }
    return files;
}

TEST(LostAllocationMap, TheByTypePassSearchesEveryClusterAndSaysTheMapWasLost) {
    const LostMapCase cases[] = {
        {"carve_ntfs.img", Damage::LOSE_MAP, "its $Bitmap"},
        {"carve_fat32.img", Damage::LOSE_MAP, "both copies of its FAT"},
        {"carve_exfat.img", Damage::UNREADABLE_FAT, "its FAT"},
    };
    for (const LostMapCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        uint64_t intact = 0;
        {
            ChosenVolume v(c.fixture, Damage::NONE, SUBMODE_UNDELETE);
            std::string incomplete = "unset";
            ASSERT_EQ(ScanChosenPartition(v.tree, v.ctx, true, &incomplete), 0u);
            EXPECT_EQ(incomplete, "");
            intact = FilesFoundByType(v.tree);
        }
        ChosenVolume v(c.fixture, c.damage, SUBMODE_UNDELETE);
        std::string incomplete;
        ASSERT_EQ(ScanChosenPartition(v.tree, v.ctx, true, &incomplete), 0u);
        // Every file the pass finds in free space is found again, with whatever the clusters in use hold.
        EXPECT_GT(intact, 30u);
        EXPECT_GE(FilesFoundByType(v.tree), intact);
        const std::string lost = std::string("Incomplete: the volume's allocation map (") + c.map +
                                 ") could not be read, so every cluster was searched, in use or free";
        // The pass's line stands on a line of its own, after the line of a volume tree that could not be read.
        const size_t at = incomplete.find(lost);
        ASSERT_NE(at, std::string::npos) << incomplete;
        EXPECT_TRUE(at == 0 || incomplete[at - 1] == '\n') << incomplete;
    }
}

TEST(ByTypePass, SaysHowManySectorsItCouldNotReadAndTheFirst) {
    // Eight sectors where a deleted file starts (carving.manifest: garbage.bin at sector 1170), free space.
    ChosenVolume v("carve_fat32.img", Damage::NONE, SUBMODE_UNDELETE);
    v.catalog.disks[0].device->InjectReadError(uint64_t(1170) * 512, 8 * 512);
    std::string incomplete;
    ASSERT_EQ(ScanChosenPartition(v.tree, v.ctx, true, &incomplete), 0u);
    EXPECT_EQ(incomplete, "Incomplete: 8 unreadable sectors were skipped (the first at sector 1170).");
    EXPECT_GT(FilesFoundByType(v.tree), 0u);
}

}  // namespace
