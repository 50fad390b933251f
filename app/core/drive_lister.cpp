#include "app/core/drive_lister.h"

#include "engine/drives/drive_enumeration.h"

int EnumeratingDriveLister::ListDrives(ScanContext& ctx, std::vector<DriveRow>* rows) {
    DriveEnumeration found = EnumerateDrives(ctx);
    sourceText_.clear();
    if (found.noReadAccess)
        sourceText_ =
            "This computer's disks cannot be read without root: start Kavro as root, or name disk images "
            "in KAVRO_DISK_IMAGES";
    rows->clear();
    for (DriveListRow& r : found.rows) {
        DriveRow row;
        row.label = std::move(r.label);
        row.sizeText = std::move(r.sizeText);
        row.describe = std::move(r.describe);
        row.drive = std::move(r.drive);
        row.deviceIndex = r.deviceIndex;
        row.sizeBytes = r.sizeBytes;
        rows->push_back(std::move(row));
    }
    return 0;
}
