// libFuzzer target: the partition search over any disk. The input lands one sector before the first 1 MiB boundary
// of a 2 MiB disk of small cylinders (4 heads x 63 sectors), so both window series, the boot-sector tests, the
// placement of backup boot sectors and the MFT reconstruction see it; everything must stay in bounds and end, and
// the progress must never pass its total, and every size listed must fit the disk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/partition/partition_search.h"
#include "platform/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t DISK = 2 << 20, AT = 2047 * 512;
    std::vector<uint8_t> bytes(DISK);
    std::memcpy(bytes.data() + AT, data, std::min(size, DISK - AT));

    DriveRecord disk;
    disk.device.handle = Device::FromMemory(std::move(bytes));
    disk.device.size = DISK;
    disk.device.geometry.bytesPerSector = 512;
    disk.device.geometry.tracksPerCylinder = 4;
    disk.device.geometry.sectorsPerTrack = 63;
    disk.device.geometry.cylinders = DISK / (4 * 63 * 512);
    disk.partition.fsType = FS_WHOLE_DISK;

    ScanContext ctx;
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanState = WORKER_RUNNING;
    PartitionSearchHooks hooks;
    hooks.listRow = [&ctx](const FoundPartitionRow& row) {
        if (ctx.g_unitsLeft.load() > ctx.g_unitCount.load() || row.label.empty()) __builtin_trap();
    };
    PartitionList list;
    const int32_t n = SearchPartitions(ctx, disk, hooks, &list);
    if (n < 0 || size_t(n) != list.size()) __builtin_trap();
    for (size_t i = 0; i < list.size(); ++i) {
        // Every size listed fits the disk.
        if (list[i].partition.firstSector > DISK / 512 ||
            list[i].partition.sectorCount > DISK / 512 - list[i].partition.firstSector)
            __builtin_trap();
        for (size_t j = i + 1; j < list.size(); ++j)
            if (list[i].partition.fsType == list[j].partition.fsType &&
                list[i].partition.firstSector == list[j].partition.firstSector)
                __builtin_trap();  // one volume listed twice
    }
    return 0;
}
