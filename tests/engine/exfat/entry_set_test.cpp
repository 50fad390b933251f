#include "engine/exfat/entry_set.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/bytes.h"
#include "tests/engine/fat/synthetic_volumes.h"
#include "tests/support/fixtures.h"

using namespace exfat_entries;

namespace {

int64_t Parse(const std::vector<uint8_t>& buf, FileRecord* rec, bool* listable = nullptr) {
    return ParseExfatEntrySet(buf.data(), rec, uint32_t(buf.size() / 32), listable);
}

TEST(ParseExfatEntrySet, FileSetGivesNameTimesAndStream) {
    auto buf = FileSet(u"a name of thirty-three characters", 77, 123456, false, 3);  // 3 name entries
    FileRecord rec;
    bool listable = false;
    EXPECT_EQ(Parse(buf, &rec, &listable), 5);
    EXPECT_TRUE(listable);
    EXPECT_EQ(rec.name, "a name of thirty-three characters");
    EXPECT_EQ(rec.kind, KIND_FILE);
    EXPECT_EQ(rec.state, STATE_LIVE);
    EXPECT_EQ(rec.attributes, 3);  // the stream's flags
    EXPECT_EQ(rec.start, 77u);
    EXPECT_EQ(rec.size, 123456u);
    const PackedTime create{0, 0, 10, 27, 3, {}, 118};
    EXPECT_EQ(rec.createTime, create);

    FileRecord folder;
    auto deleted = FileSet(u"gone", 9, 4096, true, 1, true);
    EXPECT_EQ(Parse(deleted, &folder), 3);
    EXPECT_EQ(folder.kind, KIND_FOLDER);
    EXPECT_EQ(folder.state, STATE_DELETED_FOLDER);
}

TEST(ParseExfatEntrySet, FileEntryWithoutStream) {
    auto buf = FileSet(u"x", 5, 10);
    buf[32] = 0xC1;  // the stream replaced by a name entry
    FileRecord rec;
    EXPECT_EQ(Parse(buf, &rec), 1);
    EXPECT_EQ(rec.start, 0u);
    EXPECT_EQ(rec.size, 0u);
}

TEST(ParseExfatEntrySet, PseudoFilesAndTheEndOfTheDirectory) {
    struct Case {
        uint8_t type;
        const char* name;
        uint64_t start, size;
        uint8_t state;
    } cases[] = {
        {0x81, "Bit Map File", 2, 4096, STATE_LIVE},
        {0x82, "CHAR Map File", 3, 5836, STATE_LIVE},
        {0x02, "CHAR Map File", 3, 5836, STATE_DELETED_FILE},
        {0x83, "Volume", 0, 0, STATE_LIVE},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = Single(c.type, uint32_t(c.start), c.size);
        Append(buf, FileSet(u"after", 9, 1));
        FileRecord rec;
        if (c.type == 0x83) PutLe64(&buf[24], 0x4141);  // label text, not a length
        EXPECT_EQ(Parse(buf, &rec), 1) << c.name;
        EXPECT_EQ(rec.name, c.name);
        EXPECT_EQ(rec.kind, KIND_FILE);
        EXPECT_EQ(rec.state, c.state) << c.name;
        EXPECT_EQ(rec.start, c.start) << c.name;
        EXPECT_EQ(rec.size, c.size) << c.name;
    }
    std::vector<uint8_t> end(64, 0);
    FileRecord rec;
    EXPECT_EQ(Parse(end, &rec), -1);
}

TEST(ParseExfatEntrySet, BenignEntriesArePassedOverUnknownCriticalOnesEndTheDirectory) {
    // Volume GUID, TexFAT padding, vendor extension and allocation, live or deleted: skipped, one entry each.
    for (uint8_t type : {0xA0, 0xA1, 0xE0, 0xE1, 0x20, 0x60}) {
        std::vector<uint8_t> buf = Single(type, 5, 100);
        Append(buf, FileSet(u"after", 9, 1));
        FileRecord rec;
        bool listable = true;
        EXPECT_EQ(Parse(buf, &rec, &listable), 1) << int(type);
        EXPECT_FALSE(listable) << int(type);
        EXPECT_TRUE(rec.name.empty());
    }
    // An unknown critical type (0x84) ends the directory, unless it is the last entry.
    std::vector<uint8_t> buf = Single(0x84);
    Append(buf, FileSet(u"after", 9, 1));
    FileRecord rec;
    EXPECT_EQ(Parse(buf, &rec), -1);
    bool listable = true;
    EXPECT_EQ(ParseExfatEntrySet(buf.data(), &rec, 1, &listable), 1);
    EXPECT_FALSE(listable);
}

TEST(ParseExfatEntrySet, StaleNameEntriesBehindAShorterNameStayOut) {
    // exfat-fuse renamed "a-much-longer-name-of-40-characters.bin" to "short.txt" in place: the set now says one
    // name entry (SecondaryCount 2, NameLength 9), the two old name entries behind it are still marked in use,
    // and the first name entry keeps old units after the ninth.
    auto old = FileSet(u"a-much-longer-name-of-40-characters.bin", 20, 50);  // 3 name entries
    auto live = FileSet(u"short.txt", 20, 50);
    std::vector<uint8_t> buf = live;
    buf.insert(buf.end(), old.begin() + 3 * 32, old.end());  // the old second and third name entries
    // Old units after NameLength in the live name entry.
    for (size_t u = 9; u < 15; ++u) PutLe16(&buf[2 * 32 + 2 + 2 * u], u'Z');
    Append(buf, FileSet(u"next.dat", 30, 10));

    FileRecord rec;
    bool listable = false;
    ASSERT_EQ(Parse(buf, &rec, &listable), 3);
    EXPECT_EQ(rec.name, "short.txt");
    // The stale entries are passed over one by one, listing nothing, and the next set parses.
    size_t at = 3;
    for (int i = 0; i < 2; ++i, ++at) {
        FileRecord stale;
        EXPECT_EQ(ParseExfatEntrySet(&buf[at * 32], &stale, uint32_t(buf.size() / 32 - at), &listable), 1);
        EXPECT_FALSE(listable);
    }
    FileRecord next;
    EXPECT_EQ(ParseExfatEntrySet(&buf[at * 32], &next, uint32_t(buf.size() / 32 - at), &listable), 3);
    EXPECT_EQ(next.name, "next.dat");

    // A vendor extension inside the set's secondary count belongs to the set.
    auto vendor = FileSet(u"v", 8, 1, false, 1, false, 3);
    Append(vendor, Single(0xE0));
    Append(vendor, FileSet(u"w", 9, 1));
    FileRecord v;
    EXPECT_EQ(Parse(vendor, &v), 4);
    EXPECT_EQ(v.name, "v");
}

TEST(ParseExfatEntrySet, SetsCutByTheBuffer) {
    auto buf = FileSet(u"fifteen letters and more", 5, 10);  // 2 name entries: 4 entries
    FileRecord rec;
    EXPECT_EQ(ParseExfatEntrySet(buf.data(), &rec, 3), 3);
    EXPECT_EQ(rec.name, "fifteen letters");
    FileRecord one;
    EXPECT_EQ(ParseExfatEntrySet(buf.data(), &one, 1), 1);
    EXPECT_EQ(one.size, 0u);
}

// The root directory of exfat.img, written by mkfs.exfat and exfat-fuse: every set's checksum holds, the deleted
// folder "Trash" among them (checked with its in-use bits restored). A poked byte breaks the checksum of its set
// only; the record is filled all the same.
TEST(ParseExfatEntrySet, SetChecksumsOfARealRoot) {
    constexpr size_t ROOT_AT = 0x203000, ROOT_BYTES = 4096;
    const std::vector<uint8_t> image = ReadWholeFile(FixturePath("exfat.img"));
    ASSERT_GE(image.size(), ROOT_AT + ROOT_BYTES);
    auto walk = [&](std::vector<uint8_t> root, std::map<std::string, bool>* holds) {
        for (uint32_t at = 0; at < root.size() / 32;) {
            FileRecord rec;
            bool listable = false, ok = false;
            const int64_t used =
                ParseExfatEntrySet(&root[at * 32], &rec, uint32_t(root.size() / 32 - at), &listable, &ok);
            if (used < 0) break;
            at += uint32_t(used);
            if (listable) (*holds)[rec.name] = ok;
        }
    };
    std::vector<uint8_t> root(image.begin() + ROOT_AT, image.begin() + ROOT_AT + ROOT_BYTES);
    std::map<std::string, bool> holds;
    walk(root, &holds);
    ASSERT_EQ(holds.count("Trash"), 1u);
    EXPECT_GE(holds.size(), 10u);
    for (const auto& [name, ok] : holds) EXPECT_TRUE(ok) << name;

    root[0x26A] = 0x10;  // OrphanParent's valid data length: 0x1000 becomes 0x101000
    holds.clear();
    walk(root, &holds);
    for (const auto& [name, ok] : holds) EXPECT_EQ(ok, name != "OrphanParent") << name;
}

TEST(ParseExfatEntrySet, AFileTakesItsValidDataLengthAFolderItsDataLength) {
    for (bool folder : {false, true}) {
        auto buf = FileSet(u"x", 5, 8192, folder);
        PutLe64(&buf[32 + 8], 100);  // valid data length below the data length, as a file written in part
        PutLe16(&buf[2], ExfatSetChecksum(buf.data(), 3));
        FileRecord rec;
        bool holds = false;
        ASSERT_EQ(ParseExfatEntrySet(buf.data(), &rec, 3, nullptr, &holds), 3);
        EXPECT_TRUE(holds);
        EXPECT_EQ(rec.size, folder ? 8192u : 100u);
        // A set the buffer cuts short cannot be checked.
        EXPECT_EQ(ParseExfatEntrySet(buf.data(), &rec, 2, nullptr, &holds), 2);
        EXPECT_FALSE(holds);
    }
}

}  // namespace
