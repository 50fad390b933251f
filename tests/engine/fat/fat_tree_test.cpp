// The FAT32 and exFAT trees of the fixture images against their manifests, and every recoverable file's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "engine/exfat/entry_set.h"
#include "engine/exfat/exfat_file.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/fat/fat32_file.h"
#include "engine/fat/fat32_tree.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/sector_runs.h"
#include "engine/volume/cluster_map.h"
#include "tests/engine/fat/fixture_volume.h"

namespace {

std::vector<std::string> ManifestHeader(const std::string& name) {
    const auto bytes = ReadWholeFile(FixtureSourcePath(name));
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t b : bytes) {
        if (b == '\n') {
            if (line.rfind("#", 0) == 0) lines.push_back(line);
            line.clear();
        } else {
            line.push_back(char(b));
        }
    }
    return lines;
}

bool IsFat(uint8_t fs) {
    return fs != FS_EXFAT;
}

int64_t Build(FixtureTree& t, uint8_t fs) {
    return IsFat(fs) ? BuildFat32Tree(t.ctx, t.slot, t.tree, t.root, t.rootNode)
                     : BuildExfatTree(t.ctx, t.slot, t.tree, t.root, t.rootNode);
}

WriteOutcome Recover(FixtureTree& t, uint8_t fs, const FileRecord& rec, OutputFile& out, const OutputDir& dir,
                     const FileDataHooks& hooks = {}) {
    return IsFat(fs) ? RecoverFat32File(t.ctx, out, dir, rec, hooks) : RecoverExfatFile(t.ctx, out, dir, rec, hooks);
}

// Where a manifest path is listed.
std::string ExpectedPath(const std::string& image, const std::string& path,
                         const std::map<std::string, std::string>& shownAs, uint64_t orphanCluster) {
    std::string p = path;
    if (auto it = shownAs.find(path); it != shownAs.end()) p = p.substr(0, p.rfind('/') + 1) + it->second;
    if (image == "exfat.img") {
        // The orphan's entry was overwritten: its cluster is listed as "DIR n" under the root.
        const std::string orphan = "OrphanParent/Orphaned/";
        if (p.rfind(orphan, 0) == 0) p = "DIR " + std::to_string(orphanCluster) + "/" + p.substr(orphan.size());
        return p;
    }
    // FAT32: a deleted folder is listed but not walked; the orphan pass finds its directory cluster and merges it
    // into the folder's entry. A folder right below the root names the root as cluster 0 in its "..": it keeps its
    // name there too.
    return p;
}

struct ImageCase {
    const char* image;
    uint8_t fs;
    const char* manifest;
};

class TreeMatchesManifest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(TreeMatchesManifest, ListingAndRecoveredBytes) {
    const ImageCase& c = GetParam();
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath(c.image), c.fs));
    ASSERT_EQ(Build(t, c.fs), 0);

    std::map<std::string, std::string> shownAs;
    uint64_t orphanCluster = 0;
    const std::regex shows(R"(#\s+(.+) shows as (.+))"), orphan(R"(starts at cluster (\d+))");
    for (const std::string& line : ManifestHeader(c.manifest)) {
        std::smatch m;
        if (std::regex_search(line, m, shows)) shownAs[m[1]] = m[2];
        if (std::regex_search(line, m, orphan)) orphanCluster = std::stoull(m[1]);
    }

    std::map<std::string, FixtureTree::Listed> listed;
    size_t pseudo = 0;
    for (const auto& f : t.Files()) {
        listed.emplace(f.path, f);
        pseudo += f.path == "Bit Map File" || f.path == "CHAR Map File";
    }
    EXPECT_EQ(listed.count("VOLUME"), 0u);  // the exFAT volume label is not listed
    if (!IsFat(c.fs)) {
        EXPECT_EQ(pseudo, 2u);
    }

    const std::string out = MakeTempDir();
    auto dir = OutputDir::Open(out);
    ASSERT_TRUE(dir);
    size_t expectedFiles = 0, recovered = 0;
    for (const ManifestEntry& e : LoadManifest(c.manifest)) {
        // Names exactly as the disk shows them: 8.3 names without padding and with their case bits.
        const std::string where = ExpectedPath(c.image, e.path, shownAs, orphanCluster);
        auto it = listed.find(where);
        if (e.size == 0) {
            EXPECT_EQ(it, listed.end()) << "empty files are not listed: " << e.path;
            continue;
        }
        ++expectedFiles;
        ASSERT_NE(it, listed.end()) << e.path << " expected at " << where;
        const FileRecord& rec = *it->second.record;
        EXPECT_EQ(rec.size, e.size) << e.path;
        EXPECT_EQ(rec.state, e.deleted ? STATE_DELETED_FILE : STATE_LIVE) << e.path;
        if (e.deleted && !e.intact) continue;

        const std::string name = "f" + std::to_string(recovered++);
        OutputFile file = dir->CreateNew(name);
        ASSERT_TRUE(file.IsOpen());
        // The entries of a renamed file's old name still name its clusters, which the live new name holds: they
        // belong to another file now, and the copy says so (the bytes happen to be the same).
        if (e.deleted && e.path.rfind("Renamed/", 0) == 0) {
            EXPECT_EQ(Recover(t, c.fs, rec, file, *dir), WriteOutcome::OVERWRITTEN) << e.path;
            EXPECT_EQ(file.Failure(), "(overwritten: 1 of its 1 clusters now belong to other files)");
            ASSERT_TRUE(file.Close());
            continue;
        }
        EXPECT_EQ(Recover(t, c.fs, rec, file, *dir), WriteOutcome::COMPLETE) << e.path;
        ASSERT_TRUE(file.Close());
        EXPECT_EQ(Sha256OfFile(out + "/" + name), e.sha256) << e.path;
    }
    // Nothing else is listed: no stale names, no pseudo-files beyond the two, no entry listed twice.
    EXPECT_EQ(listed.size(), expectedFiles + pseudo);
    EXPECT_GE(recovered, 10u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TreeMatchesManifest,
                         ::testing::Values(ImageCase{"fat32.img", FS_FAT32, "fat32.manifest"},
                                           ImageCase{"fat32_cand.img", FS_FAT32, "fat32_cand.manifest"},
                                           ImageCase{"fat32_4k.img", FS_FAT32, "fat32_4k.manifest"},
                                           ImageCase{"exfat.img", FS_EXFAT, "exfat.manifest"}),
                         [](const auto& info) {
                             std::string n = info.param.image;
                             return n.substr(0, n.find('.'));
                         });

TEST(FatTree, ExactSizesAndPartialLastClusters) {
    // exFAT, 512-byte sectors, 4 KiB clusters: two whole clusters and the four sectors of the third that hold
    // the last 1,808 bytes.
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("exfat.img"), FS_EXFAT));
    ASSERT_EQ(BuildExfatTree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
    ListedFile rec;
    for (const auto& f : t.Files())
        if (f.path == "Data/exactly_10000.bin") rec = f.record;
    ASSERT_TRUE(rec);
    std::vector<uint8_t> bytes(10000);
    const uint64_t before = t.dev->BytesRead();
    ASSERT_EQ(ReadExfatFile(t.ctx, bytes.data(), READ_BYTES, *rec), 0u);
    EXPECT_EQ(t.dev->BytesRead() - before, 2 * 4096u + 4 * 512u);
    for (const ManifestEntry& e : LoadManifest("exfat.manifest"))
        if (e.path == "Data/exactly_10000.bin") {
            EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), e.sha256);
        }

    // The sector list of the same file: 20 sectors, the first 8 those of its first cluster.
    SectorRuns sectors;
    ASSERT_EQ(ReadExfatFile(t.ctx, &sectors, READ_SECTOR_LIST, *rec), 0u);
    EXPECT_EQ(sectors.Size(), 20u);
    EXPECT_EQ(sectors.At(0), ExfatClusterToLba(t.ctx, t.slot, rec->start));
    EXPECT_EQ(sectors.At(7), sectors.At(0) + 7);

    // FAT32 on 4 KiB sectors and clusters: exactly 10,000 bytes written.
    FixtureTree k;
    ASSERT_TRUE(k.Open(FixturePath("fat32_4k.img"), FS_FAT32));
    ASSERT_EQ(BuildFat32Tree(k.ctx, k.slot, k.tree, k.root, k.rootNode), 0);
    for (const auto& f : k.Files()) {
        if (f.path != "exactly_10000.bin") continue;
        const std::string out = MakeTempDir();
        auto dir = OutputDir::Open(out);
        OutputFile file = dir->CreateNew("x");
        ASSERT_EQ(RecoverFat32File(k.ctx, file, *dir, *f.record), WriteOutcome::COMPLETE);
        file.Close();
        EXPECT_EQ(ReadWholeFile(out + "/x").size(), 10000u);
        return;
    }
    FAIL() << "exactly_10000.bin not listed";
}

// Patches a copy of an image so that a folder's entry for one subfolder names an ancestor's cluster instead.
TEST(FatTree, AnEntryPointingAtAnAncestorDoesNotLoop) {
    for (const ImageCase& c : {ImageCase{"fat32.img", FS_FAT32, ""}, ImageCase{"exfat.img", FS_EXFAT, ""}}) {
        FixtureTree first;
        ASSERT_TRUE(first.Open(FixturePath(c.image), c.fs));
        ASSERT_EQ(Build(first, c.fs), 0);
        const auto folders = first.Folders();
        const std::string l2 = IsFat(c.fs) ? "Nested/Level1/Level2" : "Nested/Level 1/Level 2";
        const FileRecord nested = *first.tree.Record(folders.at("Nested"));
        const FileRecord level2 = *first.tree.Record(folders.at(l2));
        const FileRecord level3 = *first.tree.Record(folders.at(l2 + (IsFat(c.fs) ? "/Level3" : "/Level 3")));
        const size_t filesBefore = first.Files().size();

        const std::string copy = CopyFixtureToTemp(c.image);
        auto image = ReadWholeFile(copy);
        const uint64_t lba = IsFat(c.fs) ? Fat32ClusterToLba(first.ctx, first.slot, level2.start)
                                         : ExfatClusterToLba(first.ctx, first.slot, level2.start);
        bool patched = false;
        for (size_t off = lba * 512; off < lba * 512 + 4096 && !patched; off += 32) {
            uint8_t* e = &image[off];
            if (IsFat(c.fs) && e[11] == 0x10 && ((uint32_t(Le16(e + 20)) << 16) | Le16(e + 26)) == level3.start) {
                PutLe16(e + 20, uint16_t(nested.start >> 16));
                PutLe16(e + 26, uint16_t(nested.start));
                patched = true;
            }
            if (!IsFat(c.fs) && e[0] == 0xC0 && Le32(e + 20) == level3.start) {
                PutLe32(e + 20, uint32_t(nested.start));
                patched = true;
            }
        }
        ASSERT_TRUE(patched) << c.image;
        ASSERT_TRUE(WriteWholeFile(copy, image));

        FixtureTree t;
        ASSERT_TRUE(t.Open(copy, c.fs));
        ASSERT_EQ(Build(t, c.fs), 0);
        // Nothing repeats. FAT32: Level 3's directory, which no entry names any more, still has its FAT chain, so
        // it is no orphan candidate and its file is gone. exFAT: its entry is zero in the FAT (contiguous), so
        // the orphan pass finds it and lists it as "DIR n" under the root.
        const size_t files = t.Files().size();
        if (IsFat(c.fs)) {
            EXPECT_EQ(files, filesBefore - 1);
        } else {
            EXPECT_EQ(files, filesBefore);
            EXPECT_EQ(t.Folders().count("DIR " + std::to_string(level3.start)), 1u);
        }
        const auto after = t.Folders();
        if (IsFat(c.fs)) {
            EXPECT_EQ(after.count(l2 + "/Level3"), 0u);  // its cluster already has an item: not listed
        } else {
            // exFAT lists the entry but does not walk it.
            ASSERT_EQ(after.count(l2 + "/Level 3"), 1u);
            EXPECT_EQ(t.tree.ChildCount(after.at(l2 + "/Level 3")), 0u);
        }
    }
}

// The root's FAT entry points at the root itself (FAT[2] = 2 in every FAT copy): a loop is a chain that ends there,
// so the root's cluster is read once and no entry of it is listed twice.
TEST(FatTree, ARootChainThatLoopsIsReadOnce) {
    for (const ImageCase& c : {ImageCase{"fat32.img", FS_FAT32, ""}, ImageCase{"exfat.img", FS_EXFAT, ""}}) {
        const std::string copy = CopyFixtureToTemp(c.image);
        auto image = ReadWholeFile(copy);
        const uint8_t* boot = image.data();
        uint64_t root, fatStart, fatBytes, fats;
        if (IsFat(c.fs)) {
            root = ReadLe(boot, FAT32_ROOT_CLUSTER);
            fatStart = uint64_t(ReadLe(boot, BPB_RESERVED_SECTORS)) * 512;
            fatBytes = uint64_t(ReadLe(boot, FAT32_FAT_SIZE)) * 512;
            fats = ReadLe(boot, BPB_FAT_COUNT);
        } else {
            root = ReadLe(boot, EXFAT_ROOT_CLUSTER);
            fatStart = uint64_t(ReadLe(boot, EXFAT_FAT_OFFSET)) * 512;
            fatBytes = uint64_t(ReadLe(boot, EXFAT_FAT_LENGTH)) * 512;
            fats = ReadLe(boot, EXFAT_NUMBER_OF_FATS);
        }
        for (uint64_t k = 0; k < fats; ++k) PutLe32(&image[fatStart + k * fatBytes + root * 4], uint32_t(root));
        ASSERT_TRUE(WriteWholeFile(copy, image));

        FixtureTree t;
        ASSERT_TRUE(t.Open(copy, c.fs));
        EXPECT_LE(t.root.size, 4096u) << c.image;
        ASSERT_EQ(Build(t, c.fs), 0);
        std::map<std::string, int> seen;
        for (const auto& f : t.Files()) ++seen[f.path];
        ASSERT_FALSE(seen.empty()) << c.image;
        for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << c.image << ": " << path;
        EXPECT_LT(t.Files().size(), 2000u) << c.image;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RUNS_UNDER_SANITIZER = true;
#else
constexpr bool RUNS_UNDER_SANITIZER = false;
#endif

// A 5 GiB exFAT video and a FAT32 file of exactly 0xFFFFFFFF bytes (sparse images: zeros with a stamp at every
// MiB). The writer copies the whole size (into /dev/null: 9 GiB are not written to the test's disk) and says
// complete; the sector list covers the whole file, in one run, with every stamp in its place.
TEST(FatTree, FilesOf4GiBAndMoreAreCopiedWhole) {
    const struct {
        const char* image;
        uint8_t fs;
        const char* path;
        const char* tag;
        uint64_t size;
    } cases[] = {
        {"exfat_5g.img", FS_EXFAT, "DCIM/clip.mp4", "exfat", 5ull << 30},
        {"fat32_4g.img", FS_FAT32, "BIG.BIN", "fat32", 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        FixtureTree t;
        ASSERT_TRUE(t.Open(FixturePath(c.image), c.fs)) << c.image;
        ASSERT_EQ(Build(t, c.fs), 0);
        ListedFile rec;
        for (const auto& f : t.Files())
            if (strcasecmp(f.path.c_str(), c.path) == 0) rec = f.record;
        ASSERT_TRUE(rec) << c.image;
        ASSERT_EQ(rec->size, c.size);

        // The whole copy pushes over 9 GiB through the writer: minutes under the sanitizers, so it runs in the
        // plain build only; the sector list below is checked in both.
        if (!RUNS_UNDER_SANITIZER) {
            OutputDir dir = *OutputDir::Open(MakeTempDir());
            OutputFile sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            FileDataHooks hooks;
            hooks.freeSpace = [](const OutputDir&) { return std::optional<uint64_t>(1ull << 40); };
            EXPECT_EQ(Recover(t, c.fs, *rec, sink, dir, hooks), WriteOutcome::COMPLETE) << c.image;
        }

        const uint64_t entries = (c.size + 511) / 512;
        SectorRuns list;
        const uint64_t rc = IsFat(c.fs) ? ReadFat32File(t.ctx, &list, READ_SECTOR_LIST, *rec)
                                        : ReadExfatFile(t.ctx, &list, READ_SECTOR_LIST, *rec);
        ASSERT_EQ(rc, 0u) << c.image;
        // Both files lie in one run of clusters: the list is that one run, and the first sector of every MiB holds
        // that MiB's stamp (the rest of the image's run is zeros).
        ASSERT_EQ(list.Runs().size(), 1u) << c.image;
        EXPECT_EQ(list.Size(), entries) << c.image;
        uint64_t mismatches = 0;
        std::vector<uint8_t> sector(512), expected(512);
        for (uint64_t k = 0; k * 2048 < entries; ++k) {
            const uint64_t at = list.At(k * 2048);
            ASSERT_EQ(ReadSectorList(&t.ctx, sector.data(), 512, 1, &at, t.ctx.g_devices[t.slot], 0), SECTOR_LIST_OK);
            std::fill(expected.begin(), expected.end(), 0);
            std::fill_n(expected.begin(), 32, uint8_t('\n'));
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "KAVRO-HUGE %s %010llu\n", c.tag, (unsigned long long)k);
            std::memcpy(expected.data(), stamp, std::strlen(stamp));
            mismatches += sector != expected;
        }
        EXPECT_EQ(mismatches, 0u) << c.image;
    }
}

TEST(FatTree, AnUnreadableDirectoryIsListedEmptyAndTheRestIsFound) {
    for (const ImageCase& c : {ImageCase{"fat32.img", FS_FAT32, ""}, ImageCase{"exfat.img", FS_EXFAT, ""}}) {
        FixtureTree first;
        ASSERT_TRUE(first.Open(FixturePath(c.image), c.fs));
        ASSERT_EQ(Build(first, c.fs), 0);
        const std::string l1 = IsFat(c.fs) ? "Nested/Level1" : "Nested/Level 1";
        const FileRecord level1 = *first.tree.Record(first.Folders().at(l1));
        const uint64_t lba = IsFat(c.fs) ? Fat32ClusterToLba(first.ctx, first.slot, level1.start)
                                         : ExfatClusterToLba(first.ctx, first.slot, level1.start);
        size_t underLevel1 = 0;
        for (const auto& f : first.Files()) underLevel1 += f.path.rfind(l1 + "/", 0) == 0;
        ASSERT_EQ(underLevel1, 3u);

        FixtureTree t;
        ASSERT_TRUE(t.Open(FixturePath(c.image), c.fs));
        t.dev->InjectReadError(lba * 512, 512);
        ASSERT_EQ(Build(t, c.fs), 0);
        const auto folders = t.Folders();
        ASSERT_EQ(folders.count(l1), 1u) << c.image;
        EXPECT_EQ(t.tree.ChildCount(folders.at(l1)), 0u);
        EXPECT_EQ(t.tree.FileCount(folders.at(l1)), 0u);
        // FAT32 loses what lies below (Level2 keeps its chain, so it is no orphan candidate); exFAT finds Level 2
        // again through the orphan pass and loses only the file of Level 1 itself.
        if (IsFat(c.fs)) {
            EXPECT_EQ(t.Files().size(), first.Files().size() - underLevel1);
        } else {
            EXPECT_EQ(t.Files().size(), first.Files().size() - 1);
            const FileRecord level2 = *first.tree.Record(first.Folders().at(l1 + "/Level 2"));
            EXPECT_EQ(folders.count("DIR " + std::to_string(level2.start) + "/Level 3"), 1u);
        }
    }
}

TEST(FatTree, AStopKeepsWhatWasFound) {
    // Stopped before the first entry: the root and "LOST FILES" stay, the build still reports a walk.
    FixtureTree early;
    ASSERT_TRUE(early.Open(FixturePath("fat32.img"), FS_FAT32));
    early.ctx.g_scanState = WORKER_STOP;
    ASSERT_EQ(BuildFat32Tree(early.ctx, early.slot, early.tree, early.root, early.rootNode), 0);
    EXPECT_EQ(early.Folders().size(), 1u);
    EXPECT_EQ(early.Folders().count("LOST FILES"), 1u);

    // Stopped while walking: whatever was found stays, consistent.
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("exfat.img"), FS_EXFAT));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done && t.ctx.g_foundCount.load() < 40) std::this_thread::yield();
        t.ctx.RequestScanStop();
    });
    EXPECT_EQ(BuildExfatTree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
    done = true;
    stopper.join();
    EXPECT_GE(t.ctx.g_foundCount.load(), 40u);
    EXPECT_EQ(t.Files().size() + t.Folders().size() - 1, t.ctx.g_foundCount.load());  // "LOST FILES" is not counted
}

}  // namespace

namespace {

// A folder deleted from the root names the root as cluster 0 in its "..": the orphan pass looks for its entry among
// the root's folders. fat32.img's LastParent starts at cluster 78,630 (above 65,535), its entry patched three ways.
TEST(FatTree, AFolderDeletedFromTheRootKeepsItsName) {
    constexpr uint32_t LAST_PARENT = 78630;
    struct Case {
        uint32_t entryCluster;  // what the root's deleted entry for LastParent is made to hold
        const char* listedAs;
        const char* why;
    } cases[] = {
        {LAST_PARENT, "LastParent/LastChild", "mtools keeps the whole cluster number"},
        {LAST_PARENT & 0xFFFF, "LastParent/LastChild", "Windows clears the high word of a deleted entry"},
        {LAST_PARENT - 1, "LOST FILES/DIR 78630/LastChild", "no entry of the root names the cluster"},
    };
    for (const Case& c : cases) {
        const std::string copy = CopyFixtureToTemp("fat32.img");
        auto image = ReadWholeFile(copy);
        size_t patched = 0;
        for (size_t off = 0; off + 32 <= image.size(); off += 32) {
            uint8_t* e = &image[off];
            if (e[0] == 0xE5 && e[11] == 0x10 && ((uint32_t(Le16(e + 20)) << 16) | Le16(e + 26)) == LAST_PARENT &&
                std::memcmp(e + 1, "ASTPA~1", 7) == 0) {
                PutLe16(e + 20, uint16_t(c.entryCluster >> 16));
                PutLe16(e + 26, uint16_t(c.entryCluster));
                ++patched;
            }
        }
        ASSERT_EQ(patched, 1u) << c.why;
        ASSERT_TRUE(WriteWholeFile(copy, image));
        FixtureTree t;
        ASSERT_TRUE(t.Open(copy, FS_FAT32));
        ASSERT_EQ(BuildFat32Tree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
        const auto folders = t.Folders();
        EXPECT_EQ(folders.count(c.listedAs), 1u) << c.why;
        EXPECT_EQ(folders.count("LastParent"), 1u) << c.why;  // the entry itself is listed either way
    }
}

TEST(FatTree, AFailedCacheFillInTheOrphanPassGoesOn) {
    // The last MiB of fat32.img is mostly free, so the orphan pass reads it into its cache in one run; a bad
    // sector inside that run (the deleted parent_file.txt, right after LastParent's directory cluster) fails the
    // fill, and the orphans are still read one by one.
    FixtureTree first;
    ASSERT_TRUE(first.Open(FixturePath("fat32.img"), FS_FAT32));
    ASSERT_EQ(BuildFat32Tree(first.ctx, first.slot, first.tree, first.root, first.rootNode), 0);
    const auto folders = first.Folders();
    ASSERT_EQ(folders.count("LastParent/LastChild"), 1u);

    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("fat32.img"), FS_FAT32));
    t.dev->InjectReadError(Fat32ClusterToLba(t.ctx, t.slot, 78631) * 512, 512);
    const uint64_t before = t.dev->BytesRead();
    ASSERT_EQ(BuildFat32Tree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
    EXPECT_EQ(t.Folders(), folders);
    EXPECT_EQ(t.Files().size(), first.Files().size());
    EXPECT_GT(t.dev->BytesRead(), before);
}

}  // namespace

namespace {

// A sparse image of size bytes with a fixture image laid in at offset: every 4 KiB block of the file that the
// fixture leaves all zeros stays a hole. Empty on failure, or when the file system keeps no holes.
std::string SparseImageOf(const std::string& fixture, uint64_t offset, uint64_t size) {
    constexpr uint64_t BLOCK = 4096;
    const int in = ::open(FixturePath(fixture).c_str(), O_RDONLY | O_CLOEXEC);
    const std::string path = MakeTempDir() + "/placed.img";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    bool ok = in >= 0 && fd >= 0 && ::fstat(in, &st) == 0 && ::ftruncate(fd, off_t(size)) == 0;
    const uint64_t end = offset + uint64_t(st.st_size);
    std::vector<uint8_t> block(BLOCK);
    const std::vector<uint8_t> zeros(BLOCK);
    for (uint64_t at = offset / BLOCK * BLOCK; ok && at < end; at += BLOCK) {
        std::fill(block.begin(), block.end(), 0);
        const uint64_t from = std::max(at, offset), to = std::min(at + BLOCK, end);
        ok = ::pread(in, block.data() + (from - at), to - from, off_t(from - offset)) == ssize_t(to - from);
        if (ok && block != zeros) ok = ::pwrite(fd, block.data(), BLOCK, off_t(at)) == ssize_t(BLOCK);
    }
    ok = ok && ::lseek(fd, 0, SEEK_HOLE) < off_t(end);
    if (in >= 0) ::close(in);
    if (fd >= 0) ::close(fd);
    return ok ? path : std::string();
}

// Installs the volume at [offset, offset + bytes) of the image: read through the whole image with the partition's
// first sector, or through a window over it that starts at the volume.
bool OpenPlaced(FixtureTree& t, const std::string& path, uint8_t fs, uint64_t offset, uint64_t bytes, bool window) {
    t.dev = InstallImage(t.ctx, t.slot, path, fs, offset / 512, bytes / 512);
    if (!t.dev) return false;
    if (window) {
        DeviceRecord& rec = t.ctx.g_devices[t.slot];
        rec.handle = Device::Window(t.dev, offset, bytes);
        rec.size = rec.handle->Size();
        t.ctx.g_partitions[t.slot]->firstSector = 0;
    }
    t.ctx.g_deviceIndex = uint8_t(t.slot + 1);
    t.ctx.g_scanMode = SCAN_MODE_DRIVE;
    t.ctx.g_scanState = WORKER_RUNNING;
    if (MakeRootRecord(t.ctx, t.slot, &t.root) != 0) return false;
    t.rootNode = t.tree.AddTopLevel(t.root);
    return t.rootNode != 0;
}

// The orphan pass passes the holes of a sparse image unread (zeros start no folder) and finds all the same.
// fat32.img's LastParent, deleted, has its directory cluster (78,630) right after a 4 KiB block of zeros: a hole
// here, whose first cluster after it the pass must still read; exfat.img's orphan "DIR 307" lies among data. The
// volumes are placed past 4 GiB too, read through the disk or through a window over it, there at an offset off
// the holes' 4 KiB grid.
TEST(FatTree, TheOrphanPassFindsTheSameOnASparseImageAndReadsLess) {
    constexpr uint64_t PAST_4G = uint64_t(4) << 30;
    struct Case {
        const char* image;
        uint8_t fs;
        uint64_t offset;
        bool window;
        const char* folder;  // found by the orphan pass
    } cases[] = {
        {"fat32.img", FS_FAT32, 0, false, "LastParent/LastChild"},
        {"fat32.img", FS_FAT32, PAST_4G + (1 << 20), false, "LastParent/LastChild"},
        {"fat32.img", FS_FAT32, PAST_4G + 3584, true, "LastParent/LastChild"},
        {"exfat.img", FS_EXFAT, 0, false, "DIR 307"},
        {"exfat.img", FS_EXFAT, PAST_4G + 3584, true, "DIR 307"},
    };
    using Row = std::tuple<std::string, uint64_t, uint8_t, uint64_t>;
    const auto rows = [](const FixtureTree& t) {
        std::vector<Row> out;
        for (const auto& f : t.Files()) out.emplace_back(f.path, f.record->size, f.record->state, f.record->start);
        for (const auto& [path, node] : t.Folders()) out.emplace_back(path, 0, 0, t.tree.Record(node)->start);
        return out;
    };
    for (const Case& c : cases) {
        const std::string why = std::string(c.image) + " at " + std::to_string(c.offset);
        FixtureTree whole;
        ASSERT_TRUE(whole.Open(FixturePath(c.image), c.fs));
        ASSERT_EQ(Build(whole, c.fs), 0);
        ASSERT_EQ(whole.Folders().count(c.folder), 1u) << why;
        const uint64_t bytes = whole.dev->Size();
        const std::string path = SparseImageOf(c.image, c.offset, c.offset + bytes + (1 << 20));
        if (path.empty()) GTEST_SKIP() << "the temporary folder's file system keeps no holes";

        FixtureTree t;
        ASSERT_TRUE(OpenPlaced(t, path, c.fs, c.offset, bytes, c.window)) << why;
        ASSERT_EQ(Build(t, c.fs), 0) << why;
        EXPECT_EQ(rows(t), rows(whole)) << why;
        EXPECT_LT(t.dev->BytesRead() * 2, whole.dev->BytesRead()) << why;
    }
}

// exfat_vendor_sets.img: a listing cluster of the removed VEND_B ends with the file, stream and first name entries of
// a set, and the next, unchained cluster opens with its other two name entries and two vendor entries. That opening
// is forged into one name entry and three vendor entries (as many entries) whose bytes make the set checksum match:
// the set's name needs three name entries, so the piece is no part of it. The file keeps the part of its name its
// own cluster held, never the two entries' worth the forged piece would give it; the other files stay as they are.
TEST(FatTree, AClusterOpeningInAnotherSetsShapeIsNotJoinedThoughTheChecksumMatches) {
    const std::string copy = CopyFixtureToTemp("exfat_vendor_sets.img");
    std::vector<uint8_t> image = ReadWholeFile(copy);
    ASSERT_GT(image.size(), 512u);
    const uint64_t heap = uint64_t(ReadLe(image.data(), EXFAT_HEAP_OFFSET)) << image[EXFAT_BYTES_PER_SECTOR_SHIFT];
    const uint64_t cs = uint64_t(1) << (image[EXFAT_BYTES_PER_SECTOR_SHIFT] + image[EXFAT_SECTORS_PER_CLUSTER_SHIFT]);
    const auto types = [&](uint64_t at, std::initializer_list<uint8_t> want) {
        for (uint8_t t : want)
            if (at + 32 > image.size() || image[std::exchange(at, at + 32)] != t) return false;
        return true;
    };
    uint64_t tail = 0, head = 0;
    for (uint64_t at = heap + cs; at + cs <= image.size() && !head; at += cs)
        if (types(at - 3 * 32, {0x05, 0x40, 0x41}) && types(at, {0x41, 0x41, 0x60, 0x61, 0x05}))
            tail = at - 96, head = at;
    ASSERT_NE(head, 0u);
    const std::string cut = "photo_0066_take";  // what the tail's name entry holds
    const std::string forged = "photo_0066_taken_on_a_long_aft";
    // The piece: the second name entry, the vendor extension entry twice and the allocation entry; the second
    // extension entry's vendor-defined bytes 18, 22 and 26 chosen so that the checksum over the set matches.
    std::vector<uint8_t> piece(image.begin() + ptrdiff_t(head), image.begin() + ptrdiff_t(head + 4 * 32));
    std::copy_n(image.begin() + ptrdiff_t(head + 2 * 32), 32, piece.begin() + 32);
    std::copy_n(image.begin() + ptrdiff_t(head + 2 * 32), 32, piece.begin() + 64);
    const uint16_t before = ExfatSetChecksumOn(ExfatSetChecksum(&image[tail], 3), piece.data(), 2);
    const uint16_t want = Le16(&image[tail + 2]);
    bool found = false;
    for (uint32_t v = 0; v < (1u << 24) && !found; ++v) {
        piece[64 + 18] = uint8_t(v);  // bytes eight apart land eight bits apart in the sum
        piece[64 + 26] = uint8_t(v >> 8);
        piece[64 + 22] = uint8_t(v >> 16);
        found = ExfatSetChecksumOn(before, piece.data() + 64, 2) == want;
    }
    ASSERT_TRUE(found);
    std::copy(piece.begin(), piece.end(), image.begin() + ptrdiff_t(head));
    ASSERT_TRUE(WriteWholeFile(copy, image));

    FixtureTree t;
    ASSERT_TRUE(t.Open(copy, FS_EXFAT));
    ASSERT_EQ(BuildExfatTree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
    size_t cutNames = 0, forgedNames = 0, whole = 0;
    for (const auto& f : t.Files()) {
        const std::string name = f.record->name;
        cutNames += name == cut;
        forgedNames += name == forged;
        whole += name.size() == 45 && name.rfind("photo_", 0) == 0;
    }
    EXPECT_EQ(forgedNames, 0u);
    EXPECT_EQ(cutNames, 1u);
    EXPECT_EQ(whole, 149u);  // the manifest's 150 but this one
}

}  // namespace
