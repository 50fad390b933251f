#include "engine/fat/fat_table.h"

#include <algorithm>
#include <vector>

#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

// Reads the width-byte entry at byte entryOffset of a FAT copy that starts at fatSector and is fatSectors long.
// Only the sector holding the entry is read; entries never straddle a sector (widths 2 and 4 divide it).
uint64_t ReadFatEntry(const DeviceRecord& device, uint64_t fatSector, uint64_t fatSectors, uint64_t entryOffset,
                      unsigned width) {
    const uint32_t bps = device.BytesPerSector();
    uint64_t fatBytes, position;
    if (bps == 0 || bps % width != 0 || !CheckedMul(fatSectors, bps, &fatBytes) ||
        !FitsIn(entryOffset, width, fatBytes))
        return CLUSTER_FAILED;
    const uint64_t sector = fatSector + entryOffset / bps;
    if (sector < fatSector || !CheckedMul(sector, bps, &position)) return CLUSTER_FAILED;
    std::vector<uint8_t> buf(bps);
    uint32_t got = 0;
    if (SeekDevice(device, position) == SEEK_FAILED || !ReadDeviceSectors(buf.data(), bps, &got, position, device))
        return CLUSTER_FAILED;
    const uint8_t* p = buf.data() + entryOffset % bps;
    return width == 4 ? Le32(p) : Le16(p);
}

uint64_t ExfatStep(uint64_t cluster, uint64_t value) {
    return value == 0 ? cluster + 1 : value;
}

}  // namespace

uint64_t LoadedUnitCount(const ScanContext& ctx) {
    if (!ctx.g_allocTable) return 0;
    return std::min<uint64_t>(ctx.g_unitCount.load(), ctx.g_allocTable->fat.size());
}

uint64_t NextCluster(const ScanContext& ctx, int slot, uint8_t fatCopy, uint64_t cluster) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return CLUSTER_FAILED;
    const uint8_t fs = v.FsType();
    const bool cached = ctx.g_deviceIndex == slot + 1 && ctx.g_allocTable && !ctx.g_allocTable->fat.empty() &&
                        ctx.g_unitCount.load() > 2;

    if (fs == FS_EXFAT) {
        if (cached) {
            const uint64_t value = TableEntry(ctx, cluster);
            return value == CLUSTER_FAILED ? value : ExfatStep(cluster, value);
        }
        if (!v.boot) return CLUSTER_FAILED;
        const uint64_t clusterCount = Le32(v.boot + EXFAT_CLUSTER_COUNT);
        const uint8_t fats = v.boot[EXFAT_NUMBER_OF_FATS];
        if (cluster < 2 || cluster >= clusterCount + 2 || fatCopy >= std::max<uint8_t>(fats, 1)) return CLUSTER_FAILED;
        const uint64_t fatLength = Le32(v.boot + EXFAT_FAT_LENGTH);
        const uint64_t fatSector = v.partition->firstSector + Le32(v.boot + EXFAT_FAT_OFFSET) + fatCopy * fatLength;
        if (fatSector < v.partition->firstSector) return CLUSTER_FAILED;
        const uint64_t value = ReadFatEntry(*v.device, fatSector, fatLength, cluster * 4, 4);
        return value == CLUSTER_FAILED ? value : ExfatStep(cluster, value);
    }

    if (IsFat32Type(fs)) {
        if (cached) {
            const uint64_t value = TableEntry(ctx, cluster);
            return value == CLUSTER_FAILED ? value : (value & FAT32_ENTRY_MASK);
        }
        if (!v.boot) return CLUSTER_FAILED;
        const uint64_t spc = v.boot[BPB_SECTORS_PER_CLUSTER];
        const uint64_t fats = v.boot[BPB_FAT_COUNT];
        const uint64_t fatSize = Le32(v.boot + FAT32_FAT_SIZE);
        const uint64_t reserved = Le16(v.boot + BPB_RESERVED_SECTORS);
        const uint64_t systemArea = fats * fatSize + reserved;
        if (spc == 0 || v.partition->sectorCount < systemArea) return CLUSTER_FAILED;
        const uint64_t clusters = (v.partition->sectorCount - systemArea) / spc;
        if (fatCopy >= fats || cluster < 2 || cluster >= clusters + 2) return CLUSTER_FAILED;
        const uint64_t fatSector = v.partition->firstSector + reserved + fatCopy * fatSize;
        if (fatSector < v.partition->firstSector) return CLUSTER_FAILED;
        const uint64_t value = ReadFatEntry(*v.device, fatSector, fatSize, cluster * 4, 4);
        return value == CLUSTER_FAILED ? value : (value & FAT32_ENTRY_MASK);
    }

    if (IsFat16Type(fs)) {
        if (!v.boot) return CLUSTER_FAILED;
        const uint64_t fats = v.boot[BPB_FAT_COUNT];
        const uint64_t fatSize = Le16(v.boot + BPB_FAT_SIZE_16);
        if (fatCopy >= fats || cluster >= 0xFFF0) return CLUSTER_FAILED;
        const uint64_t fatSector = v.partition->firstSector + Le16(v.boot + BPB_RESERVED_SECTORS) + fatCopy * fatSize;
        if (fatSector < v.partition->firstSector) return CLUSTER_FAILED;
        return ReadFatEntry(*v.device, fatSector, fatSize, cluster * 2, 2);
    }
    return CLUSTER_FAILED;
}
