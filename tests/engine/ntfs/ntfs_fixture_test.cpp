// The NTFS engine on volumes made by mkntfs and filled through ntfs-3g: the tree against the manifest, every
// intact file byte-identical through the writer and the readers, a stop in the middle of a file, patched records
// and an unreadable MFT sector.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "engine/layout/mft_record.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/file_name.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"
#include "platform/safe_output.h"
#include "tests/engine/ntfs/ntfs_tree_util.h"
#include "tests/support/fixtures.h"

namespace {

using namespace ntfs_test;

constexpr int SLOT = 2;
const std::string LOST = std::string(NTFS_PLACEHOLDER_NAME) + "/";

// The manifest's path as the tree shows it: Ghost's record now holds Reuser.txt, so its child sits in the
// placeholder folder.
std::string TreePath(const std::string& manifestPath) {
    return manifestPath.rfind("Ghost/", 0) == 0 ? LOST + manifestPath.substr(6) : manifestPath;
}

struct FixtureVolume {
    ScanContext ctx;
    BuiltTree tree;
    std::shared_ptr<Device> device;

    // claimedBytes: the partition's size when it is not the device's (a truncated copy of a volume).
    void Open(const std::string& path, std::function<void(const Device&)> prepare = nullptr,
              uint64_t claimedBytes = 0) {
        device = Device::Open(path);
        ASSERT_TRUE(device) << path;
        if (prepare) prepare(*device);
        DeviceRecord& d = ctx.g_devices[SLOT];
        d.handle = device;
        d.size = device->Size();
        d.geometry.bytesPerSector = 512;
        d.kind = DEVICE_VOLUME;
        PartitionEntry p;
        p.fsType = 0x07;
        p.sectorCount = (claimedBytes ? claimedBytes : device->Size()) / 512;
        ctx.g_partitions[SLOT] = p;
        std::array<uint8_t, 512> boot;
        ASSERT_TRUE(device->ReadExact(boot.data(), 512, 0));
        ctx.g_bootSectors[SLOT] = boot;
        ctx.g_deviceIndex = SLOT + 1;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        BuildTree(ctx, SLOT, &tree);
    }

    // Files of the tree outside the system files ($MFT, $Extend/...).
    std::map<std::string, Entry> UserFiles() const {
        std::map<std::string, Entry> out;
        for (const auto& [path, e] : tree.entries)
            if (path[0] != '$' && e.kind == KIND_FILE) out[path] = e;
        return out;
    }
};

void ExpectTreeMatchesManifest(const FixtureVolume& v, const std::vector<ManifestEntry>& manifest) {
    auto files = v.UserFiles();
    for (const ManifestEntry& m : manifest) {
        const std::string path = TreePath(m.path);
        auto it = files.find(path);
        if (it == files.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        EXPECT_EQ(it->second.state, m.deleted ? STATE_DELETED_FILE : STATE_LIVE) << path;
        EXPECT_EQ(it->second.size, m.size) << path;
        files.erase(it);
    }
    for (const auto& [path, e] : files) ADD_FAILURE() << "not in the manifest: " << path;
}

std::string WriteAndHash(FixtureVolume& v, OutputDir& dir, const FileRecord& rec, const std::string& name,
                         WriteOutcome* outcome) {
    OutputFile f = dir.CreateNew(name);
    uint64_t written = 0;
    *outcome = WriteNtfsFile(v.ctx, f, rec, &written);
    f.Close();
    return Sha256OfFile("/proc/self/fd/" + std::to_string(dir.Descriptor()) + "/" + name);
}

// The preview's road for a listed file: its sectors, read through the sector list, cut to its size.
std::string ListAndHash(FixtureVolume& v, const FileRecord& rec) {
    const uint64_t entries = (rec.size + 511) / 512;
    std::vector<uint64_t> sectors(entries, 0);
    uint64_t listed = 0;
    if (ReadNtfsFile(v.ctx, sectors, &listed, rec) != 0 || listed != entries) return "unlisted";
    std::vector<uint8_t> data(entries * 512);
    if (entries && ReadSectorList(&v.ctx, data.data(), int32_t(data.size()), uint32_t(listed), sectors.data(),
                                  v.ctx.g_devices[SLOT], 0) != 0)
        return "unread";
    return Sha256Hex(data.data(), rec.size);
}

TEST(NtfsFixture, TreeMatchesTheManifestWithDeletedFoldersAndThePlaceholder) {
    FixtureVolume v;
    v.Open(FixturePath("ntfs.img"));
    EXPECT_EQ(v.tree.result, 0u);
    ExpectTreeMatchesManifest(v, LoadManifest("ntfs.manifest"));
    EXPECT_EQ(v.tree.entries["Trash/"].state, STATE_DELETED_FOLDER);
    EXPECT_EQ(v.tree.entries["Trash/Sub/"].state, STATE_DELETED_FOLDER);
    EXPECT_EQ(v.tree.entries[LOST].kind, KIND_FOLDER);
    EXPECT_EQ(v.tree.entries.count("Ghost/"), 0u);
    EXPECT_EQ(v.tree.entries["Reuser.txt"].state, STATE_LIVE);
    EXPECT_EQ(v.tree.entries["Many/"].kind, KIND_FOLDER);
}

TEST(NtfsFixture, EveryIntactFileIsByteIdenticalThroughTheWriterAndTheReaders) {
    for (const char* image : {"ntfs", "ntfs_64k"}) {
        FixtureVolume v;
        v.Open(FixturePath(std::string(image) + ".img"));
        ExpectTreeMatchesManifest(v, LoadManifest(std::string(image) + ".manifest"));
        OutputDir dir = *OutputDir::Open(MakeTempDir());
        int n = 0, checked = 0;
        for (const ManifestEntry& m : LoadManifest(std::string(image) + ".manifest")) {
            if (!m.intact) continue;
            auto it = v.tree.entries.find(TreePath(m.path));
            ASSERT_NE(it, v.tree.entries.end()) << m.path;
            const FileRecord& rec = it->second.record;
            WriteOutcome outcome;
            EXPECT_EQ(WriteAndHash(v, dir, rec, "f" + std::to_string(n++), &outcome), m.sha256) << m.path;
            EXPECT_EQ(outcome, WriteOutcome::COMPLETE) << m.path;
            std::vector<uint8_t> data;
            EXPECT_EQ(ReadNtfsFile(v.ctx, &data, rec), m.size) << m.path;
            EXPECT_EQ(Sha256Hex(data.data(), data.size()), m.sha256) << m.path;
            // Resident files have no sectors of their own; the preview reads them whole.
            if (m.size > 1024) {
                EXPECT_EQ(ListAndHash(v, rec), m.sha256) << m.path;
            }
            ++checked;
        }
        EXPECT_GT(checked, 9) << image;
    }
}

// A copy cut to half its size: the volume still claims 40 MiB, but the device ends at 20 MiB. A file whose clusters
// lie past the device's end is failed, never written as zeros and counted whole; every file that comes back whole
// has its own bytes.
TEST(NtfsFixture, ATruncatedImageFailsTheFilesPastItsEndAndNoOther) {
    const std::string image = CopyFixtureToTemp("ntfs.img");
    ASSERT_EQ(::truncate(image.c_str(), 20 << 20), 0);
    FixtureVolume v;
    v.Open(image, nullptr, 40 << 20);
    OutputDir dir = *OutputDir::Open(MakeTempDir());
    int n = 0, complete = 0, failed = 0;
    for (const ManifestEntry& m : LoadManifest("ntfs.manifest")) {
        auto it = v.tree.entries.find(TreePath(m.path));
        if (!m.intact || it == v.tree.entries.end()) continue;
        WriteOutcome outcome;
        const std::string hash = WriteAndHash(v, dir, it->second.record, "f" + std::to_string(n++), &outcome);
        if (outcome == WriteOutcome::COMPLETE) {
            EXPECT_EQ(hash, m.sha256) << m.path;
            ++complete;
        } else {
            EXPECT_EQ(outcome, WriteOutcome::FAILED) << m.path;
            ++failed;
        }
    }
    EXPECT_GT(complete, 100);
    EXPECT_GT(failed, 0);
    EXPECT_EQ(v.tree.entries["Data/big_3MiB.bin"].state, STATE_LIVE);
}

TEST(NtfsFixture, TheSparseFilesHoleIsZerosAndListedAsHoles) {
    FixtureVolume v;
    v.Open(FixturePath("ntfs.img"));
    const FileRecord& rec = v.tree.entries["Data/sparse.bin"].record;
    std::vector<uint8_t> data;
    ASSERT_EQ(ReadNtfsFile(v.ctx, &data, rec), 1048576u);
    EXPECT_EQ(std::count(data.begin(), data.begin() + 400000, 0), 400000);
    EXPECT_EQ(std::count(data.begin() + 420000, data.end(), 0), 1048576 - 420000);
    std::vector<uint64_t> sectors(2048);
    uint64_t listed = 0;
    ASSERT_EQ(ReadNtfsFile(v.ctx, sectors, &listed, rec), 0u);
    EXPECT_EQ(listed, 2048u);
    EXPECT_EQ(sectors[0], HOLE_SECTOR);
    EXPECT_NE(sectors[400000 / 512], HOLE_SECTOR);
    EXPECT_EQ(sectors[2047], HOLE_SECTOR);
}

// A failed copy names its cause for the result row: the first sector that could not be read.
TEST(NtfsFixture, AnUnreadableDataSectorIsNamedAsTheCause) {
    uint64_t victim = 0;
    {
        FixtureVolume v;
        v.Open(FixturePath("ntfs.img"));
        const FileRecord& rec = v.tree.entries["Data/big_3MiB.bin"].record;
        std::vector<uint64_t> sectors(6144);
        uint64_t listed = 0;
        ASSERT_EQ(ReadNtfsFile(v.ctx, sectors, &listed, rec), 0u);
        ASSERT_EQ(listed, 6144u);
        victim = sectors[3000];
    }
    FixtureVolume v;
    v.Open(FixturePath("ntfs.img"), [&](const Device& d) { d.InjectReadError(victim * 512, 512); });
    const FileRecord& rec = v.tree.entries["Data/big_3MiB.bin"].record;
    OutputDir dir = *OutputDir::Open(MakeTempDir());
    OutputFile f = dir.CreateNew("big");
    v.ctx.g_recoverState = WORKER_RUNNING;
    uint64_t written = 0;
    EXPECT_EQ(WriteNtfsFile(v.ctx, f, rec, &written), WriteOutcome::FAILED);
    EXPECT_EQ(f.Failure(), "(unreadable sector " + std::to_string(victim) + ")");
    EXPECT_EQ(written, 3145728u) << "the copy goes on past the sector";
}

TEST(NtfsFixture, AStopInTheMiddleOfTheBigFileLeavesAPartialFileAndStopped) {
    FixtureVolume v;
    v.Open(FixturePath("ntfs.img"));
    const FileRecord& rec = v.tree.entries["Data/big_3MiB.bin"].record;
    std::vector<uint8_t> whole;
    ASSERT_EQ(ReadNtfsFile(v.ctx, &whole, rec), 3145728u);

    OutputDir dir = *OutputDir::Open(MakeTempDir());
    OutputFile f = dir.CreateNew("big");
    v.ctx.g_recoverState = WORKER_RUNNING;
    uint64_t written = 0;
    const ByteSink sink = [&](const uint8_t* d, size_t n) {
        v.ctx.RequestRecoverStop();  // the user presses Stop while the first window is written
        return f.Write(d, n);
    };
    EXPECT_EQ(CopyNtfsFile(v.ctx, rec, sink, &written), WriteOutcome::STOPPED);
    f.Close();
    const auto out = ReadWholeFile("/proc/self/fd/" + std::to_string(dir.Descriptor()) + "/big");
    EXPECT_EQ(out.size(), 1u << 20);
    EXPECT_EQ(written, out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin()));
    OutputFile g = dir.CreateNew("big2");
    EXPECT_EQ(RecoverNtfsFile(v.ctx, g, rec), ~uint64_t(0));  // still stopped: never reported as written
}

// Patches a field of the FILE record of path in a copy of the image; offset is from the attribute of type.
struct RecordPatch {
    std::string path;
    uint32_t type;
    std::function<void(uint8_t* record, const AttributeHeader& h)> patch;
};

void PatchImage(const std::string& image, const FixtureVolume& original, const std::vector<RecordPatch>& patches) {
    auto bytes = ReadWholeFile(image);
    for (const RecordPatch& p : patches) {
        auto it = original.tree.entries.find(p.path);
        ASSERT_NE(it, original.tree.entries.end()) << p.path;
        uint8_t* raw = bytes.data() + it->second.record.start * 512;
        std::vector<uint8_t> fixed(raw, raw + 1024);
        ASSERT_EQ(FixupMftRecord(fixed, true), 1);
        AttributeHeader h;
        ASSERT_EQ(FindAttributeHeader(fixed, p.type, &h), NtfsParse::OK) << p.path;
        p.patch(raw, h);
    }
    ASSERT_TRUE(WriteWholeFile(image, bytes));
}

TEST(NtfsFixture, PatchedRecordsEndWithoutACrashOrAReadOutsideTheirBounds) {
    FixtureVolume original;
    original.Open(FixturePath("ntfs.img"));
    const auto fnField = [](uint8_t* r, const AttributeHeader& h, size_t off) {
        return r + h.offset + Le16(r + h.offset + ATTR_VALUE_OFFSET) + off;
    };
    // The record number a FILE record states about itself.
    const auto image0 = ReadWholeFile(FixturePath("ntfs.img"));
    const auto numberOf = [&](const std::string& path) {
        return uint64_t(Le32(&image0[original.tree.entries.at(path).record.start * 512 + FILE_RECORD_NUMBER]));
    };
    std::vector<RecordPatch> patches = {
        // A name length far past the value that holds it.
        {"Docs/kept.txt", ATTR_FILE_NAME,
         [&](uint8_t* r, const AttributeHeader& h) { *fnField(r, h, FN_NAME_LENGTH) = 255; }},
        // The first run of the 3 MiB file moved past the volume's end (its offset field made huge).
        {"Data/big_3MiB.bin", ATTR_DATA,
         [](uint8_t* r, const AttributeHeader& h) {
             uint8_t* pairs = r + h.offset + h.runsOffset;
             const unsigned lw = pairs[0] & 15, ow = pairs[0] >> 4;
             pairs[1 + lw + ow - 1] = 0x7F;
         }},
        // A 3-cycle: Nested -> Level 2 -> Level 1 -> Nested.
        {"Nested/", ATTR_FILE_NAME,
         [&](uint8_t* r, const AttributeHeader& h) {
             // The whole reference: a sequence number of 0 is not checked against the new parent's.
             PutLe64(fnField(r, h, 0), numberOf("Nested/Level 1/Level 2/"));
         }},
    };
    // A chain 600 deep: 600 files of Many/ become folders, each the parent of the one before.
    std::vector<std::string> many;
    for (const auto& [path, e] : original.tree.entries)
        if (path.rfind("Many/", 0) == 0 && path.size() > 5) many.push_back(path);
    ASSERT_GE(many.size(), 601u);
    for (size_t k = 0; k < 600; ++k) {
        const uint64_t parent = numberOf(many[k + 1]);
        patches.push_back({many[k], ATTR_FILE_NAME, [&, parent](uint8_t* r, const AttributeHeader& h) {
                               PutLe64(fnField(r, h, 0), parent);
                               PutLe32(fnField(r, h, FN_FILE_ATTRIBUTES), FN_ATTRIBUTE_DIRECTORY);
                           }});
    }
    patches.push_back({many[600], ATTR_FILE_NAME, [](uint8_t* r, const AttributeHeader& h) {
                           uint8_t* v = r + h.offset + Le16(r + h.offset + ATTR_VALUE_OFFSET);
                           PutLe32(v + FN_FILE_ATTRIBUTES, FN_ATTRIBUTE_DIRECTORY);
                       }});

    const std::string image = CopyFixtureToTemp("ntfs.img");
    PatchImage(image, original, patches);
    FixtureVolume v;
    v.Open(image);
    EXPECT_EQ(v.tree.result, 0u);
    EXPECT_EQ(v.tree.entries.count("Docs/kept.txt"), 0u);  // its only name is unusable: the record is passed over
    EXPECT_EQ(v.tree.entries.count("Docs/deleted_report.txt"), 1u);

    const FileRecord& big = v.tree.entries.at("Data/big_3MiB.bin").record;
    OutputDir dir = *OutputDir::Open(MakeTempDir());
    WriteOutcome outcome;
    WriteAndHash(v, dir, big, "big", &outcome);
    EXPECT_EQ(outcome, WriteOutcome::FAILED);
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadNtfsFile(v.ctx, &data, big), ~uint64_t(0));
    std::vector<uint64_t> sectors(6144);
    uint64_t listed = 99;
    EXPECT_EQ(ReadNtfsFile(v.ctx, sectors, &listed, big), ~uint64_t(0));
    EXPECT_EQ(listed, 0u);

    // The cycle is cut where it closes: Nested, placed first, takes over the placeholder its loop made, so all
    // three folders keep their places and their files.
    EXPECT_EQ(v.tree.entries.count("Nested/Level 1/Level 2/Level 3/deep file.txt"), 1u);
    EXPECT_EQ(v.tree.entries.count("Nested/Level 1/Level 2/mid.bin"), 1u);
    EXPECT_EQ(v.tree.entries.count(LOST + "Level 1/"), 0u);

    // The chain: 601 folders under Many/, the first of the 600 at the bottom.
    size_t depth = 0;
    for (const auto& [path, e] : v.tree.entries)
        if (path.rfind("Many/", 0) == 0) depth = std::max<size_t>(depth, std::count(path.begin(), path.end(), '/'));
    EXPECT_EQ(depth, 1u + 601);
}

// Peak resident memory (KiB) of a tree build over image, measured in a child process so that nothing this test
// process holds or held counts; the child also reports how many entries the tree has.
struct BuildPeak {
    long peakKiB = -1;
    long entries = -1;
};
BuildPeak MeasureTreeBuild(const std::string& image, uint64_t claimedBytes) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        FixtureVolume v;
        v.Open(image, nullptr, claimedBytes);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const long out[2] = {usage.ru_maxrss, long(v.tree.entries.size())};
        const bool sent = ::write(fds[1], out, sizeof out) == ssize_t(sizeof out);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    long in[2] = {-1, -1};
    const bool got = ::read(fds[0], in, sizeof in) == ssize_t(sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got) return {};
    return {in[0], in[1]};
}

// The $MFT's $DATA claims 2^24 clusters (64 GiB) in one run, and the boot sector a volume that large, on a 40 MiB
// image. The MFT is read as far as the device holds it: the tables follow the device, not the claim, so the build
// takes about the memory of the unmodified image and still finds every file.
TEST(NtfsFixture, AnMftThatClaimsMoreThanTheDeviceCostsOnlyWhatTheDeviceHolds) {
    const uint64_t clusters = 1ull << 24;
    const std::string image = CopyFixtureToTemp("ntfs.img");
    auto bytes = ReadWholeFile(image);
    const uint64_t spc = ReadLe(bytes.data(), BPB_SECTORS_PER_CLUSTER), clusterBytes = spc * 512;
    WriteLe(bytes.data(), NTFS_TOTAL_SECTORS, clusters * spc + 1024);
    uint8_t* raw = &bytes[ReadLe(bytes.data(), NTFS_MFT_CLUSTER) * clusterBytes];
    std::vector<uint8_t> fixed(raw, raw + 1024);
    ASSERT_EQ(FixupMftRecord(fixed, true), 1);
    AttributeHeader h;
    ASSERT_EQ(FindAttributeHeader(fixed, ATTR_DATA, &h, true), NtfsParse::OK);
    ASSERT_LT(h.offset + h.length, 510u);  // no field below lies under a fixup
    uint8_t* a = raw + h.offset;
    WriteLe(a, ATTR_LAST_VCN, clusters - 1);
    for (auto field : {ATTR_ALLOCATED_SIZE, ATTR_REAL_SIZE, ATTR_INITIALIZED_SIZE})
        WriteLe(a, field, clusters * clusterBytes);
    // One run: 2^24 clusters from the MFT's own first cluster (a 4-byte length, a 2-byte offset).
    uint8_t* pairs = a + h.runsOffset;
    const uint64_t lcn = ReadLe(bytes.data(), NTFS_MFT_CLUSTER);
    ASSERT_LT(lcn, 0x8000u);
    ASSERT_GE(h.length - h.runsOffset, 8u);
    const uint8_t run[8] = {0x24, 0, 0, 0, 1, uint8_t(lcn), uint8_t(lcn >> 8), 0};
    std::copy(run, run + 8, pairs);
    ASSERT_TRUE(WriteWholeFile(image, bytes));

    const BuildPeak plain = MeasureTreeBuild(FixturePath("ntfs.img"), 0);
    const BuildPeak claimed = MeasureTreeBuild(image, (clusters * spc + 1024) * 512);
    ASSERT_GT(plain.peakKiB, 0);
    ASSERT_GT(claimed.peakKiB, 0);
    EXPECT_LT(claimed.peakKiB, plain.peakKiB + 32 * 1024)
        << "peak " << claimed.peakKiB << " KiB against " << plain.peakKiB << " KiB unmodified";
    EXPECT_GE(claimed.entries, plain.entries);
}

TEST(NtfsFixture, AnUnreadableMftSectorSkipsOnlyTheRecordsOnIt) {
    FixtureVolume original;
    original.Open(FixturePath("ntfs.img"));
    const std::string victim = "Many/" + [&] {
        for (const auto& [path, e] : original.tree.entries)
            if (path.rfind("Many/", 0) == 0 && path.size() > 5 && path.find("0700.txt") != std::string::npos)
                return path.substr(5);
        return std::string();
    }();
    ASSERT_NE(victim, "Many/");
    const uint64_t sector = original.tree.entries.at(victim).record.start;
    FixtureVolume v;
    v.Open(FixturePath("ntfs.img"), [&](const Device& d) { d.InjectReadError(sector * 512, 512); });
    auto before = original.UserFiles(), after = v.UserFiles();
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_EQ(after.count(victim), 0u);
    for (const auto& [path, e] : after) EXPECT_EQ(before.count(path), 1u) << path;
}

}  // namespace

namespace {

TEST(NtfsFixture, ThePreconditionsOfTheReadersAndWriters) {
    FixtureVolume v;
    v.Open(FixturePath("ntfs.img"));
    OutputDir dir = *OutputDir::Open(MakeTempDir());
    const FileRecord notes = v.tree.entries.at("Data/notes.txt").record;
    OutputFile f = dir.CreateNew("notes");
    EXPECT_EQ(RecoverNtfsEntry(v.ctx, f, notes), 1800u);
    EXPECT_EQ(RecoverNtfsFile(v.ctx, f, notes), 0u);  // rewound: the file is written once, not twice

    FileRecord other = notes;
    other.deviceIndex = SLOT;
    EXPECT_EQ(RecoverNtfsFile(v.ctx, f, other), ~uint64_t(0));
    std::vector<uint8_t> data;
    EXPECT_EQ(ReadNtfsFile(v.ctx, &data, other), ~uint64_t(0));

    FileRecord empty = v.tree.entries.at("empty.txt").record;
    OutputFile e = dir.CreateNew("empty");
    EXPECT_EQ(RecoverNtfsFile(v.ctx, e, empty), 0u);
    EXPECT_EQ(RecoverNtfsEntry(v.ctx, e, empty), 0u);

    OutputFile closed;
    EXPECT_EQ(RecoverNtfsFile(v.ctx, closed, notes), ~uint64_t(0));
    v.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    EXPECT_EQ(RecoverNtfsFile(v.ctx, f, notes), ~uint64_t(0));  // not this writer's mode
    EXPECT_EQ(RecoverNtfsEntry(v.ctx, f, notes), 0u);           // g_dataStart 0: no MFT placed, nothing copied
    v.ctx.g_scanMode = SCAN_MODE_DRIVE;
    v.ctx.g_unitCount = 0;  // no tree built for the volume
    EXPECT_EQ(ReadNtfsFile(v.ctx, &data, notes), ~uint64_t(0));
    f.Close();
    EXPECT_EQ(Sha256OfFile("/proc/self/fd/" + std::to_string(dir.Descriptor()) + "/notes"),
              "002492f2c1342c834b0a72754edaf9f590966bb603ceedfd26d7f165d024d0d3");
}

}  // namespace
