// Small FAT32 and exFAT volumes built in memory, for tests that need exact control over the FAT and the data.
// Each sits at a chosen first sector of a "disk" and is installed into a scan-context slot as a memory device.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/layout/boot_sector.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/records.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

// Base for the in-memory volumes: a subclass sets the geometry and writes the boot sector, and
// supplies ClusterSector and ClusterBytes. Cluster then finds a cluster's bytes either in disk or
// in clusterData, and Install publishes the result to a scan-context slot.
class SyntheticVolume {
  public:
    // Disk bytes from offset 0, so the volume's boot sector sits at firstSector * bps; a sparse
    // volume holds only up to SystemBytes here.
    std::vector<uint8_t> disk;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    uint32_t bps = 512;
    uint8_t fsType = 0;
    // Sparse volumes keep only the system area in disk and the clusters written to in clusterData; they are
    // installed through a sparse image file, so a volume of hundreds of thousands of clusters costs little.
    bool sparse = false;
    // Keyed by cluster number; an entry appears the first time Cluster asks for it and is sized to
    // ClusterBytes.
    std::map<uint64_t, std::vector<uint8_t>> clusterData;

    uint8_t* Boot() { return disk.data() + firstSector * bps; }
    // Volume-relative to disk pointer; with firstSector 2048 and bps 512, volume sector 32 is at
    // byte 2080 * 512 = 1064960. On a sparse volume only sectors before the data area are backed.
    uint8_t* Sector(uint64_t volumeSector) { return disk.data() + (firstSector + volumeSector) * bps; }
    virtual uint64_t ClusterSector(uint64_t cluster) const = 0;  // volume-relative
    virtual uint64_t ClusterBytes() const = 0;
    // On a sparse volume even a read through here creates a zeroed entry, which Install then
    // writes to the image.
    uint8_t* Cluster(uint64_t cluster) {
        if (!sparse) return Sector(ClusterSector(cluster));
        auto& data = clusterData[cluster];
        data.resize(ClusterBytes());
        return data.data();
    }
    // The bytes the disk needs before the data area (and room for the synthetic boot sector).
    uint64_t SystemBytes() const { return (firstSector + ClusterSector(2)) * bps; }
    // Leaves 64 spare sectors past the volume's end.
    uint64_t DiskBytes() const { return (firstSector + sectorCount + 64) * bps; }

    // Fills a cluster with a byte pattern derived from its number, so reads can be checked by content.
    void StampCluster(uint64_t cluster) {
        uint8_t* p = Cluster(cluster);
        // The i >> 8 term shifts each 256-byte run, so runs within a cluster differ: for cluster
        // 3, byte 0 is 21 and byte 256 is 22.
        for (uint64_t i = 0; i < ClusterBytes(); ++i) p[i] = uint8_t(cluster * 7 + i * 13 + (i >> 8));
    }
    std::vector<uint8_t> ClusterCopy(uint64_t cluster) {
        // Both Cluster calls return the same buffer, since a second call finds the entry already
        // sized.
        return std::vector<uint8_t>(Cluster(cluster), Cluster(cluster) + ClusterBytes());
    }

    // Installs the volume into slot: device, partition entry and boot-sector copy. Returns the device so a test
    // can inject read errors or count bytes read.
    std::shared_ptr<Device> Install(ScanContext& ctx, int slot) const {
        std::shared_ptr<Device> dev;
        if (sparse) {
            const std::string path = MakeTempDir() + "/sparse.img";
            // The file is truncated to DiskBytes so unwritten clusters read as zeros, and the
            // holes cost no storage.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            bool ok = fd >= 0 && ::ftruncate(fd, off_t(DiskBytes())) == 0 &&
                      ::pwrite(fd, disk.data(), disk.size(), 0) == ssize_t(disk.size());
            // Each cluster goes to its absolute disk offset; once any write fails, ok stays false
            // and no device is opened.
            for (const auto& [cluster, data] : clusterData)
                ok = ok && ::pwrite(fd, data.data(), data.size(),
                                    off_t((firstSector + ClusterSector(cluster)) * bps)) == ssize_t(data.size());
            if (fd >= 0) ::close(fd);
            if (ok) dev = Device::Open(path);
        } else {
            dev = Device::FromMemory(disk, bps);
        }
        if (!dev) return nullptr;
        DeviceRecord& rec = ctx.g_devices[slot];
        // Reset first so nothing from an earlier install of this slot survives.
        rec = DeviceRecord{};
        rec.handle = dev;
        rec.size = dev->Size();
        rec.geometry.bytesPerSector = bps;
        PartitionEntry entry;
        entry.fsType = fsType;
        entry.firstSector = firstSector;
        entry.sectorCount = sectorCount;
        ctx.g_partitions[slot] = entry;
        std::array<uint8_t, 512> boot{};
        // The boot sector lies in the system area, so this copy is valid in both sparse and full
        // modes.
        std::memcpy(boot.data(), disk.data() + firstSector * bps, 512);
        ctx.g_bootSectors[slot] = boot;
        return dev;
    }
    virtual ~SyntheticVolume() = default;
};

// FAT32 with 32 reserved sectors, two FAT copies and the root folder at cluster 2.
class SyntheticFat32 : public SyntheticVolume {
  public:
    uint32_t spc, reserved = 32, fats = 2, fatSize, clusters;

    SyntheticFat32(uint32_t clusterCount, uint32_t sectorsPerCluster = 8, uint64_t first = 2048,
                   bool sparseData = false)
        : spc(sectorsPerCluster), clusters(clusterCount) {
        firstSector = first;
        fsType = FS_FAT32;
        sparse = sparseData;
        // Clusters plus the two reserved entries, 4 bytes each, rounded up to whole sectors: 1000
        // clusters give 4008 bytes, so 8 sectors.
        fatSize = uint32_t(((uint64_t(clusters) + 2) * 4 + bps - 1) / bps);
        // For 1000 clusters of 8 sectors: 32 + 2 * 8 + 8000 = 8048 sectors.
        sectorCount = reserved + uint64_t(fats) * fatSize + uint64_t(clusters) * spc;
        // A sparse volume allocates only the system area; cluster bytes go to clusterData.
        disk.assign(sparse ? SystemBytes() : DiskBytes(), 0);
        uint8_t* b = Boot();
        const uint8_t head[] = {0xEB, 0x58, 0x90, 'm', 'k', 'f', 's', '.', 'f', 'a', 't'};
        std::memcpy(b, head, sizeof head);
        WriteLe<uint16_t>(b, BPB_BYTES_PER_SECTOR, uint16_t(bps));
        WriteLe<uint8_t>(b, BPB_SECTORS_PER_CLUSTER, uint8_t(spc));
        WriteLe<uint16_t>(b, BPB_RESERVED_SECTORS, uint16_t(reserved));
        WriteLe<uint8_t>(b, BPB_FAT_COUNT, uint8_t(fats));
        WriteLe<uint8_t>(b, BPB_MEDIA, 0xF8);
        WriteLe<uint16_t>(b, BPB_SECTORS_PER_TRACK, 63);
        WriteLe<uint16_t>(b, BPB_HEADS, 255);
        WriteLe<uint32_t>(b, BPB_HIDDEN_SECTORS, uint32_t(firstSector));
        WriteLe<uint32_t>(b, BPB_TOTAL_SECTORS_32, uint32_t(sectorCount));
        WriteLe<uint32_t>(b, FAT32_FAT_SIZE, fatSize);
        WriteLe<uint32_t>(b, FAT32_ROOT_CLUSTER, 2);
        WriteLe<uint8_t>(b, FAT32_EXT_SIGNATURE, 0x29);
        std::memcpy(b + FAT32_TYPE_TEXT, "FAT32   ", 8);
        WriteLe(b, BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
        // Entries 0 and 1 are reserved; entry 0 carries the 0xF8 media byte in its low byte.
        SetFat(0, 0x0FFFFFF8);
        SetFat(1, 0x0FFFFFFF);
    }
    uint64_t ClusterSector(uint64_t cluster) const override {
        return reserved + uint64_t(fats) * fatSize + (cluster - 2) * spc;
    }
    uint64_t ClusterBytes() const override { return uint64_t(spc) * bps; }
    // Writes every FAT copy, or only copy onlyCopy so a test can make the copies disagree. The
    // FATs lie in the system area, so this works on sparse volumes too.
    void SetFat(uint64_t cluster, uint32_t value, int onlyCopy = -1) {
        for (uint32_t f = 0; f < fats; ++f)
            if (onlyCopy < 0 || int(f) == onlyCopy) PutLe32(Sector(reserved + f * fatSize) + cluster * 4, value);
    }
    // Reads the first copy only.
    uint32_t Fat(uint64_t cluster) { return Le32(Sector(reserved) + cluster * 4); }
    // Links the clusters into one chain ending in end of chain.
    void Chain(const std::vector<uint32_t>& list) {
        // For {5, 6, 9}: 5 points to 6, 6 to 9, and 9 to end of chain; an empty list writes
        // nothing.
        for (size_t i = 0; i < list.size(); ++i) SetFat(list[i], i + 1 < list.size() ? list[i + 1] : 0x0FFFFFFF);
    }
    // The whole first FAT as the tree builders load it.
    void LoadTable(ScanContext& ctx, int slot) const {
        auto table = std::make_shared<AllocTable>();
        const uint8_t* fat = disk.data() + (firstSector + reserved) * bps;
        // Loads every entry the FAT sectors hold, past the last cluster too: 8 sectors give 1024
        // entries for 1000 clusters.
        table->fat.resize(uint64_t(fatSize) * bps / 4);
        for (size_t i = 0; i < table->fat.size(); ++i) table->fat[i] = Le32(fat + i * 4);
        ctx.g_allocTable = table;
        ctx.g_unitCount = table->fat.size();
        // The device index is the slot plus one.
        ctx.g_deviceIndex = uint8_t(slot + 1);
    }
};

// exFAT with one FAT at sector 24 and the cluster heap right after it; the constructor never sets
// sparse, so the whole disk is allocated.
class SyntheticExfat : public SyntheticVolume {
  public:
    uint8_t sectorShift = 9, clusterShift;
    uint32_t fatOffset = 24, fatLength, heapOffset, clusters, rootCluster;

    SyntheticExfat(uint32_t clusterCount, uint8_t clusterShiftIn = 3, uint64_t first = 2048, uint32_t root = 4)
        : clusterShift(clusterShiftIn), clusters(clusterCount), rootCluster(root) {
        firstSector = first;
        fsType = FS_EXFAT;
        // Sized like the FAT32 table: clusters plus two entries, 4 bytes each, in whole sectors.
        fatLength = uint32_t(((uint64_t(clusters) + 2) * 4 + bps - 1) / bps);
        heapOffset = fatOffset + fatLength;
        // For 1000 clusters with shift 3: FAT of 8 sectors, heap at 32, volume of 32 + 8000 = 8032
        // sectors.
        sectorCount = heapOffset + (uint64_t(clusters) << clusterShift);
        disk.assign(DiskBytes(), 0);
        uint8_t* b = Boot();
        const uint8_t head[] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
        std::memcpy(b, head, sizeof head);
        WriteLe<uint64_t>(b, EXFAT_PARTITION_OFFSET, firstSector);
        WriteLe<uint64_t>(b, EXFAT_VOLUME_LENGTH, sectorCount);
        WriteLe<uint32_t>(b, EXFAT_FAT_OFFSET, fatOffset);
        WriteLe<uint32_t>(b, EXFAT_FAT_LENGTH, fatLength);
        WriteLe<uint32_t>(b, EXFAT_HEAP_OFFSET, heapOffset);
        WriteLe<uint32_t>(b, EXFAT_CLUSTER_COUNT, clusters);
        WriteLe<uint32_t>(b, EXFAT_ROOT_CLUSTER, rootCluster);
        WriteLe<uint16_t>(b, EXFAT_REVISION, 0x0100);
        WriteLe<uint8_t>(b, EXFAT_BYTES_PER_SECTOR_SHIFT, sectorShift);
        WriteLe<uint8_t>(b, EXFAT_SECTORS_PER_CLUSTER_SHIFT, clusterShift);
        WriteLe<uint8_t>(b, EXFAT_NUMBER_OF_FATS, 1);
        WriteLe(b, BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
        SetFat(0, 0xFFFFFFF8);
        SetFat(1, 0xFFFFFFFF);
    }
    // With heapOffset 32 and shift 3, cluster 4 starts at sector 32 + (2 << 3) = 48.
    uint64_t ClusterSector(uint64_t cluster) const override { return heapOffset + ((cluster - 2) << clusterShift); }
    uint64_t ClusterBytes() const override { return uint64_t(bps) << clusterShift; }
    void SetFat(uint64_t cluster, uint32_t value) { PutLe32(Sector(fatOffset) + cluster * 4, value); }
    void Chain(const std::vector<uint32_t>& list) {
        for (size_t i = 0; i < list.size(); ++i) SetFat(list[i], i + 1 < list.size() ? list[i + 1] : 0xFFFFFFFF);
    }
    void LoadTable(ScanContext& ctx, int slot) const {
        auto table = std::make_shared<AllocTable>();
        const uint8_t* fat = disk.data() + (firstSector + fatOffset) * bps;
        // Exactly clusters + 2 entries, unlike the FAT32 loader, which takes every entry in the
        // FAT sectors.
        table->fat.resize(uint64_t(clusters) + 2);
        for (size_t i = 0; i < table->fat.size(); ++i) table->fat[i] = Le32(fat + i * 4);
        ctx.g_allocTable = table;
        ctx.g_unitCount = table->fat.size();
        ctx.g_deviceIndex = uint8_t(slot + 1);
    }
};

// exFAT directory entries, for building entry sets by hand.
namespace exfat_entries {

// Builds a file entry, a stream entry and one name entry per 15 UTF-16 units. secondaryOverride
// replaces the counted secondaries, so a test can build a set whose count disagrees with its
// length.
inline std::vector<uint8_t> FileSet(const std::u16string& name, uint32_t firstCluster, uint64_t size,
                                    bool folder = false, uint8_t flags = 1, bool deleted = false,
                                    int secondaryOverride = -1) {
    // Rounds up: a 20-unit name needs 2 name entries, 4 entries in all; an empty name gives only
    // the file and stream entries and a secondary count of 1.
    const size_t nameEntries = (name.size() + 14) / 15;
    std::vector<uint8_t> e((2 + nameEntries) * EXFAT_ENTRY_BYTES, 0);
    // Each deleted entry type is the live type with its high bit cleared: 0x85 to 0x05, 0xC0 to
    // 0x40, 0xC1 to 0x41.
    e[0] = deleted ? 0x05 : 0x85;
    WriteLe(e.data(), EXFAT_FILE_SECONDARY_COUNT,
            uint8_t(secondaryOverride >= 0 ? secondaryOverride : 1 + nameEntries));
    WriteLe<uint16_t>(e.data(), EXFAT_FILE_ATTRIBUTES, folder ? 0x10 : 0x20);
    WriteLe<uint32_t>(e.data(), EXFAT_FILE_CREATE_TIMESTAMP, 0x4C7B5000);  // 2018-03-27 10:00:00
    WriteLe<uint32_t>(e.data(), EXFAT_FILE_MODIFY_TIMESTAMP, 0x4C7C5000);  // 2018-03-28
    WriteLe<uint32_t>(e.data(), EXFAT_FILE_ACCESS_TIMESTAMP, 0x4C7D0000);  // 2018-03-29
    uint8_t* s = &e[EXFAT_ENTRY_BYTES];
    s[0] = deleted ? 0x40 : 0xC0;
    WriteLe(s, EXFAT_STREAM_FLAGS, flags);
    WriteLe(s, EXFAT_STREAM_NAME_LENGTH, uint8_t(name.size()));
    // The valid and full data lengths are both set to size.
    WriteLe(s, EXFAT_STREAM_VALID_DATA_LENGTH, size);
    WriteLe(s, EXFAT_STREAM_FIRST_CLUSTER, firstCluster);
    WriteLe(s, EXFAT_STREAM_DATA_LENGTH, size);
    for (size_t i = 0; i < nameEntries; ++i) {
        uint8_t* n = &e[(2 + i) * EXFAT_ENTRY_BYTES];
        n[0] = deleted ? 0x41 : 0xC1;
        // The last name entry takes only the remaining units; the rest of it stays zero.
        for (size_t u = 0; u < 15 && i * 15 + u < name.size(); ++u)
            PutLe16(n + EXFAT_NAME_UNITS_AT + 2 * u, name[i * 15 + u]);
    }
    return e;
}

// One entry of the given type with a first cluster and a data length, for entries outside file
// sets.
inline std::vector<uint8_t> Single(uint8_t type, uint32_t firstCluster = 0, uint64_t length = 0) {
    std::vector<uint8_t> e(EXFAT_ENTRY_BYTES, 0);
    e[0] = type;
    WriteLe(e.data(), EXFAT_ENTRY_FIRST_CLUSTER, firstCluster);
    WriteLe(e.data(), EXFAT_ENTRY_DATA_LENGTH, length);
    return e;
}

// Concatenates entries to lay out a listing in the order appended.
inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace exfat_entries
