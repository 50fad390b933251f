/*
 * Counts how many of a file's clusters other files hold now, choosing the NTFS or FAT-family count
 * by fs.
 */
#include "engine/overwritten.h"

#include "engine/ntfs/file_data.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/slot_view.h"

OverwrittenClusters CountOverwrittenClusters(ScanContext& ctx, const FileRecord& record, uint8_t fs,
                                             const FileDataHooks& hooks) {
    OverwrittenClusters count;
    // A file not held against the map keeps taken at 0.
    if (!TestedAgainstInUseMap(ctx, record)) return count;
    if (fs == FS_NTFS)
        count.taken = NtfsClustersInUse(ctx, record, &count.clusters);
    else if (fs == FS_EXFAT || IsFatType(fs))
        count.taken = FatFamilyClustersTaken(ctx, record, hooks, fs == FS_EXFAT, &count.clusters);
    return count;
}
