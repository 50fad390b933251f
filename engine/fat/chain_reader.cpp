/*
 * Reads byte ranges of FAT32 and exFAT cluster chains. Every public reader goes through ReadChain.
 * It skips whole clusters up to the offset, then copies cluster by cluster through one
 * cluster-sized buffer, stepping with NextCluster. It stops at the chain's end value, at length
 * bytes, or once ChainBudget steps are used. The window readers let clusters a directory walker
 * holds in memory stand in for device reads. The cluster-size helpers accept a boot sector only
 * when its sector size matches the device's.
 */
#include "engine/fat/chain_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_table.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

const uint64_t FAILED = ~uint64_t(0);

// The number of FAT entries a chain can visit: no real chain is longer.
uint64_t ChainBudget(const ScanContext& ctx, int slot, bool exfat, const SlotView& v) {
    // When the slot is the current device and its loaded table holds more than two entries, that
    // entry count bounds the chain. Otherwise the boot sector's cluster count plus the two
    // reserved entries does.
    if (ctx.g_deviceIndex == slot + 1 && LoadedUnitCount(ctx) > 2) return LoadedUnitCount(ctx);
    if (exfat) return uint64_t(Le32(v.boot + EXFAT_CLUSTER_COUNT)) + 2;
    FatLayout fat;
    if (IsFat16Type(v.FsType())) return SlotFatLayout(ctx, slot, &fat) ? fat.clusterCount + 2 : 2;
    const uint64_t spc = v.boot[BPB_SECTORS_PER_CLUSTER];
    const uint64_t system =
        Le16(v.boot + BPB_RESERVED_SECTORS) + uint64_t(v.boot[BPB_FAT_COUNT]) * Le32(v.boot + FAT32_FAT_SIZE);
    // A zero cluster size, or a partition smaller than its reserved sectors and FATs, leaves a
    // budget of 2: the reserved entries alone.
    if (spc == 0 || v.partition->sectorCount < system) return 2;
    // For example, 1,000,000 sectors with 32 reserved, 2 FATs of 1000 sectors and 8 sectors per
    // cluster give (1,000,000 - 2032) / 8 + 2 = 124,748.
    return (v.partition->sectorCount - system) / spc + 2;
}

uint64_t ReadChain(const ScanContext& ctx, int slot, bool exfat, uint8_t mode, uint64_t cluster, uint64_t offset,
                   uint64_t length, uint8_t* out, const ClusterWindow* window) {
    if (mode != CHAIN_MODE_DIRECTORY && mode != CHAIN_MODE_FILE) return FAILED;
    if (length == 0 || !out) return FAILED;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete()) return FAILED;
    const uint64_t clusterBytes = exfat ? ExfatClusterBytes(ctx, slot) : Fat32ClusterBytes(ctx, slot);
    if (clusterBytes == 0) return FAILED;
    const uint32_t bps = v.device->BytesPerSector();
    const uint64_t partFirst = v.partition->firstSector;
    uint64_t partEnd;
    if (!CheckedAdd(partFirst, v.partition->sectorCount, &partEnd)) return FAILED;

    // For example, with 4096-byte clusters an offset of 10000 skips 2 whole clusters and starts
    // 1808 bytes into the third.
    uint64_t skip = offset / clusterBytes;
    uint64_t inCluster = offset % clusterBytes;
    const uint64_t budget = ChainBudget(ctx, slot, exfat, v);
    if (skip >= budget) return 0;  // the chain cannot reach that far

    std::vector<uint8_t> buffer;
    try {
        buffer.resize(clusterBytes);
    } catch (const std::bad_alloc&) {
        return FAILED;
    }

    uint64_t copied = 0;
    // steps counts every cluster passed, skipped or copied, so the budget bounds the whole walk
    // even on a looping chain.
    for (uint64_t steps = 0;; ++steps) {
        if (skip > 0) {
            --skip;
        } else {
            const uint64_t lba = exfat ? ExfatClusterToLba(ctx, slot, cluster) : Fat32ClusterToLba(ctx, slot, cluster);
            if (lba == INVALID_LBA) return FAILED;
            const uint64_t firstSectorInCluster = inCluster / bps;
            const uint64_t n = std::min(clusterBytes - inCluster, length - copied);
            // Only the sectors that cover the wanted bytes are read. With 512-byte sectors,
            // inCluster 1808 and n 100, the read starts at sector 3 of the cluster and takes (272
            // + 100 + 511) / 512 = 1 sector.
            const uint64_t sectors = (inCluster % bps + n + bps - 1) / bps;
            const uint64_t sector = lba + firstSectorInCluster;
            // The partition's first sector is its boot sector, never cluster data.
            if (sector < lba || sector <= partFirst || sector >= partEnd || sectors > partEnd - sector) return FAILED;
            // The sectors land at their own offset in the buffer, so inCluster indexes it directly
            // when the bytes are copied out.
            uint8_t* place = buffer.data() + firstSectorInCluster * bps;
            const uint64_t bytes = sectors * bps;
            // A cluster inside the window is copied from memory at the same sector offset, after
            // the same partition bounds checks as a device read.
            if (window && window->data && cluster >= window->first && cluster < window->end) {
                std::memcpy(place, window->data + (cluster - window->first) * clusterBytes + firstSectorInCluster * bps,
                            bytes);
            } else {
                uint64_t position;
                uint32_t got = 0;
                if (!CheckedMul(sector, bps, &position) || SeekDevice(*v.device, position) == SEEK_FAILED ||
                    !ReadDeviceSectors(place, uint32_t(bytes), &got, position, *v.device))
                    return FAILED;
            }
            std::memcpy(out + copied, buffer.data() + inCluster, n);
            copied += n;
            // Only the first copied cluster starts part-way through.
            inCluster = 0;
            if (copied == length) return copied;
        }
        // A chain longer than the table is a loop: end it as a chain that ends early.
        if (steps >= budget) return copied;

        const uint64_t next = NextCluster(ctx, slot, 0, cluster);
        if (next == CLUSTER_FAILED) return FAILED;
        // exFAT end-of-chain values return what was copied so far; values from the bad-cluster
        // mark up to the end marks fail the read.
        if (exfat) {
            if (next >= EXFAT_END_FIRST) return copied;
            if (next >= EXFAT_BAD_FIRST) return FAILED;
        } else {
            if (next >= FAT32_END_FIRST) return copied;
            if (next >= FAT32_RESERVED_FIRST) return FAILED;
            if (next == 0 && mode == CHAIN_MODE_DIRECTORY) {
                // A free entry inside a directory chain: go on at the next free cluster of the loaded table.
                const uint64_t units = LoadedUnitCount(ctx);
                // The search starts just past the current cluster and runs over the loaded table's
                // entries. With no free entry after it, the read fails.
                uint64_t c = cluster + 1;
                while (c < units && ctx.g_allocTable->fat[c] != 0) ++c;
                if (c >= units) return FAILED;
                cluster = c;
                continue;
            }
        }
        // Clusters 0 and 1 map into the FAT area: never read them as data.
        if (next < 2) return FAILED;
        cluster = next;
    }
}

}  // namespace

uint64_t Fat32ClusterBytes(const ScanContext& ctx, int slot) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete()) return 0;
    const uint32_t bps = Le16(v.boot + BPB_BYTES_PER_SECTOR);
    // A sector size of 0 or one that differs from the device's gives 0, which ReadChain reports as
    // a failure.
    if (bps == 0 || bps != v.device->BytesPerSector()) return 0;
    return uint64_t(v.boot[BPB_SECTORS_PER_CLUSTER]) * bps;
}

uint64_t ExfatClusterBytes(const ScanContext& ctx, int slot) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete()) return 0;
    const uint32_t bps = ExfatBytesPerSector(v.boot);
    if (bps == 0 || bps != v.device->BytesPerSector()) return 0;
    return ExfatSectorsPerCluster(v.boot) * bps;
}

uint64_t ReadFat32Chain(const ScanContext& ctx, int slot, uint8_t mode, uint64_t firstCluster, uint64_t offset,
                        uint64_t length, uint8_t* out) {
    return ReadChain(ctx, slot, false, mode, firstCluster, offset, length, out, nullptr);
}

uint64_t ReadExfatChain(const ScanContext& ctx, int slot, uint8_t mode, uint64_t firstCluster, uint64_t offset,
                        uint64_t length, uint8_t* out) {
    return ReadChain(ctx, slot, true, mode, firstCluster, offset, length, out, nullptr);
}

uint64_t ReadFat32ChainWindow(const ScanContext& ctx, int slot, uint64_t firstCluster, uint64_t offset, uint64_t length,
                              uint8_t* out, const ClusterWindow& window) {
    // The window readers always run in directory mode, so a free FAT32 entry in the chain
    // continues at the next free cluster.
    return ReadChain(ctx, slot, false, CHAIN_MODE_DIRECTORY, firstCluster, offset, length, out, &window);
}

uint64_t ReadExfatChainWindow(const ScanContext& ctx, int slot, uint64_t firstCluster, uint64_t offset, uint64_t length,
                              uint8_t* out, const ClusterWindow& window) {
    return ReadChain(ctx, slot, true, CHAIN_MODE_DIRECTORY, firstCluster, offset, length, out, &window);
}
