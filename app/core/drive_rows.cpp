/*
 * Turns drive records into the rows of the wizard's drive list and decides when a chosen row's
 * note ends a scan. RowsFromSnapshot rebuilds rows from saved DriveRecords, labelling each by
 * file-system type with two running counters. DriveRowOf converts a row from the drive
 * enumeration, taking its note from DriveRowNote and shortening column 2 when the row scans
 * nothing. NoteEndsScan is then checked against the chosen row, the scan mode and the old file
 * system.
 */
#include "app/core/drive_rows.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "engine/conversions.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/boot_sector.h"

namespace {

// Bytes of count sectors, saturated: the text is only a label, never a size used for reading.
uint64_t SectorBytes(uint64_t count, uint32_t bytesPerSector) {
    uint64_t bytes = 0;
    // On a product past 64 bits the label shows UINT64_MAX instead of a wrapped, misleadingly
    // small size.
    if (__builtin_mul_overflow(count, uint64_t(bytesPerSector), &bytes)) return UINT64_MAX;
    return bytes;
}

std::string Numbered(const char* format, unsigned n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

}  // namespace

std::vector<DriveRow> RowsFromSnapshot(const std::vector<DriveRecord>& snapshot) {
    std::vector<DriveRow> rows;
    // Whole disks and raw partitions share diskCounter, volumes share volumeCounter: a snapshot of
    // disk, NTFS, FAT32, disk is labelled Hard Drive 0, NTFS 0, FAT32 0, Hard Drive 1.
    unsigned diskCounter = 0, volumeCounter = 0;
    for (const DriveRecord& entry : snapshot) {
        DriveRow row;
        row.drive = entry;
        // The rebuilt rows start with their searched flag cleared, whatever the snapshot held.
        row.drive.searched = 0;
        switch (entry.partition.fsType) {
            case FS_WHOLE_DISK:
                row.label = Numbered("Hard Drive %u", diskCounter++);
                break;
            case FS_RAW:
                row.label = Numbered("Raw Partition %u", diskCounter++);
                break;
            case FS_NTFS:
                row.label = Numbered("NTFS %u", volumeCounter++);
                break;
            case FS_FAT32:
            case 0x0C:
                row.label = Numbered("FAT32 %u", volumeCounter++);
                break;
            case FS_EXFAT:
                row.label = Numbered("EXFAT %u", volumeCounter++);
                break;
            case FS_FAT16:
            case 0x04:
            case 0x0E: {
                // FAT12 and FAT16 share their types: the width the cluster count gives names the row.
                std::array<uint8_t, 512> boot{};
                // The saved boot parameters go at their offset in an otherwise zero sector so
                // ParseFatLayout can read them; a layout that fails to parse is labelled FAT16.
                std::memcpy(boot.data() + NTFS_FAT_PARAMS_OFFSET, entry.bootParams.data(), entry.bootParams.size());
                FatLayout layout;
                const bool fat12 = ParseFatLayout(boot, &layout) == FatLayoutResult::OK && layout.width == 12;
                row.label = Numbered(fat12 ? "FAT12 %u" : "FAT16 %u", volumeCounter++);
                break;
            }
            // Other types keep an empty label and leave both counters unchanged, but still get a
            // size and start offset.
            default:
                break;
        }
        uint32_t bps = entry.device.BytesPerSector();
        row.sizeBytes = SectorBytes(entry.partition.sectorCount, bps);
        row.sizeText = FormatSizeText(row.sizeBytes);
        // Column 2 gives the partition's first sector as a byte offset, in the same size text as
        // column 1.
        row.describe = "Partition Start From " + FormatSizeText(SectorBytes(entry.partition.firstSector, bps));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string DriveRowNote(const DriveListRow& row) {
    if (!row.unreadable.empty()) return row.unreadable;
    if (row.noVolume)
        return "No volume was found on " + row.label + ": Recover Partition or Full Scan can look for lost ones.";
    // A foreign file system is only named with a drive letter taken from the slot: slot 2 gives
    // "C:"; a negative slot gives no note.
    if (row.foreignFs.empty() || row.slot < 0) return {};
    return std::string(1, char('A' + row.slot)) + ": holds " + row.foreignFs +
           ", which Kavro does not read: Full Scan finds its files by content.";
}

DriveRow DriveRowOf(DriveListRow r) {
    DriveRow row;
    row.note = DriveRowNote(r);
    row.noVolume = r.noVolume;
    // Each warning goes on its own line, joined with newlines and without a trailing one.
    for (const std::string& line : r.warnings) row.warning += (row.warning.empty() ? "" : "\n") + line;
    row.unreadable = !r.unreadable.empty();
    row.label = std::move(r.label);
    row.sizeText = std::move(r.sizeText);
    row.describe = std::move(r.describe);
    // Column 2 of a row that scans nothing says so in short; the note says why.
    if (row.unreadable)
        row.describe = "Cannot be read";
    else if (r.noVolume)
        row.describe = "No volume found";
    else if (!row.note.empty())
        row.describe = "Not read by Kavro";
    row.drive = std::move(r.drive);
    row.deviceIndex = r.deviceIndex;
    row.sizeBytes = r.sizeBytes;
    return row;
}

bool NoteEndsScan(const DriveRow& row, uint8_t scanMode, uint8_t scanSubmode, uint8_t oldFs) {
    if (row.note.empty()) return false;
    if (row.unreadable) return true;
    // In drive mode only Undelete stops at the note; the other submodes, such as Full Scan, go on
    // and sweep by content.
    if (scanMode == SCAN_MODE_DRIVE) return scanSubmode == SUBMODE_UNDELETE;
    // In Unformat, a disk without a volume or an old file system of 0 stops; a named old file
    // system is rebuilt instead.
    return scanMode == SCAN_MODE_UNFORMAT && (row.noVolume || oldFs == 0);
}
