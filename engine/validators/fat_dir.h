// Tests that tell a cluster of FAT directory entries from anything else.
#pragma once

#include <cstdint>
#include <span>

struct ScanContext;

constexpr size_t FAT_ENTRY_BYTES = 32;

// Directory classes of CheckFatDirCluster and ClassifyFatDirCluster.
enum FatDirClass : uint8_t {
    FAT_DIR_NONE = 0,
    FAT_DIR_START = 1,             // "." and ".." present
    FAT_DIR_START_UNDER_ROOT = 2,  // "." and "..", and ".." names the root (cluster 0)
    FAT_DIR_ROOT_LIKE = 4,         // cluster 2 holding directory-like entries: a FAT32 root
    FAT_DIR_ENTRIES = 8,           // directory-like entries without "." and ".."
};

// Clusters at or above this are beyond any FAT32 volume (28-bit cluster numbers).
constexpr uint64_t FAT32_CLUSTER_LIMIT = 0x8000000;

// The full-scan test: 0 when the first two entries are the directories "." and ".."; all ones otherwise. Sets
// *own and *size from ".", *parent from "..", and *cls to 1, or 2 when the parent is the root; *cls becomes 0
// when *own or *parent (as they then stand) is 0x8000000 or more. When "." is missing, nothing is written.
uint64_t CheckFatDirCluster(std::span<const uint8_t> entries, uint8_t* cls, uint64_t* own, uint64_t* parent,
                            uint64_t* size);

// The tree builder's test of a cluster believed to hold a directory. With "." naming this cluster: class 1 or 2
// when ".." follows (else *cls stays as the caller set it). Otherwise, with strict set: class 0 and all ones.
// Otherwise class 8 when the leading long-name entries agree, the first short entry has attributes and its
// cluster lies inside the slot's partition (using ctx.g_sectorsPerCluster), else class 0; class 8 at cluster 2
// becomes 4. The walk never reads past the end of entries. Returns 0 unless strict refused.
uint64_t ClassifyFatDirCluster(const ScanContext& ctx, int slot, std::span<const uint8_t> entries, uint8_t* cls,
                               uint64_t cluster, bool strict);
