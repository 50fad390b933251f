#include "deepscan/fullscan/lost_volume_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DeriveFat32Geometry, ParentAndChildGiveTheClusterSize) {
    // A parent directory at sector 10000 with cluster 5 and its child at 10064 with cluster 13: 8 sectors a cluster.
    const std::vector<FatRunPosition> runs{{10000, 5, 0}, {10064, 13, 5}};
    auto g = DeriveFat32Geometry(runs, 100, 512, 0, 1'000'000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->sectorsPerCluster, 8u);
    EXPECT_EQ(g->dataStart, 10064u - 11 * 8);
    EXPECT_EQ(g->fatSectors, (((1'000'000 - g->dataStart) / 8 + 2) * 4 + 511) / 512);
    EXPECT_EQ(g->fatCount, 2);
    EXPECT_EQ(g->reservedSectors, g->dataStart - 2 * g->fatSectors);
}

TEST(DeriveFat32Geometry, ChildrenOfTheRootUseTheTwoRunFallback) {
    // The root has no run, so no parent pair exists; the first two runs give 32 sectors over 4 clusters.
    const std::vector<FatRunPosition> runs{{5000, 3, 0}, {5032, 7, 0}};
    auto g = DeriveFat32Geometry(runs, 100, 512, 0, 200'000);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->sectorsPerCluster, 8u);
    EXPECT_EQ(g->dataStart, 4992u);
}

TEST(DeriveFat32Geometry, RefusesWhatItCannotDescribe) {
    struct Case {
        std::vector<FatRunPosition> runs;
        uint64_t largest;
        const char* why;
    };
    const std::vector<Case> cases{
        {{}, 100, "no runs"},
        {{{10000, 1, 0}, {10064, 13, 0}}, 100, "cluster 1 is ignored, one run is left"},
        {{{10000, 5, 0}, {10064, 130, 5}}, 100, "a cluster above the largest is ignored"},
        {{{200000, 5, 0}, {200064, 13, 5}}, 100, "reserved sectors above 0xFFFF do not fit the boot sector"},
        {{{10000, 5, 0}, {10000 + 8 * 512, 13, 5}}, 100, "512 sectors a cluster is no power of two up to 256"},
        {{{5000, 0x7FFFFFF, 0x7FFFFFE}, {5064, 0x7FFFFF0, 0}}, 0x7FFFFFF, "one stray run far out costs nothing"},
    };
    for (const Case& c : cases) EXPECT_FALSE(DeriveFat32Geometry(c.runs, c.largest, 512, 0, 1'000'000)) << c.why;
}

// An exFAT volume of 2^20 sectors with 64 sectors a cluster: FAT at 64, 128 sectors long, heap at 192.
struct ExfatFixture {
    static constexpr uint64_t N = 1ull << 20;
    std::vector<uint64_t> runs;
    std::vector<uint8_t> fatArea = std::vector<uint8_t>(EXFAT_FAT_AREA_SECTORS * 512, 0);
    ExfatFixture() {
        for (uint64_t m : {10, 11, 13, 20, 25}) runs.push_back(192 + 64 * m);
        const size_t at = (64 - EXFAT_FAT_AREA_SKIP) * 512;
        fatArea[at] = 0xF8;
        for (size_t i = 1; i < 16; ++i) fatArea[at + i] = 0xFF;
    }
};

TEST(SearchExfatGeometry, FindsTheFatAndHeapThatAlignTheRuns) {
    ExfatFixture fx;
    EXPECT_EQ(ExfatAlignmentVote(fx.runs, 0, fx.N, ExfatFatRegionEstimate(fx.N, 512)), 64u);
    ExfatGeometry g;
    ASSERT_EQ(SearchExfatGeometry(fx.runs, 0, fx.N, fx.N, 512, 0xF8, fx.fatArea, {}, &g), ExfatSearch::FOUND);
    EXPECT_EQ(g.fatOffset, 64u);
    EXPECT_EQ(g.fatLength, 128u);
    EXPECT_EQ(g.clusterHeapOffset, 192u);
    EXPECT_EQ(g.clusterCount, (fx.N - 192) / 64);
    EXPECT_EQ(g.rootCluster, 4u);
    EXPECT_EQ(g.sectorsPerClusterShift, 6);
    EXPECT_EQ(g.bytesPerSectorShift, 9);
}

TEST(SearchExfatGeometry, EndsAtOnceWhereThereIsNothingToSearch) {
    ExfatFixture fx;
    ExfatGeometry g;
    // Without runs, and for templates too small to hold a FAT estimate (the bound once wrapped below 0).
    EXPECT_EQ(SearchExfatGeometry({}, 0, fx.N, fx.N, 512, 0xF8, fx.fatArea, {}, &g), ExfatSearch::NOTHING);
    for (uint64_t n : {8192ull, 16383ull, 100ull, 0ull})
        EXPECT_EQ(SearchExfatGeometry(fx.runs, 0, n, fx.N, 512, 0xF8, fx.fatArea, {}, &g), ExfatSearch::NOTHING) << n;
    // A template past the device's end, and one whose range reaches far past it, are clamped to the device.
    EXPECT_EQ(SearchExfatGeometry(fx.runs, fx.N, fx.N, fx.N, 512, 0xF8, fx.fatArea, {}, &g), ExfatSearch::NOTHING);
    EXPECT_EQ(SearchExfatGeometry(fx.runs, 0, ~0ull, fx.N, 512, 0xF8, fx.fatArea, {}, &g), ExfatSearch::FOUND);
    EXPECT_EQ(g.clusterHeapOffset, 192u);
}

TEST(SearchExfatGeometry, LooksAtStop) {
    ExfatFixture fx;
    ExfatGeometry g;
    int asked = 0;
    auto stopAtOnce = [&] { return ++asked > 1 ? false : true; };
    EXPECT_EQ(SearchExfatGeometry(fx.runs, 0, fx.N, fx.N, 512, 0xF8, fx.fatArea, stopAtOnce, &g), ExfatSearch::STOPPED);
}

// A small NTFS volume at 2048, 8 sectors a cluster, $MFT at cluster 4 and $MFTMirr at cluster 2.
std::vector<MftRecordPosition> NtfsRecords(bool primary, bool mirror) {
    std::vector<MftRecordPosition> r;
    if (mirror) {
        r.push_back({2064, 0, 4, 4096, NAME_CLASS_MFT});
        r.push_back({2066, 1, 2, 4096, NAME_CLASS_MFT_MIRR});
        r.push_back({2068, 2, 0, 4096, 2});
        r.push_back({2070, 3, 0, 4096, 2});
    }
    if (primary) {
        r.push_back({2080, 0, 4, 4096, NAME_CLASS_MFT});
        r.push_back({2082, 1, 2, 4096, NAME_CLASS_MFT_MIRR});
        r.push_back({2084, 2, 0, 4096, 2});
        r.push_back({2086, 3, 0, 4096, 2});
        r.push_back({2088, 4, 0, 4096, 2});
    }
    return r;
}

TEST(PlanNtfsRebuilds, OneVolumeFromEitherCopyAndNoPhantom) {
    const NtfsVolumePosition found{2048, 100'000, 8, 4, 2};
    struct Case {
        bool primary, mirror, withFound;
        size_t plans;
        const char* why;
    };
    const std::vector<Case> cases{
        {true, true, true, 0, "an intact volume: its $MFT and its mirror are its own, no phantom"},
        {true, true, false, 1, "both boots gone: one volume, the mirror is no second one"},
        {true, false, false, 1, "only the $MFT's records"},
        {false, true, false, 1, "only the mirror: placed by the mirror's cluster"},
    };
    for (const Case& c : cases) {
        auto records = NtfsRecords(c.primary, c.mirror);
        std::vector<NtfsVolumePosition> volumes;
        if (c.withFound) volumes.push_back(found);
        auto plans = PlanNtfsRebuilds(records, 512, 1'000'000, volumes);
        ASSERT_EQ(plans.size(), c.plans) << c.why;
        for (const NtfsRebuildPlan& p : plans) {
            EXPECT_EQ(p.first, 2048u) << c.why;
            EXPECT_EQ(p.mftCluster, 4u) << c.why;
            EXPECT_EQ(p.sectorsPerCluster, 8u) << c.why;
        }
    }
}

TEST(PlanNtfsRebuilds, AFoundVolumeAtAnotherPlaceDoesNotHideAnOldOne) {
    // A found volume elsewhere (as after a backup boot placed at its own sector) leaves the old $MFT to rebuild.
    const NtfsVolumePosition elsewhere{500'000, 100'000, 8, 4, 2};
    auto plans = PlanNtfsRebuilds(NtfsRecords(true, true), 512, 1'000'000, std::vector{elsewhere});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].first, 2048u);
}

TEST(NtfsFirstSectorFromRecord, RecordNumberAndMftClusterLeadBackToTheVolumeStart) {
    // Record n lies n records into the $MFT, which starts M clusters into the volume.
    EXPECT_EQ(NtfsFirstSectorFromRecord(2048 + 0xC0000 * 8 + 2 * 37, 37, 2, 0xC0000, 8), 2048u);
    EXPECT_EQ(NtfsFirstSectorFromRecord(2048 + 8 + 2 * 37, 37, 2, 1, 8), 2048u);
    EXPECT_FALSE(NtfsFirstSectorFromRecord(100, 37, 2, 0xC0000, 8));
    EXPECT_FALSE(NtfsFirstSectorFromRecord(~0ull, ~0ull, 2, 1, 8));
}

}  // namespace
