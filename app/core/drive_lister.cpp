/*
 * Runs the drive enumeration over the context, turns each found row into a wizard row, and keeps a
 * note for the window when no disk could be read.
 */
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
    for (DriveListRow& r : found.rows) rows->push_back(DriveRowOf(std::move(r)));
    return 0;
}
