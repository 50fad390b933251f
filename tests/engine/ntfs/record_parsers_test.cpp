// The pure parsers of a FILE record: attribute walk, $FILE_NAME choice, mapping pairs.
#include <gtest/gtest.h>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/file_name.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "tests/engine/ntfs/ntfs_builder.h"

namespace {

using namespace ntfs_test;

// Runs FixupMftRecord on the record and expects 1. Every test here parses the returned copy, so
// the parsers under test see the record after its fixups.
std::vector<uint8_t> Plain(std::vector<uint8_t> rec) {
    EXPECT_EQ(FixupMftRecord(rec, true), 1);
    return rec;
}

// $STANDARD_INFORMATION at 0x38, $FILE_NAME after it, a resident $DATA "hello" last.
std::vector<uint8_t> GoodRecord() {
    // The record is numbered 40 and has three attributes: $STANDARD_INFORMATION, a $FILE_NAME
    // "a.txt" whose parent is record 5, and a resident type-0x80 attribute holding Utf16("hi").
    // The tests below count on the first attribute sitting at 0x38.
    return Plain(RecordBuilder(40).StandardInformation().FileName(5, "a.txt").Attribute(0x80, Utf16("hi")).Finish());
}

// A type the record does not hold, $ATTRIBUTE_LIST here, answers NOT_THIS, which sets "absent"
// apart from "broken" (CORRUPT).
TEST(AttributeWalk, FindsEachAttributeAndItsValue) {
    const auto rec = GoodRecord();
    AttributeHeader h;
    ASSERT_EQ(FindAttributeHeader(rec, ATTR_DATA, &h), NtfsParse::OK);
    std::span<const uint8_t> v;
    ASSERT_EQ(ResidentValue(rec, h, &v), NtfsParse::OK);
    EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), Utf16("hi"));
    EXPECT_EQ(FindAttributeHeader(rec, ATTR_STANDARD_INFORMATION, &h), NtfsParse::OK);
    EXPECT_EQ(h.offset, 0x38u);
    EXPECT_EQ(FindAttributeHeader(rec, ATTR_ATTRIBUTE_LIST, &h), NtfsParse::NOT_THIS);
}

// One change to GoodRecord: the low `width` bytes of `value` are written little-endian at `off`,
// and then the walk looks for `type`.
struct Poke {
    size_t off;
    unsigned width;
    uint64_t value;
    uint32_t type;     // the attribute then looked for
    NtfsParse walk;    // what the walk answers
    bool valueUsable;  // ResidentValue of the found attribute
    const char* why;
};

// Header fields that leave the walk no safe next step answer CORRUPT. An end marker in the first
// slot answers NOT_THIS. A broken value offset or length keeps the walk OK, but ResidentValue then
// refuses the value.
TEST(AttributeWalk, SingleFieldCorruptionsEndTheWalkOrRefuseTheValue) {
    // $STANDARD_INFORMATION: 0x38, length 0x60; $FILE_NAME: 0x98.
    const Poke pokes[] = {
        {0x14, 2, 0, ATTR_DATA, NtfsParse::CORRUPT, false, "first attribute offset inside the header"},
        {0x14, 2, 0x3F8, ATTR_DATA, NtfsParse::CORRUPT, false, "first attribute with no room for a header"},
        {0x38 + 4, 4, 0, ATTR_DATA, NtfsParse::CORRUPT, false, "attribute length 0"},
        {0x38 + 4, 4, 0x10, ATTR_DATA, NtfsParse::CORRUPT, false, "attribute shorter than its header"},
        {0x38 + 4, 4, 0xFFFFFF00, ATTR_DATA, NtfsParse::CORRUPT, false, "attribute length past the record"},
        {0x38 + 0x10, 4, 0x1000, ATTR_STANDARD_INFORMATION, NtfsParse::OK, false, "value length past the attribute"},
        {0x38 + 0x14, 2, 0xFFF0, ATTR_STANDARD_INFORMATION, NtfsParse::OK, false, "value offset past the attribute"},
        {0x38 + 8, 1, 1, ATTR_DATA, NtfsParse::CORRUPT, false, "resident flag flipped on a short attribute"},
        {0x38, 4, 0xFFFFFFFF, ATTR_DATA, NtfsParse::NOT_THIS, false, "end marker first"},
    };
    for (const Poke& p : pokes) {
        auto rec = GoodRecord();
        // Little-endian write. For example, value 0x3F8 with width 2 stores F8 03.
        for (unsigned i = 0; i < p.width; ++i) rec[p.off + i] = uint8_t(p.value >> (8 * i));
        AttributeHeader h;
        EXPECT_EQ(FindAttributeHeader(rec, p.type, &h), p.walk) << p.why;
        if (p.walk == NtfsParse::OK) {
            // A null output pointer is passed, so only the returned code is compared.
            EXPECT_EQ(ResidentValue(rec, h, nullptr) == NtfsParse::OK, p.valueUsable) << p.why;
        }
        FileNameInfo fn;
        ChooseFileName(rec, &fn);  // must stay inside the record whatever the poke
    }
}

// The record holds two type-0x80 attributes: first the one named "ads", then an unnamed one.
TEST(AttributeWalk, NamedDataIsPassedOverWhenOnlyTheUnnamedOneCounts) {
    const auto rec = Plain(RecordBuilder(41)
                               .FileName(5, "s.txt")
                               .Attribute(0x80, Utf16("stream"), "ads")
                               .Attribute(0x80, Utf16("main"))
                               .Finish());
    AttributeHeader named, unnamed;
    ASSERT_EQ(FindAttributeHeader(rec, ATTR_DATA, &named), NtfsParse::OK);
    // With the fourth argument true, named attributes are passed over. Without it, as on the line
    // before, the first $DATA is found, which is the named one.
    ASSERT_EQ(FindAttributeHeader(rec, ATTR_DATA, &unnamed, true), NtfsParse::OK);
    EXPECT_TRUE(named.Named());
    EXPECT_FALSE(unnamed.Named());
    EXPECT_GT(unnamed.offset, named.offset);
}

// The name comes from one entry, but the parent comes from the first $FILE_NAME in every case,
// here always 7. In the cases, namespace 1 wins over 2, 3 wins over 1, 2 wins over 0, a tie of 0s
// keeps the first, and the unknown pair 5 and 6 gives the second.
TEST(ChooseFileName, TakesTheNameOfThePreferredNamespaceAndTheFixedFieldsOfTheFirst) {
    struct Name {
        uint64_t parent;
        const char* name;
        uint8_t ns;
    };
    struct Case {
        std::vector<Name> names;
        const char* expectName;
        uint64_t expectParent;
    } cases[] = {
        {{{7, "LONGNA~1.TXT", 2}, {9, "long name.txt", 1}}, "long name.txt", 7},
        {{{7, "both.txt", 3}, {9, "other", 1}}, "both.txt", 7},
        {{{7, "posix", 0}, {9, "DOSNAME", 2}}, "DOSNAME", 7},
        {{{7, "first", 0}, {9, "second", 0}}, "first", 7},
        {{{7, "odd1", 5}, {9, "odd2", 6}}, "odd2", 7},
    };
    for (const Case& c : cases) {
        RecordBuilder b(42);
        for (const Name& n : c.names) b.FileName(n.parent, n.name, n.ns);
        const auto rec = Plain(b.Finish());
        FileNameInfo fn;
        std::vector<uint8_t> composed;
        // `composed` receives a $FILE_NAME value built from the choice. Parsing it back must give
        // the same name and parent.
        ASSERT_EQ(ChooseFileName(rec, &fn, &composed), NtfsParse::OK) << c.expectName;
        EXPECT_EQ(fn.name, c.expectName);
        EXPECT_EQ(fn.ParentNumber(), c.expectParent) << c.expectName;
        FileNameInfo again;
        ASSERT_EQ(ParseFileNameValue(composed, &again), NtfsParse::OK);
        EXPECT_EQ(again.name, c.expectName);
        EXPECT_EQ(again.ParentNumber(), c.expectParent);
    }
}

TEST(ChooseFileName, ANameLengthPastItsValueIsNeverRead) {
    auto rec = Plain(RecordBuilder(43).FileName(5, "abc").Finish());
    AttributeHeader h;
    ASSERT_EQ(FindAttributeHeader(rec, ATTR_FILE_NAME, &h), NtfsParse::OK);
    // The name starts at offset 0x42 of the value, so "abc" in UTF-16 makes the value 66 + 6 = 72
    // bytes. A length of 255 characters claims 510 bytes.
    rec[h.offset + h.valueOffset + FN_NAME_LENGTH] = 255;  // 510 bytes of name in a 72-byte value
    FileNameInfo fn;
    // ChooseFileName finds no usable name, while parsing that same value directly answers CORRUPT.
    EXPECT_EQ(ChooseFileName(rec, &fn), NtfsParse::NOT_THIS);
    std::span<const uint8_t> v;
    ASSERT_EQ(ResidentValue(rec, h, &v), NtfsParse::OK);
    EXPECT_EQ(ParseFileNameValue(v, &fn), NtfsParse::CORRUPT);
    // 0x41 bytes is one short of the fixed fields that come before the name, so the value is not a
    // $FILE_NAME at all.
    EXPECT_EQ(ParseFileNameValue(v.first(0x41), &fn), NtfsParse::NOT_THIS);
}

struct PairsCase {
    std::vector<uint8_t> bytes;
    uint64_t limit;
    NtfsParse result;
    std::vector<DataRun> runs;
    const char* why;
};

TEST(DecodeMappingPairs, DecodesRunsHolesAndStepsAndRefusesBrokenPairs) {
    // Each header byte holds the length width in its low nibble and the offset width in its high
    // nibble. Offsets are signed steps from the previous run's cluster. For example, 0x11 04 40
    // then 0x11 02 F0 gives cluster 0x40 for 4 clusters, then 0x40 − 0x10 = 0x30 for 2. An offset
    // width of 0 makes a hole and leaves the running cluster unchanged, so 0x40 then +4 gives
    // 0x44.
    const PairsCase cases[] = {
        {{0x21, 0x18, 0x34, 0x56, 0x00}, 0x10000, NtfsParse::OK, {{0x5634, 0x18, false}}, "one run"},
        {{0x11, 0x04, 0x40, 0x11, 0x02, 0xF0, 0x00},
         0x100,
         NtfsParse::OK,
         {{0x40, 4, false}, {0x30, 2, false}},
         "a backward step"},
        {{0x11, 0x04, 0x40, 0x01, 0x08, 0x11, 0x02, 0x04, 0x00},
         0x100,
         NtfsParse::OK,
         {{0x40, 4, false}, {0, 8, true}, {0x44, 2, false}},
         "a hole keeps the running cluster"},
        {{0x01, 0x08, 0x11, 0x02, 0x04, 0x00}, 0x100, NtfsParse::OK, {{0, 8, true}, {0x04, 2, false}}, "a hole first"},
        {{0x11, 0x01, 0xFF, 0x00}, 0x100, NtfsParse::OK, {{0xFF, 1, false}}, "the first offset is unsigned"},
        {{0x19, 0x01, 0x00}, 0x100, NtfsParse::CORRUPT, {}, "length width 9"},
        {{0x10, 0x05, 0x00}, 0x100, NtfsParse::CORRUPT, {}, "length width 0"},
        {{0x91, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0x100, NtfsParse::CORRUPT, {}, "offset width 9"},
        {{0x21, 0x18, 0x34}, 0x10000, NtfsParse::CORRUPT, {}, "fields past the end"},
        {{0x11, 0x04, 0x40}, 0x100, NtfsParse::CORRUPT, {{0x40, 4, false}}, "no terminator: the run is kept"},
        {{0x11, 0x04, 0x10, 0x11, 0x10, 0x7F, 0x00},
         0x80,
         NtfsParse::CORRUPT,
         {{0x10, 4, false}},
         "a run past the volume"},
        {{0x11, 0x04, 0x10, 0x11, 0x02, 0xE0, 0x00},
         0x100,
         NtfsParse::CORRUPT,
         {{0x10, 4, false}},
         "a step below cluster 0"},
        {{0x11, 0x00, 0x40, 0x00}, 0x100, NtfsParse::CORRUPT, {}, "a run of 0 clusters"},
        {{0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
         ~uint64_t(0),
         NtfsParse::CORRUPT,
         {},
         "cluster + length overflows"},
        {{}, 0x100, NtfsParse::CORRUPT, {}, "empty"},
    };
    // The limit is the volume's cluster count. In "a run past the volume", 0x10 + 0x7F = 0x8F, and
    // its 16 clusters end past 0x80. Runs decoded before a fault stay in the output.
    for (const PairsCase& c : cases) {
        std::vector<DataRun> runs;
        EXPECT_EQ(DecodeMappingPairs(c.bytes, c.limit, &runs), c.result) << c.why;
        ASSERT_EQ(runs.size(), c.runs.size()) << c.why;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].hole, c.runs[i].hole) << c.why;
            EXPECT_EQ(runs[i].clusters, c.runs[i].clusters) << c.why;
            // A hole's cluster is not checked, since no position is expected for it.
            if (!runs[i].hole) {
                EXPECT_EQ(runs[i].lcn, c.runs[i].lcn) << c.why;
            }
        }
    }
}

// The second argument here is the first sector 100 and 2 sectors a cluster. Cluster 2 starts at
// 100 + 2·2 = 104, so the 2-cluster run gives 104–107, the 1-cluster hole gives two hole marks,
// and cluster 10 gives 120 and 121: 8 sectors in total.
TEST(RunSectorCursor, ListsEverySectorInValueOrderWithHolesMarked) {
    const std::vector<DataRun> runs = {{2, 2, false}, {0, 1, true}, {10, 1, false}};
    RunSectorCursor cursor(runs, {100, 2});
    EXPECT_EQ(cursor.TotalSectors(), 8u);
    std::vector<uint64_t> all;
    uint64_t chunk[3];
    // Next fills at most 3 entries per call and returns 0 once every sector is listed.
    for (size_t n; (n = cursor.Next(chunk)) != 0;) all.insert(all.end(), chunk, chunk + n);
    const uint64_t H = HOLE_SECTOR;
    EXPECT_EQ(all, (std::vector<uint64_t>{104, 105, 106, 107, H, H, 120, 121}));
    uint64_t few[8] = {};
    // The count caps the listing at 5 of the 8 sectors.
    EXPECT_EQ(ListRunSectors(runs, {100, 2}, 5, few), 5u);
    EXPECT_EQ(few[5], 0u);  // entries past the count are not touched
}

}  // namespace
