// Read access to one slot of the scan context's device, partition and boot-sector tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/records.h"
#include "engine/scan_context.h"

// The three tables of a slot; partition and boot are null when the slot has none, or the slot is out of range.
struct SlotView {
    const DeviceRecord* device = nullptr;
    const PartitionEntry* partition = nullptr;
    const uint8_t* boot = nullptr;  // 512 bytes

    bool Complete() const { return device && device->Valid() && partition && boot; }
    uint8_t FsType() const { return partition ? partition->fsType : 0; }
    // The partition's sectors that lie on the device. A partition, or a boot sector's claim that a bare volume's
    // partition takes its size from, that runs past the device's end is cut there: nothing is sized or searched
    // past what can be read. 0 without a device or partition.
    uint64_t SectorsOnDevice() const {
        if (!device || !partition || device->BytesPerSector() == 0) return 0;
        const uint64_t deviceSectors = device->size / device->BytesPerSector();
        const uint64_t first = partition->firstSector;
        return first >= deviceSectors ? 0 : std::min(partition->sectorCount, deviceSectors - first);
    }
};

inline SlotView ViewSlot(const ScanContext& ctx, int slot) {
    SlotView v;
    if (slot < 0 || slot >= SLOT_COUNT) return v;
    v.device = &ctx.g_devices[slot];
    if (ctx.g_partitions[slot]) v.partition = &*ctx.g_partitions[slot];
    if (ctx.g_bootSectors[slot]) v.boot = ctx.g_bootSectors[slot]->data();
    return v;
}

inline bool IsFat32Type(uint8_t fsType) {
    return fsType == 0x0B || fsType == 0x0C || fsType == 0x1B || fsType == 0x1C;
}
inline bool IsFat16Type(uint8_t fsType) {
    return fsType == 0x04 || fsType == 0x06 || fsType == 0x0E;
}
// The FAT family the FAT engine reads: FAT32, and FAT12/16 (whose root folder is fixed).
inline bool IsFatType(uint8_t fsType) {
    return IsFat32Type(fsType) || IsFat16Type(fsType);
}
