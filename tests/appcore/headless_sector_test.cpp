// Disks as users' machines hand them over, end to end as recover_image runs them: a GPT disk of 4,096-byte logical
// sectors (sector4k_disk.img) gives in every mode the files its 512-byte twin (sector512_disk.img) gives, byte for
// byte; an image cut short lists every partition of its table, reads the one it cuts up to its end and says so;
// a GPT entry libblkid passes over is listed where its boot sector proves it and named where none does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/core/headless.h"
#include "engine/records.h"
#include "platform/bytes.h"
#include "platform/layout/gpt.h"
#include "platform/layout/mbr.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

enum class Mode { UNDELETE, UNFORMAT, PARTITION, FULL_SCAN };

struct Outcome {
    std::vector<HeadlessRow> rows;
    std::string out;  // the output folder
};

Outcome RunMode(Mode mode, const std::string& image) {
    HeadlessRun run;
    HeadlessOptions options;
    options.submode = mode == Mode::PARTITION   ? SUBMODE_RECOVER_PARTITION
                      : mode == Mode::FULL_SCAN ? SUBMODE_FULL_SCAN
                                                : SUBMODE_UNDELETE;
    const DeviceCatalog catalog = LoadImageCatalog({image});
    const bool ran = mode == Mode::UNFORMAT ? run.Unformat(catalog, options) : run.DriveScan(catalog, options);
    EXPECT_TRUE(ran) << run.error;
    return {run.rows, run.out};
}

// The files recovered under a folder, by path, with their SHA-256; the volumes' own metadata files ($MFT,
// $Bitmap ...), whose bytes follow the sector size, are left out.
std::map<std::string, std::string> UserFiles(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().filename().string().rfind('$', 0) == 0) continue;
        out[fs::relative(e.path(), dir).string()] = Sha256OfFile(e.path().string());
    }
    return out;
}

// Patches GPT entry `number` of a disk of 512-byte sectors (its first or last LBA) in both tables, and redoes the
// CRC-32s of the entries and of the headers, as a partitioning tool writing those values would.
void EditGptEntry(const std::string& path, uint32_t number, bool first, uint64_t lba) {
    std::vector<uint8_t> disk = ReadWholeFile(path);
    ASSERT_GE(disk.size(), 64u * 512);
    for (const uint64_t headerLba : {uint64_t(1), disk.size() / 512 - 1}) {
        uint8_t* h = &disk[headerLba * 512];
        ASSERT_EQ(std::memcmp(h, "EFI PART", 8), 0);
        const uint64_t entriesLba = ReadLe(h, GPT_ENTRIES_LBA);
        const uint32_t count = ReadLe(h, GPT_ENTRY_COUNT), size = ReadLe(h, GPT_ENTRY_SIZE);
        uint8_t* entries = &disk[entriesLba * 512];
        WriteLe(entries + (number - 1) * size, first ? GPT_ENTRY_FIRST : GPT_ENTRY_LAST, lba);
        WriteLe(h, GPT_ENTRIES_CRC, uint32_t(crc32(0, entries, count * size)));
        WriteLe<uint32_t>(h, GPT_HEADER_CRC, 0);
        WriteLe(h, GPT_HEADER_CRC, uint32_t(crc32(0, h, ReadLe(h, GPT_HEADER_SIZE))));
    }
    ASSERT_TRUE(WriteWholeFile(path, disk));
}

// Every intact file of the manifests is among the recovered ones.
void ExpectManifests(const std::map<std::string, std::string>& files, const std::vector<std::string>& manifests) {
    std::set<std::string> hashes;
    for (const auto& [path, hash] : files) hashes.insert(hash);
    for (const std::string& manifest : manifests) {
        const ManifestCheck check = CheckRecovered(manifest, hashes);
        EXPECT_EQ(check.missing, std::vector<std::string>()) << manifest << ": not recovered";
        EXPECT_GT(check.expected, 15u) << manifest;
    }
}

TEST(HeadlessSectorSize, FourKibSectorsGiveInEveryModeTheFilesOf512ByteSectors) {
    const struct {
        Mode mode;
        const char* name;
    } modes[] = {{Mode::UNDELETE, "undelete"},
                 {Mode::UNFORMAT, "unformat"},
                 {Mode::PARTITION, "partition"},
                 {Mode::FULL_SCAN, "fullscan"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        const Outcome big = RunMode(m.mode, FixturePath("sector4k_disk.img"));
        const Outcome small = RunMode(m.mode, FixturePath("sector512_disk.img"));
        ASSERT_EQ(big.rows.size(), small.rows.size());
        for (size_t i = 0; i < big.rows.size(); ++i) {
            const HeadlessRow& row = big.rows[i];
            EXPECT_EQ(row.label, small.rows[i].label);
            EXPECT_EQ(row.found, small.rows[i].found) << row.label;
            EXPECT_GT(row.found, 15u) << row.label;
            EXPECT_EQ(row.recovered, row.found) << row.label;
            EXPECT_EQ(row.incomplete, "") << row.label;
        }
        EXPECT_EQ(HeadlessExitStatus(big.rows), EXIT_ALL_RECOVERED);
        const std::map<std::string, std::string> files = UserFiles(big.out);
        EXPECT_EQ(files, UserFiles(small.out));
        ExpectManifests(files, {"sector4k_ntfs.manifest", "sector4k_fat32.manifest", "sector4k_exfat.manifest"});
        fs::remove_all(big.out);
        fs::remove_all(small.out);
    }
}

// The 4,096-byte-sector disk whose primary GPT header (LBA 1, bytes 4,096 to 8,191) is wiped, or whose primary
// entries are, is read in its own sectors through the backup GPT at its last 4,096-byte sector: every volume and
// every file, as from the intact disk. Read in 512-byte sectors it would show no volume at all.
TEST(HeadlessSectorSize, FourKibSectorsWithTheirPrimaryGptDamagedAreReadThroughTheBackup) {
    for (const uint64_t firstWiped : {uint64_t(8), uint64_t(16)}) {  // the header; the first sector of entries
        SCOPED_TRACE(firstWiped);
        std::vector<uint64_t> zeroed;
        for (uint64_t k = 0; k < 8; ++k) zeroed.push_back(firstWiped + k);
        const std::string path = CopyFixtureZeroing("sector4k_disk.img", zeroed);
        ASSERT_FALSE(path.empty());
        const Outcome run = RunMode(Mode::UNDELETE, path);
        ASSERT_EQ(run.rows.size(), 3u);
        EXPECT_EQ(run.rows[0].label, "C:(NTFS)");
        EXPECT_EQ(run.rows[1].label, "D:(FAT32)");
        EXPECT_EQ(run.rows[2].label, "E:(ExFat)");
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_ALL_RECOVERED);
        ExpectManifests(UserFiles(run.out),
                        {"sector4k_ntfs.manifest", "sector4k_fat32.manifest", "sector4k_exfat.manifest"});
        fs::remove_all(run.out);
        fs::remove_all(fs::path(path).parent_path());
    }
}

// What a run says of a disk its table does not fit, once and where the mode reads it:
// - gpt_disk.img whose primary GPT header claims 16,384 entries, its CRCs made over whatever follows: thousands of
//   entries start past the image's end or hold no volume; they are counted in one line each, and the libblkid
//   probes of such entries are bounded (before: about 3,000 lines and tens of seconds);
// - gpt_disk.img cut at the start of its last partition: Recover Partition says that the partition starts after
//   the image's end, as Undelete does;
// - the 4,096-byte-sector disk cut inside its exFAT partition: Full Scan says where the image ends;
// - exfat_4kn.img, 64 MiB of 4,096-byte sectors: under two cylinders of its own sectors, but searched by Recover
//   Partition, whose floor is in bytes.
// Each run says its line once, and the exit status says the run is not whole.
TEST(HeadlessSectorSize, ADiskItsTableDoesNotFitIsSaidOnce) {
    const std::string dir = MakeTempDir();
    std::string wide;
    {
        const std::string assembled = AssembleDiskFixture("gpt_disk.img");
        ASSERT_FALSE(assembled.empty());
        std::vector<uint8_t> disk = ReadWholeFile(assembled);
        uint8_t* h = &disk[512];
        ASSERT_EQ(std::memcmp(h, "EFI PART", 8), 0);
        const uint64_t entriesAt = ReadLe(h, GPT_ENTRIES_LBA) * 512;
        const uint32_t count = 16384, size = ReadLe(h, GPT_ENTRY_SIZE);
        WriteLe(h, GPT_ENTRY_COUNT, count);
        WriteLe(h, GPT_ENTRIES_CRC, uint32_t(crc32(0, &disk[entriesAt], count * size)));
        WriteLe<uint32_t>(h, GPT_HEADER_CRC, 0);
        WriteLe(h, GPT_HEADER_CRC, uint32_t(crc32(0, h, ReadLe(h, GPT_HEADER_SIZE))));
        wide = dir + "/wide.img";
        ASSERT_TRUE(WriteWholeFile(wide, disk));
        fs::remove_all(fs::path(assembled).parent_path());
    }
    const std::string cutLast = AssembleDiskFixture("gpt_disk.img");
    ASSERT_FALSE(cutLast.empty());
    fs::resize_file(cutLast, 165888 * 512);  // where its last partition, GPT entry 4, starts
    const std::string cutInside = SparseCopyFixtureWithZeros("sector4k_disk.img", 0, 0);
    ASSERT_FALSE(cutInside.empty());
    fs::resize_file(cutInside, 292552928);
    const struct {
        std::string image;
        Mode mode;
        std::vector<std::string> lines;  // the warnings of the run, in order, each once
        size_t rows;
    } cases[] = {
        {wide,
         Mode::UNDELETE,
         {"1800 partitions of Hard drive 0 (numbers 8186 to 16378) start after the image's end: none of them can be "
          "read",
          "1257 GPT entries of Hard drive 0 (8313 to 16381) are not listed: no boot sector at their start proves a "
          "volume there; Recover Partition can look for them."},
         3},
        {cutLast,
         Mode::PARTITION,
         {"GPT entry 4 of Hard drive 0 starts after the image's end: none of it can be read"},
         2},
        {cutInside, Mode::FULL_SCAN, {"the image ends 3584 sectors before the end of GPT entry 3 of Hard drive 0"}, 1},
        {FixturePath("exfat_4kn.img"), Mode::PARTITION, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const Outcome run = RunMode(c.mode, c.image);
        ASSERT_EQ(run.rows.size(), c.rows);
        std::vector<std::string> lines;
        for (const HeadlessRow& row : run.rows) {
            EXPECT_GT(row.found, 0u) << row.label;
            for (size_t from = 0; from < row.warning.size();) {
                const size_t end = std::min(row.warning.find('\n', from), row.warning.size());
                const std::string line = row.warning.substr(from, end - from);
                if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
                from = end + 1;
            }
        }
        EXPECT_EQ(lines, c.lines);
        if (!c.lines.empty()) EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        fs::remove_all(run.out);
    }
    fs::remove_all(dir);
}

// A copy of each disk whose volume lost its boot sectors (NTFS: its first and last sector; FAT32: sectors 0 and 6;
// exFAT: both boot regions), with and without the partition tables (the protective MBR and both GPTs: the disk's first
// and last MiB; the disk of 4,096-byte sectors is then read in 512-byte ones, as nothing states otherwise). Recover
// Partition, and for NTFS Full Scan (which rebuilds no FAT32 or exFAT volume outside a volume it found, on either
// disk), bring every file of the volume back byte for byte from the disk of 4,096-byte sectors, whose NTFS FILE
// records are a sector long, as from the other, and no file fails.
TEST(HeadlessSectorSize, ALostVolumeComesBackFromEitherSectorSize) {
    constexpr uint64_t MIB = 1 << 20;
    const struct {
        const char* fs;
        uint64_t at, bytes;           // the volume
        std::vector<uint64_t> wiped;  // its sectors, in the disk's sectors; UINT64_MAX: the last
        std::vector<Mode> modes;
    } cases[] = {
        {"ntfs", MIB, 16 * MIB, {0, UINT64_MAX}, {Mode::PARTITION, Mode::FULL_SCAN}},
        {"fat32", 17 * MIB, 260 * MIB, {0, 6}, {Mode::PARTITION}},
        {"exfat",
         277 * MIB,
         16 * MIB,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
         {Mode::PARTITION}},
    };
    for (const auto& c : cases) {
        for (const uint64_t sector : {uint64_t(512), uint64_t(4096)}) {
            const std::string tag = sector == 512 ? "512" : "4k";
            for (const bool tables : {true, false}) {
                std::vector<uint64_t> zeroed;  // in 512-byte sectors
                for (const uint64_t wiped : c.wiped) {
                    const uint64_t at = c.at + (wiped == UINT64_MAX ? c.bytes - sector : wiped * sector);
                    for (uint64_t k = 0; k < sector / 512; ++k) zeroed.push_back(at / 512 + k);
                }
                if (!tables)
                    for (uint64_t k = 0; k < MIB / 512; ++k) zeroed.insert(zeroed.end(), {k, 293 * MIB / 512 + k});
                const std::string path = CopyFixtureZeroing("sector" + tag + "_disk.img", zeroed);
                ASSERT_FALSE(path.empty());
                for (const Mode mode : c.modes) {
                    SCOPED_TRACE(std::string(c.fs) + ", " + tag + (tables ? "" : ", no tables") +
                                 (mode == Mode::PARTITION ? ", partition" : ", full scan"));
                    const Outcome run = RunMode(mode, path);
                    ASSERT_FALSE(run.rows.empty());
                    for (const HeadlessRow& row : run.rows) EXPECT_EQ(row.failed, 0u) << row.label;
                    ExpectManifests(UserFiles(run.out), {"sector" + tag + "_" + c.fs + ".manifest"});
                    fs::remove_all(run.out);
                }
                fs::remove_all(fs::path(path).parent_path());
            }
        }
    }
}

// The 4,096-byte-sector disk with its GPT replaced by an MBR (its entries in 4,096-byte sectors), and its exFAT
// volume moved past 4 GiB, are read with the sector size the partitions' boot sectors state.
TEST(HeadlessSectorSize, AnMbrOrAPartitionPastFourGibOnFourKibSectorsIsRead) {
    constexpr uint64_t SECTOR = 4096, MIB = 1 << 20;
    const std::vector<uint8_t> source = ReadWholeFile(FixturePath("sector4k_disk.img"));
    ASSERT_EQ(source.size(), 294 * MIB);
    const std::string dir = MakeTempDir();
    // An MBR disk: the same volumes, types 0x07, 0x0C and 0x07, starts and sizes in 4,096-byte sectors.
    {
        std::vector<uint8_t> disk = source;
        std::fill(disk.begin(), disk.begin() + MIB, 0);
        const uint32_t parts[3][3] = {{0x07, 256, 4096}, {0x0C, 4352, 66560}, {0x07, 70912, 4096}};
        for (int i = 0; i < 3; ++i) {
            uint8_t* e = &disk[MBR_ENTRIES + MBR_ENTRY_SIZE * i];
            WriteLe(e, MBR_ENTRY_TYPE, uint8_t(parts[i][0]));
            WriteLe(e, MBR_ENTRY_FIRST_SECTOR, parts[i][1]);
            WriteLe(e, MBR_ENTRY_SECTOR_COUNT, parts[i][2]);
        }
        WriteLe(disk.data(), BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
        ASSERT_TRUE(WriteWholeFile(dir + "/mbr4k.img", disk));
        const Outcome run = RunMode(Mode::UNDELETE, dir + "/mbr4k.img");
        ASSERT_EQ(run.rows.size(), 3u);
        EXPECT_EQ(run.rows[0].label, "C:(NTFS)");
        EXPECT_EQ(run.rows[1].label, "D:(FAT32)");
        EXPECT_EQ(run.rows[2].label, "E:(ExFat)");
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_ALL_RECOVERED);
        ExpectManifests(UserFiles(run.out),
                        {"sector4k_ntfs.manifest", "sector4k_fat32.manifest", "sector4k_exfat.manifest"});
        fs::remove_all(run.out);
    }
    // A sparse GPT disk of 4 GiB + 32 MiB whose one partition, the exFAT volume, starts at 4 GiB + 1 MiB.
    {
        const uint64_t diskSectors = ((uint64_t(4) << 30) + 32 * MIB) / SECTOR;
        const uint64_t first = ((uint64_t(4) << 30) + MIB) / SECTOR, count = 16 * MIB / SECTOR;
        std::vector<uint8_t> head(6 * SECTOR, 0);
        uint8_t* protective = &head[MBR_ENTRIES];
        WriteLe<uint8_t>(protective, MBR_ENTRY_TYPE, 0xEE);
        WriteLe<uint32_t>(protective, MBR_ENTRY_FIRST_SECTOR, 1);
        WriteLe<uint32_t>(protective, MBR_ENTRY_SECTOR_COUNT, 0xFFFFFFFF);
        WriteLe(head.data(), BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
        uint8_t* entry = &head[2 * SECTOR];                  // 32 entries of 128 bytes in one sector
        std::memcpy(entry, source.data() + 2 * SECTOR, 16);  // the fixture's type GUID
        entry[16] = 1;                                       // a partition GUID that is not zero
        WriteLe(entry, GPT_ENTRY_FIRST, first);
        WriteLe(entry, GPT_ENTRY_LAST, first + count - 1);
        uint8_t* h = &head[SECTOR];
        std::memcpy(h, "EFI PART", 8);
        WriteLe<uint32_t>(h, GPT_REVISION, 0x00010000);
        WriteLe<uint32_t>(h, GPT_HEADER_SIZE, GPT_HEADER_MIN);
        WriteLe<uint64_t>(h, GPT_MY_LBA, 1);
        WriteLe(h, GPT_ALTERNATE_LBA, diskSectors - 1);
        WriteLe<uint64_t>(h, GPT_FIRST_USABLE, 3);
        WriteLe(h, GPT_LAST_USABLE, diskSectors - 3);
        WriteLe<uint64_t>(h, GPT_ENTRIES_LBA, 2);
        WriteLe<uint32_t>(h, GPT_ENTRY_COUNT, 32);
        WriteLe<uint32_t>(h, GPT_ENTRY_SIZE, 128);
        WriteLe(h, GPT_ENTRIES_CRC, uint32_t(crc32(0, entry, 32 * 128)));
        WriteLe(h, GPT_HEADER_CRC, uint32_t(crc32(0, h, GPT_HEADER_MIN)));
        const std::string path = dir + "/far4k.img";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        out.seekp(std::streamoff(first * SECTOR));
        out.write(reinterpret_cast<const char*>(source.data() + 70912 * SECTOR), std::streamsize(count * SECTOR));
        out.close();
        fs::resize_file(path, diskSectors * SECTOR);
        for (Mode mode : {Mode::UNDELETE, Mode::PARTITION}) {
            const Outcome run = RunMode(mode, path);
            ASSERT_EQ(run.rows.size(), 1u);
            EXPECT_EQ(run.rows[0].label, mode == Mode::UNDELETE ? "C:(ExFat)" : "Hard drive 0 EXFAT 0");
            EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_ALL_RECOVERED);
            ExpectManifests(UserFiles(run.out), {"sector4k_exfat.manifest"});
            fs::remove_all(run.out);
        }
    }
    fs::remove_all(dir);
}

// mbr_disk.img and gpt_disk.img cut one sector short (an aborted copy) list their three volumes in Undelete and
// Unformat: the exFAT one, which lost its last sector, with a line that says so, and every file comes back as
// from the whole disk. Cut 7,000 sectors into the exFAT volume, the files past the end fail with their cause and
// the others come back.
TEST(HeadlessCutImage, EveryPartitionIsListedAndTheCutOneIsReadToTheImagesEnd) {
    const std::string gpt = AssembleDiskFixture("gpt_disk.img");
    const std::string mbr = CopyFixtureToTemp("mbr_disk.img");
    ASSERT_FALSE(gpt.empty());
    ASSERT_FALSE(mbr.empty());
    constexpr uint64_t EXFAT_START = 165888, EXFAT_END = 231424;
    for (const std::string& whole : {mbr, gpt}) {
        const Outcome want = RunMode(Mode::UNDELETE, whole);
        ASSERT_EQ(want.rows.size(), 3u);
        const std::string cut = whole + ".cut";
        fs::copy_file(whole, cut);
        fs::resize_file(cut, (EXFAT_END - 1) * 512);
        for (Mode mode : {Mode::UNDELETE, Mode::UNFORMAT}) {
            SCOPED_TRACE(whole + (mode == Mode::UNDELETE ? " undelete" : " unformat"));
            const Outcome run = RunMode(mode, cut);
            ASSERT_EQ(run.rows.size(), 3u);
            EXPECT_EQ(run.rows[2].label, "E:(ExFat)");
            EXPECT_EQ(run.rows[2].warning, "the image ends 1 sector before the end of E:");
            EXPECT_EQ(run.rows[0].warning, "");
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(run.rows[i].found, want.rows[i].found) << run.rows[i].label;
                EXPECT_EQ(run.rows[i].recovered, want.rows[i].recovered) << run.rows[i].label;
            }
            // The row's line leads its last status, and the run says something is missing.
            EXPECT_EQ(run.rows[2].incomplete, run.rows[2].warning);
            EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
            fs::remove_all(run.out);
        }
        fs::resize_file(cut, (EXFAT_START + 7000) * 512);
        const Outcome deep = RunMode(Mode::UNDELETE, cut);
        ASSERT_EQ(deep.rows.size(), 3u);
        EXPECT_EQ(deep.rows[2].warning, "the image ends 58536 sectors before the end of E:");
        EXPECT_EQ(deep.rows[0].recovered, want.rows[0].recovered);
        EXPECT_EQ(deep.rows[1].recovered, want.rows[1].recovered);
        EXPECT_GT(deep.rows[2].recovered, 50u);
        EXPECT_GT(deep.rows[2].failed, 10u);
        EXPECT_EQ(deep.rows[2].recovered + deep.rows[2].failed, deep.rows[2].found);
        for (const std::string& problem : deep.rows[2].problemRows) {
            if (problem.find("(overwritten: ") != std::string::npos) continue;  // a stale name, as on the whole disk
            EXPECT_NE(problem.find(" lies past the image's end)"), std::string::npos) << problem;
        }
        fs::remove_all(deep.out);
        // The partition search takes the cut partition from the table too, and reads it to the image's end.
        const Outcome search = RunMode(Mode::PARTITION, cut);
        ASSERT_EQ(search.rows.size(), 3u);
        EXPECT_EQ(search.rows[2].label, "Hard drive 0 EXFAT 2");
        EXPECT_EQ(search.rows[2].warning, "the image ends 58536 sectors before the end of EXFAT 2");
        EXPECT_EQ(search.rows[2].recovered, deep.rows[2].recovered);
        EXPECT_EQ(search.rows[2].found, deep.rows[2].found);
        fs::remove_all(search.out);
        fs::remove_all(want.out);
        fs::remove(cut);
    }
}

// In gpt_disk.img, the FAT32 entry's last LBA one past the header's last usable LBA (libblkid then passes the
// entry over) still lists the intact volume, proven by its boot sector; its start moved by three sectors (no boot
// sector there) names the entry in a line said beside every row of the disk.
TEST(HeadlessGptEntry, AnEntryIsListedWhereItsBootSectorProvesItAndNamedWhereNone) {
    const std::string disk = AssembleDiskFixture("gpt_disk.img");
    ASSERT_FALSE(disk.empty());
    const uint64_t lastUsable = ReadLe(ReadWholeFile(disk).data() + 512, GPT_LAST_USABLE);
    {
        EditGptEntry(disk, 2, false, lastUsable + 1);
        const Outcome run = RunMode(Mode::UNDELETE, disk);
        ASSERT_EQ(run.rows.size(), 3u);
        EXPECT_EQ(run.rows[1].label, "D:(FAT32)");
        EXPECT_EQ(run.rows[1].found, 92u);
        for (const HeadlessRow& row : run.rows) EXPECT_EQ(row.warning, "") << row.label;
        fs::remove_all(run.out);
        EditGptEntry(disk, 2, false, 165887);
    }
    EditGptEntry(disk, 2, true, 83968 + 3);
    const std::string line =
        "GPT entry 2 of Hard drive 0 (sectors 83971 to 165887) is not listed: no boot sector at its start proves a "
        "volume there; Recover Partition can look for it.";
    for (Mode mode : {Mode::UNDELETE, Mode::UNFORMAT}) {
        const Outcome run = RunMode(mode, disk);
        ASSERT_EQ(run.rows.size(), 2u);
        EXPECT_EQ(run.rows[0].label, "C:(NTFS)");
        EXPECT_EQ(run.rows[1].label, "E:(ExFat)");
        for (const HeadlessRow& row : run.rows) EXPECT_EQ(row.warning, line) << row.label;
        EXPECT_EQ(HeadlessExitStatus(run.rows), EXIT_SOME_FAILED);
        fs::remove_all(run.out);
    }
    fs::remove_all(fs::path(disk).parent_path());
}

}  // namespace
