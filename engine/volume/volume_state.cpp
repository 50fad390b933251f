#include "engine/volume/volume_state.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/layout/boot_sector.h"
#include "engine/results/results_store.h"
#include "engine/volume/in_use_map.h"
#include "platform/layout/mbr.h"

namespace {

size_t BootParamsOffset(uint8_t fsType) {
    return fsType == FS_EXFAT ? EXFAT_PARAMS_OFFSET : NTFS_FAT_PARAMS_OFFSET;
}

// The drive record of a slot: its device, its partition and the boot parameters of its boot-sector copy.
DriveRecord DriveOfSlot(const ScanContext& ctx, int slot) {
    DriveRecord drive;
    drive.device = ctx.g_devices[size_t(slot)];
    if (ctx.g_partitions[size_t(slot)]) drive.partition = *ctx.g_partitions[size_t(slot)];
    if (ctx.g_bootSectors[size_t(slot)]) {
        const size_t at = BootParamsOffset(drive.partition.fsType);
        std::memcpy(drive.bootParams.data(), ctx.g_bootSectors[size_t(slot)]->data() + at, BOOT_PARAMS_BYTES);
    }
    return drive;
}

// The scan's counters, as the volume record keeps them.
void CopyCounters(const ScanContext& ctx, VolumeRecord* volume) {
    volume->unformatFs = ctx.g_unformatFs;
    volume->unitCount = ctx.g_unitCount;
    volume->foundCount = ctx.g_foundCount;
    volume->unitsLeft = ctx.g_unitsLeft;
    volume->allocTableBytes = ctx.AllocTableBytes();
}

}  // namespace

void ResetVolume(ScanContext& ctx) {
    // The table is shared: a volume node that holds it keeps it, so scan mode 4 needs no special case here.
    ctx.g_allocTable.reset();
    ctx.g_unitCount = 0;
    ctx.g_foundCount = 0;
    ctx.g_unitsLeft = 0;
    ctx.g_unformatFs = 0;
    ctx.g_sectorsPerCluster = 0;
    ctx.g_dataStart = 0;
    ctx.g_currentDrive.reset();
    ForgetInUseMaps(ctx);
}

uint64_t SaveVolume(ScanContext& ctx, VolumeRecord* volume) {
    if (!volume) return ~uint64_t(0);
    CopyCounters(ctx, volume);

    if (!ctx.g_currentDrive) {
        if (ctx.g_deviceIndex == 0 || ctx.g_deviceIndex > SLOT_COUNT) return ~uint64_t(0);
        ctx.g_currentDrive = DriveOfSlot(ctx, ctx.g_deviceIndex - 1);
    }
    volume->drive = *ctx.g_currentDrive;
    volume->sectorsPerCluster = ctx.g_sectorsPerCluster;  // full width: 65,536 fits
    volume->dataStart = ctx.g_dataStart;
    volume->statusText = ctx.g_statusText.Get();
    // The record takes the table over; the context lets go of it.
    volume->allocTable = std::move(ctx.g_allocTable);
    ctx.g_allocTable.reset();
    return 0;
}

uint64_t CopyCurrentVolume(const ScanContext& ctx, VolumeRecord* volume) {
    if (!volume) return ~uint64_t(0);
    CopyCounters(ctx, volume);
    if (ctx.g_currentDrive) {
        volume->drive = *ctx.g_currentDrive;
    } else {
        if (ctx.g_deviceIndex == 0 || ctx.g_deviceIndex > SLOT_COUNT) return ~uint64_t(0);
        volume->drive = DriveOfSlot(ctx, ctx.g_deviceIndex - 1);
    }
    volume->sectorsPerCluster = ctx.g_sectorsPerCluster;
    volume->bytesPerSector = 512;
    volume->dataStart = ctx.g_dataStart;
    volume->statusText = ctx.g_statusText.Get();
    volume->allocTable = ctx.g_allocTable;  // shared: the context keeps its own hold
    return 0;
}

uint64_t RestoreVolume(ScanContext& ctx, const VolumeRecord* volume) {
    if (!volume) return ~uint64_t(0);
    ctx.g_unformatFs = uint8_t(volume->unformatFs);
    ctx.g_unitCount = volume->unitCount;
    ctx.g_foundCount = volume->foundCount;
    ctx.g_unitsLeft = volume->unitsLeft;
    ctx.g_currentDrive = volume->drive;
    ctx.g_sectorsPerCluster = volume->sectorsPerCluster;
    ctx.g_dataStart = volume->dataStart;
    ctx.g_allocTable = volume->allocTable;  // lent: the record keeps its own hold
    ctx.g_statusText.Set(volume->statusText);

    const int slot = (ctx.g_deviceIndex >= 2 && ctx.g_deviceIndex <= SLOT_COUNT) ? ctx.g_deviceIndex - 1 : FOUND_SLOT;
    const DriveRecord& drive = volume->drive;
    ctx.g_partitions[slot] = drive.partition;

    std::array<uint8_t, 512> boot{};
    if (drive.partition.fsType == FS_EXFAT) {
        // A synthetic exFAT boot sector: jump, "EXFAT   ", the volume fields and the signature.
        const uint8_t head[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
        std::memcpy(boot.data(), head, sizeof head);
        boot[BOOT_SIGNATURE] = 0x55;
        boot[BOOT_SIGNATURE + 1] = 0xAA;
    }
    std::memcpy(boot.data() + BootParamsOffset(drive.partition.fsType), drive.bootParams.data(), BOOT_PARAMS_BYTES);
    ctx.g_bootSectors[slot] = boot;
    ctx.g_devices[slot] = drive.device;
    return 0;
}

uint64_t RestoreVolumeOfItem(ScanContext& ctx, const ResultsStore& tree, uint32_t node) {
    // Each step goes to the parent, so the walk ends at the top; the depth cap guards a corrupt store.
    for (uint64_t depth = 0; node != 0 && depth <= tree.NodeCount(); ++depth, node = tree.Parent(node)) {
        const FileRecord* record = tree.Record(node);
        if (!record) return ~uint64_t(0);
        if (record->kind == KIND_FS_VOLUME || record->kind == KIND_RAW_VOLUME) {
            const std::shared_ptr<VolumeRecord> volume = tree.Volume(node);
            return volume ? RestoreVolume(ctx, volume.get()) : ~uint64_t(0);
        }
    }
    return ~uint64_t(0);
}

std::array<uint8_t, 512> FoundBootSector(const DriveRecord& drive) {
    std::array<uint8_t, 512> boot{};
    if (drive.partition.fsType == FS_EXFAT) {
        const uint8_t head[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
        std::memcpy(boot.data(), head, sizeof head);
        std::memcpy(boot.data() + EXFAT_PARAMS_OFFSET, drive.bootParams.data(), BOOT_PARAMS_BYTES);
        boot[BOOT_SIGNATURE] = 0x55;
        boot[BOOT_SIGNATURE + 1] = 0xAA;
    } else {
        std::memcpy(boot.data() + NTFS_FAT_PARAMS_OFFSET, drive.bootParams.data(), BOOT_PARAMS_BYTES);
    }
    return boot;
}

void FillFoundSlot(ScanContext& ctx) {
    const DriveRecord& drive = *ctx.g_currentDrive;
    ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
    ctx.g_partitions[FOUND_SLOT] = drive.partition;
    ctx.g_bootSectors[FOUND_SLOT] = FoundBootSector(drive);
    ctx.g_devices[FOUND_SLOT] = drive.device;
}
