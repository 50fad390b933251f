/*
 * Tests ParseFatDirEntry on hand-built 32-byte directory entries. ShortEntry lays out one 8.3
 * entry, and LongEntries lays out the long-name run that sits before it on disk. Parse passes a
 * buffer together with its count of entries. The return value is the number of entries consumed,
 * or -1 when the directory ends or a name is longer than 255 units.
 */
#include "engine/fat/dir_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace {

// The cluster is split into a high word at byte 20 and a low word at byte 26. The default 0x12345
// stores 0x0001 at 20 and 0x2345 at 26.
std::vector<uint8_t> ShortEntry(const char base[8], const char ext[3], uint8_t attributes, uint32_t cluster = 0x12345,
                                uint32_t size = 1000) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(&e[0], base, 8);
    std::memcpy(&e[8], ext, 3);
    e[11] = attributes;
    PutLe16(&e[20], uint16_t(cluster >> 16));
    PutLe16(&e[26], uint16_t(cluster));
    PutLe32(&e[28], size);
    return e;
}

// The long-name entries of name, last part first, as they precede their short entry on disk.
std::vector<uint8_t> LongEntries(const std::u16string& name) {
    // Each entry holds 13 units, so the count rounds up: 13 units take 1 entry, 14 take 2, and 256
    // take 20.
    const size_t entries = (name.size() + 12) / 13;
    std::vector<uint8_t> out;
    for (size_t k = entries; k-- > 0;) {
        std::vector<uint8_t> e(32, 0xFF);
        // The sequence number is k+1, and 0x40 marks the last part, which is emitted first. For 30
        // units the bytes run 0x43, 0x02, 0x01.
        e[0] = uint8_t((k + 1) | (k + 1 == entries ? 0x40 : 0));
        e[11] = 0x0F;
        e[12] = 0;
        e[13] = 0x55;  // checksum, not read
        e[26] = e[27] = 0;
        // These are the byte offsets of the 13 UTF-16 units in a long entry. The unit right after
        // the name is 0, and the slots after it keep the 0xFF fill.
        const size_t slots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t u = 0; u < 13; ++u) {
            const size_t i = k * 13 + u;
            if (i < name.size()) {
                PutLe16(&e[slots[u]], name[i]);
            } else if (i == name.size()) {
                PutLe16(&e[slots[u]], 0);
            }
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

std::u16string Units(size_t n) {
    std::u16string s;
    // The units cycle through lowercase letters, so each one also fits in a char when the expected
    // name is built.
    for (size_t i = 0; i < n; ++i) s.push_back(char16_t('a' + i % 26));
    return s;
}

int64_t Parse(const std::vector<uint8_t>& buf, FileRecord* rec) {
    return ParseFatDirEntry(buf.data(), rec, uint32_t(buf.size() / 32));
}

TEST(ParseFatDirEntry, ShortNamesAreShownWithoutPaddingAndDeletedOnesStartWithHash) {
    struct Case {
        const char* base;
        const char* ext;
        uint8_t attributes;
        const char* name;
        uint8_t kind, state;
        uint8_t caseFlags = 0;
    } cases[] = {
        {"README  ", "TXT", 0x20, "README.TXT", KIND_FILE, STATE_LIVE},
        {"KEPT    ", "TXT", 0x20, "KEPT.TXT", KIND_FILE, STATE_LIVE},
        {"FOLDER  ", "   ", 0x10, "FOLDER", KIND_FOLDER, STATE_LIVE},
        {"A B     ", "T X", 0x20, "A B.T X", KIND_FILE, STATE_LIVE},  // inner spaces stay
        {"\xE5OTES   ", "DOC", 0x20, "#OTES.DOC", KIND_FILE, STATE_DELETED_FILE},
        {"\xE5OLDER  ", "   ", 0x10, "#OLDER", KIND_FOLDER, STATE_DELETED_FOLDER},
        {"CAF\x82    ", "   ", 0x20, "CAF\xC3\xA9", KIND_FILE, STATE_LIVE},  // code page 437
        // Windows NT's case bits: 0x08 the base, 0x10 the extension in lower case.
        {"KEPT    ", "TXT", 0x20, "kept.TXT", KIND_FILE, STATE_LIVE, 0x08},
        {"KEPT    ", "TXT", 0x20, "KEPT.txt", KIND_FILE, STATE_LIVE, 0x10},
        {"KEPT1   ", "TXT", 0x20, "kept1.txt", KIND_FILE, STATE_LIVE, 0x18},
    };
    for (const Case& c : cases) {
        FileRecord rec;
        auto buf = ShortEntry(c.base, c.ext, c.attributes);
        // Byte 12 holds the case bits.
        buf[12] = c.caseFlags;
        EXPECT_EQ(Parse(buf, &rec), 1) << c.name;
        EXPECT_EQ(rec.name, c.name);
        EXPECT_EQ(rec.kind, c.kind) << c.name;
        EXPECT_EQ(rec.state, c.state) << c.name;
        EXPECT_EQ(rec.attributes, c.attributes);
        EXPECT_EQ(rec.start, 0x12345u);
        EXPECT_EQ(rec.size, 1000u);
    }
}

TEST(ParseFatDirEntry, LongNamesUpTo255UnitsParseAnd256AreRefused) {
    for (size_t length : {1u, 13u, 14u, 254u, 255u, 256u}) {
        auto buf = LongEntries(Units(length));
        // The leading 0xE5 marks the short entry as deleted while its long name stays readable.
        auto shortEntry = ShortEntry("\xE5ONGNA~1", "TXT", 0x20);
        buf.insert(buf.end(), shortEntry.begin(), shortEntry.end());
        FileRecord rec;
        // This counts the long entries plus the short one: 255 units give 20 + 1 = 21.
        const int64_t entries = int64_t((length + 12) / 13) + 1;
        if (length <= 255) {
            EXPECT_EQ(Parse(buf, &rec), entries) << length;
            std::string expected;
            for (char16_t u : Units(length)) expected.push_back(char(u));
            EXPECT_EQ(rec.name, expected) << length;
            // A deleted entry with a long name keeps its name; only the state shows the deletion.
            EXPECT_EQ(rec.state, STATE_DELETED_FILE);
        } else {
            EXPECT_EQ(Parse(buf, &rec), -1) << length;
        }
    }
}

TEST(ParseFatDirEntry, EndOfDirectoryAndRunsCutByTheBuffer) {
    FileRecord rec;
    std::vector<uint8_t> end(64, 0);
    // A zero first byte ends the directory at once.
    EXPECT_EQ(Parse(end, &rec), -1);

    // A long-name run that reaches the end of the buffer: its length, and the record untouched.
    auto run = LongEntries(Units(30));  // 3 entries
    rec.name = "untouched";
    // With no short entry after the run, only its length comes back and the record keeps its
    // fields.
    EXPECT_EQ(Parse(run, &rec), 3);
    EXPECT_EQ(rec.name, "untouched");
    EXPECT_EQ(rec.size, 0u);

    // A zero sequence byte inside a long-name run ends the directory.
    run[32] = 0;
    EXPECT_EQ(Parse(run, &rec), -1);
}

TEST(ParseFatDirEntry, DatesAndTimes) {
    auto e = ShortEntry("DATES   ", "BIN", 0x20);
    // The year is counted from 1980 in bits 9 and up, the month is in bits 5–8 and the day in bits
    // 0–4. Times store hours<<11 and minutes<<5, with seconds halved: 15 reads as 30 seconds and 2
    // as 4.
    auto date = [](int y, int m, int d) { return uint16_t(((y - 1980) << 9) | (m << 5) | d); };
    PutLe16(&e[14], uint16_t((10 << 11) | (20 << 5) | 15));  // 10:20:30
    PutLe16(&e[16], date(2014, 3, 26));
    PutLe16(&e[18], date(2014, 3, 28));
    PutLe16(&e[22], uint16_t((11 << 11) | (5 << 5) | 2));  // 11:05:04
    PutLe16(&e[24], date(2014, 3, 27));
    FileRecord rec;
    ASSERT_EQ(Parse(e, &rec), 1);
    // The year reads as 114, which is 2014 counted from 1900. The access field at 18 has only a
    // date, so its time parts are 0.
    const PackedTime create{30, 20, 10, 26, 3, {}, 114}, modify{4, 5, 11, 27, 3, {}, 114},
        access{0, 0, 0, 28, 3, {}, 114};
    EXPECT_EQ(rec.createTime, create);
    EXPECT_EQ(rec.modifyTime, modify);
    EXPECT_EQ(rec.accessTime, access);
}

}  // namespace
