// The listing of an MFT's sectors: the unformat scan's forward search for the records of an older, larger MFT behind
// a new $MFT, and the memory a listing takes when its $MFT record claims a size its runs do not hold.
#include "engine/ntfs/mft_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "engine/sector_input.h"
#include "tests/engine/ntfs/ntfs_builder.h"
#include "tests/support/child_peak.h"
#include "tests/support/fixtures.h"

namespace {

using namespace ntfs_test;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// The smallest record FixupMftRecord takes as valid.
// The device in slot as a disk of 512-byte sectors holding one NTFS partition (type 0x07).
void InstallNtfsPartition(ScanContext& ctx, int slot, const std::shared_ptr<Device>& dev, uint64_t firstSector,
                          uint64_t sectorCount) {
    DeviceRecord& d = ctx.g_devices[slot];
    d.handle = dev;
    d.size = dev->Size();
    d.geometry.bytesPerSector = 512;
    PartitionEntry p;
    p.fsType = 0x07;
    p.firstSector = firstSector;
    p.sectorCount = sectorCount;
    ctx.g_partitions[slot] = p;
}

void PutValidRecord(uint8_t* r) {
    std::memcpy(r, "FILE", 4);
    PutLe16(r + 4, 0x30);
    PutLe16(r + 6, 3);
    PutLe16(r + 0x30, 7);
    PutLe16(r + 0x1FE, 7);
    PutLe16(r + 0x3FE, 7);
}

// A layout past the MFT start: valid records up to byte `end`, except in `gaps` ([from, to) byte ranges); chunks
// in `unreadable` cannot be read.
struct Layout {
    const char* why;
    uint64_t end;
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    std::set<uint64_t> unreadable;
    uint64_t expect;      // the stop index
    uint64_t limit = 63;  // the chunk limit: a 512 MiB volume
};

TEST(SearchOlderMft, FindsWhereTheOlderMftEndsOverSyntheticLayouts) {
    constexpr uint64_t COUNT = 16, SPAN = 16 * KiB, LIMIT = 63;  // a 512 MiB volume: 63 chunks
    const Layout layouts[] = {
        {"nothing behind the new MFT: it ends the walk at once", 16 * KiB, {}, {}, 16},
        // A small volume: probes would start past the chunk limit (3 chunks for 24 MiB); the walk behind the new
        // MFT finds the older records all the same.
        {"a 24 MiB volume, older records up to 100 KiB", 100 * KiB, {}, {}, 100, 3},
        {"a 24 MiB volume, older records up to 2 MiB + 5 KiB", 2 * MiB + 5 * KiB, {}, {}, 2048 + 5, 3},
        {"a 128 MiB volume: records up to 30 MiB, the walk's 16 MiB kept", 30 * MiB, {}, {}, 16 * 1024, 16},
        {"an unreadable chunk in the walk hands over to the probes", 20 * MiB, {}, {3}, 20480},
        {"the probes step back no further than the unreadable chunk", 5 * MiB, {}, {3}, 5120},
        {"misses shorter than a run do not end the walk", 3 * MiB, {{1 * MiB, 1 * MiB + 100 * KiB}}, {}, 3072},
        {"ends at 5 MiB", 5 * MiB, {}, {}, 5120},
        {"ends at 20 MiB: the 32 MiB probe fails, 17 to 19 pass", 20 * MiB, {}, {}, 20480},
        {"ends 100 records into a chunk", 40 * MiB + 100 * KiB, {}, {}, 40960 + 100},
        {"ends 50 records into a chunk (a thin block)", 40 * MiB + 50 * KiB, {}, {}, 40960 + 50},
        {"ends in the third block of a chunk", 40 * MiB + 600 * KiB, {}, {}, 40960 + 600},
        {"valid up to the chunk limit: the last block examined", 70 * MiB, {}, {}, 48 * 1024 + 768},
        {"an unreadable probe is passed over", 40 * MiB + 100 * KiB, {}, {16}, 40960 + 100},
        {"an unreadable last probe ends at its first record", 40 * MiB + 100 * KiB, {}, {48}, 48 * 1024},
        {"a run of 200 missing records ends the search",
         40 * MiB,
         {{34 * MiB + 10 * KiB, 34 * MiB + 210 * KiB}},
         {},
         34 * 1024 + 10},
        {"a gap the probes never touch", 40 * MiB + 100 * KiB, {{30 * MiB, 30 * MiB + 300 * KiB}}, {}, 40960 + 100},
    };
    for (const Layout& l : layouts) {
        auto read = [&](uint64_t k, std::span<uint8_t> buffer) {
            if (l.unreadable.count(k)) return false;
            std::fill(buffer.begin(), buffer.end(), 0);
            for (uint64_t r = 0; r < 1024; ++r) {
                const uint64_t at = k * MiB + r * KiB;
                bool valid = at < l.end;
                for (const auto& [from, to] : l.gaps) valid = valid && !(at >= from && at < to);
                if (valid) PutValidRecord(buffer.data() + r * KiB);
            }
            return true;
        };
        // Indices count from the new MFT's end: index = 16 + (offset - 16 KiB) / 1 KiB = offset / 1 KiB here.
        EXPECT_EQ(SearchOlderMft(COUNT, SPAN, l.limit, read, [] { return true; }), l.expect) << l.why;
    }
    auto none = [](uint64_t, std::span<uint8_t>) { return false; };
    EXPECT_EQ(SearchOlderMft(COUNT, SPAN, LIMIT, none, [] { return false; }), COUNT) << "stopped at once";
    EXPECT_EQ(SearchOlderMft(COUNT, SPAN, 10, none, [] { return true; }), COUNT) << "no chunk below the limit";
}

// FindMftClusters mode 3 on a sparse 256 MiB image: the $MFT at 4 MiB with 16 records, older records up to
// 5 MiB + 3 KiB behind it.
class UnformatMftTest : public ::testing::Test {
  protected:
    static constexpr int SLOT = FOUND_SLOT;
    static constexpr uint64_t SECTORS = 256 * MiB / 512, START = 8192;

    void SetUp() override {
        path = MakeTempDir() + "/unformat.img";
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, SECTORS * 512), 0);
        std::vector<uint8_t> boot(512, 0);
        WriteLe<uint16_t>(boot.data(), BPB_BYTES_PER_SECTOR, 512);
        WriteLe<uint8_t>(boot.data(), BPB_SECTORS_PER_CLUSTER, 8);
        WriteLe<uint64_t>(boot.data(), NTFS_TOTAL_SECTORS, SECTORS - 1);
        WriteLe<uint64_t>(boot.data(), NTFS_MFT_CLUSTER, START / 8);
        WriteLe<uint8_t>(boot.data(), NTFS_RECORD_SIZE, 0xF6);
        WriteLe(boot.data(), BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
        ASSERT_EQ(pwrite(fd, boot.data(), 512, 0), 512);
        auto mft =
            RecordBuilder(0).FileName(5, "$MFT", 3).NonResident(0x80, {{START / 8, 4}}, 3, 16384, 16384).Finish();
        std::vector<uint8_t> area(5 * MiB + 3 * KiB, 0);
        for (uint64_t r = 1; r < area.size() / KiB; ++r) PutValidRecord(&area[r * KiB]);
        std::copy(mft.begin(), mft.end(), area.begin());
        ASSERT_EQ(pwrite(fd, area.data(), area.size(), START * 512), ssize_t(area.size()));
        close(fd);

        auto dev = Device::Open(path);
        ASSERT_TRUE(dev);
        InstallNtfsPartition(ctx, SLOT, dev, 0, SECTORS);
        std::array<uint8_t, 512> copy;
        std::copy(boot.begin(), boot.end(), copy.begin());
        ctx.g_bootSectors[SLOT] = copy;
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_scanMode = SCAN_MODE_UNFORMAT;
        ctx.g_scanState = WORKER_RUNNING;
        ctx.g_sectorsPerCluster = 8;
        ctx.g_dataStart = START;
    }
    std::string path;
    ScanContext ctx;
};

TEST_F(UnformatMftTest, ListsTheNewMftThenTheSectorsThatFollowIt) {
    SectorRuns list;
    const uint64_t count = FindMftClusters(ctx, SLOT, MFT_MODE_UNFORMAT, &list);
    // Chunk 16 fails, chunks 1 to 4 pass, chunk 5 ends after three records.
    EXPECT_EQ(count, 16u + (5 * MiB - 16 * KiB) / KiB + 3);
    ASSERT_EQ(list.Size(), count * 2);
    EXPECT_EQ(list.At(0), START);
    EXPECT_EQ(list.At(31), START + 31);
    EXPECT_EQ(list.At(32), START + 32);  // maxEnd: the older records follow the new MFT's last sector
    EXPECT_EQ(list.At(list.Size() - 1), START + count * 2 - 1);
}

TEST_F(UnformatMftTest, NoMftStartMeansNotFound) {
    SectorRuns list;
    ctx.g_dataStart = 0;
    EXPECT_EQ(FindMftClusters(ctx, SLOT, MFT_MODE_UNFORMAT, &list), 0u);
    EXPECT_TRUE(list.Empty());
}

// The rebuild places an MFT whose $MFT record the new format overwrote by the numbers of the records behind it
// (mkfs.vfat's FATs over the first records of an MFT of 2 MiB clusters): those are listed where they lie.
TEST_F(UnformatMftTest, WithoutAMftRecordTheRecordsFromTheStartAreListedWhereTheyLie) {
    SectorRuns list;
    ctx.g_dataStart = START + 2;  // record 1: a FILE record, but not $MFT
    const uint64_t count = FindMftClusters(ctx, SLOT, MFT_MODE_UNFORMAT, &list);
    EXPECT_EQ(count, (5 * MiB + 3 * KiB) / KiB - 1);
    ASSERT_EQ(list.Size(), count * 2);
    EXPECT_EQ(list.At(0), START + 2);
    EXPECT_EQ(list.At(list.Size() - 1), START + 1 + count * 2);
    // Nothing but zeros from the start: nothing to list.
    ctx.g_dataStart = START + (6 * MiB) / 512;
    EXPECT_EQ(FindMftClusters(ctx, SLOT, MFT_MODE_UNFORMAT, &list), 0u);
    EXPECT_TRUE(list.Empty());
}

TEST_F(UnformatMftTest, AnOpenClusterSizeIsSettledFromTheMftRecord) {
    ctx.g_sectorsPerCluster = 0;
    SectorRuns list;
    EXPECT_GT(FindMftClusters(ctx, SLOT, MFT_MODE_UNFORMAT, &list), 16u);
    EXPECT_EQ(ctx.g_sectorsPerCluster, 8u);
}

// A 32 GiB sparse disk, made once, with ntfs.img in a partition from 5 GiB (past 4 GiB: 64-bit positions) to the
// end, whose $MFT record 0 claims allocated and real sizes of 16 GiB (last VCN to match) though its one run maps
// 407 clusters. The partition could hold such an MFT, so only the runs tell the claim from the truth.
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t CLAIM_DISK_BYTES = 32 * GiB;
constexpr uint64_t CLAIM_FIRST = 5 * GiB / 512;
constexpr uint64_t CLAIM_MFT_BYTES = 16 * GiB;

const std::string& ClaimedMftDisk() {
    static const std::string path = [] {
        std::vector<uint8_t> ntfs = ReadWholeFile(FixturePath("ntfs.img"));
        if (ntfs.size() < (1 << 20)) return std::string();
        const uint64_t clusterBytes = uint64_t(ReadLe(ntfs.data(), BPB_SECTORS_PER_CLUSTER)) * 512;
        uint8_t* rec = &ntfs[ReadLe(ntfs.data(), NTFS_MFT_CLUSTER) * clusterBytes];
        for (uint64_t a = ReadLe(rec, FILE_FIRST_ATTRIBUTE); a + ATTR_NON_RESIDENT_BYTES <= 510;
             a += ReadLe(rec + a, ATTR_LENGTH)) {
            if (ReadLe(rec + a, ATTR_TYPE) == ATTR_END || ReadLe(rec + a, ATTR_LENGTH) == 0) return std::string();
            if (ReadLe(rec + a, ATTR_TYPE) != ATTR_DATA) continue;
            WriteLe<uint64_t>(rec + a, ATTR_LAST_VCN, CLAIM_MFT_BYTES / clusterBytes - 1);
            for (auto field : {ATTR_ALLOCATED_SIZE, ATTR_REAL_SIZE, ATTR_INITIALIZED_SIZE})
                WriteLe<uint64_t>(rec + a, field, CLAIM_MFT_BYTES);
            const std::string out = MakeTempDir() + "/claimed_mft.img";
            const int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            if (fd < 0) return std::string();
            const bool ok = ftruncate(fd, off_t(CLAIM_DISK_BYTES)) == 0 &&
                            pwrite(fd, ntfs.data(), ntfs.size(), off_t(CLAIM_FIRST * 512)) == ssize_t(ntfs.size());
            return close(fd) == 0 && ok ? out : std::string();
        }
        return std::string();
    }();
    return path;
}

TEST(FindMftClusters, AnMftRecordClaimingMoreThanItsRunsHoldCostsItsRuns) {
    const std::string& path = ClaimedMftDisk();
    ASSERT_FALSE(path.empty());
    struct Out {
        uint64_t count = 0, listed = 0, first = 0, last = 0;
    };
    const auto [growth, out] = PeakGrowthInChild<Out>([&] {
        constexpr int SLOT = 0;
        ScanContext ctx;
        auto dev = Device::Open(path);
        if (!dev) return Out{};
        InstallNtfsPartition(ctx, SLOT, dev, CLAIM_FIRST, CLAIM_DISK_BYTES / 512 - CLAIM_FIRST);
        std::array<uint8_t, 512> boot;
        if (!dev->ReadExact(boot.data(), 512, CLAIM_FIRST * 512)) return Out{};
        ctx.g_bootSectors[SLOT] = boot;
        ctx.g_deviceIndex = SLOT + 1;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanState = WORKER_RUNNING;
        SectorRuns list;
        Out o;
        o.count = FindMftClusters(ctx, SLOT, MFT_MODE_EXISTING, &list);
        o.listed = list.Size();
        o.first = list.Empty() ? 0 : list.At(0);
        o.last = list.Empty() ? 0 : list.At(list.Size() - 1);
        return o;
    });
    ASSERT_GE(growth, 0) << "the child's peak could not be measured";
    // The run: 407 clusters of 4 KiB from cluster 4, 1,628 records.
    const uint64_t mftSector = CLAIM_FIRST + 4 * 8;
    EXPECT_EQ(out.count, 1628u);
    EXPECT_EQ(out.listed, 407u * 8);
    EXPECT_EQ(out.first, mftSector);
    EXPECT_EQ(out.last, mftSector + 407 * 8 - 1);
    // One zeroed entry per claimed sector (16 GiB) took 256 MiB.
    EXPECT_LT(growth, 16 * 1024) << "KiB the listing added";
    RecordProperty("peak_kib_growth", std::to_string(growth));
}

}  // namespace
