/*
 * Tests the FAT directory validators. CheckFatDirCluster looks for a directory's "." and ".."
 * entries and reports the clusters they name. ClassifyFatDirCluster sorts a cluster's entries into
 * a start, a start under the root, plain entries, root-like or none, bounding cluster numbers by a
 * partition slot of a ScanContext. Helpers write entries byte by byte into synthetic buffers. A
 * last test walks every live folder of a FAT32 image with its own small FAT reader and checks each
 * folder against both validators.
 */
#include "engine/validators/fat_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/scan_context.h"
#include "tests/engine/validators/validator_images.h"

namespace {

using namespace validator_test;

// All bits set. This is what the validators return when a cluster is refused as a directory start.
constexpr uint64_t NOT_A_START = ~uint64_t(0);

uint8_t* EntryAt(std::vector<uint8_t>& buf, size_t index) {
    (void)buf.at(index * 32 + 31);  // throws when the entry does not fit
    return buf.data() + index * 32;
}

void PutShortEntry(std::vector<uint8_t>& buf, size_t index, const char* name11, uint8_t attributes, uint64_t cluster,
                   uint32_t size = 0) {
    uint8_t* e = EntryAt(buf, index);
    std::memcpy(e, name11, 11);
    e[0x0B] = attributes;
    // The cluster is split into a high 16 bits at 0x14 and a low 16 bits at 0x1A, so 0x8000000
    // becomes 0x0800 and 0x0000.
    PutLe16(e + 0x14, uint16_t(cluster >> 16));
    PutLe16(e + 0x1A, uint16_t(cluster));
    PutLe32(e + 0x1C, size);
}

void PutLongNameEntry(std::vector<uint8_t>& buf, size_t index, uint8_t sequence, uint8_t checksum) {
    uint8_t* e = EntryAt(buf, index);
    e[0] = sequence;
    // Attribute 0x0F marks a long-name entry. Byte 0x0D carries the short-name checksum that all
    // entries of one name share.
    e[0x0B] = 0x0F;
    e[0x0D] = checksum;
}

// A directory start: "." naming own, ".." naming parent.
std::vector<uint8_t> DirectoryStart(uint64_t own, uint64_t parent, size_t bytes = 512) {
    std::vector<uint8_t> buf(bytes);
    // Both entries get attribute 0x10, the directory bit. "." is given size 0.
    PutShortEntry(buf, 0, ".          ", 0x10, own, 0);
    PutShortEntry(buf, 1, "..         ", 0x10, parent);
    return buf;
}

TEST(CheckFatDirCluster, NeedsDotAndDotDot) {
    struct Case {
        std::vector<uint8_t> entries;
        uint64_t result;
        uint8_t cls;
        uint64_t own, parent;
        const char* why;
    };
    std::vector<uint8_t> noDotDot = DirectoryStart(9, 5);
    // Changing the second name byte of ".." to 'X' turns it into an ordinary name.
    noDotDot[32 + 1] = 'X';
    std::vector<uint8_t> dotNotDirectory = DirectoryStart(9, 5);
    // Attribute 0x20 lacks the directory bit.
    dotNotDirectory[0x0B] = 0x20;
    // Refused rows leave the outputs at 0xEE. The row without ".." shows that own is written
    // before ".." is looked at. Rows with oversized clusters return 0 and write both clusters, but
    // with class none.
    const Case cases[] = {
        {DirectoryStart(9, 5), 0, FAT_DIR_START, 9, 5, "a subfolder"},
        {DirectoryStart(9, 0), 0, FAT_DIR_START_UNDER_ROOT, 9, 0, "a folder under the root"},
        {DirectoryStart(0x8000000, 5), 0, FAT_DIR_NONE, 0x8000000, 5, "\".\" beyond 28 bits"},
        {DirectoryStart(9, 0x9000000), 0, FAT_DIR_NONE, 9, 0x9000000, "\"..\" beyond 28 bits"},
        {DirectoryStart(0, 5), NOT_A_START, 0xEE, 0xEE, 0xEE, "\".\" without a cluster"},
        {noDotDot, NOT_A_START, 0xEE, 9, 0xEE, "no \"..\""},
        {dotNotDirectory, NOT_A_START, 0xEE, 0xEE, 0xEE, "\".\" not a directory"},
        {std::vector<uint8_t>(63), NOT_A_START, 0xEE, 0xEE, 0xEE, "shorter than two entries"},
    };
    for (const Case& c : cases) {
        uint8_t cls = 0xEE;
        // The 0xEE presets show which outputs a call leaves untouched.
        uint64_t own = 0xEE, parent = 0xEE, size = 0xEE;
        EXPECT_EQ(CheckFatDirCluster(c.entries, &cls, &own, &parent, &size), c.result) << c.why;
        EXPECT_EQ(cls, c.cls) << c.why;
        EXPECT_EQ(own, c.own) << c.why;
        EXPECT_EQ(parent, c.parent) << c.why;
    }
    // Every out-pointer may be null, and the verdict still comes back.
    EXPECT_EQ(CheckFatDirCluster(DirectoryStart(9, 5), nullptr, nullptr, nullptr, nullptr), 0u);
}

// A context whose slot 2 holds a partition of 80,000 sectors at 8 sectors per cluster: clusters 2..9,999.
struct ClassifyFixture {
    ScanContext ctx;
    // 80,000 sectors at 8 per cluster give 10,000 clusters. The cases below accept a file cluster
    // of 9,999 and refuse 10,000.
    ClassifyFixture() {
        PartitionEntry p;
        p.sectorCount = 80000;
        ctx.g_partitions[2] = p;
        ctx.g_sectorsPerCluster = 8;
    }
    // Returns the class, preset to 0xEE so that an untouched class shows. The validator's own
    // return value goes to result when asked for, and slot picks the partition.
    uint8_t Classify(const std::vector<uint8_t>& entries, uint64_t cluster, bool strict = false,
                     uint64_t* result = nullptr, int slot = 2) {
        uint8_t cls = 0xEE;
        uint64_t r = ClassifyFatDirCluster(ctx, slot, entries, &cls, cluster, strict);
        if (result) *result = r;
        return cls;
    }
};

// A cluster of plain entries: a long name of two entries, then its short entry.
std::vector<uint8_t> PlainEntries(uint64_t fileCluster, size_t bytes = 4096) {
    std::vector<uint8_t> buf(bytes);
    // Sequence 0x42 is entry 2 with the 0x40 last-entry flag and is stored first. Entry 0x01
    // follows, with the same checksum 0x5A.
    PutLongNameEntry(buf, 0, 0x42, 0x5A);
    PutLongNameEntry(buf, 1, 0x01, 0x5A);
    // The short entry has attribute 0x20. The cases below zero it to test an entry without
    // attributes.
    PutShortEntry(buf, 2, "REPORT~1TXT", 0x20, fileCluster, 1000);
    return buf;
}

TEST(ClassifyFatDirCluster, TellsStartsPlainEntriesAndTheRoot) {
    ClassifyFixture f;
    uint64_t r = 0;
    // Strict mode wants a start whose "." names the cluster being judged: here own cluster 40 is
    // read at cluster 40.
    EXPECT_EQ(f.Classify(DirectoryStart(40, 7), 40, true, &r), FAT_DIR_START);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(f.Classify(DirectoryStart(40, 0), 40, true), FAT_DIR_START_UNDER_ROOT);
    // Strict: a start of another cluster, or no start at all, is refused.
    EXPECT_EQ(f.Classify(DirectoryStart(41, 7), 40, true, &r), FAT_DIR_NONE);
    EXPECT_EQ(r, NOT_A_START);
    EXPECT_EQ(f.Classify(PlainEntries(100), 40, true, &r), FAT_DIR_NONE);
    EXPECT_EQ(r, NOT_A_START);
    // "." alone leaves the class as the caller had it.
    std::vector<uint8_t> dotOnly = DirectoryStart(40, 7);
    // Breaking the ".." name leaves only ".". The class stays at its preset and 0 comes back,
    // unlike the refusals above.
    dotOnly[32] = 'X';
    EXPECT_EQ(f.Classify(dotOnly, 40, true, &r), 0xEE);
    EXPECT_EQ(r, 0u);

    struct Case {
        std::vector<uint8_t> entries;
        uint64_t cluster;
        uint8_t cls;
        const char* why;
    };
    std::vector<uint8_t> otherChecksum = PlainEntries(100);
    // The second long-name entry now carries checksum 0x5B, so the two entries no longer share one
    // name.
    otherChecksum[32 + 0x0D] = 0x5B;
    std::vector<uint8_t> deletedLongName = PlainEntries(100);
    // 0xE5 in the first byte marks the entry deleted.
    deletedLongName[0] = 0xE5;
    std::vector<uint8_t> noAttributes = PlainEntries(100);
    noAttributes[2 * 32 + 0x0B] = 0;
    const Case cases[] = {
        {PlainEntries(100), 40, FAT_DIR_ENTRIES, "long name and short entry"},
        {PlainEntries(100), 2, FAT_DIR_ROOT_LIKE, "the same at cluster 2"},
        {PlainEntries(9999), 40, FAT_DIR_ENTRIES, "the last cluster of the partition"},
        {PlainEntries(10000), 40, FAT_DIR_NONE, "a cluster past the partition"},
        {PlainEntries(1), 40, FAT_DIR_NONE, "cluster 1"},
        {otherChecksum, 40, FAT_DIR_NONE, "long-name entries of two names"},
        {deletedLongName, 40, FAT_DIR_NONE, "a deleted long-name entry"},
        {noAttributes, 40, FAT_DIR_NONE, "a short entry without attributes"},
        {std::vector<uint8_t>(4096), 40, FAT_DIR_NONE, "all zero"},
        {std::vector<uint8_t>(), 40, FAT_DIR_NONE, "no entries"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.Classify(c.entries, c.cluster), c.cls) << c.why;

    // Without a cluster size or a partition to bound the cluster, nothing can be judged.
    EXPECT_EQ(f.Classify(PlainEntries(100), 40, false, nullptr, 3), FAT_DIR_NONE);
    EXPECT_EQ(f.Classify(PlainEntries(100), 40, false, nullptr, 99), FAT_DIR_NONE);
    f.ctx.g_sectorsPerCluster = 0;
    EXPECT_EQ(f.Classify(PlainEntries(100), 40), FAT_DIR_NONE);
}

TEST(ClassifyFatDirCluster, AllLongNameBufferIsNotReadPastItsEnd) {
    ClassifyFixture f;
    // Exactly sized buffers, so a sanitizer build catches a read past the end; 100 bytes also ends mid-entry.
    for (size_t bytes : {size_t(32), size_t(100), size_t(512), size_t(4096), size_t(65536)}) {
        std::vector<uint8_t> buf(bytes);
        // Sequences cycle from 1 to 20 under one checksum, so no short entry ever follows. A
        // 100-byte buffer holds three whole entries and 4 spare bytes.
        for (size_t i = 0; i < bytes / 32; ++i) PutLongNameEntry(buf, i, uint8_t(1 + i % 20), 0x77);
        // Preset to 1 so the test sees the call write 0.
        uint64_t r = 1;
        EXPECT_EQ(f.Classify(buf, 40, false, &r), FAT_DIR_NONE) << bytes;
        EXPECT_EQ(r, 0u);
    }
}

// The directories of a FAT32 volume that mkfs.vfat made and mtools filled, found by a small walk of its own.
struct Fat32Volume {
    std::vector<uint8_t> image;
    uint64_t bps = 0, spc = 0, fatStart = 0, dataStart = 0, clusterCount = 0, rootCluster = 0;

    // Reads the FAT32 boot sector: bytes per sector at 0x0B, sectors per cluster at 0x0D, reserved
    // sectors (where the first FAT begins) at 0x0E, FAT count at 0x10, sectors per FAT at 0x24 and
    // the root cluster at 0x2C.
    explicit Fat32Volume(const char* name) {
        DeviceRecord dev = OpenImage(name);
        image = ReadBytes(dev, 0, dev.size);
        bps = Le16(&image[0x0B]);
        spc = image[0x0D];
        fatStart = Le16(&image[0x0E]);
        const uint64_t fatSectors = Le32(&image[0x24]);
        // Data begins after the reserved sectors and every FAT copy. For example, 32 reserved
        // sectors and 2 FATs of 1,009 sectors give 2,050.
        dataStart = fatStart + image[0x10] * fatSectors;
        // The 32-bit total at 0x20 is used when it is nonzero; otherwise the 16-bit total at 0x13
        // is used.
        const uint64_t total = Le32(&image[0x20]) ? Le32(&image[0x20]) : Le16(&image[0x13]);
        clusterCount = (total - dataStart) / spc;
        rootCluster = Le32(&image[0x2C]);
    }
    std::vector<uint8_t> Cluster(uint64_t c) const {
        // Clusters count from 2, so cluster c starts (c - 2) * spc sectors into the data area.
        const size_t at = (dataStart + (c - 2) * spc) * bps;
        return std::vector<uint8_t>(image.begin() + at, image.begin() + at + spc * bps);
    }
    // Only the low 28 bits of a 32-bit FAT32 entry name the next cluster.
    uint32_t Next(uint64_t c) const { return Le32(&image[fatStart * bps + c * 4]) & 0x0FFFFFFF; }
    // Every entry of a directory's chain.
    std::vector<uint8_t> Directory(uint64_t first) const {
        std::vector<uint8_t> out;
        // The chain ends when a value leaves 2 to clusterCount + 1, which end-of-chain markers do.
        // The step count stops a looping chain after clusterCount + 1 clusters.
        for (uint64_t c = first, steps = 0; c >= 2 && c < clusterCount + 2 && steps <= clusterCount;
             c = Next(c), ++steps) {
            std::vector<uint8_t> part = Cluster(c);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
};

TEST(FatDirValidators, DirectoriesWrittenByMtoolsClassify) {
    Fat32Volume v("fat32.img");
    ScanContext ctx;
    PartitionEntry p;
    // The partition spans the whole image, so every cluster of the volume is in bounds.
    p.sectorCount = v.image.size() / v.bps;
    ctx.g_partitions[2] = p;
    ctx.g_sectorsPerCluster = v.spc;

    // The root, at cluster 2, has no "." and starts with the volume label, whose entry names no cluster: not
    // judged as entries. Past the label its entries are directory-like: a FAT32 root at cluster 2, plain entries
    // anywhere else.
    ASSERT_EQ(v.rootCluster, 2u);
    const std::vector<uint8_t> root = v.Cluster(2);
    // Attribute 0x08 marks the volume label entry at the start of the root.
    ASSERT_EQ(root[0x0B], 0x08);
    const std::span<const uint8_t> pastLabel = std::span<const uint8_t>(root).subspan(32);
    uint8_t cls = 0xEE;
    EXPECT_EQ(CheckFatDirCluster(root, &cls, nullptr, nullptr, nullptr), NOT_A_START);
    // Read from its first byte, the root returns 0 with class none, and only the span past the
    // label gets a directory-like class.
    EXPECT_EQ(ClassifyFatDirCluster(ctx, 2, root, &cls, 2, false), 0u);
    EXPECT_EQ(cls, FAT_DIR_NONE);
    EXPECT_EQ(ClassifyFatDirCluster(ctx, 2, pastLabel, &cls, 2, false), 0u);
    EXPECT_EQ(cls, FAT_DIR_ROOT_LIKE);
    EXPECT_EQ(ClassifyFatDirCluster(ctx, 2, pastLabel, &cls, 7, false), 0u);
    EXPECT_EQ(cls, FAT_DIR_ENTRIES);

    // Walk every live folder: each starts with "." naming itself and ".." naming its parent (0 for the root).
    int folders = 0;
    std::set<uint64_t> seen;
    // A stack of folders to list. Each is paired with the cluster that its children's ".." must
    // name.
    std::vector<std::pair<uint64_t, uint64_t>> todo = {{v.rootCluster, 0}};
    while (!todo.empty()) {
        auto [dir, parentAsNamed] = todo.back();
        todo.pop_back();
        const std::vector<uint8_t> entries = v.Directory(dir);
        for (size_t off = 0; off + 32 <= entries.size(); off += 32) {
            const uint8_t* e = &entries[off];
            // A first byte of 0 ends the directory. Deleted, dot, long-name and non-directory
            // entries are passed over.
            if (e[0] == 0) break;
            if (e[0] == 0xE5 || e[0] == '.' || e[0x0B] == 0x0F || !(e[0x0B] & 0x10)) continue;
            const uint64_t c = uint64_t(Le16(e + 0x14)) << 16 | Le16(e + 0x1A);
            // Each folder's cluster must be new, which also keeps a looping tree from being walked
            // forever.
            ASSERT_TRUE(seen.insert(c).second);
            // A child of the root has ".." naming 0, not the root cluster.
            const uint64_t parent = dir == v.rootCluster ? 0 : dir;
            const std::vector<uint8_t> first = v.Cluster(c);
            uint64_t own = 0, parentOut = 0, size = 0;
            cls = 0xEE;
            EXPECT_EQ(CheckFatDirCluster(first, &cls, &own, &parentOut, &size), 0u);
            EXPECT_EQ(cls, parent ? FAT_DIR_START : FAT_DIR_START_UNDER_ROOT);
            EXPECT_EQ(own, c);
            EXPECT_EQ(parentOut, parent);
            cls = 0xEE;
            EXPECT_EQ(ClassifyFatDirCluster(ctx, 2, first, &cls, c, true), 0u);
            EXPECT_EQ(cls, parent ? FAT_DIR_START : FAT_DIR_START_UNDER_ROOT);
            // Judged as if it lay at the next cluster, the same start is refused in strict mode.
            EXPECT_EQ(ClassifyFatDirCluster(ctx, 2, first, &cls, c + 1, true), NOT_A_START);
            ++folders;
            todo.push_back({c, parent});
        }
    }
    // At least three folders must have been found and checked.
    EXPECT_GE(folders, 3);
}

}  // namespace
