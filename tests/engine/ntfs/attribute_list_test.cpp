// The attribute list parser on hand-built values: entries in order with their record references and first VCNs,
// and a table of damaged values that keep the entries before the fault.
#include "engine/ntfs/attribute_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bytes.h"

namespace {

// Builds one attribute list entry with its whole size rounded up to a multiple of 8 bytes,
// including the two-byte name units, and the name bytes left as zeros. A nonzero length is stored
// in place of that size, but the vector keeps the rounded size, so the stored length can disagree
// with the bytes actually present.
std::vector<uint8_t> Entry(uint32_t type, uint64_t vcn, uint64_t record, uint16_t sequence, uint8_t nameUnits = 0,
                           uint16_t length = 0) {
    const uint16_t whole = uint16_t((ALE_BYTES + 2 * nameUnits + 7) / 8 * 8);
    std::vector<uint8_t> e(whole, 0);
    PutLe32(e.data() + ALE_TYPE, type);
    PutLe16(e.data() + ALE_LENGTH, length ? length : whole);
    e[ALE_NAME_LENGTH] = nameUnits;
    // The name offset points just past the fixed part, where a name of nameUnits units would
    // start.
    e[ALE_NAME_LENGTH + 1] = uint8_t(ALE_BYTES);
    PutLe64(e.data() + ALE_START_VCN, vcn);
    // The reference packs the record number into the low 48 bits and the sequence number into the
    // top 16.
    PutLe64(e.data() + ALE_REFERENCE, record | uint64_t(sequence) << 48);
    return e;
}

// Concatenates entries into one attribute list value in the order given.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(AttributeList, EntriesComeInOrderWithTheirReferences) {
    // Entries 2 and 3 share type 0x80 and record 2731 and differ only by entry 3's four-unit name.
    // Entry 4 continues the value at VCN 232 in record 66.
    const auto value = Join({Entry(0x10, 0, 2731, 1), Entry(0x30, 0, 65, 2), Entry(0x80, 0, 2731, 1),
                             Entry(0x80, 0, 2731, 1, 4), Entry(0x80, 232, 66, 2)});
    std::vector<AttributeListEntry> entries;
    ASSERT_EQ(ParseAttributeList(value, &entries), NtfsParse::OK);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].type, 0x30u);
    EXPECT_EQ(entries[1].record, 65u);
    EXPECT_EQ(entries[1].sequence, 2u);
    EXPECT_TRUE(entries[3].named);
    EXPECT_FALSE(entries[4].named);
    EXPECT_EQ(entries[4].startVcn, 232u);
    EXPECT_EQ(entries[4].record, 66u);
}

// Each case puts one sound entry first and then a faulty one, so the parser must return CORRUPT
// and still hold exactly the first entry, record 40.
TEST(AttributeList, DamagedValuesKeepTheEntriesBeforeTheFault) {
    const auto good = Entry(0x80, 0, 40, 1);
    const struct {
        const char* what;
        std::vector<uint8_t> value;
    } cases[] = {
        {"a length of 1", Join({good, Entry(0x80, 8, 41, 1, 0, 1)})},
        {"a length below the fixed part", Join({good, Entry(0x80, 8, 41, 1, 0, ALE_BYTES - 1)})},
        {"a length past the value", Join({good, Entry(0x80, 8, 41, 1, 0, 0x100)})},
        {"a value cut inside an entry", Join({good, std::vector<uint8_t>(ALE_BYTES - 2, 0)})},
    };
    for (const auto& c : cases) {
        std::vector<AttributeListEntry> entries;
        EXPECT_EQ(ParseAttributeList(c.value, &entries), NtfsParse::CORRUPT) << c.what;
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].record, 40u) << c.what;
    }
}
