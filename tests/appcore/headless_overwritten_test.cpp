// Camera cards whose deleted photos' clusters were partly taken by photos shot afterwards (make_overwritten.sh,
// make_fat32_card.sh: there new photos took deleted photos' first clusters, whose second candidates hold the
// middles of other deleted photos, and one new photo lies inside a deleted photo whose first cluster is free):
// in every mode that reads the card's allocation map, a deleted photo whose clusters belong to other files now is
// counted failed with its cause and never written under its own name, every other photo comes back
// byte-identical, and the folder holds exactly what the summary counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
    // taken_twice_ntfs, taken_twice_exfat: the deleted small files under a deleted large file lie in free clusters;
    // only the large file's record (its contiguous extent on exFAT), written later and claiming them too, tells that
    // they hold its bytes.
    const std::map<std::string, uint64_t> clusterBytes = {{"overwritten_exfat", 131072}, {"overwritten_fat32", 512},
                                                          {"overwritten_ntfs", 4096},    {"taken_twice_ntfs", 4096},
                                                          {"taken_twice_exfat", 4096},   {"fat32_card", 512}};
    for (const auto& [card, cluster] : clusterBytes) {
        const std::vector<ManifestEntry> manifest = LoadManifest(card + ".manifest");
        std::map<std::string, const ManifestEntry*> byKey;
        size_t damaged = 0;
        for (const ManifestEntry& e : manifest) {
            byKey[Key(e.path)] = &e;
            damaged += e.deleted && !e.intact;
        }
        ASSERT_GE(damaged, 3u) << card;
        for (const ModeCase& mode : MODES) {
            // A disk of 6 MiB is less than two cylinders: the partition search does not run on it.
            if (card.starts_with("taken_twice") && mode.options.submode == SUBMODE_RECOVER_PARTITION) continue;
            SCOPED_TRACE(card + " " + mode.name);
            HeadlessRun run;
            ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(card + ".img")}), mode.options)) << run.error;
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
            // A set-aside copy is named by its row and holds only the photo's clusters still free, at their places
            // (the taken ones are holes of zeros; the photos hold no cluster of zeros): no larger than the photo, as
            // many bytes as the row says, in no more clusters than are free. One whose every cluster other files
            // hold keeps nothing.
            size_t keptRows = 0;
            const std::regex count(R"((\S+) Error \(overwritten: (\d+) of its (\d+) clusters)");
            const std::regex kept(R"(the (\d+) bytes of its clusters still free are kept as (\S+))");
            for (const std::string& p : problems) {
                keptRows += p.find(" kept as ") != std::string::npos;
                std::smatch m, k;
                if (!std::regex_search(p, m, count)) continue;
                const uint64_t taken = std::stoull(m[2]), clusters = std::stoull(m[3]);
                if (taken == clusters) {
                    EXPECT_EQ(p.find(" kept as "), std::string::npos) << p;
                    continue;
                }
                if (!std::regex_search(p, k, kept)) {
                    ADD_FAILURE() << "no free clusters kept: " << p;
                    continue;
                }
                const std::string tail =
                    "/" + fs::path(m[1].str()).parent_path().filename().string() + "/" + k[2].str();
                fs::path copy;
                for (const auto& f : fs::recursive_directory_iterator(run.out))
                    if (f.path().generic_string().ends_with(tail)) copy = f.path();
                std::ifstream in(copy, std::ios::binary);
                ASSERT_TRUE(in) << copy;
                const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                auto it = byKey.find(Key(m[1].str()));
                ASSERT_NE(it, byKey.end()) << p;
                EXPECT_LE(bytes.size(), it->second->size) << p;
                uint64_t nonzero = 0, used = 0;
                for (size_t at = 0; at < bytes.size(); at += cluster) {
                    const auto from = bytes.begin() + std::ptrdiff_t(at);
                    const auto to = bytes.begin() + std::ptrdiff_t(std::min<size_t>(bytes.size(), at + cluster));
                    if (std::any_of(from, to, [](char b) { return b != 0; })) {
                        ++used;
                        nonzero += uint64_t(to - from);
                    }
                }
                EXPECT_LE(used, clusters - taken) << p;
                EXPECT_EQ(nonzero, std::stoull(k[1])) << p;
            }
            EXPECT_EQ(written, recovered);
            EXPECT_EQ(setAside, keptRows);
            EXPECT_LE(setAside, damaged);
            for (const ManifestEntry& e : manifest)
                if (e.size && (!e.deleted || e.intact)) {
                    EXPECT_TRUE(hashes.count(e.sha256)) << e.path << " not back";
                }
            fs::remove_all(run.out);
        }
    }
}

// fat32_cand.img with the FAT entry of cluster 56, the last of the deleted "Gone/Sub/Deep page.htm" (clusters
// 53-56), set to end of chain, as a file written after it would leave it: no live file or folder holds it, so it
// was free when the page was written and the page held it. The page is failed as overwritten in every mode, never
// written under its name with the next free cluster spliced in; every other file is as before.
TEST(HeadlessOverwritten, ADeletedFileWhoseClusterInsideIsTakenIsFailed) {
    constexpr uint64_t FAT_ENTRY_56 = 16608;
    const std::string image =
        PatchedFixture("fat32_cand.img", {{FAT_ENTRY_56, {0xFF, 0xFF, 0xFF, 0x0F}, {0, 0, 0, 0}}});
    ASSERT_FALSE(image.empty());
    for (const ModeCase& mode : MODES) {
        SCOPED_TRACE(mode.name);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), mode.options)) << run.error;
        size_t rows = 0;
        for (const HeadlessRow& row : run.rows)
            for (const std::string& p : row.problemRows)
                rows += p.find("Deep page.htm Error (overwritten: 1 of its 4 clusters now belong to other files)") !=
                        std::string::npos;
        EXPECT_EQ(rows, 1u);
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        for (const auto& f : fs::recursive_directory_iterator(run.out))
            if (f.is_regular_file() && f.path().filename() == "Deep page.htm") {
                ADD_FAILURE() << f.path() << " written under its own name";
            }
        fs::remove_all(run.out);
    }
    fs::remove_all(fs::path(image).parent_path());
}

// The same exFAT card with its allocation bitmap's entry gone from the root folder: the map cannot be read, so the
// run says once that the deleted photos were copied unchecked. The clusters the live photos hold are still known
// from the folders walked: a deleted photo whose clusters one of them took is failed as overwritten all the same.
TEST(HeadlessOverwritten, AVolumeWhoseMapCannotBeReadSaysSoOnce) {
    constexpr uint64_t BITMAP_ENTRY = 2359328;  // the root folder's first entry: type 0x81
    const std::string image = PatchedFixture("overwritten_exfat.img", {{BITMAP_ENTRY, {0x01}, {0x81}}});
    ASSERT_FALSE(image.empty());
    size_t damaged = 0;
    for (const ManifestEntry& e : LoadManifest("overwritten_exfat.manifest")) damaged += e.deleted && !e.intact;
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}))) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    const HeadlessRow& row = run.rows[0];
    EXPECT_EQ(row.failed, damaged);
    EXPECT_EQ(OverwrittenRows(row), damaged);
    ASSERT_EQ(row.problemRows.size(), damaged + 1);
    EXPECT_EQ(std::count(row.problemRows.begin(), row.problemRows.end(),
                         "Not checked: the allocation map of the volume could not be read (its allocation bitmap could "
                         "not be found), so its deleted files were copied without a check that their clusters are "
                         "still free \n"),
              1);
    EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
    fs::remove_all(run.out);
    fs::remove_all(fs::path(image).parent_path());
}

// overwritten_ntfs.img with its map damaged: a map that cannot be believed is taken as unreadable (the run says so
// once, with why), and a damaged total-sectors field in the boot sector no longer moves the map.
TEST(HeadlessOverwritten, AnNtfsMapThatCannotBeBelievedIsNotChecked) {
    constexpr uint64_t MFT = 16384, RECORD6 = MFT + 6 * 1024;
    constexpr uint64_t BITMAP_RUNS = 22848;  // record 6's $DATA mapping pairs: one cluster at 519
    constexpr uint64_t BITMAP = 519 * 4096;  // the $Bitmap: bytes 8 to 27 map clusters 64 to 223, photos in use
    constexpr uint64_t TOTAL_SECTORS = 0x28;
    std::vector<uint8_t> record0(1024), record6(1024);
    std::ifstream in(FixturePath("overwritten_ntfs.img"), std::ios::binary);
    in.seekg(MFT);
    in.read(reinterpret_cast<char*>(record0.data()), 1024);
    in.seekg(RECORD6);
    in.read(reinterpret_cast<char*>(record6.data()), 1024);
    ASSERT_TRUE(in);
    struct Case {
        const char* what;
        std::vector<FixturePoke> pokes;
        const char* cause;  // in the "Not checked" line; null: the map is read, as on the intact card
        HeadlessOptions options = {};
    };
    const Case cases[] = {
        {"a $Bitmap whose run is sparse",
         {{BITMAP_RUNS, {0x01, 0x01, 0x00, 0x00}, {0x21, 0x01, 0x07, 0x02}}},
         "its $Bitmap has sparse runs"},
        {"20 bytes of $Bitmap zeroed",
         {{BITMAP + 8, std::vector<uint8_t>(20, 0x00), std::vector<uint8_t>(20, 0xFF)}},
         "its $Bitmap marks cluster 64 of a file in use as free"},
        {"record 0 copied over record 6", {{RECORD6, record0, record6}}, "its MFT record 6 is not $Bitmap"},
        // Recover Partition takes the volume's size from its backup boot sector; the map was read in the primary's.
        {"total sectors 6096",
         {{TOTAL_SECTORS, {0xD0, 0x17}, {0xFF, 0x7F}}},
         nullptr,
         {.submode = SUBMODE_RECOVER_PARTITION}},
    };
    size_t damaged = 0;
    for (const ManifestEntry& e : LoadManifest("overwritten_ntfs.manifest")) damaged += e.deleted && !e.intact;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = PatchedFixture("overwritten_ntfs.img", c.pokes);
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), c.options)) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        if (c.cause) {
            EXPECT_EQ(row.failed, 0u);
            ASSERT_EQ(row.problemRows.size(), 1u);
            EXPECT_EQ(row.problemRows[0],
                      std::string("Not checked: the allocation map of the volume could not be read (") + c.cause +
                          "), so its deleted files were copied without a check that their "
                          "clusters are still free \n");
        } else {
            EXPECT_EQ(row.failed, damaged);
            EXPECT_EQ(OverwrittenRows(row), damaged);
        }
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

// A FILE record that fails its update-sequence check, or whose attributes break off before its data, is listed
// failed with its cause in every mode: never dropped without a word, nor written as an empty file.
TEST(HeadlessOverwritten, ADamagedRecordIsListedFailedWithItsCause) {
    struct Case {
        const char* image;
        uint64_t at;
        std::vector<uint8_t> bytes, before;
        const char* file;
        const char* cause;
    };
    const Case cases[] = {
        // The length of DSC_0007.JPG's $DATA attribute.
        {"overwritten_ntfs.img",
         91492,
         {0, 0, 0, 0},
         {0x48, 0, 0, 0},
         "DSC_0007.JPG",
         "(the file's MFT record is damaged: its attributes break off before its data)"},
        // The update-sequence count of Many/file_21.txt's 4,096-byte record: 9 strides, said to be 5.
        {"sector4k_disk.img", 1478662, {5, 0}, {9, 0}, "file_21.txt", "(the file's MFT record is damaged)"},
    };
    for (const Case& c : cases) {
        const std::string image = SparseCopyFixtureWithZeros(c.image, 0, 0);
        ASSERT_FALSE(image.empty());
        {
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            std::vector<uint8_t> was(c.before.size());
            f.seekg(std::streamoff(c.at));
            f.read(reinterpret_cast<char*>(was.data()), std::streamsize(was.size()));
            ASSERT_EQ(was, c.before) << c.image;
            f.seekp(std::streamoff(c.at));
            f.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
            ASSERT_TRUE(f) << c.image;
        }
        for (const ModeCase& mode : MODES) {
            SCOPED_TRACE(std::string(c.image) + " " + mode.name);
            HeadlessRun run;
            ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), mode.options)) << run.error;
            size_t rows = 0;
            for (const HeadlessRow& row : run.rows)
                for (const std::string& p : row.problemRows)
                    rows += p.find(std::string("/") + c.file + " Error " + c.cause) != std::string::npos;
            EXPECT_EQ(rows, 1u);
            for (const auto& f : fs::recursive_directory_iterator(run.out))
                EXPECT_NE(f.path().filename().string(), c.file) << f.path();
            fs::remove_all(run.out);
        }
        fs::remove_all(fs::path(image).parent_path());
    }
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
