// The lost-volume finishing steps over real disks: the sweep's found records claimed, lost volumes rebuilt and
// every volume's tree listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepscan/found_slot.h"
#include "deepscan/fullscan/full_scan.h"
#include "deepscan/fullscan/lost_volume_finish.h"
#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"
#include "tests/support/fixtures.h"

namespace {

struct SweptDisk {
    ScanContext ctx;
    ResultsStore tree;
    uint32_t top = 0;

    explicit SweptDisk(const std::string& path) {
        InstallLostVolumeHooks();
        ResetScanContext(ctx);
        auto device = Device::Open(path);
        DeviceRecord record;
        record.handle = device;
        record.size = device->Size();
        ctx.g_devices[FOUND_SLOT] = record;
        PartitionEntry part;
        part.fsType = FS_WHOLE_DISK;
        part.sectorCount = device->Size() / 512;
        ctx.g_partitions[FOUND_SLOT] = part;
        ctx.g_bootSectors[FOUND_SLOT] = std::array<uint8_t, 512>{};
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_FULL_SCAN;
        ctx.g_scanState = WORKER_RUNNING;
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        top = tree.AddTopLevel(root);
        FileRecord scan;
        scan.kind = KIND_RAW_VOLUME;
        scan.deviceIndex = FOUND_DEVICE_INDEX;
        scan.name = "according-to-type(HDD)";
        const uint32_t node = InsertResultRecord(tree, ctx, top, scan, true).node;
        FullScanDrive(tree, ctx, FOUND_SLOT, 0, ~uint64_t(0), node);
    }
    ~SweptDisk() {
        tree.Clear(ctx);
        ReleaseScanContext(ctx);
    }

    std::vector<std::string> VolumeNames() const {
        std::vector<std::string> out;
        for (uint32_t i = 1; i < tree.ChildCount(top); ++i) out.push_back(tree.Record(tree.ChildAt(top, i))->name);
        return out;
    }
    uint32_t Volume(const std::string& prefix) const {
        for (uint32_t i = 1; i < tree.ChildCount(top); ++i)
            if (tree.Record(tree.ChildAt(top, i))->name.rfind(prefix, 0) == 0) return tree.ChildAt(top, i);
        return 0;
    }
    uint32_t Folder(uint32_t node, const std::string& name) const {
        for (uint32_t i = 0; i < tree.ChildCount(node); ++i)
            if (tree.Record(tree.ChildAt(node, i))->name == name) return tree.ChildAt(node, i);
        return 0;
    }
    bool HasFile(uint32_t node, const std::string& name) const {
        for (uint32_t i = 0; i < tree.FileCount(node); ++i)
            if (tree.File(node, i)->name == name) return true;
        return false;
    }
};

// mbr_disk.img: NTFS at 2048, FAT32 at 83968, exFAT at 165888.
TEST(FinishLostVolumes, IntactVolumesListTheirFilesAndNoPhantomMirror) {
    SweptDisk disk(FixturePath("mbr_disk.img"));
    const auto names = disk.VolumeNames();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("NTFS", 0) == 0; }),
              1)
        << ::testing::PrintToString(names);
    const uint32_t ntfs = disk.Volume("NTFS ");
    ASSERT_NE(ntfs, 0u);
    EXPECT_NE(disk.tree.Record(ntfs)->name, "NTFS ");  // found, so named with its size
    const uint32_t data = disk.Folder(disk.tree.ChildAt(ntfs, 0), "Data");
    ASSERT_NE(data, 0u);
    EXPECT_TRUE(disk.HasFile(data, "notes.txt"));
    const uint32_t fat = disk.Volume("Fat32 ");
    ASSERT_NE(fat, 0u);
    const uint32_t fatRoot = disk.tree.ChildAt(fat, 0);
    EXPECT_NE(disk.Folder(fatRoot, "Frag"), 0u);
    EXPECT_FALSE(disk.HasFile(fatRoot, "empty.txt"));  // 0 bytes, no cluster: not listed
    const uint32_t exfat = disk.Volume("Exfat ");
    ASSERT_NE(exfat, 0u) << ::testing::PrintToString(names);
    const uint32_t exRoot = disk.tree.ChildAt(exfat, 0);
    EXPECT_TRUE(disk.HasFile(exRoot, "Bit Map File"));
    const uint32_t docs = disk.Folder(exRoot, "Docs");
    ASSERT_NE(docs, 0u);
    EXPECT_TRUE(disk.HasFile(docs, "kept.txt"));
    EXPECT_TRUE(disk.HasFile(docs, "deleted file.txt"));
}

TEST(FinishLostVolumes, NtfsWithBothBootsZeroedIsRebuilt) {
    const auto image = ReadWholeFile(FixturePath("mbr_disk.img"));
    ASSERT_GT(image.size(), 2048u * 512 + 0x30);
    const uint64_t total = Le64(image.data() + 2048 * 512 + 0x28);
    for (const std::vector<uint64_t>& zeroed :
         {std::vector<uint64_t>{2048}, std::vector<uint64_t>{2048, 2048 + total}}) {
        SweptDisk disk(CopyFixtureZeroing("mbr_disk.img", zeroed));
        const auto names = disk.VolumeNames();
        const uint32_t ntfs = disk.Volume("NTFS");
        ASSERT_NE(ntfs, 0u) << ::testing::PrintToString(names);
        EXPECT_EQ(disk.tree.Record(ntfs)->start, 2048u) << ::testing::PrintToString(names);
        const uint32_t data = disk.Folder(disk.tree.ChildAt(ntfs, 0), "Data");
        ASSERT_NE(data, 0u) << zeroed.size();
        EXPECT_TRUE(disk.HasFile(data, "notes.txt"));
    }
}

// ntfs_unformat_fat32.img: NTFS (4096-byte clusters, $MFT at cluster 10240, records from 32 on at 25600) with
// FAT32 made over it. The $MFT record rebuilds the old volume at sector 0; the records beyond the $MFT's first
// piece join it as the NTFS volume nearest to them.
TEST(FinishLostVolumes, NtfsReformattedAsFat32IsRebuilt) {
    SweptDisk disk(FixturePath("ntfs_unformat_fat32.img"));
    const auto names = disk.VolumeNames();
    const uint32_t ntfs = disk.Volume("NTFS");
    ASSERT_NE(ntfs, 0u) << ::testing::PrintToString(names);
    EXPECT_EQ(disk.tree.Record(ntfs)->start, 0u);
    const uint32_t alpha = disk.Folder(disk.tree.ChildAt(ntfs, 0), "Alpha");
    ASSERT_NE(alpha, 0u);
    EXPECT_TRUE(disk.HasFile(alpha, "doc_Alpha_001.txt"));
}

// A volume lost under mkntfs -Q is rebuilt from its directories; its files are read for the preview through the
// volume the tree keeps, as any found volume's. The rebuilt volume has no FAT: the empty one that stands in for it
// says so (a live FAT32 file goes on in the next cluster), and the exFAT table holds one entry per cluster.
TEST(FinishLostVolumes, RebuiltVolumesFilesReadForThePreview) {
    struct Case {
        const char* image;
        const char* volume;
        std::vector<std::string> folders;
        const char* file;
        const char* manifestPath;
        const char* manifest;
    };
    const Case cases[] = {
        {"lost_fat32_ntfs.img",
         "Fat32 ",
         {"Docs", "Inner", "Deep"},
         "deep_03.txt",
         "Docs/Inner/Deep/deep_03.txt",
         "lost_fat32_ntfs.manifest"},
        {"lost_exfat_ntfs.img", "Exfat ", {"Delta"}, "large.bin", "Delta/large.bin", "lost_exfat_ntfs.manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        SweptDisk disk(FixturePath(c.image));
        const uint32_t volume = disk.Volume(c.volume);
        ASSERT_NE(volume, 0u) << ::testing::PrintToString(disk.VolumeNames());
        EXPECT_EQ(disk.tree.Record(volume)->name, c.volume);  // rebuilt: no size in its name
        const std::shared_ptr<VolumeRecord> saved = disk.tree.Volume(volume);
        ASSERT_TRUE(saved && saved->allocTable);
        EXPECT_TRUE(saved->allocTable->fatUnknown);
        EXPECT_EQ(saved->allocTable->fat.size(), saved->unitCount);
        EXPECT_EQ(saved->allocTableBytes, saved->unitCount * 4);

        uint32_t folder = disk.tree.ChildAt(volume, 0);
        for (const std::string& name : c.folders) folder = disk.Folder(folder, name);
        ASSERT_NE(folder, 0u);
        const FileRecord* file = nullptr;
        for (uint32_t i = 0; i < disk.tree.FileCount(folder); ++i)
            if (disk.tree.File(folder, i)->name == c.file) file = disk.tree.File(folder, i);
        ASSERT_NE(file, nullptr);
        std::string want;
        for (const ManifestEntry& e : LoadManifest(c.manifest))
            if (e.path == c.manifestPath) want = e.sha256;

        ASSERT_EQ(RestoreVolumeOfItem(disk.ctx, disk.tree, folder), 0u);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(ReadFoundFile(disk.ctx, *file, &bytes), WriteOutcome::COMPLETE);
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), want);
    }
}

}  // namespace
