// The rows of the drive list (wizard step 2) as plain data, and the lister that produces them.
//
// The drive-list page shows what a DriveLister returns; the wizard reads the chosen row back. A row carries both
// forms of its item data: the DriveRecord the drive modes scan, and the device index the unformat mode scans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/scan_context.h"

struct DriveRow {
    std::string label;        // column 0: "Hard drive 0", "C:(NTFS)" ...
    std::string sizeText;     // column 1: FormatSizeText of the size
    std::string describe;     // column 2: "Hard drive 0", "Partition Start From ..." or empty
    DriveRecord drive;        // the row's record (scan mode 4)
    uint8_t deviceIndex = 0;  // slot + 1 of the row's device (the other scan modes)
    uint64_t sizeBytes = 0;
    // Why a scan of this row reads nothing, said in one line when it is chosen (DriveRowNote); empty for a row
    // that Kavro reads.
    std::string note;
    bool noVolume = false;    // the row of a disk on which no volume was found
    bool unreadable = false;  // the row of an image that cannot be read as a disk (its note says why)
    // Lines said beside the row's scan, which goes on (DriveListRow::warnings, one a line): an image that ends
    // before this volume does, a partition of its disk that cannot be used. Empty for most rows.
    std::string warning;
};

struct DriveListRow;

// The one line said about a row that Kavro cannot read as a volume: a file system it does not read ("D: holds
// FAT16, which Kavro does not read: Full Scan finds its files by content."), a disk on which no volume was found
// ("No volume was found on Hard drive 0: Recover Partition or Full Scan can look for lost ones."), or an image that
// cannot be read as a disk ("e.img: the image is shorter than one sector (511 bytes)"). Empty for any other row.
std::string DriveRowNote(const DriveListRow& row);
// The drive list's row as the wizard shows it, with its note; column 2 of a row with a note says "No volume found",
// "Cannot be read" or "Not read by Kavro".
DriveRow DriveRowOf(DriveListRow row);

// Whether the note of the chosen row is all a scan of it can give, so that nothing is scanned: an image that cannot
// be read, in every mode; in Undelete, and in Unformat on a disk without volume or with "Same As Now" (oldFs 0). Full
// Scan sweeps such a volume by content (the note then stands above its results) and Unformat rebuilds the old file
// system the user names.
bool NoteEndsScan(const DriveRow& row, uint8_t scanMode, uint8_t scanSubmode, uint8_t oldFs);

// Fills the slot tables of the context for the context's scan mode and returns one row per listed device, in
// list order. Returns 0, or -1 when the enumeration could not run.
class DriveLister {
  public:
    virtual ~DriveLister() = default;
    virtual int ListDrives(ScanContext& ctx, std::vector<DriveRow>* rows) = 0;
    // A sentence for the window saying which disks the list shows ("Disk images: a.img"), or empty.
    virtual std::string SourceText() const { return {}; }
};

// The rows rebuilt from the snapshot taken when the drive list was left in scan mode 4: labels by file system,
// "Hard Drive %d" and "Raw Partition %d" numbered by one counter, "NTFS %d", "FAT32 %d" and "EXFAT %d" by a
// second, other types unlabelled; searched flags cleared.
std::vector<DriveRow> RowsFromSnapshot(const std::vector<DriveRecord>& snapshot);
