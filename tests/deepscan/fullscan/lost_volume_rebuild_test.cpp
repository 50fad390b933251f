#include "deepscan/fullscan/lost_volume_rebuild.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

namespace {

// A blank sparse disk of the given size with some bytes laid in.
DeviceRecord BlankDisk(uint64_t size, uint64_t at = 0, const std::vector<uint8_t>& bytes = {}) {
    const std::string path = MakeDiskImage(size, {});
    if (!bytes.empty()) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    DeviceRecord d;
    d.handle = Device::Open(path);
    d.size = size;
    return d;
}

std::vector<uint32_t> AllOf(size_t n) {
    std::vector<uint32_t> list(n);
    std::iota(list.begin(), list.end(), 0u);
    return list;
}

FoundMftRecord Record(uint64_t sector, uint64_t number, uint8_t nameClass, uint64_t parent) {
    FoundMftRecord r;
    r.sector = sector;
    r.recordNumber = number;
    r.nameClass = nameClass;
    r.parent = parent;
    r.clusterBytes = 4096;
    return r;
}

TEST(RebuildLostFat32Volume, BuildsFromParentAndChildAndClaimsOnlyItsRuns) {
    FoundRecords found;
    ASSERT_TRUE(found.AddFatRun({10000, 5, 0, 64, 2, 0}, std::vector<uint8_t>(64)));
    ASSERT_TRUE(found.AddFatRun({777, 9, 0, 64, 2, 0}, std::vector<uint8_t>(64)));  // not where cluster 9 lies
    ASSERT_TRUE(found.AddFatRun({10064, 13, 5, 64, 2, 0}, std::vector<uint8_t>(64)));
    found.largestFatCluster = 100;
    DriveRecord templ;
    templ.device = BlankDisk(1'000'000ull * 512);
    templ.partition.sectorCount = 1'000'000;
    auto list = AllOf(found.fatRuns.size());

    LostVolume v;
    ASSERT_TRUE(RebuildLostFat32Volume(&v, found, list, 512, templ));
    EXPECT_EQ(v.kind, LOST_FAT32_REBUILT);
    EXPECT_EQ(v.drive.partition.fsType, FS_FAT32);
    EXPECT_EQ(v.drive.bootParams[0x0D - 0x0B], 8);
    EXPECT_EQ(Le32(&v.drive.bootParams[0x2C - 0x0B]), 2u);
    EXPECT_EQ(FatClusterToOffset(v, 5), 10000u);
    EXPECT_EQ(FatClusterToOffset(v, 13), 10064u);
    EXPECT_EQ(v.claimed, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(list, (std::vector<uint32_t>{1}));
    EXPECT_EQ(v.highest, 13u);
}

// A small NTFS volume at 2048: 8 sectors a cluster, $MFT at cluster 4, $MFTMirr at cluster 2.
void AddNtfsRecords(FoundRecords& found) {
    for (uint64_t n = 0; n < 4; ++n)  // the mirror
        found.AddMftRecord(Record(2064 + 2 * n, n,
                                  n == 0   ? MFT_NAME_MFT
                                  : n == 1 ? MFT_NAME_MFTMIRR
                                           : 2,
                                  n == 0   ? 4
                                  : n == 1 ? 2
                                           : 5),
                           "m");
    for (uint64_t n = 0; n < 5; ++n)  // the $MFT
        found.AddMftRecord(Record(2080 + 2 * n, n,
                                  n == 0   ? MFT_NAME_MFT
                                  : n == 1 ? MFT_NAME_MFTMIRR
                                           : 2,
                                  n == 0   ? 4
                                  : n == 1 ? 2
                                           : 5),
                           "p");
    found.AddMftRecord(Record(2080 + 2 * 40, 40, MFT_NAME_OTHER, 5), "file.txt");
}

LostVolume FoundVolume(const DeviceRecord& device, uint32_t kind, uint64_t first) {
    LostVolume v;
    v.kind = kind;
    v.drive.device = device;
    v.drive.partition.firstSector = first;
    v.drive.partition.sectorCount = 100'000;
    PutLe16(&v.drive.bootParams[0], 512);
    v.drive.bootParams[0x0D - 0x0B] = 8;
    PutLe64(&v.drive.bootParams[0x30 - 0x0B], 4);
    PutLe64(&v.drive.bootParams[0x38 - 0x0B], 2);
    return v;
}

TEST(RebuildLostNtfsVolumes, BothBootsGoneGiveOneVolumeThatClaimsItsRecords) {
    FoundRecords found;
    const DeviceRecord disk = BlankDisk(1'000'000ull * 512);
    found.AddVolume(FoundVolume(disk, LOST_FAT32_FOUND, 500'000));  // some other volume supplies the device
    AddNtfsRecords(found);
    auto list = AllOf(found.mftRecords.size());
    RebuildLostNtfsVolumes(found, list);
    ASSERT_EQ(found.rebuilt.size(), 1u);
    const LostVolume& v = found.rebuilt[0];
    EXPECT_EQ(v.kind, LOST_NTFS_REBUILT);
    EXPECT_EQ(v.drive.partition.firstSector, 2048u);
    EXPECT_EQ(v.drive.partition.sectorCount, 1'000'000u - 2048);
    EXPECT_EQ(Le64(&v.drive.bootParams[0x30 - 0x0B]), 4u);
    EXPECT_EQ(v.drive.bootParams[0x40 - 0x0B], 0xF6);
    EXPECT_EQ(v.claimed, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));  // the $MFT's records, not the mirror's
    EXPECT_EQ(v.highest, 40u);
    EXPECT_EQ(list, (std::vector<uint32_t>{0, 1, 2, 3}));  // the mirror copies remain unclaimed
}

TEST(RebuildLostNtfsVolumes, AnIntactVolumeGetsNoPhantomOfItsMirror) {
    FoundRecords found;
    const DeviceRecord disk = BlankDisk(1'000'000ull * 512);
    found.AddVolume(FoundVolume(disk, LOST_NTFS_FOUND, 2048));
    AddNtfsRecords(found);
    auto list = AllOf(found.mftRecords.size());
    ClaimMftRecords(found.volumes[0], found, list);
    RebuildLostNtfsVolumes(found, list);
    EXPECT_TRUE(found.rebuilt.empty());
    EXPECT_EQ(found.volumes[0].claimed.size(), 6u);
}

TEST(RebuildLostNtfsVolumes, StrayNumbersCostNoTables) {
    FoundRecords found;
    const DeviceRecord disk = BlankDisk(1'000'000ull * 512);
    found.AddVolume(FoundVolume(disk, LOST_NTFS_FOUND, 2048));
    found.AddMftRecord(Record(2080 + 2 * 0x0FFFFFFFull, 0x0FFFFFFF, MFT_NAME_OTHER, 0x0FFFFFFF), "stray");
    auto list = AllOf(1);
    ClaimMftRecords(found.volumes[0], found, list);
    RebuildLostNtfsVolumes(found, list);
    EXPECT_TRUE(found.rebuilt.empty());
}

// A found volume on a disk of 4,096-byte sectors with clusters of one sector, as Windows formats such a disk: boot
// byte 0x40 states one cluster a FILE record, records of 4,096 bytes. Its $MFT lies in two fragments (clusters 4-7 and
// 1000-1003): record 5, in the second, is claimed through the map by its number.
TEST(ClaimMftRecords, FindsRecordsOfAClusterEachThroughTheMap) {
    FoundRecords found;
    DeviceRecord disk = BlankDisk(200'000ull * 4096);
    disk.geometry.bytesPerSector = 4096;
    LostVolume v = FoundVolume(disk, LOST_NTFS_FOUND, 256);
    PutLe16(&v.drive.bootParams[0], 4096);
    v.drive.bootParams[0x0D - 0x0B] = 1;
    v.drive.bootParams[0x40 - 0x0B] = 1;
    v.mftMap.Append(256 + 4, 4);
    v.mftMap.Append(256 + 1000, 4);
    found.AddVolume(std::move(v));
    found.AddMftRecord(Record(256 + 4, 0, MFT_NAME_MFT, 4), "$MFT");
    found.AddMftRecord(Record(256 + 1001, 5, 2, 5), ".");
    auto list = AllOf(found.mftRecords.size());
    ClaimMftRecords(found.volumes[0], found, list);
    EXPECT_EQ(found.volumes[0].claimed, (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(list.empty());
}

TEST(RebuildLostNtfsVolumes, RecordsInsideAnotherVolumeRebuildTheNtfsFormattedAtItsStart) {
    // A FAT32 volume at 0 over an old NTFS volume whose $MFT began at cluster 1 (8 sectors a cluster) and whose
    // record 0 was overwritten: records 40 and 41 lie 40 and 41 records into that $MFT. The old volume began
    // where the FAT32 one begins: the $MFT's start (s - 2n) less M' clusters.
    FoundRecords found;
    const DeviceRecord disk = BlankDisk(1'000'000ull * 512);
    found.AddVolume(FoundVolume(disk, LOST_FAT32_FOUND, 0));
    found.AddMftRecord(Record(8 + 2 * 40, 40, MFT_NAME_OTHER, 5), "a.txt");
    found.AddMftRecord(Record(8 + 2 * 41, 41, MFT_NAME_OTHER, 5), "b.txt");
    found.AddMftRecord(Record(700'001, 41, MFT_NAME_OTHER, 5), "nowhere.txt");
    auto list = AllOf(found.mftRecords.size());
    RebuildLostNtfsVolumes(found, list);
    ASSERT_EQ(found.rebuilt.size(), 1u);
    EXPECT_EQ(found.rebuilt[0].drive.partition.firstSector, 0u);
    EXPECT_EQ(Le64(&found.rebuilt[0].drive.bootParams[0x30 - 0x0B]), 1u);
    EXPECT_EQ(found.rebuilt[0].claimed, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(list, (std::vector<uint32_t>{2}));  // no volume takes a record that fits none
}

// exFAT of 2^20 sectors, 64 sectors a cluster, FAT at 64 (128 sectors), heap at 192.
TEST(RebuildLostExfatVolume, FindsTheGeometryAndCopiesTheRunsItClaims) {
    std::vector<uint8_t> fat(16, 0xFF);
    fat[0] = 0xF8;
    FoundRecords found;
    for (uint64_t m : {10, 11, 13, 20, 25}) ASSERT_TRUE(found.AddExfatRun({192 + 64 * m, 3, 0, 32, 1, 0}, fat));
    DriveRecord templ;
    templ.device = BlankDisk((1ull << 20) * 512, 64 * 512, fat);
    templ.partition.sectorCount = 1ull << 20;
    templ.bootParams[0x15 - 0x0B] = 0xF8;
    const auto list = AllOf(found.exfatRuns.size());

    LostVolume v;
    ASSERT_EQ(RebuildLostExfatVolume(&v, found, list, templ, {}), ExfatRebuild::BUILT);
    EXPECT_EQ(v.kind, LOST_EXFAT_REBUILT);
    EXPECT_EQ(Le32(&v.drive.bootParams[0x58 - 0x40]), 192u);
    EXPECT_EQ(Le32(&v.drive.bootParams[0x60 - 0x40]), 4u);
    ASSERT_EQ(v.claimed.size(), 5u);
    EXPECT_EQ(found.exfatRuns.size(), 10u);  // copies; the list's runs stay as they were
    EXPECT_EQ(found.exfatRuns[v.claimed[0]].cluster, 12u);
    EXPECT_EQ(found.exfatRuns[0].cluster, 3u);
    EXPECT_EQ(ExfatClusterToOffset(v, 12), 192u + 64 * 10);

    // A 4 MiB template has no room for a FAT estimate: nothing is searched or read.
    templ.partition.sectorCount = 8192;
    EXPECT_EQ(RebuildLostExfatVolume(&v, found, list, templ, {}), ExfatRebuild::NOTHING);
    // A template past the device's end.
    templ.partition.firstSector = 1ull << 21;
    EXPECT_EQ(RebuildLostExfatVolume(&v, found, list, templ, {}), ExfatRebuild::NOTHING);
    // Stop during the search.
    templ.partition.firstSector = 0;
    templ.partition.sectorCount = 1ull << 20;
    EXPECT_EQ(RebuildLostExfatVolume(&v, found, list, templ, [] { return false; }), ExfatRebuild::STOPPED);
}

}  // namespace
