/*
 * Checks, on hand-built boot sectors, how cluster numbers map to LBAs for FAT32, exFAT and NTFS,
 * how root-directory records measure their cluster chains, and how a volume's scan state is saved
 * into a VolumeRecord and restored. Each test fills a fresh ScanContext's slot tables through the
 * synthetic-volume helpers or the NTFS ones below, then calls the engine. Rebuilt volumes take
 * their geometry from the context, not the boot sector. Saving moves the allocation table out of
 * the context; restoring shares it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/volume/cluster_map.h"
#include "engine/volume/root_record.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"
#include "tests/engine/fat/synthetic_volumes.h"

namespace {

constexpr int SLOT = 26;

// A minimal NTFS boot sector: jump, OEM name, 512 bytes per sector at 0x0B, the
// sectors-per-cluster byte at 0x0D, the $MFT cluster at 0x30 and the 0x55AA signature; all else
// zero.
std::array<uint8_t, 512> NtfsBoot(uint8_t sectorsPerClusterByte, uint64_t mftCluster) {
    std::array<uint8_t, 512> b{};
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(&b[3], "NTFS    ", 8);
    PutLe16(&b[0x0B], 512);
    b[0x0D] = sectorsPerClusterByte;
    PutLe64(&b[0x30], mftCluster);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
    return b;
}

// Installs that boot sector with $MFT at cluster 4 over a partition of 2^20 sectors from first,
// replacing the slot's earlier boot sector and partition.
void InstallNtfs(ScanContext& ctx, int slot, uint8_t spcByte, uint64_t first) {
    PartitionEntry e;
    e.fsType = FS_NTFS;
    e.firstSector = first;
    e.sectorCount = 1 << 20;
    ctx.g_partitions[slot] = e;
    ctx.g_bootSectors[slot] = NtfsBoot(spcByte, 4);
}

TEST(ClusterToLba, BootSectorGeometry) {
    ScanContext ctx;
    SyntheticFat32 fat(1000, 8, 2048);
    fat.Install(ctx, SLOT);
    // Cluster 2 lies at first sector + reserved sectors + FATs x FAT size.
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT, 2), 2048u + 32 + 2 * fat.fatSize);
    // Eight sectors per cluster: cluster 10 is eight clusters past cluster 2, so 8 * 8 = 64
    // sectors further.
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT, 10), 2048u + 32 + 2 * fat.fatSize + 8 * 8);

    SyntheticExfat ex(1000, 3, 4096);
    ex.Install(ctx, SLOT + 1);
    // Clusters of 2^3 = 8 sectors from sector 4096; cluster 7 is five past cluster 2, 40 sectors
    // into the heap.
    EXPECT_EQ(ExfatClusterToLba(ctx, SLOT + 1, 2), 4096u + ex.heapOffset);
    EXPECT_EQ(ExfatClusterToLba(ctx, SLOT + 1, 7), 4096u + ex.heapOffset + 5 * 8);

    // NTFS: a byte above 0x80 is a negative shift (0xF8: 256 sectors, 128 KiB clusters), not a count.
    InstallNtfs(ctx, SLOT + 2, 0xF8, 1000);
    EXPECT_EQ(NtfsClusterToLba(ctx, SLOT + 2, 4), 1000u + 4 * 256);
    InstallNtfs(ctx, SLOT + 2, 8, 1000);
    EXPECT_EQ(NtfsClusterToLba(ctx, SLOT + 2, 4), 1000u + 32);
}

TEST(ClusterToLba, ClustersThatMapNowhere) {
    ScanContext ctx;
    SyntheticFat32 fat(1000);
    fat.Install(ctx, SLOT);
    SyntheticExfat ex(1000);
    ex.Install(ctx, SLOT + 1);
    // Clusters 0 and 1 hold no data in either file system, so neither maps.
    for (uint64_t c : {0, 1}) {
        EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT, c), INVALID_LBA) << c;
        EXPECT_EQ(ExfatClusterToLba(ctx, SLOT + 1, c), INVALID_LBA) << c;
    }
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT, ~uint64_t(0) / 2), INVALID_LBA);  // overflow
    EXPECT_EQ(Fat32ClusterToLba(ctx, 5, 10), INVALID_LBA);                   // an empty slot
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT_COUNT, 10), INVALID_LBA);
    // Zero sectors per cluster in the FAT32 boot sector leaves nothing to multiply by.
    ctx.g_bootSectors[SLOT]->at(0x0D) = 0;
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT, 10), INVALID_LBA);
    // The exFAT sectors-per-cluster shift at 0x6D: 17 and above are refused, while 16 still maps.
    for (uint8_t clusterShift : {uint8_t(17), uint8_t(64), uint8_t(255)}) {
        ctx.g_bootSectors[SLOT + 1]->at(0x6D) = clusterShift;
        EXPECT_EQ(ExfatClusterToLba(ctx, SLOT + 1, 10), INVALID_LBA) << int(clusterShift);
    }
    ctx.g_bootSectors[SLOT + 1]->at(0x6D) = 16;  // 32 MiB clusters of 512-byte sectors
    EXPECT_NE(ExfatClusterToLba(ctx, SLOT + 1, 10), INVALID_LBA);
    // Raising the bytes-per-sector shift at 0x6C to 13 makes the same cluster fail.
    ctx.g_bootSectors[SLOT + 1]->at(0x6C) = 13;
    EXPECT_EQ(ExfatClusterToLba(ctx, SLOT + 1, 10), INVALID_LBA);
}

TEST(ClusterToLba, RebuiltVolumesUseTheContextGeometry) {
    ScanContext ctx;
    SyntheticFat32 fat(1000);
    fat.Install(ctx, SLOT);
    // In unformat mode the slot of g_deviceIndex, which counts from 1 (SLOT + 1 means SLOT), takes
    // its data start and cluster size from the context: FAT32 cluster 3 is one cluster past 2, 777
    // + 65536.
    ctx.g_deviceIndex = SLOT + 1;
    ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    ctx.g_sectorsPerCluster = 65536;  // wider than 16 bits
    ctx.g_dataStart = 777;
    ctx.g_unformatFs = FS_FAT32;
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT, 3), 777u + 65536);
    ctx.g_partitions[SLOT]->fsType = FS_EXFAT;
    ctx.g_unformatFs = FS_EXFAT;
    // exFAT cluster 4 is two clusters past 2; NTFS keeps counting from the partition start, 2048,
    // with the context's cluster size.
    EXPECT_EQ(ExfatClusterToLba(ctx, SLOT, 4), 777u + 2 * 65536);
    EXPECT_EQ(NtfsClusterToLba(ctx, SLOT, 4), 2048u + 4 * 65536);
    // Another slot is not the rebuilt volume.
    SyntheticFat32 other(1000, 8, 100);
    other.Install(ctx, SLOT + 1);
    EXPECT_EQ(Fat32ClusterToLba(ctx, SLOT + 1, 2), 100u + 32 + 2 * other.fatSize);
}

TEST(MakeRootRecord, Fat32RootChain) {
    SyntheticFat32 fat(1000, 8);
    // A three-cluster root chain from cluster 2; clusters here are 8 sectors, 4096 bytes.
    fat.Chain({2, 7, 3});
    ScanContext ctx;
    ctx.g_scanState = WORKER_RUNNING;
    fat.Install(ctx, SLOT);
    FileRecord root;
    ASSERT_EQ(MakeRootRecord(ctx, SLOT, &root), 0);
    EXPECT_EQ(root.name, "ROOT");
    EXPECT_EQ(root.kind, KIND_FOLDER);
    // deviceIndex counts from 1, so slot 26 gives 27.
    EXPECT_EQ(root.deviceIndex, SLOT + 1);
    EXPECT_EQ(root.start, 2u);
    EXPECT_EQ(root.size, 3u * 4096);

    // A link to a bad cluster fails with one cluster.
    fat.SetFat(7, 0x0FFFFFF7);
    fat.Install(ctx, SLOT);
    EXPECT_EQ(MakeRootRecord(ctx, SLOT, &root), -1);
    EXPECT_EQ(root.size, 4096u);

    // A broken first FAT is answered by the second copy.
    fat.Chain({2, 7, 3});
    fat.SetFat(2, 0, 0);
    fat.Install(ctx, SLOT);
    ctx.g_partitions[SLOT]->sectorCount = 0;  // the first copy's lookups fail: no clusters fit
    EXPECT_EQ(MakeRootRecord(ctx, SLOT, &root), -1);
}

TEST(MakeRootRecord, ExfatRootChain) {
    // Clusters of 2^3 sectors, 4096 bytes, with the root at cluster 4.
    SyntheticExfat ex(1000, 3, 2048, 4);
    ex.Chain({4, 9, 5});  // two links, then 0xFFFFFFFF
    ScanContext ctx;
    ctx.g_scanState = WORKER_RUNNING;
    ex.Install(ctx, SLOT);
    FileRecord root;
    ASSERT_EQ(MakeRootRecord(ctx, SLOT, &root), 0);
    EXPECT_EQ(root.attributes, 3);
    EXPECT_EQ(root.start, 4u);
    EXPECT_EQ(root.size, 3u * 4096);
    // 0xFFFFFFF7 is exFAT's bad-cluster value; the root record again stops at one cluster.
    ex.SetFat(9, 0xFFFFFFF7);
    ex.Install(ctx, SLOT);
    EXPECT_EQ(MakeRootRecord(ctx, SLOT, &root), -1);
    EXPECT_EQ(root.size, 4096u);
    // Out-of-range shifts: no cluster size to report.
    ctx.g_bootSectors[SLOT]->at(0x6D) = 40;
    EXPECT_EQ(MakeRootRecord(ctx, SLOT, &root), -1);
    EXPECT_EQ(root.size, 0u);
}

TEST(MakeRootRecord, OtherTypesAndMissingTables) {
    ScanContext ctx;
    ctx.g_scanState = WORKER_RUNNING;
    InstallNtfs(ctx, SLOT, 8, 63);
    FileRecord root;
    ASSERT_EQ(MakeRootRecord(ctx, SLOT, &root), 0);
    EXPECT_EQ(root.kind, KIND_NTFS_ROOT);
    // The root's start is the $MFT cluster, 4, that InstallNtfs writes.
    EXPECT_EQ(root.start, 4u);

    ctx.g_partitions[SLOT]->fsType = 0x0E;  // FAT16: the fixed root directory
    // The FAT16 root-entry count at 0x11: 512 entries of 32 bytes give 16384 bytes, reported from
    // start 2.
    PutLe16(ctx.g_bootSectors[SLOT]->data() + 0x11, 512);
    ASSERT_EQ(MakeRootRecord(ctx, SLOT, &root), 0);
    EXPECT_EQ(root.start, 2u);
    EXPECT_EQ(root.size, 512u * 32);

    FileRecord untouched;
    untouched.name = "keep";
    // Type 0x83 is none the root maker handles; each failure leaves the record as it was.
    ctx.g_partitions[SLOT]->fsType = 0x83;
    EXPECT_EQ(MakeRootRecord(ctx, SLOT, &untouched), -1);
    EXPECT_EQ(MakeRootRecord(ctx, SLOT + 1, &untouched), -1);  // no boot-sector copy
    EXPECT_EQ(MakeRootRecord(ctx, SLOT_COUNT, &untouched), -1);
    EXPECT_EQ(untouched.name, "keep");
}

TEST(VolumeState, SaveMovesTheTableAndRestoreLendsIt) {
    ScanContext ctx;
    SyntheticExfat ex(100, 3);
    ex.Install(ctx, SLOT);
    ex.LoadTable(ctx, SLOT);
    ctx.g_sectorsPerCluster = 65536;  // a 32 MiB-cluster volume of 512-byte sectors
    ctx.g_dataStart = 1234;
    ctx.g_unformatFs = FS_EXFAT;
    ctx.g_foundCount = 17;
    ctx.g_statusText.Set("found.txt");
    const auto table = ctx.g_allocTable;

    VolumeRecord volume;
    // 0 is success; bootParams copies BOOT_PARAMS_BYTES from boot offset 0x40.
    ASSERT_EQ(SaveVolume(ctx, &volume), 0u);
    EXPECT_EQ(ctx.g_allocTable, nullptr);
    EXPECT_EQ(volume.allocTable, table);
    EXPECT_EQ(volume.allocTableBytes, table->Bytes());
    EXPECT_EQ(volume.sectorsPerCluster, 65536u);
    EXPECT_EQ(volume.foundCount, 17u);
    EXPECT_EQ(volume.statusText, "found.txt");
    EXPECT_EQ(volume.drive.partition.fsType, FS_EXFAT);
    EXPECT_EQ(0, std::memcmp(volume.drive.bootParams.data(), ex.Boot() + 0x40, BOOT_PARAMS_BYTES));

    // Restoring shares the table; clearing the volume afterwards (scan mode 4) leaves the node's table alive.
    ResetVolume(ctx);
    EXPECT_EQ(ctx.g_currentDrive, std::nullopt);
    ctx.g_deviceIndex = 0;
    ASSERT_EQ(RestoreVolume(ctx, &volume), 0u);
    EXPECT_EQ(ctx.g_allocTable, table);
    EXPECT_EQ(ctx.g_sectorsPerCluster, 65536u);
    EXPECT_EQ(ctx.g_unitCount.load(), volume.unitCount);
    // With drive scan mode set, the reset drops only the context's reference to the table.
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ResetVolume(ctx);
    EXPECT_EQ(ctx.g_allocTable, nullptr);
    EXPECT_EQ(table.use_count(), 2);  // this test's copy and the volume's
    EXPECT_FALSE(table->fat.empty());

    // Device index 0 restores into the found slot, with a synthetic exFAT boot sector.
    const auto& boot = *ctx.g_bootSectors[FOUND_SLOT];
    const uint8_t head[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
    // The restored boot sector opens with a jump and the EXFAT OEM name, ends with 0x55AA, and
    // carries the saved parameters at 0x40.
    EXPECT_EQ(0, std::memcmp(boot.data(), head, 11));
    EXPECT_EQ(boot[0x1FE], 0x55);
    EXPECT_EQ(boot[0x1FF], 0xAA);
    EXPECT_EQ(0, std::memcmp(boot.data() + 0x40, ex.Boot() + 0x40, BOOT_PARAMS_BYTES));
    EXPECT_EQ(ctx.g_partitions[FOUND_SLOT]->firstSector, ex.firstSector);
    // The found slot reads through the same device handle as the saved volume's slot.
    EXPECT_EQ(ctx.g_devices[FOUND_SLOT].handle, ctx.g_devices[SLOT].handle);
}

TEST(VolumeState, RestoreChoosesTheSlotAndWritesNtfsParametersOnly) {
    VolumeRecord volume;
    volume.drive.partition.fsType = FS_NTFS;
    for (size_t i = 0; i < BOOT_PARAMS_BYTES; ++i) volume.drive.bootParams[i] = uint8_t(i + 1);
    struct Case {
        uint8_t deviceIndex;
        int slot;
    } cases[] = {{0, FOUND_SLOT}, {1, FOUND_SLOT}, {2, 1}, {30, 29}, {54, 53}, {55, FOUND_SLOT}};
    for (const Case& c : cases) {
        ScanContext ctx;
        ctx.g_deviceIndex = c.deviceIndex;
        std::array<uint8_t, 512> junk;
        junk.fill(0x77);
        // The junk must be fully replaced: only the NTFS parameter bytes from 0x0B hold data, each
        // i - 0x0B + 1, and every other byte is zero.
        ctx.g_bootSectors[c.slot] = junk;
        ASSERT_EQ(RestoreVolume(ctx, &volume), 0u);
        EXPECT_EQ(ctx.g_deviceIndex, c.deviceIndex);
        ASSERT_TRUE(ctx.g_bootSectors[c.slot]) << int(c.deviceIndex);
        const auto& boot = *ctx.g_bootSectors[c.slot];
        for (size_t i = 0; i < 512; ++i) {
            const bool param = i >= 0x0B && i < 0x0B + BOOT_PARAMS_BYTES;
            EXPECT_EQ(boot[i], param ? uint8_t(i - 0x0B + 1) : 0) << i;
        }
    }
}

TEST(VolumeState, SaveWithoutDriveOrDeviceIndex) {
    ScanContext ctx;
    ctx.g_unitCount = 99;
    ctx.g_allocTable = std::make_shared<AllocTable>();
    VolumeRecord volume;
    // Without a current drive the save fails with all ones.
    EXPECT_EQ(SaveVolume(ctx, &volume), ~uint64_t(0));
    EXPECT_EQ(volume.unitCount, 99u);      // the counters are copied
    EXPECT_NE(ctx.g_allocTable, nullptr);  // the table stays with the context
    EXPECT_EQ(volume.allocTable, nullptr);

    ResetVolumeRecord(&volume);
    EXPECT_EQ(volume.unitCount, 0u);
    EXPECT_EQ(volume.bytesPerSector, 512u);
}

}  // namespace

#include "engine/results/results_store.h"

namespace {

TEST(VolumeState, RestoreVolumeOfItemFindsTheVolumeAboveAFolder) {
    ScanContext ctx;
    ResultsStore tree;
    FileRecord rootRec;
    rootRec.kind = KIND_RESULTS_ROOT;
    rootRec.name = "results";
    const uint32_t top = tree.AddTopLevel(rootRec);
    FileRecord volRec;
    volRec.kind = KIND_FS_VOLUME;
    volRec.name = "volume";
    auto volume = std::make_shared<VolumeRecord>();
    volume->drive.partition.fsType = FS_FAT32;
    volume->drive.partition.firstSector = 4321;
    volume->unitCount = 55;
    volume->allocTable = std::make_shared<AllocTable>();
    // Builds results root, then a volume node carrying a VolumeRecord, then folders a and b;
    // restoring from b must climb two folders to reach the volume.
    const uint32_t volNode = InsertResultRecord(tree, ctx, top, volRec, false, volume).node;
    FileRecord folder;
    folder.kind = KIND_FOLDER;
    folder.name = "a";
    const uint32_t a = InsertResultRecord(tree, ctx, volNode, folder, false).node;
    folder.name = "b";
    const uint32_t b = InsertResultRecord(tree, ctx, a, folder, false).node;
    ASSERT_NE(b, 0u);

    // Device index 30 restores into slot 29, where the saved partition start appears.
    ctx.g_deviceIndex = 30;
    EXPECT_EQ(RestoreVolumeOfItem(ctx, tree, b), 0u);
    EXPECT_EQ(ctx.g_unitCount.load(), 55u);
    EXPECT_EQ(ctx.g_allocTable, volume->allocTable);
    EXPECT_EQ(ctx.g_partitions[29]->firstSector, 4321u);

    // Above the results root there is no volume; a volume node without VolumeRecord restores nothing.
    ScanContext other;
    EXPECT_EQ(RestoreVolumeOfItem(other, tree, top), ~uint64_t(0));
    EXPECT_EQ(RestoreVolumeOfItem(other, tree, 9999), ~uint64_t(0));
    volRec.name = "bare";
    const uint32_t bare = InsertResultRecord(tree, ctx, top, volRec, false).node;
    const uint32_t c = InsertResultRecord(tree, ctx, bare, folder, false).node;
    EXPECT_EQ(RestoreVolumeOfItem(other, tree, c), ~uint64_t(0));
    // The failures leave the other context's counters untouched.
    EXPECT_EQ(other.g_unitCount.load(), 0u);
}

}  // namespace
