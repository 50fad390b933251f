// Undelete Quick with "Scan free space by file types", as recover_image undelete --by-type runs it: a second node
// "RAW" whose "RAW FILES" folder holds the files found by content, recovered beside the named tree, which is the
// same as without it (the orphan folders its free-space read finds included).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "app/core/headless.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

// Every file written under the row's folder but outside "RAW", by its path there, with its hash.
std::map<std::string, std::string> NamedTree(const fs::path& rowFolder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(rowFolder)) {
        const fs::path relative = fs::relative(e.path(), rowFolder);
        if (e.is_regular_file() && *relative.begin() != "RAW") files[relative.string()] = Sha256OfFile(e.path());
    }
    return files;
}

TEST(HeadlessByType, AddsTheRawFilesTreeAndRecoversIt) {
    struct Case {
        const char* image;
        const char* row;
        uint64_t failed;      // the deleted files whose clusters other files took since
        size_t exactAtLeast;  // found files the carving manifest holds byte for byte
    };
    // exfat.img holds a deleted folder no entry names any more ("DIR 307"), which the orphan pass finds.
    for (const Case& c : {Case{"carve_fat32.img", "C:(FAT32)", 0, 30}, Case{"carve_exfat.img", "C:(ExFat)", 0, 30},
                          Case{"fat32.img", "C:(FAT32)", 6, 0}, Case{"exfat.img", "C:(ExFat)", 6, 0}}) {
        SCOPED_TRACE(c.image);
        const std::string image = FixturePath(c.image);
        std::map<std::string, std::string> withoutByType;
        for (bool byType : {false, true}) {
            HeadlessRun run;
            ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.byType = byType})) << run.error;
            ASSERT_EQ(run.rows.size(), 1u);
            EXPECT_EQ(run.rows[0].label, c.row);
            EXPECT_EQ(run.rows[0].failed, c.failed);
            const fs::path raw = fs::path(run.out) / c.row / "RAW" / "RAW FILES";
            EXPECT_EQ(fs::exists(raw), byType);
            const std::map<std::string, std::string> named = NamedTree(fs::path(run.out) / c.row);
            if (!byType) {
                EXPECT_FALSE(named.empty());
                withoutByType = named;
                fs::remove_all(run.out);
                continue;
            }
            EXPECT_EQ(named, withoutByType);
            // Every recovered found file matches a deleted file of the manifest that starts at its sector.
            std::map<std::string, std::string> hashBySector;
            for (const std::string& line : [&] {
                     std::vector<std::string> lines;
                     const std::vector<uint8_t> text = ReadWholeFile(FixtureSourcePath("carving.manifest"));
                     std::string s(text.begin(), text.end());
                     for (size_t at = 0, end; at < s.size(); at = end + 1) {
                         end = s.find('\n', at);
                         if (end == std::string::npos) end = s.size();
                         lines.push_back(s.substr(at, end - at));
                     }
                     return lines;
                 }()) {
                std::vector<std::string> f;
                size_t p = 0;
                for (size_t q; (q = line.find('\t', p)) != std::string::npos; p = q + 1)
                    f.push_back(line.substr(p, q - p));
                f.push_back(line.substr(p));
                if (f.size() == 7 && f[0] == c.image) hashBySector[f[5]] = f[4];
            }
            size_t files = 0, exact = 0;
            for (const auto& e : fs::recursive_directory_iterator(raw)) {
                if (!e.is_regular_file()) continue;
                ++files;
                const std::string name = e.path().filename().string();
                auto it = hashBySector.find(name.substr(0, name.find('.')));
                if (it != hashBySector.end() && it->second == Sha256OfFile(e.path())) ++exact;
            }
            EXPECT_GE(exact, c.exactAtLeast);
            EXPECT_GE(files, exact);
            if (c.exactAtLeast) EXPECT_TRUE(fs::exists(raw / "Photos,pictures,images jpg"));
            fs::remove_all(run.out);
        }
    }
}

// The files the by-type pass writes are pinned per fixture, names and bytes: the digest of the lines "path<TAB>
// sha256" of every file under "RAW FILES", in byte order of the paths. A change to how the free space is read or
// scanned (block sizes, reading ahead, scanning in place) must leave them as they are.
TEST(HeadlessByType, WritesTheSameFoundFilesByteForByte) {
    struct Case {
        const char* image;
        const char* row;
        size_t files;
        const char* digest;
    };
    const Case cases[] = {
        {"carve_fat32.img", "C:(FAT32)", 49, "fce5f35920c4af9f077c03b577cc2b5671e78a8dc8478a39269f5588ec3aabc0"},
        {"carve_exfat.img", "C:(ExFat)", 49, "2ddad4029a2d58de9fadb9d9793b60f7c902e885f1d0fd7e8b67406cbcd76db1"},
        {"carve_ntfs.img", "C:(NTFS)", 40, "98301c6a6975db1f3cc9c4c2df02cfc056c84c1f62a9e6e59fddcbecb80593c8"},
        {"fat32_card.img", "C:(FAT32)", 52, "f175046bc4972b8ddc3874bd18725147268ee1c4d26d989c2f8fa2cdcb3844d2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(c.image)}), {.byType = true})) << run.error;
        const fs::path raw = fs::path(run.out) / c.row / "RAW" / "RAW FILES";
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(raw))
            if (e.is_regular_file()) files[fs::relative(e.path(), raw).string()] = Sha256OfFile(e.path());
        std::string listing;
        for (const auto& [path, hash] : files) listing += path + "\t" + hash + "\n";
        EXPECT_EQ(files.size(), c.files);
        EXPECT_EQ(Sha256Hex(listing.data(), listing.size()), c.digest) << listing;
        fs::remove_all(run.out);
    }
}

TEST(HeadlessByType, APassThatCouldNotSearchAsItShouldSaysWhyAndFails) {
    struct Case {
        const char* name;
        std::string image;
        uint64_t unreadableFrom, unreadableSectors;  // in the image's 512-byte sectors
        const char* line;
    };
    const Case cases[] = {
        {"both FATs damaged", CopyFixtureLosingMap("carve_fat32.img"), 0, 0,
         "the FAT32 volume's folders could not be read: neither copy of its allocation table (FAT) could be read; "
         "Full Scan finds its files by content.\n"
         "Incomplete: the volume's allocation map (both copies of its FAT) could not be read, so every cluster was "
         "searched, in use or free."},
        // carving.manifest: garbage.bin, deleted, starts at sector 1170.
        {"unreadable free space", FixturePath("carve_fat32.img"), 1170, 8,
         "Incomplete: 8 unreadable sectors were skipped (the first at sector 1170)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.image.empty());
        DeviceCatalog catalog = LoadImageCatalog({c.image});
        ASSERT_EQ(catalog.disks.size(), 1u);
        if (c.unreadableSectors)
            catalog.disks[0].device->InjectReadError(c.unreadableFrom * 512, c.unreadableSectors * 512);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(catalog, {.byType = true})) << run.error;
        ASSERT_NO_FATAL_FAILURE(run.ExpectOneIncompleteRow(c.line));
        EXPECT_GT(run.rows[0].found, 30u);
        fs::remove_all(run.out);
    }
}

// A copy of an NTFS fixture whose $MFT record (record 0) has the signature "BAAD". Empty on failure.
std::string CopyLosingMftRecord(const std::string& name) {
    const std::string copy = CopyFixtureToTemp(name);
    std::vector<uint8_t> image = copy.empty() ? std::vector<uint8_t>() : ReadWholeFile(copy);
    if (image.size() < 512 || std::memcmp(image.data() + 3, "NTFS    ", 8) != 0) return {};
    uint64_t mftCluster = 0;
    for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | image[48 + i];
    const uint64_t at = mftCluster * image[13] * (image[11] | image[12] << 8);
    if (at + 4 > image.size() || std::memcmp(image.data() + at, "FILE", 4) != 0) return {};
    std::memcpy(image.data() + at, "BAAD", 4);
    return WriteWholeFile(copy, image) ? copy : std::string();
}

// Undelete over a volume whose tree cannot be read lists nothing, and says why in one line: a FAT32 volume whose
// two FATs are both damaged, an NTFS volume whose $MFT record is damaged. So does a volume that holds nothing, or
// nothing but its file system's own files.
TEST(HeadlessByType, AVolumeWhoseTreeIsUnreadableOrEmptySaysWhyAndFails) {
    const std::string empty =
        "No file, live or deleted, was found on the volume; if it was formatted, Unformat or Full Scan can look for "
        "the files it held before.";
    const std::string onlyItsOwn =
        "No file but the file system's own was found on the volume; if it was formatted, Unformat or Full Scan can "
        "look for the files it held before.";
    const struct {
        std::string image;
        std::string line;
        uint8_t submode = SUBMODE_UNDELETE;
        uint64_t found = 0;  // the file system's own files, listed as they are
    } cases[] = {
        {CopyFixtureLosingMap("carve_fat32.img"),
         "the FAT32 volume's folders could not be read: neither copy of its allocation table (FAT) could be read; "
         "Full Scan finds its files by content."},
        {CopyLosingMftRecord("ntfs.img"),
         "the NTFS volume's folders could not be read: its MFT could not be read; Full Scan finds its files by "
         "content."},
        // Formatted again and empty: nothing is wrong with it, but nothing is on it either; listed, or found by
        // the partition search.
        {FixturePath("fat32_unformat_off.img"), empty},
        {FixturePath("fat32_unformat_off.img"), empty, SUBMODE_RECOVER_PARTITION},
        // NTFS formatted again: its metadata files ($MFT, $LogFile ...) are all it holds; a fresh exFAT volume: its
        // allocation bitmap and up-case table.
        {FixturePath("ntfs_unformat_24m.img"), onlyItsOwn, SUBMODE_UNDELETE, 13},
        {FixturePath("exfat_4kn.img"), onlyItsOwn, SUBMODE_UNDELETE, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_FALSE(c.image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({c.image}), {.submode = c.submode})) << run.error;
        run.ExpectOneIncompleteRow(c.line);
        EXPECT_EQ(run.rows[0].found, c.found);
        fs::remove_all(run.out);
    }
}

}  // namespace
