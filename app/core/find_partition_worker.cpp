#include "app/core/find_partition_worker.h"

#include "engine/drives/drive_enumeration.h"
#include "platform/bytes.h"

DriveRow FoundPartitionDriveRow(const FoundPartitionRow& found) {
    DriveRow row;
    row.label = found.label;
    row.sizeText = found.sizeText;
    row.describe = found.describe;
    row.drive = found.drive;
    row.sizeBytes = found.sizeBytes;
    // A partition of a disk cut short (an image copied part way) is read up to the disk's end, and says so.
    const uint32_t bps = found.drive.device.BytesPerSector();
    uint64_t end = 0;
    if (!CheckedAdd(found.drive.partition.firstSector, found.drive.partition.sectorCount, &end)) end = UINT64_MAX;
    if (bps != 0 && found.drive.device.Valid() && end > found.drive.device.size / bps)
        row.warning = ImageEndsLine(end - found.drive.device.size / bps, found.label);
    return row;
}

int32_t FindPartitionThreadProc(ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found,
                                std::string* said) {
    if (said) said->clear();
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
    const int32_t listed = SearchPartitions(ctx, disk, hooks);
    // An empty list is not left for the user to read as "nothing was lost": it says why, unless the user stopped.
    if (listed <= 0 && found.Size() == 0 && ctx.KeepScanning()) {
        const char* line = listed == 0 ? NO_PARTITION_FOUND : PARTITION_SEARCH_NOT_RUN;
        if (said) *said = line;
        port.ShowMessage(line);
    }
    return listed;
}
