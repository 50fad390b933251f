// GPT disks end to end, as recover_image runs them: the volumes of mbr_disk.img laid into a GPT (gpt_disk.img)
// come back byte-identical in every mode (Undelete with the same tree and bytes as from the MBR disk, also when
// the primary GPT is damaged and the backup one at the disk's end is read); gpt_far.img's volumes past 2 and
// 4 GiB come back byte-identical too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/core/find_partition_worker.h"
#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

enum class Mode { UNDELETE, BY_TYPE, UNFORMAT, PARTITION, FULL_SCAN };

struct Outcome {
    std::vector<HeadlessRow> rows;
    std::string out;  // the output folder
};

Outcome RunMode(Mode mode, const std::string& image) {
    Outcome run;
    run.out = MakeTempDir();
    ScriptedUiPort ui;
    std::string error;
    HeadlessOptions options;
    options.byType = mode == Mode::BY_TYPE;
    options.submode = mode == Mode::PARTITION   ? SUBMODE_RECOVER_PARTITION
                      : mode == Mode::FULL_SCAN ? SUBMODE_FULL_SCAN
                                                : SUBMODE_UNDELETE;
    const bool ran = mode == Mode::UNFORMAT
                         ? RunHeadlessUnformat(LoadImageCatalog({image}), run.out, options, ui, &run.rows, &error)
                         : RunHeadlessDriveScan(LoadImageCatalog({image}), run.out, options, ui, &run.rows, &error);
    EXPECT_TRUE(ran) << error;
    return run;
}

// The files under a folder, by their path below it.
std::vector<std::string> FilesUnder(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// True when the two files hold the same bytes; read in large blocks, as the trees compared hold some 20 MB.
bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 18), bb(1 << 18);
    for (;;) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
        if (!fa || !fb) return fa.eof() && fb.eof();  // both ended, on the same byte
    }
}

// Every intact file of the three volumes is among the files recovered under the output folder.
void ExpectEveryIntactFile(const std::string& out) {
    std::set<std::string> hashes;
    for (const std::string& path : FilesUnder(out)) hashes.insert(Sha256OfFile(out + "/" + path));
    for (const char* manifest : {"ntfs.manifest", "fat32.manifest", "exfat.manifest"}) {
        const ManifestCheck check = CheckRecovered(manifest, hashes);
        EXPECT_EQ(check.missing, std::vector<std::string>()) << manifest << ": not recovered";
        EXPECT_GT(check.expected, 80u) << manifest;
    }
}

// Undelete gives the MBR disk's tree and bytes, also from the backup GPT; the other modes bring back every intact
// file of the three volumes, with the rows the MBR disk gives.
TEST(HeadlessGpt, EveryModeRecoversTheVolumesAsFromTheMbrDisk) {
    const std::string gpt = AssembleDiskFixture("gpt_disk.img");
    const std::string damaged = AssembleDiskFixture("gpt_disk.img", {1, 2});  // primary header and entries
    ASSERT_FALSE(gpt.empty());
    ASSERT_FALSE(damaged.empty());
    {
        SCOPED_TRACE("undelete");
        const Outcome want = RunMode(Mode::UNDELETE, FixturePath("mbr_disk.img"));
        ASSERT_EQ(want.rows.size(), 3u);
        const std::vector<std::string> wantFiles = FilesUnder(want.out);
        ASSERT_GT(wantFiles.size(), 1000u);
        for (const std::string& image : {gpt, damaged}) {
            const Outcome got = RunMode(Mode::UNDELETE, image);
            ASSERT_EQ(got.rows.size(), want.rows.size());
            for (size_t i = 0; i < got.rows.size(); ++i) {
                EXPECT_EQ(got.rows[i].label, want.rows[i].label);
                EXPECT_EQ(got.rows[i].found, want.rows[i].found) << want.rows[i].label;
                EXPECT_EQ(got.rows[i].recovered, want.rows[i].recovered) << want.rows[i].label;
            }
            // The same paths, and each file with the same bytes.
            ASSERT_EQ(FilesUnder(got.out), wantFiles);
            size_t differ = 0;
            for (const std::string& path : wantFiles)
                if (!SameBytes(got.out + "/" + path, want.out + "/" + path) && ++differ <= 5)
                    ADD_FAILURE() << path << " differs";
            EXPECT_EQ(differ, 0u);
            fs::remove_all(got.out);
        }
        fs::remove_all(want.out);
    }
    const struct {
        Mode mode;
        const char* name;
        std::vector<std::string> rows;
    } modes[] = {
        {Mode::BY_TYPE, "undelete --by-type", {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {Mode::UNFORMAT, "unformat", {"C:(NTFS)", "D:(FAT32)", "E:(ExFat)"}},
        {Mode::PARTITION, "partition", {"Hard drive 0 NTFS 0", "Hard drive 0 FAT32 1", "Hard drive 0 EXFAT 2"}},
        {Mode::FULL_SCAN, "fullscan", {"Hard drive 0"}},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        const Outcome got = RunMode(m.mode, gpt);
        std::vector<std::string> labels;
        for (const HeadlessRow& row : got.rows) {
            labels.push_back(row.label);
            // fat32.img's one deleted file whose clusters were reused, and the deleted files whose clusters other
            // files hold now (the fillers the fragmented files were written into, exfat.img's renamed old name).
            EXPECT_LE(row.failed - OverwrittenRows(row), 1u) << row.label;
        }
        EXPECT_EQ(labels, m.rows);
        ExpectEveryIntactFile(got.out);
        fs::remove_all(got.out);
    }
}

// Every intact file of the FAT32 volume at 2 GiB + 1 MiB and of the NTFS volume at 4 GiB + 1 MiB comes back,
// through the drive list and through the partition search's table walk.
TEST(HeadlessGpt, VolumesPastTwoAndFourGibComeBackByteIdentical) {
    const std::string image = AssembleDiskFixture("gpt_far.img");
    ASSERT_FALSE(image.empty());
    for (Mode mode : {Mode::UNDELETE, Mode::PARTITION}) {
        SCOPED_TRACE(mode == Mode::UNDELETE ? "undelete" : "partition");
        const Outcome run = RunMode(mode, image);
        std::multimap<std::string, std::string> byHash;
        for (const std::string& path : FilesUnder(run.out)) byHash.emplace(Sha256OfFile(run.out + "/" + path), path);
        fs::remove_all(run.out);
        ASSERT_EQ(run.rows.size(), 2u);
        EXPECT_EQ(run.rows[0].label, mode == Mode::UNDELETE ? "C:(FAT32)" : "Hard drive 0 FAT32 0");
        EXPECT_EQ(run.rows[1].label, mode == Mode::UNDELETE ? "D:(NTFS)" : "Hard drive 0 NTFS 1");
        const struct {
            const char* manifest;
            size_t row;
        } volumes[] = {{"fat32.manifest", 0}, {"ntfs.manifest", 1}};
        for (const auto& v : volumes) {
            size_t expected = 0;
            for (const ManifestEntry& e : LoadManifest(v.manifest)) {
                if ((e.deleted && !e.intact) || e.size == 0) continue;
                ++expected;
                auto [from, to] = byHash.equal_range(e.sha256);
                bool inRow = false;
                for (auto it = from; it != to; ++it) inRow |= it->second.rfind(run.rows[v.row].label + "/", 0) == 0;
                EXPECT_TRUE(inRow) << v.manifest << ": " << e.path << " not recovered";
            }
            EXPECT_GT(expected, 80u);
        }
    }
}

// A disk on which the partition search finds nothing (a wiped disk of 64 MiB) is not a silent success: the
// search says so in one line, the disk stands as an empty row, and the run fails.
TEST(HeadlessGpt, APartitionSearchThatFindsNothingSaysSoAndFails) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/wiped.img";
    {
        std::ofstream wiped(image, std::ios::binary);
        ASSERT_TRUE(wiped);
    }
    fs::resize_file(image, 64u << 20);
    const Outcome run = RunMode(Mode::PARTITION, image);
    ASSERT_EQ(run.rows.size(), 1u);
    EXPECT_EQ(run.rows[0].label, "Hard drive 0");
    EXPECT_EQ(run.rows[0].found, 0u);
    EXPECT_EQ(run.rows[0].incomplete, NO_PARTITION_FOUND);
    EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
    fs::remove_all(run.out);
    fs::remove_all(dir);
}

}  // namespace
