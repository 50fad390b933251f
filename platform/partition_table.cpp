#include "platform/partition_table.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/blkid_probe.h"
#include "platform/bytes.h"
#include "platform/device.h"

namespace {

constexpr size_t MBR_ENTRIES = 0x1BE;
constexpr size_t MBR_ENTRY_SIZE = 16;

constexpr uint8_t WINDOWS_BOOT_CODE[4] = {0x33, 0xC0, 0x8E, 0xD0};  // xor ax,ax; mov ss,ax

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

bool HasBootSignature(const uint8_t* s) {
    return s[0x1FE] == 0x55 && s[0x1FF] == 0xAA;
}

bool HasWindowsBootCode(const uint8_t* s) {
    return std::memcmp(s, WINDOWS_BOOT_CODE, 4) == 0;
}

bool IsProtectiveMbr(const uint8_t* s) {
    if (!HasBootSignature(s) || LooksLikeFileSystemBootSector(s)) return false;
    for (int i = 0; i < 4; ++i)
        if (s[MBR_ENTRIES + i * MBR_ENTRY_SIZE + 4] == GPT_PROTECTIVE_TYPE) return true;
    return false;
}

std::vector<RawPartition> ReadGptTable(const Device& device, uint32_t bytesPerSector) {
    std::vector<RawPartition> out;
    const uint32_t bps = bytesPerSector ? bytesPerSector : device.SectorSize();
    const std::optional<std::vector<GptEntry>> entries = ProbeGpt(device, bps);
    if (!entries) return out;
    for (const GptEntry& e : *entries) {
        RawPartition p;
        p.firstSector = e.firstSector;
        p.sectorCount = e.sectorCount;
        p.gptNumber = e.number;
        out.push_back(p);
    }
    return out;
}

std::array<RawPartition, 4> TableSlots(const uint8_t* sector, uint64_t tableSector) {
    std::array<RawPartition, 4> slots;
    for (int i = 0; i < 4; ++i) {
        slots[i] = EntryAt(sector, i);
        slots[i].tableSector = tableSector;
    }
    return slots;
}

bool LooksLikePartitionTable(const uint8_t* s, uint64_t diskSectors) {
    if (!HasBootSignature(s)) return false;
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

std::vector<ExtendedBootRecord> ReadExtendedChain(const Device& device, uint32_t bytesPerSector, uint64_t firstRecord,
                                                  uint64_t extendedStart, uint64_t linkEnd) {
    std::vector<ExtendedBootRecord> out;
    if (bytesPerSector < 512) return out;
    const uint64_t diskSectors = device.Size() / bytesPerSector;
    std::vector<uint8_t> sector(bytesPerSector);
    // Budget: MAX_EBR_CHAIN records, each read once; a chain that loops back ends at the repeated sector.
    std::vector<uint64_t> visited;
    std::vector<uint64_t> pending{firstRecord};
    while (!pending.empty() && visited.size() < size_t(MAX_EBR_CHAIN)) {
        const uint64_t at = pending.back();
        pending.pop_back();
        if (at >= diskSectors || std::find(visited.begin(), visited.end(), at) != visited.end()) continue;
        visited.push_back(at);
        if (!device.ReadExact(sector.data(), bytesPerSector, at * bytesPerSector) || !HasBootSignature(sector.data()))
            continue;
        ExtendedBootRecord record{at, TableSlots(sector.data(), at)};
        for (int i = 3; i >= 0; --i) {  // pushed last to first, so the first link is followed first
            const RawPartition& link = record.slots[i];
            uint64_t next = 0;
            if (!IsExtendedType(link.Type()) || link.firstSector == 0) continue;
            if (!CheckedAdd(extendedStart, link.firstSector, &next) || next >= linkEnd) continue;
            pending.push_back(next);
        }
        out.push_back(record);
    }
    return out;
}

std::vector<RawPartition> ReadPartitionTable(const Device& device, uint32_t bytesPerSector) {
    std::vector<RawPartition> out;
    const uint32_t bps = bytesPerSector ? bytesPerSector : device.SectorSize();
    if (bps < 512) return out;
    const uint64_t diskSectors = device.Size() / bps;
    std::vector<uint8_t> sector(bps);
    if (!device.ReadExact(sector.data(), bps, 0)) return out;
    if (IsProtectiveMbr(sector.data())) return ReadGptTable(device, bps);
    if (!LooksLikePartitionTable(sector.data(), diskSectors)) return out;

    std::vector<RawPartition> extended;
    for (const RawPartition& p : TableSlots(sector.data(), 0)) {
        if (p.Type() == 0) continue;
        if (IsExtendedType(p.Type()))
            extended.push_back(p);
        else
            out.push_back(p);
    }

    for (const RawPartition& ext : extended) {
        // Logical partitions start relative to their EBR; the next EBR relative to the extended partition, and
        // must lie inside it.
        const uint64_t extEnd = ext.firstSector + ext.sectorCount;
        for (const ExtendedBootRecord& ebr : ReadExtendedChain(device, bps, ext.firstSector, ext.firstSector, extEnd)) {
            for (RawPartition logical : ebr.slots) {
                if (logical.Type() == 0 || IsExtendedType(logical.Type()) || logical.sectorCount == 0) continue;
                logical.firstSector += ebr.sector;
                logical.logical = true;
                if (logical.firstSector < diskSectors && logical.sectorCount <= diskSectors - logical.firstSector)
                    out.push_back(logical);
            }
        }
    }
    return out;
}
