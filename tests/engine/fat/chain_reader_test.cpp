#include "engine/fat/chain_reader.h"

#include <gtest/gtest.h>

#include "engine/fat/fat_table.h"
#include "engine/fat/tree_builder.h"
#include "tests/engine/fat/synthetic_volumes.h"

namespace {

constexpr int SLOT = 26;

TEST(NextCluster, TableAndDiskAnswerAlike) {
    SyntheticFat32 fat(1000);
    fat.SetFat(10, 11);
    fat.SetFat(11, 0xF0000012);  // top four bits are reserved: the entry is 0x12
    fat.SetFat(12, 0x0FFFFFFF);
    SyntheticExfat ex(1000);
    ex.SetFat(10, 0);  // free (or NoFatChain): the next cluster number
    ex.SetFat(11, 0xFFFFFFFF);
    for (bool cached : {false, true}) {
        ScanContext ctx;
        fat.Install(ctx, SLOT);
        if (cached) fat.LoadTable(ctx, SLOT);
        EXPECT_EQ(NextCluster(ctx, SLOT, 0, 10), 11u) << cached;
        EXPECT_EQ(NextCluster(ctx, SLOT, 0, 11), 0x12u) << cached;
        EXPECT_EQ(NextCluster(ctx, SLOT, 0, 12), 0x0FFFFFFFu) << cached;
        EXPECT_EQ(NextCluster(ctx, SLOT, 0, 20), 0u) << cached;
        // Past the FAT's last sector; the cached table holds the whole FAT, entries past the last cluster included.
        EXPECT_EQ(NextCluster(ctx, SLOT, 0, 1024), CLUSTER_FAILED) << cached;
        EXPECT_EQ(NextCluster(ctx, SLOT, 2, 10), cached ? 11u : CLUSTER_FAILED);  // only two FAT copies

        ScanContext ectx;
        ex.Install(ectx, SLOT);
        if (cached) ex.LoadTable(ectx, SLOT);
        EXPECT_EQ(NextCluster(ectx, SLOT, 0, 10), 11u) << cached;
        EXPECT_EQ(NextCluster(ectx, SLOT, 0, 11), 0xFFFFFFFFu) << cached;
        EXPECT_EQ(NextCluster(ectx, SLOT, 0, 1002), CLUSTER_FAILED) << cached;
    }
}

TEST(NextCluster, LookupsAreBoundedByTheTableActuallyLoaded) {
    SyntheticFat32 fat(1000);
    ScanContext ctx;
    fat.Install(ctx, SLOT);
    fat.LoadTable(ctx, SLOT);
    const uint64_t loaded = ctx.g_allocTable->fat.size();
    EXPECT_EQ(NextCluster(ctx, SLOT, 0, loaded), CLUSTER_FAILED);  // a cluster equal to g_unitCount
    // A unit count that claims more than was loaded (a short read, a rebuilt table) does not widen the bound.
    ctx.g_unitCount = loaded * 4;
    EXPECT_EQ(LoadedUnitCount(ctx), loaded);
    EXPECT_EQ(NextCluster(ctx, SLOT, 0, loaded + 5), CLUSTER_FAILED);
    EXPECT_EQ(TableEntry(ctx, loaded), CLUSTER_FAILED);
}

// Reads through the chain readers of both file systems on one cluster layout.
template <class Volume>
struct ChainFixture {
    Volume vol;
    ScanContext ctx;
    std::shared_ptr<Device> dev;
    explicit ChainFixture(Volume v) : vol(std::move(v)) {}
    void Install(bool cached) {
        dev = vol.Install(ctx, SLOT);
        if (cached) vol.LoadTable(ctx, SLOT);
    }
    uint64_t Read(uint8_t mode, uint64_t first, uint64_t offset, uint64_t length, uint8_t* out) {
        if constexpr (std::is_same_v<Volume, SyntheticExfat>)
            return ReadExfatChain(ctx, SLOT, mode, first, offset, length, out);
        else
            return ReadFat32Chain(ctx, SLOT, mode, first, offset, length, out);
    }
    uint64_t ReadWindow(uint64_t first, uint64_t offset, uint64_t length, uint8_t* out, const ClusterWindow& w) {
        if constexpr (std::is_same_v<Volume, SyntheticExfat>)
            return ReadExfatChainWindow(ctx, SLOT, first, offset, length, out, w);
        else
            return ReadFat32ChainWindow(ctx, SLOT, first, offset, length, out, w);
    }
};

template <class Volume>
void CheckChainReads(Volume vol) {
    const uint64_t cb = vol.ClusterBytes();
    ASSERT_EQ(cb, 4096u);
    // A fragmented chain 5 -> 9 -> 6 -> end, and a chain 20 -> 21 whose second entry is end of chain.
    vol.Chain({5, 9, 6});
    vol.Chain({20});
    for (uint32_t c : {5, 6, 9, 20, 21}) vol.StampCluster(c);
    std::vector<uint8_t> expected;
    for (uint32_t c : {5, 9, 6}) {
        auto bytes = vol.ClusterCopy(c);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    for (bool cached : {false, true}) {
        ChainFixture<Volume> f(vol);
        f.Install(cached);
        for (uint8_t mode : {CHAIN_MODE_DIRECTORY, CHAIN_MODE_FILE}) {
            std::vector<uint8_t> out(3 * cb);
            EXPECT_EQ(f.Read(mode, 5, 0, out.size(), out.data()), out.size());
            EXPECT_EQ(out, expected);
        }
        // 10 bytes at offset 4100: bytes 4..13 of the chain's second cluster.
        uint8_t ten[10];
        EXPECT_EQ(f.Read(CHAIN_MODE_DIRECTORY, 5, 4100, 10, ten), 10u);
        EXPECT_EQ(std::vector<uint8_t>(ten, ten + 10),
                  std::vector<uint8_t>(expected.begin() + 4100, expected.begin() + 4110));
        // A chain that ends early returns what it read: exactly one cluster.
        std::vector<uint8_t> out(3 * cb);
        EXPECT_EQ(f.Read(CHAIN_MODE_FILE, 20, 0, out.size(), out.data()), cb);
        // An unknown mode and a zero length fail.
        EXPECT_EQ(f.Read(2, 5, 0, 10, out.data()), ~uint64_t(0));
        EXPECT_EQ(f.Read(CHAIN_MODE_FILE, 5, 0, 0, out.data()), ~uint64_t(0));
        // Clusters 0 and 1 map into the FAT area and are never read as data.
        EXPECT_EQ(f.Read(CHAIN_MODE_FILE, 1, 0, 10, out.data()), ~uint64_t(0));

        // A window read of clusters inside the cache takes the cache's bytes without touching the device.
        std::vector<uint8_t> cache(2 * cb, 0xAB);
        const uint64_t before = f.dev->BytesRead();
        EXPECT_EQ(f.ReadWindow(5, 0, 16, out.data(), ClusterWindow{cache.data(), 5, 7}), 16u);
        EXPECT_EQ(out[0], 0xAB);
        EXPECT_EQ(f.dev->BytesRead(), before);
        // A null cache is the directory-mode reader.
        EXPECT_EQ(f.ReadWindow(5, 0, 16, out.data(), ClusterWindow{nullptr, 5, 7}), 16u);
        EXPECT_EQ(out[0], expected[0]);
    }
}

TEST(ChainReaders, Fat32) {
    CheckChainReads(SyntheticFat32(1000, 8));
}
TEST(ChainReaders, Exfat) {
    CheckChainReads(SyntheticExfat(1000, 3));
}

TEST(ChainReaders, BadValuesAndClustersOutsideThePartitionFail) {
    SyntheticFat32 fat(1000, 8);
    fat.Chain({5, 6});
    fat.SetFat(6, 0x0FFFFFF7);  // bad cluster
    fat.Chain({30, 1001});      // the last cluster: maps inside
    fat.SetFat(1001, 1003);     // past the partition
    ScanContext ctx;
    fat.Install(ctx, SLOT);
    std::vector<uint8_t> out(3 * 4096);
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_FILE, 5, 0, out.size(), out.data()), ~uint64_t(0));
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_FILE, 1001, 0, 4096, out.data()), 4096u);
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_FILE, 1002, 0, 4096, out.data()), ~uint64_t(0));
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_FILE, 30, 0, out.size(), out.data()), ~uint64_t(0));

    // A boot sector whose sector size differs from the device's fails every read.
    ctx.g_bootSectors[SLOT]->at(0x0C) = 0x10;  // 4096
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_FILE, 30, 0, 4096, out.data()), ~uint64_t(0));

    SyntheticExfat ex(1000, 3);
    ex.Chain({5, 6});
    ex.SetFat(6, 0xFFFFFFF7);
    ScanContext ectx;
    ex.Install(ectx, SLOT);
    EXPECT_EQ(ReadExfatChain(ectx, SLOT, CHAIN_MODE_FILE, 5, 0, out.size(), out.data()), ~uint64_t(0));
    // A cluster shift whose cluster exceeds 32 MiB is refused before any shift is taken.
    ectx.g_bootSectors[SLOT]->at(0x6D) = 17;
    EXPECT_EQ(ReadExfatChain(ectx, SLOT, CHAIN_MODE_FILE, 5, 0, 10, out.data()), ~uint64_t(0));
    ectx.g_bootSectors[SLOT]->at(0x6D) = 200;
    EXPECT_EQ(ReadExfatChain(ectx, SLOT, CHAIN_MODE_FILE, 5, 0, 10, out.data()), ~uint64_t(0));
}

TEST(ChainReaders, FreeEntryInsideADirectoryChainContinuesAtTheNextFreeCluster) {
    SyntheticFat32 fat(100, 1);
    fat.SetFat(10, 0);   // the directory's first cluster, freed
    fat.SetFat(11, 50);  // in use by something else
    fat.SetFat(12, 0);   // the next free cluster
    for (uint32_t c : {10, 11, 12}) fat.StampCluster(c);
    ScanContext ctx;
    fat.Install(ctx, SLOT);
    std::vector<uint8_t> out(1024);
    // Without a loaded table there is nothing to search: the read fails.
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_DIRECTORY, 10, 0, 1024, out.data()), ~uint64_t(0));
    fat.LoadTable(ctx, SLOT);
    ASSERT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_DIRECTORY, 10, 0, 1024, out.data()), 1024u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 512, out.end()), fat.ClusterCopy(12));
}

TEST(ChainReaders, ALoopingChainEnds) {
    SyntheticFat32 fat(50, 1);
    fat.SetFat(5, 6);
    fat.SetFat(6, 5);
    ScanContext ctx;
    fat.Install(ctx, SLOT);
    fat.LoadTable(ctx, SLOT);
    std::vector<uint8_t> out(512);
    // Far past anything the table can chain: the chain cannot reach it.
    EXPECT_EQ(ReadFat32Chain(ctx, SLOT, CHAIN_MODE_DIRECTORY, 5, 512 * 1000, 512, out.data()), 0u);
}

// A FAT that claims more entries than the device holds is loaded as far as the device goes: the table follows
// the device, not the claim (2^32 entries would be 16 GiB).
TEST(LoadFatCopy, TheTableIsNoLargerThanTheDeviceHolds) {
    std::vector<uint8_t> bytes(64 * 512);
    for (uint32_t i = 0; i < bytes.size() / 4; ++i) PutLe32(&bytes[i * 4], i);
    DeviceRecord dev;
    dev.handle = Device::FromMemory(bytes);
    dev.size = bytes.size();
    dev.geometry.bytesPerSector = 512;
    auto table = LoadFatCopy(dev, 60, uint64_t(1) << 32, 0xFFFFFFFF);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->fat.size(), 4u * 128);
    EXPECT_EQ(table->fat[0], 60u * 128);
    EXPECT_EQ(table->fat.back(), 64u * 128 - 1);
    EXPECT_FALSE(LoadFatCopy(dev, 64, 16, 0xFFFFFFFF)) << "a FAT that starts past the device's end";
}

}  // namespace
