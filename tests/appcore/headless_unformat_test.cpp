// Unformat Quick end to end over volumes that real tools formatted again: the drive list, the scan worker's
// geometry rebuild and tree, and the recovery walk, as the headless driver runs them. Every file whose clusters
// the new format left alone comes back byte-identical, with its name, and the image does not change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/core/headless.h"
#include "engine/records.h"
#include "platform/bytes.h"
#include "tests/support/exfat_cases.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

struct UnformatCase {
    const char* image;
    uint8_t oldFs;
    const char* label;
    // Files the new format left whole but that cannot come back: same-geometry FAT32 loses both FATs, so a
    // fragmented file's later pieces have nothing to name them.
    std::set<std::string> lost;
    size_t atLeast = 31;  // files the manifest expects back
    // Bytes written over a copy of the image first, and the entry sets summed again after them.
    std::vector<FixturePoke> pokes = {};
    std::vector<uint64_t> resum = {};
};

// exfat_unformat_leaves.img: the new root (cluster 4 of 32 KiB, sector 4224) holds the label, the bitmap and the
// up-case table; in the old volume's 4 KiB clusters that sector is cluster 18. A folder entry set put after them,
// "Loop", of 32 KiB (one new cluster, eight old ones) and naming cluster 18: in the old numbering the cluster that
// holds it.
constexpr uint64_t LEAVES_NEW_ROOT_FREE = 4224 * 512 + 3 * 32;
std::vector<FixturePoke> LoopFolderInTheNewRoot() {
    std::vector<uint8_t> set(96, 0);
    set[0] = 0x85;  // file entry: two secondaries, a folder
    set[1] = 2;
    set[4] = 0x10;
    set[32] = 0xC0;  // stream: allocation possible, no FAT chain; name of 4; hash of "LOOP"; cluster 18; 32 KiB
    set[33] = 0x03;
    set[35] = 4;
    set[36] = 0x34;
    set[37] = 0xF0;
    set[32 + 8 + 1] = 0x80;
    set[32 + 20] = 18;
    set[32 + 24 + 1] = 0x80;
    set[64] = 0xC1;  // name: "Loop"
    const char name[] = "Loop";
    for (int i = 0; i < 4; ++i) set[66 + 2 * i] = uint8_t(name[i]);
    return {{LEAVES_NEW_ROOT_FREE, set, std::vector<uint8_t>(96, 0)}};
}

const UnformatCase CASES[] = {
    {"fat32_unformat_s16.img", FS_FAT32, "C:(FAT32)", {}},
    {"fat32_unformat_s8.img", FS_FAT32, "C:(FAT32)", {"D/frag_one.bin", "D/frag_two.bin"}},
    {"fat32_unformat_off.img", FS_FAT32, "C:(FAT32)", {}},
    {"ntfs_unformat_c4096.img", FS_NTFS, "C:(NTFS)", {}},
    {"ntfs_unformat_c16384.img", FS_NTFS, "C:(NTFS)", {}},
    {"ntfs_unformat_fat32.img", FS_NTFS, "C:(FAT32)", {}},
    // exFAT: every new format but mkntfs wrote its FAT over the old one, so the fragmented file's chain is gone.
    {"exfat_unformat_c32k.img", FS_EXFAT, "C:(ExFat)", {"Hole/fragmented.bin"}},
    {"exfat_unformat_c4k.img", FS_EXFAT, "C:(ExFat)", {"Hole/fragmented.bin"}},
    // -c 128K cleared the old clusters 2 to 13, where the old root and part of Alpha's directory were: the files
    // those entries named have no entry left.
    {"exfat_unformat_c128k.img",
     FS_EXFAT,
     "C:(ExFat)",
     {"Hole/fragmented.bin", "Alpha/doc_Alpha_07.txt", "Alpha/doc_Alpha_08.txt", "Alpha/doc_Alpha_09.txt",
      "Alpha/doc_Alpha_10.txt", "Alpha/doc_Alpha_11.txt", "Alpha/doc_Alpha_12.txt"}},
    {"exfat_unformat_ntfs.img", FS_EXFAT, "C:(NTFS)", {}},
    {"exfat_unformat_vfat.img", FS_EXFAT, "C:(FAT32)", {"Hole/fragmented.bin"}},
    // Small NTFS volumes formatted again the same way: the old records right behind the new MFT, clusters of one
    // sector, and an MFT of a few records whose data is one cluster each.
    {"ntfs_unformat_24m.img", FS_NTFS, "C:(NTFS)", {}, 22},
    {"ntfs_unformat_c512.img", FS_NTFS, "C:(NTFS)", {}, 20},
    {"ntfs_unformat_few.img", FS_NTFS, "C:(NTFS)", {}, 5},
    // 1 MiB clusters formatted again with 4 KiB ones: the new FAT covers all of the old one, so the old root's chain
    // is gone; the folders are found on their own.
    {"exfat_unformat_c1m.img", FS_EXFAT, "C:(ExFat)", {}, 14},
    // 4 KiB clusters formatted again with 32 KiB ones: the new format cleared every directory that held a folder
    // entry, so no folder size names the old cluster size; the folders of files still begin on its boundaries.
    {"exfat_unformat_leaves.img", FS_EXFAT, "C:(ExFat)", {}, 15},
    // The same with a folder entry of the new root that names the old cluster holding it, and whose size is one
    // new cluster: the folder sizes alone say 32 KiB clusters, yet the old folders of files still begin on 4 KiB
    // boundaries. The current geometry was kept, and only the bitmap and up-case table came back.
    {"exfat_unformat_leaves.img", FS_EXFAT, "C:(ExFat)", {}, 15, LoopFolderInTheNewRoot(), {LEAVES_NEW_ROOT_FREE}},
    // A volume never formatted over: its own MFT is the old one, and every file comes back.
    {"ntfs.img", FS_NTFS, "C:(NTFS)", {}, 1500},
};

TEST(HeadlessUnformat, RecoversEveryFileTheNewFormatLeftByteIdentical) {
    for (const UnformatCase& c : CASES) {
        SCOPED_TRACE(std::string(c.image) + (c.pokes.empty() ? "" : " patched"));
        const std::string image = c.pokes.empty() ? FixturePath(c.image) : PatchedFixture(c.image, c.pokes, c.resum);
        ASSERT_FALSE(image.empty());
        // The images are 256 and 600 MiB: their time stamp and size stand in for a hash.
        const auto before = fs::last_write_time(image);
        const auto size = fs::file_size(image);
        HeadlessRun run;
        ASSERT_TRUE(run.Unformat(LoadImageCatalog({image}), {.format = {.fsType = c.oldFs}})) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        EXPECT_EQ(run.rows[0].label, c.label);
        // Only old files whose clusters the new volume uses fail: files the manifest calls damaged, and the old
        // volume's own structures ($Boot, the exFAT bitmap and up-case table) where the new ones lie.
        EXPECT_EQ(run.rows[0].failed, OverwrittenRows(run.rows[0]));
        EXPECT_EQ(run.rows[0].problemRows.size(), run.rows[0].failed);

        // Hash -> the file names it came back under.
        std::map<std::string, std::set<std::string>> got;
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file()) got[Sha256OfFile(e.path())].insert(e.path().filename().string());
        const std::string manifest = fs::path(c.image).replace_extension(".manifest").string();
        size_t expected = 0;
        for (const ManifestEntry& e : LoadManifest(manifest)) {
            if (!e.intact || e.size == 0 || c.lost.count(e.path)) continue;
            ++expected;
            auto it = got.find(e.sha256);
            if (it == got.end()) {
                ADD_FAILURE() << e.path << " not recovered";
                continue;
            }
            // FAT short names keep their padding ("BIG     .BIN"): compare without blanks, ignoring case.
            auto squeeze = [](std::string s) {
                std::string t;
                for (char ch : s)
                    if (ch != ' ') t.push_back(char(std::tolower(uint8_t(ch))));
                return t;
            };
            const std::string want = squeeze(fs::path(e.path).filename().string());
            bool named = false;
            for (const std::string& n : it->second) named = named || squeeze(n) == want;
            EXPECT_TRUE(named) << e.path << " came back under another name";
        }
        EXPECT_GE(expected, c.atLeast);
        EXPECT_TRUE(fs::last_write_time(image) == before && fs::file_size(image) == size) << "the image was changed";
        if (!c.pokes.empty()) fs::remove(image);
        fs::remove_all(run.out);
    }
}

// gpt_unformat.img: NTFS formatted again the same way, then given new files. The new MFT's clusters reach past its
// last record, and old records lie there; the new files took some of their clusters. Those records are the old
// volume's, not the new one's: in Unformat and in Full Scan (which lists them among the found volume's live files)
// they are held against the new volume's map, never written under their own name with the new files' bytes. (The
// EFI partition beside it never held NTFS: Unformat's line for it says it was not rebuilt.)
TEST(HeadlessUnformat, AnOldRecordPastTheNewMftsLastIsCheckedLikeAnyOld) {
    const std::vector<ManifestEntry> manifest = LoadManifest("gpt_unformat.manifest");
    std::map<std::string, const ManifestEntry*> byName;
    size_t damaged = 0;
    for (const ManifestEntry& e : manifest) {
        byName[fs::path(e.path).filename().string()] = &e;
        damaged += !e.intact;
    }
    ASSERT_GE(damaged, 5u);
    for (const bool unformat : {true, false}) {
        SCOPED_TRACE(unformat ? "unformat" : "fullscan");
        HeadlessRun run;
        const DeviceCatalog catalog = LoadImageCatalog({FixturePath("gpt_unformat.img")});
        ASSERT_TRUE(unformat ? run.Unformat(catalog, {.format = {.fsType = FS_NTFS}})
                             : run.DriveScan(catalog, {.submode = SUBMODE_FULL_SCAN}))
            << run.error;
        uint64_t failed = 0;
        for (const HeadlessRow& row : run.rows) {
            EXPECT_EQ(row.failed, OverwrittenRows(row)) << row.label;
            failed += row.failed;
        }
        EXPECT_EQ(failed, damaged);
        std::set<std::string> hashes;
        for (const auto& f : fs::recursive_directory_iterator(run.out)) {
            if (!f.is_regular_file()) continue;
            const std::string hash = Sha256OfFile(f.path());
            hashes.insert(hash);
            auto it = byName.find(f.path().filename().string());
            if (it != byName.end())
                EXPECT_EQ(hash, it->second->sha256) << f.path() << " is not the file it is named after";
        }
        for (const ManifestEntry& e : manifest)
            if (e.intact) EXPECT_TRUE(hashes.count(e.sha256)) << e.path << " not back";
        fs::remove_all(run.out);
    }
}

TEST(HeadlessUnformat, WithoutAnOldFatTheFoldersFoundStillMakeTheTree) {
    // The old FAT2 of the -s 16 volume wiped: no FAT place is confirmed, the table stays empty and the root
    // chain is gone, yet the old folders come back from their own clusters and every unfragmented file with them.
    const std::string image = SparseCopyFixtureWithZeros("fat32_unformat_s16.img", 1232 * 512, 1200 * 512);
    ASSERT_FALSE(image.empty());
    HeadlessRun run;
    ASSERT_TRUE(run.Unformat(LoadImageCatalog({image}), {.format = {.fsType = FS_FAT32}})) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    std::set<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(run.out))
        if (e.is_regular_file()) got.insert(Sha256OfFile(e.path()));
    size_t expected = 0;
    for (const ManifestEntry& e : LoadManifest("fat32_unformat_s16.manifest")) {
        if (e.path.rfind("D/frag_", 0) == 0) continue;
        ++expected;
        EXPECT_TRUE(got.count(e.sha256)) << e.path << " not recovered";
    }
    EXPECT_EQ(expected, 41u);
    fs::remove_all(fs::path(image).parent_path());
    fs::remove_all(run.out);
}

TEST(HeadlessUnformat, AnOldVolumeThatCannotBeRebuiltSaysWhyAndFails) {
    struct Case {
        const char* image;
        uint8_t oldFs;
        const char* line;
    };
    const Case cases[] = {
        {"fat32_unformat_s8.img", FS_EXFAT,
         "the old exFAT volume on C:(FAT32) could not be rebuilt: no folder of the old volume was found"},
        {"fat32.img", FS_NTFS,
         "the old NTFS volume on C:(FAT32) could not be rebuilt: no MFT record of the old volume was found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        HeadlessRun run;
        ASSERT_TRUE(run.Unformat(LoadImageCatalog({FixturePath(c.image)}), {.format = {.fsType = c.oldFs}}));
        ASSERT_NO_FATAL_FAILURE(run.ExpectOneIncompleteRow(c.line));
        EXPECT_EQ(run.rows[0].found, 0u);
        fs::remove_all(run.out);
    }
}

// On a disk of several volumes each is scanned as the old file system asked for: the line of a volume that was
// not that file system names it, beside the files the other volume gave.
TEST(HeadlessUnformat, TheLineOfAVolumeThatCannotBeRebuiltNamesItsVolume) {
    HeadlessRun run;
    ASSERT_TRUE(run.Unformat(LoadImageCatalog({FixturePath("mbr_disk.img")}), {.format = {.fsType = FS_NTFS}}));
    ASSERT_EQ(run.rows.size(), 3u);
    EXPECT_EQ(run.rows[0].label, "C:(NTFS)");
    EXPECT_TRUE(run.rows[0].incomplete.empty());
    EXPECT_GT(run.rows[0].recovered, 1000u);
    for (size_t i : {1, 2}) {
        const std::string line = "the old NTFS volume on " + run.rows[i].label +
                                 " could not be rebuilt: no MFT record of the old volume was found";
        EXPECT_EQ(run.rows[i].incomplete, line);
        EXPECT_EQ(run.ui.Count("message " + line), 1u);
    }
    EXPECT_EQ(run.rows[1].label, "D:(FAT32)");
    EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
    fs::remove_all(run.out);
}

// Makes the checksum sector (the 12th) of the exFAT boot region at byte `at` match its first eleven sectors.
void RedoExfatBootChecksum(std::vector<uint8_t>& image, size_t at) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 11 * 512; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;  // VolumeFlags and PercentInUse
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + image[at + i];
    }
    for (size_t p = 0; p < 512; p += 4)
        for (int b = 0; b < 4; ++b) image[at + 11 * 512 + p + size_t(b)] = uint8_t(sum >> (8 * b));
}

// An old volume that was rebuilt but whose tree holds no file says so, as every other mode does for an empty
// result, and the run fails. It ended with found=0, exit status 0 and no word.
TEST(HeadlessUnformat, AnOldVolumeWhoseTreeHoldsNoFileSaysWhyAndFails) {
    struct Case {
        const char* why;
        std::string image;
        uint8_t oldFs;
        const char* line;
    };
    // exfat.img with the root cluster of both boot regions (offset 0x60 of sectors 0 and 12) past every cluster.
    std::string rootless = CopyFixtureToTemp("exfat.img");
    {
        std::vector<uint8_t> image = ReadWholeFile(rootless);
        ASSERT_GE(image.size(), 24u * 512);
        for (size_t region : {size_t(0), size_t(12 * 512)}) {
            PutLe32(&image[region + 0x60], 0x0FFFFFFF);
            RedoExfatBootChecksum(image, region);
        }
        ASSERT_TRUE(WriteWholeFile(rootless, image));
    }
    // ntfs.img cut to its first MiB: the $MFT record is there, the MFT it describes runs past the image's end.
    const std::string cut = MakeTempDir() + "/ntfs_1m.img";
    {
        std::vector<uint8_t> image = ReadWholeFile(FixturePath("ntfs.img"));
        ASSERT_GE(image.size(), 1u << 20);
        image.resize(1u << 20);
        ASSERT_TRUE(WriteWholeFile(cut, image));
    }
    const Case cases[] = {
        {"root cluster past the volume", rootless, FS_EXFAT,
         "No file of the old exFAT volume was found: its root folder could not be read; Full Scan finds files by "
         "their content."},
        {"NTFS cut to 1 MiB", cut, FS_NTFS,
         "No file of the old NTFS volume was found: its MFT could not be read; Full Scan finds files by their "
         "content."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        HeadlessRun run;
        ASSERT_TRUE(run.Unformat(LoadImageCatalog({c.image}), {.format = {.fsType = c.oldFs}})) << run.error;
        ASSERT_NO_FATAL_FAILURE(run.ExpectOneIncompleteRow(c.line));
        EXPECT_EQ(run.rows[0].found, 0u);
        fs::remove_all(run.out);
    }
    fs::remove(rootless);
    fs::remove_all(fs::path(cut).parent_path());
}

}  // namespace
