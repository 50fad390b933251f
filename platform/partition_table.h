// The MBR and its extended-partition chain, read raw: the device catalog uses it to list the partitions of image
// files, and the partition-table engine builds its partition list on it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

class Device;

// One MBR or EBR slot: its first eight bytes as on disk, its start made absolute, and where it was found.
struct RawPartition {
    std::array<uint8_t, 8> head{};  // boot indicator, CHS start, type, CHS end
    uint64_t firstSector = 0;       // absolute on the device
    uint64_t sectorCount = 0;
    uint64_t tableSector = 0;  // the MBR (0) or EBR sector that holds the entry
    bool logical = false;      // found in the extended chain
    uint8_t Type() const { return head[4]; }
};

// Extended-partition types (CHS and LBA, and the Linux one).
constexpr bool IsExtendedType(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// Largest number of EBRs followed in one chain; each must also be a sector not seen before.
constexpr int MAX_EBR_CHAIN = 128;

// True when the 512 bytes look like a partition table: 55 AA, and every used entry has status 0x00 or 0x80 and
// lies inside a disk of diskSectors sectors. A boot sector of a file system (one that starts with a jump and
// names its file system) is not a partition table, even though it also ends in 55 AA.
bool LooksLikePartitionTable(const uint8_t* sector, uint64_t diskSectors);

// True when the sector names a file system the engines read (NTFS, FAT32, exFAT) in its OEM or type field.
bool LooksLikeFileSystemBootSector(const uint8_t* sector);

// Reads the primary entries and the logical partitions of the extended chain, in disk order of discovery.
// Extended containers themselves are not returned. An EBR chain stops at a sector already visited, at a link
// outside the disk or the extended partition, and after MAX_EBR_CHAIN links.
std::vector<RawPartition> ReadPartitionTable(const Device& device);
