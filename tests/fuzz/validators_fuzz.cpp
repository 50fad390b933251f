// libFuzzer target over the structure validators: boot sectors, FILE records, exFAT and FAT directory entries.
// The first input byte picks the sector size and the flags; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/scan_context.h"
#include "engine/validators/boot_sectors.h"
#include "engine/validators/exfat_dir.h"
#include "engine/validators/fat_dir.h"
#include "engine/validators/mft_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::span<const uint8_t> input(data + 1, size - 1);
    const uint16_t bps = uint16_t(512u << (control & 3));  // 512..4096
    const bool wantCount = control & 4;

    // Boot-sector checks over the input as a sector image, and over the input as a device (which reaches the
    // exFAT backup path and the sector reads).
    DeviceRecord dev;
    dev.handle = Device::FromMemory(std::vector<uint8_t>(input.begin(), input.end()), bps);
    dev.size = dev.handle->Size();
    dev.geometry.bytesPerSector = bps;
    for (int fromDevice = 0; fromDevice < 2; ++fromDevice) {
        std::span<const uint8_t> image = fromDevice ? std::span<const uint8_t>() : input;
        if (!fromDevice && image.empty()) continue;
        BootParams out{};
        PartitionEntry entry;
        entry.sectorCount = control >> 3;
        CheckNtfsBootSector(entry, out.data(), bps, image, wantCount, dev);
        CheckFat32BootSector(entry, out.data(), bps, image, wantCount, dev);
        CheckExfatBootSector(entry, out.data(), bps, image, wantCount, dev);
    }
    (void)NtfsSectorsPerCluster(input);
    (void)Fat32TotalSectors(input);

    std::vector<uint8_t> record(input.begin(), input.end());
    FixupMftRecord(record, control & 8);

    uint8_t previous = control, cls = 0;
    uint64_t largest = 0, own = 0, parent = 0, fileSize = 0;
    CheckExfatEntrySet(input, control);
    CheckExfatDirSector(input, &cls, &previous, &largest);
    CheckFatDirCluster(input, &cls, &own, &parent, &fileSize);

    static ScanContext ctx;
    PartitionEntry part;
    part.sectorCount = uint64_t(control) << 12;
    ctx.g_partitions[2] = part;
    ctx.g_sectorsPerCluster = control & 0x70;
    ClassifyFatDirCluster(ctx, 2, input, &cls, control & 0x0F, control & 0x80);
    return 0;
}
