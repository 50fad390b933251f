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
};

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
