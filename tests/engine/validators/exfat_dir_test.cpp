/*
 * Tests the exFAT directory validators. CheckExfatEntrySet judges whether the entry types of a
 * sector follow the order of entry sets. CheckExfatDirSector sorts a sector into none, entries or
 * root, and carries two values from one call to the next: the last entry's type and the largest
 * stream cluster seen. Table cases feed synthetic sectors built by EntryTypes. A final test walks
 * real directories of exfat.img and threads that carried state sector by sector, as a scanner
 * would.
 */
#include "engine/validators/exfat_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/layout/exfat_boot_sector.h"
#include "engine/volume/exfat_shifts.h"
#include "platform/bytes.h"
#include "tests/engine/validators/validator_images.h"

namespace {

using namespace validator_test;

// A sector of 16 entries with the given type bytes (the rest zero). File and stream entries get the fields a
// sound set carries: one secondary at least, stream flags 1.
std::vector<uint8_t> EntryTypes(std::initializer_list<uint8_t> types) {
    // Entry i takes bytes 32*i to 32*i+31, so at most 16 types fit. Entries left unset stay zero,
    // which reads as the end of the directory.
    std::vector<uint8_t> s(512);
    size_t i = 0;
    for (uint8_t t : types) {
        uint8_t* e = &s[32 * i++];
        e[0] = t;
        // Masking bit 7 matches both the live file entry 0x85 and its deleted form 0x05. Byte 1,
        // the secondary count, is set to 2.
        if ((t & 0x7F) == 0x05) e[1] = 2;
        // The same mask matches stream entries 0xC0 and 0x40. Byte 1 holds the stream flags, set
        // to 1.
        if ((t & 0x7F) == 0x40) e[1] = 1;
    }
    return s;
}

// One table row holds the type bytes of a sector, the type byte of the last entry of the sector
// before (0 when there is none), and the 0 or 1 the check must both return and write.
struct SetCase {
    std::initializer_list<uint8_t> types;
    uint8_t previousType;
    uint8_t expected;
    const char* why;
};

TEST(CheckExfatEntrySet, FollowsTheOrderOfEntrySets) {
    const SetCase cases[] = {
        {{0x85, 0xC0, 0xC1, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x05, 0x40, 0x41, 0x41, 0x85, 0xC0},
         0,
         1,
         "live and deleted sets"},
        {{0x85, 0xC1}, 0, 0, "a name right after a file entry"},
        {{0x81, 0x82, 0x83, 0x85, 0xC0, 0xC1}, 0, 1, "root entries, then a file"},
        {{0x00}, 0, 0, "the end of a directory first"},
        {{0x85, 0xC0, 0xC1}, 0, 1, "a set, then the end"},
        {{0x85, 0xC0, 0xC1, 0x00, 0x85}, 0, 0, "an entry after the end"},
        {{0xC1, 0x85, 0xC0, 0xC1}, 0xC0, 1, "a name continuing the sector before"},
        {{0xC1, 0x85, 0xC0, 0xC1}, 0, 0, "a name with nothing before it"},
        {{0x85, 0xC0, 0xC1}, 0x85, 0, "a file entry after a file entry"},
        {{0x85, 0x85}, 0, 0, "two file entries"},
        {{0x85, 0xC0, 0xC0}, 0, 0, "two stream entries"},
        {{0xA0, 0x85, 0xC0, 0xC1}, 0, 0, "a GUID entry"},
        {{0xE5}, 0, 0, "a FAT deleted-entry byte"},
        {{0x85, 0xC0, 0xC1, 0xE0, 0xE1, 0x85, 0xC0, 0xC1, 0x05, 0x40, 0x41, 0x61, 0x60},
         0,
         1,
         "vendor entries after names"},
        {{0xE1, 0xE0, 0x85, 0xC0, 0xC1}, 0xC1, 1, "vendor entries continuing the names before"},
        {{0x60, 0x85, 0xC0, 0xC1}, 0x60, 1, "a vendor entry after a vendor entry"},
        {{0xE0, 0x85, 0xC0, 0xC1}, 0, 0, "a vendor entry with nothing before it"},
        {{0x85, 0xC0, 0xE0, 0xC1}, 0, 0, "a vendor entry right after the stream"},
        {{0x85, 0xC0, 0xC1, 0xE0, 0xC1}, 0, 0, "a name after a vendor entry"},
        {{0x85, 0xC0, 0xC1, 0xE2}, 0, 0, "a benign secondary of another type"},
    };
    for (const SetCase& c : cases) {
        std::vector<uint8_t> s = EntryTypes(c.types);
        // Preset to 0xEE so the test sees that the check writes its verdict through the pointer
        // and does not only return it.
        uint8_t result = 0xEE;
        EXPECT_EQ(CheckExfatEntrySet(s, c.previousType, &result), c.expected) << c.why;
        EXPECT_EQ(result, c.expected) << c.why;
    }
    // A run that fills the sector ends in a file entry: what follows is the next sector's business.
    std::vector<uint8_t> s =
        EntryTypes({0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85});
    // Sixteen entries ending in a file entry fill all 512 bytes and pass. The same bytes cut to
    // 511 are refused.
    EXPECT_EQ(CheckExfatEntrySet(s, 0), 1);
    EXPECT_EQ(CheckExfatEntrySet(std::span<const uint8_t>(s).first(511), 0), 0);
}

// previousIn is the carried type fed in. previousOut is what the call must leave there, and it is
// checked only when the sector classifies as entries.
struct SectorCase {
    std::vector<uint8_t> sector;
    uint8_t previousIn;
    uint8_t cls;
    uint8_t previousOut;
    const char* why;
};

TEST(CheckExfatDirSector, ClassifiesSectorsAndCarriesTheLastType) {
    // Takes the sector by value, so each case gets its own copy with one byte changed.
    auto with = [](std::vector<uint8_t> s, size_t off, uint8_t v) {
        s[off] = v;
        return s;
    };
    // A live set, then a deleted set. Offsets 1, 4 and 6 below fall in its first file entry, and
    // offsets 32+n fall in its first stream entry.
    const std::vector<uint8_t> set = EntryTypes({0x85, 0xC0, 0xC1, 0x05, 0x40, 0x41, 0x41});
    const SectorCase cases[] = {
        {set, 0, EXFAT_DIR_ENTRIES, 0, "live and deleted sets, then the end"},
        {EntryTypes({0x82, 0x85}), 0, EXFAT_DIR_ROOT, 0, "an up-case table entry first"},
        {EntryTypes({0x85, 0xC0, 0xC1, 0x81}), 0, EXFAT_DIR_ROOT, 0xC1, "a bitmap entry later"},
        {EntryTypes({0x03, 0x85}), 0, EXFAT_DIR_ROOT, 0, "a deleted volume label"},
        {EntryTypes({}), 0, EXFAT_DIR_NONE, 0, "all zero"},
        {EntryTypes({0x85, 0xC0, 0xC1, 0x00, 0xC1}), 0, EXFAT_DIR_NONE, 0, "an entry after the end"},
        {EntryTypes({0xC1, 0xC1, 0x85, 0xC0, 0xC1}), 0xC0, EXFAT_DIR_ENTRIES, 0, "continuing the sector before"},
        {EntryTypes({0xC0, 0xC1}), 0x85, EXFAT_DIR_ENTRIES, 0, "a stream continuing a file entry"},
        {EntryTypes({0xC1}), 0, EXFAT_DIR_NONE, 0, "a name after nothing"},
        {with(set, 1, 0), 0, EXFAT_DIR_NONE, 0, "a file entry without secondaries"},
        {with(set, 4, 0x40), 0, EXFAT_DIR_NONE, 0, "file attributes 0x40"},
        {with(set, 6, 1), 0, EXFAT_DIR_NONE, 0, "reserved word after the attributes"},
        {with(set, 32 + 1, 2), 0, EXFAT_DIR_NONE, 0, "stream flags 2"},
        {with(set, 32 + 1, 3), 0, EXFAT_DIR_ENTRIES, 0, "stream flags 3 (no FAT chain)"},
        {with(set, 32 + 2, 1), 0, EXFAT_DIR_NONE, 0, "stream reserved byte 2"},
        {with(set, 32 + 7, 1), 0, EXFAT_DIR_NONE, 0, "stream reserved byte 7"},
        {with(set, 32 + 0x12, 1), 0, EXFAT_DIR_NONE, 0, "stream reserved bytes 0x10-0x13"},
        {EntryTypes({0xE0}), 0, EXFAT_DIR_NONE, 0, "a vendor extension entry"},
        {EntryTypes({0x85, 0xC0, 0xC1, 0xE0, 0xE1, 0x05, 0x40, 0x41, 0x60}), 0, EXFAT_DIR_ENTRIES, 0,
         "vendor entries after names"},
        {EntryTypes({0x61, 0x85, 0xC0, 0xC1}), 0x41, EXFAT_DIR_ENTRIES, 0, "a vendor entry continuing the names"},
        {EntryTypes({0x85, 0xC0, 0xC1, 0xE0, 0xC1}), 0, EXFAT_DIR_NONE, 0, "a name after a vendor entry"},
        {EntryTypes({0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0xE1}),
         0, EXFAT_DIR_ENTRIES, 0xE1, "a vendor entry last, carried into the next sector"},
    };
    for (const SectorCase& c : cases) {
        // previous starts from the row's carried type. largest starts at 0 and is not checked in
        // the table.
        uint8_t cls = 0xEE, previous = c.previousIn;
        uint64_t largest = 0;
        EXPECT_EQ(CheckExfatDirSector(c.sector, &cls, &previous, &largest), c.cls) << c.why;
        EXPECT_EQ(cls, c.cls) << c.why;
        if (c.cls == EXFAT_DIR_ENTRIES) {
            EXPECT_EQ(previous, c.previousOut) << c.why;
        }
    }

    // The type of the last entry travels into the next sector, and the largest stream cluster is kept.
    std::vector<uint8_t> s =
        EntryTypes({0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85, 0xC0, 0xC1, 0x85});
    // The first-cluster field at 0x14 of the stream entries at indexes 1 and 4 gets 700 and 90.
    PokeLE(s, 32 + 0x14, 4, 700);
    PokeLE(s, 4 * 32 + 0x14, 4, 90);
    uint8_t cls = 0, previous = 0;
    // Starting from 500, largest ends at 700. The call keeps the greater of what it is given and
    // each stream cluster, so 90 does not lower it.
    uint64_t largest = 500;
    EXPECT_EQ(CheckExfatDirSector(s, &cls, &previous, &largest), EXFAT_DIR_ENTRIES);
    EXPECT_EQ(previous, 0x85);
    EXPECT_EQ(largest, 700u);
    // A sector opening with a stream entry passes because the carried 0x85 is a file entry. Given
    // only its first 100 bytes, the same sector is refused.
    const std::vector<uint8_t> next = EntryTypes({0xC0, 0xC1});
    EXPECT_EQ(CheckExfatDirSector(next, &cls, &previous, &largest), EXFAT_DIR_ENTRIES);
    EXPECT_EQ(CheckExfatDirSector(std::span<const uint8_t>(next).first(100), &cls, &previous, &largest),
              EXFAT_DIR_NONE);
}

// UTF-16LE of the first characters of a name, as its first name entry holds them (15 per entry).
std::vector<uint8_t> FirstNameUnits(const std::string& name) {
    // Stops at 15 characters (30 bytes). Each ASCII byte becomes its low byte followed by a zero
    // high byte.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < name.size() && out.size() < 30; ++i) {
        if (uint8_t(name[i]) >= 0x80) break;  // the fixture names searched here are ASCII at their start
        out.push_back(uint8_t(name[i]));
        out.push_back(0);
    }
    return out;
}

TEST(CheckExfatDirSector, DirectoriesWrittenByExfatFuseClassify) {
    DeviceRecord dev = OpenImage("exfat.img");
    ASSERT_TRUE(dev.Valid());
    const std::vector<uint8_t> image = ReadBytes(dev, 0, dev.size);
    // The geometry comes from boot sector fields. Sector numbers below are multiplied by 512, so
    // the image is taken to have 512-byte sectors.
    const uint64_t spc = ExfatSectorsPerCluster(image.data());
    ASSERT_GT(spc, 0u);
    const uint64_t heap = ReadLe(image.data(), EXFAT_HEAP_OFFSET);
    const uint64_t rootCluster = ReadLe(image.data(), EXFAT_ROOT_CLUSTER);
    const uint64_t clusterCount = ReadLe(image.data(), EXFAT_CLUSTER_COUNT);
    const uint64_t fatOffset = ReadLe(image.data(), EXFAT_FAT_OFFSET);

    // The root's first sector holds the bitmap and up-case table entries.
    const uint64_t rootSector = heap + (rootCluster - 2) * spc;
    uint8_t cls = 0, previous = 0;
    uint64_t largest = 0;
    EXPECT_EQ(
        CheckExfatDirSector(std::span<const uint8_t>(image).subspan(rootSector * 512, 512), &cls, &previous, &largest),
        EXFAT_DIR_ROOT);

    // Every file of the manifest, live or deleted, has its name in a directory sector. Walking that directory's
    // cluster from its start up to that sector, every sector classifies as entries (or as the root).
    int deleted = 0, checked = 0;
    for (const ManifestEntry& m : LoadManifest("exfat.manifest")) {
        const std::string base = m.path.substr(m.path.rfind('/') + 1);
        std::vector<uint8_t> units = FirstNameUnits(base);
        // Names shorter than four characters give fewer than 8 bytes of units and are skipped.
        if (units.size() < 8) continue;
        SCOPED_TRACE(m.path);
        // Live name entries have type 0xC1. A delete clears bit 7, leaving 0x41.
        const uint8_t nameType = m.deleted ? 0x41 : 0xC1;
        size_t at = 0;
        bool found = false;
        // Searches from the heap onward and accepts the first hit that sits at byte 2 of a 32-byte
        // entry with the expected type byte two bytes before it. Any other hit resumes the search
        // one byte later.
        for (auto it = image.begin() + heap * 512;
             (it = std::search(it, image.end(), units.begin(), units.end())) != image.end(); ++it) {
            at = size_t(it - image.begin());
            if (at % 32 == 2 && image[at - 2] == nameType) {
                found = true;
                break;
            }
        }
        // Deleted files whose entries cannot be found are skipped. Live ones must be found.
        if (!found && m.deleted) continue;  // its entries were reused after the delete
        ASSERT_TRUE(found);
        const uint64_t sector = at / 512;
        // Rounds the sector down to the first sector of its cluster, counting from the heap. With
        // heap 2048, spc 8 and sector 2061, this gives 2048 + 13 / 8 * 8 = 2056.
        const uint64_t clusterStart = heap + (sector - heap) / spc * spc;
        // A set may run on from the directory's cluster before: the one whose FAT entry names this cluster, or
        // the one just before when the directory has no FAT chain.
        const uint64_t cluster = (clusterStart - heap) / spc + 2;
        // The cluster before defaults to the previous number. Any FAT entry equal to this cluster
        // overrides it, and the last match wins.
        uint64_t before = cluster - 1;
        for (uint64_t c = 2; c < clusterCount + 2; ++c)
            if (Le32(&image[fatOffset * 512 + c * 4]) == cluster) before = c;
        // With bit 7 cleared, a live or deleted stream entry (0x40) or name entry (0x41) both
        // count as a set begun in the cluster before.
        const uint8_t first = image[clusterStart * 512] & 0x7F;
        const bool runsOn = first == 0x40 || first == 0x41;
        // heap + (before - 1) * spc is the sector just after cluster before ends, so backing off
        // 32 bytes reads the type byte of its last entry. The value is 0 when the cluster opens a
        // fresh set.
        const uint8_t lastOfClusterBefore = runsOn ? image[(heap + (before - 1) * spc) * 512 - 32] : 0;
        uint8_t prev = lastOfClusterBefore;
        uint64_t largestCluster = 0;
        // prev and largestCluster thread through each call, from the cluster's first sector to the
        // one holding the name.
        for (uint64_t s = clusterStart; s <= sector; ++s) {
            const std::span<const uint8_t> bytes = std::span<const uint8_t>(image).subspan(s * 512, 512);
            const uint8_t c = CheckExfatDirSector(bytes, &cls, &prev, &largestCluster);
            EXPECT_TRUE(c == EXFAT_DIR_ENTRIES || c == EXFAT_DIR_ROOT) << "sector " << s;
            // A root sector ends the walk. The entry-set check is applied only to sectors that
            // classified as entries.
            if (c == EXFAT_DIR_ROOT) break;
            // The set test takes the type byte of the last entry of the sector before.
            const uint8_t lastBefore = s == clusterStart ? lastOfClusterBefore : image[(s - 1) * 512 + 15 * 32];
            EXPECT_EQ(CheckExfatEntrySet(bytes, lastBefore), 1) << "sector " << s;
        }
        // Every stream cluster seen must lie among the heap's clusters, numbered 2 to clusterCount
        // + 1.
        EXPECT_LT(largestCluster, clusterCount + 2);
        ++checked;
        deleted += m.deleted;
    }
    // At least four names must have been checked, and at least one of them must be deleted, so the
    // walk covers both kinds.
    EXPECT_GT(checked, 3);
    EXPECT_GT(deleted, 0);
}

}  // namespace
