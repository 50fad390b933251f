// How much of a file of the current volume other files hold now: the one count the recovery's row, the writers'
// OVERWRITTEN outcome and the preview's note all give (its text is OverwrittenCause, engine/volume/in_use_map.h).
#pragma once

#include <cstdint>

#include "engine/fat/file_data.h"
#include "engine/records.h"
#include "engine/scan_context.h"

struct OverwrittenClusters {
    uint64_t taken = 0;     // the file's clusters other files hold now (the N of the cause)
    uint64_t clusters = 0;  // the file's clusters (the M of the cause); set where taken is not 0
};

// The count for a file of file system fs (the rebuilt one during an unformat) that is held against the volume's
// allocation map (TestedAgainstInUseMap): on NTFS, the clusters of its runs in use now or claimed by a record written
// after it (NtfsClustersInUse); on FAT and exFAT, the clusters read from the first cluster the writer reads (hooks
// choose it for a deleted FAT32 file) that are in use, and those its chain steps over that it held
// (FatFamilyClustersTaken). Nothing taken for a file not held against the map, or of another file system.
OverwrittenClusters CountOverwrittenClusters(ScanContext& ctx, const FileRecord& record, uint8_t fs,
                                             const FileDataHooks& hooks);
