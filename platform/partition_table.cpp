#include "platform/partition_table.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/blkid_probe.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/layout/gpt.h"
#include "platform/layout/mbr.h"

namespace {

constexpr uint8_t WINDOWS_BOOT_CODE[4] = {0x33, 0xC0, 0x8E, 0xD0};  // xor ax,ax; mov ss,ax

constexpr uint32_t GPT_MAX_ENTRIES = 16384;
constexpr uint32_t GPT_ENTRY_MIN = 128, GPT_ENTRY_MAX = 4096;

// Type GUIDs of partitions that hold a data volume, as libblkid spells them.
constexpr const char* MICROSOFT_BASIC_DATA = "ebd0a0a2-b9e5-4433-87c0-68b99b26599c";
constexpr const char* LINUX_FILE_SYSTEM_DATA = "0fc63daf-8483-4772-8e79-3d69d8477de4";

bool IsDataTypeGuid(const std::string& guid) {
    return guid == MICROSOFT_BASIC_DATA || guid == LINUX_FILE_SYSTEM_DATA;
}

// A GUID as text, lower case: its first three fields are stored little-endian, the last two as bytes.
std::string GuidText(const std::array<uint8_t, 16>& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Le32(g.data()),
                  Le16(g.data() + 4), Le16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

uint32_t Crc32(const uint8_t* data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most uInt bytes a call; GPT structures are far below that.
    return uint32_t(crc32(crc, data, uInt(length)));
}

// The GPT header at lba and its entries, each proven by its CRC-32; nullopt when either is not sound.
std::optional<RawGpt> ReadGptAt(const Device& device, uint32_t bps, uint64_t lba) {
    std::vector<uint8_t> header(bps);
    uint64_t at = 0;
    if (!CheckedMul(lba, bps, &at) || !device.ReadExact(header.data(), bps, at)) return std::nullopt;
    const uint8_t* h = header.data();
    const uint32_t headerSize = Le32(h + GPT_HEADER_SIZE);
    if (std::memcmp(h + GPT_SIGNATURE, "EFI PART", 8) != 0 || headerSize < GPT_HEADER_MIN || headerSize > bps ||
        Le64(h + GPT_MY_LBA) != lba)
        return std::nullopt;
    const uint32_t headerCrc = Le32(h + GPT_HEADER_CRC);
    PutLe32(header.data() + GPT_HEADER_CRC, 0);
    if (Crc32(h, headerSize) != headerCrc) return std::nullopt;

    const uint32_t count = Le32(h + GPT_ENTRY_COUNT), entrySize = Le32(h + GPT_ENTRY_SIZE);
    if (count == 0 || count > GPT_MAX_ENTRIES || entrySize < GPT_ENTRY_MIN || entrySize > GPT_ENTRY_MAX ||
        entrySize % 8 != 0)
        return std::nullopt;
    const size_t arrayBytes = size_t(count) * entrySize;  // at most 64 MiB by the bounds above
    uint64_t arrayAt = 0;
    if (!CheckedMul(Le64(h + GPT_ENTRIES_LBA), bps, &arrayAt) || !FitsIn(arrayAt, arrayBytes, device.Size()))
        return std::nullopt;
    std::vector<uint8_t> entries(arrayBytes);
    if (!device.ReadExact(entries.data(), arrayBytes, arrayAt) ||
        Crc32(entries.data(), arrayBytes) != Le32(h + GPT_ENTRIES_CRC))
        return std::nullopt;

    RawGpt gpt;
    gpt.firstUsable = Le64(h + GPT_FIRST_USABLE);
    gpt.lastUsable = Le64(h + GPT_LAST_USABLE);
    static const std::array<uint8_t, 16> NO_TYPE{};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + size_t(i) * entrySize;
        RawGptEntry entry;
        std::memcpy(entry.typeGuid.data(), e + GPT_ENTRY_TYPE, 16);
        entry.number = i + 1;
        entry.firstLba = Le64(e + GPT_ENTRY_FIRST);
        entry.lastLba = Le64(e + GPT_ENTRY_LAST);
        if (entry.typeGuid == NO_TYPE || entry.lastLba < entry.firstLba || entry.lastLba == UINT64_MAX) continue;
        gpt.entries.push_back(entry);
    }
    return gpt;
}

RawPartition EntryAt(const uint8_t* sector, int i) {
    const uint8_t* e = sector + MBR_ENTRIES + i * MBR_ENTRY_SIZE;
    RawPartition p;
    std::memcpy(p.head.data(), e, MBR_ENTRY_HEAD_BYTES);
    p.firstSector = ReadLe(e, MBR_ENTRY_FIRST_SECTOR);
    p.sectorCount = ReadLe(e, MBR_ENTRY_SECTOR_COUNT);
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
    return s[BOOT_SIGNATURE] == 0x55 && s[BOOT_SIGNATURE + 1] == 0xAA;
}

bool HasWindowsBootCode(const uint8_t* s) {
    return std::memcmp(s, WINDOWS_BOOT_CODE, 4) == 0;
}

bool IsProtectiveMbr(const uint8_t* s) {
    if (!HasBootSignature(s) || LooksLikeFileSystemBootSector(s)) return false;
    for (int i = 0; i < 4; ++i)
        if (s[MBR_ENTRIES + i * MBR_ENTRY_SIZE + MBR_ENTRY_TYPE] == GPT_PROTECTIVE_TYPE) return true;
    return false;
}

std::optional<RawGpt> ReadRawGpt(const Device& device, uint32_t bytesPerSector) {
    if (bytesPerSector < 512 || device.Size() / bytesPerSector < 3) return std::nullopt;
    if (std::optional<RawGpt> primary = ReadGptAt(device, bytesPerSector, 1)) return primary;
    return ReadGptAt(device, bytesPerSector, device.Size() / bytesPerSector - 1);
}

std::vector<RawPartition> ReadGptTable(const Device& device, uint32_t bytesPerSector) {
    std::vector<RawPartition> out;
    const uint32_t bps = bytesPerSector ? bytesPerSector : device.SectorSize();
    const std::optional<std::vector<GptEntry>> entries = ProbeGpt(device, bps);
    if (entries)
        for (const GptEntry& e : *entries) {
            RawPartition p;
            p.firstSector = e.firstSector;
            p.sectorCount = e.sectorCount;
            p.gptNumber = e.number;
            p.dataType = IsDataTypeGuid(e.typeGuid);
            out.push_back(p);
        }
    // What libblkid passes over, from the table itself: an entry outside the usable area its header states (the
    // kernel lists it all the same, when it lies on the disk), or, on a disk cut short, the whole table.
    if (const std::optional<RawGpt> raw = ReadRawGpt(device, bps)) {
        for (const RawGptEntry& e : raw->entries) {
            // By number alone: libblkid may have read the other copy of the table, and a table has each number
            // once, so the list never grows past the entries one table holds.
            const bool listed =
                std::any_of(out.begin(), out.end(), [&](const RawPartition& p) { return p.gptNumber == e.number; });
            if (listed) continue;
            RawPartition p;
            p.firstSector = e.firstLba;
            p.sectorCount = e.lastLba - e.firstLba + 1;  // no overflow: lastLba < 2^64 - 1
            p.gptNumber = e.number;
            p.unconfirmed = true;
            p.dataType = IsDataTypeGuid(GuidText(e.typeGuid));
            out.push_back(p);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const RawPartition& a, const RawPartition& b) { return a.gptNumber < b.gptNumber; });
    }
    return out;
}

uint32_t TableSectorSize(const Device& device) {
    std::vector<uint8_t> buffer(4096);
    const auto gptAt = [&](uint64_t at) {
        return device.ReadExact(buffer.data(), 8, at) && std::memcmp(buffer.data(), "EFI PART", 8) == 0;
    };
    uint8_t mbr[512];
    if (!device.ReadExact(mbr, sizeof mbr, 0) || !HasBootSignature(mbr) || LooksLikeFileSystemBootSector(mbr)) return 0;
    if (IsProtectiveMbr(mbr)) {
        if (gptAt(512)) return 0;
        for (uint32_t size = 1024; size <= 4096; size *= 2)
            if (ReadGptAt(device, size, 1)) return size;
        // The primary GPT is damaged: the backup header at the disk's last sector, counted in each size, with its
        // CRCs. A sound 512-byte backup keeps the disk in 512-byte sectors.
        const auto backupAt = [&](uint32_t size) {
            return device.Size() / size >= 3 && ReadGptAt(device, size, device.Size() / size - 1).has_value();
        };
        if (backupAt(512)) return 0;
        for (uint32_t size = 1024; size <= 4096; size *= 2)
            if (backupAt(size)) return size;
        return 0;
    }
    // An MBR counts in the disk's sectors: its partitions' boot sectors stand at start x that size, and state it.
    uint32_t found = 0;
    for (const RawPartition& p : TableSlots(mbr, 0)) {
        if (p.Type() == 0 || IsExtendedType(p.Type()) || p.firstSector == 0) continue;
        if (device.ReadExact(buffer.data(), 512, p.firstSector * 512) && LooksLikeFileSystemBootSector(buffer.data()))
            return 0;
        for (uint32_t size = 1024; size <= 4096; size *= 2) {
            if (!device.ReadExact(buffer.data(), 512, p.firstSector * size) ||
                !LooksLikeFileSystemBootSector(buffer.data()))
                continue;
            const bool exfat = std::memcmp(buffer.data() + 3, "EXFAT   ", 8) == 0;
            const uint32_t stated = exfat ? (buffer[0x6C] <= 12 ? 1u << buffer[0x6C] : 0) : Le16(buffer.data() + 0x0B);
            if (stated == size && (found == 0 || found == size)) found = size;
        }
    }
    return found;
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
    constexpr uint64_t MBR_SECTORS = uint64_t(1) << 32;
    bool inside = false;
    for (int i = 0; i < 4; ++i) {
        RawPartition p = EntryAt(s, i);
        if (p.Type() == 0) continue;
        if (p.head[0] != 0x00 && p.head[0] != 0x80) return false;
        if (p.firstSector == 0 || p.sectorCount == 0) return false;
        if (p.firstSector + p.sectorCount > MBR_SECTORS) return false;  // both u32: no overflow
        if (p.firstSector < diskSectors) inside = true;
    }
    return inside;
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
                // A logical partition cut short by the disk's end is kept; the chain itself lies on the disk.
                if (logical.firstSector < diskSectors) out.push_back(logical);
            }
        }
    }
    return out;
}
