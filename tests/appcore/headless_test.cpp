// End to end over the fixture images: the drive list, the scan worker and the recovery walk, as the headless
// driver runs them. Every live file and every deleted file whose data is still intact must come back
// byte-identical, and the image must not change.
#include "app/core/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "engine/records.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"
#include "tests/support/manifest_check.h"
#include "tests/support/real_btrfs.h"

namespace fs = std::filesystem;

namespace {

struct ImageCase {
    std::string image;
    std::vector<std::string> manifests;
    std::vector<std::string> rowLabels;
    std::string rootPath;     // where the first row's volume root lands: "<row>/<volume node>/ROOT"
    bool exactPaths;          // live names come back exactly, FAT short names as "KEPT.TXT"
    bool wholeNames = false;  // deleted files too come back under their whole names (exFAT)
};

const ImageCase CASES[] = {
    {"ntfs.img", {"ntfs.manifest"}, {"C:(NTFS)"}, "C:(NTFS)/NTFS/ROOT", true},
    {"fat32.img", {"fat32.manifest"}, {"C:(FAT32)"}, "C:(FAT32)/FAT32/ROOT", true},
    {"fat32_4k.img", {"fat32_4k.manifest"}, {"C:(FAT32)"}, "C:(FAT32)/FAT32/ROOT", true},
    {"exfat.img", {"exfat.manifest"}, {"C:(ExFat)"}, "C:(ExFat)/EXFAT/ROOT", true},
    // Two folders of 200 files removed with rm -rf: their listings' later clusters are free and unchained.
    // Names whose entries run on into a later cluster come back whole.
    {"exfat_gone_folders.img", {"exfat_gone_folders.manifest"}, {"C:(ExFat)"}, "C:(ExFat)/EXFAT/ROOT", true, true},
    // The same, the sets carrying vendor entries (0xE0, 0xE1) and cut in another place at each cluster's end.
    {"exfat_vendor_sets.img", {"exfat_vendor_sets.manifest"}, {"C:(ExFat)"}, "C:(ExFat)/EXFAT/ROOT", true, true},
    {"mbr_disk.img",
     {"ntfs.manifest", "fat32.manifest", "exfat.manifest"},
     {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"},
     "C:(NTFS)/NTFS/ROOT",
     true},
};

std::map<std::string, std::string> HashesUnder(const std::string& dir) {
    std::map<std::string, std::string> byHash;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) byHash.emplace(Sha256OfFile(e.path()), e.path().string());
    return byHash;
}

TEST(HeadlessUndelete, RecoversEveryIntactFileByteIdenticalAndLeavesTheImageAlone) {
    for (const ImageCase& c : CASES) {
        SCOPED_TRACE(c.image);
        const std::string image = FixturePath(c.image);
        const std::string before = Sha256OfFile(image);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}))) << run.error;
        ASSERT_EQ(run.rows.size(), c.rowLabels.size());
        for (size_t i = 0; i < run.rows.size(); ++i) EXPECT_EQ(run.rows[i].label, c.rowLabels[i]);

        std::map<std::string, std::string> got = HashesUnder(run.out);
        size_t expected = 0;
        for (const std::string& m : c.manifests) {
            const ManifestCheck check = CheckRecovered(m, got);
            expected += check.expected;
            EXPECT_EQ(check.missing, std::vector<std::string>()) << m << ": not recovered";
        }
        EXPECT_GT(expected, 10u);
        if (c.exactPaths && c.manifests.size() == 1)
            for (const ManifestEntry& e : LoadManifest(c.manifests[0]))
                if (!e.deleted && e.size) {
                    EXPECT_EQ(Sha256OfFile(run.out + "/" + c.rootPath + "/" + e.path), e.sha256) << e.path;
                }
        if (c.wholeNames) {
            EXPECT_EQ(MissingByName(c.manifests[0], run.out + "/" + c.rootPath), std::vector<std::string>());
        }
        EXPECT_EQ(Sha256OfFile(image), before) << "the image was changed";
        // Every found file is accounted for, and the exit status says whether all came back.
        bool allBack = true;
        for (const HeadlessRow& row : run.rows) {
            EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed) << row.label;
            EXPECT_EQ(row.problemRows.size(), row.failed) << row.label;
            allBack &= row.failed == 0;
        }
        EXPECT_EQ(HeadlessExitStatus(run.rows), allBack ? EXIT_ALL_RECOVERED : EXIT_SOME_FAILED);
        fs::remove_all(run.out);
    }
}

TEST(HeadlessUndelete, TheOutputFolderIsMadeWithItsParentsOrRefusedInOneLine) {
    const std::string dir = MakeTempDir();
    std::string error;
    EXPECT_TRUE(PrepareOutputFolder(dir + "/new/deeper", &error)) << error;
    EXPECT_TRUE(fs::is_directory(dir + "/new/deeper"));
    { std::ofstream(dir + "/file") << "x"; }
    for (const std::string& bad : {dir + "/file", dir + "/file/below"}) {
        error.clear();
        EXPECT_FALSE(PrepareOutputFolder(bad, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    HeadlessRow row;
    row.found = 3;
    row.recovered = 3;
    EXPECT_EQ(HeadlessExitStatus({row}), EXIT_ALL_RECOVERED);
    HeadlessRow noFolder;  // nothing found, and its folder could not be made
    noFolder.problemRows = {"out/C:(NTFS)/ Error (No space left on device) \n"};
    EXPECT_EQ(HeadlessExitStatus({row, noFolder}), EXIT_SOME_FAILED);
    HeadlessRow partial = row;  // every file back, but the scan could not search everything
    partial.incomplete = "Incomplete: 8 unreadable sectors were skipped (the first at sector 1170).";
    EXPECT_EQ(HeadlessExitStatus({row, partial}), EXIT_SOME_FAILED);
    row.recovered = 2;
    row.failed = 1;
    EXPECT_EQ(HeadlessExitStatus({row, row}), EXIT_SOME_FAILED);
}

// An output folder on a file system mounted from the image being read (through a loop device) is refused before
// anything is made or written, in every mode; one over another image is not.
TEST(HeadlessUndelete, AnOutputFolderOnTheImageBeingReadIsRefusedBeforeAnythingIsWritten) {
    const std::string image = FixturePath("ntfs.img");
    const std::string before = Sha256OfFile(image);
    const DeviceCatalog catalog = LoadImageCatalog({FixturePath("fat32.img"), image});
    for (const bool unformat : {false, true}) {
        SCOPED_TRACE(unformat ? "unformat" : "undelete");
        HeadlessRun run;
        const std::string out = run.out + "/made/here";
        run.out = out;
        HeadlessOptions options;
        options.host = FakeSysfs::LoopMountOf(out, image).Host();
        EXPECT_FALSE(unformat ? run.Unformat(catalog, options) : run.DriveScan(catalog, options));
        EXPECT_NE(run.error.find("is on the disk being read (" + image + ")"), std::string::npos) << run.error;
        EXPECT_EQ(run.error.find('\n'), std::string::npos);
        EXPECT_TRUE(run.rows.empty());
        EXPECT_FALSE(fs::exists(fs::path(out).parent_path())) << "a folder was made";
    }
    HeadlessRun elsewhere;
    HeadlessOptions options;
    options.host = FakeSysfs::LoopMountOf(elsewhere.out, FixturePath("exfat.img")).Host();
    EXPECT_TRUE(elsewhere.DriveScan(LoadImageCatalog({image}), options)) << elsewhere.error;
    EXPECT_EQ(Sha256OfFile(image), before);
}

// An output folder whose disk cannot be traced (a ZFS dataset here) may lie on an image being read: the run is
// refused, naming why and the option that lets it go on, before anything is made; with that option it runs. A
// folder on a network file system lies on no disk and is taken.
TEST(HeadlessUndelete, AnOutputFolderWhoseDiskCannotBeTracedIsRefusedUnlessAllowed) {
    const DeviceCatalog catalog = LoadImageCatalog({FixturePath("fat32.img")});
    HeadlessRun refused;
    refused.out += "/made/here";
    FakeSysfs zfs;
    zfs.Mount(FakeSysfs::NumberOf(refused.out), "zfs", "tank/data");
    HeadlessOptions options;
    options.host = zfs.Host();
    EXPECT_FALSE(refused.DriveScan(catalog, options));
    EXPECT_NE(refused.error.find("(zfs mounted from tank/data)"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find(UNTRACED_TARGET_OPTION), std::string::npos) << refused.error;
    EXPECT_FALSE(fs::exists(fs::path(refused.out).parent_path())) << "a folder was made";

    options.allowUntracedTarget = true;
    HeadlessRun allowed;
    EXPECT_TRUE(allowed.DriveScan(catalog, options)) << allowed.error;
    EXPECT_FALSE(allowed.rows.empty());

    HeadlessRun network;
    FakeSysfs nfs;
    nfs.Mount(FakeSysfs::NumberOf(network.out), "nfs4", "server:/export");
    HeadlessOptions overNfs;
    overNfs.host = nfs.Host();
    EXPECT_TRUE(network.DriveScan(catalog, overNfs)) << network.error;
}

// The real case, where root and the tools allow: an image holding a btrfs volume at an offset, attached as a loop
// device there and mounted; an output folder inside it is refused as lying on the image being read, whatever
// device number btrfs gives its folders.
TEST(HeadlessUndelete, AnOutputFolderOnABtrfsVolumeOfTheImageBeingReadIsRefused) {
    RealBtrfs btrfs;
    if (!btrfs.skip.empty()) GTEST_SKIP() << btrfs.skip;
    HeadlessRun run;
    run.out = btrfs.mnt + "/target";
    EXPECT_FALSE(run.DriveScan(LoadImageCatalog({btrfs.image})));
    EXPECT_NE(run.error.find("is on the disk being read (" + btrfs.image + ")"), std::string::npos) << run.error;
    EXPECT_FALSE(fs::exists(run.out)) << "the output folder was made";
}

// An output folder that fills up (its writes fail with ENOSPC, here from /dev/full) ends the run at the first file
// without room: one warning, that file's row with its cause, and one row for the files not tried, in its volume
// and in each later one; every volume's found files are all counted, recovered or failed.
TEST(HeadlessUndelete, AFullOutputFolderEndsTheRunWithOneWarningAndOneRowPerVolume) {
    HeadlessRun run;
    HeadlessOptions options;
    int writes = 0;
    options.chooseWriter = [&writes](ScanContext& ctx, const FileRecord& file, UiPort& ui) -> FileWriter {
        FileWriter real = ChooseWriter(ctx, file, ui);
        if (!real) return real;
        return [real, &writes](OutputFile& out, const OutputDir& folder, uint32_t& candidates) {
            if (++writes > 100) {
                const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                ::dup2(full, out.Descriptor());
                ::close(full);
            }
            return real(out, folder, candidates);
        };
    };
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath("mbr_disk.img")}), options)) << run.error;
    EXPECT_EQ(writes, 101);
    EXPECT_EQ(run.ui.Count("lowspace"), 1u);
    ASSERT_EQ(run.rows.size(), 3u);
    const HeadlessRow& first = run.rows[0];
    EXPECT_GE(first.recovered, 100u);
    ASSERT_EQ(first.problemRows.size(), 2u);
    EXPECT_NE(first.problemRows[0].find(" Error " + ErrnoReason(ENOSPC)), std::string::npos) << first.problemRows[0];
    EXPECT_EQ(first.problemRows[1], UntriedRow(first.failed - 1));
    for (const HeadlessRow& row : run.rows) {
        EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed) << row.label;
        if (&row == &first) continue;
        EXPECT_GT(row.found, 0u) << row.label;
        EXPECT_EQ(row.recovered, 0u) << row.label;
        EXPECT_EQ(row.problemRows, std::vector<std::string>{UntriedRow(row.found)}) << row.label;
    }
    EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
}

// A tmpfs of the given size mounted on a new temporary folder, unmounted again at the end; empty `why` when it is.
struct SmallTmpfs {
    std::string dir = MakeTempDir();
    std::string why;
    explicit SmallTmpfs(uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("kavro-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            why = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (why.empty()) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

// A target that fills slowly: its free space sinks to the 10 MiB the writers keep free and stays there, a few KiB
// above it or at it, so that each later file is refused for its size plus that margin rather than by a full file
// system. The first refusal ends the run as a full target does: one warning (no message per file), that file's
// row with its cause, one row for the files not tried, and every found file counted.
TEST(HeadlessUndelete, ATargetThatFillsSlowlyEndsTheRunWithOneWarning) {
    SmallTmpfs target(FREE_SPACE_MARGIN + 256 * 1024);
    if (!target.why.empty()) GTEST_SKIP() << target.why;
    HeadlessRun run;
    run.out = target.dir + "/out";
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath("fat32.img")}))) << run.error;
    EXPECT_EQ(run.ui.Count("lowspace"), 1u);
    EXPECT_EQ(run.ui.Count("message "), 0u);
    ASSERT_EQ(run.rows.size(), 1u);
    const HeadlessRow& row = run.rows[0];
    EXPECT_GT(row.recovered, 0u);
    EXPECT_GT(row.failed, 1u);
    EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed);
    ASSERT_EQ(row.problemRows.size(), 2u);
    EXPECT_NE(row.problemRows[0].find(" bytes free, less than the file's size and 10 MiB)"), std::string::npos)
        << row.problemRows[0];
    EXPECT_EQ(row.problemRows[1], UntriedRow(row.failed - 1));
    EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
}

TEST(HeadlessUndelete, AVolumeKavroDoesNotReadAndADiskWithoutVolumeSayWhyAndFail) {
    // foreign_disk.img: FAT12, FAT16 and ext4 volumes (and a partition of zeros); pattern.img: no table, no volume;
    // and its ext4 volume alone, as a stick formatted without a partition table holds it. The FAT12 and FAT16
    // volumes are read: Undelete and Unformat ("Same As Now") bring back their picture.
    const std::vector<uint8_t> disk = ReadWholeFile(FixturePath("foreign_disk.img"));
    ASSERT_GE(disk.size(), (12288u + 16384u) * 512u);
    const std::string bareExt4 = MakeTempDir() + "/ext4.img";
    ASSERT_TRUE(WriteWholeFile(bareExt4, {disk.begin() + 12288 * 512, disk.begin() + (12288 + 16384) * 512}));
    const DeviceCatalog catalog =
        LoadImageCatalog({FixturePath("foreign_disk.img"), FixturePath("pattern.img"), bareExt4});
    struct Row {
        std::string label, note;
        uint64_t found;
    };
    const std::vector<Row> expected = {
        {"C:(FAT12)", "", 1},
        {"D:(FAT16)", "", 1},
        {"E:(ext4)", "E: holds ext4, which Kavro does not read: Full Scan finds its files by content.", 0},
        {"G:(ext4)", "G: holds ext4, which Kavro does not read: Full Scan finds its files by content.", 0},
        {"Hard drive 1", "No volume was found on Hard drive 1: Recover Partition or Full Scan can look for lost ones.",
         0},
    };
    for (const bool unformat : {false, true}) {
        SCOPED_TRACE(unformat ? "unformat" : "undelete");
        HeadlessRun run;
        ASSERT_TRUE(unformat ? run.Unformat(catalog) : run.DriveScan(catalog)) << run.error;
        ASSERT_EQ(run.rows.size(), expected.size());
        for (size_t i = 0; i < run.rows.size(); ++i) {
            EXPECT_EQ(run.rows[i].label, expected[i].label);
            EXPECT_EQ(run.rows[i].note, expected[i].note);
            EXPECT_EQ(run.rows[i].incomplete, "") << expected[i].label;
            EXPECT_EQ(run.rows[i].found, expected[i].found) << expected[i].label;
        }
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        fs::remove_all(run.out);
    }
}

// An image shorter than one sector is a row with its reason in every mode, and the run fails (recover_image stops
// before any scan, with exit status 2, on the same line). Recover Partition and Full Scan passed it over.
TEST(HeadlessUndelete, AnImageShorterThanOneSectorIsARowThatSaysWhyInEveryMode) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/e.img";
    ASSERT_TRUE(WriteWholeFile(image, std::vector<uint8_t>(511, 0)));
    const DeviceCatalog catalog = LoadImageCatalog({image});
    ASSERT_EQ(catalog.errors, std::vector<std::string>{image + ": the image is shorter than one sector (511 bytes)"});
    for (const int submode : {0, int(SUBMODE_UNDELETE), int(SUBMODE_RECOVER_PARTITION), int(SUBMODE_FULL_SCAN)}) {
        SCOPED_TRACE(submode);
        HeadlessRun run;
        ASSERT_TRUE(submode == 0 ? run.Unformat(catalog) : run.DriveScan(catalog, {.submode = uint8_t(submode)}))
            << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        EXPECT_EQ(run.rows[0].label, "e.img");
        EXPECT_EQ(run.rows[0].note, catalog.errors[0]);
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        fs::remove_all(run.out);
    }
    fs::remove_all(dir);
}

// ntfs_extension.img: links.bin keeps its data in its base record while most of its 41 names lie in extension
// records; frag.bin's base record kept its attribute list and first runs but gave its name and further runs to an
// extension record. Each is one file, never an empty one, and comes back byte-identical under one name, its runs
// joined from the extension record, in Undelete and in Full Scan alike (Full Scan's sweep saw no name in its base
// record, and left it out without a word). The fillers deleted before frag.bin was written into their clusters
// fail as overwritten; those deleted after it come back.
TEST(HeadlessUndelete, AFileWhoseRecordContinuesInExtensionRecordsIsOneFileNeverAnEmptyOne) {
    std::map<std::string, std::string> hashOf;
    for (const ManifestEntry& e : LoadManifest("ntfs_extension.manifest")) hashOf[e.path] = e.sha256;
    for (const int submode : {int(SUBMODE_UNDELETE), int(SUBMODE_FULL_SCAN)}) {
        SCOPED_TRACE(submode);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath("ntfs_extension.img")}), {.submode = uint8_t(submode)}))
            << run.error;
        const std::vector<HeadlessRow>& rows = run.rows;
        ASSERT_EQ(rows.size(), 1u);
        const size_t overwritten = OverwrittenRows(rows[0]);
        EXPECT_GT(overwritten, 1000u);
        for (const std::string& line : rows[0].problemRows)
            if (line.find("(overwritten: ") != std::string::npos) {
                EXPECT_NE(line.find("/fill/f"), std::string::npos) << line;
            }
        EXPECT_EQ(rows[0].failed, overwritten);
        ASSERT_EQ(rows[0].problemRows.size(), overwritten);
        EXPECT_EQ(rows[0].found, rows[0].recovered + rows[0].failed);
        size_t links = 0, frag = 0;
        for (const auto& e : fs::recursive_directory_iterator(run.out)) {
            const std::string name = e.path().filename().string();
            // The root holds the system files, the two files and no empty one (the deleted fillers are elsewhere).
            if (!e.is_regular_file() || name[0] == '$' || e.path().parent_path().filename() != "ROOT") continue;
            SCOPED_TRACE(name);
            EXPECT_NE(fs::file_size(e.path()), 0u);
            if (name.rfind("links.bin", 0) == 0) {
                ++links;
                EXPECT_EQ(Sha256OfFile(e.path().string()), hashOf["links.bin"]);
            }
            if (name == "frag.bin") {
                ++frag;
                EXPECT_EQ(Sha256OfFile(e.path().string()), hashOf["frag.bin"]);
            }
        }
        EXPECT_EQ(links, 1u);
        EXPECT_EQ(frag, 1u);
        fs::remove_all(run.out);
    }
}

TEST(HeadlessUndelete, AClashIsRenamedNeverOverwritten) {
    const std::string out = MakeTempDir();
    const std::string image = FixturePath("exfat.img");
    ScriptedUiPort ui;
    std::vector<HeadlessRow> first, second;
    std::string error;
    ASSERT_TRUE(RunHeadlessDriveScan(LoadImageCatalog({image}), out, {}, ui, &first, &error));
    ASSERT_TRUE(RunHeadlessDriveScan(LoadImageCatalog({image}), out, {}, ui, &second, &error));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].recovered, first[0].recovered);
    EXPECT_EQ(ui.Count("rename"), first[0].recovered);
    // Every file is there twice: the first copy untouched, the second under a new name. The copies of overwritten
    // files are set aside under names of their own.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out))
        files += e.is_regular_file() && e.path().string().find(".overwritten") == std::string::npos;
    EXPECT_EQ(files, 2u * first[0].recovered);
    fs::remove_all(out);
}

}  // namespace

namespace {

// Recover Partition Quick over mbr_disk.img whose partition table was wiped (and, second, whose NTFS boot sector
// and its backup were zeroed too, so that only its MFT tells where the volume is): the search finds the three
// volumes, and every file of each comes back byte-identical from its own folder.
TEST(HeadlessRecoverPartition, FindsTheVolumesOfAWipedTableAndRecoversTheirFiles) {
    const struct {
        std::vector<uint64_t> zeroed;
        const char* ntfsLine;
    } cases[] = {
        {{0}, "NTFS 0 start=2048 sectors=81919"},
        {{0, 2048, 2048 + 81919}, "NTFS 0 start=2048 sectors=81920"},  // the size from $Bitmap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ntfsLine);
        const std::string image = CopyFixtureZeroing("mbr_disk.img", c.zeroed);
        ASSERT_FALSE(image.empty());
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_RECOVER_PARTITION})) << run.error;
        ASSERT_EQ(run.searches.size(), 1u);
        EXPECT_EQ(run.searches[0].partitions, (std::vector<std::string>{c.ntfsLine, "FAT32 1 start=83968 sectors=81920",
                                                                        "EXFAT 2 start=165888 sectors=65536"}));
        EXPECT_EQ(run.ui.Count("range"), 1u);  // the scan-range dialog, answered with the whole disk
        const struct {
            const char* folder;
            const char* manifest;
        } parts[] = {{"Hard drive 0 NTFS 0", "ntfs.manifest"},
                     {"Hard drive 0 FAT32 1", "fat32.manifest"},
                     {"Hard drive 0 EXFAT 2", "exfat.manifest"}};
        ASSERT_EQ(run.rows.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(run.rows[i].label, parts[i].folder);
            const ManifestCheck check = CheckRecovered(parts[i].manifest, HashesUnder(run.out + "/" + parts[i].folder));
            EXPECT_EQ(check.missing, std::vector<std::string>()) << parts[i].manifest << ": not recovered";
            EXPECT_GT(check.expected, 10u);
        }
        fs::remove_all(run.out);
    }
}

// Volumes the search places by what survives of them, recovered from their own folders, every size listed inside
// the disk:
// - ntfs_end_disk.img: NTFS with 128 KiB clusters at 2048 and NTFS with 4 KiB clusters up to the disk's end, both
//   placed by their MFTs (their boot sectors wiped; the size from $Bitmap ends at the disk's end or at the start of
//   the volume that follows it, when the table still lists that one);
// - exfat_unformat_backup.img: exFAT formatted over with FAT32, placed by its backup boot sector at the start the
//   new volume's boot sector holds;
// - ntfs_64k.img and ntfs_2m.img, both boot sectors wiped: their MFTs at cluster 2, 256 sectors in (past the window
//   read at the MiB boundary) and 8,192 sectors in, the 2 MiB clusters' $Bitmap one 8-byte word;
// - fat32.img, both boot sectors wiped: placed by its FSInfo sectors, its two FATs and its folders' "." entries;
// - exfat.img, its boot region and backup (sectors 0 to 23) wiped: placed by its FAT, its root folder and the up-case
//   table and bitmap that root names.
TEST(HeadlessRecoverPartition, RecoversTheVolumesFoundByTheirMftOrBackupBootSector) {
    struct Part {
        const char* folder;
        const char* manifest;
        const char* prefix;          // of the manifest's paths that belong to this volume
        std::set<std::string> lost;  // files whose bytes survived but whose chain did not
        size_t atLeast = 10;         // files the manifest expects back
    };
    struct Case {
        const char* image;
        std::vector<uint64_t> zeroed;
        std::vector<std::string> partitions;
        std::vector<Part> parts;
    };
    const Case cases[] = {
        {"ntfs_end_disk.img",
         {0, 2048, 2048 + 77823, 79872, 79872 + 49351},
         {"NTFS 0 start=2048 sectors=81920", "NTFS 1 start=79872 sectors=49352"},
         {{"Hard drive 0 NTFS 0", "ntfs_end_disk.manifest", "1/"},
          {"Hard drive 0 NTFS 1", "ntfs_end_disk.manifest", "2/"}}},
        {"ntfs_end_disk.img",
         {2048, 2048 + 77823},
         {"NTFS 0 start=79872 sectors=49351", "NTFS 1 start=2048 sectors=77824"},
         {{"Hard drive 0 NTFS 0", "ntfs_end_disk.manifest", "2/"},
          {"Hard drive 0 NTFS 1", "ntfs_end_disk.manifest", "1/"}}},
        {"exfat_unformat_backup.img",
         {},
         {"FAT32 0 start=2048 sectors=1048572", "EXFAT 1 start=2048 sectors=1048576"},
         // The new FATs were written over the head of the old one, which held the fragmented file's chain.
         {{"Hard drive 0 EXFAT 1", "exfat_unformat_backup.manifest", "", {"Hole/fragmented.bin"}}}},
        {"ntfs_64k.img",
         {0, 65535},
         {"NTFS 0 start=0 sectors=65536"},
         {{"Hard drive 0 NTFS 0", "ntfs_64k.manifest", ""}}},
        {"ntfs_2m.img",
         {0, 65535},
         {"NTFS 0 start=0 sectors=65536"},
         {{"Hard drive 0 NTFS 0", "ntfs_2m.manifest", "", {}, 4}}},
        {"fat32.img", {0, 6}, {"FAT32 0 start=0 sectors=81920"}, {{"Hard drive 0 FAT32 0", "fat32.manifest", ""}}},
        {"exfat.img",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
         {"EXFAT 0 start=0 sectors=65536"},
         {{"Hard drive 0 EXFAT 0", "exfat.manifest", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + c.partitions[0]);
        const std::string image = CopyFixtureZeroing(c.image, c.zeroed);
        ASSERT_FALSE(image.empty());
        const uint64_t diskSectors = fs::file_size(image) / 512;
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = SUBMODE_RECOVER_PARTITION})) << run.error;
        ASSERT_EQ(run.searches.size(), 1u);
        EXPECT_EQ(run.searches[0].partitions, c.partitions);
        for (const std::string& line : run.searches[0].partitions) {
            uint64_t start = 0, sectors = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%*s %*d start=%" SCNu64 " sectors=%" SCNu64, &start, &sectors), 2);
            EXPECT_LE(sectors, diskSectors - std::min(start, diskSectors)) << line << ": past the disk's end";
        }
        for (const HeadlessRow& row : run.rows) EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed) << row.label;
        for (const Part& part : c.parts) {
            const ManifestCheck check = CheckRecovered(
                part.manifest, HashesUnder(run.out + "/" + part.folder),
                [&](const ManifestEntry& e) { return e.path.rfind(part.prefix, 0) != 0 || part.lost.count(e.path); });
            EXPECT_EQ(check.missing, std::vector<std::string>()) << part.folder << ": not recovered";
            EXPECT_GE(check.expected, part.atLeast) << part.folder;
        }
        fs::remove_all(run.out);
    }
}

}  // namespace
