/*
 * Clears a saved volume record field by field, but leaves the drive's partition and boot
 * parameters as they were.
 */
#include "engine/volume/volume_record.h"

void ResetVolumeRecord(VolumeRecord* volume) {
    if (!volume) return;
    volume->allocTableBytes = 0;
    volume->unitCount = 0;
    volume->foundCount = 0;
    volume->statusText.clear();
    volume->unitsLeft = 0;
    volume->unformatFs = 0;
    volume->sectorsPerCluster = 0;
    volume->bytesPerSector = 512;
    volume->dataStart = 0;
    volume->drive.device.handle.reset();
    volume->drive.device.size = 0;
    volume->drive.searched = 0;
    // Drops only the record's own hold, so a context that borrowed the table through RestoreVolume
    // keeps it alive.
    volume->allocTable.reset();
}
