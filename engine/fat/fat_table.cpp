/*
 * Walks and indexes the allocation tables of FAT12/16, FAT32 and exFAT volumes. NextCluster
 * answers one chain step, either from the table loaded into the scan context or by reading the
 * entry's sector from the device. The other functions build and query two sorted side indexes of
 * that table: liveRuns, the clusters of live chains tagged with when their owner came to be, and
 * deletedExtents, deleted exFAT extents resolved to their latest writer. TimeOrder gives both
 * indexes comparable times. LiveRunOf and ClaimedByLaterExtent binary search their runs, so
 * liveRuns must be sorted by first cluster and must not overlap before it is queried.
 */
#include "engine/fat/fat_table.h"

#include <algorithm>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "engine/exfat/entry_set.h"
#include "engine/fat/fat_layout.h"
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
    // fatBytes and position are computed with checked multiplies, so a huge FAT size or sector
    // number fails instead of wrapping.
    uint64_t fatBytes, position;
    if (bps == 0 || bps % width != 0 || !CheckedMul(fatSectors, bps, &fatBytes) ||
        !FitsIn(entryOffset, width, fatBytes))
        return CLUSTER_FAILED;
    // Example: bps 512, cluster 1000 of a 4-byte table gives entryOffset 4000, so the entry is
    // read from sector fatSector + 7 at byte 416.
    const uint64_t sector = fatSector + entryOffset / bps;
    // sector < fatSector catches a sum that wrapped past 2^64.
    if (sector < fatSector || !CheckedMul(sector, bps, &position)) return CLUSTER_FAILED;
    std::vector<uint8_t> buf(bps);
    uint32_t got = 0;
    if (SeekDevice(device, position) == SEEK_FAILED || !ReadDeviceSectors(buf.data(), bps, &got, position, device))
        return CLUSTER_FAILED;
    const uint8_t* p = buf.data() + entryOffset % bps;
    return width == 4 ? Le32(p) : Le16(p);
}

uint64_t ExfatStep(uint64_t cluster, uint64_t value) {
    // An exFAT entry of 0 is a free cluster or part of a NoFatChain stream, and either one goes on
    // at the next cluster.
    return value == 0 ? cluster + 1 : value;
}

}  // namespace

uint64_t TimeOrder(const PackedTime& t) {
    if (t.IsInvalid() || t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return 0;
    // A mixed-radix number with each field below its radix, so a later date is always larger. A
    // day step weighs 86,400 seconds, more than the 86,399 the lower fields can reach. A valid
    // date is never 0 because month and day are at least 1, so 0 means only "not a date".
    return ((((uint64_t(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

uint64_t BornTime(const FileRecord& r) {
    const uint64_t created = TimeOrder(r.createTime);
    return created != 0 ? created : TimeOrder(r.modifyTime);
}

void NoteLiveChain(const std::vector<uint32_t>& fat, const FileRecord& r, uint64_t clusterBytes, bool exfat,
                   std::vector<AllocTable::LiveRun>* runs) {
    constexpr uint64_t MAX_FOLDER_CHAIN_BYTES = 65536 * 32;  // the largest directory a FAT can have
    if (clusterBytes == 0 || r.state != STATE_LIVE) return;
    const uint64_t born = BornTime(r);
    const bool contiguous = exfat && (r.attributes & EXFAT_FLAG_NO_FAT_CHAIN) != 0;
    // A folder has size 0, so its chain is capped at the largest folder. With 4,096-byte clusters
    // that is 2,097,152 / 4,096 + 1 = 513 clusters.
    const uint64_t limit = (r.size != 0 ? r.size : MAX_FOLDER_CHAIN_BYTES) / clusterBytes + 1;
    // A chain holds no more clusters than the FAT has entries: one that goes on past that is a loop, and a size
    // claimed past it (a damaged or crafted record) would note the loop's clusters without end.
    const uint64_t clusters =
        std::min<uint64_t>(r.size != 0 ? (r.size + clusterBytes - 1) / clusterBytes : limit, fat.size());
    uint64_t x = r.start;
    for (uint64_t i = 0; i < clusters && x >= 2 && x < fat.size(); ++i) {
        // A run is extended only for the next cluster of the same birth time, so a chain in
        // consecutive clusters becomes one run, while neighbouring clusters of files born at
        // different times stay separate.
        if (!runs->empty() && runs->back().last + 1 == x && runs->back().born == born) {
            runs->back().last = uint32_t(x);
        } else {
            try {
                runs->push_back({uint32_t(x), uint32_t(x), born});
            } catch (const std::bad_alloc&) {
                // Out of memory, the runs noted so far are kept and the rest of the chain is
                // dropped.
                return;
            }
        }
        const uint64_t v = exfat ? fat[x] : fat[x] & FAT32_ENTRY_MASK;
        if (exfat) {
            x = contiguous || v == 0 ? x + 1 : v;
            if (x >= EXFAT_BAD_FIRST) break;
        } else {
            // Free, reserved, bad and end-of-chain values all end a FAT chain.
            if (v < 2 || v >= FAT32_RESERVED_FIRST) break;
            x = v;
        }
    }
}

const AllocTable::LiveRun* LiveRunOf(const AllocTable& table, uint64_t c) {
    const std::vector<AllocTable::LiveRun>& runs = table.liveRuns;
    // The last run that starts at or before c.
    auto it = std::upper_bound(runs.begin(), runs.end(), c,
                               [](uint64_t v, const AllocTable::LiveRun& r) { return v < r.first; });
    if (it == runs.begin()) return nullptr;
    --it;
    return c <= it->last ? &*it : nullptr;
}

uint64_t WrittenTime(const FileRecord& r) {
    return std::max(TimeOrder(r.createTime), TimeOrder(r.modifyTime));
}

bool DeletedExtentOf(const FileRecord& r, uint64_t clusterBytes, uint64_t units, uint32_t* first, uint32_t* last) {
    constexpr uint8_t exact = EXFAT_FLAG_ALLOCATION_POSSIBLE | EXFAT_FLAG_NO_FAT_CHAIN;
    if (r.state == STATE_LIVE || r.kind != KIND_FILE || (r.attributes & exact) != exact ||
        (r.attributes & FAT_OLD_VOLUME_ENTRY) || clusterBytes == 0 || r.size == 0 || r.start < 2 || r.start >= units)
        return false;
    const uint64_t clusters = r.size / clusterBytes + (r.size % clusterBytes != 0);
    // This form avoids start + clusters overflowing. Example: units 100, start 98 and 3 clusters
    // give 3 > 2, so false.
    if (clusters > units - r.start) return false;
    *first = uint32_t(r.start);
    *last = uint32_t(r.start + clusters - 1);
    return true;
}

void SetDeletedExtents(std::vector<AllocTable::ExtentClaim> extents, AllocTable* table) {
    table->deletedExtents.clear();
    // The table is cleared and marked unknown first, so a bad_alloc below leaves the extents
    // unknown rather than half built.
    table->deletedExtentsKnown = false;
    using Key = std::tuple<uint64_t, uint32_t, uint32_t>;  // written, ownerFirst, ownerLast
    std::vector<std::pair<uint64_t, Key>> events;          // (cluster, extent): starts at, ends before
    std::vector<AllocTable::ExtentClaim> runs;
    try {
        // Undated extents are dropped because ClaimedByLaterExtent ignores a written of 0.
        std::erase_if(extents, [](const AllocTable::ExtentClaim& e) { return e.written == 0; });
        for (const AllocTable::ExtentClaim& e : extents) {
            events.emplace_back(e.ownerFirst, Key{e.written, e.ownerFirst, e.ownerLast});
            // The end event sits at ownerLast + 1 in 64 bits, so a last cluster of 0xFFFFFFFF does
            // not wrap.
            events.emplace_back(uint64_t(e.ownerLast) + 1, Key{e.written, e.ownerFirst, e.ownerLast});
        }
        // Order within one cluster does not matter, because every event at that cluster is applied
        // before a run is emitted.
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // A sweep over the extents' ends: between two ends, the claim written last among those that hold the run.
        std::multiset<Key> open;
        for (size_t i = 0; i < events.size();) {
            const uint64_t at = events[i].first;
            for (; i < events.size() && events[i].first == at; ++i) {
                const Key& k = events[i].second;
                if (at == std::get<1>(k)) {
                    open.insert(k);
                } else {
                    open.erase(open.find(k));
                }
            }
            // No run is emitted where no extent is open, and none after the last event.
            if (open.empty() || i == events.size()) continue;
            const uint64_t end = events[i].first;  // the run is [at, end)
            // The greatest key is the latest written; equal times are ordered by ownerFirst, then
            // ownerLast.
            const Key& top = *open.rbegin();
            bool tied = false;
            // The run is tied only when another open key of the same time has different bounds.
            // Duplicates of the same extent in the multiset do not count.
            for (auto it = open.rbegin(); it != open.rend() && std::get<0>(*it) == std::get<0>(top); ++it)
                tied = tied || std::get<1>(*it) != std::get<1>(top) || std::get<2>(*it) != std::get<2>(top);
            AllocTable::ExtentClaim run{uint32_t(at),     uint32_t(end - 1), std::get<1>(top),
                                        std::get<2>(top), std::get<0>(top),  tied};
            // Worked example: A [10,19] written 5 and B [15,24] written 7 give [10,14] owned by A
            // and [15,19] owned by B. [20,24], also owned by B, then merges into [15,24].
            if (!runs.empty() && runs.back().last + 1 == run.first && runs.back().ownerFirst == run.ownerFirst &&
                runs.back().ownerLast == run.ownerLast && runs.back().written == run.written &&
                runs.back().tied == run.tied) {
                runs.back().last = run.last;
            } else {
                runs.push_back(run);
            }
        }
    } catch (const std::bad_alloc&) {
        return;  // not known: no deleted file is held against them
    }
    table->deletedExtents = std::move(runs);
    table->deletedExtentsKnown = true;
}

bool ClaimedByLaterExtent(const AllocTable& table, uint64_t c, uint64_t ownFirst, uint64_t ownLast, uint64_t written) {
    if (!table.deletedExtentsKnown || written == 0) return false;
    const std::vector<AllocTable::ExtentClaim>& runs = table.deletedExtents;
    auto it = std::upper_bound(runs.begin(), runs.end(), c,
                               [](uint64_t v, const AllocTable::ExtentClaim& r) { return v < r.first; });
    // The run found is the last one starting at or before c, and it must also reach c.
    if (it == runs.begin() || c > (--it)->last) return false;
    if (it->written != written) return it->written > written;
    // Of the same time: the file's own extent (the same file listed twice: a folder grafted, an entry renamed)
    // holds it unless another extent of that time claims it too.
    return it->ownerFirst != ownFirst || it->ownerLast != ownLast || it->tied;
}

uint64_t LoadedUnitCount(const ScanContext& ctx) {
    if (!ctx.g_allocTable) return 0;
    // The minimum keeps lookups inside the loaded entries even when g_unitCount claims more.
    return std::min<uint64_t>(ctx.g_unitCount.load(), ctx.g_allocTable->fat.size());
}

uint64_t NextCluster(const ScanContext& ctx, int slot, uint8_t fatCopy, uint64_t cluster) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return CLUSTER_FAILED;
    const uint8_t fs = v.FsType();
    // g_deviceIndex is 1-based, so the loaded table belongs to this slot only when it equals slot
    // + 1.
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
        // A zero FAT count in the boot sector still allows copy 0.
        if (cluster < 2 || cluster >= clusterCount + 2 || fatCopy >= std::max<uint8_t>(fats, 1)) return CLUSTER_FAILED;
        const uint64_t fatLength = Le32(v.boot + EXFAT_FAT_LENGTH);
        const uint64_t fatSector = v.partition->firstSector + Le32(v.boot + EXFAT_FAT_OFFSET) + fatCopy * fatLength;
        // This check catches a FAT sector sum that wrapped.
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
        // The cluster count comes from the partition's size. Example: 1,000,000 sectors, 32
        // reserved, 2 FATs of 1,000 and 8 sectors per cluster give (1,000,000 − 2,032) / 8 =
        // 124,746 clusters.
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
        // FAT12 and FAT16 entries come widened to FAT32's values (end and bad marks included), from the loaded
        // table or from the sectors that hold the entry (a 12-bit entry may straddle two).
        if (cached) return TableEntry(ctx, cluster);
        FatLayout fat;
        if (!SlotFatLayout(ctx, slot, &fat) || fatCopy >= fat.fatCount || cluster >= fat.clusterCount + 2)
            return CLUSTER_FAILED;
        const uint32_t bps = v.device->BytesPerSector();
        // The sector arithmetic below uses the device's sector size, so it must match the
        // layout's.
        if (bps != fat.bytesPerSector) return CLUSTER_FAILED;
        // A 12-bit entry starts at cluster × 1.5 bytes: cluster 5 is at byte 7.
        const uint64_t byte = fat.width == 16 ? cluster * 2 : cluster + cluster / 2;
        const uint64_t sector = v.partition->firstSector + fat.reservedSectors + fatCopy * fat.fatSectors + byte / bps;
        std::vector<uint8_t> buf(size_t(bps) * 2);
        uint64_t position;
        uint32_t got = 0;
        // Two sectors are read only when the two bytes cross a sector's end. Example: bps 512 and
        // cluster 341 give byte 511, and 513 > 512 means 1,024 bytes are read. A 16-bit entry sits
        // at an even offset, so it never crosses.
        const uint32_t want = byte % bps + 2 > bps ? bps * 2 : bps;
        if (!CheckedMul(sector, bps, &position) || SeekDevice(*v.device, position) == SEEK_FAILED ||
            !ReadDeviceSectors(buf.data(), want, &got, position, *v.device))
            return CLUSTER_FAILED;
        const uint16_t pair = Le16(&buf[byte % bps]);
        if (fat.width == 16) return WidenFatEntry(pair, 16);
        // An odd cluster takes the pair's top 12 bits and an even one its low 12. Cluster 5 reads
        // bytes 7 and 8, then shifts right by 4.
        return WidenFatEntry(cluster & 1 ? pair >> 4 : pair & 0xFFF, 12);
    }
    // Any other file system has no table to step through.
    return CLUSTER_FAILED;
}
