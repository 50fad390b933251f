// libFuzzer target: the partition-table walks over any disk. The input is a small disk of 512-byte sectors (the
// first byte picks how many MiB of zeros follow it, so slots can point past the input yet inside the disk); the
// raw walk, the engine's walk and the comparison of everything it found must stay in bounds and end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/partition/partition_list.h"
#include "platform/device.h"
#include "platform/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t zerosMiB = data[0] % 4;
    std::vector<uint8_t> bytes(data + 1, data + size);
    bytes.resize(((bytes.size() + 511) / 512) * 512 + zerosMiB * 1024 * 1024);

    DeviceRecord disk;
    disk.handle = Device::FromMemory(std::move(bytes));
    disk.size = disk.handle->Size();
    disk.geometry = disk.handle->Geometry();

    // Every logical partition comes from one slot of one EBR of the budgeted chain; every GPT entry (a protective
    // MBR sends the walks to libblkid) from 128 bytes of the disk.
    const size_t gptMax = size_t(disk.size / 128);
    if (ReadPartitionTable(*disk.handle).size() > std::max(4 + 4 * size_t(MAX_EBR_CHAIN), gptMax)) __builtin_trap();

    PartitionList list;
    WalkPartitionTable(list, 0, {}, disk);
    if (list.size() > std::max(4 * (1 + size_t(MAX_EBR_CHAIN)) * 4, gptMax)) __builtin_trap();
    for (const DriveRecord& a : list) {
        if (a.partition.firstSector >= disk.size / 512) __builtin_trap();
        for (const DriveRecord& b : list) {
            int32_t r = ComparePartitions(a, b, 0);
            if (r != -1 && r != 1 && r != 2 && r != 3) __builtin_trap();
        }
    }
    return 0;
}
