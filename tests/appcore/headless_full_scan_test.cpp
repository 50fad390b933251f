// Full Scan as recover_image fullscan runs it: every whole disk swept over the range the (scripted) user picks,
// the files found by content under "according-to-type(HDD)", every result checked and recovered byte-identical:
// deleted pictures and Office 97-2003 documents (LibreOffice's layout) included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/core/headless.h"
#include "engine/records.h"
#include "platform/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::vector<std::string>> ManifestLines(const std::string& manifest) {
    std::vector<std::vector<std::string>> out;
    const std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath(manifest));
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(text, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        out.push_back(std::move(f));
    }
    return out;
}

// The files a Full Scan must recover byte-identical, as (name, SHA-256) pairs to match the recovered files by:
// carving.manifest names each by its start sector; a disk's own manifest lists its deleted files, matched by
// their extension (the pass names files by the type it recognised).
std::multimap<std::string, std::string> Expected(const std::string& image, bool bySector) {
    std::multimap<std::string, std::string> out;
    if (bySector) {
        for (const auto& f : ManifestLines("carving.manifest"))
            if (f.size() == 7 && f[0] == image) out.emplace(f[5], f[4]);
    } else {
        for (const auto& f : ManifestLines(image.substr(0, image.rfind('.')) + ".manifest"))
            if (f.size() == 5 && f[1] == "deleted" && f[4] == "intact")
                out.emplace(f[0].substr(f[0].rfind('.') + 1), f[3]);
    }
    return out;
}

struct FullScanCase {
    const char* image;
    bool bySector;       // matched by start sector (carving.manifest), else by extension (the disk's manifest)
    size_t atLeast;      // exact copies wanted; 0: every expected file
    const char* folder;  // a group folder that must be there
};

TEST(HeadlessFullScan, RecoversWhatTheSweepFindsByTypeByteIdentical) {
    const FullScanCase cases[] = {
        {"carve_ntfs.img", true, 25, "Photos,pictures,images jpg"},
        {"carve_fat32.img", true, 25, "Photos,pictures,images jpg"},
        // Deleted pictures and LibreOffice's doc, xls and ppt on NTFS and FAT32 (-s 2) partitions of one disk.
        {"fullscan_disk.img", false, 0, "Office97-2003 doc"},
    };
    for (const FullScanCase& c : cases) {
        SCOPED_TRACE(c.image);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(c.image)}), {.submode = SUBMODE_FULL_SCAN}))
            << run.error;
        ASSERT_EQ(run.rows.size(), 1u);  // the whole disk only
        EXPECT_EQ(run.rows[0].failed, 0u);
        EXPECT_EQ(run.rows[0].recovered, run.rows[0].found);
        EXPECT_EQ(run.ui.Count("range "), 1u);    // the range was asked through the port
        EXPECT_EQ(run.ui.Count("message "), 0u);  // a complete sweep says nothing
        const fs::path node = fs::path(run.out) / run.rows[0].label / "according-to-type(HDD)";
        ASSERT_TRUE(fs::exists(node));
        std::multimap<std::string, std::string> expected = Expected(c.image, c.bySector);
        ASSERT_FALSE(expected.empty());
        const size_t wanted = c.atLeast ? c.atLeast : expected.size();
        size_t exact = 0;
        for (const auto& e : fs::recursive_directory_iterator(node)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            const std::string key = c.bySector ? name.substr(0, name.find('.')) : name.substr(name.rfind('.') + 1);
            const std::string hash = Sha256OfFile(e.path());
            auto [from, to] = expected.equal_range(key);
            auto it = std::find_if(from, to, [&hash](const auto& kv) { return kv.second == hash; });
            if (it == to) continue;
            expected.erase(it);
            ++exact;
        }
        EXPECT_GE(exact, wanted);
        if (!c.atLeast) {
            for (const auto& [key, hash] : expected) ADD_FAILURE() << "no exact ." << key << " for " << hash;
        }
        EXPECT_TRUE(fs::exists(node / c.folder));
        fs::remove_all(run.out);
    }
}

}  // namespace

namespace {

// The files of the volumes a Full Scan found under the row's folder whose names start with prefix, by their path
// under "ROOT".
std::map<std::string, std::string> RecoveredUnder(const fs::path& row, const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (const auto& volume : fs::directory_iterator(row)) {
        if (volume.path().filename().string().rfind(prefix, 0) != 0) continue;
        const fs::path root = volume.path() / "ROOT";
        if (!fs::is_directory(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = Sha256OfFile(e.path());
    }
    return out;
}

struct LostVolumeCase {
    const char* name;
    const char* image;             // a fixture, or the one the zeroed sectors are cleared in
    std::vector<uint64_t> zeroed;  // 512-byte sectors cleared in a copy of it
    const char* manifest;          // the old volume's files
    const char* volume;            // the name its node starts with
    size_t exact;                  // its files that come back byte-identical, in place
    const char* prefix = "";       // of the manifest's paths that belong to the volume (taken off)
};

// mbr_disk.img holds ntfs.img at sector 2048 (81,919 sectors, its backup boot sector at 2048 + 81,919).
const LostVolumeCase LOST_VOLUME_CASES[] = {
    // All 1,538 files whose bytes are intact; the six fillers that later files overwrote cannot come back.
    {"ntfs primary boot zeroed", "mbr_disk.img", {2048}, "ntfs.manifest", "NTFS", 1538},
    {"ntfs both boots zeroed", "mbr_disk.img", {2048, 2048 + 81919}, "ntfs.manifest", "NTFS", 1538},
    // The same volume alone on its disk: no boot sector of any volume is left, the $MFT's records place it.
    {"ntfs alone, both boots zeroed", "ntfs.img", {0, 81919}, "ntfs.manifest", "NTFS", 1538},
    // The old NTFS rebuilt from its $MFT record: all 142 files.
    {"fat32 over ntfs", "ntfs_unformat_fat32.img", {}, "ntfs_unformat_fat32.manifest", "NTFS", 142},
    // The rebuilt FAT32 and exFAT volumes have no FAT: each file is read as one run from its first cluster, so
    // every file but the fragmented one comes back (28 of 29, 34 of 35); that one fails (the test below).
    {"ntfs over fat32", "lost_fat32_ntfs.img", {}, "lost_fat32_ntfs.manifest", "Fat32 ", 28},
    {"ntfs over exfat", "lost_exfat_ntfs.img", {}, "lost_exfat_ntfs.manifest", "Exfat ", 34},
    // Listings of several clusters: the later clusters open inside a set begun in the cluster before (LIST_A's lie
    // apart, LIST_B's follow its first one elsewhere), and LIST_A's first cluster lies next to LIST_B's. Each file
    // is listed in its own folder.
    {"ntfs over exfat, listings of several clusters",
     "lost_exfat_pieces.img",
     {},
     "lost_exfat_pieces.manifest",
     "Exfat ",
     350},
    // ntfs_end_disk.img without its table: the NTFS at 2048 has 128 KiB clusters, a boot byte of 0xF8 (2^8
    // sectors), not 248 sectors; all 803 of its files.
    {"ntfs of 128 KiB clusters", "ntfs_end_disk.img", {0}, "ntfs_end_disk.manifest", "NTFS", 803, "1/"},
};

TEST(HeadlessFullScan, RecoversTheFilesOfLostVolumesByteIdentical) {
    for (const LostVolumeCase& c : LOST_VOLUME_CASES) {
        SCOPED_TRACE(c.name);
        const std::string image = c.zeroed.empty() ? FixturePath(c.image) : CopyFixtureZeroing(c.image, c.zeroed);
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_FULL_SCAN})) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const std::map<std::string, std::string> recovered =
            RecoveredUnder(fs::path(run.out) / run.rows[0].label, c.volume);
        size_t exact = 0;
        std::vector<std::string> missing;
        for (ManifestEntry e : LoadManifest(c.manifest)) {
            if (e.path.rfind(c.prefix, 0) != 0) continue;
            e.path.erase(0, std::strlen(c.prefix));
            // A file whose folder's record now holds another file waits in the placeholder folder.
            auto it = recovered.find(e.path);
            if (it == recovered.end())
                it = recovered.find("Lost Files Scanned by Kavro recovery/" + fs::path(e.path).filename().string());
            if (it != recovered.end() && it->second == e.sha256)
                ++exact;
            else if (e.intact)
                missing.push_back(e.path);
        }
        EXPECT_EQ(exact, c.exact) << ::testing::PrintToString(missing);
        fs::remove_all(run.out);
        if (!c.zeroed.empty()) fs::remove_all(fs::path(image).parent_path());
    }
}

// The rebuilt FAT32 and exFAT volumes have no FAT, so Hole/fragmented.bin (FAT32: no flag says how its clusters
// lie; exFAT: its stream uses the FAT chain) is read as one run from its first cluster, and that run reaches the
// first cluster of Hole/keep_1.bin. The file fails with that cause, the clusters before it are kept aside, and
// nothing stands under its own name; every other file is counted recovered.
TEST(HeadlessFullScan, AFileOfALostVolumeWhoseOneRunReachesAnotherFileFailsWithItsCause) {
    const struct {
        const char* image;
        const char* volume;
        const char* cause;
    } cases[] = {
        // 1 KiB clusters: the 20 clusters of the deleted gap_1.bin it first filled, then keep_1.bin at 1419.
        {"lost_fat32_ntfs.img", "Fat32 ", "runs into cluster 1419 of another file or folder"},
        // 16 KiB clusters: three clusters from 146, then keep_1.bin at 149.
        {"lost_exfat_ntfs.img", "Exfat ", "runs into cluster 149 of another file or folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(c.image)}), {.submode = SUBMODE_FULL_SCAN}))
            << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        EXPECT_EQ(row.failed, 1u);
        EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed);
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        ASSERT_EQ(row.problemRows.size(), 1u);
        const std::string& line = row.problemRows[0];
        EXPECT_NE(line.find(std::string(c.volume) +
                            "/ROOT/Hole/fragmented.bin Error (read as one run from its first "
                            "cluster it " +
                            c.cause +
                            ": the lost volume's FAT, which held the order of its clusters, was not found), its "
                            "first "),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(" bytes kept as fragmented.bin.incomplete"), std::string::npos) << line;
        const std::map<std::string, std::string> recovered = RecoveredUnder(fs::path(run.out) / row.label, c.volume);
        EXPECT_FALSE(recovered.count("Hole/fragmented.bin"));
        EXPECT_TRUE(recovered.count("Hole/fragmented.bin.incomplete"));
        fs::remove_all(run.out);
    }
}

// exFAT volumes found by their boot sector whose FAT is zeroed (sectors 2048-2063), so nothing but the listings
// themselves says which clusters a folder's listing holds: the sweep keeps the later listing clusters that open
// inside a set, a run of clusters next to each other is cut where a folder's entry names its first cluster, and a
// set cut at a cluster's end joins the cluster whose opening completes its checksum. Every file comes back
// byte-identical; where two openings complete a cut set alike (exfat_gone_folders names its files the same in both
// folders) the later clusters stay orphan "Dir" folders. exfat_listing_cuts' live folders keep the clusters that
// follow their first: CHAINED's (a FAT chain) while each cluster end falls between two sets, REUSED's (contiguous by
// its entry) over the cluster a removed folder's entry names; X joins its second cluster and no more, as its size
// says, so Y's second cluster, whose sets end at the cluster's end, stays an orphan folder, live as the allocation
// bitmap has its cluster, with its 28 files. No file is written under a manifest name with other bytes.
TEST(HeadlessFullScan, AnExfatVolumeWithoutItsFatListsTheFilesOfEveryListingCluster) {
    const struct {
        const char* fixture;
        size_t identical;  // manifest files some written file matches
        size_t inPlace;    // of them, at their own path
    } cases[] = {{"exfat_gone_folders", 410, 60}, {"exfat_vendor_sets", 150, 150}, {"exfat_listing_cuts", 345, 317}};
    std::vector<uint64_t> fat;
    for (uint64_t s = 2048; s < 2064; ++s) fat.push_back(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string image = CopyFixtureZeroing(std::string(c.fixture) + ".img", fat);
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_FULL_SCAN})) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const std::map<std::string, std::string> recovered =
            RecoveredUnder(fs::path(run.out) / run.rows[0].label, "Exfat ");
        std::multimap<std::string, std::string> byName;  // file name -> the hashes the manifest gives it
        std::set<std::string> written;
        for (const auto& [path, hash] : recovered) written.insert(hash);
        size_t identical = 0, inPlace = 0;
        for (const ManifestEntry& e : LoadManifest(std::string(c.fixture) + ".manifest")) {
            byName.emplace(fs::path(e.path).filename().string(), e.sha256);
            identical += written.count(e.sha256);
            const auto it = recovered.find(e.path);
            inPlace += it != recovered.end() && it->second == e.sha256;
        }
        EXPECT_EQ(identical, c.identical);
        EXPECT_EQ(inPlace, c.inPlace);
        for (const auto& [path, hash] : recovered) {
            auto [from, to] = byName.equal_range(fs::path(path).filename().string());
            if (from != to)
                EXPECT_TRUE(std::any_of(from, to, [&](const auto& kv) { return kv.second == hash; })) << path;
        }
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

// A folder under the build tree for the images a test makes, empty; the test removes it.
fs::path MadeImageDir(const std::string& name) {
    const fs::path dir = fs::path(KAVRO_FIXTURE_DIR).parent_path() / "made-images" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Files of pseudo-random bytes in dir (one odd size, one of many clusters), by name with their SHA-256.
std::map<std::string, std::string> WriteRandomFiles(const fs::path& dir) {
    std::map<std::string, std::string> out;
    uint32_t x = 0x2545F491;
    for (const auto& [name, size] : {std::pair<const char*, size_t>{"r.bin", 30001}, {"s.bin", 700000}}) {
        std::vector<uint8_t> bytes(size);
        for (uint8_t& b : bytes) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = uint8_t(x >> 24);
        }
        if (!WriteWholeFile((dir / name).string(), bytes)) return {};
        out[name] = Sha256Hex(bytes.data(), bytes.size());
    }
    return out;
}

// A 40 MiB FAT32 volume (512-byte clusters) made by mkfs.vfat, with the files copied into its root by mcopy:
// no folder of it holds a "." entry. Empty on failure.
std::string MakeRootOnlyFat32(const fs::path& dir, const std::map<std::string, std::string>& files) {
    const fs::path image = dir / "fat32.img";
    std::string names;
    for (const auto& f : files) names += " '" + (dir / f.first).string() + "'";
    std::FILE* out = std::fopen(image.c_str(), "wb");
    if (!out) return {};
    const bool sized = ftruncate(fileno(out), 40 << 20) == 0;
    std::fclose(out);
    if (!sized || std::system(("mkfs.vfat -F 32 -s 1 '" + image.string() + "' >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i '" + image.string() + "'" + names + " :: 2>/dev/null").c_str()) != 0)
        return {};
    return image.string();
}

// A sparse disk of `bytes` whose MBR has one partition of `type` at byte `at`, holding the volume image.
std::string MakeMbrDisk(const fs::path& dir, const std::string& volume, uint8_t type, uint64_t at, uint64_t bytes) {
    const std::vector<uint8_t> v = ReadWholeFile(volume);
    const std::string disk = (dir / "disk.img").string();
    return !v.empty() && WriteSparseDisk(disk, v, at, bytes, type) ? disk : std::string();
}

// A live volume whose files all lie in its root: the sweep meets its boot sector but no directory cluster with a
// "." entry (nor, on exFAT, one it can place). The volume is listed by its boot sector and its own FAT, as Undelete
// lists it, and its files come back byte-identical: bare, at 5 GiB on a disk (sector numbers past 32 bits of
// bytes), or placed by its backup boot sector when the first one is gone. With every copy of its FAT zeroed, what
// else of it stands where its boot sector says (FAT32: its FSInfo sector and a root folder of directory entries;
// exFAT: the allocation bitmap its root folder names) lists it, each file read from its first cluster on; its first
// boot sector gone as well, its backup boot sector places it where those stand, bare or at 5 GiB.
TEST(HeadlessFullScan, ListsALiveVolumeWhoseFilesAllLieInItsRoot) {
    if (std::system("command -v mkfs.vfat >/dev/null && command -v mcopy >/dev/null") != 0)
        GTEST_SKIP() << "mkfs.vfat and mcopy are needed";
    constexpr uint64_t FIVE_GIB = 5ull << 30;
    const struct {
        const char* name;
        const char* fixture;      // the volume: a fixture with its manifest, or null for a FAT32 made here
        const char* volume;       // the name its node starts with
        uint64_t at;              // where on a disk of an MBR it lies; 0: the bare volume is the image
        bool bootZeroed;          // its first sector cleared: its backup boot sector (FAT32 6, exFAT 12) places it
        bool fatsZeroed = false;  // every copy of its FAT cleared
    } cases[] = {
        {"fat32 bare", nullptr, "Fat32 ", 0, false},
        {"fat32 at 5 GiB", nullptr, "Fat32 ", FIVE_GIB, false},
        {"fat32 primary boot zeroed", nullptr, "Fat32 ", 0, true},
        {"fat32 both fats zeroed", nullptr, "Fat32 ", 0, false, true},
        {"fat32 at 5 GiB, both fats zeroed", nullptr, "Fat32 ", FIVE_GIB, false, true},
        {"exfat bare", "exfat_root.img", "Exfat ", 0, false},
        {"exfat at 5 GiB", "exfat_root.img", "Exfat ", FIVE_GIB, false},
        {"exfat primary boot zeroed", "exfat_root.img", "Exfat ", 0, true},
        {"exfat fat zeroed", "exfat_root.img", "Exfat ", 0, false, true},
        {"fat32 primary boot and both fats zeroed", nullptr, "Fat32 ", 0, true, true},
        {"fat32 at 5 GiB, primary boot and both fats zeroed", nullptr, "Fat32 ", FIVE_GIB, true, true},
        {"exfat primary boot and fat zeroed", "exfat_root.img", "Exfat ", 0, true, true},
        {"exfat at 5 GiB, primary boot and fat zeroed", "exfat_root.img", "Exfat ", FIVE_GIB, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = MadeImageDir("root-only");
        std::map<std::string, std::string> files;
        std::string volume;
        if (c.fixture) {
            volume = FixturePath(c.fixture);
            const std::string f(c.fixture);
            for (const ManifestEntry& e : LoadManifest(f.substr(0, f.rfind('.')) + ".manifest"))
                files[e.path] = e.sha256;
        } else {
            files = WriteRandomFiles(dir);
            volume = MakeRootOnlyFat32(dir, files);
        }
        ASSERT_FALSE(volume.empty());
        ASSERT_FALSE(files.empty());
        if (c.bootZeroed || c.fatsZeroed) {
            std::vector<uint8_t> bytes = ReadWholeFile(volume);
            ASSERT_GT(bytes.size(), 512u);
            // The FATs: FAT32's after its reserved sectors, FATSz32 sectors each; exFAT's at its FAT offset.
            const uint8_t* boot = bytes.data();
            const bool exfat = std::memcmp(boot + 3, "EXFAT   ", 8) == 0;
            const uint64_t fatAt = exfat ? Le32(boot + 80) : Le16(boot + 14);
            const uint64_t fatSectors = (exfat ? Le32(boot + 84) : Le32(boot + 36)) * (exfat ? boot[110] : boot[16]);
            ASSERT_LE((fatAt + fatSectors) * 512, bytes.size());
            if (c.fatsZeroed) std::fill_n(bytes.begin() + ptrdiff_t(fatAt * 512), fatSectors * 512, 0);
            if (c.bootZeroed) std::fill_n(bytes.begin(), 512, 0);
            volume = (dir / "zeroed.img").string();
            ASSERT_TRUE(WriteWholeFile(volume, bytes));
        }
        const std::string image =
            c.at ? MakeMbrDisk(dir, volume, c.fixture ? 0x07 : 0x0C, c.at, c.at + fs::file_size(volume) + (1 << 20))
                 : volume;
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_FULL_SCAN})) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        EXPECT_EQ(run.rows[0].failed, 0u);
        const std::map<std::string, std::string> recovered =
            RecoveredUnder(fs::path(run.out) / run.rows[0].label, c.volume);
        size_t volumes = 0;  // the backup boot sector makes no second one
        for (const auto& d : fs::directory_iterator(fs::path(run.out) / run.rows[0].label))
            volumes += d.path().filename().string().rfind(c.volume, 0) == 0;
        EXPECT_EQ(volumes, 1u);
        for (const auto& [path, hash] : files) {
            const auto it = recovered.find(path);
            EXPECT_TRUE(it != recovered.end() && it->second == hash) << path;
        }
        fs::remove_all(run.out);
        fs::remove_all(dir);
    }
}

// exfat_gone_folders.img: two folders of 200 files removed with rm -rf, their listings' later clusters free and
// unchained; exfat_vendor_sets.img: the same with 70 files a folder whose sets carry vendor entries, cut at each
// listing cluster's end in another place (after the file entry, the stream, a name entry, the names, a vendor entry).
// The bare volume's backup boot sector (its sector 12) is that volume's, not a second one; the volume's allocation
// bitmap is read, so its deleted files are checked against it; every file of the manifest comes back byte-identical
// under its whole name, as Undelete brings it back (a name whose entries run on into a later, unchained cluster of the
// listing included); and no file is written twice, or under a name of the manifest with other bytes.
TEST(HeadlessFullScan, AnExfatVolumeWithRemovedFoldersComesBackAsUndeleteReadsIt) {
    for (const auto& [fixture, files] : {std::pair<std::string, size_t>{"exfat_gone_folders", 410},
                                         std::pair<std::string, size_t>{"exfat_vendor_sets", 150}}) {
        SCOPED_TRACE(fixture);
        const std::string manifest = fixture + ".manifest";
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(fixture + ".img")}), {.submode = SUBMODE_FULL_SCAN}))
            << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        EXPECT_EQ(row.failed, 0u);
        for (const std::string& line : row.problemRows) EXPECT_EQ(line.find("Not checked"), std::string::npos) << line;
        std::map<std::string, std::string> byPath;  // manifest path: hash
        std::set<std::string> names;
        for (const ManifestEntry& e : LoadManifest(manifest)) {
            byPath[e.path] = e.sha256;
            names.insert(fs::path(e.path).filename().string());
        }
        std::set<std::string> hashes;
        std::set<std::string> named;  // the manifest paths a file written under that name matched
        size_t wrong = 0;
        for (const auto& volume : fs::directory_iterator(fs::path(run.out) / row.label)) {
            if (volume.path().filename().string().rfind("Exfat ", 0) != 0) continue;
            const fs::path root = volume.path() / "ROOT";
            ASSERT_TRUE(fs::is_directory(root));
            EXPECT_EQ(MissingByName(manifest, root.string()), std::vector<std::string>());
            for (const auto& f : fs::recursive_directory_iterator(root)) {
                if (!f.is_regular_file()) continue;
                const std::string path = fs::relative(f.path(), root).string(), hash = Sha256OfFile(f.path());
                hashes.insert(hash);
                // A name taken twice in one folder is written as "(n)name".
                std::string name = f.path().filename().string();
                if (name[0] == '(' && name.find(')') != std::string::npos) name.erase(0, name.find(')') + 1);
                if (!names.count(name)) continue;  // the volume's own files ("Bit Map File")
                // In the manifest's folder, or in a "Dir n" folder of a removed listing: the bytes of that name's file.
                std::string match;
                for (const auto& [p, h] : byPath)
                    if (h == hash && fs::path(p).filename() == name && (p == path || path.rfind("DIR ", 0) == 0))
                        match = p;
                if (match.empty() || !named.insert(match).second) {
                    ++wrong;
                    ADD_FAILURE() << path << ": not the manifest's file of that name, or written twice";
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
        const ManifestCheck check = CheckRecovered(manifest, hashes);
        EXPECT_EQ(check.expected, files);
        EXPECT_EQ(check.missing, std::vector<std::string>());
        fs::remove_all(run.out);
    }
}

// A copy of an exFAT fixture whose allocation bitmap is gone: the clusters its root folder's bitmap entry names,
// zeroed. Empty on failure.
std::string CopyWithBitmapZeroed(const std::string& fixture) {
    const std::string copy = CopyFixtureToTemp(fixture);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> boot(512);
    if (copy.empty() || !f.read(reinterpret_cast<char*>(boot.data()), 512)) return "";
    const uint64_t bps = uint64_t(1) << boot[0x6C], clusterBytes = bps << boot[0x6D];
    const auto at = [&](uint64_t c) { return Le32(&boot[0x58]) * bps + (c - 2) * clusterBytes; };
    std::vector<uint8_t> root(clusterBytes);
    f.seekg(std::streamoff(at(Le32(&boot[0x60]))));
    if (!f.read(reinterpret_cast<char*>(root.data()), std::streamsize(root.size()))) return "";
    for (size_t e = 0; e + 32 <= root.size(); e += 32) {
        if (root[e] != 0x81) continue;
        const uint64_t bytes = Le64(&root[e + 24]);
        const std::vector<char> zeros((bytes + clusterBytes - 1) / clusterBytes * clusterBytes, 0);
        f.seekp(std::streamoff(at(Le32(&root[e + 20]))));
        f.write(zeros.data(), std::streamsize(zeros.size()));
        return f ? copy : "";
    }
    return "";
}

// The exFAT volumes above, and two cards whose deleted files' clusters other files took (by live files, and by
// deleted ones written later), with their allocation bitmaps gone. The volume's boot sector, FAT, root folder and
// up-case table still read as one volume, so Full Scan walks it as Undelete does: every file the bitmap was not
// needed for comes back byte-identical under its whole name (the removed folders' files included), and a deleted
// file whose clusters a live file or a later deleted one holds is failed as overwritten, as with the bitmap, never
// written under its name with other bytes.
TEST(HeadlessFullScan, AnExfatVolumeWhoseBitmapIsGoneLosesNoFileAndPassesNoneOff) {
    const std::pair<std::string, size_t> cases[] = {
        {"exfat_gone_folders", 410}, {"exfat_vendor_sets", 150}, {"taken_twice_exfat", 284}, {"overwritten_exfat", 20}};
    for (const auto& [fixture, files] : cases) {
        SCOPED_TRACE(fixture);
        const std::string manifest = fixture + ".manifest", image = CopyWithBitmapZeroed(fixture + ".img");
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_FULL_SCAN})) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        std::multimap<std::string, std::string> byName;  // manifest file name: hash
        size_t damaged = 0;
        for (const ManifestEntry& e : LoadManifest(manifest)) {
            byName.emplace(fs::path(e.path).filename().string(), e.sha256);
            damaged += e.deleted && !e.intact;
        }
        EXPECT_EQ(OverwrittenRows(row), damaged);
        std::set<std::string> hashes;
        size_t volumes = 0;
        for (const auto& volume : fs::directory_iterator(fs::path(run.out) / row.label)) {
            if (volume.path().filename().string().rfind("Exfat ", 0) != 0) continue;
            ++volumes;
            EXPECT_EQ(MissingByName(manifest, (volume.path() / "ROOT").string()), std::vector<std::string>());
            for (const auto& f : fs::recursive_directory_iterator(volume.path())) {
                if (!f.is_regular_file()) continue;
                const std::string hash = Sha256OfFile(f.path());
                hashes.insert(hash);
                std::string name = f.path().filename().string();
                if (name[0] == '(' && name.find(')') != std::string::npos) name.erase(0, name.find(')') + 1);
                const auto [from, to] = byName.equal_range(name);
                EXPECT_TRUE(from == to || std::any_of(from, to, [&](const auto& e) { return e.second == hash; }))
                    << f.path() << " holds other bytes than the file of its name";
            }
        }
        EXPECT_EQ(volumes, 1u);
        const ManifestCheck check = CheckRecovered(manifest, hashes);
        EXPECT_EQ(check.expected, files);
        EXPECT_EQ(check.expected - check.missing.size(), files);
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

// A disk of zeros: a complete sweep that finds nothing says so, and the run ends with status 1.
TEST(HeadlessFullScan, ASweepThatFindsNothingSaysSoAndFails) {
    const std::string image = MakeDiskImage(8 << 20, {});
    ASSERT_FALSE(image.empty());
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_FULL_SCAN})) << run.error;
    run.ExpectOneIncompleteRow(
        "Full Scan found no file: the range holds no volume Kavro reads and no file it recognises by its content.");
    EXPECT_EQ(run.rows[0].found, 0u);
    fs::remove_all(run.out);
    fs::remove_all(fs::path(image).parent_path());
}

}  // namespace
