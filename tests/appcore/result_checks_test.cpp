// Check propagation over the results store, without the GUI: whole-list checks at the byte edges of the bit
// array, the results root, and totals that saturate.
#include "app/core/result_checks.h"

#include <gtest/gtest.h>

#include "engine/scan_context.h"

namespace {

// Builds a minimal record of the given kind and size, with a fixed name "n".
FileRecord Rec(uint8_t kind, uint64_t size = 0) {
    FileRecord r;
    r.kind = kind;
    r.name = "n";
    r.size = size;
    return r;
}

TEST(ResultChecks, AllCheckBitsAtTheEdgesOfTheBitArray) {
    // The counts sit on and one past multiples of 8 and 32, so the last, partly filled byte of the
    // bit array is exercised, as well as the empty list and a single file.
    for (uint32_t count : {0u, 1u, 8u, 32u, 33u, 40u, 41u, 64u}) {
        SCOPED_TRACE(count);
        ScanContext ctx;
        ResultsStore store;
        uint32_t root = store.AddTopLevel(Rec(KIND_RESULTS_ROOT));
        for (uint32_t i = 0; i < count; ++i) InsertResultRecord(store, ctx, root, Rec(KIND_FILE, i), false);
        // Files are inserted unchecked, so only the empty list reports all bits set.
        EXPECT_EQ(AllCheckBits(store, root), count == 0);
        SetNodeCheck(store, root, true);
        EXPECT_TRUE(AllCheckBits(store, root));
        EXPECT_EQ(SubtreeCheckLevel(store, root), CheckLevel::FULL);
        if (count == 0) continue;
        // The first file inserted sits in the last bit of the array.
        SetFileCheck(store, root, count - 1, false);
        EXPECT_FALSE(AllCheckBits(store, root));
        // Clearing the only file leaves nothing checked (NONE); with more files some stay checked
        // (PARTIAL).
        EXPECT_EQ(SubtreeCheckLevel(store, root), count == 1 ? CheckLevel::NONE : CheckLevel::PARTIAL);
        EXPECT_EQ(SumCheckedInTree(store).files, count - 1);
    }
}

TEST(ResultChecks, TheResultsRootIsMadeOnceAndRenamed) {
    ResultsStore store;
    uint32_t root = EnsureResultsRoot(store, "Drive C:");
    EXPECT_EQ(store.Record(root)->kind, KIND_RESULTS_ROOT);
    // A second call returns the same node and only renames it.
    EXPECT_EQ(EnsureResultsRoot(store, "Import Results:"), root);
    EXPECT_EQ(store.Record(root)->name, "Import Results:");
    // Node 0 still has one child, so no second root was added.
    EXPECT_EQ(store.ChildCount(0), 1u);
}

TEST(ResultChecks, CheckedTotalsSaturateInsteadOfWrapping) {
    ScanContext ctx;
    ResultsStore store;
    uint32_t root = store.AddTopLevel(Rec(KIND_RESULTS_ROOT));
    // Two files of 2^63 plus one of 5 exceed 2^64, so a wrapping sum would give 5.
    const uint64_t half = uint64_t(1) << 63;
    for (uint64_t size : {half, uint64_t(5), half}) InsertResultRecord(store, ctx, root, Rec(KIND_FILE, size), false);
    SetNodeCheck(store, root, true);
    CheckedTotals t = SumCheckedInTree(store);
    EXPECT_EQ(t.total, UINT64_MAX);
    EXPECT_EQ(t.largest, half);
    EXPECT_EQ(t.files, 3u);
    // Both an exact fit and an overshoot clamp to UINT64_MAX.
    EXPECT_EQ(SaturatingAdd(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(SaturatingAdd(UINT64_MAX - 1, 2), UINT64_MAX);
}

}  // namespace
