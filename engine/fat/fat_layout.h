// The layout of a FAT12 or FAT16 volume: where its FATs, its fixed root folder and its clusters lie, and how wide
// its table entries are, all from the BIOS parameter block.
//
// FAT12 and FAT16 read like FAT32 but for three things: the root folder is a fixed area after the FATs (its size
// the root entry count x 32), the FAT size is the 16-bit field at 0x16, and the entries are 16 bits wide, or 12
// bits packed two in three bytes. The width follows from the cluster count, as the FAT's own rule has it (below
// 4,085 clusters FAT12, below 65,525 FAT16), never from the label text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct AllocTable;
struct DeviceRecord;
struct ScanContext;

struct FatLayout {
    unsigned width = 0;              // 12 or 16
    uint32_t bytesPerSector = 0;     // 512 to 4,096
    uint32_t sectorsPerCluster = 0;  // a power of two up to 128
    uint64_t reservedSectors = 0;
    uint64_t fatCount = 0;
    uint64_t fatSectors = 0;   // one copy
    uint64_t rootEntries = 0;  // entries of the fixed root folder
    uint64_t rootStart = 0;    // its first sector, from the volume's start
    uint64_t rootSectors = 0;
    uint64_t dataStart = 0;     // the first sector of cluster 2, from the volume's start
    uint64_t totalSectors = 0;  // as the boot sector states it
    uint64_t clusterCount = 0;  // clusters 2 .. clusterCount + 1
};

enum class FatLayoutResult { OK, NOT_THIS, CORRUPT };

// Reads the layout from boot, the boot sector from offset 0 (at least 0x40 bytes; only the parameter block is
// read, so the copy a results file keeps serves too). NOT_THIS: not a FAT12/16 parameter block (FAT32's has a FAT
// size of 0 at 0x16); CORRUPT: shaped like one, but a field that cannot be (a root entry count of 0, a FAT too
// small for the clusters, a total smaller than the system area).
FatLayoutResult ParseFatLayout(std::span<const uint8_t> boot, FatLayout* out);

// 12-bit and 16-bit table entries as FAT32 values: end-of-chain becomes 0x0FFFFFF8 and above, bad 0x0FFFFFF7,
// reserved 0x0FFFFFF0.., so that every reader of a loaded table sees one set of marks.
uint32_t WidenFatEntry(uint32_t value, unsigned width);

// Entry `cluster` of a FAT copy held in fat (its bytes), widened; 0x0FFFFFF7 (bad) when it lies past the bytes.
uint32_t FatEntryAt(std::span<const uint8_t> fat, uint64_t cluster, unsigned width);

// The entry width of a FAT12/16 table found without its boot sector: fatSectors sectors of sectorBytes, whose first
// sector head begins with the media entry and an end mark. The table's size decides where it can: a FAT too small
// for the smallest FAT16 volume's entries is a FAT12 one, one larger than the largest FAT12 volume needs is a FAT16
// one. Only between them does the head's fourth byte tell, which in FAT12 is cluster 2's entry (0xFF where that
// cluster ends its chain) and in FAT16 entry 1's top byte (0x7F, 0xBF or 0x3F on a volume not shut down cleanly).
unsigned Fat1216WidthOf(const uint8_t* head, uint64_t fatSectors, uint64_t sectorBytes);

// The layout of the volume in slot (0-based) when its partition is of a FAT16 type and its boot copy parses.
bool SlotFatLayout(const ScanContext& ctx, int slot, FatLayout* out);

// Loads the FAT copy that starts at device sector fatSector: entries 0 .. clusterCount + 1, widened. Null when a
// read fails, memory is short, or the copy runs past the device's end.
std::shared_ptr<AllocTable> LoadFat1216Copy(const DeviceRecord& device, uint64_t fatSector, const FatLayout& layout);
