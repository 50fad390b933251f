// Camera cards whose deleted photos' clusters were partly taken by photos shot afterwards (make_overwritten.sh):
// in every mode that reads the card's allocation map, a deleted photo whose clusters belong to other files now is
// counted failed with its cause and never written under its own name, every other photo comes back
// byte-identical, and the folder holds exactly what the summary counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/core/headless.h"
#include "engine/records.h"
#include "tests/support/exfat_cases.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

// A photo's name as the recovery may write it: a deleted FAT32 entry has lost its first character.
std::string Key(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.size() > 1 ? name.substr(1) : name;
}

struct ModeCase {
    const char* name;
    HeadlessOptions options;
};

const ModeCase MODES[] = {
    {"undelete", {}},
    {"undelete --by-type", {.byType = true}},
    {"partition", {.submode = SUBMODE_RECOVER_PARTITION}},
    {"fullscan", {.submode = SUBMODE_FULL_SCAN}},
};

TEST(HeadlessOverwritten, APhotoWhoseClustersOtherFilesHoldIsFailedNeverPassedOff) {
    for (const char* card : {"overwritten_exfat", "overwritten_fat32", "overwritten_ntfs"}) {
        const std::vector<ManifestEntry> manifest = LoadManifest(std::string(card) + ".manifest");
        std::map<std::string, const ManifestEntry*> byKey;
        size_t damaged = 0;
        for (const ManifestEntry& e : manifest) {
            byKey[Key(e.path)] = &e;
            damaged += e.deleted && !e.intact;
        }
        ASSERT_GE(damaged, 3u) << card;
        for (const ModeCase& mode : MODES) {
            SCOPED_TRACE(std::string(card) + " " + mode.name);
            HeadlessRun run;
            ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(std::string(card) + ".img")}), mode.options))
                << run.error;
            ASSERT_FALSE(run.rows.empty());
            uint64_t recovered = 0, failed = 0;
            std::vector<std::string> problems;
            for (const HeadlessRow& row : run.rows) {
                recovered += row.recovered;
                failed += row.failed;
                EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed) << row.label;
                EXPECT_EQ(row.problemRows.size(), row.failed) << row.label;  // the map was read: no "Not checked"
                problems.insert(problems.end(), row.problemRows.begin(), row.problemRows.end());
            }
            // Every damaged photo is failed with its cause; nothing else fails.
            EXPECT_EQ(failed, damaged);
            for (const ManifestEntry& e : manifest) {
                if (!e.deleted || e.intact) continue;
                size_t rows = 0;
                for (const std::string& p : problems)
                    rows += p.find(Key(e.path) + " Error (overwritten: ") != std::string::npos &&
                            p.find(" clusters now belong to other files)") != std::string::npos;
                EXPECT_EQ(rows, 1u) << e.path;
            }
            // No file under a photo's own name holds other bytes; every intact photo is back; the folder holds the
            // files counted recovered and the set-aside copies the failed rows name.
            std::set<std::string> hashes;
            size_t written = 0, setAside = 0;
            for (const auto& f : fs::recursive_directory_iterator(run.out)) {
                if (!f.is_regular_file()) continue;
                const std::string hash = Sha256OfFile(f.path());
                if (f.path().extension() == ".overwritten") {
                    ++setAside;
                    continue;
                }
                ++written;
                hashes.insert(hash);
                auto it = byKey.find(Key(f.path().string()));
                if (it != byKey.end()) {
                    EXPECT_EQ(hash, it->second->sha256) << f.path() << " is not the file it is named after";
                }
            }
            EXPECT_EQ(written, recovered);
            EXPECT_EQ(setAside, damaged);
            for (const ManifestEntry& e : manifest)
                if (e.size && (!e.deleted || e.intact)) {
                    EXPECT_TRUE(hashes.count(e.sha256)) << e.path << " not back";
                }
            fs::remove_all(run.out);
        }
    }
}

// The same exFAT card with its allocation bitmap's entry gone from the root folder: the map cannot be read, so the
// run says once that the deleted photos were copied unchecked.
TEST(HeadlessOverwritten, AVolumeWhoseMapCannotBeReadSaysSoOnce) {
    constexpr uint64_t BITMAP_ENTRY = 2359328;  // the root folder's first entry: type 0x81
    const std::string image = PatchedFixture("overwritten_exfat.img", {{BITMAP_ENTRY, {0x01}, {0x81}}});
    ASSERT_FALSE(image.empty());
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}))) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    const HeadlessRow& row = run.rows[0];
    EXPECT_EQ(row.failed, 0u);
    ASSERT_EQ(row.problemRows.size(), 1u);
    EXPECT_EQ(row.problemRows[0],
              "Not checked: the allocation map of the volume could not be read (its allocation bitmap could not be "
              "found), so its deleted files were copied without a check that their clusters are still free \n");
    EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
    fs::remove_all(run.out);
    fs::remove_all(fs::path(image).parent_path());
}

// Maps that say "free" where they cannot be believed: a map wiped or replaced, or one whose boot sector puts its
// clusters elsewhere than the scan reads them. Each is said once as "Not checked", never believed silently (which
// passed overwritten photos off, or failed intact files as overwritten). A FAT wiped while its copy holds the
// entries is read through the copy: no file under a photo's name then holds other bytes.
TEST(HeadlessOverwritten, AMapThatCannotBeBelievedIsNotChecked) {
    constexpr uint64_t EXFAT_BITMAP_ENTRY = 2359328;  // overwritten_exfat.img: the root folder's first entry
    constexpr uint64_t EXFAT_ROOT_FREE = EXFAT_BITMAP_ENTRY + 5 * 32;  // the entry after the root's last
    constexpr uint64_t FREE_CLUSTER = 113;                             // the card's last cluster: zeros
    const std::vector<uint8_t> bitmapEntry = {0x81,         0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              FREE_CLUSTER, 0, 0, 0, 0x0E, 0, 0, 0, 0, 0, 0, 0};
    constexpr uint64_t FAT1 = 32 * 512, FAT_BYTES = 513 * 512;  // overwritten_fat32.img
    constexpr uint64_t KEPT_ENTRIES = 200;                      // the root and the folders' first clusters
    struct Case {
        const char* why;
        const char* image;
        HeadlessOptions options;
        std::vector<FixturePoke> pokes;
        const char* cause;
    };
    const Case cases[] = {
        {"the bitmap entry names a free cluster",
         "overwritten_exfat.img",
         {},
         {{EXFAT_BITMAP_ENTRY + 0x14, {FREE_CLUSTER}, {2}}},
         "its allocation bitmap calls its own clusters or the root folder's free"},
        {"a second bitmap entry names a free cluster",
         "overwritten_exfat.img",
         {},
         {{EXFAT_ROOT_FREE, bitmapEntry, {0}}},
         "its root folder names two allocation bitmaps"},
        {"FAT 1 entries zeroed, FAT 2 holds them",
         "overwritten_fat32.img",
         {},
         {{FAT1 + KEPT_ENTRIES * 4, std::vector<uint8_t>(FAT_BYTES - KEPT_ENTRIES * 4), {}}},
         nullptr},
        {"FAT32 root entry count 0xFFFF",
         "fat32_cand.img",
         {.submode = SUBMODE_FULL_SCAN},
         {{17, {0xFF, 0xFF}, {0, 0}}},
         "its boot sector gives a FAT32 volume fields of another geometry"},
        {"FAT32 16-bit total of 4000",
         "fat32_cand.img",
         {.submode = SUBMODE_FULL_SCAN},
         {{19, {0xA0, 0x0F}, {0, 0}}},
         "its boot sector gives a FAT32 volume fields of another geometry"},
        // Read in that sector size, the map's FAT copies lie elsewhere too: whichever check tells first says why.
        {"FAT32 bytes per sector 1024",
         "fat32_cand.img",
         {.submode = SUBMODE_FULL_SCAN},
         {{11, {0x00, 0x04}, {0x00, 0x02}}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string image = PatchedFixture(c.image, c.pokes);
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), c.options)) << run.error;
        const std::string prefix = "Not checked: the allocation map of the volume could not be read (";
        const std::string line = prefix + (c.cause ? c.cause : "") +
                                 "), so its deleted files were copied without a check that their clusters are still "
                                 "free \n";
        size_t lines = 0;
        for (const HeadlessRow& row : run.rows)
            for (const std::string& p : row.problemRows)
                lines += c.cause && *c.cause ? p == line : p.starts_with(prefix);
        if (c.cause) {
            EXPECT_EQ(lines, 1u);
            EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        } else {
            EXPECT_EQ(lines, 0u);
            std::map<std::string, std::string> byKey;
            for (const ManifestEntry& e : LoadManifest(fs::path(c.image).replace_extension(".manifest").string()))
                byKey[Key(e.path)] = e.sha256;
            for (const auto& f : fs::recursive_directory_iterator(run.out)) {
                const auto it = byKey.find(Key(f.path().string()));
                if (f.is_regular_file() && it != byKey.end())
                    EXPECT_EQ(Sha256OfFile(f.path()), it->second) << f.path() << " is not the file it is named after";
            }
        }
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

}  // namespace
