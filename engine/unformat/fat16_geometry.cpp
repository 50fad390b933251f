// Unformat of a FAT12/16 volume. Formatted again with the same layout ("Same As Now"), the old volume's FATs, fixed
// root folder and clusters lie where the new boot sector puts them; the new format emptied the FATs and the root
// folder, and the old folders are found in the clusters by the orphan pass, their files read as deleted.
//
// Formatted with another file system (FAT16 chosen as the old one), the old layout is rebuilt from the disk: the
// first old folders give the cluster size and the data start; the fixed root folder ends at the data start, right after
// the last FAT, whose head (the media entry and an end mark) places it; the root's own folders confirm the root's
// length. Where the new format wrote over every old FAT, the table stands unknown, as for "Same As Now".
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/sector_input.h"
#include "engine/unformat/read_ahead.h"
#include "engine/unformat/unformat.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t MAX_FAT16_FAT_BYTES = 65536 * 2;  // every cluster number a 16-bit entry can hold
constexpr uint64_t MAX_ROOT_BYTES = 4096 * 32;       // 4,096 root entries: more than any formatter writes
constexpr uint64_t FAT16_MAX_CLUSTERS = 65524;

// The sector range the file system now on the volume wrote when it was made (relative): the old structures met
// there are the new ones'. Its boot region or sector, FATs or bitmap, and first folders.
// Hands the old FAT12/16 volume (its boot sector, layout and FAT) to the tree walk in FOUND_SLOT: the volume v
// lies in, as FAT16.
uint64_t PublishFat16Volume(ScanContext& ctx, const SlotView& v, const std::array<uint8_t, 512>& boot,
                            const FatLayout& layout, std::shared_ptr<AllocTable> table, UnformatFailure* why) {
    PartitionEntry entry = *v.partition;
    entry.fsType = FS_FAT16;
    PublishRebuiltFatVolume(ctx, entry, boot, *v.device, std::move(table));
    ctx.g_sectorsPerCluster = layout.sectorsPerCluster;
    ctx.g_unitCount = layout.clusterCount + 2;
    ctx.g_unitsLeft = layout.clusterCount + 2;
    ctx.g_dataStart = entry.firstSector + layout.dataStart;
    if (why) *why = UnformatFailure::NONE;
    return 0;
}

struct Written {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool Covers(uint64_t s) const {
        for (const auto& [from, to] : ranges)
            if (s >= from && s < to) return true;
        return false;
    }
};

Written NewFormatWrote(const SlotView& v) {
    Written w;
    const uint8_t* boot = v.boot;
    const uint8_t fs = v.FsType();
    if (IsFat32Type(fs)) {
        const uint64_t reserved = Le16(boot + BPB_RESERVED_SECTORS), fats = boot[BPB_FAT_COUNT];
        const uint64_t fatSize = Le32(boot + FAT32_FAT_SIZE), spc = boot[BPB_SECTORS_PER_CLUSTER];
        w.ranges.push_back({0, reserved + fats * fatSize + spc});  // all small: no overflow
    } else if (fs == FS_EXFAT) {
        const uint64_t fatOffset = Le32(boot + EXFAT_FAT_OFFSET), fatLength = Le32(boot + EXFAT_FAT_LENGTH);
        w.ranges.push_back({0, 24});  // the boot region and its backup
        w.ranges.push_back({fatOffset, fatOffset + fatLength});
        const uint64_t heap = Le32(boot + EXFAT_HEAP_OFFSET);
        w.ranges.push_back(
            {heap, heap + (uint64_t(1) << std::min<uint8_t>(boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT], 25)) * 8});
    } else {
        w.ranges.push_back({0, 16});  // a boot sector; NTFS's $Boot
    }
    return w;
}

// A FAT12/16 table's first sector: the media entry (0xF0 and above, then ones) and an end mark in entry 1.
bool IsFat1216Head(const uint8_t* s) {
    return s[0] >= 0xF0 && s[1] == 0xFF && s[2] == 0xFF;
}

class Fat16Rebuild {
  public:
    Fat16Rebuild(ScanContext& ctx, const SlotView& v)
        : ctx_(ctx), v_(v), P_(v.partition->firstSector), N_(v.SectorsOnDevice()), b_(v.device->BytesPerSector()) {}

    uint64_t Run(UnformatFailure* why);

  private:
    uint64_t Fail(UnformatFailure cause, UnformatFailure* why) {
        if (why) *why = ctx_.KeepScanning() ? cause : UnformatFailure::STOPPED;
        return UNFORMAT_FAILED;
    }
    const uint8_t* Sector(SectorReadAhead& reader, uint64_t relative) { return reader.Sector(P_ + relative); }
    // count sectors from relative sector from into out; false past the device or on a failed read.
    bool ReadArea(uint64_t from, uint64_t count, std::vector<uint8_t>& out);
    // Of a root folder's bytes: how many of its folders' first clusters hold their "." entry (and ".." naming the
    // root) where spc and dataStart put them.
    uint64_t RootFolderHits(const uint8_t* root, uint64_t rootBytes, uint64_t dataStart, uint64_t spc);

    ScanContext& ctx_;
    SlotView v_;
    uint64_t P_, N_;
    uint32_t b_;
};

bool Fat16Rebuild::ReadArea(uint64_t from, uint64_t count, std::vector<uint8_t>& out) {
    uint64_t position = 0, bytes = 0;
    if (!CheckedAdd(P_, from, &position) || !CheckedMul(position, b_, &position) || !CheckedMul(count, b_, &bytes) ||
        bytes > UINT32_MAX)
        return false;
    try {
        out.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t got = 0;
    return SeekDevice(*v_.device, position) != SEEK_FAILED &&
           ReadDeviceSectors(out.data(), uint32_t(bytes), &got, position, *v_.device) && got == bytes;
}

uint64_t Fat16Rebuild::RootFolderHits(const uint8_t* root, uint64_t rootBytes, uint64_t dataStart, uint64_t spc) {
    uint64_t hits = 0;
    std::vector<uint8_t> dot;
    for (size_t at = 0; at + FAT_DIR_ENTRY_BYTES <= rootBytes; at += FAT_DIR_ENTRY_BYTES) {
        const uint8_t* e = root + at;
        if (e[0] == 0) break;
        if (e[0] == FAT_DELETED_MARK || e[DIR_ATTRIBUTES] == FAT_ATTR_LONG_NAME ||
            !(e[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY))
            continue;
        const uint64_t c = Le16(e + DIR_CLUSTER_LOW);
        uint64_t sector = 0, dotCluster = 0;
        if (c < 2 || !CheckedMul(c - 2, spc, &sector) || !CheckedAdd(sector, dataStart, &sector) || sector >= N_ ||
            !ReadArea(sector, 1, dot))
            continue;
        if (IsFatDirectoryStart(dot, 0x10000, &dotCluster) && dotCluster == c &&
            Le16(dot.data() + 32 + DIR_CLUSTER_LOW) == 0)
            ++hits;
    }
    return hits;
}

uint64_t Fat16Rebuild::Run(UnformatFailure* why) {
    if (N_ < 2 || b_ < 512) return Fail(UnformatFailure::NO_VOLUME, why);
    // The first old folders, in disk order, their clusters rising.
    std::array<Fat32DirHit, 3> hits;
    size_t found = 0;
    {
        const uint64_t to = std::min<uint64_t>(N_, FAT16_MAX_CLUSTERS * 128 + 8192);
        SectorReadAhead reader(*v_.device, b_, P_ + to);
        for (uint64_t s = 1; s < to && found < 3; ++s) {
            if ((s & 0xFFF) == 0 && !ctx_.KeepScanning()) return Fail(UnformatFailure::STOPPED, why);
            const uint8_t* sector = Sector(reader, s);
            if (!sector) return Fail(UnformatFailure::READ_FAILED, why);
            uint64_t dot = 0;
            if (IsFatDirectoryStart({sector, b_}, 0x10000, &dot) && dot < 0x10000 &&
                (found == 0 || (dot > hits[found - 1].cluster)))
                hits[found++] = {s, dot};
        }
    }
    // Two folders give both where the third is missing (a format that wrote over most of the old data); a third
    // must agree.
    if (found < 2) return Fail(UnformatFailure::FAT32_NO_FOLDERS, why);
    const uint64_t sectors = hits[1].sector - hits[0].sector, clusters = hits[1].cluster - hits[0].cluster;
    if (sectors % clusters != 0) return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);
    const uint64_t spc = sectors / clusters;
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);
    const uint64_t before = (hits[0].cluster - 2) * spc;
    if (before >= hits[0].sector) return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);
    const uint64_t dataStart = hits[0].sector - before;
    if (found == 3 && hits[2].sector != dataStart + (hits[2].cluster - 2) * spc)
        return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);

    // The root folder and the last FAT before it: every root length, for every FAT length whose head lies where it
    // ends; the one whose root names the most folders found in place stands (a head both copies show breaks ties).
    const Written wrote = NewFormatWrote(v_);
    const uint64_t maxRoot = std::min<uint64_t>(MAX_ROOT_BYTES / b_, dataStart - 1);
    const uint64_t maxFat = std::max<uint64_t>(1, MAX_FAT16_FAT_BYTES / b_);
    struct Choice {
        uint64_t rootSectors = 0, fatSectors = 0, fatCount = 0, score = 0;
        unsigned width = 16;
    } best;
    // The area they may lie in, read once: the largest root and two of the largest FATs before the data start.
    const uint64_t areaStart = dataStart - std::min(dataStart - 1, maxRoot + 2 * maxFat);
    std::vector<uint8_t> area;
    if (!ReadArea(areaStart, dataStart - areaStart, area)) return Fail(UnformatFailure::READ_FAILED, why);
    const auto at = [&](uint64_t s) { return area.data() + (s - areaStart) * b_; };
    for (uint64_t r = 1; r <= maxRoot; ++r) {
        const uint64_t rootStart = dataStart - r;
        for (uint64_t f = 1; f <= maxFat && rootStart - f > areaStart; ++f) {
            const uint64_t last = rootStart - f;
            if (wrote.Covers(last) || !IsFat1216Head(at(last))) continue;
            // The width its size gives (cluster 2's end mark makes a FAT12 head read as a FAT16 one).
            const unsigned width = Fat1216WidthOf(at(last), f, b_);
            const uint64_t hitsInRoot = RootFolderHits(at(rootStart), r * b_, dataStart, spc);
            // The copy before it must lie in the area read, after the boot sector (last - f must not wrap).
            const bool two = last >= areaStart + f && last - f >= 1 && !wrote.Covers(last - f) &&
                             std::equal(at(last), at(last) + 4, at(last - f)) && IsFat1216Head(at(last - f));
            // FAT1 may be gone where the new format's boot region lies: two copies are taken, as formatters make
            // them, while the reserved sectors before them allow.
            const uint64_t score = hitsInRoot * 4 + (two ? 2 : 0) + 1;
            if (score > best.score) best = {r, f, last >= f + 1 ? 2u : 1u, score, width};
            break;  // the nearest head before the root is its FAT's
        }
    }
    // Without a FAT head the layout is that of the common formatters: 512 root entries, two FATs.
    FatLayout layout;
    std::array<uint8_t, 512> boot{};
    const uint64_t rootSectors = best.score ? best.rootSectors : std::min<uint64_t>(512 * 32 / b_, dataStart - 1);
    uint64_t total = N_;
    if ((total - dataStart) / spc > FAT16_MAX_CLUSTERS) total = dataStart + FAT16_MAX_CLUSTERS * spc;
    uint64_t fatSectors = best.fatSectors, fatCount = best.score ? best.fatCount : 2;
    if (!best.score) {
        const uint64_t entries = (total - dataStart) / spc + 2;
        fatSectors = (entries * 2 + b_ - 1) / b_;
        if (dataStart < rootSectors + 2 * fatSectors + 1) fatCount = 1;
        if (dataStart < rootSectors + fatSectors + 1) return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);
    } else {
        // The clusters the FAT can number bound the volume.
        const uint64_t entries = fatSectors * b_ * 8 / best.width;
        if (entries < 3) return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);
        total = std::min(total, dataStart + (entries - 2) * spc);
    }
    const uint64_t reserved = dataStart - rootSectors - fatCount * fatSectors;
    PutFatBootHead(boot.data(), 0x3C, uint16_t(b_), uint8_t(spc), uint16_t(reserved), uint8_t(fatCount));
    PutLe16(&boot[BPB_ROOT_ENTRIES], uint16_t(rootSectors * b_ / 32));
    if (total <= 0xFFFF)
        PutLe16(&boot[BPB_TOTAL_SECTORS_16], uint16_t(total));
    else
        PutLe32(&boot[BPB_TOTAL_SECTORS_32], uint32_t(total));
    boot[BPB_MEDIA] = 0xF8;
    PutLe16(&boot[BPB_FAT_SIZE_16], uint16_t(fatSectors));
    boot[FAT16_EXT_SIGNATURE] = 0x29;
    boot[BOOT_SIGNATURE] = 0x55;
    boot[BOOT_SIGNATURE + 1] = 0xAA;
    if (reserved == 0 || reserved > 0xFFFF || rootSectors * b_ / 32 > 0xFFFF || fatSectors > 0xFFFF ||
        ParseFatLayout(boot, &layout) != FatLayoutResult::OK)
        return Fail(UnformatFailure::FAT32_NO_LAYOUT, why);

    // The old FAT: the last copy whose head the new format left, else none (unknown).
    std::shared_ptr<AllocTable> table;
    if (best.score) {
        for (uint64_t k = fatCount; k-- > 0 && !table;) {
            const uint64_t at = reserved + k * fatSectors;
            bool touched = false;
            for (uint64_t s = at; s < at + fatSectors && !touched; ++s) touched = wrote.Covers(s);
            if (!touched) table = LoadFat1216Copy(*v_.device, P_ + at, layout);
        }
    }
    if (!table) {
        table = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
        if (!table) return Fail(UnformatFailure::NO_MEMORY, why);
        try {
            table->fat.assign(layout.clusterCount + 2, 0);
        } catch (const std::bad_alloc&) {
            return Fail(UnformatFailure::NO_MEMORY, why);
        }
        table->fatUnknown = true;
    }
    return PublishFat16Volume(ctx_, v_, boot, layout, std::move(table), why);
}

}  // namespace

uint64_t RebuildFat16Geometry(ScanContext& ctx, int slot, UnformatFailure* why) {
    const auto fail = [&](UnformatFailure w) {
        if (why) *why = w;
        return UNFORMAT_FAILED;
    };
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete() || v.device->BytesPerSector() == 0) return fail(UnformatFailure::NO_VOLUME);
    FatLayout fat;
    // A volume that is not FAT12/16 now (or whose boot sector no longer describes one) had its old layout
    // overwritten: it is rebuilt from what the disk still holds.
    if (ParseFatLayout(std::span<const uint8_t>(v.boot, 512), &fat) != FatLayoutResult::OK ||
        fat.bytesPerSector != v.device->BytesPerSector() || !IsFat16Type(v.FsType())) {
        ctx.g_allocTable.reset();
        Fat16Rebuild rebuild(ctx, v);
        return rebuild.Run(why);
    }
    auto table = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
    if (!table) return fail(UnformatFailure::NO_MEMORY);
    try {
        table->fat.assign(fat.clusterCount + 2, 0);  // at most 65,526 entries
    } catch (const std::bad_alloc&) {
        return fail(UnformatFailure::NO_MEMORY);
    }
    table->fatUnknown = true;  // the old FAT is gone: 0 is "not known", not "free"
    std::array<uint8_t, 512> boot;
    std::copy(v.boot, v.boot + 512, boot.begin());
    return PublishFat16Volume(ctx, v, boot, fat, std::move(table), why);
}
