#include "engine/partition/partition_list.h"

#include <cstring>
#include <vector>

#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/validators/boot_sectors.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/partition_table.h"

namespace {

// File-system types as the found list stores them.
constexpr uint8_t TYPE_NTFS = FS_NTFS;    // 0x07
constexpr uint8_t TYPE_FAT32 = FS_FAT32;  // 0x0B
constexpr uint8_t TYPE_FAT16 = FS_FAT16;  // 0x06: FAT12 and FAT16 alike
constexpr uint8_t TYPE_EXFAT = FS_EXFAT;  // 0xFD, our own code

// Boot-sector offsets of the fields compared; the 80 parameter bytes start at NTFS_FAT_PARAMS_OFFSET (0x0B) for
// NTFS and FAT32 and at EXFAT_PARAMS_OFFSET (0x40) for exFAT.
struct Field {
    uint16_t offset;
    uint8_t width;
};
constexpr Field NTFS_FIELDS[] = {{0x30, 8} /* $MFT cluster */,
                                 {0x0B, 2} /* bytes per sector */,
                                 {0x0D, 1} /* sectors per cluster */,
                                 {0x40, 4} /* file-record size */};
constexpr Field NTFS_EXACT_FIELDS[] = {{0x38, 8} /* $MFTMirr cluster */, {0x28, 8} /* total sectors */};
constexpr Field FAT32_FIELDS[] = {
    {0x0D, 1} /* sectors per cluster */, {0x10, 1} /* FATs */,           {0x0B, 2} /* bytes per sector */,
    {0x11, 2} /* root entries */,        {0x1C, 4} /* hidden sectors */, {0x2C, 4} /* root cluster */,
    {0x20, 4} /* total sectors */,       {0x24, 4} /* FAT size */,       {0x16, 2} /* 16-bit FAT size */};
constexpr Field FAT16_FIELDS[] = {{0x0B, 2} /* bytes per sector */, {0x0D, 1} /* sectors per cluster */,
                                  {0x0E, 2} /* reserved sectors */, {0x10, 1} /* FATs */,
                                  {0x11, 2} /* root entries */,     {0x13, 2} /* 16-bit total sectors */,
                                  {0x16, 2} /* FAT size */,         {0x20, 4} /* total sectors */};
constexpr Field EXFAT_FIELDS[] = {{0x40, 16} /* partition offset, volume length */,
                                  {0x6C, 1} /* bytes-per-sector shift */,
                                  {0x6D, 1} /* sectors-per-cluster shift */,
                                  {0x50, 4} /* FAT offset */,
                                  {0x54, 4} /* FAT length */,
                                  {0x58, 4} /* cluster-heap offset */,
                                  {0x5C, 4} /* cluster count */,
                                  {0x60, 4} /* root cluster */};

uint8_t NormalisedType(uint8_t type) {
    switch (type) {
        case 0x17:
            return TYPE_NTFS;
        case 0x0C:
        case 0x1B:
        case 0x1C:
            return TYPE_FAT32;
        case 0x01:
        case 0x04:
        case 0x0E:
            return TYPE_FAT16;
        default:
            return type;
    }
}

bool IsFileSystemType(uint8_t type) {
    switch (type) {
        case 0x07:
        case 0x17:
        case 0x0B:
        case 0x0C:
        case 0x1B:
        case 0x1C:
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0E:
            return true;
        default:
            return false;
    }
}

size_t ParamsBase(uint8_t type) {
    return type == TYPE_EXFAT ? EXFAT_PARAMS_OFFSET : NTFS_FAT_PARAMS_OFFSET;
}

template <size_t N>
bool FieldsEqual(const DriveRecord& a, const DriveRecord& b, size_t base, const Field (&fields)[N]) {
    for (const Field& f : fields)
        if (std::memcmp(a.bootParams.data() + (f.offset - base), b.bootParams.data() + (f.offset - base), f.width))
            return false;
    return true;
}

// One walk over a disk: its geometry, the list it fills and a reusable sector buffer.
struct Walk {
    const DeviceRecord& device;
    PartitionList& list;
    uint32_t bytesPerSector = 0;
    uint64_t diskSectors = 0;
    std::vector<uint8_t> sector;

    Walk(const DeviceRecord& d, PartitionList& l) : device(d), list(l) {
        if (!device.Valid()) return;
        const uint32_t bps = device.BytesPerSector();
        // The probes take the sector size as 16 bits.
        if (bps < BOOT_SECTOR_BYTES || bps > UINT16_MAX) return;
        const uint64_t size = device.size ? device.size : device.handle->Size();
        bytesPerSector = bps;
        diskSectors = size / bps;
        sector.resize(bps);
    }
    bool Usable() const { return bytesPerSector != 0; }

    // Tests the boot sector at first against the three file systems and lists what it proves.
    void Probe(uint64_t first, uint64_t count) {
        uint64_t offset = 0;
        if (!CheckedMul(first, bytesPerSector, &offset) ||
            !device.handle->ReadExact(sector.data(), bytesPerSector, offset))
            return;
        struct Try {
            uint8_t type;
            int32_t (*probe)(PartitionEntry&, uint8_t*, uint16_t, std::span<const uint8_t>, bool, const DeviceRecord&);
        };
        static constexpr Try TRIES[] = {{TYPE_FAT32, ProbeFat32Partition},
                                        {TYPE_NTFS, ProbeNtfsPartition},
                                        {TYPE_EXFAT, ProbeExfatPartition},
                                        {TYPE_FAT16, CheckFat16BootSector}};
        for (const Try& t : TRIES) {
            DriveRecord found;
            found.partition.fsType = t.type;
            found.partition.firstSector = first;
            found.partition.sectorCount = count;
            if (t.probe(found.partition, found.bootParams.data(), uint16_t(bytesPerSector), sector, true, device) != 1)
                continue;
            // A damaged boot sector's size that runs past the disk gives way to the table's where that fits; on a
            // disk cut short (an image copied part way) the volume keeps its own size and is read to the end.
            if (!FitsIn(first, found.partition.sectorCount, diskSectors) && FitsIn(first, count, diskSectors))
                found.partition.sectorCount = count;
            found.device = device;
            for (const DriveRecord& listed : list)
                if (ComparePartitions(listed, found, 0) == 2) return;  // already listed
            list.push_back(std::move(found));
            return;
        }
    }

    // The partitions of one extended chain.
    void Chain(uint64_t firstRecord, uint64_t extendedStart) {
        for (const ExtendedBootRecord& ebr :
             ReadExtendedChain(*device.handle, bytesPerSector, firstRecord, extendedStart, diskSectors)) {
            // Links to further EBRs were followed by the chain reader; here only the file systems count, each
            // from this record's own sector.
            for (const RawPartition& slot : ebr.slots) {
                if (!IsFileSystemType(slot.Type())) continue;
                uint64_t first = 0;
                if (!CheckedAdd(ebr.sector, slot.firstSector, &first) || first >= diskSectors)
                    break;  // an entry that starts past the disk's end ends this table
                Probe(first, slot.sectorCount);
            }
        }
    }
};

}  // namespace

int32_t ProbeFat32Partition(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                            std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device) {
    return CheckFat32BootSector(entry, out, bytesPerSector, sector, wantCount, device);
}

int32_t ProbeNtfsPartition(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                           std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device) {
    return CheckNtfsBootSector(entry, out, bytesPerSector, sector, wantCount, device);
}

int32_t ProbeExfatPartition(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                            std::span<const uint8_t> sector, bool wantCount, const DeviceRecord& device) {
    return CheckExfatBootSector(entry, out, bytesPerSector, sector, wantCount, device);
}

void WalkPartitionTable(PartitionList& list, uint64_t sector, std::span<const uint8_t> mbr,
                        const DeviceRecord& device) {
    Walk walk(device, list);
    if (!walk.Usable()) return;
    std::vector<uint8_t> table(walk.bytesPerSector);
    if (!mbr.empty()) {
        if (mbr.size() < table.size()) return;
        std::memcpy(table.data(), mbr.data(), table.size());
    } else {
        uint64_t offset = 0;
        if (!CheckedMul(sector, walk.bytesPerSector, &offset) ||
            !device.handle->ReadExact(table.data(), table.size(), offset))
            return;
    }
    // A GPT disk: its partitions come from the GPT (the backup one when the primary is damaged), each proven
    // against its boot sector whatever its type GUID says, as an MBR slot is.
    if (sector == 0 && IsProtectiveMbr(table.data())) {
        for (const RawPartition& entry : ReadGptTable(*device.handle, walk.bytesPerSector))
            walk.Probe(entry.firstSector, entry.sectorCount);
        return;
    }
    // The Windows loader's code marks an MBR; a disk partitioned by sfdisk or parted has none, and is taken
    // when its slots are well formed.
    if (!HasBootSignature(table.data())) return;
    if (!HasWindowsBootCode(table.data()) && !LooksLikePartitionTable(table.data(), walk.diskSectors)) return;

    for (const RawPartition& slot : TableSlots(table.data(), sector)) {
        // An empty slot is passed over, not taken as the end: fdisk leaves a gap where a partition was deleted.
        if (slot.Type() == 0) continue;
        uint64_t first = 0;
        // An entry that starts past the disk's end ends the walk; one that only runs past it is a partition of a
        // disk cut short (an image copied part way), read up to the disk's end.
        if (!CheckedAdd(sector, slot.firstSector, &first) || first >= walk.diskSectors) return;
        if (IsExtendedType(slot.Type())) {
            // Its first sector is an extended boot record, never a boot sector: only the chain is walked.
            if (first != 0) walk.Chain(first, first);
        } else if (IsFileSystemType(slot.Type())) {
            walk.Probe(first, slot.sectorCount);
        }
    }
}

void WalkExtendedPartition(const DeviceRecord& device, PartitionList& list, uint64_t sector, uint64_t extendedStart) {
    Walk walk(device, list);
    if (walk.Usable()) walk.Chain(sector, extendedStart);
}

int32_t ComparePartitions(const DriveRecord& a, const DriveRecord& b, uint64_t tolerance) {
    const uint8_t typeA = NormalisedType(a.partition.fsType);
    const uint8_t typeB = NormalisedType(b.partition.fsType);
    if (a.device.handle != b.device.handle) return -1;
    const uint64_t countA = a.partition.sectorCount, countB = b.partition.sectorCount;
    if ((countA > countB ? countA - countB : countB - countA) > tolerance) return -1;

    // Where b lies relative to a, judged by b's type: at a's start, or where a's backup boot sector would be.
    const uint64_t firstA = a.partition.firstSector, firstB = b.partition.firstSector;
    auto backupAt = [&](uint64_t distance) {
        uint64_t at = 0;
        return CheckedAdd(firstA, distance, &at) && at == firstB;
    };
    int32_t r = -1;
    switch (typeB) {
        case TYPE_NTFS:
            r = firstB == firstA || backupAt(countA) ? 1 : -1;
            break;
        case TYPE_FAT32: {
            const uint16_t backup = Le16(b.bootParams.data() + (FAT32_BACKUP_BOOT - NTFS_FAT_PARAMS_OFFSET));
            r = firstB == firstA || backupAt(backup) ? 1 : -1;
            break;
        }
        case TYPE_EXFAT:
            r = firstB == firstA || backupAt(EXFAT_BACKUP_DISTANCE) ? 1 : -1;
            break;
        case TYPE_FAT16:  // no backup boot sector
            r = firstB == firstA ? 1 : -1;
            break;
        default:
            break;
    }
    if (typeA != typeB) return r;

    const size_t base = ParamsBase(typeB);
    bool same = false;
    switch (typeB) {
        case TYPE_NTFS:
            same =
                FieldsEqual(a, b, base, NTFS_FIELDS) && (tolerance != 0 || FieldsEqual(a, b, base, NTFS_EXACT_FIELDS));
            break;
        case TYPE_FAT32:
            same = FieldsEqual(a, b, base, FAT32_FIELDS);
            break;
        case TYPE_EXFAT:
            same = FieldsEqual(a, b, base, EXFAT_FIELDS);
            break;
        case TYPE_FAT16:
            same = FieldsEqual(a, b, base, FAT16_FIELDS);
            break;
        default:
            return r;
    }
    if (!same) return r;
    return r == 1 ? 2 : 3;
}
