// The sector tests on hand-made blocks: a garbage "." size, runs and records at a block's edge.
#include "deepscan/fullscan/sector_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/layout/fat_dir_entry.h"
#include "platform/bytes.h"
#include "platform/layout/mbr.h"
#include "tests/support/fixtures.h"

namespace {

struct Harness {
    ScanContext ctx;
    DeviceRecord device;
    FoundRecords found;
    SweepTestState state{ctx, device, 512, 1000000, found, {}};
    std::vector<uint8_t> data;
    Harness(uint32_t sectors) : data(size_t(sectors) * 512, 0) { ctx.g_scanState = WORKER_RUNNING; }
    SweepBlock Block(bool canCarry = true) {
        SweepBlock b;
        b.first = 5000;
        b.count = uint32_t(data.size() / 512);
        b.data = data;
        b.canCarry = canCarry;
        return b;
    }
    void ShortEntry(uint64_t at, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
        uint8_t* e = data.data() + at;
        std::memcpy(e, name11, 11);
        WriteLe(e, DIR_ATTRIBUTES, attr);
        WriteLe(e, DIR_CLUSTER_HIGH, uint16_t(cluster >> 16));
        WriteLe(e, DIR_CLUSTER_LOW, uint16_t(cluster));
        WriteLe(e, DIR_FILE_SIZE, size);
    }
    // A directory at sector s: ".", ".." under the root, one file.
    void Directory(uint32_t s, uint32_t dotSize) {
        const uint64_t at = uint64_t(s) * 512;
        ShortEntry(at, ".          ", 0x10, 5, dotSize);
        ShortEntry(at + 32, "..         ", 0x10, 0, 0);
        ShortEntry(at + 64, "A       TXT", 0x20, 9, 100);
    }
};

TEST(SectorTests, NameClassesOfFileRecords) {
    struct Case {
        const char* name;
        uint64_t number;
        uint8_t cls;
    };
    for (const Case& c : {Case{"$MFT", 0, 0},
                          {"$mft", 40, 0},
                          {"$MFTMirr", 1, 1},
                          {"$mftmirr", 99, 1},
                          {"$Bitmap", 6, 2},
                          {"$Extend", 11, 2},
                          {"$Extend", 24, 3},
                          {"$Quota", 0, 3},
                          {".", 5, 2},
                          {".", 6, 3},
                          {"photo.jpg", 40, 3},
                          {"", 3, 3}})
        EXPECT_EQ(MftNameClassOf(c.name, c.number), c.cls) << c.name << " " << c.number;
}

TEST(SectorTests, NoDotSizeMakesARunLongerThan256SectorsOrCarriesABlock) {
    for (uint32_t size : {0u, 0xFFFFFFF0u, 300u * 512, 1u}) {
        Harness h(1000);
        h.Directory(10, size);
        const SectorAnswer a = TestFatDirCluster(h.state, h.Block(), 10);
        ASSERT_EQ(a.verdict, SectorVerdict::CONSUMED) << size;
        EXPECT_EQ(a.consumed, 1u) << size;  // three entries
        ASSERT_EQ(h.found.fatRuns.size(), 1u);
        EXPECT_EQ(h.found.fatRuns[0].entryCount, 3u);
        EXPECT_EQ(h.found.fatRuns[0].firstSector, 5010u);
        EXPECT_EQ(h.found.fatRuns[0].parentCluster, 0u);
    }
    // Near the block's end: carried; at a block's first sector, or in the range's last block: parsed in place.
    Harness h(300);
    h.Directory(100, 0);
    EXPECT_EQ(TestFatDirCluster(h.state, h.Block(), 100).verdict, SectorVerdict::CARRY);
    EXPECT_EQ(TestFatDirCluster(h.state, h.Block(false), 100).verdict, SectorVerdict::CONSUMED);
    Harness first(100);
    first.Directory(0, 0);
    EXPECT_EQ(TestFatDirCluster(first.state, first.Block(), 0).verdict, SectorVerdict::CONSUMED);
}

TEST(SectorTests, AFileRecordOnABlocksLastSectorIsCarried) {
    Harness h(10);
    std::memcpy(h.data.data() + 9 * 512, "FILE", 4);
    EXPECT_EQ(TestFileRecord(h.state, h.Block(), 9).verdict, SectorVerdict::CARRY);
    EXPECT_EQ(TestFileRecord(h.state, h.Block(false), 9).verdict, SectorVerdict::NOT_MINE);
    // A broken record costs its two sectors and keeps nothing.
    const SectorAnswer a = TestFileRecord(h.state, h.Block(), 8);
    EXPECT_EQ(a.verdict, SectorVerdict::NOT_MINE);  // sector 8 is not "FILE"
    std::memcpy(h.data.data() + 4 * 512, "FILE", 4);
    const SectorAnswer broken = TestFileRecord(h.state, h.Block(), 4);
    EXPECT_EQ(broken.verdict, SectorVerdict::CONSUMED);
    EXPECT_EQ(broken.consumed, 2u);
    EXPECT_TRUE(h.found.mftRecords.empty());
}

TEST(SectorTests, AFullBudgetStopsTheSweep) {
    Harness h(1000);
    FoundRecords tiny(8);
    SweepTestState state{h.ctx, h.device, 512, 1000000, tiny, {}};
    h.Directory(10, 0);
    EXPECT_EQ(TestFatDirCluster(state, h.Block(), 10).verdict, SectorVerdict::STOP);
    EXPECT_TRUE(tiny.BudgetReached());
    EXPECT_EQ(h.ctx.g_scanState.load(), WORKER_STOP);
    EXPECT_TRUE(tiny.fatRuns.empty());
}

// A directory's first cluster full of deleted entries (long name and short entry each), then the next cluster
// of the disk holding a deleted file: the run ends with the cluster, so the file's first unit still goes to the
// by-type search. Before, the file's bytes were parsed as entries up to its first zero byte, and an Office file
// that followed a directory cluster was never carved.
TEST(SectorTests, ADirectoryRunEndsWhereAFilesDataFollowsIt) {
    constexpr uint32_t CLUSTER_SECTORS = 8, ENTRIES = CLUSTER_SECTORS * 512 / 32;
    for (const char* file :
         {"sizes/letter.docx", "sizes/sheet.xlsx", "sizes/python_letter.docx", "sizes/python_sheet.xlsx",
          "recognition/slides.pptx", "sizes/archive.zip", "sizes/baseline.jpg", ""}) {
        Harness h(40);
        h.Directory(0, 0);
        for (uint32_t e = 2; e + 1 < ENTRIES; e += 2) {
            uint8_t* lfn = h.data.data() + e * 32;
            std::memset(lfn, 0, 32);
            lfn[0] = 0xE5;
            for (size_t at : {1, 3, 5, 7, 9}) lfn[at] = 'f';
            lfn[11] = 0x0F;
            h.ShortEntry((e + 1) * 32, "F0001   DOC", 0x20, 100 + e, 4700);
            h.data[(e + 1) * 32] = 0xE5;
        }
        const std::vector<uint8_t> bytes = *file ? ReadWholeFile(FixtureSourcePath(file)) : std::vector<uint8_t>{};
        ASSERT_TRUE(*file == 0 || !bytes.empty()) << file;
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), h.data.size() - CLUSTER_SECTORS * 512),
                    h.data.begin() + CLUSTER_SECTORS * 512);
        const SectorAnswer a = TestFatDirCluster(h.state, h.Block(false), 0);
        ASSERT_EQ(a.verdict, SectorVerdict::CONSUMED) << file;
        EXPECT_EQ(a.consumed, CLUSTER_SECTORS) << file;
        ASSERT_EQ(h.found.fatRuns.size(), 1u) << file;
        EXPECT_EQ(h.found.fatRuns[0].entryCount, ENTRIES) << file;
    }
}

// RunSectorTests refuses most sectors by their first bytes before any test runs; its answer must still be the
// four tests' own, in order, for sectors each of them takes and for noise that carries the bytes they look at.
TEST(SectorTests, TheQuickRefusalAnswersAsTheFourTestsDo) {
    std::mt19937 random(2027);
    // An exFAT entry set (file, stream, name), live or deleted, then the end of the directory.
    auto entrySet = [](Harness& h, uint8_t file, uint8_t stream, uint8_t name) {
        uint8_t* e = h.data.data();
        e[0] = file;
        e[1] = 2;  // secondary entries
        e[4] = 0x20;
        e[32] = stream;
        e[33] = 1;  // stream flags
        PutLe32(e + 32 + 0x14, 40);
        e[64] = name;
    };
    size_t taken = 0;
    for (int i = 0; i < 3000; ++i) {
        Harness h(4);
        const int kind = i % 10;
        if (kind < 7)
            for (uint8_t& b : h.data) b = uint8_t(random());
        switch (kind) {
            case 1:
                WriteLe(h.data.data(), BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
                break;
            case 2:
                h.data[0] = '.';
                break;
            case 3:
                std::memcpy(h.data.data(), "FILE", 4);
                break;
            case 4:
                h.data[0] = 0x85;
                break;
            case 5:
                h.data[0] = 0x05;
                break;
            case 6:
                h.data[0] = 'F';
                break;
            case 7:
                h.Directory(0, 0);
                break;
            case 8:
                entrySet(h, 0x85, 0xC0, 0xC1);
                break;
            case 9:
                entrySet(h, 0x05, 0x40, 0x41);
                break;
        }
        Harness chain(4);
        chain.data = h.data;
        const SectorAnswer quick = RunSectorTests(h.state, h.Block(), 0);
        SectorAnswer each;
        for (auto test : {TestBootSector, TestFatDirCluster, TestFileRecord, TestExfatDirSector}) {
            each = test(chain.state, chain.Block(), 0);
            if (each.verdict != SectorVerdict::NOT_MINE) break;
        }
        ASSERT_EQ(quick.verdict, each.verdict) << "case " << i;
        EXPECT_EQ(quick.consumed, each.consumed) << "case " << i;
        taken += quick.verdict != SectorVerdict::NOT_MINE;
    }
    EXPECT_GE(taken, 900u);  // the directories, entry sets and FILE sectors at least
}

}  // namespace
