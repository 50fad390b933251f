/*
 * Recognises clusters of FAT directory entries. CheckFatDirCluster looks only at the first two
 * 32-byte entries for "." and ".." and reports the cluster numbers and size they record.
 * ClassifyFatDirCluster, given the cluster it was read from, accepts a "." that names that
 * cluster. When not strict, it judges a cluster without such a "." by its leading long-name
 * entries and by whether its first short entry's cluster lies inside the slot's partition. Both
 * pass out a FatDirClass through an optional pointer, which is backed by a local when null.
 */
#include "engine/validators/fat_dir.h"

#include <cstring>

#include "engine/layout/fat_dir_entry.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"

namespace {

// Short (8.3) entry fields.
// Long-name entry fields.
constexpr uint8_t LFN_SEQUENCE_MAX = 0x7F;  // above: a deleted entry (0xE5) or garbage

uint64_t EntryCluster(const uint8_t* e) {
    // The high and low 16-bit halves are joined: high 0x0001 and low 0x0002 give 0x10002.
    return uint64_t(Le16(e + DIR_CLUSTER_HIGH)) << 16 | Le16(e + DIR_CLUSTER_LOW);
}

bool IsDirectoryNamed(const uint8_t* e, const char (&name)[9]) {
    // Both the directory attribute bit and all 8 name bytes must match; the terminating zero of
    // name is not compared.
    return (e[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) && std::memcmp(e + DIR_NAME, name, 8) == 0;
}

// Space-padded to the 8 bytes of a short name's base, as they are stored on disk.
constexpr char DOT[9] = ".       ";
constexpr char DOTDOT[9] = "..      ";

}  // namespace

uint64_t CheckFatDirCluster(std::span<const uint8_t> entries, uint8_t* cls, uint64_t* own, uint64_t* parent,
                            uint64_t* size) {
    constexpr uint64_t NOT_A_START = ~uint64_t(0);
    // A span with fewer than two entries returns before any output is written.
    if (entries.size() < 2 * FAT_ENTRY_BYTES) return NOT_A_START;
    uint8_t classLocal = FAT_DIR_NONE;
    uint64_t ownLocal = 0, parentLocal = 0, sizeLocal = 0;
    // Null outputs are pointed at locals, so the body can write them unconditionally.
    if (!cls) cls = &classLocal;
    if (!own) own = &ownLocal;
    if (!parent) parent = &parentLocal;
    if (!size) size = &sizeLocal;

    const uint8_t* dot = entries.data();
    // A "." with cluster 0 is refused like a missing one, before anything is written.
    if (!IsDirectoryNamed(dot, DOT) || EntryCluster(dot) == 0) return NOT_A_START;
    *own = EntryCluster(dot);
    *size = Le32(dot + DIR_FILE_SIZE);

    uint64_t result = NOT_A_START;
    const uint8_t* dotdot = dot + FAT_ENTRY_BYTES;
    // Without "..", the result stays all ones. *own and *size are already written, while *cls and
    // *parent keep the caller's values.
    if (IsDirectoryNamed(dotdot, DOTDOT)) {
        *cls = FAT_DIR_START;
        *parent = EntryCluster(dotdot);
        // A ".." recording cluster 0 points at the root.
        if (*parent == 0) *cls = FAT_DIR_START_UNDER_ROOT;
        result = 0;
    }
    // Cluster numbers are 28 bits wide; the parent is the caller's when ".." was missing.
    if (*own >= FAT32_CLUSTER_LIMIT || *parent >= FAT32_CLUSTER_LIMIT) *cls = FAT_DIR_NONE;
    return result;
}

uint64_t ClassifyFatDirCluster(const ScanContext& ctx, int slot, std::span<const uint8_t> entries, uint8_t* cls,
                               uint64_t cluster, bool strict) {
    uint8_t classLocal = FAT_DIR_NONE;
    if (!cls) cls = &classLocal;
    const size_t count = entries.size() / FAT_ENTRY_BYTES;
    const uint8_t* first = entries.data();

    if (count >= 1 && IsDirectoryNamed(first, DOT) && EntryCluster(first) == cluster) {
        if (count >= 2 && IsDirectoryNamed(first + FAT_ENTRY_BYTES, DOTDOT))
            *cls = EntryCluster(first + FAT_ENTRY_BYTES) == 0 ? FAT_DIR_START_UNDER_ROOT : FAT_DIR_START;
    } else if (strict) {
        *cls = FAT_DIR_NONE;
        // Strict mode takes only a "." that names this very cluster.
        return ~uint64_t(0);
    } else {
        *cls = FAT_DIR_ENTRIES;
        // Leading long-name entries must belong to one name: one checksum, live sequence numbers. The walk ends
        // at the buffer's end: a cluster of nothing but long-name entries has no short entry to judge.
        size_t i = 0;
        // The first entry's checksum is the reference. Every leading long-name entry must share it
        // and carry a sequence byte of 0x7F or less, so a sequence of 0x80 refuses the cluster.
        const uint8_t checksum = count ? first[LFN_CHECKSUM] : 0;
        for (; i < count; ++i) {
            const uint8_t* e = first + i * FAT_ENTRY_BYTES;
            // The walk stops at the first entry whose attribute byte is not exactly the long-name
            // value; i then indexes the first short entry.
            if (e[DIR_ATTRIBUTES] != FAT_ATTR_LONG_NAME) break;
            if (e[LFN_CHECKSUM] != checksum || e[LFN_SEQUENCE] > LFN_SEQUENCE_MAX) {
                *cls = FAT_DIR_NONE;
                break;
            }
        }
        if (*cls == FAT_DIR_ENTRIES) {
            const PartitionEntry* part = nullptr;
            if (slot >= 0 && slot < SLOT_COUNT && ctx.g_partitions[size_t(slot)])
                part = &*ctx.g_partitions[size_t(slot)];
            // The cluster is refused when no short entry is left, when that entry's attributes are
            // 0, when the cluster size is 0 (which also keeps the division below from dividing by
            // zero), or when the slot has no partition.
            if (i >= count || first[i * FAT_ENTRY_BYTES + DIR_ATTRIBUTES] == 0 || ctx.g_sectorsPerCluster == 0 ||
                !part) {
                *cls = FAT_DIR_NONE;
            } else {
                const uint64_t c = EntryCluster(first + i * FAT_ENTRY_BYTES);
                // For example, with 1,000,000 sectors and 8 per cluster the bound is 125,000:
                // cluster 124,999 passes and 125,000 fails.
                if (c < 2 || c >= part->sectorCount / ctx.g_sectorsPerCluster) *cls = FAT_DIR_NONE;
            }
        }
    }
    // Only the ENTRIES class becomes ROOT_LIKE at cluster 2; the START classes keep their value
    // there.
    if (cluster == 2 && *cls == FAT_DIR_ENTRIES) *cls = FAT_DIR_ROOT_LIKE;
    return 0;
}
