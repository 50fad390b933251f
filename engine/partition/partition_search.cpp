#include "engine/partition/partition_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/mft_record.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_value.h"
#include "engine/ntfs/file_name.h"
#include "engine/sector_input.h"
#include "engine/unformat/unformat.h"
#include "engine/validators/boot_sectors.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/exfat_shifts.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t SIZE_TEXT_LIMIT = uint64_t(1) << 48;
constexpr uint64_t MAX_CYLINDER_WINDOW = 256;  // sectors
// The window read at each 1 MiB boundary: from the sector before it (a backup boot sector of the volume that ends
// there, and the boundary sector of partitions one sector off) to past an MFT that starts 32 sectors in, as
// mkntfs and Windows put it on volumes with 4 KiB clusters, with its record 6.
constexpr uint64_t MIB_WINDOW_BYTES = 32 * 1024;
constexpr uint64_t MIB_WINDOW_MIN_SECTORS = 16;
// Recently tried MFT starts, so that the many records of one MFT cost one read of its start, not one each.
constexpr size_t TRIED_MFT_STARTS = 16;

constexpr uint8_t ATTR_DATA_TYPE = 0x80;
constexpr uint8_t ATTR_FILE_NAME_TYPE = 0x30;
constexpr uint64_t MIN_MFT_DATA = 0x8000;
// mkntfs puts the MFT of a volume at cluster 2; on a volume that starts on a 1 MiB boundary, clusters of 16 to 256
// KiB put it past the window read there and before the next boundary.
constexpr uint64_t CLUSTER_TWO_PROBE_MIN = 16 * 1024, CLUSTER_TWO_PROBE_MAX = 256 * 1024;
constexpr uint64_t BITMAP_ROUNDING_CLUSTERS = 63;  // $Bitmap's bits past the last cluster, at most
constexpr uint64_t FILE_NAME_MIN = 0x42, FILE_NAME_MAX = 0x400;

// Boot-sector fields used to place a volume.

// What the search may read beyond its windows to rebuild volumes without a boot sector (by an FSInfo sector or an
// exFAT FAT head), on top of the disk's own size: a rebuild whose structures are gone costs a search of up to 1 GiB,
// and a crafted disk may hold such a sector at every window.
constexpr uint64_t PROBE_BUDGET_BYTES = uint64_t(1) << 30;

// A FAT32 volume whose boot sector and backup are gone, found by its FSInfo sector (sector 1), its two FATs and the
// "." entry of a folder of its root.
constexpr uint64_t FAT32_MAX_RESERVED = 4096;       // sectors searched for the first FAT after FSInfo
constexpr uint64_t FAT32_MAX_FAT_BYTES = 64 << 20;  // bytes searched for the second FAT's first sector
constexpr uint64_t FAT32_MIN_CLUSTERS = 65525;
constexpr uint64_t MAX_VOLUME_SECTOR_BYTES = 4096;  // the largest sector a FAT32 volume's FSInfo is looked for in
constexpr uint64_t ROOT_SECTORS_READ = 8;

// A FAT12/16 volume whose boot sector is gone, found by the head of its first FAT, its second FAT and the folders of
// its fixed root folder.
constexpr uint64_t FAT16_MAX_FAT_BYTES = 65536 * 2;   // every cluster a 16-bit entry numbers
constexpr uint64_t FAT16_MAX_ROOT_BYTES = 1024 * 32;  // 1,024 root entries: more than formatters write
constexpr uint64_t FAT16_MAX_RESERVED = 64;           // sectors before the first FAT

constexpr uint32_t EXFAT_FIRST_CLUSTER = 2;

// An exFAT volume whose boot region and backup are both gone, found by the first sector of its FAT (the media entry
// and an end mark), the root folder past it, and the up-case table and allocation bitmap that root names.
constexpr uint32_t EXFAT_FAT_MEDIA = 0xFFFFFFF8, EXFAT_FAT_END = 0xFFFFFFFF, EXFAT_FAT_BAD = 0xFFFFFFF7;
constexpr uint64_t EXFAT_BOOT_REGION = 24;             // sectors: the boot region and its backup
constexpr uint64_t EXFAT_CHECKSUM_SECTOR = 11;         // of each boot region: one u32 repeated
constexpr uint64_t EXFAT_FAT_HEAD_BYTES = 64 * 1024;   // of the FAT read for the chains of the root's tables
constexpr uint64_t EXFAT_ROOT_SEARCH_BYTES = 1 << 30;  // past the FAT's start: covers a FAT of 256 M clusters
constexpr uint64_t EXFAT_BOOT_SEARCH_BYTES = 4 << 20;  // before the FAT's start, for what is left of a boot region
constexpr uint32_t EXFAT_MAX_ROOT_STARTS = 16;         // root folders tried for one FAT
constexpr uint32_t EXFAT_MAX_TABLE_READS = 64;         // up-case tables read for one FAT
constexpr uint64_t EXFAT_MAX_CLUSTER_BYTES = 32 << 20;
constexpr uint64_t EXFAT_MAX_UPCASE_BYTES = 128 * 1024;  // 65,536 two-byte characters
constexpr uint32_t EXFAT_MAX_CLUSTERS = 0xFFFFFFF5;

// Offsets in the 80 synthesised boot-parameter bytes of a volume found through its MFT (boot offset - 0x0B).
constexpr size_t PARAM_BYTES_PER_SECTOR = BPB_BYTES_PER_SECTOR - NTFS_FAT_PARAMS_OFFSET;
constexpr size_t PARAM_SECTORS_PER_CLUSTER = BPB_SECTORS_PER_CLUSTER - NTFS_FAT_PARAMS_OFFSET;
constexpr size_t PARAM_HIDDEN_SECTORS = BPB_HIDDEN_SECTORS - NTFS_FAT_PARAMS_OFFSET;
constexpr size_t PARAM_TOTAL_SECTORS = NTFS_TOTAL_SECTORS - NTFS_FAT_PARAMS_OFFSET;
constexpr size_t PARAM_MFT_CLUSTER = NTFS_MFT_CLUSTER - NTFS_FAT_PARAMS_OFFSET;
constexpr size_t PARAM_RECORD_SIZE = NTFS_RECORD_SIZE - NTFS_FAT_PARAMS_OFFSET;  // the power-of-two form

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return CheckedMul(a, b, &r) ? r : UINT64_MAX;
}

std::string SizeText(uint64_t bytes) {
    std::string text;
    if (FormatSizeText(&text, bytes, SIZE_TEXT_LIMIT) != 0) text.clear();
    return text;
}

bool SameName(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
    return true;
}

// A boot sector's head rebuilt from a record's 80 parameter bytes (they start at 0x0B), for the layout reader.
std::array<uint8_t, BOOT_SECTOR_BYTES> BootOfParams(const BootParams& params) {
    std::array<uint8_t, BOOT_SECTOR_BYTES> boot{};
    std::memcpy(boot.data() + NTFS_FAT_PARAMS_OFFSET, params.data(), BOOT_PARAMS_BYTES);
    return boot;
}

// Reads `bytes` bytes at sector of device; false when they are not all inside the device or cannot be read.
bool ReadAt(const DeviceRecord& device, uint64_t sector, uint8_t* out, uint32_t bytes) {
    uint64_t position = 0;
    uint32_t got = 0;
    return CheckedMul(sector, device.BytesPerSector(), &position) &&
           ReadDeviceSectors(out, bytes, &got, position, device) != 0 && got == bytes;
}

// A FILE record read from the disk: room for the largest NTFS makes, and how many bytes were read into it. A record
// is as long as its header says: 1,024 bytes, or on a disk of 4,096-byte sectors a whole sector.
struct Record {
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> bytes;
    size_t read = 0;
    size_t size = 0;  // of the valid record it holds (FixedUp), else 0

    std::span<const uint8_t> Valid() const { return {bytes.data(), size}; }
};

// Whether record holds a valid FILE record (fixed up in place, its size set) of the size its header claims, within
// the bytes read; with size non-zero, of that size (the records of one MFT all have its size). number receives its
// record number.
bool FixedUp(Record& record, uint32_t* number, size_t size = 0) {
    record.size = 0;
    if (record.read < 4 || std::memcmp(record.bytes.data(), "FILE", 4) != 0 ||
        FixupMftRecord(std::span(record.bytes.data(), record.read), true, size) != 1)
        return false;
    record.size = MftRecordBytes(std::span(record.bytes.data(), record.read));
    if (number) *number = Le32(record.bytes.data() + FILE_RECORD_NUMBER);
    return true;
}

// The sectors n records of size bytes take from an MFT's start; false when they do not end on a sector boundary.
bool RecordsSectors(uint64_t n, uint64_t size, uint32_t bps, uint64_t* sectors) {
    uint64_t bytes = 0;
    if (!CheckedMul(n, size, &bytes) || bytes % bps != 0) return false;
    *sectors = bytes / bps;
    return true;
}

// The FILE record at sector, read straight from the device: up to the largest record, less at the disk's end.
bool ReadRecordAt(const DeviceRecord& device, uint64_t sector, uint64_t diskSectors, Record& record) {
    const uint32_t bps = device.BytesPerSector();
    if (sector >= diskSectors) return false;
    const uint64_t sectors = std::min<uint64_t>((MAX_MFT_RECORD_BYTES + bps - 1) / bps, diskSectors - sector);
    record.read = size_t(std::min<uint64_t>(sectors * bps, MAX_MFT_RECORD_BYTES));
    return ReadAt(device, sector, record.bytes.data(), uint32_t(record.read));
}

// The name of a FILE record's $FILE_NAME value of 0x42 to 0x400 bytes; false without one.
bool RecordName(const Record& record, std::string* name) {
    std::vector<uint8_t> value;
    const uint64_t length = FindResidentAttribute(ATTR_FILE_NAME_TYPE, record.Valid(), true, &value, nullptr, nullptr);
    if (length < FILE_NAME_MIN || length > FILE_NAME_MAX) return false;
    FileNameInfo info;
    if (ParseFileNameValue(value, &info) != NtfsParse::OK) return false;
    *name = std::move(info.name);
    return true;
}

// Whether the root folder of the exFAT volume that boot describes lies where it should if the volume started at
// first: its first sector holds the allocation bitmap's and the up-case table's entries, both in the cluster heap,
// the bitmap long enough for every cluster.
bool ExfatRootAt(const DeviceRecord& device, uint64_t first, const uint8_t* boot, std::vector<uint8_t>& sector) {
    const uint64_t spc = ExfatSectorsPerCluster(boot);
    const uint64_t clusters = Le32(boot + EXFAT_CLUSTER_COUNT), root = Le32(boot + EXFAT_ROOT_CLUSTER);
    uint64_t at = 0;
    if (spc == 0 || root < EXFAT_FIRST_CLUSTER || !CheckedMul(root - EXFAT_FIRST_CLUSTER, spc, &at) ||
        !CheckedAdd(at, Le32(boot + EXFAT_HEAP_OFFSET), &at) || !CheckedAdd(at, first, &at))
        return false;
    const uint32_t bps = device.BytesPerSector();
    if (!ReadAt(device, at, sector.data(), bps)) return false;
    auto inHeap = [clusters](const uint8_t* entry) {
        const uint64_t c = Le32(entry + EXFAT_ENTRY_FIRST_CLUSTER);
        return c >= EXFAT_FIRST_CLUSTER && c - EXFAT_FIRST_CLUSTER < clusters;
    };
    bool bitmap = false, upcase = false;
    for (size_t k = 0; k + EXFAT_ENTRY_BYTES <= bps && sector[k] != EXFAT_TYPE_END; k += EXFAT_ENTRY_BYTES) {
        const uint8_t* entry = sector.data() + k;
        if (entry[0] == EXFAT_TYPE_BITMAP)
            bitmap |= inHeap(entry) && Le64(entry + EXFAT_ENTRY_DATA_LENGTH) >= (clusters + 7) / 8;
        else if (entry[0] == EXFAT_TYPE_UPCASE)
            upcase |= inHeap(entry);
    }
    return bitmap && upcase;
}

// The tables an exFAT root folder's first sector names: the allocation bitmap and the up-case table.
struct ExfatRootTables {
    uint32_t bitmap = 0, upcase = 0;  // first clusters
    uint64_t bitmapBytes = 0, upcaseBytes = 0;
    uint32_t upcaseChecksum = 0;
};

// Whether sector is the first sector of an exFAT root folder: the first bitmap's and the up-case table's entries,
// with no entry before them but those only a root holds (the volume label and GUID).
bool ExfatRootStart(const uint8_t* sector, uint32_t bps, ExfatRootTables* t) {
    bool bitmap = false, upcase = false;
    for (size_t k = 0; k + EXFAT_ENTRY_BYTES <= bps && !(bitmap && upcase); k += EXFAT_ENTRY_BYTES) {
        const uint8_t* e = sector + k;
        if (e[0] == EXFAT_TYPE_BITMAP) {
            if (e[EXFAT_BITMAP_FLAGS] & 1) continue;  // the second FAT's bitmap
            bitmap = true;
            t->bitmap = Le32(e + EXFAT_ENTRY_FIRST_CLUSTER);
            t->bitmapBytes = Le64(e + EXFAT_ENTRY_DATA_LENGTH);
        } else if (e[0] == EXFAT_TYPE_UPCASE) {
            upcase = true;
            t->upcase = Le32(e + EXFAT_ENTRY_FIRST_CLUSTER);
            t->upcaseBytes = Le64(e + EXFAT_ENTRY_DATA_LENGTH);
            t->upcaseChecksum = Le32(e + EXFAT_UPCASE_CHECKSUM);
        } else if (e[0] != EXFAT_TYPE_LABEL && e[0] != EXFAT_TYPE_LABEL_DELETED && e[0] != EXFAT_TYPE_GUID) {
            return false;
        }
    }
    return bitmap && upcase && t->bitmap >= EXFAT_FIRST_CLUSTER && t->upcase >= EXFAT_FIRST_CLUSTER &&
           t->bitmap != t->upcase && t->bitmapBytes != 0 && t->bitmapBytes <= EXFAT_MAX_CLUSTERS / 8 + 1 &&
           t->upcaseBytes != 0 && t->upcaseBytes <= EXFAT_MAX_UPCASE_BYTES;
}

// The checksum exFAT keeps of its up-case table.
uint32_t ExfatTableChecksum(const uint8_t* data, uint64_t bytes) {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < bytes; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    return sum;
}

// The length in clusters of the chain from first among the FAT entries read, or 0 when the FAT does not chain it
// there (no entry, a break, a loop, or a chain that goes on past the entries read).
uint64_t ExfatChainLength(const std::vector<uint32_t>& fat, uint32_t first) {
    uint64_t n = 0;
    for (uint32_t c = first; c >= EXFAT_FIRST_CLUSTER && c < fat.size() && n < fat.size();) {
        ++n;
        if (fat[c] == EXFAT_FAT_END) return n;
        c = fat[c];
    }
    return 0;
}

// Whether sector holds an exFAT boot region's checksum: one u32, not zero, over the whole sector.
bool ExfatChecksumSector(const uint8_t* sector, uint32_t bps) {
    const uint32_t first = Le32(sector);
    if (first == 0) return false;
    for (uint32_t k = 4; k + 4 <= bps; k += 4)
        if (Le32(sector + k) != first) return false;
    return true;
}

// Whether the structures a boot sector names lie where they should if the volume started at first.
bool StructuresAt(const DeviceRecord& device, uint8_t fsType, uint64_t first, const uint8_t* boot) {
    const uint32_t bps = device.BytesPerSector();
    std::vector<uint8_t> sector(bps);
    uint64_t at = 0;
    switch (fsType) {
        case FS_NTFS: {
            const uint64_t spc = NtfsSectorsPerCluster(std::span<const uint8_t>(boot, BOOT_SECTOR_BYTES));
            if (spc == 0 || !CheckedMul(Le64(boot + NTFS_MFT_CLUSTER), spc, &at) || !CheckedAdd(first, at, &at))
                return false;
            // Record 0 of the size the boot sector states (a whole sector on a disk of 4,096-byte sectors; of any
            // size when it states none).
            const uint64_t recordBytes = NtfsFileRecordSize(boot);
            Record record;
            uint32_t number = 1;
            return recordBytes <= MAX_MFT_RECORD_BYTES && ReadRecordAt(device, at, device.size / bps, record) &&
                   FixedUp(record, &number, size_t(recordBytes)) && number == 0;
        }
        case FS_FAT32: {
            if (!CheckedAdd(first, Le16(boot + BPB_RESERVED_SECTORS), &at) || !ReadAt(device, at, sector.data(), bps))
                return false;
            // FAT[0] holds the media byte in its low byte and ones above it (the top four bits are reserved).
            return (Le32(sector.data()) & 0x0FFFFFFF) == (0x0FFFFF00u | boot[BPB_MEDIA]);
        }
        case FS_EXFAT: {
            // A file system formatted over the volume writes its own FATs where the old one lay (mkfs.vfat's second
            // FAT covers the first sectors of mkfs.exfat's), and leaves the cluster heap: the root folder answers
            // where the FAT no longer can.
            if (CheckedAdd(first, Le32(boot + EXFAT_FAT_OFFSET), &at) && ReadAt(device, at, sector.data(), bps) &&
                Le32(sector.data()) == 0xFFFFFFF8 && Le32(sector.data() + 4) == 0xFFFFFFFF)
                return true;
            return ExfatRootAt(device, first, boot, sector);
        }
        default:
            return false;
    }
}

// The counters a search shares with its dialog.
struct Sweep {
    ScanContext& ctx;
    const DeviceRecord& device;
    const PartitionSearchHooks& hooks;
    PartitionList& list;
    uint32_t n = 0;  // partitions listed so far: the row labels' number
    uint32_t bps = 0;
    uint64_t diskSectors = 0;
    uint64_t start = 0, end = 0;
    // Cylinder windows: sectors per cylinder, a third of it, the windows per cylinder and their length.
    uint64_t spc = 0, third = 0, perCylinder = 0, cylinderWindow = 0;
    // 1 MiB windows: the sectors of 1 MiB and the window's length.
    uint64_t mib = 0, mibWindow = 0;
    // Sectors read past a window's last examined sector: two, or the rest of the largest FILE record starting there.
    uint64_t recordTail = 2;
    std::vector<uint8_t> buffer;
    uint64_t bufferFirst = 0, bufferSectors = 0;
    std::array<uint64_t, TRIED_MFT_STARTS> tried{};
    size_t triedNext = 0;
    uint64_t probeBudget = 0;  // sectors the rebuilds by FSInfo sector or FAT head may still read
    std::vector<std::pair<size_t, uint64_t>> slacks;  // listed volumes whose size may overshoot: index, sectors
    uint32_t tableReads = 0;                          // up-case tables read for the FAT being placed
    bool stopped = false;

    Sweep(ScanContext& c, const DeviceRecord& d, const PartitionSearchHooks& h, PartitionList& l)
        : ctx(c), device(d), hooks(h), list(l) {}

    uint64_t CylinderWindowStart(uint64_t i) const {
        const uint64_t c = i / perCylinder, j = (i % perCylinder) * third;
        return c * spc + j - (j == 0 && c != 0 ? 1 : 0);
    }
    uint64_t MibWindowStart(uint64_t m) const { return m * mib - (m != 0 ? 1 : 0); }

    // Whether the sweep examines sector s (as the start of a boot sector or FILE record) in one of its windows.
    bool Examined(uint64_t s) const {
        if (s < start || s >= end) return false;
        const uint64_t m = (s + 1) / mib, ms = MibWindowStart(m);
        if (s >= ms && s - ms < mibWindow - 2) return true;
        if (perCylinder == 0) return false;
        const uint64_t c = s / spc;
        for (uint64_t i = c * perCylinder; i < (c + 2) * perCylinder; ++i) {
            const uint64_t ws = CylinderWindowStart(i);
            if (ws > s) break;
            if (s - ws < cylinderWindow - 2) return true;
        }
        return false;
    }

    bool InBuffer(uint64_t sector, uint64_t sectors) const {
        return sector >= bufferFirst && sectors <= bufferSectors && sector - bufferFirst <= bufferSectors - sectors;
    }
    // A FILE record at sector, from the window when the window holds as much of it as its header claims (the
    // largest record's bytes at most), else read.
    bool ReadRecord(uint64_t sector, Record& record) const {
        if (InBuffer(sector, 1)) {
            const uint64_t held = (bufferFirst + bufferSectors - sector) * bps;
            const uint8_t* at = buffer.data() + (sector - bufferFirst) * bps;
            const size_t claimed = MftRecordBytes(std::span(at, std::min<uint64_t>(held, MAX_MFT_RECORD_BYTES)));
            if (claimed != 0 && claimed <= held) {
                std::memcpy(record.bytes.data(), at, claimed);
                record.read = claimed;
                return true;
            }
        }
        return ReadRecordAt(device, sector, diskSectors, record);
    }

    bool Listed(const DriveRecord& candidate, uint64_t tolerance) const {
        for (const DriveRecord& listed : list) {
            if (ComparePartitionCandidates(tolerance, listed, candidate) == 2) return true;
            // One volume, whatever found it first (a boot sector, its backup, its MFT): the same start.
            if (listed.partition.fsType == candidate.partition.fsType &&
                listed.partition.firstSector == candidate.partition.firstSector)
                return true;
        }
        return false;
    }

    // slack: sectors by which the size may overshoot the volume's real end, when the size is taken from a table that
    // is rounded up (a FAT, an allocation bitmap) rather than stated.
    void List(DriveRecord record, uint64_t slack = 0) {
        if (slack != 0) slacks.emplace_back(list.size(), slack);
        list.push_back(std::move(record));
        if (hooks.listRow)
            ListFoundPartition(n, list, list.size() - 1, hooks.listRow);
        else
            ++n;
        ctx.g_foundCount = n;
    }

    using BootCheck = int32_t (*)(PartitionEntry&, uint8_t*, uint16_t, std::span<const uint8_t>, bool,
                                  const DeviceRecord&);

    // Lists the volume of first and count that boot, a boot sector made up from its structures, describes: when the
    // boot-sector check takes it, it fits the disk and it is not listed already. slack as List's.
    void ListRebuilt(uint8_t fsType, uint64_t first, uint64_t count, std::vector<uint8_t>& boot, BootCheck check,
                     uint64_t slack) {
        boot[BOOT_SIGNATURE] = 0x55;
        boot[BOOT_SIGNATURE + 1] = 0xAA;
        DriveRecord found;
        found.device = device;
        found.partition.fsType = fsType;
        found.partition.firstSector = first;
        found.partition.sectorCount = count;
        if (check(found.partition, found.bootParams.data(), uint16_t(bps), boot, true, device) != 1 ||
            !FitsIn(first, found.partition.sectorCount, diskSectors) || Listed(found, 0))
            return;
        List(std::move(found), slack);
    }

    // Boot-sector test of sector s; true when s holds one (listed or not).
    bool BootTest(uint64_t s, const uint8_t* sector) {
        if (sector[BOOT_SIGNATURE] != 0x55 || sector[BOOT_SIGNATURE + 1] != 0xAA) return false;
        struct Try {
            uint8_t type;
            BootCheck check;
        };
        static constexpr Try TRIES[] = {{FS_FAT32, CheckFat32BootSector},
                                        {FS_NTFS, CheckNtfsBootSector},
                                        {FS_EXFAT, CheckExfatBootSector},
                                        {FS_FAT16, CheckFat16BootSector}};
        const std::span<const uint8_t> image(sector, bps);
        for (const Try& t : TRIES) {
            DriveRecord found;
            found.partition.fsType = t.type;
            found.partition.firstSector = s;
            found.partition.sectorCount = end - s;
            if (t.check(found.partition, found.bootParams.data(), uint16_t(bps), image, true, device) != 1) continue;
            if (BelowMinimum(found.partition.sectorCount)) return true;
            found.device = device;
            if (Listed(found, 0)) return true;
            // A backup boot sector (the primary is damaged) is listed at the volume's own start.
            found.partition.firstSector = TrueVolumeStart(device, t.type, s, sector, found.partition.sectorCount);
            // A size that runs past the disk comes from a damaged boot sector (or the wrong start).
            if (!FitsIn(found.partition.firstSector, found.partition.sectorCount, diskSectors)) return true;
            if (found.partition.firstSector != s && Listed(found, 0)) return true;
            List(std::move(found));
            return true;
        }
        return false;
    }

    // Whether a volume of count sectors is too small to list.
    bool BelowMinimum(uint64_t count) const { return SaturatingMul(count, bps) < MIN_FOUND_VOLUME_BYTES; }

    bool Tried(uint64_t mftStart) const { return std::find(tried.begin(), tried.end(), mftStart) != tried.end(); }
    void RememberTried(uint64_t mftStart) {
        tried[triedNext] = mftStart;
        triedNext = (triedNext + 1) % tried.size();
    }

    // MFT test of sector s: an NTFS volume rebuilt from its $MFT and $Bitmap records.
    void MftTest(uint64_t s) {
        // A header that claims no size NTFS makes is no record: nothing is read for it.
        if (!InBuffer(s, 1) || MftRecordBytes(std::span(buffer.data() + (s - bufferFirst) * bps, bps)) == 0) return;
        Record record;
        uint32_t number = 0;
        std::string name;
        if (!ReadRecord(s, record) || !FixedUp(record, &number) || !RecordName(record, &name)) return;
        uint64_t mftStart = s;
        if (!SameName(name, "$MFT")) {
            // Any record of an MFT tells where its start would be (records of its size back); a start the sweep
            // examines anyway is left to that window.
            uint64_t back = 0;
            if (!RecordsSectors(number, record.size, bps, &back) || back >= s) return;
            mftStart = s - back;
            if (Tried(mftStart) || Examined(mftStart)) return;
            RememberTried(mftStart);
            const size_t size = record.size;
            if (!ReadRecord(mftStart, record) || !FixedUp(record, nullptr, size) || !RecordName(record, &name) ||
                !SameName(name, "$MFT"))
                return;
        } else {
            if (Tried(mftStart)) return;
            RememberTried(mftStart);
        }
        ListMftVolume(mftStart, record);
    }

    // Whether a FILE record of size bytes lies at sector.
    bool RecordAt(uint64_t sector, size_t size) const {
        Record record;
        return ReadRecord(sector, record) && FixedUp(record, nullptr, size);
    }

    // Whether record 1 (of size bytes) of the MFT at mftStart is $MFTMirr and its first cluster, counted from first,
    // holds a copy of record 0 elsewhere than mftStart.
    bool MirrorAt(uint64_t mftStart, size_t size, uint64_t first, uint64_t mftCluster,
                  uint64_t sectorsPerCluster) const {
        Record record;
        std::string name;
        uint64_t bytesPerCluster = 0, mirrorCluster = 0, at = 0;
        if (!RecordsSectors(1, size, bps, &at) || !ReadRecord(mftStart + at, record) ||
            !FixedUp(record, nullptr, size) || !RecordName(record, &name) || !SameName(name, "$MFTMirr"))
            return false;
        FindResidentAttribute(ATTR_DATA_TYPE, record.Valid(), false, nullptr, &bytesPerCluster, &mirrorCluster);
        if (mirrorCluster == 0 || mirrorCluster == mftCluster || !CheckedMul(mirrorCluster, sectorsPerCluster, &at) ||
            !CheckedAdd(first, at, &at))
            return false;
        return ReadRecord(at, record) && FixedUp(record, nullptr, size) && RecordName(record, &name) &&
               SameName(name, "$MFT");
    }

    // $Bitmap is a whole number of 8-byte words, so a size taken from it runs up to 63 clusters past the volume's
    // end. A volume that so runs past the disk's end, or into a volume listed already, ends there; one that runs
    // further is passed over (false).
    bool TrimBitmapRounding(uint64_t first, uint64_t sectorsPerCluster, uint64_t* count) const {
        uint64_t last = 0, slack = 0;
        if (!CheckedAdd(first, *count, &last) || !CheckedMul(BITMAP_ROUNDING_CLUSTERS, sectorsPerCluster, &slack))
            return false;
        uint64_t limit = diskSectors;
        for (const DriveRecord& listed : list) {
            const uint64_t next = listed.partition.firstSector;
            if (next > first && next < last && last - next <= slack) limit = std::min(limit, next);
        }
        if (last <= limit) return true;
        if (limit <= first || last - limit > slack) return false;
        *count = limit - first;
        return true;
    }

    // mftRecord: the valid $MFT record (record 0) at mftStart; the MFT's records all have its size.
    void ListMftVolume(uint64_t mftStart, const Record& mftRecord) {
        const size_t recordBytes = mftRecord.size;
        uint64_t bytesPerCluster = 0, mftCluster = 0;
        const uint64_t mftBytes =
            FindResidentAttribute(ATTR_DATA_TYPE, mftRecord.Valid(), false, nullptr, &bytesPerCluster, &mftCluster);
        if (mftBytes < MIN_MFT_DATA || mftCluster == 0 || bytesPerCluster < bps || bytesPerCluster % bps != 0) return;
        uint64_t sectorsPerCluster = bytesPerCluster / bps;

        Record bitmap;
        std::string name;
        uint64_t sixth = 0;
        if (!RecordsSectors(6, recordBytes, bps, &sixth) || !ReadRecord(mftStart + sixth, bitmap) ||
            !FixedUp(bitmap, nullptr, recordBytes) || !RecordName(bitmap, &name) || !SameName(name, "$Bitmap"))
            return;
        uint64_t bitmapCluster = 0;
        bytesPerCluster = 0;
        const uint64_t bitmapBytes =
            FindResidentAttribute(ATTR_DATA_TYPE, bitmap.Valid(), false, nullptr, &bytesPerCluster, &bitmapCluster);
        // A small volume of large clusters has a $Bitmap of one 8-byte word; the volume's size bounds it instead.
        if (bitmapBytes == 0 || bytesPerCluster % bps != 0) return;
        if (bytesPerCluster != 0) sectorsPerCluster = bytesPerCluster / bps;

        // The boot byte that the volume's scan reads the cluster size from; 0 when no boot sector can state it.
        const uint8_t encodedSpc = EncodeNtfsSectorsPerCluster(sectorsPerCluster);
        if (encodedSpc == 0 || DecodeNtfsSectorsPerCluster(encodedSpc) != sectorsPerCluster) return;

        uint64_t back = 0, count = 0;
        if (!CheckedMul(mftCluster, sectorsPerCluster, &back) || back > mftStart) return;
        const uint64_t first = mftStart - back;
        // With clusters above 4 KiB $MFTMirr holds a whole cluster of records, $Bitmap's among them, and would place
        // a volume at the wrong start: an MFT goes on past its first cluster, or (a fresh volume's MFT of one
        // cluster) its mirror lies where its record 1 places it.
        if (sectorsPerCluster > 8 && !RecordAt(mftStart + sectorsPerCluster, recordBytes) &&
            !MirrorAt(mftStart, recordBytes, first, mftCluster, sectorsPerCluster))
            return;
        // One bit of $Bitmap per cluster.
        if (!CheckedMul(bitmapBytes, 8 * sectorsPerCluster, &count) ||
            !TrimBitmapRounding(first, sectorsPerCluster, &count))
            return;
        if (BelowMinimum(count) || SaturatingMul(count, bps) < SaturatingMul(mftBytes, 2)) return;

        DriveRecord found;
        found.device = device;
        found.partition.fsType = FS_NTFS;
        found.partition.firstSector = first;
        found.partition.sectorCount = count;
        uint8_t* p = found.bootParams.data();
        PutLe16(p + PARAM_BYTES_PER_SECTOR, uint16_t(bps));
        p[PARAM_SECTORS_PER_CLUSTER] = encodedSpc;
        PutLe32(p + PARAM_HIDDEN_SECTORS, uint32_t(first));
        PutLe64(p + PARAM_TOTAL_SECTORS, count);
        PutLe64(p + PARAM_MFT_CLUSTER, mftCluster);
        PutLe32(p + PARAM_RECORD_SIZE, EncodeNtfsRecordSize(recordBytes));

        uint64_t tolerance = count / 128;
        if (count > (uint64_t(1) << 30))
            tolerance = 1048576;
        else if (count > (uint64_t(1) << 25))
            tolerance = count / 1024;
        else if (count > 128 * spc)
            tolerance = spc;
        if (Listed(found, tolerance)) return;
        List(std::move(found), BITMAP_ROUNDING_CLUSTERS * sectorsPerCluster);
    }

    // The record at cluster 2 of a volume that would start at boundary, for each cluster size that puts it past the
    // window read at the boundary: one record read each; an $MFT record 0 there is tried as a volume's MFT.
    void ProbeClusterTwo(uint64_t boundary) {
        for (uint64_t cluster = CLUSTER_TWO_PROBE_MIN; cluster <= CLUSTER_TWO_PROBE_MAX && !stopped; cluster *= 2) {
            const uint64_t offset = 2 * cluster / bps;
            uint64_t s = 0;
            if (offset + 2 < mibWindow || offset >= mib || !CheckedAdd(boundary, offset, &s) || s < start || s >= end ||
                Tried(s))
                continue;
            if (!ctx.KeepScanning()) {
                stopped = true;
                return;
            }
            Record record;
            uint32_t number = 1;
            std::string name;
            if (!ReadRecordAt(device, s, diskSectors, record) || !FixedUp(record, &number) || number != 0 ||
                !RecordName(record, &name) || !SameName(name, "$MFT"))
                continue;
            RememberTried(s);
            ListMftVolume(s, record);
        }
    }

    // The first cluster an 8.3 directory entry names.
    static uint32_t EntryCluster(const uint8_t* e) {
        return (uint32_t(Le16(e + DIR_CLUSTER_HIGH)) << 16 | Le16(e + DIR_CLUSTER_LOW)) & 0x0FFFFFFF;
    }

    // Reads sectors [from, from + count) into out (resized); false past the disk or on a failed read.
    bool ReadSectors(uint64_t from, uint64_t count, std::vector<uint8_t>& out) const {
        uint64_t last = 0;
        if (count == 0 || !CheckedAdd(from, count, &last) || last > diskSectors) return false;
        out.resize(count * bps);
        return ReadAt(device, from, out.data(), uint32_t(count * bps));
    }

    // Whether sector s lies inside a volume listed already.
    bool Inside(uint64_t s) const {
        for (const DriveRecord& listed : list)
            if (s >= listed.partition.firstSector && s - listed.partition.firstSector < listed.partition.sectorCount)
                return true;
        return false;
    }

    // ReadSectors within what the rebuilds by FSInfo sector or FAT head may still read.
    bool ReadProbeSectors(uint64_t from, uint64_t count, std::vector<uint8_t>& out) {
        if (count > probeBudget) return false;
        probeBudget -= count;
        return ReadSectors(from, count, out);
    }

    // An FSInfo sector at s: the FAT32 volume that would start at s - 1 is rebuilt from its FATs and root folder.
    // FSInfo is the volume's sector 1, and formatters write a backup 6 sectors on, with the backup boot sector:
    // sectors of the volume's own size, ratio of the disk's as read. The ratio is 1 but on an image of a disk of
    // 4,096-byte sectors whose partition table is gone, which nothing states to be of such sectors and is read in
    // 512-byte ones: it is then 8. 0 when no backup FSInfo is found, or when a volume listed already holds s (its
    // boot sector was found) or s is that volume's backup FSInfo.
    uint64_t FsInfoSectorRatio(uint64_t s, std::vector<uint8_t>& bytes) {
        uint64_t ratio = 1;
        for (; ratio <= s && ratio * bps <= MAX_VOLUME_SECTOR_BYTES; ratio *= 2) {
            if (Inside(s - ratio)) return 0;
            if (ReadProbeSectors(s + 6 * ratio, 1, bytes) &&
                ReadLe(bytes.data(), FSINFO_LEAD_SIGNATURE) == FSINFO_LEAD &&
                ReadLe(bytes.data(), FSINFO_STRUCT_SIGNATURE) == FSINFO_STRUCT)
                break;
        }
        if (ratio > s || ratio * bps > MAX_VOLUME_SECTOR_BYTES) return 0;
        return ratio;
    }

    // A backup boot sector left 6 volume sectors past first, which places the volume by itself, with its own size.
    bool BackupBootSectorAt(uint64_t first, uint64_t ratio, std::vector<uint8_t>& bytes) {
        PartitionEntry backup;
        backup.fsType = FS_FAT32;
        backup.firstSector = first + 6 * ratio;
        backup.sectorCount = diskSectors - std::min(first + 6 * ratio, diskSectors);
        BootParams ignored{};
        return ReadProbeSectors(first + 6 * ratio, 1, bytes) &&
               CheckFat32BootSector(backup, ignored.data(), uint16_t(bps), bytes, true, device) == 1;
    }

    // The first FAT after the FSInfo sector s: the media entry and an end mark, after the reserved sectors. 0 when
    // none is found within FAT32_MAX_RESERVED sectors of first.
    uint64_t FindFirstFat(uint64_t s, uint64_t first, uint64_t chunk, std::vector<uint8_t>& bytes, uint8_t* media) {
        uint64_t fat = 0;
        for (uint64_t at = s + 1; fat == 0 && at < first + FAT32_MAX_RESERVED; at += chunk) {
            const uint64_t n = std::min(chunk, first + FAT32_MAX_RESERVED - at);
            if (!ReadProbeSectors(at, n, bytes)) return 0;
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* p = bytes.data() + i * bps;
                const uint32_t e0 = Le32(p) & 0x0FFFFFFF, e1 = Le32(p + 4) & 0x0FFFFFFF, e2 = Le32(p + 8) & 0x0FFFFFFF;
                if ((e0 & 0x0FFFFF00) == 0x0FFFFF00 && p[0] >= 0xF0 && (e1 & 0x03FFFFFF) == 0x03FFFFFF && e2 >= 3) {
                    fat = at + i;
                    *media = p[0];
                    break;
                }
            }
        }
        return fat;
    }

    // The sectors of one FAT: the second FAT begins with the same sector as the first. 0 when not found.
    uint64_t FindFatSize(uint64_t fat, uint64_t chunk, std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> head;
        if (!ReadProbeSectors(fat, 1, head)) return 0;
        uint64_t fatSize = 0;
        const uint64_t maxFat = FAT32_MAX_FAT_BYTES / bps;
        for (uint64_t at = fat + 1; fatSize == 0 && at <= fat + maxFat; at += chunk) {
            const uint64_t n = std::min(chunk, fat + maxFat + 1 - at);
            if (!ReadProbeSectors(at, n, bytes)) return 0;
            for (uint64_t i = 0; i < n; ++i)
                if (std::memcmp(bytes.data() + i * bps, head.data(), bps) == 0) {
                    fatSize = at + i - fat;
                    break;
                }
        }
        return fatSize;
    }

    // The cluster size of a FAT32 volume whose cluster 2 (its root folder) starts at data: the one that puts a
    // folder of the root where its "." entry names its own cluster. 0 when none does.
    uint64_t RootFolderSectorsPerCluster(uint64_t data) {
        std::vector<uint8_t> root, dot;
        // Its first sectors: the one cluster of the smallest size, or the head of a larger one.
        if (!ReadProbeSectors(data, std::min<uint64_t>(ROOT_SECTORS_READ, diskSectors - std::min(data, diskSectors)),
                              root))
            return 0;
        uint64_t spc = 0;
        for (size_t i = 0; spc == 0 && i + FAT_DIR_ENTRY_BYTES <= root.size() && root[i] != 0;
             i += FAT_DIR_ENTRY_BYTES) {
            const uint8_t* e = root.data() + i;
            const uint32_t c = EntryCluster(e);
            if (e[0] == FAT_DELETED_MARK || e[0] == '.' || e[DIR_ATTRIBUTES] == FAT_ATTR_LONG_NAME ||
                !(e[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) || c < 3)
                continue;
            for (uint64_t t = 1; t <= 128; t *= 2) {
                uint64_t at = 0;
                if (!CheckedMul(c - 2, t, &at) || !CheckedAdd(at, data, &at) || !ReadProbeSectors(at, 1, dot)) break;
                if (std::memcmp(dot.data(), ".          ", 11) == 0 && (dot[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) &&
                    EntryCluster(dot.data()) == c &&
                    std::memcmp(dot.data() + FAT_DIR_ENTRY_BYTES, "..         ", 11) == 0) {
                    spc = t;
                    break;
                }
            }
        }
        return spc;
    }

    // The boot sector of a FAT32 volume rebuilt from what its FATs and root folder say.
    std::vector<uint8_t> RebuiltFat32Boot(uint64_t spc, uint64_t reserved, uint8_t media, uint64_t count,
                                          uint64_t fatSize) const {
        std::vector<uint8_t> boot(std::max<size_t>(bps, BOOT_SECTOR_BYTES), 0);
        PutFatBootHead(boot.data(), 0x58, uint16_t(bps), uint8_t(spc), uint16_t(reserved), 2);
        boot[BPB_MEDIA] = media;
        PutLe32(&boot[BPB_TOTAL_SECTORS_32], uint32_t(count));
        PutLe32(&boot[FAT32_FAT_SIZE], uint32_t(fatSize));
        PutLe32(&boot[FAT32_ROOT_CLUSTER], 2);
        PutLe16(&boot[FAT32_FSINFO_SECTOR], 1);
        PutLe16(&boot[FAT32_BACKUP_BOOT], 6);
        boot[FAT32_EXT_SIGNATURE] = 0x29;
        std::memcpy(&boot[FAT32_TYPE_TEXT], "FAT32   ", 8);
        return boot;
    }

    bool FsInfoTest(uint64_t s, const uint8_t* sector) {
        if (ReadLe(sector, FSINFO_LEAD_SIGNATURE) != FSINFO_LEAD ||
            ReadLe(sector, FSINFO_STRUCT_SIGNATURE) != FSINFO_STRUCT || sector[BOOT_SIGNATURE] != 0x55 ||
            sector[BOOT_SIGNATURE + 1] != 0xAA || s == 0)
            return false;
        std::vector<uint8_t> bytes;
        const uint64_t ratio = FsInfoSectorRatio(s, bytes);
        if (ratio == 0) return true;
        const uint64_t first = s - ratio;
        if (BackupBootSectorAt(first, ratio, bytes)) return true;
        uint8_t media = 0;
        const uint64_t chunk = std::max<uint64_t>(1, (uint64_t(1) << 20) / bps);
        const uint64_t fat = FindFirstFat(s, first, chunk, bytes, &media);
        if (fat == 0) return true;
        const uint64_t fatSize = FindFatSize(fat, chunk, bytes);
        if (fatSize == 0) return true;
        const uint64_t data = fat + 2 * fatSize;  // cluster 2: the root folder, as every formatter puts it
        const uint64_t spc = RootFolderSectorsPerCluster(data);
        if (spc == 0) return true;
        // The size: every cluster the FAT can chain, within the disk.
        const uint64_t clusters = std::min(fatSize * bps / 4 - 2, (diskSectors - data) / spc);
        const uint64_t count = data - first + clusters * spc;
        if (clusters < FAT32_MIN_CLUSTERS || BelowMinimum(count) || count > UINT32_MAX) return true;
        // The FAT's last sector (of the volume's own size) may chain up to a sector's worth of clusters more than the
        // volume holds.
        std::vector<uint8_t> boot = RebuiltFat32Boot(spc, fat - first, media, count, fatSize);
        ListRebuilt(FS_FAT32, first, count, boot, CheckFat32BootSector, (ratio * bps / 4 - 1) * spc);
        return true;
    }

    // The first sector of a FAT12/16 FAT at s, outside every volume listed (its boot sector is gone): the volume is
    // rebuilt from its second FAT, which begins with the same sector, and its fixed root folder after them, whose
    // folders' "." entries give the root's length and the cluster size. Its start is the 1 MiB boundary the FAT
    // follows within FAT16_MAX_RESERVED sectors, else the sector before the FAT. True when a volume was so listed:
    // an exFAT FAT's head is shaped alike, and is left to its own test otherwise.
    bool Fat16HeadTest(uint64_t s, const uint8_t* sector) {
        if (sector[0] < 0xF0 || sector[1] != 0xFF || sector[2] != 0xFF) return false;
        // FAT32's head (0FFFFFF8, 0FFFFFFF) is no FAT12 one.
        if (sector[3] == 0x0F && sector[7] == 0x0F && sector[4] == 0xFF) return false;
        if (s == 0 || Inside(s)) return false;
        std::vector<uint8_t> head(sector, sector + bps), bytes;
        const uint64_t maxFat = std::max<uint64_t>(1, FAT16_MAX_FAT_BYTES / bps);
        if (!ReadProbeSectors(s + 1, std::min(maxFat, diskSectors - std::min(diskSectors, s + 1)), bytes)) return false;
        uint64_t f = 0;
        for (uint64_t j = 0; j + 1 <= bytes.size() / bps && f == 0; ++j)
            if (std::memcmp(bytes.data() + j * bps, head.data(), bps) == 0) f = j + 1;
        if (f == 0) return false;
        // The width the FAT's length gives: a head alone is no guide (cluster 2's end mark in FAT12, a volume not
        // shut down cleanly in FAT16).
        const unsigned width = Fat1216WidthOf(head.data(), f, bps);
        const uint64_t root = s + 2 * f;
        const uint64_t maxRoot = std::max<uint64_t>(1, FAT16_MAX_ROOT_BYTES / bps);
        std::vector<uint8_t> rootBytes;
        if (!ReadProbeSectors(root, std::min(maxRoot, diskSectors - std::min(diskSectors, root)), rootBytes))
            return false;
        // The root's folders (their first clusters), a few.
        std::vector<uint32_t> folders;
        for (size_t i = 0; i + FAT_DIR_ENTRY_BYTES <= rootBytes.size() && rootBytes[i] != 0 && folders.size() < 4;
             i += FAT_DIR_ENTRY_BYTES) {
            const uint8_t* e = rootBytes.data() + i;
            const uint32_t c = Le16(e + DIR_CLUSTER_LOW);
            if (e[0] != FAT_DELETED_MARK && e[DIR_ATTRIBUTES] != FAT_ATTR_LONG_NAME &&
                (e[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) && c >= 2)
                folders.push_back(c);
        }
        if (folders.empty()) return false;
        // The root's length (whole sectors, 16 entries each at 512 bytes) and the cluster size that put every one
        // of those folders' "." entry (naming itself, ".." naming the root) where it is.
        std::vector<uint8_t> dot;
        uint64_t rootSectors = 0, spc = 0;
        for (uint64_t r = 1; r <= maxRoot && spc == 0; ++r)
            for (uint64_t t = 1; t <= 128 && spc == 0; t *= 2) {
                bool all = true;
                for (const uint32_t c : folders) {
                    const uint64_t at = root + r + (c - 2) * t;
                    if (at >= diskSectors || !ReadProbeSectors(at, 1, dot) ||
                        std::memcmp(dot.data(), ".          ", 11) != 0 || Le16(dot.data() + DIR_CLUSTER_LOW) != c ||
                        std::memcmp(dot.data() + FAT_DIR_ENTRY_BYTES, "..         ", 11) != 0 ||
                        Le16(dot.data() + FAT_DIR_ENTRY_BYTES + DIR_CLUSTER_LOW) != 0) {
                        all = false;
                        break;
                    }
                }
                if (all) {
                    rootSectors = r;
                    spc = t;
                }
                if (probeBudget == 0) return false;
            }
        if (spc == 0) return false;
        const uint64_t boundary = (s / mib) * mib;
        const uint64_t first = s - boundary <= FAT16_MAX_RESERVED && boundary < s ? boundary : s - 1;
        const uint64_t data = root + rootSectors;
        uint64_t clusters = std::min<uint64_t>(f * bps * 8 / width - 2, (diskSectors - data) / spc);
        clusters = std::min<uint64_t>(clusters, width == 12 ? 4084 : 65524);
        if (width == 16 && clusters < 4085) return false;
        const uint64_t count = data - first + clusters * spc;
        if (BelowMinimum(count)) return false;
        std::vector<uint8_t> boot(std::max<size_t>(bps, BOOT_SECTOR_BYTES), 0);
        PutFatBootHead(boot.data(), 0x3C, uint16_t(bps), uint8_t(spc), uint16_t(s - first), 2);
        PutLe16(&boot[BPB_ROOT_ENTRIES], uint16_t(rootSectors * bps / FAT_DIR_ENTRY_BYTES));
        if (count <= 0xFFFF)
            PutLe16(&boot[BPB_TOTAL_SECTORS_16], uint16_t(count));
        else
            PutLe32(&boot[BPB_TOTAL_SECTORS_32], uint32_t(count));
        boot[BPB_MEDIA] = sector[0];
        PutLe16(&boot[BPB_FAT_SIZE_16], uint16_t(f));
        boot[FAT16_EXT_SIGNATURE] = 0x29;
        // The FAT's last sector may number up to a sector's worth of clusters more than the volume holds.
        const size_t before = list.size();
        ListRebuilt(FS_FAT16, first, count, boot, CheckFat16BootSector, bps * 8 / width * spc);
        return list.size() != before;
    }

    // The first sector of an exFAT FAT at s, outside every volume listed: the volume is rebuilt from the root folder
    // found past it. True when s holds one (rebuilt or not).
    bool ExfatFatTest(uint64_t s, const uint8_t* sector) {
        if (Le32(sector) != EXFAT_FAT_MEDIA || Le32(sector + 4) != EXFAT_FAT_END) return false;
        if (s < EXFAT_BOOT_REGION || Inside(s)) return true;
        tableReads = 0;
        uint32_t roots = 0;
        std::vector<uint8_t> bytes;
        // The FAT's head, for the chains of the tables the root names. A FAT shorter than that runs into its own
        // zeros or the heap, past every chain that matters.
        if (!ReadProbeSectors(s, std::min<uint64_t>(std::max<uint64_t>(1, EXFAT_FAT_HEAD_BYTES / bps), diskSectors - s),
                              bytes))
            return true;
        std::vector<uint32_t> fat(bytes.size() / 4);
        for (size_t i = 0; i < fat.size(); ++i) fat[i] = Le32(bytes.data() + 4 * i);
        // The root folder lies past the FAT: its first sector is the first one that holds the root's entries and
        // places the tables they name.
        const uint64_t limit = std::min(diskSectors, s + std::max<uint64_t>(1, EXFAT_ROOT_SEARCH_BYTES / bps));
        for (uint64_t at = s + 1; at < limit; at += mib) {
            if (!ctx.KeepScanning()) {
                stopped = true;
                return true;
            }
            const uint64_t n = std::min(mib, limit - at);
            if (!ReadProbeSectors(at, n, bytes)) return true;
            for (uint64_t k = 0; k < n; ++k) {
                ExfatRootTables tables;
                if (!ExfatRootStart(bytes.data() + k * bps, bps, &tables)) continue;
                if (PlaceExfat(s, at + k, tables, fat) || ++roots >= EXFAT_MAX_ROOT_STARTS) return true;
            }
        }
        return true;
    }

    // The exFAT volume whose FAT starts at fatStart and whose root folder starts at root, when a cluster size and a
    // root cluster (a chain the FAT starts that is not one of the tables') put the up-case table where its checksum
    // holds and the allocation bitmap where it marks the three in use. Chains of the tables in the FAT must be as
    // long as their sizes take. True when the volume is so placed, listed or not.
    bool PlaceExfat(uint64_t fatStart, uint64_t root, const ExfatRootTables& t, const std::vector<uint32_t>& fat) {
        constexpr uint32_t MAX_ROOT_CANDIDATES = 64;
        const uint64_t least = (t.bitmapBytes - 1) * 8 + 1;  // clusters the bitmap counts, at least
        const uint64_t fatSectorsLeast = ((least + 2) * 4 + bps - 1) / bps;
        const uint64_t bitmapChain = ExfatChainLength(fat, t.bitmap), upcaseChain = ExfatChainLength(fat, t.upcase);
        std::vector<bool> chained(fat.size());
        for (size_t c = EXFAT_FIRST_CLUSTER; c < fat.size(); ++c)
            if (fat[c] >= EXFAT_FIRST_CLUSTER && fat[c] < fat.size()) chained[fat[c]] = true;
        uint32_t candidates = 0;
        for (uint32_t r = EXFAT_FIRST_CLUSTER; r < fat.size() && candidates < MAX_ROOT_CANDIDATES; ++r) {
            if (fat[r] == 0 || fat[r] == EXFAT_FAT_BAD || chained[r] || r == t.bitmap || r == t.upcase) continue;
            ++candidates;
            for (uint64_t spc = 1; spc * bps <= EXFAT_MAX_CLUSTER_BYTES; spc *= 2) {
                const uint64_t clusterBytes = spc * bps;
                if ((bitmapChain && bitmapChain != (t.bitmapBytes + clusterBytes - 1) / clusterBytes) ||
                    (upcaseChain && upcaseChain != (t.upcaseBytes + clusterBytes - 1) / clusterBytes))
                    continue;
                const uint64_t back = (r - EXFAT_FIRST_CLUSTER) * spc;
                if (back > root || root - back <= fatStart || root - back - fatStart < fatSectorsLeast) continue;
                const uint64_t heap = root - back;
                if (!ExfatTablesAt(heap, spc, r, t)) continue;
                ListExfat(fatStart, heap, spc, r, t);
                return true;
            }
        }
        return false;
    }

    bool ExfatTablesAt(uint64_t heap, uint64_t spc, uint32_t root, const ExfatRootTables& t) {
        if (++tableReads > EXFAT_MAX_TABLE_READS) return false;
        std::vector<uint8_t> bytes;
        uint64_t at = 0;
        if (!CheckedMul(uint64_t(t.upcase) - EXFAT_FIRST_CLUSTER, spc, &at) || !CheckedAdd(at, heap, &at) ||
            !ReadProbeSectors(at, (t.upcaseBytes + bps - 1) / bps, bytes) ||
            ExfatTableChecksum(bytes.data(), t.upcaseBytes) != t.upcaseChecksum)
            return false;
        if (!CheckedMul(uint64_t(t.bitmap) - EXFAT_FIRST_CLUSTER, spc, &at) || !CheckedAdd(at, heap, &at) ||
            !ReadProbeSectors(at, 1, bytes))
            return false;
        for (const uint64_t c : {uint64_t(t.bitmap), uint64_t(t.upcase), uint64_t(root)}) {
            const uint64_t bit = c - EXFAT_FIRST_CLUSTER;
            if (bit < uint64_t(bps) * 8 && !(bytes[bit / 8] & (1u << (bit % 8)))) return false;
        }
        return true;
    }

    // Lists the exFAT volume placed by its FAT, heap, cluster size and root cluster. Its start is what is left of its
    // boot region before the FAT (the checksum sector and its backup's, 12 sectors on, after a reserved sector),
    // else the 1 MiB formatters put before the FAT; never inside a volume listed already, but for the rounded-up tail
    // of one whose size was taken from its FAT or bitmap.
    void ListExfat(uint64_t fatStart, uint64_t heap, uint64_t spc, uint32_t root, const ExfatRootTables& t) {
        // A volume listed before it ends here at the latest; one whose size may overshoot, at its least end.
        uint64_t low = 0, high = diskSectors;
        for (size_t i = 0; i < list.size(); ++i) {
            const uint64_t first = list[i].partition.firstSector;
            uint64_t last = first + list[i].partition.sectorCount;
            for (const auto& [index, slack] : slacks)
                if (index == i) last -= std::min(slack, last - first);
            if (last <= fatStart) low = std::max(low, last);
            if (first > heap) high = std::min(high, first);
        }
        if (fatStart - low < EXFAT_BOOT_REGION) return;
        uint64_t first = fatStart - std::min(fatStart - low, mib);
        const uint64_t from = fatStart - std::min(fatStart - low, std::max<uint64_t>(1, EXFAT_BOOT_SEARCH_BYTES / bps));
        std::vector<uint8_t> bytes;
        if (ReadProbeSectors(from, fatStart - from, bytes)) {
            auto at = [&](uint64_t sector) { return bytes.data() + (sector - from) * bps; };
            for (uint64_t v = fatStart - EXFAT_BOOT_REGION + 1; v-- > from;) {
                const uint8_t* sum = at(v + EXFAT_CHECKSUM_SECTOR);
                if (ExfatChecksumSector(sum, bps) &&
                    std::memcmp(sum, at(v + EXFAT_BOOT_REGION / 2 + EXFAT_CHECKSUM_SECTOR), bps) == 0 &&
                    std::memcmp(sum, at(v + EXFAT_CHECKSUM_SECTOR - 1), bps) != 0) {
                    first = v;
                    break;
                }
            }
        }
        // The clusters the bitmap counts (a whole number of bytes: up to 7 past the last), within the FAT, the disk
        // and the volume listed after it; a volume that runs further than that rounding is passed over.
        const uint64_t least = (t.bitmapBytes - 1) * 8 + 1;
        uint64_t clusters = std::min<uint64_t>(t.bitmapBytes * 8, EXFAT_MAX_CLUSTERS);
        clusters = std::min(clusters, (heap - fatStart) * bps / 4 - 2);
        clusters = std::min(clusters, (high - heap) / spc);
        if (clusters < least || clusters <= root) return;
        const uint64_t count = heap - first + clusters * spc;
        if (BelowMinimum(count)) return;
        if (fatStart - first > UINT32_MAX || heap - fatStart > UINT32_MAX || heap - first > UINT32_MAX) return;
        std::vector<uint8_t> boot(std::max<size_t>(bps, BOOT_SECTOR_BYTES), 0);
        boot[0] = 0xEB;
        boot[1] = 0x76;
        boot[2] = 0x90;
        std::memcpy(&boot[3], "EXFAT   ", 8);
        PutLe64(&boot[EXFAT_PARTITION_OFFSET], first);
        PutLe64(&boot[EXFAT_VOLUME_LENGTH], count);
        PutLe32(&boot[EXFAT_FAT_OFFSET], uint32_t(fatStart - first));
        PutLe32(&boot[EXFAT_FAT_LENGTH], uint32_t(heap - fatStart));
        PutLe32(&boot[EXFAT_HEAP_OFFSET], uint32_t(heap - first));
        PutLe32(&boot[EXFAT_CLUSTER_COUNT], uint32_t(clusters));
        PutLe32(&boot[EXFAT_ROOT_CLUSTER], root);
        PutLe16(&boot[EXFAT_REVISION], 0x0100);
        boot[EXFAT_BYTES_PER_SECTOR_SHIFT] = uint8_t(std::countr_zero(bps));
        boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT] = uint8_t(std::countr_zero(spc));
        boot[EXFAT_NUMBER_OF_FATS] = 1;
        boot[EXFAT_PERCENT_IN_USE] = 0x80;
        ListRebuilt(FS_EXFAT, first, count, boot, CheckExfatBootSector, 7 * spc);  // the bitmap's last byte
    }

    // Reads and examines sectors [e0, e1) (reading further sectors for a record that starts at the last).
    void Window(uint64_t e0, uint64_t e1) {
        if (!ctx.KeepScanning()) {
            stopped = true;
            return;
        }
        uint64_t readEnd = std::min(e1 + recordTail, diskSectors);
        uint64_t position = 0;
        if (!CheckedMul(e0, bps, &position) || SeekDevice(device, position) == SEEK_FAILED) {
            stopped = true;  // a failed seek ends the sweep
            return;
        }
        bufferFirst = e0;
        bufferSectors = readEnd - e0;
        uint32_t got = 0;
        const uint32_t length = uint32_t(bufferSectors * bps);
        if (ReadDeviceSectors(buffer.data(), length, &got, position, device) == 0 || got != length) {
            bufferSectors = 0;
            return;  // an unreadable window is passed over
        }
        for (uint64_t s = e0; s < e1; ++s) {
            ctx.g_unitsLeft = end - s;
            ctx.g_foundCount = n;
            if (ctx.g_scanState.load() != WORKER_RUNNING) {
                stopped = true;
                return;
            }
            const uint8_t* sector = buffer.data() + (s - e0) * bps;
            if (!BootTest(s, sector) && !FsInfoTest(s, sector) && !Fat16HeadTest(s, sector) && !ExfatFatTest(s, sector))
                MftTest(s);
        }
    }

    void Run() {
        // Both window series in ascending order, merged; a sector two windows share is examined once.
        uint64_t i = perCylinder ? (start / spc) * perCylinder : 0;
        uint64_t m = start / mib;
        uint64_t examinedUpTo = start;
        while (!stopped) {
            const uint64_t cs = perCylinder ? CylinderWindowStart(i) : UINT64_MAX;
            const uint64_t ms = MibWindowStart(m);
            uint64_t ws = 0, length = 0;
            uint64_t boundary = UINT64_MAX;  // the 1 MiB boundary of this window
            if (cs <= ms) {
                ws = cs;
                length = cylinderWindow;
                ++i;
            } else {
                ws = ms;
                length = mibWindow;
                boundary = m * mib;
                ++m;
            }
            if (ws >= end) break;
            const uint64_t e0 = std::max(ws, examinedUpTo);
            const uint64_t e1 = std::min(ws + length - 2, end);
            if (e0 < e1) {
                examinedUpTo = e1;
                Window(e0, e1);
            }
            if (boundary != UINT64_MAX) ProbeClusterTwo(boundary);
        }
    }
};

}  // namespace

uint64_t TrueVolumeStart(const DeviceRecord& device, uint8_t fsType, uint64_t s, const uint8_t* bootSector,
                         uint64_t sectorCount) {
    if (!device.Valid() || !bootSector || device.BytesPerSector() < BOOT_SECTOR_BYTES) return s;
    uint64_t distance = 0;
    switch (fsType) {
        case FS_NTFS:
            distance = Le64(bootSector + NTFS_TOTAL_SECTORS);
            if (distance == 0) distance = sectorCount;
            break;
        case FS_FAT32:
            distance = Le16(bootSector + FAT32_BACKUP_BOOT);
            break;
        case FS_EXFAT:
            distance = EXFAT_BACKUP_DISTANCE;
            break;
        default:
            return s;
    }
    if (StructuresAt(device, fsType, s, bootSector)) return s;
    if (distance != 0 && distance < s && StructuresAt(device, fsType, s - distance, bootSector)) return s - distance;
    return s;
}

void ListFoundPartition(uint32_t& count, const PartitionList& list, size_t first,
                        const std::function<void(const FoundPartitionRow&)>& listRow) {
    for (size_t k = first; k < list.size(); ++k) {
        const DriveRecord& drive = list[k];
        const char* format = "FAT32 %d";
        FatLayout fat;
        if (drive.partition.fsType == FS_NTFS)
            format = "NTFS %d";
        else if (drive.partition.fsType == FS_EXFAT)
            format = "EXFAT %d";
        else if (drive.partition.fsType == FS_FAT16)
            // The width the cluster count gives, as the drive list names it.
            format = ParseFatLayout(BootOfParams(drive.bootParams), &fat) == FatLayoutResult::OK && fat.width == 12
                         ? "FAT12 %d"
                         : "FAT16 %d";
        char label[32];
        std::snprintf(label, sizeof label, format, int(count));
        FoundPartitionRow row;
        row.label = label;
        const uint32_t bps = drive.device.BytesPerSector();
        row.sizeBytes = SaturatingMul(drive.partition.sectorCount, bps);
        row.sizeText = SizeText(row.sizeBytes);
        row.describe = "Start " + SizeText(SaturatingMul(drive.partition.firstSector, bps));
        row.drive = drive;
        ++count;
        if (listRow) listRow(row);
    }
}

int32_t SearchPartitions(ScanContext& ctx, const DriveRecord& disk, const PartitionSearchHooks& hooks,
                         PartitionList* found) {
    const DeviceRecord& device = disk.device;
    if (ctx.g_scanMode != SCAN_MODE_DRIVE || !device.Valid()) return -1;
    const uint32_t bps = device.BytesPerSector();
    if (bps < BOOT_SECTOR_BYTES || bps > UINT16_MAX || bps % BOOT_SECTOR_BYTES != 0) return -1;
    // The device's real end bounds the sweep, whatever size the record states.
    const uint64_t bytes = device.size ? std::min(device.size, device.handle->Size()) : device.handle->Size();
    const uint64_t diskSectors = bytes / bps;

    uint64_t start = 0, end = diskSectors;
    if (diskSectors != 0 && hooks.askRange) {
        ScanRangeOptions range;
        if (hooks.askRange(diskSectors, bps, &range)) {
            // The dialog's end sector is the last one it includes.
            start = std::min(range.firstSector, diskSectors);
            end = range.endSector >= diskSectors ? diskSectors : range.endSector + 1;
            if (end < start) end = start;
        }
    }

    const DiskGeometry& g = device.geometry;
    const uint64_t spc = uint64_t(g.sectorsPerTrack) * g.tracksPerCylinder;
    // The floor is two cylinders of 512-byte sectors, in bytes: counted in the disk's own sectors, a disk of
    // 4,096-byte sectors under 131.6 MB (two cylinders of those) would never be searched.
    if (spc == 0 || (g.cylinders < 2 && bytes / BOOT_SECTOR_BYTES < 2 * spc)) return -1;

    PartitionList list;
    Sweep sweep(ctx, device, hooks, list);
    sweep.bps = bps;
    sweep.diskSectors = diskSectors;
    sweep.start = start;
    sweep.end = end;
    sweep.spc = spc;
    sweep.third = spc / 3;
    sweep.cylinderWindow = sweep.third <= MAX_CYLINDER_WINDOW ? sweep.third / 2 : MAX_CYLINDER_WINDOW;
    // Windows too short to hold a record are left out; the 1 MiB windows still cover such a disk.
    if (sweep.cylinderWindow >= 3) sweep.perCylinder = 3 * sweep.third < spc ? 4 : 3;
    sweep.mib = std::max<uint64_t>(1, (uint64_t(1) << 20) / bps);
    sweep.mibWindow = std::max<uint64_t>(MIB_WINDOW_MIN_SECTORS, MIB_WINDOW_BYTES / bps);
    sweep.recordTail = std::max<uint64_t>(2, MAX_MFT_RECORD_BYTES / bps - 1);
    sweep.buffer.resize((std::max(sweep.cylinderWindow, sweep.mibWindow) + sweep.recordTail) * bps);
    sweep.tried.fill(UINT64_MAX);
    sweep.probeBudget = diskSectors + PROBE_BUDGET_BYTES / bps;

    ctx.g_unitCount = end - start;
    ctx.g_unitsLeft = end - start;
    ctx.g_foundCount = 0;

    WalkPartitionTable(list, 0, {}, device);
    if (hooks.listRow)
        ListFoundPartition(sweep.n, list, 0, hooks.listRow);
    else
        sweep.n = uint32_t(list.size());
    ctx.g_foundCount = sweep.n;

    if (start < end) sweep.Run();

    ctx.g_unitsLeft = 0;
    ctx.g_foundCount = sweep.n;
    if (found) *found = list;
    return int32_t(sweep.n);
}
