/*
 * Tests the search over scan results, in two layers: FileMatches decides for one FileRecord
 * against a FindCriteria, and SearchResultsTree walks a ResultsStore from a start node and
 * collects the matching FileRefs. The helpers build records and criteria directly. A name goes
 * through NormalizeFindName and then LowerNameText, and sizes are given in KB and multiplied by
 * 1024. The same edge cases run through both layers, so the matcher and the walk must agree on
 * each one. The remaining tests pin the input parsers and how PackedTime orders and converts.
 */
#include "app/core/find_file.h"

#include <gtest/gtest.h>

#include "engine/scan_context.h"

namespace {

PackedTime At(int year, int month, int day, int hour, int minute, int second) {
    return CivilTimeToPackedTime(year, month, day, hour, minute, second);
}

// The create time (2020) and access time (2025) fall on either side of the default modify time
// (2024-05-10 noon), so a time-kind case shows which field was compared. For example, an end of
// 2024-12-31 rejects the file by access time but lists it by creation time.
FileRecord File(const std::string& name, uint64_t size = 100, PackedTime modified = At(2024, 5, 10, 12, 0, 0)) {
    FileRecord r;
    r.kind = KIND_FILE;
    r.name = name;
    r.size = size;
    r.modifyTime = modified;
    r.createTime = At(2020, 1, 1, 0, 0, 0);
    r.accessTime = At(2025, 1, 1, 0, 0, 0);
    return r;
}

// A non-file node. Start is only set by the graft test, which gives its folders starts 9, 5 and 7.
FileRecord Node(uint8_t kind, const std::string& name, uint64_t start = 0) {
    FileRecord r;
    r.kind = kind;
    r.name = name;
    r.start = start;
    return r;
}

// The typed text is normalised first and then lowered, so "*.TXT" becomes ".txt". It then matches
// as a substring, which is why "b.TXTold" is listed.
FindCriteria ByName(const std::string& typed) {
    FindCriteria c;
    c.useName = true;
    c.name = LowerNameText(NormalizeFindName(typed));
    return c;
}

FindCriteria ByEnd(PackedTime end, int32_t kind = FIND_TIME_MODIFY) {
    FindCriteria c;
    c.useEndTime = true;
    c.endTime = end;
    c.timeKind = kind;
    return c;
}

FindCriteria ByStart(PackedTime start, int32_t kind = FIND_TIME_MODIFY) {
    FindCriteria c;
    c.useStartTime = true;
    c.startTime = start;
    c.timeKind = kind;
    return c;
}

// A missing bound leaves its flag unset. A given bound is converted to bytes, so 1 KB is 1,024
// bytes, and both bounds are inclusive, as the cases show.
FindCriteria BySize(std::optional<uint64_t> minKb, std::optional<uint64_t> maxKb) {
    FindCriteria c;
    if (minKb) {
        c.useMinSize = true;
        c.minSize = *minKb * 1024;
    }
    if (maxKb) {
        c.useMaxSize = true;
        c.maxSize = *maxKb * 1024;
    }
    return c;
}

struct MatchCase {
    const char* why;
    FindCriteria criteria;
    FileRecord file;
    bool listed;
};

// The end is the last second of 2024-05-10. The cases fix that both time bounds are inclusive and
// that an invalid time counts as later than any real one, so it fails an end bound but passes a
// start bound. A size above FIND_SIZE_LIMIT is rejected even when the criteria are empty.
std::vector<MatchCase> EdgeCases() {
    const PackedTime end = At(2024, 5, 10, 23, 59, 59);
    return {
        {"*.* finds a name with a dot", ByName("*.*"), File("a.txt"), true},
        {"*.* passes over a name without a dot", ByName("*.*"), File("README"), false},
        {"*.TXT finds a.txt", ByName("*.TXT"), File("a.txt"), true},
        {"*.TXT finds b.TXTold (a substring)", ByName("*.TXT"), File("b.TXTold"), true},
        {"*.TXT passes over c.doc", ByName("*.TXT"), File("c.doc"), false},
        {"a name longer than the file's", ByName("report.txt"), File("t.txt"), false},
        {"a name as long as the file's", ByName("T.TXT"), File("t.txt"), true},
        {"Latin-1 capitals lower", ByName("ÉTÉ"), File("été.jpg"), true},
        {"Cyrillic capitals lower", ByName("ФОТО"), File("фото_1.jpg"), true},
        {"modified exactly at the end time", ByEnd(end), File("x", 1, end), true},
        {"modified one second later", ByEnd(end), File("x", 1, At(2024, 5, 11, 0, 0, 0)), false},
        {"modified exactly at the start time", ByStart(end), File("x", 1, end), true},
        {"modified one second earlier", ByStart(end), File("x", 1, At(2024, 5, 10, 23, 59, 58)), false},
        {"an unreadable time is after every end", ByEnd(end), File("x", 1, PackedTime::Invalid()), false},
        {"an unreadable time is after every start", ByStart(end), File("x", 1, PackedTime::Invalid()), true},
        {"access time with kind 1", ByEnd(At(2024, 12, 31, 0, 0, 0), FIND_TIME_ACCESS), File("x"), false},
        {"creation time with kind 3", ByEnd(At(2024, 12, 31, 0, 0, 0), FIND_TIME_CREATE), File("x"), true},
        {"any other kind is the modification time", ByEnd(At(2024, 5, 10, 11, 0, 0), 7), File("x"), false},
        {"minimum 1 KB lists 1,024 bytes", BySize(1, std::nullopt), File("x", 1024), true},
        {"minimum 1 KB passes over 1,023 bytes", BySize(1, std::nullopt), File("x", 1023), false},
        {"maximum 1 KB lists 1,024 bytes", BySize(std::nullopt, 1), File("x", 1024), true},
        {"maximum 1 KB passes over 1,025 bytes", BySize(std::nullopt, 1), File("x", 1025), false},
        {"the largest maximum lists 2^48 bytes", BySize(std::nullopt, MAX_FIND_KILOBYTES), File("x", FIND_SIZE_LIMIT),
         true},
        {"a size the column cannot show is never listed", FindCriteria{}, File("x", FIND_SIZE_LIMIT + 1), false},
        {"no criterion lists every file", FindCriteria{}, File("anything", 0), true},
    };
}

TEST(FindFile, EdgeCasesThroughTheMatchingFunction) {
    for (const MatchCase& c : EdgeCases()) EXPECT_EQ(FileMatches(c.criteria, c.file), c.listed) << c.why;
}

// The tree is rebuilt for each case, so every walk sees exactly one file.
TEST(FindFile, EdgeCasesThroughTheWalk) {
    for (const MatchCase& c : EdgeCases()) {
        // Each file sits in a folder of a volume node below the root; the walk starts at the root.
        ScanContext ctx;
        ResultsStore store;
        const uint32_t root = store.AddTopLevel(Node(KIND_RESULTS_ROOT, "root"));
        const uint32_t volume = InsertResultRecord(store, ctx, root, Node(KIND_FS_VOLUME, "NTFS"), false).node;
        const uint32_t folder = InsertResultRecord(store, ctx, volume, Node(KIND_FOLDER, "dir"), false).node;
        ASSERT_TRUE(InsertResultRecord(store, ctx, folder, c.file, false)) << c.why;
        std::vector<FileRef> hits;
        // A return of 0 means the walk itself succeeded, whether or not anything matched.
        ASSERT_EQ(SearchResultsTree(store, c.criteria, root, &hits), 0);
        ASSERT_EQ(hits.size(), c.listed ? 1u : 0u) << c.why;
        if (c.listed) {
            EXPECT_EQ(store.File(hits[0])->name, c.file.name) << c.why;
        }
    }
}

// Expected order: at each node, its files newest first (r2 before r1), then its children in
// insertion order, depth first. That puts b.txt, inside a, before c.txt, and the name filter drops
// a.bin.
TEST(FindFile, TheWalkListsEachNodesFilesInListOrderThenItsChildren) {
    ScanContext ctx;
    ResultsStore store;
    const uint32_t root = store.AddTopLevel(Node(KIND_RESULTS_ROOT, "root"));
    InsertResultRecord(store, ctx, root, File("r1.txt"), false);
    InsertResultRecord(store, ctx, root, File("r2.txt"), false);  // entry 0: inserted last
    const uint32_t a = InsertResultRecord(store, ctx, root, Node(KIND_FOLDER, "a"), false).node;
    const uint32_t b = InsertResultRecord(store, ctx, a, Node(KIND_FOLDER, "b"), false).node;
    const uint32_t c = InsertResultRecord(store, ctx, root, Node(KIND_FOLDER, "c"), false).node;
    InsertResultRecord(store, ctx, b, File("b.txt"), false);
    InsertResultRecord(store, ctx, c, File("c.txt"), false);
    InsertResultRecord(store, ctx, a, File("a.bin"), false);
    std::vector<FileRef> hits;
    ASSERT_EQ(SearchResultsTree(store, ByName("*.txt"), root, &hits), 0);
    std::vector<std::string> names;
    for (FileRef f : hits) names.push_back(store.File(f)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"r2.txt", "r1.txt", "b.txt", "c.txt"}));

    hits.clear();
    EXPECT_EQ(SearchResultsTree(store, ByName("zzz"), root, &hits), 0);
    EXPECT_TRUE(hits.empty());
    // A start of 0 or 999 is not a node this store handed out, and gives -1.
    EXPECT_EQ(SearchResultsTree(store, FindCriteria{}, 0, &hits), -1);
    EXPECT_EQ(SearchResultsTree(store, FindCriteria{}, 999, &hits), -1);
}

// Root's children are walked in insertion order, so "lost" and its grafted "early" come before
// "found". Early borrows found's file list, so without the check for borrowed lists each file
// would be collected twice.
TEST(FindFile, AFileShownTwiceThroughAGraftIsListedOnce) {
    ScanContext ctx;
    ResultsStore store;
    const uint32_t root = store.AddTopLevel(Node(KIND_RESULTS_ROOT, "root"));
    const uint32_t lost = InsertResultRecord(store, ctx, root, Node(KIND_FOLDER, "lost", 9), false).node;
    const uint32_t source = InsertResultRecord(store, ctx, root, Node(KIND_FOLDER, "found", 5), false).node;
    for (const char* n : {"one.txt", "two.txt", "three.doc"}) InsertResultRecord(store, ctx, source, File(n), false);
    // The graft goes before the source in the walk's order: the copy is met first and the source's own list
    // must not list the files again.
    const uint32_t early = InsertResultRecord(store, ctx, lost, Node(KIND_FOLDER, "early", 7), false).node;
    // The 16 is passed as given; only the result (0), the file count and the BORROWED flag are
    // checked.
    ASSERT_EQ(GraftSubtree(ctx, source, early, store, 16), 0);
    ASSERT_EQ(store.FileCount(early), 3u);
    ASSERT_EQ(store.ListFlag(early), TREE_LIST_BORROWED);
    std::vector<FileRef> hits;
    ASSERT_EQ(SearchResultsTree(store, ByName("*.txt"), root, &hits), 0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NE(store.File(hits[0]), store.File(hits[1]));
    hits.clear();
    ASSERT_EQ(SearchResultsTree(store, FindCriteria{}, root, &hits), 0);
    EXPECT_EQ(hits.size(), 3u);
}

// A leading "*" is dropped only when a dot follows it, so "*txt" and "a*.txt" stay as typed.
TEST(FindFile, NameComboAndSizeInput) {
    EXPECT_EQ(NormalizeFindName("*.*"), ".");
    EXPECT_EQ(NormalizeFindName("*.txt"), ".txt");
    EXPECT_EQ(NormalizeFindName("*.TXT"), ".TXT");
    EXPECT_EQ(NormalizeFindName("*txt"), "*txt");
    EXPECT_EQ(NormalizeFindName("a*.txt"), "a*.txt");
    EXPECT_EQ(NormalizeFindName("*."), ".");

    // The combo text must match exactly, including case. Anything else, even "access time" in
    // lower case, gives 2, the modification time.
    EXPECT_EQ(TimeKindOfComboText("Access Time"), 1);
    EXPECT_EQ(TimeKindOfComboText("Create Time"), 3);
    EXPECT_EQ(TimeKindOfComboText("Modify Time"), 2);
    EXPECT_EQ(TimeKindOfComboText("access time"), 2);
    EXPECT_EQ(TimeKindOfComboText(""), 2);

    // Surrounding spaces are trimmed, but a sign, decimal point, exponent or empty text is
    // rejected. 18014398509481983 × 1024 = 2^64 − 1024 fits in 64 bits, while one more KB gives
    // 2^64, which wraps to 0.
    const struct {
        const char* text;
        std::optional<uint64_t> kb;
    } sizes[] = {
        {"0", 0},
        {" 12 ", 12},
        {"18014398509481983", MAX_FIND_KILOBYTES},  // the largest whose bytes fit 64 bits
        {"18014398509481984", std::nullopt},        // one more would wrap to 0 bytes
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& s : sizes) EXPECT_EQ(ParseKilobytes(s.text), s.kb) << s.text;
    // Dividing back recovers the input only if the multiplication did not wrap.
    EXPECT_EQ(MAX_FIND_KILOBYTES * 1024 / 1024, MAX_FIND_KILOBYTES);
}

// ComparePackedTime ranks an invalid time above any real one. ComparePackedTimeOrder keeps that
// rank with true and reverses it with false, so an invalid time sorts first.
TEST(FindFile, PackedTimesOrderAndConvert) {
    const PackedTime bad = PackedTime::Invalid();
    const PackedTime real = At(9999, 12, 31, 23, 59, 59);
    EXPECT_EQ(ComparePackedTime(bad, real), 1);
    EXPECT_EQ(ComparePackedTimeOrder(bad, real, true), 1);
    EXPECT_EQ(ComparePackedTimeOrder(bad, real, false), -1);
    EXPECT_EQ(ComparePackedTimeOrder(real, real, false), 0);
    EXPECT_EQ(ComparePackedTime(At(2024, 1, 1, 0, 0, 1), At(2024, 1, 1, 0, 0, 0)), 1);
    EXPECT_EQ(ComparePackedTime(At(2023, 12, 31, 23, 59, 59), At(2024, 1, 1, 0, 0, 0)), -1);

    const PackedTime t = At(2024, 2, 29, 13, 4, 5);
    // The year is stored counted from 1900, so 2024 is stored as 124. The other fields are stored
    // as written.
    EXPECT_EQ(t.year, 124);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 4);
    EXPECT_EQ(t.second, 5);
    // Each of these is rejected: February 29 in 2023, month 13, April 31, hour 24, and the years
    // 1600 and 30828, which lie outside the accepted range. All give the same invalid value.
    for (const PackedTime& wrong : {At(2023, 2, 29, 0, 0, 0), At(2024, 13, 1, 0, 0, 0), At(2024, 4, 31, 0, 0, 0),
                                    At(2024, 1, 1, 24, 0, 0), At(1600, 1, 1, 0, 0, 0), At(30828, 1, 1, 0, 0, 0)}) {
        EXPECT_TRUE(wrong.IsInvalid());
        EXPECT_EQ(wrong.second, 0xFF);
        EXPECT_EQ(wrong.month, 0xFF);
        EXPECT_EQ(wrong.year, -1901);
    }
    // Lowering covers Latin-1, Greek and Cyrillic capitals as well as ASCII.
    EXPECT_EQ(LowerNameText("ABC Été ΣΑ Ѐ.TXT"), "abc été σα ѐ.txt");
    EXPECT_EQ(LowerNameText("\xC3"), "\xC3");  // a cut sequence stays as it is
}

}  // namespace
