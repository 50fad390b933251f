#include "app/core/find_partition_worker.h"

DriveRow FoundPartitionDriveRow(const FoundPartitionRow& found) {
    DriveRow row;
    row.label = found.label;
    row.sizeText = found.sizeText;
    row.describe = found.describe;
    row.drive = found.drive;
    row.sizeBytes = found.sizeBytes;
    return row;
}

int32_t FindPartitionThreadProc(ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found) {
    struct StopOnExit {
        ScanContext& ctx;
        ~StopOnExit() { ctx.g_scanState = WORKER_STOP; }
    } stopOnExit{ctx};
    if (disk.partition.fsType != FS_WHOLE_DISK || !disk.device.Valid()) return 0;
    PartitionSearchHooks hooks;
    hooks.askRange = [&port](uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) {
        return port.AskScanRange(totalSectors, bytesPerSector, range);
    };
    hooks.listRow = [&found](const FoundPartitionRow& row) { found.Append(FoundPartitionDriveRow(row)); };
    return SearchPartitions(ctx, disk, hooks);
}
