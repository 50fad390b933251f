// The cluster mappings and chain readers on real volumes inside an MBR disk (partitions at non-zero starts).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/exfat/entry_set.h"
#include "engine/fat/chain_reader.h"
#include "engine/fat/dir_entry.h"
#include "engine/fat/fat_table.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/root_record.h"
#include "tests/engine/fat/fixture_volume.h"

namespace {

// Slot indices for the three partitions, used to index the context's per-slot partition and
// boot-sector tables.
constexpr int NTFS_SLOT = 26, FAT32_SLOT = 27, EXFAT_SLOT = 28;

// Reads one 512-byte sector by its LBA on the whole image, so callers pass LBAs the mappings have
// already offset by a partition start; a failed read is reported with its LBA.
std::vector<uint8_t> ReadSector(const Device& dev, uint64_t lba) {
    std::vector<uint8_t> s(512);
    EXPECT_TRUE(dev.ReadExact(s.data(), 512, lba * 512)) << lba;
    return s;
}

// Looks up a path's SHA-256 in a fixture manifest; the first entry whose path matches wins.
std::string ManifestHash(const char* manifest, const std::string& path) {
    for (const ManifestEntry& e : LoadManifest(manifest))
        if (e.path == path) return e.sha256;
    return "";
}

class MbrDisk : public ::testing::Test {
  protected:
    ScanContext ctx;
    std::shared_ptr<Device> dev;
    // The starts run end to end: 2048 + 81920 = 83968 and 83968 + 81920 = 165888. Only the first
    // install's device is kept, and every test reads through it with absolute LBAs.
    void SetUp() override {
        // The three partitions as the manifest lists them; the third (MBR type 0x07) holds exFAT.
        dev = InstallImage(ctx, NTFS_SLOT, FixturePath("mbr_disk.img"), FS_NTFS, 2048, 81920);
        ASSERT_TRUE(dev);
        ASSERT_TRUE(InstallImage(ctx, FAT32_SLOT, FixturePath("mbr_disk.img"), FS_FAT32, 83968, 81920));
        ASSERT_TRUE(InstallImage(ctx, EXFAT_SLOT, FixturePath("mbr_disk.img"), FS_EXFAT, 165888, 65536));
        ctx.g_scanState = WORKER_RUNNING;
    }
    const uint8_t* Boot(int slot) { return ctx.g_bootSectors[slot]->data(); }
};

TEST_F(MbrDisk, MappingsLandOnRealStructures) {
    // NTFS: the $MFT cluster holds a FILE record.
    const uint64_t mft = Le64(Boot(NTFS_SLOT) + 0x30);
    EXPECT_EQ(std::memcmp(ReadSector(*dev, NtfsClusterToLba(ctx, NTFS_SLOT, mft)).data(), "FILE", 4), 0);

    // FAT32: the root cluster holds the entries mtools wrote.
    const uint64_t root = Le32(Boot(FAT32_SLOT) + 0x2C);
    const uint64_t lba = Fat32ClusterToLba(ctx, FAT32_SLOT, root);
    // Cluster numbers count from the partition, so an LBA past the FAT32 partition's start shows
    // the mapping added that start.
    EXPECT_GT(lba, 83968u);
    auto sector = ReadSector(*dev, lba);
    std::set<std::string> names;
    // Walks the sector's 16 slots of 32 bytes; each parse is told how many slots remain and
    // reports how many one entry used (long-name slots plus its short entry), and a negative
    // result ends the walk.
    for (uint32_t at = 0; at < 16;) {
        FileRecord rec;
        const int64_t used = ParseFatDirEntry(&sector[at * 32], &rec, 16 - at);
        if (used < 0) break;
        names.insert(rec.name);
        at += uint32_t(used);
    }
    EXPECT_TRUE(names.count("Data") && names.count("Docs")) << names.size();

    // exFAT: the root cluster starts with the bitmap, up-case and label entries.
    const uint64_t exRoot = Le32(Boot(EXFAT_SLOT) + 0x60);
    sector = ReadSector(*dev, ExfatClusterToLba(ctx, EXFAT_SLOT, exRoot));
    std::set<uint8_t> types;
    for (int i = 0; i < 16; ++i) types.insert(sector[i * 32]);
    EXPECT_TRUE(types.count(0x81) && types.count(0x82) && types.count(0x83));
}

TEST_F(MbrDisk, RootRecordsMeasureTheirChains) {
    FileRecord fat, ex;
    ASSERT_EQ(MakeRootRecord(ctx, FAT32_SLOT, &fat), 0);
    ASSERT_EQ(MakeRootRecord(ctx, EXFAT_SLOT, &ex), 0);
    EXPECT_EQ(fat.start, Le32(Boot(FAT32_SLOT) + 0x2C));
    // The lengths, counted straight from each FAT.
    auto countChain = [&](int slot, uint64_t fatSector, uint64_t first, uint32_t endFirst, uint32_t mask) {
        uint64_t n = 1;
        for (uint64_t c = first;; ++n) {
            const auto s = ReadSector(*dev, fatSector + c * 4 / 512);
            const uint32_t v = Le32(&s[c * 4 % 512]) & mask;
            if (v >= endFirst) return n;
            c = v;
        }
    };
    const uint8_t* fb = Boot(FAT32_SLOT);
    // The FAT32 FAT begins after the reserved sectors (BPB 0x0E) with 512-byte clusters; the exFAT
    // FAT offset is at 0x50 with 4096-byte clusters; both are added to the partition starts.
    EXPECT_EQ(fat.size, countChain(FAT32_SLOT, 83968 + Le16(fb + 0x0E), fat.start, 0x0FFFFFF8, 0x0FFFFFFF) * 512);
    const uint8_t* eb = Boot(EXFAT_SLOT);
    EXPECT_EQ(ex.size, countChain(EXFAT_SLOT, 165888 + Le32(eb + 0x50), ex.start, 0xFFFFFFF8, 0xFFFFFFFF) * 4096);
}

TEST_F(MbrDisk, FragmentedFilesReadThroughTheChains) {
    // First clusters from the manifests' headers (fat32: runs 78649-80629 4647-...; exfat: 632-635 640-...).
    struct Case {
        int slot;
        uint64_t first, size, clusterBytes;
        const char* manifest;
    } cases[] = {{FAT32_SLOT, 78649, 1500000, 512, "fat32.manifest"},
                 {EXFAT_SLOT, 632, 200000, 4096, "exfat.manifest"}};
    for (const Case& c : cases) {
        auto read = [&](uint64_t offset, uint64_t length, uint8_t* out) {
            return c.slot == FAT32_SLOT
                       ? ReadFat32Chain(ctx, c.slot, CHAIN_MODE_FILE, c.first, offset, length, out)
                       : ReadExfatChain(ctx, c.slot, CHAIN_MODE_DIRECTORY, c.first, offset, length, out);
        };
        std::vector<uint8_t> bytes(c.size);
        ASSERT_EQ(read(0, c.size, bytes.data()), c.size);
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), ManifestHash(c.manifest, "Frag/fragmented.bin"));
        uint8_t ten[10];
        // Offset 4100 starts mid-cluster: byte 4 of the ninth 512-byte FAT32 cluster and byte 4 of
        // the second 4096-byte exFAT cluster.
        ASSERT_EQ(read(4100, 10, ten), 10u);
        EXPECT_EQ(std::memcmp(ten, &bytes[4100], 10), 0);
        // Asking for more than the chain holds returns the chain's whole clusters.
        const uint64_t whole = (c.size + c.clusterBytes - 1) / c.clusterBytes * c.clusterBytes;
        std::vector<uint8_t> more(whole + 10 * c.clusterBytes);
        EXPECT_EQ(read(0, more.size(), more.data()), whole);
    }
    // A cluster outside the partition fails the read.
    const uint64_t clusters = Le32(Boot(EXFAT_SLOT) + 0x5C);
    uint8_t out[16];
    EXPECT_EQ(ReadExfatChain(ctx, EXFAT_SLOT, CHAIN_MODE_FILE, clusters + 2, 0, 16, out), ~uint64_t(0));
}

TEST(NtfsMapping, A128KiBClusterVolume) {
    ScanContext ctx;
    auto dev = InstallImage(ctx, 26, FixturePath("ntfs_128k.img"), FS_NTFS);
    ASSERT_TRUE(dev);
    const uint8_t* boot = ctx.g_bootSectors[26]->data();
    ASSERT_EQ(boot[0x0D], 0xF8);                         // 2^(256 - 0xF8) = 256 sectors
    for (size_t field : {size_t(0x30), size_t(0x38)}) {  // $MFT and $MFTMirr
        const uint64_t lba = NtfsClusterToLba(ctx, 26, Le64(boot + field));
        // With no start given the volume begins at LBA 0, so the LBA is just the cluster times 256
        // sectors.
        EXPECT_EQ(lba, Le64(boot + field) * 256);
        std::vector<uint8_t> s(4);
        ASSERT_TRUE(dev->ReadExact(s.data(), 4, lba * 512));
        EXPECT_EQ(std::memcmp(s.data(), "FILE", 4), 0) << field;
    }
}

}  // namespace
