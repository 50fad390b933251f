/*
 * Turns a FAT12/16 boot parameter block into a FatLayout, settles the entry width, and loads one
 * table copy into an AllocTable. The loaded entries are widened to FAT32 values so the walk reads
 * them as FAT32's. SlotFatLayout applies ParseFatLayout to the slot's boot sector, and
 * LoadFat1216Copy reads a copy's sectors and decodes each entry through FatEntryAt and
 * WidenFatEntry.
 */
#include "engine/fat/fat_layout.h"

#include <new>

#include "engine/layout/boot_sector.h"
#include "engine/layout/fat_entry.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t FAT12_MAX_CLUSTERS = 4084;   // 4,085 clusters and more are FAT16
constexpr uint64_t FAT16_MAX_CLUSTERS = 65524;  // 65,525 and more are FAT32

}  // namespace

// NOT_THIS means the fields do not look like a FAT12/16 block at all, and CORRUPT means they do
// but are inconsistent. out is written only on OK.
FatLayoutResult ParseFatLayout(std::span<const uint8_t> b, FatLayout* out) {
    if (b.size() < BPB_END || !out) return FatLayoutResult::NOT_THIS;
    FatLayout g;
    g.bytesPerSector = Le16(&b[BPB_BYTES_PER_SECTOR]);
    g.sectorsPerCluster = b[BPB_SECTORS_PER_CLUSTER];
    g.reservedSectors = Le16(&b[BPB_RESERVED_SECTORS]);
    g.fatCount = b[BPB_FAT_COUNT];
    g.rootEntries = Le16(&b[BPB_ROOT_ENTRIES]);
    g.fatSectors = Le16(&b[BPB_FAT_SIZE_16]);
    const uint16_t total16 = Le16(&b[BPB_TOTAL_SECTORS_16]);
    g.totalSectors = total16 ? total16 : Le32(&b[BPB_TOTAL_SECTORS_32]);
    const uint32_t bps = g.bytesPerSector, spc = g.sectorsPerCluster;
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0) return FatLayoutResult::NOT_THIS;
    if (spc == 0 || (spc & (spc - 1)) != 0) return FatLayoutResult::NOT_THIS;
    if (g.fatSectors == 0 || g.fatCount == 0 || g.fatCount > 4 || g.reservedSectors == 0)
        return FatLayoutResult::NOT_THIS;
    // From here on the block is shaped like a FAT12/16 one: what does not fit is damage.
    if (g.rootEntries == 0 || g.totalSectors == 0) return FatLayoutResult::CORRUPT;
    // Rounds up to whole sectors: for example, 512 entries × 32 = 16384 bytes, which is 32 sectors
    // of 512.
    g.rootSectors = (g.rootEntries * 32 + bps - 1) / bps;
    g.rootStart = g.reservedSectors + g.fatCount * g.fatSectors;  // all small: no overflow
    g.dataStart = g.rootStart + g.rootSectors;
    if (g.totalSectors <= g.dataStart) return FatLayoutResult::CORRUPT;
    // For example, 20000 sectors with dataStart 100 and spc 4 give 4975 clusters, above 4084, so
    // the width is 16.
    g.clusterCount = (g.totalSectors - g.dataStart) / spc;
    if (g.clusterCount == 0 || g.clusterCount > FAT16_MAX_CLUSTERS) return FatLayoutResult::CORRUPT;
    g.width = g.clusterCount <= FAT12_MAX_CLUSTERS ? 12 : 16;
    // Each copy must hold an entry for every cluster.
    if (g.fatSectors * bps * 8 / g.width < g.clusterCount + 2) return FatLayoutResult::CORRUPT;
    *out = g;
    return FatLayoutResult::OK;
}

// Returns 12 for tables too small for FAT16 and 16 for tables larger than FAT12's most, rounded up
// to a sector. With 512-byte sectors those limits are 8174 and 6144 bytes, so 6656 to 7680 bytes
// fall to the head[3] test.
unsigned Fat1216WidthOf(const uint8_t* head, uint64_t fatSectors, uint64_t sectorBytes) {
    constexpr uint64_t FAT16_LEAST_BYTES = (FAT12_MAX_CLUSTERS + 1 + 2) * 2;  // 4,085 clusters and entries 0, 1
    constexpr uint64_t FAT12_MOST_BYTES = ((FAT12_MAX_CLUSTERS + 2) * 3 + 1) / 2;
    if (sectorBytes == 0) return 16;
    const uint64_t bytes = fatSectors * sectorBytes;  // both small: a FAT16 table is at most 128 KiB
    if (bytes < FAT16_LEAST_BYTES) return 12;
    if (bytes > (FAT12_MOST_BYTES + sectorBytes - 1) / sectorBytes * sectorBytes) return 16;
    return (head[3] & 0x3F) == 0x3F ? 16 : 12;
}

// Values below top − 0xF pass through. The top sixteen map onto FAT32_RESERVED_FIRST and up, so
// for width 12, 0xFF8 becomes FAT32_RESERVED_FIRST + 8.
uint32_t WidenFatEntry(uint32_t value, unsigned width) {
    const uint32_t top = width == 12 ? 0xFFF : 0xFFFF;
    value &= top;
    if (value < top - 0xF) return value;                  // free or a next cluster
    return FAT32_RESERVED_FIRST + (value - (top - 0xF));  // reserved, bad (…7) and end marks (…8 to …F)
}

uint32_t FatEntryAt(std::span<const uint8_t> fat, uint64_t cluster, unsigned width) {
    // Any entry that lies outside the bytes reads as a bad cluster rather than faulting.
    if (cluster >= fat.size()) return FAT32_BAD_CLUSTER;
    // For 12-bit entries, cluster 2 reads bytes 3–4 and keeps the low 12 bits, while odd cluster 3
    // reads bytes 4–5 and shifts right by 4.
    const uint64_t at = width == 16 ? cluster * 2 : cluster + cluster / 2;  // 12 bits: 1.5 bytes each
    if (at + 2 > fat.size()) return FAT32_BAD_CLUSTER;
    const uint16_t pair = Le16(&fat[at]);
    if (width == 16) return WidenFatEntry(pair, 16);
    return WidenFatEntry(cluster & 1 ? pair >> 4 : pair & 0xFFF, 12);
}

bool SlotFatLayout(const ScanContext& ctx, int slot, FatLayout* out) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.boot || !IsFat16Type(v.FsType())) return false;
    return ParseFatLayout(std::span<const uint8_t>(v.boot, 512), out) == FatLayoutResult::OK;
}

std::shared_ptr<AllocTable> LoadFat1216Copy(const DeviceRecord& device, uint64_t fatSector, const FatLayout& layout) {
    const uint32_t bps = device.BytesPerSector();
    const uint64_t entries = layout.clusterCount + 2;  // below 65,527: the table is at most 128 KiB
    // With 12-bit entries, 4086 entries take 4086 + 2043 + 1 = 6130 bytes.
    const uint64_t bytes = layout.width == 16 ? entries * 2 : entries + entries / 2 + 1;
    if (bps == 0 || bps != layout.bytesPerSector) return nullptr;
    const uint64_t sectors = (bytes + bps - 1) / bps;
    uint64_t position, end;
    if (!CheckedMul(fatSector, bps, &position) || !CheckedAdd(position, sectors * bps, &end) || end > device.size)
        return nullptr;
    std::shared_ptr<AllocTable> table;
    std::vector<uint8_t> raw;
    // An allocation failure yields nullptr instead of throwing.
    try {
        raw.resize(sectors * bps);
        table = std::make_shared<AllocTable>();
        table->fat.resize(entries);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    uint32_t got = 0;
    // A failed seek or a short read discards the copy, so the caller can try the next one.
    if (SeekDevice(device, position) == SEEK_FAILED ||
        !ReadDeviceSectors(raw.data(), uint32_t(raw.size()), &got, position, device) || got != raw.size())
        return nullptr;
    for (uint64_t c = 0; c < entries; ++c) table->fat[c] = FatEntryAt(raw, c, layout.width);
    return table;
}
