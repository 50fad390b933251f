// The preview's reads refuse what they cannot deliver: nothing is handed on for a record of another volume, a
// scan mode without a reader, an empty file or one past the limits. A huge file in one piece is listed as one run,
// and sizes that only a record claims cost no memory.
#include "app/core/preview_read.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/core/background_read.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/fat/fat32_tree.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/mft_record.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/in_use_map.h"
#include "platform/bytes.h"
#include "tests/engine/fat/fixture_volume.h"
#include "tests/support/child_peak.h"

namespace {

TEST(PreviewRead, NothingIsDeliveredWhenNoReaderRuns) {
    ScanContext ctx;
    ctx.g_deviceIndex = 1;
    ctx.g_partitions[0] = PartitionEntry{};
    ctx.g_partitions[0]->fsType = FS_FAT32;
    ctx.g_bootSectors[0].emplace();
    ctx.g_devices[0].geometry.bytesPerSector = 512;
    FileRecord file;
    file.kind = KIND_FILE;
    file.deviceIndex = 1;
    file.size = 1000;
    struct Case {
        uint8_t scanMode;
        uint8_t deviceIndex;
        uint64_t size;
        const char* why;
    } cases[] = {
        {SCAN_MODE_PARTITION, 2, 1000, "a record of another volume"},
        {SCAN_MODE_NONE, 1, 1000, "no scan mode, no reader"},
        {SCAN_MODE_PARTITION, 1, 0, "an empty file"},
        {SCAN_MODE_PARTITION, 1, 1000, "no FAT loaded: the reader fails and delivers nothing"},
        {SCAN_MODE_DRIVE, 1, 1000, "drive mode without a current drive"},
    };
    for (const Case& c : cases) {
        ctx.g_scanMode = c.scanMode;
        file.deviceIndex = c.deviceIndex;
        file.size = c.size;
        std::vector<uint8_t> bytes(5, 1);
        SectorRuns sectors;
        sectors.Append(1, 5);
        EXPECT_EQ(ReadFileForPreview(ctx, file, &bytes), 0u) << c.why;
        EXPECT_TRUE(bytes.empty()) << c.why;
        EXPECT_EQ(ListFileSectors(ctx, file, &sectors), 0u) << c.why;
        EXPECT_TRUE(sectors.Empty()) << c.why;
    }
    // Past the limits nothing is even tried.
    ctx.g_scanMode = SCAN_MODE_PARTITION;
    file.deviceIndex = 1;
    file.size = PREVIEW_READ_LIMIT + 1;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ReadFileForPreview(ctx, file, &bytes), 0u);
    file.size = HEX_SIZE_LIMIT + 1;
    SectorRuns sectors;
    EXPECT_EQ(ListFileSectors(ctx, file, &sectors), 0u);
}

// fat32_card.img, read as the preview reads it: a deleted photo whose recorded first cluster a newer photo holds
// is shown from there with the note that it is overwritten, never from a further candidate that holds another
// photo's middle; one whose chain a newer photo cuts into says so too; every other deleted photo is shown whole,
// without a note. What the preview says is what the recovery counts.
TEST(PreviewRead, ADeletedPhotoIsShownFromTheClustersTheRecoveryReadsWithItsNote) {
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("fat32_card.img"), FS_FAT32));
    ASSERT_EQ(BuildFat32Tree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
    t.ctx.g_scanMode = SCAN_MODE_PARTITION;
    std::map<std::string, const ManifestEntry*> byName;
    const std::vector<ManifestEntry> manifest = LoadManifest("fat32_card.manifest");
    for (const ManifestEntry& e : manifest)
        if (e.deleted) byName[std::filesystem::path(e.path).filename().string().substr(1)] = &e;
    size_t deleted = 0, noted = 0;
    for (const FixtureTree::Listed& f : t.Files()) {
        if (f.record->state == STATE_LIVE) continue;
        const auto it = byName.find(f.record->name.substr(1));
        ASSERT_NE(it, byName.end()) << f.path;
        ++deleted;
        const std::string note = OverwrittenNote(t.ctx, *f.record);
        std::vector<uint8_t> bytes;
        ReadFileForPreview(t.ctx, *f.record, &bytes);
        if (it->second->intact) {
            EXPECT_EQ(note, "") << f.path;
            EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), it->second->sha256) << f.path;
        } else {
            ++noted;
            EXPECT_EQ(note.rfind("This file is overwritten: ", 0), 0u) << f.path << ": " << note;
        }
    }
    EXPECT_EQ(deleted, 60u);
    EXPECT_EQ(noted, 9u);
}

// A volume's allocation map is read once and shared by the scan's context and the copies the background reads
// make of it (a preview at each click, the hex view): two reads that ask at once get one map between them, and a
// read stopped by its caller is not kept for the others.
TEST(PreviewRead, TheAllocationMapIsReadOnceForEveryReadOfTheVolume) {
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("fat32_card.img"), FS_FAT32));
    ASSERT_EQ(BuildFat32Tree(t.ctx, t.slot, t.tree, t.root, t.rootNode), 0);
    t.ctx.g_scanMode = SCAN_MODE_PARTITION;

    BackgroundRead stopped(t.ctx);
    stopped.Cancel();
    const std::shared_ptr<const InUseMap> cut = InUseMapOfSlot(stopped.Context(), t.slot);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->Known());

    BackgroundRead a(t.ctx), b(t.ctx);
    std::shared_ptr<const InUseMap> fromA, fromB;
    std::thread ta([&] { fromA = InUseMapOfSlot(a.Context(), t.slot); });
    std::thread tb([&] { fromB = InUseMapOfSlot(b.Context(), t.slot); });
    ta.join();
    tb.join();
    ASSERT_TRUE(fromA && fromB);
    EXPECT_TRUE(fromA->Known());
    EXPECT_TRUE(fromB->Known());
    const std::shared_ptr<const InUseMap> kept = InUseMapOfSlot(t.ctx, t.slot);
    EXPECT_TRUE(kept == fromA || kept == fromB);
    const uint64_t readBefore = t.dev->BytesRead();
    BackgroundRead c(t.ctx);
    EXPECT_EQ(InUseMapOfSlot(c.Context(), t.slot), kept);
    EXPECT_EQ(InUseMapOfSlot(t.ctx, t.slot), kept);
    EXPECT_EQ(t.dev->BytesRead(), readBefore);
}

// What a listing delivered, measured in a child process so that nothing this test process holds counts.
struct Listing {
    long sectors = -1, runs = -1, peakKiB = -1;
    bool firstSectorRight = false;  // the list starts where the setup said
};

// Sets up t (in the child) and gives the file to list and the device sector its list must start with; nothing
// when that fails.
using ListingSetup = std::function<std::optional<FileRecord>(FixtureTree& t, uint64_t* first)>;

Listing ListInChild(const ListingSetup& setup) {
    return RunInChild<Listing>([&setup] {
               Listing out;
               FixtureTree t;
               uint64_t first = 0;
               if (const std::optional<FileRecord> file = setup(t, &first)) {
                   rusage before{}, after{};
                   ::getrusage(RUSAGE_SELF, &before);
                   SectorRuns sectors;
                   ListFileSectors(t.ctx, *file, &sectors);
                   ::getrusage(RUSAGE_SELF, &after);
                   out.sectors = long(sectors.Size());
                   out.runs = long(sectors.Runs().size());
                   out.peakKiB = after.ru_maxrss - before.ru_maxrss;
                   out.firstSectorRight = sectors.Empty() || sectors.At(0) == first;
               }
               return out;
           })
        .value_or(Listing{});
}

// exfat_5g.img holds DCIM/clip.mp4, 5 GiB in one run of clusters. Listed sector by sector it took 80 MiB (and a
// 32 GiB file 512 MiB); as runs it is one, and the listing's peak memory stays far below the old list's size.
TEST(PreviewRead, AFileInOnePieceIsListedAsOneRunInLittleMemory) {
    const Listing l = ListInChild([](FixtureTree& t, uint64_t* first) -> std::optional<FileRecord> {
        if (!t.Open(FixturePath("exfat_5g.img"), FS_EXFAT) ||
            BuildExfatTree(t.ctx, t.slot, t.tree, t.root, t.rootNode) != 0)
            return std::nullopt;
        t.ctx.g_scanMode = SCAN_MODE_PARTITION;
        for (const auto& f : t.Files()) {
            if (f.path != "DCIM/clip.mp4") continue;
            *first = ExfatClusterToLba(t.ctx, t.slot, f.record->start);
            return *f.record;
        }
        return std::nullopt;
    });
    EXPECT_EQ(l.sectors, long((5ull << 30) / 512));
    EXPECT_EQ(l.runs, 1);
    EXPECT_TRUE(l.firstSectorRight);
    EXPECT_LT(l.peakKiB, 8 * 1024) << "KiB of peak memory the listing added; sector by sector it was 80 MiB";
}

// Claims of tens of GiB that no run backs cost their runs, not their size: an NTFS file whose $DATA says 30 GiB
// in one sparse run, on a sparse image whose volume holds that much, and on the 40 MiB volume that does not (its
// value is then past the volume and lists nothing); a file found by content that claims 32 GiB of a whole disk.
// Listed one entry per sector each took 480 MiB or more.
TEST(PreviewRead, HugeClaimsAreListedAsRunsInLittleMemory) {
    constexpr uint64_t CLAIM = 30ull << 30;
    // ntfs.img with Data/big_3MiB.bin's $DATA patched to CLAIM bytes in one hole, extended to volumeBytes.
    const auto craftNtfs = [](uint64_t volumeBytes) {
        FixtureTree original;
        if (!original.Open(FixturePath("ntfs.img"), FS_NTFS) ||
            BuildNtfsTree(original.tree, original.ctx, original.slot, original.rootNode) != 0)
            return std::string();
        uint64_t at = 0;
        for (const auto& f : original.Files())
            if (f.path == "Data/big_3MiB.bin") at = f.record->start * 512;
        std::array<uint8_t, 1024> raw, fixed;
        if (at == 0 || !original.dev->ReadExact(raw.data(), raw.size(), at)) return std::string();
        fixed = raw;
        AttributeHeader h;
        if (FixupMftRecord(fixed, true) != 1 || FindAttributeHeader(fixed, ATTR_DATA, &h, true) != NtfsParse::OK ||
            !h.nonResident || h.offset + h.length >= 510 || h.length - h.runsOffset < 6)
            return std::string();  // every field patched below lies clear of the fixups
        uint8_t* a = raw.data() + h.offset;
        const uint8_t* boot = original.ctx.g_bootSectors[original.slot]->data();
        const uint64_t clusterBytes = uint64_t(ReadLe(boot, BPB_SECTORS_PER_CLUSTER)) * 512;
        const uint64_t clusters = CLAIM / clusterBytes;
        WriteLe<uint64_t>(a, ATTR_LAST_VCN, clusters - 1);
        for (auto field : {ATTR_ALLOCATED_SIZE, ATTR_REAL_SIZE, ATTR_INITIALIZED_SIZE})
            WriteLe(a, field, uint64_t(CLAIM));
        const uint8_t hole[6] = {
            0x04, uint8_t(clusters), uint8_t(clusters >> 8), uint8_t(clusters >> 16), uint8_t(clusters >> 24), 0};
        std::copy(hole, hole + 6, a + h.runsOffset);
        const std::string image = MakeTempDir() + "/ntfs.img";
        std::error_code failed;
        if (!std::filesystem::copy_file(FixturePath("ntfs.img"), image, failed)) return std::string();
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(std::streamoff(at));
        file.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
        file.close();
        if (!file || ::truncate(image.c_str(), off_t(volumeBytes)) != 0) return std::string();
        return image;
    };
    const std::string bigVolume = craftNtfs(40ull << 30), smallVolume = craftNtfs(40ull << 20);
    ASSERT_FALSE(bigVolume.empty());
    ASSERT_FALSE(smallVolume.empty());
    const std::string disk = MakeTempDir() + "/disk.img";
    { std::ofstream touch(disk); }
    ASSERT_EQ(::truncate(disk.c_str(), off_t(HEX_SIZE_LIMIT + (1 << 20))), 0);

    const auto ntfs = [](const std::string& image) -> ListingSetup {
        return [image](FixtureTree& t, uint64_t* first) -> std::optional<FileRecord> {
            if (!t.Open(image, FS_NTFS) || BuildNtfsTree(t.tree, t.ctx, t.slot, t.rootNode) != 0) return std::nullopt;
            t.ctx.g_scanMode = SCAN_MODE_PARTITION;
            *first = HOLE_SECTOR;
            for (const auto& f : t.Files())
                if (f.path == "Data/big_3MiB.bin" && f.record->size == CLAIM) return *f.record;
            return std::nullopt;
        };
    };
    const ListingSetup wholeDisk = [&disk](FixtureTree& t, uint64_t* first) -> std::optional<FileRecord> {
        if (!InstallImage(t.ctx, t.slot, disk, FS_WHOLE_DISK)) return std::nullopt;
        t.ctx.g_deviceIndex = uint8_t(t.slot + 1);
        t.ctx.g_scanMode = SCAN_MODE_RAW_RANGE;
        DriveRecord drive;
        drive.device = t.ctx.g_devices[t.slot];
        drive.partition = *t.ctx.g_partitions[t.slot];
        t.ctx.g_currentDrive = drive;
        FileRecord found;
        found.kind = KIND_FILE;
        found.state = STATE_FOUND_BY_TYPE;
        found.deviceIndex = uint8_t(t.slot + 1);
        found.start = *first = 2048;
        found.size = HEX_SIZE_LIMIT;
        return found;
    };
    struct Case {
        const char* why;
        ListingSetup setup;
        long sectors, runs;
    } cases[] = {
        {"NTFS, 30 GiB sparse on a volume that holds it", ntfs(bigVolume), long(CLAIM / 512), 1},
        {"NTFS, 30 GiB on a 40 MiB volume", ntfs(smallVolume), 0, 0},
        {"found by content, 32 GiB of a whole disk", wholeDisk, long(HEX_SIZE_LIMIT / 512), 1},
    };
    for (const Case& c : cases) {
        const Listing l = ListInChild(c.setup);
        EXPECT_EQ(l.sectors, c.sectors) << c.why;
        EXPECT_EQ(l.runs, c.runs) << c.why;
        EXPECT_TRUE(l.firstSectorRight) << c.why;
        EXPECT_GE(l.peakKiB, 0) << c.why;
        EXPECT_LT(l.peakKiB, 8 * 1024) << c.why << ": KiB of peak memory the listing added";
    }
}

// A preview read runs over its own copy of the volume's state on a thread of its own. Left alone it delivers the
// fragmented file of fat32.img whole; on a disk whose reads stall, cancelled while its starter lets go of the
// context, the results and the devices at once, it ends on its own after the read under way, delivering nothing
// (the sanitizer builds watch that it touches nothing freed).
TEST(PreviewRead, ABackgroundReadOwnsWhatItReadsAndEndsWhenCancelled) {
    const auto waitEnded = [](const BackgroundRead& read) {
        while (!read.Ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto openVolume = [](FixtureTree& t) {
        if (!t.Open(FixturePath("fat32.img"), FS_FAT32) ||
            BuildFat32Tree(t.ctx, t.slot, t.tree, t.root, t.rootNode) != 0)
            return std::optional<FileRecord>();
        t.ctx.g_scanMode = SCAN_MODE_PARTITION;
        for (const auto& f : t.Files())
            if (f.path == "Frag/fragmented.bin") return std::optional<FileRecord>(*f.record);
        return std::optional<FileRecord>();
    };
    {
        FixtureTree t;
        const std::optional<FileRecord> file = openVolume(t);
        ASSERT_TRUE(file);
        auto read = std::make_shared<BackgroundRead>(t.ctx);
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        BackgroundRead::Start(
            read, [read, bytes, record = *file] { ReadFileForPreview(read->Context(), record, bytes.get()); });
        waitEnded(*read);
        EXPECT_EQ(Sha256Hex(bytes->data(), bytes->size()),
                  "81574956f17a1c211adbb32e361ede99c8364c528dcdff1148569308506e1fb0");
    }
    auto t = std::make_unique<FixtureTree>();
    const std::optional<FileRecord> file = openVolume(*t);
    ASSERT_TRUE(file);
    t->dev->InjectReadDelay(0, t->dev->Size(), std::chrono::milliseconds(300));
    auto read = std::make_shared<BackgroundRead>(t->ctx);
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    BackgroundRead::Start(read,
                          [read, bytes, record = *file] { ReadFileForPreview(read->Context(), record, bytes.get()); });
    while (t->dev->DelayedReads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    read->Cancel();  // inside its first read, which the disk holds up
    ReleaseScanContext(t->ctx);
    t.reset();
    waitEnded(*read);
    EXPECT_TRUE(read->Cancelled());
    EXPECT_TRUE(bytes->empty());
    JoinReadThreads();
    EXPECT_EQ(ReadThreadCount(), 0u);
}

}  // namespace

// A named stream, listed as "file:stream", previews its own bytes, not its file's, live and deleted.
TEST(PreviewRead, ANamedStreamPreviewsItsOwnBytes) {
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("ntfs_streams.img"), FS_NTFS));
    ASSERT_EQ(BuildNtfsTree(t.tree, t.ctx, t.slot, t.rootNode), 0u);
    t.ctx.g_scanMode = SCAN_MODE_PARTITION;
    std::map<std::string, std::string> hashes;
    for (const ManifestEntry& e : LoadManifest("ntfs_streams.manifest")) hashes[e.path] = e.sha256;
    size_t previewed = 0;
    for (const auto& f : t.Files()) {
        if (!hashes.count(f.path)) continue;
        SCOPED_TRACE(f.path);
        std::vector<uint8_t> bytes;
        ReadFileForPreview(t.ctx, *f.record, &bytes);
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), hashes[f.path]);
        ++previewed;
    }
    EXPECT_EQ(previewed, 12u);
}

// A compressed file's sectors hold LZNT1 units, not its bytes: the hex view reads it whole, decompressed, even past
// the size it otherwise lists sector by sector (here its record's size raised to 2 MiB), and no sector list is
// given for it. An uncompressed file of that size is still listed.
TEST(PreviewRead, ACompressedFileIsShownByItsBytesNotItsSectors) {
    FixtureTree t;
    ASSERT_TRUE(t.Open(FixturePath("ntfs_compressed.img"), FS_NTFS));
    ASSERT_EQ(BuildNtfsTree(t.tree, t.ctx, t.slot, t.rootNode), 0u);
    t.ctx.g_scanMode = SCAN_MODE_PARTITION;
    const std::map<std::string, bool> compressed = {{"Packed/report.txt", true},
                                                    {"Packed/photo.jpg", true},
                                                    {"Packed/gone_random.bin", true},
                                                    {"Plain/report_plain.txt", false}};
    size_t seen = 0;
    for (const auto& f : t.Files()) {
        const auto it = compressed.find(f.path);
        if (it == compressed.end()) continue;
        SCOPED_TRACE(f.path);
        ++seen;
        SectorRuns sectors;
        EXPECT_EQ(ListFileSectors(t.ctx, *f.record, &sectors) == 0, it->second);
        FileRecord large = *f.record;
        large.size = 2 << 20;
        EXPECT_EQ(HexReadsWhole(t.ctx, large), it->second);
    }
    EXPECT_EQ(seen, compressed.size());
}
