// The run list of a file's sectors: sectors that follow one another join a run, holes join holes, and a lookup
// gives the sector the per-sector list had at the same index.
#include "engine/sector_runs.h"

#include <gtest/gtest.h>

namespace {

TEST(SectorRuns, JoinsWhatFollowsAndLooksUpEverySector) {
    const uint64_t H = HOLE_SECTOR;
    SectorRuns runs;
    runs.Append(100, 8);
    runs.Append(108, 8);  // follows: the same run
    runs.Append(H, 2);
    runs.Append(H, 1);    // a hole after a hole: the same run
    runs.Append(116, 4);  // after a hole: a new run, though 116 follows the first run's end
    runs.Append(50, 0);   // nothing
    runs.Append(7, 1);
    const std::vector<uint64_t> each = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                                        112, 113, 114, 115, H,   H,   H,   116, 117, 118, 119, 7};
    ASSERT_EQ(runs.Size(), each.size());
    EXPECT_EQ(runs.Runs().size(), 4u);
    for (uint64_t i = 0; i < each.size(); ++i) EXPECT_EQ(runs.At(i), each[i]) << i;

    runs.Clear();
    EXPECT_TRUE(runs.Empty());
    EXPECT_EQ(runs.Size(), 0u);
}

}  // namespace
