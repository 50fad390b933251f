// libFuzzer target over the unformat rebuild: the input is a small volume (its first 512 bytes the boot sector of
// the file system on it now), rebuilt as an old FAT32, NTFS or FAT12/16 volume. The first input byte picks the
// sector size, the file system now, the old one and the chosen cluster size. Also the pure directory and geometry
// steps.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/scan_context.h"
#include "engine/unformat/unformat.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 512) return 0;
    const uint8_t control = data[0];
    std::span<const uint8_t> input(data + 1, size - 1);
    const uint32_t bps = 512u << (control & 3);
    static constexpr uint8_t NOW[4] = {FS_FAT32, FS_NTFS, FS_EXFAT, FS_FAT16};
    const uint8_t fsNow = NOW[(control >> 2) & 3];
    // Bit 7: FAT12/16 (its layout from the FAT heads and root folder the disk still holds).
    const uint8_t oldFs = (control & 0x80) ? FS_FAT16 : (control & 0x10) ? FS_NTFS : FS_FAT32;
    FormatAttrOptions options;
    options.sectorsPerCluster = uint16_t(1u << ((control >> 5) & 3));

    uint64_t dot = 0;
    IsFatDirectoryStart(input, Le32(input.data()), &dot);
    if (input.size() >= 6 * 8) {
        std::array<Fat32DirHit, 3> hits;
        for (size_t i = 0; i < 3; ++i) hits[i] = {Le64(&input[i * 16]), Le64(&input[i * 16 + 8])};
        DeriveFat32Geometry(hits, Le64(&input[40]), bps);
    }

    ScanContext ctx;
    ResetScanContext(ctx);
    constexpr int slot = 2;
    DeviceRecord& dev = ctx.g_devices[slot];
    dev.handle = Device::FromMemory(std::vector<uint8_t>(input.begin(), input.end()), bps);
    dev.size = dev.handle->Size();
    dev.geometry.bytesPerSector = bps;
    PartitionEntry entry;
    entry.fsType = fsNow;
    entry.sectorCount = dev.size / bps;
    ctx.g_partitions[slot] = entry;
    std::array<uint8_t, 512> boot;
    std::copy_n(input.begin(), 512, boot.begin());
    ctx.g_bootSectors[slot] = boot;
    ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    ctx.g_deviceIndex = slot + 1;
    ctx.g_unformatFs = oldFs;
    ctx.g_scanState = WORKER_RUNNING;
    // Every failure names its cause, and a success none.
    UnformatFailure why = UnformatFailure::STOPPED;
    if ((RebuildGeometry(ctx, &options, slot, &why) == UNFORMAT_FAILED) != (why != UnformatFailure::NONE)) abort();
    why = UnformatFailure::STOPPED;
    if ((PublishNtfsBackupBoot(ctx, slot, &why) == UNFORMAT_FAILED) != (why != UnformatFailure::NONE)) abort();
    ReleaseScanContext(ctx);
    return 0;
}
