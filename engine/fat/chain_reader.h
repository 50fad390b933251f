// Reading a byte range of a FAT32 or exFAT cluster chain into memory.
#pragma once

#include <cstdint>

#include "engine/scan_context.h"

enum ChainMode : uint8_t {
    CHAIN_MODE_DIRECTORY = 1,  // the directory walkers and the window readers
    CHAIN_MODE_FILE = 3,       // the file readers and writers, always from offset 0
};

// Clusters held in memory by a directory walker: [first, end), one after the other, each one cluster long.
// A null data pointer means no cache.
struct ClusterWindow {
    const uint8_t* data = nullptr;
    uint64_t first = 0;
    uint64_t end = 0;
};

// Copies length bytes of the chain that starts at firstCluster, beginning offset bytes into it, to out (which
// holds at least length bytes). slot is 0-based. Returns the bytes copied: fewer than length when the chain ends
// first, all ones on failure (invalid device, sector size differing from the device's, zero cluster size, a
// cluster mapping outside the partition, a bad or reserved chain value, a failed read or step). In directory mode
// a free FAT32 entry inside the chain continues at the next free cluster of the loaded table.
uint64_t ReadFat32Chain(const ScanContext& ctx, int slot, uint8_t mode, uint64_t firstCluster, uint64_t offset,
                        uint64_t length, uint8_t* out);
uint64_t ReadExfatChain(const ScanContext& ctx, int slot, uint8_t mode, uint64_t firstCluster, uint64_t offset,
                        uint64_t length, uint8_t* out);

// The chain readers in directory mode, taking clusters inside the window from memory instead of the device.
uint64_t ReadFat32ChainWindow(const ScanContext& ctx, int slot, uint64_t firstCluster, uint64_t offset, uint64_t length,
                              uint8_t* out, const ClusterWindow& window);
uint64_t ReadExfatChainWindow(const ScanContext& ctx, int slot, uint64_t firstCluster, uint64_t offset, uint64_t length,
                              uint8_t* out, const ClusterWindow& window);

// The cluster size of the volume in slot as the chain readers see it: the boot sector's sector size (which must
// equal the device's) times its sectors per cluster. 0 when either is unusable.
uint64_t Fat32ClusterBytes(const ScanContext& ctx, int slot);
uint64_t ExfatClusterBytes(const ScanContext& ctx, int slot);
