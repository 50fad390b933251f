#include "platform/partition_table.h"

#include <cstring>
#include <set>

#include "platform/bytes.h"
#include "platform/device.h"

namespace {

constexpr size_t MBR_ENTRIES = 0x1BE;
constexpr size_t MBR_ENTRY_SIZE = 16;

RawPartition EntryAt(const uint8_t* sector, int i) {
    const uint8_t* e = sector + MBR_ENTRIES + i * MBR_ENTRY_SIZE;
    RawPartition p;
    std::memcpy(p.head.data(), e, 8);
    p.firstSector = Le32(e + 8);
    p.sectorCount = Le32(e + 12);
    return p;
}

}  // namespace

bool LooksLikeFileSystemBootSector(const uint8_t* s) {
    bool jump = s[0] == 0xEB || s[0] == 0xE9;
    if (!jump) return false;
    return std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
           std::memcmp(s + 0x52, "FAT32   ", 8) == 0 || std::memcmp(s + 0x36, "FAT1", 4) == 0;
}

bool LooksLikePartitionTable(const uint8_t* s, uint64_t diskSectors) {
    if (s[0x1FE] != 0x55 || s[0x1FF] != 0xAA) return false;
    if (LooksLikeFileSystemBootSector(s)) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        RawPartition p = EntryAt(s, i);
        if (p.Type() == 0) continue;
        if (p.head[0] != 0x00 && p.head[0] != 0x80) return false;
        if (p.firstSector == 0 || p.sectorCount == 0) return false;
        if (p.firstSector > diskSectors || p.sectorCount > diskSectors - p.firstSector) return false;
        any = true;
    }
    return any;
}

std::vector<RawPartition> ReadPartitionTable(const Device& device) {
    std::vector<RawPartition> out;
    const uint32_t bps = device.SectorSize();
    if (bps < 512) return out;
    const uint64_t diskSectors = device.Size() / bps;
    std::vector<uint8_t> sector(bps);
    if (!device.ReadExact(sector.data(), bps, 0) || !LooksLikePartitionTable(sector.data(), diskSectors)) return out;

    std::vector<RawPartition> extended;
    for (int i = 0; i < 4; ++i) {
        RawPartition p = EntryAt(sector.data(), i);
        if (p.Type() == 0) continue;
        if (IsExtendedType(p.Type()))
            extended.push_back(p);
        else
            out.push_back(p);
    }

    for (const RawPartition& ext : extended) {
        // Logical partitions start relative to their EBR; the next EBR relative to the extended partition.
        const uint64_t extStart = ext.firstSector;
        const uint64_t extEnd = ext.firstSector + ext.sectorCount;
        std::set<uint64_t> visited;
        uint64_t ebr = extStart;
        for (int depth = 0; depth < MAX_EBR_CHAIN; ++depth) {
            if (ebr < extStart || ebr >= extEnd || !visited.insert(ebr).second) break;
            if (!device.ReadExact(sector.data(), bps, ebr * bps)) break;
            if (sector[0x1FE] != 0x55 || sector[0x1FF] != 0xAA) break;
            RawPartition logical = EntryAt(sector.data(), 0);
            if (logical.Type() != 0 && !IsExtendedType(logical.Type()) && logical.sectorCount) {
                logical.firstSector += ebr;
                logical.tableSector = ebr;
                logical.logical = true;
                if (logical.firstSector < diskSectors && logical.sectorCount <= diskSectors - logical.firstSector)
                    out.push_back(logical);
            }
            RawPartition link = EntryAt(sector.data(), 1);
            if (!IsExtendedType(link.Type()) || link.firstSector == 0) break;
            ebr = extStart + link.firstSector;
        }
    }
    return out;
}
