// DetectClusterFileType on the real FAT32, exFAT and NTFS fixture images, and the FAT32 recovery's candidate
// test with the real detector behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "deepscan/identify.h"
#include "engine/fat/fat32_file.h"
#include "engine/layout/boot_sector.h"
#include "engine/volume/cluster_map.h"
#include "platform/bytes.h"
#include "tests/engine/fat/fixture_volume.h"
#include "tests/engine/fat/synthetic_volumes.h"
#include "tests/support/fixtures.h"

namespace {

constexpr int SLOT = 2;

std::vector<uint8_t> Corpus(const std::string& name) {
    return ReadWholeFile(FixtureSourcePath("recognition/" + name));
}

// A fixture volume installed as the current volume of an Undelete Quick scan.
struct Volume {
    ScanContext ctx;
    std::string path;
    uint8_t fs;

    Volume(const std::string& image, uint8_t fsType, bool copy = false) : fs(fsType) {
        path = copy ? CopyFixtureToTemp(image) : FixturePath(image);
        Install();
    }
    void Install() {
        EXPECT_TRUE(InstallImage(ctx, SLOT, path, fs));
        ctx.g_deviceIndex = SLOT + 1;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_UNDELETE;
    }
    uint64_t Sector(uint64_t cluster) const {
        if (fs == FS_NTFS) return NtfsClusterToLba(ctx, SLOT, cluster);
        if (fs == FS_EXFAT) return ExfatClusterToLba(ctx, SLOT, cluster);
        return Fat32ClusterToLba(ctx, SLOT, cluster);
    }
    // Writes bytes at the start of a cluster of the image copy (the way a file would lie there).
    void Plant(uint64_t cluster, const std::vector<uint8_t>& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t at = off_t(Sector(cluster) * ctx.g_devices[SLOT].BytesPerSector());
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        ::close(fd);
        Install();  // a fresh device, which reads the planted bytes
    }
    // The type at a cluster (or a sector), "!" when refused; *size as the driver left it.
    std::string Detect(uint64_t number, bool isCluster = true, uint64_t* size = nullptr, const char* caller = "") {
        FileTypeCode code = *caller ? MakeFileTypeCode(caller) : FILE_TYPE_UNKNOWN;
        uint64_t s = 12345;
        const uint64_t rc = DetectClusterFileType(ctx, SLOT, number, &s, isCluster, &code);
        if (size) *size = s;
        return rc != 0 ? "!" : FileTypeCodeText(code);
    }
};

struct Image {
    const char* name;
    uint8_t fs;
    uint64_t fileCluster;  // the first cluster of Frag/fragmented.bin (from the manifest's header)
};
const Image IMAGES[] = {
    {"fat32.img", FS_FAT32, 78649},
    {"exfat.img", FS_EXFAT, 632},
    {"ntfs.img", FS_NTFS, 0x61f},
};

TEST(ClusterType, NamesTheFirstClusterOfAFileOnRealVolumes) {
    for (const Image& image : IMAGES) {
        SCOPED_TRACE(image.name);
        Volume v(image.name, image.fs, true);
        // The fixture files' contents start with a "<name|0>" stamp, which the '<' rows call asx.
        EXPECT_EQ(v.Detect(image.fileCluster), "asx");
        // Sector 0 holds the boot sector, EB xx 90: the jump rows' com (no "MZ", so no size).
        uint64_t size = 0;
        EXPECT_EQ(v.Detect(0, false, &size), "com");
        EXPECT_EQ(size, 12345u);
        // A picture put where the file starts: png (the PNG walker sizes nothing without a scan) and bmp (the
        // BMP finder reads the file's length from its header).
        v.Plant(image.fileCluster, Corpus("photo.png"));
        EXPECT_EQ(v.Detect(image.fileCluster, true, &size), "png");
        EXPECT_EQ(size, 12345u);
        const std::vector<uint8_t> bmp = Corpus("photo.bmp");
        v.Plant(image.fileCluster, bmp);
        EXPECT_EQ(v.Detect(image.fileCluster, true, &size), "bmp");
        EXPECT_EQ(size, bmp.size());
        // The number is a cluster in every submode: a full scan's volume too.
        v.ctx.g_scanSubmode = SUBMODE_FULL_SCAN;
        EXPECT_EQ(v.Detect(image.fileCluster), "bmp");
        EXPECT_EQ(v.Detect(v.Sector(image.fileCluster), false), "bmp");
    }
}

TEST(ClusterType, RefusesWhatItCannotRead) {
    Volume fat("fat32.img", FS_FAT32);
    EXPECT_EQ(fat.Detect(78649), "asx");
    // Not the current volume.
    fat.ctx.g_deviceIndex = SLOT;
    EXPECT_EQ(fat.Detect(78649), "!");
    fat.ctx.g_deviceIndex = SLOT + 1;
    // Cluster sizes outside 1 to 128 sectors.
    for (uint8_t spc : {0, 129, 255}) {
        WriteLe(fat.ctx.g_bootSectors[SLOT]->data(), BPB_SECTORS_PER_CLUSTER, spc);
        EXPECT_EQ(fat.Detect(78649), "!") << int(spc);
    }
    WriteLe<uint8_t>(fat.ctx.g_bootSectors[SLOT]->data(), BPB_SECTORS_PER_CLUSTER, 1);
    // A cluster that maps nowhere or past the volume's end, and a sector past the device's end.
    EXPECT_EQ(fat.Detect(1), "!");
    EXPECT_EQ(fat.Detect(80628), "asx");  // inside fragmented.bin's first run, 78649 to 80629
    EXPECT_EQ(fat.Detect(80630), "!");    // clusters are 2 to 80629
    const uint64_t count = fat.ctx.g_partitions[SLOT]->sectorCount;
    fat.ctx.g_partitions[SLOT]->sectorCount = fat.Sector(78649);  // a volume that ends before the cluster
    EXPECT_EQ(fat.Detect(78649), "!");
    fat.ctx.g_partitions[SLOT]->sectorCount = count;
    EXPECT_EQ(fat.Detect(uint64_t(1) << 60, false), "!");
    // An unformat scan checks its rebuilt cluster size.
    fat.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    fat.ctx.g_sectorsPerCluster = 0;
    EXPECT_EQ(fat.Detect(0, false), "!");

    // exFAT's cluster shift is checked before it is used: 7 is 128 sectors, 8 and above are refused (a shift of
    // 200 would be undefined).
    Volume ex("exfat.img", FS_EXFAT);
    const uint8_t own = (*ex.ctx.g_bootSectors[SLOT])[0x6D];
    EXPECT_EQ(ex.Detect(632), "asx");
    for (uint8_t shift : {8, 26, 64, 200}) {
        (*ex.ctx.g_bootSectors[SLOT])[0x6D] = shift;
        EXPECT_EQ(ex.Detect(632), "!") << int(shift);
        EXPECT_EQ(ex.Detect(0, false), "!") << int(shift);
    }
    (*ex.ctx.g_bootSectors[SLOT])[0x6D] = own;
    // A whole disk has no cluster size to check and no clusters: a cluster number reads sector 0.
    ex.ctx.g_partitions[SLOT]->fsType = FS_WHOLE_DISK;
    EXPECT_EQ(ex.Detect(632), "com");
    ex.ctx.g_partitions[SLOT]->fsType = FS_RAW;  // likewise a raw volume, wherever it starts
    ex.ctx.g_partitions[SLOT]->firstSector = 100;
    EXPECT_EQ(ex.Detect(632), "com");
    // Another file-system type is refused.
    ex.ctx.g_partitions[SLOT]->fsType = 0x83;
    EXPECT_EQ(ex.Detect(632), "!");
}

// A deleted FAT32 file whose first cluster lost its high word: the candidates share its low 16 bits, and the
// real detector picks those that hold a PNG of the file's size.
class PngCandidates : public ::testing::Test {
  protected:
    static constexpr uint64_t S = 0x123;
    static constexpr int FAT_SLOT = 26;
    SyntheticFat32 fat{300000, 1, 2048, true};
    ScanContext ctx;
    std::vector<uint8_t> png = Corpus("photo.png");
    std::vector<uint8_t> jpg = Corpus("photo.jpg");
    FileDataHooks hooks;

    void SetUp() override {
        ASSERT_FALSE(png.empty());
        ASSERT_LE(png.size(), 512u);  // one 512-byte cluster
        hooks.freeSpace = [](const OutputDir&) -> std::optional<uint64_t> { return uint64_t(1) << 40; };
        hooks.detector = ContentTypeDetector();
        // k = 0: free, a JPEG; k = 1: free, a fixture-like text; k = 3: in use.
        Put(S, jpg);
        Put(S + CANDIDATE_STEP, std::vector<uint8_t>(300, '<'));
        fat.SetFat(S + 3 * CANDIDATE_STEP, 0x0FFFFFFF);
        Put(S + 3 * CANDIDATE_STEP, png);
    }
    void Put(uint64_t cluster, const std::vector<uint8_t>& bytes) {
        std::memcpy(fat.Cluster(cluster), bytes.data(), std::min<size_t>(bytes.size(), 512));
    }
    void Mount() {
        ASSERT_TRUE(fat.Install(ctx, FAT_SLOT));
        fat.LoadTable(ctx, FAT_SLOT);
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_UNDELETE;
    }
    // Recovers Record() as photo.png into the folder dir.
    WriteOutcome RecoverInto(const std::string& dir) {
        auto folder = OutputDir::Open(dir);
        if (!folder) return WriteOutcome::FAILED;
        OutputFile target = folder->CreateNew("photo.png");
        const WriteOutcome outcome = RecoverFat32File(ctx, target, *folder, Record(), hooks);
        return target.Close() ? outcome : WriteOutcome::FAILED;
    }
    FileRecord Record() const {
        FileRecord r;
        r.kind = KIND_FILE;
        r.state = STATE_DELETED_FILE;
        r.start = S;
        r.size = png.size();
        r.deviceIndex = FAT_SLOT + 1;
        r.name = "photo.png";
        return r;
    }
};

TEST_F(PngCandidates, ThePngComesBackFromItsCandidate) {
    Put(S + 2 * CANDIDATE_STEP, png);
    Mount();
    const std::string dir = MakeTempDir();
    ASSERT_EQ(RecoverInto(dir), WriteOutcome::COMPLETE);
    EXPECT_EQ(Sha256OfFile(dir + "/photo.png"), Sha256Hex(png.data(), png.size()));
    EXPECT_TRUE(ReadWholeFile(dir + "/Candidate(4)photo.png").empty());
    // The preview reads the same candidate.
    std::vector<uint8_t> preview(png.size());
    ASSERT_EQ(ReadFat32File(ctx, preview.data(), READ_BYTES, Record(), hooks), 0u);
    EXPECT_EQ(preview, png);
    // A name of another type matches no candidate: the first free one (the JPEG) is copied.
    FileRecord other = Record();
    other.name = "photo.gif";
    std::vector<uint8_t> first(other.size);
    ASSERT_EQ(ReadFat32File(ctx, first.data(), READ_BYTES, other, hooks), 0u);
    EXPECT_EQ(0, std::memcmp(first.data(), jpg.data(), std::min(first.size(), jpg.size())));
}

TEST_F(PngCandidates, TwoMatchesGiveTheTargetAndACandidateFile) {
    Put(S + 2 * CANDIDATE_STEP, png);
    Put(S + 4 * CANDIDATE_STEP, png);
    Mount();
    const std::string dir = MakeTempDir();
    ASSERT_EQ(RecoverInto(dir), WriteOutcome::COMPLETE);
    const std::string want = Sha256Hex(png.data(), png.size());
    EXPECT_EQ(Sha256OfFile(dir + "/photo.png"), want);
    EXPECT_EQ(Sha256OfFile(dir + "/Candidate(4)photo.png"), want);
    EXPECT_TRUE(ReadWholeFile(dir + "/Candidate(3)photo.png").empty());  // in use
    EXPECT_TRUE(ReadWholeFile(dir + "/Candidate(0)photo.png").empty());  // a JPEG
}

}  // namespace
