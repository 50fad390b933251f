#include "engine/fat/fat_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "engine/fat/fat_table.h"
#include "tests/support/fixtures.h"

namespace {

std::vector<uint8_t> BootOf(const std::string& fixture) {
    std::vector<uint8_t> boot(512);
    std::ifstream(FixturePath(fixture), std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    return boot;
}

void PokeLE(std::vector<uint8_t>& b, size_t off, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width; ++i) b[off + i] = uint8_t(value >> (8 * i));
}

// The real boot sectors: the width follows the cluster count (mkfs.vfat's floppy and 16 MiB volume), and FAT32's
// parameter block (a FAT size of 0 at 0x16) is not this one.
TEST(FatLayout, RealBootSectorsGiveTheirWidthAndPlaces) {
    FatLayout g;
    ASSERT_EQ(ParseFatLayout(BootOf("fat12.img"), &g), FatLayoutResult::OK);
    EXPECT_EQ(g.width, 12u);
    EXPECT_EQ(g.clusterCount, 2847u);
    EXPECT_EQ(g.rootEntries, 224u);
    EXPECT_EQ(g.dataStart, g.rootStart + 14);  // 224 entries x 32 bytes = 14 sectors
    ASSERT_EQ(ParseFatLayout(BootOf("fat16.img"), &g), FatLayoutResult::OK);
    EXPECT_EQ(g.width, 16u);
    EXPECT_EQ(g.rootStart, 4u + 2 * 32);
    EXPECT_EQ(ParseFatLayout(BootOf("fat32.img"), &g), FatLayoutResult::NOT_THIS);
}

struct Poke {
    size_t off;
    unsigned width;
    uint64_t value;
    FatLayoutResult want;
    const char* why;
};

TEST(FatLayout, SingleFieldCorruptionsAreRefused) {
    const Poke pokes[] = {
        {0x11, 2, 0, FatLayoutResult::CORRUPT, "a root entry count of 0"},
        {0x16, 2, 1, FatLayoutResult::CORRUPT, "a FAT too small for the clusters"},
        {0x13, 2, 10, FatLayoutResult::CORRUPT, "a total inside the system area"},
        {0x0D, 1, 0, FatLayoutResult::NOT_THIS, "a cluster of no sectors"},
        {0x0D, 1, 3, FatLayoutResult::NOT_THIS, "sectors per cluster not a power of two"},
        {0x0B, 2, 100, FatLayoutResult::NOT_THIS, "a sector of 100 bytes"},
        {0x10, 1, 0, FatLayoutResult::NOT_THIS, "no FAT"},
        {0x0E, 2, 0, FatLayoutResult::NOT_THIS, "no reserved sector"},
        {0x0D, 1, 1, FatLayoutResult::CORRUPT, "clusters of one sector: more than the FAT holds"},
    };
    for (const Poke& p : pokes) {
        std::vector<uint8_t> b = BootOf("fat16.img");
        PokeLE(b, p.off, p.width, p.value);
        FatLayout g;
        EXPECT_EQ(ParseFatLayout(b, &g), p.want) << p.why;
    }
    // A root entry count of 65,535 is a root of 2 MiB: it parses (the walk reads it, bounded by the volume).
    std::vector<uint8_t> b = BootOf("fat16.img");
    PokeLE(b, 0x11, 2, 0xFFFF);
    FatLayout g;
    EXPECT_EQ(ParseFatLayout(b, &g), FatLayoutResult::OK);
    EXPECT_EQ(g.rootSectors, 4096u);
}

// 12-bit entries are packed two in three bytes; the end, bad and reserved marks of each width become FAT32's.
TEST(FatLayout, EntriesOfEachWidthAreWidenedToFat32Marks) {
    // Entries 0..3 of a FAT12: 0xFF8, 0xFFF, 0x003, 0xFF7 -> bytes F8 FF FF 03 70 FF.
    const std::vector<uint8_t> fat12 = {0xF8, 0xFF, 0xFF, 0x03, 0x70, 0xFF};
    EXPECT_EQ(FatEntryAt(fat12, 0, 12), FAT32_END_FIRST);
    EXPECT_EQ(FatEntryAt(fat12, 1, 12), 0x0FFFFFFFu);
    EXPECT_EQ(FatEntryAt(fat12, 2, 12), 3u);
    EXPECT_EQ(FatEntryAt(fat12, 3, 12), FAT32_BAD_CLUSTER);
    EXPECT_EQ(FatEntryAt(fat12, 4, 12), FAT32_BAD_CLUSTER) << "past the bytes";
    const std::vector<uint8_t> fat16 = {0xF8, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 0xF7, 0xFF, 0xF0, 0xFF, 0x00, 0x00};
    EXPECT_EQ(FatEntryAt(fat16, 1, 16), 0x0FFFFFFFu);
    EXPECT_EQ(FatEntryAt(fat16, 2, 16), 0x1234u);
    EXPECT_EQ(FatEntryAt(fat16, 3, 16), FAT32_BAD_CLUSTER);
    EXPECT_EQ(FatEntryAt(fat16, 4, 16), FAT32_RESERVED_FIRST);
    EXPECT_EQ(FatEntryAt(fat16, 5, 16), 0u);
    EXPECT_EQ(FatEntryAt(fat16, 6, 16), FAT32_BAD_CLUSTER) << "past the bytes";
    EXPECT_EQ(WidenFatEntry(0xFEF, 12), 0xFEFu);
    EXPECT_EQ(WidenFatEntry(0xFFEF, 16), 0xFFEFu);
}

// A live file's chain is noted as far as its size, but never past as many clusters as the FAT has: a record whose
// size is far beyond its chain, on a chain that loops (a damaged or crafted results file), notes each cluster of the
// loop a bounded number of times instead of growing the runs without end.
TEST(FatLayout, ALiveChainThatLoopsIsNotedNoFurtherThanTheFatIsLong) {
    std::vector<uint32_t> fat(64, 0);
    fat[10] = 20;  // 10 -> 20 -> 10 -> ...
    fat[20] = 10;
    FileRecord r;
    r.state = STATE_LIVE;
    r.start = 10;
    r.size = uint64_t(1) << 50;
    for (const bool exfat : {false, true}) {
        std::vector<AllocTable::LiveRun> runs;
        NoteLiveChain(fat, r, 512, exfat, &runs);
        EXPECT_LE(runs.size(), fat.size()) << exfat;
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front().first, 10u);
    }
}

}  // namespace
