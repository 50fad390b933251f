#include "engine/drives/drive_enumeration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "engine/conversions.h"
#include "engine/drives/slot_boot_sectors.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/boot_sector.h"
#include "engine/validators/boot_sectors.h"
#include "engine/volume/volume_state.h"
#include "platform/blkid_probe.h"
#include "platform/bytes.h"
#include "platform/partition_table.h"

namespace {

bool IsFullScan(const ScanContext& ctx) {
    return ctx.g_scanMode == SCAN_MODE_DRIVE && ctx.g_scanSubmode == SUBMODE_FULL_SCAN;
}

std::string Format(const char* format, int value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string SizeText(uint64_t bytes) {
    std::string text;
    if (FormatSizeText(&text, bytes, DRIVE_SIZE_TEXT_LIMIT) != 0) text.clear();
    return text;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return CheckedMul(a, b, &r) ? r : UINT64_MAX;
}

// The row of a whole disk (rec, opened from disk): its label and size, and the whole disk as the drive to scan.
DriveListRow DiskRow(const CatalogDisk& disk, const DeviceRecord& rec) {
    DriveListRow row;
    row.label = Format("Hard drive %d", int(disk.number));
    row.sizeBytes = rec.size;
    row.sizeText = SizeText(rec.size);
    row.drive.device = rec;
    row.drive.partition.fsType = FS_WHOLE_DISK;
    row.drive.partition.sectorCount = rec.size / rec.BytesPerSector();
    PutLe16(row.drive.bootParams.data(), uint16_t(rec.BytesPerSector()));
    return row;
}

// A device the enumeration can use: open, with a sector size that can hold a boot sector, and not empty. The
// geometry of a Linux device is synthesised (255 heads x 63 sectors), so its cylinder count says nothing and a
// volume smaller than one such cylinder is still listed.
bool Usable(const DeviceRecord& d) {
    return d.Valid() && d.BytesPerSector() >= 512 && d.size >= d.BytesPerSector();
}

std::string SectorsText(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " sector" : " sectors");
}

// A partition the drive list cannot offer, named by its place on its disk.
std::string PartitionName(const CatalogVolume& v) {
    return (v.unconfirmed || v.dataType ? "GPT entry " : "partition ") + std::to_string(v.partitionNumber) +
           " of Hard drive " + std::to_string(v.diskNumber);
}

// A partition of the table that no boot sector proves: not listed, and said so.
std::string UnusedEntryLine(const CatalogVolume& v) {
    const uint64_t last = v.sectorCount ? v.firstSector + v.sectorCount - 1 : v.firstSector;
    return PartitionName(v) + " (sectors " + std::to_string(v.firstSector) + " to " + std::to_string(last) +
           ") is not listed: no boot sector at its start proves a volume there; Recover Partition can look for it.";
}

// True when the first sector of the volume holds a boot sector of a file system Kavro reads, or (when probe is
// set) libblkid names a file system there: what proves a GPT entry that libblkid passed over.
bool ProvenVolume(const Device& device, bool probe) {
    const uint32_t bps = device.SectorSize();
    std::vector<uint8_t> first(bps);
    if (bps >= 512 && device.ReadExact(first.data(), bps, 0) && LooksLikeFileSystemBootSector(first.data()))
        return true;
    return probe && ProbeFileSystem(device, bps).has_value();
}

// libblkid probes of GPT entries that libblkid passed over, per disk: a table of up to 16,384 entries whose CRCs
// were made over whatever bytes follow its header would otherwise cost a probe of each (tens of seconds). The
// entries past this many are proven by Kavro's own boot-sector tests alone.
constexpr uint32_t MAX_PROBED_ENTRIES = 128;
// A disk's partitions that cannot be used are named one line each up to this many of a kind; more are said in one
// line that counts them.
constexpr size_t MAX_ENTRY_LINES = 4;

// The partitions of one disk that cannot be used, of one kind: each named, or, past MAX_ENTRY_LINES, counted.
struct UnusableEntries {
    std::vector<std::string> lines;
    uint64_t count = 0;
    uint32_t firstNumber = 0, lastNumber = 0;
    void Add(const CatalogVolume& v, std::string line) {
        if (count++ == 0) firstNumber = v.partitionNumber;
        lastNumber = v.partitionNumber;
        if (lines.size() <= MAX_ENTRY_LINES) lines.push_back(std::move(line));
    }
};

// The lines of a disk's unusable partitions of one kind; summary(count, first, last) is the one line said for more
// than MAX_ENTRY_LINES of them.
template <class Summary>
void PutEntryLines(const UnusableEntries& entries, Summary&& summary, std::vector<std::string>* out) {
    if (entries.count <= MAX_ENTRY_LINES) {
        out->insert(out->end(), entries.lines.begin(), entries.lines.end());
        return;
    }
    out->push_back(summary(std::to_string(entries.count), std::to_string(entries.firstNumber),
                           std::to_string(entries.lastNumber)));
}

// Forgets everything the previous enumeration opened and stored. Devices are shared, so a descriptor held by
// two slots (a disk and FOUND_SLOT) closes once, when its last holder lets go.
void ReleaseSlots(ScanContext& ctx) {
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        ctx.g_devices[size_t(slot)] = DeviceRecord{};
        ctx.g_partitions[size_t(slot)].reset();
        ctx.g_bootSectors[size_t(slot)].reset();
    }
}

}  // namespace

int32_t AddVolumeToDriveList(ScanContext& ctx, int slot, std::vector<DriveListRow>* rows) {
    if (slot < FIRST_LETTER_SLOT || slot > LAST_LETTER_SLOT || !rows) return -1;
    const DeviceRecord& device = ctx.g_devices[size_t(slot)];
    if (!Usable(device)) return -1;
    const uint32_t deviceBps = device.BytesPerSector();
    const bool fullScan = IsFullScan(ctx);

    uint64_t total = 0;
    int32_t type = ClassifyBootSector(ctx, slot, &total);
    // A volume Kavro cannot read as NTFS, FAT32 or exFAT is named by what libblkid finds in it, once.
    std::string foreignFs;
    bool probed = false;
    const auto probeForeign = [&] {
        if (!probed) foreignFs = ForeignFileSystemName(*device.handle, deviceBps);
        probed = true;
        return !foreignFs.empty();
    };
    if (type == BOOT_CLASS_UNKNOWN) {
        if (!fullScan && !probeForeign()) return -1;
        type = FS_RAW;
        total = device.size / deviceBps;
    }
    if (type == BOOT_CLASS_MBR) return 0;  // a disk's partition table, not a volume

    uint8_t head[8] = {};
    head[4] = uint8_t(type);
    if (StorePartitionEntry(ctx, slot, head, 0, total) != 0) return 0;
    PartitionEntry& part = *ctx.g_partitions[size_t(slot)];
    const auto hasCopy = [&] { return ctx.g_bootSectors[size_t(slot)].has_value(); };
    const char letter = char('A' + slot);

    std::string label;
    uint64_t sizeBytes = 0;
    bool raw = false;
    int32_t bootClass = BOOT_CLASS_UNKNOWN;
    switch (part.fsType) {
        case 0x07:
        case 0x17:
            part.fsType = FS_NTFS;
            raw = !hasCopy() && LoadNtfsBootSector(ctx, slot, 0) != 0;
            label = std::string(1, letter) + ":(NTFS)";
            bootClass = BOOT_CLASS_NTFS;
            break;
        case 0x0B:
        case 0x0C:
        case 0x1B:
        case 0x1C:
            part.fsType = FS_FAT32;
            raw = !hasCopy() && LoadFat32BootSector(ctx, slot, 0) != 0;
            label = std::string(1, letter) + ":(FAT32)";
            bootClass = BOOT_CLASS_FAT32;
            break;
        case FS_EXFAT:
            raw = !hasCopy() && LoadExfatBootSector(ctx, slot, 0) != 0;
            label = std::string(1, letter) + ":(ExFat)";
            bootClass = BOOT_CLASS_EXFAT;
            break;
        case 0x04:
        case 0x06:
        case 0x0E: {
            // FAT12 and FAT16 share the type; the label names the width the cluster count gives.
            part.fsType = FS_FAT16;
            raw = !hasCopy() && LoadFat16BootSector(ctx, slot, 0) != 0;
            FatLayout fat;
            if (!raw)
                raw = ParseFatLayout(std::span<const uint8_t>(ctx.g_bootSectors[size_t(slot)]->data(), 512), &fat) !=
                      FatLayoutResult::OK;
            label = std::string(1, letter) + (fat.width == 12 ? ":(FAT12)" : ":(FAT16)");
            bootClass = BOOT_CLASS_FAT16;
            break;
        }
        case FS_RAW:
            raw = true;
            break;
        default:
            return 0;
    }
    if (raw) {
        // Outside Full Scan only a volume that libblkid names is listed: its row says why it gives nothing.
        if (!probeForeign() && !fullScan) return 0;
        if (!hasCopy() && LoadBlankBootSector(ctx, slot, 0) != 0) return 0;
        part.fsType = FS_RAW;
        label = std::string(1, letter) + ":(" + (foreignFs.empty() ? "RAW" : foreignFs) + ")";
        sizeBytes = device.size;
        WriteLe(ctx.g_bootSectors[size_t(slot)]->data(), BPB_BYTES_PER_SECTOR, uint16_t(deviceBps));
    } else {
        // The size in the file system's own sectors, as its boot sector states them (a volume made with 4 KiB
        // sectors inside an image read in 512-byte sectors still shows its real size).
        uint32_t fsBps = BootSectorBytesPerSector(ctx.g_bootSectors[size_t(slot)]->data(), bootClass);
        if (fsBps == 0) fsBps = deviceBps;
        sizeBytes = SaturatingMul(part.sectorCount, fsBps);
    }

    DriveListRow row;
    row.label = label;
    row.sizeText = SizeText(sizeBytes);
    row.slot = slot;
    row.deviceIndex = uint8_t(slot + 1);
    row.sizeBytes = sizeBytes;
    if (raw) row.foreignFs = foreignFs;
    row.drive.device = device;
    row.drive.partition = part;
    const size_t paramsAt = part.fsType == FS_EXFAT ? EXFAT_PARAMS_OFFSET : NTFS_FAT_PARAMS_OFFSET;
    std::memcpy(row.drive.bootParams.data(), ctx.g_bootSectors[size_t(slot)]->data() + paramsAt, BOOT_PARAMS_BYTES);
    rows->push_back(std::move(row));
    return 0;
}

std::string ImageEndsLine(uint64_t missingSectors, const std::string& volume) {
    return "the image ends " + SectorsText(missingSectors) + " before the end of " + volume;
}

std::string ForeignFileSystemName(const Device& device, uint32_t bytesPerSector) {
    const std::optional<FoundFileSystem> found = ProbeFileSystem(device, bytesPerSector);
    if (!found) return {};
    if (found->type == "vfat") return found->version == "FAT12" || found->version == "FAT16" ? found->version : "";
    if (found->type == "ntfs" || found->type == "exfat") return {};
    return found->type;
}

DeviceRecord DeviceRecordOf(const std::shared_ptr<const Device>& device, uint32_t kind, uint32_t diskNumber,
                            std::string path) {
    DeviceRecord rec;
    if (!device) return rec;
    rec.handle = device;
    rec.kind = kind;
    rec.size = device->Size();
    rec.geometry = device->Geometry();
    rec.geometry.bytesPerSector = device->SectorSize();
    rec.sectorsPerRead = DEFAULT_SECTORS_PER_READ;
    rec.diskNumber = diskNumber;
    rec.path = std::move(path);
    return rec;
}

namespace {

// The disks themselves (Full Scan and Recover Partition), each in the next disk slot.
void ListDisks(ScanContext& ctx, const DeviceCatalog& catalog, std::vector<DriveListRow>* rows) {
    // A disk that could not be opened is not in the catalog at all: Linux disk names are not dense, so one
    // missing disk must not end the list.
    int nextSlot = FIRST_DISK_SLOT;
    for (const CatalogDisk& disk : catalog.disks) {
        if (nextSlot >= SLOT_COUNT) break;  // all 28 disk slots taken
        DeviceRecord rec = DeviceRecordOf(disk.device, DEVICE_DISK, disk.number, disk.path);
        if (!Usable(rec)) continue;
        const int slot = nextSlot++;
        ctx.g_devices[size_t(slot)] = rec;

        DriveListRow row = DiskRow(disk, rec);
        row.describe = row.label;
        row.slot = slot;
        row.deviceIndex = uint8_t(slot + 1);
        row.wholeDisk = true;
        rows->push_back(std::move(row));
    }
}

// The images the catalog refused, named in every mode with the reason, after everything it lists.
void ListRefusedImages(const DeviceCatalog& catalog, std::vector<DriveListRow>* rows) {
    for (const RefusedImage& image : catalog.refused) {
        DriveListRow row;
        const size_t slash = image.path.find_last_of('/');
        row.label = slash == std::string::npos ? image.path : image.path.substr(slash + 1);
        row.sizeBytes = image.size;
        row.sizeText = SizeText(image.size);
        row.unreadable = image.why;
        rows->push_back(std::move(row));
    }
}

}  // namespace

DriveEnumeration EnumerateDrives(ScanContext& ctx, const DeviceCatalog& catalog) {
    DriveEnumeration result;
    result.noReadAccess = catalog.noReadAccess;
    result.errors = catalog.errors;
    ReleaseSlots(ctx);
    ResetVolume(ctx);

    const bool driveMode = ctx.g_scanMode == SCAN_MODE_DRIVE;
    const bool listDisks =
        driveMode && (ctx.g_scanSubmode == SUBMODE_FULL_SCAN || ctx.g_scanSubmode == SUBMODE_RECOVER_PARTITION);
    const bool listVolumes = !(driveMode && ctx.g_scanSubmode == SUBMODE_RECOVER_PARTITION);

    if (listDisks) ListDisks(ctx, catalog, &result.rows);

    // Per disk: its partitions past the image's end, those no boot sector proves (and its libblkid probes of them),
    // and those the image's end cuts short.
    struct Unusable {
        UnusableEntries pastEnd, unproven, cut;
        uint32_t probes = 0;
    };
    std::map<uint32_t, Unusable> unusable;
    if (listDisks) {
        // Full Scan and Recover Partition read the whole disk: Full Scan says beside the disk's row which partition
        // the image's end cuts short, and Recover Partition, which lists no volume, which start after that end.
        for (const CatalogVolume& volume : catalog.volumes) {
            if (!volume.missingSectors || volume.wholeDisk) continue;
            if (Usable(DeviceRecordOf(volume.device, DEVICE_VOLUME, volume.diskNumber, volume.name))) {
                // Recover Partition says it of each partition its search finds.
                if (listVolumes)
                    unusable[volume.diskNumber].cut.Add(volume,
                                                        ImageEndsLine(volume.missingSectors, PartitionName(volume)));
            } else if (!listVolumes) {
                unusable[volume.diskNumber].pastEnd.Add(
                    volume, PartitionName(volume) + " starts after the image's end: none of it can be read");
            }
        }
    }
    // Lines about partitions of a disk that cannot be listed, said beside every row of that disk; and those said
    // beside its whole-disk row only.
    std::vector<std::pair<uint32_t, std::string>> diskLines, wholeDiskLines;

    if (listVolumes) {
        std::vector<uint32_t> disksListed;

        int slot = FIRST_LETTER_SLOT;
        for (const CatalogVolume& volume : catalog.volumes) {
            if (slot > LAST_LETTER_SLOT) {
                disksListed.push_back(volume.diskNumber);  // no letter left after Z: not known to be empty
                continue;
            }
            DeviceRecord rec = DeviceRecordOf(volume.device, DEVICE_VOLUME, volume.diskNumber, volume.name);
            if (!Usable(rec)) {
                if (volume.missingSectors)
                    unusable[volume.diskNumber].pastEnd.Add(
                        volume, PartitionName(volume) + " starts after the image's end: none of it can be read");
                continue;
            }
            if (volume.unconfirmed) {
                Unusable& disk = unusable[volume.diskNumber];
                if (!ProvenVolume(*volume.device, disk.probes < MAX_PROBED_ENTRIES)) {
                    ++disk.probes;
                    disk.unproven.Add(volume, UnusedEntryLine(volume));
                    continue;
                }
                ++disk.probes;
            }
            ctx.g_devices[size_t(slot)] = rec;
            const size_t before = result.rows.size();
            AddVolumeToDriveList(ctx, slot, &result.rows);
            if (result.rows.size() > before) {
                disksListed.push_back(volume.diskNumber);
                if (volume.missingSectors)
                    result.rows.back().warnings.push_back(
                        ImageEndsLine(volume.missingSectors, std::string(1, char('A' + slot)) + ":"));
            } else if (volume.dataType) {
                unusable[volume.diskNumber].unproven.Add(volume, UnusedEntryLine(volume));
            }
            ++slot;
        }
        // Full Scan lists the disks themselves. In Undelete and Unformat a disk none of whose volumes is listed
        // (no partition table and no file system, or only volumes in which nothing is found) would be missing
        // without a word: its row says that no volume was found there.
        if (!listDisks)
            for (const CatalogDisk& disk : catalog.disks) {
                if (std::find(disksListed.begin(), disksListed.end(), disk.number) != disksListed.end()) continue;
                DeviceRecord rec = DeviceRecordOf(disk.device, DEVICE_DISK, disk.number, disk.path);
                if (!Usable(rec)) continue;
                DriveListRow row = DiskRow(disk, rec);
                row.noVolume = true;
                result.rows.push_back(std::move(row));
            }
    }
    for (const auto& [disk, entries] : unusable) {
        std::vector<std::string> lines;
        const std::string drive = "Hard drive " + std::to_string(disk);
        PutEntryLines(
            entries.pastEnd,
            [&](const std::string& n, const std::string& first, const std::string& last) {
                return n + " partitions of " + drive + " (numbers " + first + " to " + last +
                       ") start after the image's end: none of them can be read";
            },
            &lines);
        PutEntryLines(
            entries.unproven,
            [&](const std::string& n, const std::string& first, const std::string& last) {
                return n + " GPT entries of " + drive + " (" + first + " to " + last +
                       ") are not listed: no boot sector at their start proves a volume there; Recover "
                       "Partition can look for them.";
            },
            &lines);
        for (std::string& line : lines) diskLines.emplace_back(disk, std::move(line));
        lines.clear();
        PutEntryLines(
            entries.cut,
            [&](const std::string& n, const std::string& first, const std::string& last) {
                return "the image ends before the end of " + n + " partitions of " + drive + " (numbers " + first +
                       " to " + last + ")";
            },
            &lines);
        for (std::string& line : lines) wholeDiskLines.emplace_back(disk, std::move(line));
    }
    for (DriveListRow& row : result.rows) {
        for (const auto& [disk, line] : diskLines)
            if (row.drive.device.diskNumber == disk) row.warnings.push_back(line);
        for (const auto& [disk, line] : wholeDiskLines)
            if (row.wholeDisk && row.drive.device.diskNumber == disk) row.warnings.push_back(line);
    }
    ListRefusedImages(catalog, &result.rows);
    return result;
}

DriveEnumeration EnumerateDrives(ScanContext& ctx) {
    return EnumerateDrives(ctx, LoadDeviceCatalog());
}
