// FAT12 and FAT16 volumes read as members of the FAT family: a floppy without a partition table, a FAT16 volume
// without one, and an MBR disk with FAT16 partitions of types 0x06 and 0x0E. Also their damaged forms: a FAT
// with a loop or entries past the volume, and root entry counts of 0 and 65,535.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/layout/boot_sector.h"
#include "platform/layout/mbr.h"
#include "tests/support/headless_run.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

struct FatCase {
    std::string image;
    std::vector<std::string> manifests;  // one per row, in the rows' order
    std::vector<std::string> rowLabels;
};

const FatCase FAT_CASES[] = {
    {"fat12.img", {"fat12.manifest"}, {"C:(FAT12)"}},
    {"fat16.img", {"fat16.manifest"}, {"C:(FAT16)"}},
    {"fat16_disk.img", {"fat16.manifest", "fat16_64m.manifest"}, {"C:(FAT16)", "D:(FAT16)"}},
};

// Every live file and every intact deleted one whose name survives (a long name, or a live 8.3 one) of the volume
// of `manifest` came back under root at its path, byte-identical; a deleted file whose clusters another file took
// is counted failed as overwritten.
void ExpectVolumeBack(const HeadlessRow& row, const std::string& root, const std::string& manifest) {
    SCOPED_TRACE(row.label);
    size_t back = 0, damaged = 0;
    for (const ManifestEntry& e : LoadManifest(manifest)) {
        if (e.size == 0) continue;
        if (e.deleted && !e.intact) {
            ++damaged;
            continue;
        }
        const std::string name = e.path.substr(e.path.rfind('/') + 1);
        if (e.deleted && name == "DELSHORT.TXT") continue;  // its first character is lost: #ELSHORT.TXT
        if (e.deleted && name == "INNER2.TXT") continue;
        EXPECT_EQ(Sha256OfFile(root + e.path), e.sha256) << e.path;
        ++back;
    }
    EXPECT_GE(back, 10u);
    EXPECT_EQ(OverwrittenRows(row), damaged);
    EXPECT_EQ(row.failed, damaged);
    EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed);
}

// The 8.3-only deleted files of the manifests come back by their hashes somewhere under out.
void ExpectHashesBack(const std::string& out, const std::vector<std::string>& manifests) {
    std::map<std::string, int> hashes;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) hashes[Sha256OfFile(e.path())] = 1;
    for (const std::string& m : manifests) {
        const ManifestCheck check = CheckRecovered(m, hashes);
        EXPECT_EQ(check.missing, std::vector<std::string>()) << m;
    }
}

TEST(HeadlessFat16, UndeleteBringsBackEveryFileAtItsPathAndCountsTheOverwrittenOneFailed) {
    for (const FatCase& c : FAT_CASES) {
        SCOPED_TRACE(c.image);
        const std::string image = FixturePath(c.image);
        const std::string before = Sha256OfFile(image);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}))) << run.error;
        ASSERT_EQ(run.rows.size(), c.rowLabels.size());
        for (size_t i = 0; i < run.rows.size(); ++i) {
            const HeadlessRow& row = run.rows[i];
            EXPECT_EQ(row.label, c.rowLabels[i]);
            EXPECT_EQ(row.note, "");
            ExpectVolumeBack(row, run.out + "/" + row.label + "/FAT32/ROOT/", c.manifests[i]);
        }
        ExpectHashesBack(run.out, c.manifests);
        EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
        fs::remove_all(run.out);
    }
}

void Poke(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// fat16.img: 512-byte sectors, 4 reserved, 2 FATs of 32 sectors, 512 root entries: the first FAT at byte 2,048,
// the second at 18,432, the root at 34,816.
constexpr uint64_t FAT1 = 4 * 512, FAT2 = 36 * 512;

// A damaged FAT ends the scan with what could be read, in Undelete, Recover Partition and Full Scan: no hang, no
// crash, and what the files' rows say.
TEST(HeadlessFat16, ADamagedFatOrRootEntryCountEndsWithWhatCouldBeRead) {
    struct Case {
        const char* why;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pokes;
        bool listed;  // the volume is still read (else it is named, and its row says why it is not)
    };
    // Cluster 3 onward: every entry of both FATs points to cluster 3 (a loop), or past the last cluster.
    std::vector<uint8_t> loop, past;
    for (int i = 0; i < 2000; ++i) {
        loop.insert(loop.end(), {0x03, 0x00});
        past.insert(past.end(), {0xEF, 0xFF});
    }
    const Case cases[] = {
        {"a FAT whose chains loop", {{FAT1 + 6, loop}, {FAT2 + 6, loop}}, true},
        {"a FAT whose entries point past the volume", {{FAT1 + 6, past}, {FAT2 + 6, past}}, true},
        {"a root entry count of 0", {{BPB_ROOT_ENTRIES, {0x00, 0x00}}}, false},
        {"a root entry count of 65,535", {{BPB_ROOT_ENTRIES, {0xFF, 0xFF}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string image = CopyFixtureToTemp("fat16.img");
        ASSERT_FALSE(image.empty());
        for (const auto& [at, bytes] : c.pokes) Poke(image, at, bytes);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}))) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed);
        if (c.listed) {
            EXPECT_EQ(row.label, "C:(FAT16)");
            EXPECT_EQ(row.note, "");
        } else {
            EXPECT_EQ(row.found, 0u);
            EXPECT_FALSE(row.note.empty() && row.incomplete.empty()) << "the row says nothing of why it is empty";
        }
        fs::remove_all(run.out);
        // Recover Partition and Full Scan meet the same boot sector: they end too, every row's files counted, a row
        // that holds nothing saying why.
        for (const uint8_t submode : {uint8_t(SUBMODE_RECOVER_PARTITION), uint8_t(SUBMODE_FULL_SCAN)}) {
            SCOPED_TRACE(int(submode));
            HeadlessRun other;
            ASSERT_TRUE(other.DriveScan(LoadImageCatalog({image}), {.submode = submode})) << other.error;
            ASSERT_FALSE(other.rows.empty());
            for (const HeadlessRow& r : other.rows) {
                EXPECT_EQ(r.found, uint64_t(r.recovered) + r.failed) << r.label;
                if (r.found == 0) EXPECT_FALSE(r.note.empty() && r.incomplete.empty()) << r.label;
            }
            fs::remove_all(other.out);
        }
        fs::remove_all(fs::path(image).parent_path());
    }
}

// Unformat "Same As Now" of a FAT12 or FAT16 volume formatted again with the same layout: the new format emptied the
// FATs and the root folder (as mkfs.vfat does: here they are cleared in place), and the old folders come back from
// their clusters under "LOST FILES", their files byte-identical.
TEST(HeadlessFat16, UnformatSameAsNowBringsBackTheOldFoldersFiles) {
    struct Case {
        const char* image;
        const char* manifest;
        uint64_t fatStart, fatBytes, rootStart, rootBytes;  // of both FATs; the root folder
        size_t atLeast;
    };
    const Case cases[] = {
        {"fat12.img", "fat12.manifest", 512, 2 * 9 * 512, 19 * 512, 14 * 512, 8},
        {"fat16.img", "fat16.manifest", FAT1, 2 * 32 * 512, 68 * 512, 32 * 512, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = CopyFixtureToTemp(c.image);
        ASSERT_FALSE(image.empty());
        Poke(image, c.fatStart, std::vector<uint8_t>(c.fatBytes, 0));
        Poke(image, c.rootStart, std::vector<uint8_t>(c.rootBytes, 0));
        HeadlessRun run;
        ASSERT_TRUE(run.Unformat(LoadImageCatalog({image}))) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        EXPECT_EQ(run.rows[0].incomplete, "");
        std::map<std::string, int> hashes;
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file()) hashes[Sha256OfFile(e.path())] = 1;
        size_t back = 0;
        for (const ManifestEntry& e : LoadManifest(c.manifest)) back += e.size && e.intact && hashes.count(e.sha256);
        EXPECT_GE(back, c.atLeast);
        EXPECT_TRUE(fs::exists(run.out + "/C:(FAT" + (std::string(c.image) == "fat12.img" ? "12" : "16") +
                               ")/ROOT/LOST FILES"));
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

// A floppy cleared past its boot sector holds no old file: Unformat says so, naming the volume FAT12, as its row.
TEST(HeadlessFat16, UnformatOfAnEmptyFat12VolumeSaysItIsFat12) {
    const std::string image = CopyFixtureToTemp("fat12.img");
    ASSERT_FALSE(image.empty());
    Poke(image, 512, std::vector<uint8_t>(fs::file_size(image) - 512, 0));
    HeadlessRun run;
    ASSERT_TRUE(run.Unformat(LoadImageCatalog({image}))) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    EXPECT_EQ(run.rows[0].label, "C:(FAT12)");
    EXPECT_EQ(run.rows[0].incomplete.rfind("No file of the old FAT12 volume was found: ", 0), 0u)
        << run.rows[0].incomplete;
    fs::remove_all(run.out);
    fs::remove_all(fs::path(image).parent_path());
}

// fat16_disk.img with its partition table's entries wiped: Recover Partition finds both FAT16 volumes by their
// boot sectors, lists them with their type at their starts, and brings back their files at their paths; the first
// one also when its boot sector is wiped too, by its FATs and root folder (its size then runs to what its FAT can
// number), and so when the volume was not shut down cleanly (FAT entry 1 0x7FFF: its head no longer reads
// F8 FF FF FF), which makes it no FAT12 volume.
TEST(HeadlessFat16, RecoverPartitionFindsTheVolumesWhoseTableEntriesAreGone) {
    enum Damage { TABLE, BOOT, BOOT_AND_DIRTY };
    for (const Damage damage : {TABLE, BOOT, BOOT_AND_DIRTY}) {
        const bool wipeBoot = damage != TABLE;
        SCOPED_TRACE(damage == TABLE  ? "table entries wiped"
                     : damage == BOOT ? "boot sector wiped too"
                                      : "boot sector wiped, the volume marked dirty");
        const std::string image = CopyFixtureToTemp("fat16_disk.img");
        ASSERT_FALSE(image.empty());
        Poke(image, MBR_ENTRIES, std::vector<uint8_t>(MBR_ENTRY_COUNT_MAX * MBR_ENTRY_SIZE, 0));
        if (wipeBoot) Poke(image, 2048 * 512, std::vector<uint8_t>(512, 0));
        if (damage == BOOT_AND_DIRTY)
            for (const uint64_t fat : {FAT1, FAT2}) Poke(image, 2048 * 512 + fat + 2, {0xFF, 0x7F});
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_RECOVER_PARTITION})) << run.error;
        ASSERT_EQ(run.searches.size(), 1u);
        const std::vector<std::string>& found = run.searches[0].partitions;
        ASSERT_EQ(found.size(), 2u);
        if (wipeBoot)
            EXPECT_EQ(found[0].rfind("FAT16 0 start=2048 sectors=", 0), 0u) << found[0];
        else
            EXPECT_EQ(found[0], "FAT16 0 start=2048 sectors=32768");
        EXPECT_EQ(found[1], "FAT16 1 start=34816 sectors=131072");
        const std::vector<std::string> manifests = {"fat16.manifest", "fat16_64m.manifest"};
        ASSERT_EQ(run.rows.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const HeadlessRow& row = run.rows[i];
            EXPECT_EQ(row.incomplete, "");
            ExpectVolumeBack(row, run.out + "/" + row.label + "/FAT32/ROOT/", manifests[i]);
        }
        ExpectHashesBack(run.out, manifests);
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

// fat16_unformat.img: a FAT16 volume formatted again as FAT32 (mkfs.vfat -F 32), which wrote over the old FATs and
// root folder. Unformat with FAT16 chosen rebuilds the old layout from its folders, and the files of the old
// folders come back byte-identical under "LOST FILES"; the old root's own files are gone with it.
TEST(HeadlessFat16, UnformatWithFat16ChosenBringsBackTheOldFilesAfterAnotherFileSystemsFormat) {
    HeadlessRun run;
    HeadlessOptions options;
    options.format.fsType = FS_FAT16;
    ASSERT_TRUE(run.Unformat(LoadImageCatalog({FixturePath("fat16_unformat.img")}), options)) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    EXPECT_EQ(run.rows[0].incomplete, "");
    std::map<std::string, std::string> back;  // hash -> name
    for (const auto& e : fs::recursive_directory_iterator(run.out))
        if (e.is_regular_file()) back[Sha256OfFile(e.path())] = e.path().filename().string();
    for (const ManifestEntry& e : LoadManifest("fat16_unformat.manifest")) {
        if (!e.intact || e.path.find('/') == std::string::npos) continue;  // the damaged one; the root's files
        ASSERT_TRUE(back.count(e.sha256)) << e.path;
        EXPECT_EQ(back[e.sha256], e.path.substr(e.path.rfind('/') + 1)) << e.path;
    }
    EXPECT_TRUE(fs::exists(run.out + "/C:(FAT32)/ROOT/LOST FILES"));
    fs::remove_all(run.out);
}

// Full Scan over the floppy and the FAT16 disk, its table whole or wiped: each FAT12/16 volume met by its boot
// sector is listed as "Fat12 <size>" / "Fat16 <size>" and its files come back at their paths, as in Undelete.
TEST(HeadlessFat16, FullScanNamesTheFilesOfTheVolumesItFindsWithTheirFolders) {
    struct Case {
        const char* image;
        bool wipeTable;
        std::vector<std::pair<std::string, std::string>> volumes;  // node name, manifest
    };
    const Case cases[] = {
        {"fat12.img", false, {{"Fat12       1.41 MB", "fat12.manifest"}}},
        {"fat16_disk.img",
         false,
         {{"Fat16      16.00 MB", "fat16.manifest"}, {"Fat16      64.00 MB", "fat16_64m.manifest"}}},
        {"fat16_disk.img",
         true,
         {{"Fat16      16.00 MB", "fat16.manifest"}, {"Fat16      64.00 MB", "fat16_64m.manifest"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + (c.wipeTable ? " without its table" : ""));
        const std::string image = CopyFixtureToTemp(c.image);
        ASSERT_FALSE(image.empty());
        if (c.wipeTable) Poke(image, MBR_ENTRIES, std::vector<uint8_t>(MBR_ENTRY_COUNT_MAX * MBR_ENTRY_SIZE, 0));
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_FULL_SCAN})) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        std::vector<std::string> manifests;
        size_t damaged = 0;
        for (const auto& [node, manifest] : c.volumes) {
            const std::string root = run.out + "/" + row.label + "/" + node + "/ROOT/";
            ASSERT_TRUE(fs::is_directory(root)) << root;
            for (const ManifestEntry& e : LoadManifest(manifest)) {
                if (e.size == 0) continue;
                if (e.deleted && !e.intact) {
                    ++damaged;
                    continue;
                }
                const std::string name = e.path.substr(e.path.rfind('/') + 1);
                if (e.deleted && (name == "DELSHORT.TXT" || name == "INNER2.TXT")) continue;
                EXPECT_EQ(Sha256OfFile(root + e.path), e.sha256) << e.path;
            }
            manifests.push_back(manifest);
        }
        EXPECT_EQ(OverwrittenRows(row), damaged);
        ExpectHashesBack(run.out, manifests);
        fs::remove_all(run.out);
        fs::remove_all(fs::path(image).parent_path());
    }
}

// Undelete with the search by file type on a FAT16 volume: a picture left in its free clusters (past every file of
// fat16.img) is carved whole from them; clusters in use are not searched, so a file's own bytes are not found twice.
TEST(HeadlessFat16, TheSearchByFileTypeCarvesTheFreeClusters) {
    const std::string image = CopyFixtureToTemp("fat16.img");
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> png = ReadWholeFile(FixtureSourcePath("recognition/photo.png"));
    ASSERT_FALSE(png.empty());
    Poke(image, 30000 * 512, png);  // cluster 7,477 of 2 KiB: free
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.byType = true})) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    EXPECT_EQ(run.rows[0].incomplete, "");
    const fs::path raw = fs::path(run.out) / "C:(FAT16)" / "RAW" / "RAW FILES";
    ASSERT_TRUE(fs::is_directory(raw));
    const std::string want = Sha256OfFile(FixtureSourcePath("recognition/photo.png"));
    size_t carved = 0, same = 0;
    for (const auto& e : fs::recursive_directory_iterator(raw)) {
        if (!e.is_regular_file()) continue;
        ++carved;
        same += Sha256OfFile(e.path()) == want;
    }
    EXPECT_EQ(carved, 1u);
    EXPECT_EQ(same, 1u);
    fs::remove_all(run.out);
    fs::remove_all(fs::path(image).parent_path());
}

}  // namespace

// A FAT12, FAT16 and FAT32 volume formatted again by mkfs.vfat with the same options (make_fat_unformat_same.sh):
// Unformat "Same As Now" brings the old folders' intact files back byte-identical, and the deleted file whose first
// cluster a later old file took is counted failed as overwritten, never written under its name with that file's
// bytes. ("Music/taken twice.bin", whose clusters only the second piece of a fragmented file took, cannot be told.)
TEST(HeadlessFat16, UnformatSameAsNowFailsTheDeletedFileALaterOldFileTook) {
    for (const char* width : {"fat12", "fat16", "fat32"}) {
        SCOPED_TRACE(width);
        const std::string name = std::string(width) + "_unformat_same";
        HeadlessRun run;
        ASSERT_TRUE(run.Unformat(LoadImageCatalog({FixturePath(name + ".img")}))) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        std::map<std::string, std::string> back;  // file name -> hash
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file()) back[e.path().filename().string()] = Sha256OfFile(e.path());
        size_t identical = 0;
        for (const ManifestEntry& e : LoadManifest(name + ".manifest")) {
            const std::string file = e.path.substr(e.path.rfind('/') + 1);
            if (e.path.find('/') == std::string::npos || e.path == "Video/new track.bin" ||
                e.path == "Music/taken twice.bin")
                continue;  // the old root's; a fragmented file; the one that cannot be told
            if (e.intact) {
                identical += back.count(file) && back[file] == e.sha256;
            } else {
                EXPECT_EQ(back.count(file), 0u) << e.path << " was written with another file's bytes";
                EXPECT_EQ(back.count(file + ".overwritten"), 1u) << e.path;
            }
        }
        EXPECT_EQ(identical, 8u);
        EXPECT_GE(OverwrittenRows(run.rows[0]), 1u);
        fs::remove_all(run.out);
    }
}
