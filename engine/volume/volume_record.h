// The saved state of one scanned volume. A volume node of the results tree keeps one, so the volume's geometry,
// counters, drive and allocation table can be put back into the scan context before any of its files is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/records.h"
#include "engine/scan_context.h"

struct VolumeRecord {
    uint64_t allocTableBytes = 0;  // byte size of allocTable
    uint64_t unitCount = 0;
    uint64_t foundCount = 0;
    std::string statusText;
    uint64_t unitsLeft = 0;
    uint16_t unformatFs = 0;  // an FsType
    // Kept at full width: a 32 MiB-cluster exFAT volume has 65,536 sectors per cluster. The results file stores
    // only the low 16 bits and takes 0 back from the boot bytes.
    uint64_t sectorsPerCluster = 0;
    uint64_t bytesPerSector = 512;  // saved into the results file, not used by the engines
    uint64_t dataStart = 0;         // absolute device sector of the data area
    DriveRecord drive;
    // Owned by the record once SaveVolume has moved it in; the context borrows it after RestoreVolume. Shared
    // ownership makes "freed twice" impossible whichever lets go last.
    std::shared_ptr<AllocTable> allocTable;
};

// Every number and the table to 0, the status text empty, bytesPerSector 512, the drive's device released, its
// size 0 and its searched flag 0; the drive's other fields keep their values. Nothing for null.
void ResetVolumeRecord(VolumeRecord* volume);
