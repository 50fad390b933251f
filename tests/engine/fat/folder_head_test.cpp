// MayStartFolderOfEitherForm, which the full-scan sweep asks of every sector it reads, answers as the two forms of
// MayStartFolder asked one after the other: on every sector of real FAT32 and exFAT volumes (folders, removed
// folders' later listing clusters, sets with vendor entries, files), on sectors of one byte repeated, and on the heads
// that hold in either form with each of the 256 first bytes put in their place; and a first byte FolderMayOpenWith
// refuses opens no head that holds.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/fat/dir_walker.h"
#include "tests/support/fixtures.h"

namespace {

bool EitherForm(std::span<const uint8_t> head) {
    return MayStartFolder(head, true) || MayStartFolder(head, false);
}

TEST(FolderHeads, EitherFormAnswersAsBothFormsOnEveryFirstByte) {
    constexpr size_t HEAD = 512;
    std::vector<std::vector<uint8_t>> holding;  // heads that hold in either form as they stand
    size_t fat = 0, exfat = 0;
    for (const char* image : {"fat32.img", "exfat.img", "exfat_gone_folders.img", "exfat_vendor_sets.img"}) {
        SCOPED_TRACE(image);
        const std::vector<uint8_t> bytes = ReadWholeFile(FixturePath(image));
        ASSERT_GE(bytes.size(), 1u << 20);
        for (size_t at = 0; at + HEAD <= bytes.size(); at += HEAD) {
            const std::span<const uint8_t> head(bytes.data() + at, HEAD);
            ASSERT_EQ(MayStartFolderOfEitherForm(head), EitherForm(head)) << "sector " << at / HEAD;
            if (!EitherForm(head)) continue;
            (MayStartFolder(head, false) ? fat : exfat)++;
            holding.emplace_back(head.begin(), head.end());
        }
    }
    EXPECT_GT(fat, 10u);
    EXPECT_GT(exfat, 10u);
    for (int value = 0; value < 256; ++value) holding.emplace_back(HEAD, uint8_t(value));
    std::set<int> opened;  // first bytes some head held with
    for (std::vector<uint8_t> head : holding) {
        for (int first = 0; first < 256; ++first) {
            head[0] = uint8_t(first);
            ASSERT_EQ(MayStartFolderOfEitherForm(head), EitherForm(head)) << "first byte " << first;
            // The sweep's readers refuse a head by its first byte alone.
            if (!FolderMayOpenWith(uint8_t(first))) ASSERT_FALSE(EitherForm(head)) << "first byte " << first;
            if (EitherForm(head)) opened.insert(first);
        }
    }
    // Every opening was met: ".", and the root-only, file, stream, name and two vendor entries, live and deleted.
    EXPECT_EQ(opened.size(), 17u);
    for (int first : opened) EXPECT_TRUE(FolderMayOpenWith(uint8_t(first))) << "first byte " << first;
    EXPECT_FALSE(MayStartFolderOfEitherForm(std::vector<uint8_t>(HEAD - 1, '.')));
}

}  // namespace
