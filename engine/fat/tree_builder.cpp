/*
 * Loads one copy of a FAT into an AllocTable by reading the device in chunks of whole sectors and
 * keeping each little-endian 32-bit entry under a mask. It also prepares a directory walk over a
 * loaded table: per-unit claim and item maps, a "LOST FILES" folder under the root item, then
 * WalkDirectories.
 */
#include "engine/fat/tree_builder.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/fat/dir_walker.h"
#include "engine/fat/fat_table.h"
#include "engine/results/results_store.h"
#include "engine/sector_input.h"
#include "platform/bytes.h"

namespace {
constexpr uint64_t FAT_READ_BYTES = 1 << 20;
}

std::shared_ptr<AllocTable> LoadFatCopy(const DeviceRecord& device, uint64_t fatSector, uint64_t entries,
                                        uint32_t mask) {
    const uint32_t bps = device.BytesPerSector();
    if (bps == 0 || entries == 0) return nullptr;
    // The table is no larger than what the device holds from fatSector on: a FAT that a damaged boot sector or a
    // truncated image places past the device's end is loaded as far as the device goes, and memory follows the
    // device, not the claim.
    const uint64_t deviceSectors = device.size / bps;
    if (fatSector >= deviceSectors || bps < 4) return nullptr;
    // Example: with 512-byte sectors, 1,000 device sectors and fatSector 990, the table holds at
    // most 10 * 128 = 1,280 entries. The check above keeps the subtraction from wrapping and bps /
    // 4 from being zero.
    entries = std::min<uint64_t>(entries, (deviceSectors - fatSector) * (bps / 4));
    std::shared_ptr<AllocTable> table;
    std::vector<uint8_t> chunk;
    try {
        table = std::make_shared<AllocTable>();
        table->fat.resize(entries);
        chunk.resize(FAT_READ_BYTES);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const uint64_t bytes = entries * 4;
    const uint64_t sectorsPerChunk = FAT_READ_BYTES / bps;
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t sector = fatSector + done / bps;
        const uint64_t want = std::min<uint64_t>(bytes - done, sectorsPerChunk * bps);
        // Rounding want up to whole sectors never passes sectorsPerChunk * bps, so the read fits
        // in chunk. A last 400 bytes on 512-byte sectors reads one sector and stores 100 entries.
        const uint64_t wholeSectors = (want + bps - 1) / bps * bps;
        uint64_t position;
        uint32_t got = 0;
        if (!CheckedMul(sector, bps, &position) || SeekDevice(device, position) == SEEK_FAILED ||
            !ReadDeviceSectors(chunk.data(), uint32_t(wholeSectors), &got, position, device))
            return nullptr;
        for (uint64_t i = 0; i < want / 4; ++i) table->fat[done / 4 + i] = Le32(&chunk[i * 4]) & mask;
        done += want;
    }
    return table;
}

int64_t RunTreeWalk(ScanContext& ctx, int slot, ResultsStore& tree, const FileRecord& root, uint32_t rootItem,
                    bool exfat) {
    const uint64_t units = LoadedUnitCount(ctx);
    // The root's start indexes the claim map, so it must lie below the unit count.
    if (root.start >= units) return -1;
    WalkMaps maps;
    try {
        maps.claims.assign(units, CLAIM_FREE);
        maps.items.assign(units, 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    maps.claims[root.start] = CLAIM_DIRECTORY;
    FileRecord lost;
    lost.name = "LOST FILES";
    lost.kind = KIND_FOLDER;
    lost.state = STATE_LIVE;
    lost.deviceIndex = uint8_t(slot + 1);
    const InsertedItem lostItem = InsertResultRecord(tree, ctx, rootItem, lost, false);
    if (!lostItem) return -1;
    // Index 0 of the item map holds the LOST FILES node for the walker.
    maps.items[0] = lostItem.node;
    WalkDirectories(ctx, slot, tree, maps, root, rootItem, exfat);
    return 0;
}
