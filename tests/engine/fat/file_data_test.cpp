#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/conversions.h"
#include "engine/exfat/entry_set.h"
#include "engine/exfat/exfat_file.h"
#include "engine/fat/fat32_file.h"
#include "engine/fat/fat_table.h"
#include "engine/sector_runs.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/in_use_map.h"
#include "tests/engine/fat/synthetic_volumes.h"

namespace {

constexpr int SLOT = 26;

FileRecord FileAt(uint64_t start, uint64_t size, uint8_t state = STATE_LIVE, const char* name = "file.bin") {
    FileRecord r;
    r.kind = KIND_FILE;
    r.state = state;
    r.start = start;
    r.size = size;
    r.deviceIndex = SLOT + 1;
    r.name = name;
    return r;
}

struct Target {
    std::string path = MakeTempDir();
    OutputDir dir = *OutputDir::Open(path);
    OutputFile file = dir.CreateNew("out");
    std::vector<uint8_t> Bytes() { return ReadWholeFile(path + "/out"); }
};

template <class Volume>
std::vector<uint8_t> Concat(Volume& vol, std::initializer_list<uint64_t> clusters, uint64_t size) {
    std::vector<uint8_t> out;
    for (uint64_t c : clusters) {
        auto b = vol.ClusterCopy(c);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(size);
    return out;
}

// The writer asks the target folder for its free space: the file's size and 10 MiB beside it, or the target counts
// as full (NoRoom), so the recovery walk ends at that file with one warning instead of refusing every later file
// on its own.
TEST(FileData, FreeSpaceRuleAsksTheTargetFolder) {
    SyntheticExfat ex(200, 3);
    ex.Chain({10, 11});
    ex.StampCluster(10);
    ex.StampCluster(11);
    ScanContext ctx;
    ex.Install(ctx, SLOT);
    ex.LoadTable(ctx, SLOT);
    const FileRecord rec = FileAt(10, 5000);
    uint64_t free = 5000 + FREE_SPACE_MARGIN;
    FileDataHooks hooks;
    hooks.freeSpace = [&](const OutputDir&) -> std::optional<uint64_t> { return free; };

    Target exact;
    EXPECT_EQ(RecoverExfatFile(ctx, exact.file, exact.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_FALSE(exact.file.NoRoom());
    EXPECT_EQ(exact.Bytes(), Concat(ex, {10, 11}, 5000));

    for (const uint64_t f : {5000 + FREE_SPACE_MARGIN - 1, FREE_SPACE_MARGIN + 2048, FREE_SPACE_MARGIN - 1}) {
        free = f;
        Target shortOf;
        EXPECT_EQ(RecoverExfatFile(ctx, shortOf.file, shortOf.dir, rec, hooks), WriteOutcome::FAILED) << f;
        EXPECT_TRUE(shortOf.Bytes().empty());
        EXPECT_EQ(shortOf.file.Failure(),
                  "(the target has " + std::to_string(f) + " bytes free, less than the file's size and 10 MiB)");
        EXPECT_TRUE(shortOf.file.NoRoom()) << f;
    }

    // A folder whose free space cannot be told fails, without ending the walk.
    hooks.freeSpace = [](const OutputDir&) -> std::optional<uint64_t> { return std::nullopt; };
    Target unknown;
    EXPECT_EQ(RecoverExfatFile(ctx, unknown.file, unknown.dir, rec, hooks), WriteOutcome::FAILED);
    EXPECT_FALSE(unknown.file.NoRoom());
}

TEST(FileData, RecordChecks) {
    SyntheticFat32 fat(200, 8);
    ScanContext ctx;
    fat.Install(ctx, SLOT);
    fat.LoadTable(ctx, SLOT);
    const uint64_t units = ctx.g_unitCount.load();
    struct Case {
        FileRecord rec;
        WriteOutcome outcome;
        const char* why;
    } cases[] = {
        {FileAt(10, 0), WriteOutcome::COMPLETE, "an empty file is complete at once"},
        {FileAt(1, 100), WriteOutcome::FAILED, "cluster 1 lies in the FAT area"},
        {FileAt(units, 100), WriteOutcome::FAILED, "a first cluster at the table's end"},
        // Sizes are refused only when the volume (here 200 clusters of 4 KiB) cannot hold them.
        {FileAt(10, 0xFFFFFFFF), WriteOutcome::FAILED, "4 GiB - 1 on an 800 KiB volume"},
        {FileAt(10, 5ull << 30), WriteOutcome::FAILED, "5 GiB on an 800 KiB volume"},
        {FileAt(10, ~uint64_t(0)), WriteOutcome::FAILED, "a size that overflows any sum"},
    };
    for (const Case& c : cases) {
        Target t;
        EXPECT_EQ(RecoverFat32File(ctx, t.file, t.dir, c.rec), c.outcome) << c.why;
        EXPECT_TRUE(t.Bytes().empty()) << c.why;
    }
    FileRecord folder = FileAt(10, 100);
    folder.kind = KIND_FOLDER;
    Target t;
    EXPECT_EQ(RecoverFat32File(ctx, t.file, t.dir, folder), WriteOutcome::FAILED);
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(ReadFat32File(ctx, nullptr, READ_BYTES, FileAt(10, 100)), ~uint64_t(0));
    FileRecord other = FileAt(10, 100);
    other.deviceIndex = SLOT + 2;  // not the current volume
    EXPECT_EQ(ReadFat32File(ctx, buf.data(), READ_BYTES, other), ~uint64_t(0));
    // The guards also want a scan mode that has a current volume.
    EXPECT_EQ(RecoverFat32Entry(ctx, t.file, t.dir, FileAt(10, 100)), WriteOutcome::FAILED);
    EXPECT_EQ(ReadFat32Entry(ctx, buf.data(), READ_BYTES, FileAt(10, 100)), ~uint64_t(0));
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    EXPECT_EQ(ReadFat32Entry(ctx, buf.data(), READ_BYTES, FileAt(10, 100)), 0u);
}

TEST(FileData, ExfatContinuations) {
    SyntheticExfat ex(700, 3);
    for (uint32_t c = 90; c < 120; ++c) ex.StampCluster(c);
    ex.Chain({500, 501});
    ScanContext ctx;
    ex.Install(ctx, SLOT);
    ex.LoadTable(ctx, SLOT);
    const uint64_t size = 3 * 4096 - 100;
    struct Case {
        uint8_t flags, state;
        std::vector<std::pair<uint32_t, uint32_t>> table;  // cluster, entry
        std::initializer_list<uint64_t> reads;             // empty: the copy fails
    } cases[] = {
        // NoFatChain: consecutive clusters whatever the table says.
        {3, STATE_LIVE, {{100, 700}, {101, 0xFFFFFFF7}}, {100, 101, 102}},
        // A deleted file: the next cluster that is free, or the end of some chain.
        {1, STATE_DELETED_FILE, {}, {100, 101, 102}},
        {1, STATE_DELETED_FILE, {{101, 500}}, {100, 102, 103}},
        {1, STATE_DELETED_FILE, {{101, 500}, {102, 0xFFFFFFFF}}, {100, 102, 103}},
        // A live chain.
        {1, STATE_LIVE, {{100, 110}, {110, 95}, {95, 0xFFFFFFFF}}, {100, 110, 95}},
        // A live chain whose entry breaks before the size is covered (end of chain, bad, reserved, a link to
        // cluster 1) fails: a tail guessed from free clusters is not the file.
        {1, STATE_LIVE, {{100, 101}, {101, 0xFFFFFFFF}, {102, 7}}, {}},
        {1, STATE_LIVE, {{100, 101}, {101, 0xFFFFFFF7}, {102, 7}}, {}},
        {1, STATE_LIVE, {{100, 101}, {101, 1}, {102, 7}}, {}},
    };
    for (const Case& c : cases) {
        auto table = std::make_shared<AllocTable>(*ctx.g_allocTable);
        for (auto [cluster, entry] : c.table) table->fat[cluster] = entry;
        ScanContext local;
        ex.Install(local, SLOT);
        local.g_allocTable = table;
        local.g_unitCount = table->fat.size();
        local.g_deviceIndex = SLOT + 1;
        FileRecord rec = FileAt(100, size, c.state);
        rec.attributes = c.flags;
        std::vector<uint8_t> bytes(size);
        Target t;
        if (c.reads.size() == 0) {
            EXPECT_EQ(ReadExfatFile(local, bytes.data(), READ_BYTES, rec), ~uint64_t(0));
            EXPECT_EQ(RecoverExfatFile(local, t.file, t.dir, rec), WriteOutcome::FAILED);
            EXPECT_EQ(t.file.Failure(), "(the cluster chain ends at cluster 101 before the file's size is covered)");
            continue;
        }
        ASSERT_EQ(ReadExfatFile(local, bytes.data(), READ_BYTES, rec), 0u);
        EXPECT_EQ(bytes, Concat(ex, c.reads, size)) << int(c.flags) << " " << *c.reads.begin();
        EXPECT_EQ(RecoverExfatFile(local, t.file, t.dir, rec), WriteOutcome::COMPLETE);
        EXPECT_EQ(t.Bytes(), bytes);
    }
}

// A volume rebuilt without its FAT: an empty table that says so, and the clusters the rebuild knows to belong to
// its files and folders. A file is read as one run from its first cluster (cluster 100, three clusters); a run
// that would take one of those clusters, other than the file's own first, fails with that cause and keeps the
// clusters before it. An exFAT stream that says its clusters follow one another is read whole.
TEST(FileData, OneRunOfAVolumeWithoutItsFatStopsAtAnotherFilesCluster) {
    struct Case {
        bool exfat;
        uint8_t flags, state;
        std::vector<uint32_t> known;
        uint64_t stopAt;  // the other file's cluster; 0: the file is read whole
        const char* why;
    } cases[] = {
        {false, 0, STATE_LIVE, {2, 99, 103, 250}, 0, "nothing known inside the run"},
        {false, 0, STATE_LIVE, {100}, 0, "its own first cluster: the same file listed twice"},
        {false, 0, STATE_LIVE, {50, 102, 103}, 102, "another file starts in its third cluster"},
        {false, 0, STATE_DELETED_FILE, {101}, 101, "a deleted file read over free clusters"},
        {true, 1, STATE_LIVE, {101}, 101, "an exFAT stream that uses the FAT chain"},
        {true, 1, STATE_DELETED_FILE, {102}, 102, "a deleted exFAT file"},
        {true, 3, STATE_LIVE, {101}, 0, "NoFatChain: contiguous by its own entry"},
    };
    SyntheticFat32 fat(300, 1);
    SyntheticExfat ex(300, 1);
    for (uint32_t c = 90; c < 120; ++c) {
        fat.StampCluster(c);
        ex.StampCluster(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SyntheticVolume& volume = c.exfat ? static_cast<SyntheticVolume&>(ex) : fat;
        ScanContext ctx;
        volume.Install(ctx, SLOT);
        if (c.exfat)
            ex.LoadTable(ctx, SLOT);
        else
            fat.LoadTable(ctx, SLOT);
        ctx.g_allocTable->fatUnknown = true;
        ctx.g_allocTable->knownStarts = c.known;
        const uint64_t cluster = volume.ClusterBytes();
        FileRecord rec = FileAt(100, 3 * cluster - 100, c.state);
        rec.attributes = c.flags;
        const auto recover = c.exfat ? RecoverExfatFile : RecoverFat32File;
        const auto read = c.exfat ? ReadExfatFile : ReadFat32File;
        Target t;
        std::vector<uint8_t> bytes(rec.size);
        SectorRuns sectors;
        if (c.stopAt == 0) {
            EXPECT_EQ(recover(ctx, t.file, t.dir, rec, {}), WriteOutcome::COMPLETE);
            EXPECT_EQ(t.Bytes(), Concat(volume, {100, 101, 102}, rec.size));
            EXPECT_EQ(read(ctx, bytes.data(), READ_BYTES, rec, {}), 0u);
            EXPECT_EQ(bytes, t.Bytes());
            EXPECT_EQ(read(ctx, &sectors, READ_SECTOR_LIST, rec, {}), 0u);
            continue;
        }
        EXPECT_EQ(recover(ctx, t.file, t.dir, rec, {}), WriteOutcome::FAILED);
        EXPECT_EQ(t.file.Failure(), "(read as one run from its first cluster it runs into cluster " +
                                        std::to_string(c.stopAt) +
                                        " of another file or folder: the lost volume's FAT, which held the order of "
                                        "its clusters, was not found)");
        std::vector<uint8_t> before;
        for (uint64_t k = 100; k < c.stopAt; ++k) {
            const std::vector<uint8_t> piece = volume.ClusterCopy(k);
            before.insert(before.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(t.Bytes(), before);
        // The preview reads it no more than the copy: no bytes, no sector list.
        EXPECT_EQ(read(ctx, bytes.data(), READ_BYTES, rec, {}), ~uint64_t(0));
        EXPECT_EQ(read(ctx, &sectors, READ_SECTOR_LIST, rec, {}), ~uint64_t(0));
        EXPECT_TRUE(sectors.Empty());
    }
}

TEST(FileData, Fat32LiveChainThatEndsEarlyFailsAndADeletedFileTakesFreeClusters) {
    SyntheticFat32 fat(300, 1);
    for (uint32_t c = 2; c < 40; ++c) fat.StampCluster(c);
    fat.SetFat(10, 11);
    fat.SetFat(11, 0);   // a free entry inside a live chain
    fat.SetFat(12, 30);  // in use
    ScanContext ctx;
    fat.Install(ctx, SLOT);
    fat.LoadTable(ctx, SLOT);
    // A live file whose chain ends before its size is covered is not complete: its tail would be a guess.
    const FileRecord rec = FileAt(10, 3 * 512);
    std::vector<uint8_t> bytes(rec.size);
    EXPECT_EQ(ReadFat32File(ctx, bytes.data(), READ_BYTES, rec), ~uint64_t(0));
    SectorRuns sectors;
    EXPECT_EQ(ReadFat32File(ctx, &sectors, READ_SECTOR_LIST, rec), ~uint64_t(0));
    EXPECT_TRUE(sectors.Empty()) << "a chain that ends early lists nothing";
    Target live;
    EXPECT_EQ(RecoverFat32File(ctx, live.file, live.dir, rec), WriteOutcome::FAILED);
    EXPECT_EQ(live.file.Failure(), "(the cluster chain ends at cluster 11 before the file's size is covered)");
    EXPECT_EQ(live.file.Length(), 2 * 512u) << "what was read stays for the caller to set aside";

    // A deleted file: the next free cluster.
    const FileRecord deleted = FileAt(10, 3 * 512, STATE_DELETED_FILE);
    ASSERT_EQ(ReadFat32File(ctx, bytes.data(), READ_BYTES, deleted), 0u);
    EXPECT_EQ(bytes, Concat(fat, {10, 11, 13}, rec.size));

    // Sector list: one sector per 512 bytes, clusters 10 and 11 in one run, 13 in another.
    ASSERT_EQ(ReadFat32File(ctx, &sectors, READ_SECTOR_LIST, deleted), 0u);
    EXPECT_EQ(sectors.Size(), 3u);
    EXPECT_EQ(sectors.Runs().size(), 2u);
    EXPECT_EQ(sectors.At(1), Fat32ClusterToLba(ctx, SLOT, 11));
    EXPECT_EQ(sectors.At(2), Fat32ClusterToLba(ctx, SLOT, 13));
}

// A deleted file's chain is read on over clusters in use (the next free one follows). That is right only where
// their owner was there when the file was last written: a cluster whose live owner came to be later, or that no
// live file or folder holds (on FAT32, but for a cluster marked bad), was free then, so the file held it and is
// overwritten there. exFAT chained files the same; there a chain link no live file holds is an old chain's.
TEST(FileData, ADeletedChainStepsOverOnlyClustersOfOwnersOlderThanIt) {
    const auto day = [](uint8_t d) {
        PackedTime t;
        t.hour = 10;
        t.day = d;
        t.month = 5;
        t.year = 124;
        return t;
    };
    enum Owner { NOT_WALKED, NONE, OLDER, NEWER, UNDATED };
    struct Case {
        bool exfat;
        Owner owner;
        uint32_t entry;  // the table's entry of the cluster stepped over
        bool fileDated;  // the deleted file's last change is a date
        uint64_t taken;  // clusters counted taken; 0: the copy is complete
        const char* why;
    } cases[] = {
        {false, NOT_WALKED, 0x0FFFFFFF, true, 0, "owners not known (results imported): read on as before"},
        {false, OLDER, 0x0FFFFFFF, true, 0, "an owner older than the file's last write"},
        {false, UNDATED, 0x0FFFFFFF, true, 0, "an owner without a date"},
        {false, NEWER, 0x0FFFFFFF, true, 1, "an owner created after the file's last write"},
        {false, NONE, 0x0FFFFFFF, true, 1, "a cluster in use that no live file or folder holds"},
        {false, NONE, 0x0FFFFFF7, true, 0, "a cluster marked bad"},
        {false, NEWER, 0x0FFFFFFF, false, 0, "a deleted file without a date"},
        {true, OLDER, 500, true, 0, "exFAT: an owner older than the file"},
        {true, NEWER, 500, true, 1, "exFAT: an owner created after the file"},
        {true, NONE, 500, true, 0, "exFAT: a link of an old chain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScanContext ctx;
        SyntheticExfat ex(700, 3);
        SyntheticFat32 fat(300, 1);
        SyntheticVolume& volume = c.exfat ? static_cast<SyntheticVolume&>(ex) : fat;
        const uint64_t size = 3 * volume.ClusterBytes();
        for (uint32_t k = 90; k < 120; ++k) volume.StampCluster(k);
        if (c.exfat) {
            ex.SetFat(101, c.entry);
            ex.Install(ctx, SLOT);
            ex.LoadTable(ctx, SLOT);
        } else {
            fat.SetFat(101, c.entry);
            fat.Install(ctx, SLOT);
            fat.LoadTable(ctx, SLOT);
        }
        AllocTable& table = *ctx.g_allocTable;
        table.liveRunsKnown = c.owner != NOT_WALKED;
        const uint64_t born = c.owner == OLDER ? TimeOrder(day(1)) : c.owner == NEWER ? TimeOrder(day(3)) : 0;
        if (c.owner == OLDER || c.owner == NEWER || c.owner == UNDATED) table.liveRuns = {{101, 101, born}};
        FileRecord rec = FileAt(100, size, STATE_DELETED_FILE);
        rec.attributes = 1;  // exFAT: a FAT chain
        if (c.fileDated) rec.modifyTime = day(2);

        uint64_t clusters = 0;
        EXPECT_EQ(FatFamilyClustersTaken(ctx, rec, {}, c.exfat, &clusters), c.taken);
        EXPECT_EQ(clusters, 3u);
        Target t;
        const WriteOutcome outcome =
            c.exfat ? RecoverExfatFile(ctx, t.file, t.dir, rec) : RecoverFat32File(ctx, t.file, t.dir, rec);
        // Either way the bytes are those of clusters 100, 102 and 103; an overwritten copy is set aside by the
        // caller, never counted as the file.
        EXPECT_EQ(t.Bytes(), Concat(volume, {100, 102, 103}, size));
        if (c.taken == 0) {
            EXPECT_EQ(outcome, WriteOutcome::COMPLETE) << t.file.Failure();
        } else {
            EXPECT_EQ(outcome, WriteOutcome::OVERWRITTEN);
            EXPECT_EQ(t.file.Failure(), "(overwritten: 1 of its 3 clusters now belong to other files)");
        }
    }
}

TEST(FileData, SectorListOfASmallFile) {
    SyntheticExfat ex(100, 3);
    ex.Chain({20});
    ScanContext ctx;
    ex.Install(ctx, SLOT);
    ex.LoadTable(ctx, SLOT);
    SectorRuns sectors;
    ASSERT_EQ(ReadExfatFile(ctx, &sectors, READ_SECTOR_LIST, FileAt(20, 1000)), 0u);
    ASSERT_EQ(sectors.Size(), 2u);
    EXPECT_EQ(sectors.At(0), ExfatClusterToLba(ctx, SLOT, 20));
    EXPECT_EQ(sectors.At(1), sectors.At(0) + 1);
}

TEST(FileData, StoppedAndFailedCopiesAreNotSuccess) {
    SyntheticExfat ex(100, 3);
    ex.Chain({20, 21, 22});
    ScanContext ctx;
    ex.Install(ctx, SLOT);
    ex.LoadTable(ctx, SLOT);
    const FileRecord rec = FileAt(20, 3 * 4096);
    FileDataHooks hooks;
    hooks.freeSpace = [](const OutputDir&) -> std::optional<uint64_t> { return 1ull << 40; };

    ctx.g_recoverState = WORKER_STOP;
    Target stopped;
    EXPECT_EQ(RecoverExfatFile(ctx, stopped.file, stopped.dir, rec, hooks), WriteOutcome::STOPPED);
    ctx.g_recoverState = WORKER_RUNNING;

    // A full disk: the write fails.
    Target t;
    OutputFile full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.IsOpen());
    EXPECT_EQ(RecoverExfatFile(ctx, full, t.dir, rec, hooks), WriteOutcome::FAILED);
    EXPECT_EQ(full.Failure(), ErrnoReason(ENOSPC)) << "the row names the cause";

    // An unreadable cluster fails the copy.
    auto dev = ex.Install(ctx, SLOT);
    dev->InjectReadError(ExfatClusterToLba(ctx, SLOT, 21) * 512, 512);
    Target bad;
    EXPECT_EQ(RecoverExfatFile(ctx, bad.file, bad.dir, rec, hooks), WriteOutcome::FAILED);
    EXPECT_EQ(bad.file.Failure(), "(unreadable sector " + std::to_string(ExfatClusterToLba(ctx, SLOT, 21)) + ")");
}

// Deleted FAT32 files whose first cluster lost its high word: the candidates share the low 16 bits.
class Candidates : public ::testing::Test {
  protected:
    static constexpr uint64_t S = 0x123;
    SyntheticFat32 fat{300000, 1, 2048, true};
    ScanContext ctx;
    std::vector<uint64_t> detectCalls;

    void SetUp() override {
        for (uint64_t k = 0; k <= 4; ++k) {
            const uint64_t cand = S + k * CANDIDATE_STEP;
            fat.StampCluster(cand);
            fat.StampCluster(cand + 1);
            if (k != 1 && k != 3) fat.SetFat(cand, 0x0FFFFFFF);  // in use: not a candidate
        }
        ASSERT_TRUE(fat.Install(ctx, SLOT));
        fat.LoadTable(ctx, SLOT);
        ASSERT_GT(ctx.g_unitCount.load(), S + 4 * CANDIDATE_STEP);
    }
    FileDataHooks Hooks(bool textLike, std::set<uint64_t> matching) {
        FileDataHooks hooks;
        hooks.freeSpace = [](const OutputDir&) -> std::optional<uint64_t> { return 1ull << 40; };
        hooks.detector.isTextLike = [textLike](uint64_t) { return textLike; };
        hooks.detector.detect = [this, matching](const ScanContext&, int, uint64_t start, bool isCluster, uint64_t,
                                                 uint64_t size, uint64_t* detected) -> uint64_t {
            detectCalls.push_back(start);
            EXPECT_TRUE(isCluster);
            *detected = size;
            return matching.count(start) ? GetLowerExtension(std::string("x.jpg")) : ~uint64_t(0);
        };
        return hooks;
    }
    std::vector<uint8_t> Expected(uint64_t k) {
        return Concat(fat, {S + k * CANDIDATE_STEP, S + k * CANDIDATE_STEP + 1}, 1000);
    }
};

TEST_F(Candidates, EveryMatchIsWrittenTheFirstIntoTheTarget) {
    const FileRecord rec = FileAt(S, 1000, STATE_DELETED_FILE, "photo.jpg");
    auto hooks = Hooks(false, {S + 1 * CANDIDATE_STEP, S + 3 * CANDIDATE_STEP});
    Target t;
    ASSERT_EQ(RecoverFat32File(ctx, t.file, t.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_EQ(t.Bytes(), Expected(1));
    EXPECT_EQ(ReadWholeFile(t.path + "/Candidate(3)photo.jpg"), Expected(3));
    // Only free candidates are looked at.
    EXPECT_EQ(detectCalls, (std::vector<uint64_t>{S + CANDIDATE_STEP, S + 3 * CANDIDATE_STEP}));

    // The preview shows the first match.
    std::vector<uint8_t> bytes(1000);
    ASSERT_EQ(ReadFat32File(ctx, bytes.data(), READ_BYTES, rec, hooks), 0u);
    EXPECT_EQ(bytes, Expected(1));
}

// A text-like type has no signature: its candidate is taken only where the file's first bytes read as text.
TEST_F(Candidates, TextLikeCandidatesMustHoldText) {
    auto sector = [](const std::string& head, const std::string& fill) {
        std::string s = head;
        while (s.size() < 512) s += fill;
        return s.substr(0, 512);
    };
    const std::string zeros(1, '\0');
    struct Case {
        std::string sector;
        uint64_t size;
        int accepted;
        const char* why;
    } cases[] = {
        {sector("Meeting at ten.\r\n\tRoom 4\f", "notes "), 1000, 1, "text with tabs and line and page breaks"},
        {sector("", zeros), 1000, 0, "a free cluster of zeros"},
        {sector("abc", zeros), 1000, 0, "a NUL among the file's first bytes"},
        {sector("abcde", zeros), 5, 1, "NULs past the file's end do not count"},
        {sector("\xFF\xFE", std::string("h\0", 2)), 1000, 1, "UTF-16 text after its byte-order mark"},
        {sector("\xFF\xFE", zeros), 1000, 0, "a byte-order mark and nothing after it"},
        {sector("text", "\x01\x02\x03"), 1000, 0, "the control characters of binary data"},
    };
    const uint64_t cand = S + CANDIDATE_STEP;
    auto hooks = Hooks(true, {});
    for (const Case& c : cases) {
        std::memcpy(fat.Cluster(cand), c.sector.data(), 512);
        ASSERT_TRUE(fat.Install(ctx, SLOT));
        EXPECT_EQ(CandidateMatchesType(ctx, FileAt(cand, c.size, STATE_DELETED_FILE, "notes.txt"), hooks.detector),
                  c.accepted)
            << c.why;
    }
    EXPECT_TRUE(detectCalls.empty()) << "text-like types are never given to the detector";
    // A candidate outside the volume, or one that cannot be read, is not text.
    auto dev = fat.Install(ctx, SLOT);
    dev->InjectReadError(Fat32ClusterToLba(ctx, SLOT, cand) * 512, 512);
    EXPECT_EQ(CandidateMatchesType(ctx, FileAt(cand, 1000, STATE_DELETED_FILE, "notes.txt"), hooks.detector), 0);
}

// What the folder holds is what is reported: a candidate of zeros is never written, every one written is counted.
TEST_F(Candidates, OnlyTextLikeCandidatesThatHoldTextAreWrittenAndEachIsCounted) {
    const std::string text = "Candidate text, line after line.\r\n";
    auto fill = [&](uint64_t cluster, bool asText) {
        for (uint64_t c : {cluster, cluster + 1})
            for (size_t i = 0; i < 512; ++i) fat.Cluster(c)[i] = asText ? uint8_t(text[i % text.size()]) : 0;
    };
    const FileRecord rec = FileAt(S, 1000, STATE_DELETED_FILE, "notes.txt");
    auto hooks = Hooks(true, {});
    unsigned counted = 0;
    hooks.candidateWritten = [&](const std::string&) { ++counted; };

    // k = 1 holds text, k = 3 is a free cluster of zeros: the target only.
    fill(S + CANDIDATE_STEP, true);
    fill(S + 3 * CANDIDATE_STEP, false);
    ASSERT_TRUE(fat.Install(ctx, SLOT));
    Target zeros;
    ASSERT_EQ(RecoverFat32File(ctx, zeros.file, zeros.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_EQ(zeros.Bytes(), Expected(1));
    EXPECT_FALSE(std::filesystem::exists(zeros.path + "/Candidate(3)notes.txt"));
    EXPECT_EQ(counted, 0u);

    // Both hold text: the second is written beside the target and counted.
    fill(S + 3 * CANDIDATE_STEP, true);
    ASSERT_TRUE(fat.Install(ctx, SLOT));
    Target both;
    ASSERT_EQ(RecoverFat32File(ctx, both.file, both.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_EQ(ReadWholeFile(both.path + "/Candidate(3)notes.txt"), Expected(3));
    EXPECT_EQ(counted, 1u);

    // A name that exists already is skipped, never overwritten, and not counted.
    Target taken;
    ASSERT_TRUE(taken.dir.CreateNew("Candidate(3)notes.txt").Close());
    ASSERT_EQ(RecoverFat32File(ctx, taken.file, taken.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_TRUE(ReadWholeFile(taken.path + "/Candidate(3)notes.txt").empty());
    EXPECT_EQ(counted, 1u);

    // A candidate whose copy fails is removed again: nothing uncounted stays in the folder. Its outcome is its
    // own: the copy in the target is whole and stays the file's.
    auto dev = fat.Install(ctx, SLOT);
    dev->InjectReadError(Fat32ClusterToLba(ctx, SLOT, S + 3 * CANDIDATE_STEP + 1) * 512, 512);
    Target broken;
    EXPECT_EQ(RecoverFat32File(ctx, broken.file, broken.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_EQ(broken.Bytes(), Expected(1));
    EXPECT_TRUE(broken.file.Failure().empty()) << broken.file.Failure();
    EXPECT_FALSE(std::filesystem::exists(broken.path + "/Candidate(3)notes.txt"));
    EXPECT_EQ(counted, 1u);
}

// A stop asked while a further candidate is copied ends the candidates, not the file already whole in the target.
TEST_F(Candidates, AStopDuringAFurtherCandidateLeavesTheFileWhole) {
    const FileRecord rec = FileAt(S, 1000, STATE_DELETED_FILE, "photo.jpg");
    auto hooks = Hooks(false, {S + 1 * CANDIDATE_STEP, S + 3 * CANDIDATE_STEP});
    const auto detect = hooks.detector.detect;
    hooks.detector.detect = [&](const ScanContext& c, int slot, uint64_t start, bool isCluster, uint64_t code,
                                uint64_t size, uint64_t* detected) {
        if (start == S + 3 * CANDIDATE_STEP) ctx.g_recoverState = WORKER_STOP;
        return detect(c, slot, start, isCluster, code, size, detected);
    };
    unsigned counted = 0;
    hooks.candidateWritten = [&](const std::string&) { ++counted; };
    Target t;
    EXPECT_EQ(RecoverFat32File(ctx, t.file, t.dir, rec, hooks), WriteOutcome::COMPLETE);
    ctx.g_recoverState = WORKER_RUNNING;
    EXPECT_EQ(t.Bytes(), Expected(1));
    EXPECT_FALSE(std::filesystem::exists(t.path + "/Candidate(3)photo.jpg"));
    EXPECT_EQ(counted, 0u);
}

// A candidate other than the recorded cluster is a guess: without content recognition's word it is never read,
// whatever it holds (on a camera card, the middle of another photo). Only the recorded cluster is: in use now, the
// copy is overwritten; free and holding data, it is the file as far as can be told; free and all zeros, the file
// is failed, never a cluster of zeros passed off. The preview reads the same.
TEST_F(Candidates, WithoutAMatchOnlyTheRecordedClusterIsRead) {
    const FileRecord rec = FileAt(S, 1000, STATE_DELETED_FILE, "photo.jpg");
    FileDataHooks hooks;  // the default detector recognises nothing
    hooks.freeSpace = [](const OutputDir&) -> std::optional<uint64_t> { return 1ull << 40; };
    std::vector<uint8_t> shown(1000);

    // The recorded cluster is in use now; candidates 1 and 3 are free and hold data.
    Target inUse;
    ASSERT_EQ(RecoverFat32File(ctx, inUse.file, inUse.dir, rec, hooks), WriteOutcome::OVERWRITTEN);
    EXPECT_EQ(inUse.file.Failure(), "(overwritten: 1 of its 2 clusters now belong to other files)");
    EXPECT_EQ(inUse.Bytes(), Expected(0));
    EXPECT_FALSE(std::filesystem::exists(inUse.path + "/Candidate(1)photo.jpg"));
    ASSERT_EQ(ReadFat32File(ctx, shown.data(), READ_BYTES, rec, hooks), 0u);
    EXPECT_EQ(shown, Expected(0));
    uint64_t clusters = 0;
    EXPECT_EQ(FatFamilyClustersTaken(ctx, rec, hooks, false, &clusters), 1u);
    EXPECT_EQ(clusters, 2u);

    // Free and holding data: read from there.
    fat.SetFat(S, 0);
    fat.Install(ctx, SLOT);
    fat.LoadTable(ctx, SLOT);
    ForgetInUseMaps(ctx);
    Target holding;
    ASSERT_EQ(RecoverFat32File(ctx, holding.file, holding.dir, rec, hooks), WriteOutcome::COMPLETE);
    EXPECT_EQ(holding.Bytes(), Expected(0));
    ASSERT_EQ(ReadFat32File(ctx, shown.data(), READ_BYTES, rec, hooks), 0u);
    EXPECT_EQ(shown, Expected(0));
    EXPECT_EQ(FatFamilyClustersTaken(ctx, rec, hooks, false, &clusters), 0u);

    // Free and all zeros as far as the file reaches into it: failed with its cause, nothing written or shown.
    std::memset(fat.Cluster(S), 0, 512);
    fat.Install(ctx, SLOT);
    Target zeros;
    ASSERT_EQ(RecoverFat32File(ctx, zeros.file, zeros.dir, rec, hooks), WriteOutcome::FAILED);
    EXPECT_EQ(zeros.file.Failure(), "(its first cluster, " + std::to_string(S) +
                                        ", holds nothing but zeros: the deleted file's data is no longer there)");
    EXPECT_TRUE(zeros.Bytes().empty());
    EXPECT_EQ(ReadFat32File(ctx, shown.data(), READ_BYTES, rec, hooks), ~uint64_t(0));
    SectorRuns sectors;
    EXPECT_EQ(ReadFat32File(ctx, &sectors, READ_SECTOR_LIST, rec, hooks), ~uint64_t(0));
    EXPECT_TRUE(sectors.Empty());

    // A live file, or a deleted one above 0x10000, is read from its recorded cluster only.
    const FileRecord live = FileAt(S + 2 * CANDIDATE_STEP, 1000, STATE_LIVE, "photo.jpg");
    fat.Chain({uint32_t(live.start), uint32_t(live.start + 1)});
    fat.Install(ctx, SLOT);
    fat.LoadTable(ctx, SLOT);
    Target l;
    ASSERT_EQ(RecoverFat32File(ctx, l.file, l.dir, live, hooks), WriteOutcome::COMPLETE);
    EXPECT_EQ(l.Bytes(), Expected(2));
}

TEST_F(Candidates, CandidateMatchesTypeWantsTheTypeAndTheExactSize) {
    FileRecord rec = FileAt(S + CANDIDATE_STEP, 1000, STATE_DELETED_FILE, "photo.jpg");
    EXPECT_EQ(CandidateMatchesType(ctx, rec, FileTypeDetector{}), 0);
    auto hooks = Hooks(false, {rec.start});
    EXPECT_EQ(CandidateMatchesType(ctx, rec, hooks.detector), 1);
    rec.name = "photo.png";
    EXPECT_EQ(CandidateMatchesType(ctx, rec, hooks.detector), 0);
    rec.name = "photo.jpg";
    hooks.detector.detect = [](const ScanContext&, int, uint64_t, bool, uint64_t, uint64_t size, uint64_t* detected) {
        *detected = size + 1;
        return GetLowerExtension(std::string("x.jpg"));
    };
    EXPECT_EQ(CandidateMatchesType(ctx, rec, hooks.detector), 0);
    // A record found by content needs the current drive.
    rec.state = STATE_FOUND_BY_TYPE;
    hooks = Hooks(false, {rec.start});
    EXPECT_EQ(CandidateMatchesType(ctx, rec, hooks.detector), 0);
}

}  // namespace
