// Files found by their content: their sectors over the free clusters of NTFS, FAT32 and exFAT volumes or the
// plain sectors of a whole disk, read in windows, written with the writer's codes.
#include "engine/ntfs/raw_range.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"
#include "platform/safe_output.h"
#include "tests/support/fixtures.h"

namespace {

constexpr int SLOT = 40;
constexpr uint64_t DISK_SECTORS = 16384;  // 8 MiB
constexpr uint64_t FIRST = 100;           // the partition's first sector

// Every sector starts with its own number.
std::shared_ptr<Device> StampedDisk() {
    std::vector<uint8_t> d(DISK_SECTORS * 512);
    for (uint64_t s = 0; s < DISK_SECTORS; ++s)
        for (int i = 0; i < 512; i += 8) PutLe64(&d[s * 512 + i], s);
    return Device::FromMemory(std::move(d), 512);
}

struct Volume {
    uint8_t fsType;
    std::function<void(uint8_t* boot)> boot;
    std::function<void(AllocTable&)> table;
};

void Attach(ScanContext& ctx, const std::shared_ptr<Device>& dev, const Volume& v) {
    DeviceRecord& d = ctx.g_devices[SLOT];
    d.handle = dev;
    d.size = dev->Size();
    d.geometry.bytesPerSector = 512;
    PartitionEntry p;
    p.fsType = v.fsType;
    p.firstSector = FIRST;
    p.sectorCount = 8192;
    ctx.g_partitions[SLOT] = p;
    std::array<uint8_t, 512> boot{};
    if (v.boot) v.boot(boot.data());
    ctx.g_bootSectors[SLOT] = boot;
    auto table = std::make_shared<AllocTable>();
    if (v.table) v.table(*table);
    ctx.g_allocTable = table;
    DriveRecord drive;
    drive.device = d;
    ctx.g_currentDrive = drive;
    ctx.g_deviceIndex = SLOT + 1;
    ctx.g_scanMode = SCAN_MODE_DRIVE;
}

FileRecord Found(uint64_t start, uint64_t size) {
    FileRecord r;
    r.kind = KIND_FILE;
    r.state = STATE_FOUND_BY_TYPE;
    r.deviceIndex = SLOT + 1;
    r.start = start;
    r.size = size;
    return r;
}

// NTFS: 4 sectors a cluster from FIRST; clusters 11 and 12 in use.
const Volume NTFS = {0x07, [](uint8_t* b) { WriteLe<uint8_t>(b, BPB_SECTORS_PER_CLUSTER, 4); },
                     [](AllocTable& t) {
                         t.bitmap.assign(256, 0);
                         t.bitmap[11 / 8] |= 1 << (11 % 8);
                         t.bitmap[12 / 8] |= 1 << (12 % 8);
                     }};
// FAT32: 32 reserved sectors, 2 FATs of 8 sectors, 1 sector a cluster: cluster 2 at FIRST + 48. Clusters 6 and
// 7 in use.
const Volume FAT32 = {0x0C,
                      [](uint8_t* b) {
                          WriteLe<uint8_t>(b, BPB_SECTORS_PER_CLUSTER, 1);
                          WriteLe<uint16_t>(b, BPB_RESERVED_SECTORS, 32);
                          WriteLe<uint8_t>(b, BPB_FAT_COUNT, 2);
                          WriteLe<uint32_t>(b, FAT32_FAT_SIZE, 8);
                      },
                      [](AllocTable& t) {
                          t.fat.assign(1024, 0);
                          t.fat[6] = 7;
                          t.fat[7] = 0x0FFFFFFF;
                      }};
// exFAT: heap at FIRST + 64, 2 sectors a cluster, 100 clusters. Cluster 6 in use (end of chain), cluster 7 a
// chain link, cluster 8 holds garbage past the walk's end (free).
const Volume EXFAT = {0xFD,
                      [](uint8_t* b) {
                          WriteLe<uint32_t>(b, EXFAT_HEAP_OFFSET, 64);
                          WriteLe<uint32_t>(b, EXFAT_CLUSTER_COUNT, 100);
                          WriteLe<uint8_t>(b, EXFAT_BYTES_PER_SECTOR_SHIFT, 9);
                          WriteLe<uint8_t>(b, EXFAT_SECTORS_PER_CLUSTER_SHIFT, 1);
                      },
                      [](AllocTable& t) {
                          t.fat.assign(102, 0);
                          t.fat[6] = 0xFFFFFFFF;
                          t.fat[7] = 9;
                          t.fat[8] = 5000;
                      }};
const Volume WHOLE_DISK = {0xFF, nullptr, nullptr};

struct ListCase {
    const char* why;
    const Volume* volume;
    uint64_t start, size;
    uint64_t result;
    std::vector<uint64_t> sectors;
};

TEST(RawRange, ListsTheSectorsOverFreeClustersFromTheStartSector) {
    const uint64_t FAIL = ~uint64_t(0);
    const uint64_t nb = FIRST + 10 * 4;  // NTFS cluster 10
    const uint64_t fb = FIRST + 48;      // FAT32 cluster 2
    const uint64_t eb = FIRST + 64;      // exFAT cluster 2
    const ListCase cases[] = {
        {"NTFS: mid-cluster start, clusters 11 and 12 skipped",
         &NTFS,
         nb + 1,
         5 * 512 + 100,
         0,
         {nb + 1, nb + 2, nb + 3, nb + 12, nb + 13, nb + 14}},
        {"NTFS: exactly its size", &NTFS, nb, 4 * 512, 0, {nb, nb + 1, nb + 2, nb + 3}},
        {"FAT32: clusters 6 and 7 skipped", &FAT32, fb + 3, 4 * 512, 0, {fb + 3, fb + 6, fb + 7, fb + 8}},
        {"exFAT: 6 and 7 in use, 8 free (garbage past the end)",
         &EXFAT,
         eb + 6,
         4 * 512,
         0,
         {eb + 6, eb + 7, eb + 12, eb + 13}},
        {"whole disk: consecutive", &WHOLE_DISK, 5000, 3 * 512, 0, {5000, 5001, 5002}},
        {"past the partition's end", &WHOLE_DISK, FIRST + 8190, 3 * 512, FAIL, {}},
        {"before the cluster area", &FAT32, FIRST + 10, 512, FAIL, {}},
    };
    for (const ListCase& c : cases) {
        ScanContext ctx;
        Attach(ctx, StampedDisk(), *c.volume);
        std::vector<uint64_t> out(16, 0xEE);
        uint64_t listed = 0;
        EXPECT_EQ(ReadRecordData(ctx, Found(c.start, c.size), out, &listed), c.result) << c.why;
        ASSERT_EQ(listed, c.sectors.size()) << c.why;
        EXPECT_TRUE(std::equal(c.sectors.begin(), c.sectors.end(), out.begin())) << c.why;
        EXPECT_EQ(out[listed], 0xEEu) << c.why;
    }
}

TEST(RawRange, ReadsAndWritesInWindowsAndReportsEachFailureByItsCode) {
    auto dev = StampedDisk();
    OutputDir dir = *OutputDir::Open(MakeTempDir());
    auto path = [&](const std::string& n) { return "/proc/self/fd/" + std::to_string(dir.Descriptor()) + "/" + n; };

    {  // Exactly two windows on a whole disk: two full windows, result 0, every sector in place.
        ScanContext ctx;
        Attach(ctx, dev, WHOLE_DISK);
        const FileRecord rec = Found(1000, 2 * 2048 * 512);
        OutputFile f = dir.CreateNew("two");
        uint64_t written = 0, code = 99;
        EXPECT_EQ(WriteRawRangeFile(ctx, f, rec, &written, &code), WriteOutcome::COMPLETE);
        EXPECT_EQ(code, 0u);
        f.Close();
        const auto out = ReadWholeFile(path("two"));
        ASSERT_EQ(out.size(), rec.size);
        EXPECT_EQ(Le64(&out[0]), 1000u);
        EXPECT_EQ(Le64(&out[4095 * 512]), 1000u + 4095);
        std::vector<uint8_t> mem(rec.size);
        EXPECT_EQ(ReadRecordWindow(ctx, mem, rec), 0u);
        EXPECT_EQ(mem, out);
    }
    {  // NTFS with the free clusters running out: only the listed sectors are read, never sector 0.
        ScanContext ctx;
        Attach(ctx, dev, NTFS);
        std::fill(ctx.g_allocTable->bitmap.begin() + 2, ctx.g_allocTable->bitmap.end(), 0xFF);  // 16.. in use
        const FileRecord rec = Found(FIRST + 14 * 4 + 2, 8 * 512);  // 2 sectors of cluster 14, 4 of 15, then none
        OutputFile f = dir.CreateNew("short");
        EXPECT_EQ(RecoverRecordToFile(ctx, f, rec), uint64_t(RAW_FREE_CLUSTERS_END));
        f.Close();
        const auto out = ReadWholeFile(path("short"));
        ASSERT_EQ(out.size(), 6u * 512);
        for (size_t s = 0; s < 6; ++s) EXPECT_EQ(Le64(&out[s * 512]), FIRST + 14 * 4 + 2 + s);
    }
    {  // Codes of refused preconditions.
        ScanContext ctx;
        Attach(ctx, dev, WHOLE_DISK);
        OutputFile f = dir.CreateNew("codes");
        FileRecord other = Found(1000, 512);
        other.deviceIndex = SLOT;
        EXPECT_EQ(RecoverRecordToFile(ctx, f, other), uint64_t(RAW_BAD_RECORD));
        FileRecord folder = Found(1000, 512);
        folder.kind = KIND_FOLDER;
        EXPECT_EQ(RecoverRecordToFile(ctx, f, folder), uint64_t(RAW_NOT_A_FILE));
        EXPECT_EQ(RecoverRecordToFile(ctx, f, Found(FIRST + 8190, 4096)), uint64_t(RAW_PAST_PARTITION));
        ctx.g_partitions[SLOT]->fsType = 0x83;
        EXPECT_EQ(RecoverRecordToFile(ctx, f, Found(1000, 512)), uint64_t(RAW_UNKNOWN_FS));
        OutputFile closed;
        EXPECT_EQ(RecoverRecordToFile(ctx, closed, Found(1000, 512)), uint64_t(RAW_BAD_RECORD));
    }
    {  // A stop before a window: nothing more is written and the outcome says stopped, not complete.
        ScanContext ctx;
        Attach(ctx, dev, WHOLE_DISK);
        ctx.g_recoverState = WORKER_STOP;
        OutputFile f = dir.CreateNew("stopped");
        uint64_t written = 0;
        EXPECT_EQ(WriteRawRangeFile(ctx, f, Found(1000, 3 * 2048 * 512), &written), WriteOutcome::STOPPED);
        EXPECT_EQ(written, 0u);
    }
    {  // An unreadable sector costs that sector: the file is written on, reported failed with the read's code.
        ScanContext ctx;
        auto bad = StampedDisk();
        bad->InjectReadError(1010 * 512, 512);
        Attach(ctx, bad, WHOLE_DISK);
        OutputFile f = dir.CreateNew("unreadable");
        uint64_t written = 0, code = 0;
        EXPECT_EQ(WriteRawRangeFile(ctx, f, Found(1000, 20 * 512), &written, &code), WriteOutcome::FAILED);
        EXPECT_EQ(code, RAW_LAST_READ_BASE + 6u);
        EXPECT_EQ(written, 20u * 512);
        f.Close();
        const auto out = ReadWholeFile(path("unreadable"));
        EXPECT_EQ(Le64(&out[9 * 512]), 1009u);
        EXPECT_EQ(Le64(&out[10 * 512]), 0u);
        EXPECT_EQ(Le64(&out[11 * 512]), 1011u);
    }
}

}  // namespace
