// The FAT32 unformat: three directories found on the disk give the old cluster size and data start; the old FATs
// are placed before the data start and confirmed before any of their sectors is trusted.
#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/conversions.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/unformat/read_ahead.h"
#include "engine/unformat/unformat.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

// Boot-sector fields.

// Directory entry fields.
constexpr uint8_t ATTR_VOLUME_LABEL = 0x08;

constexpr uint32_t FAT32_MASK = 0x0FFFFFFF;
constexpr uint64_t MAX_UNITS = 0x0FFFFFF7;  // cluster numbers are 28 bits; the top ones are marks
constexpr uint64_t MAX_RESERVED = 0xFFFF;   // the boot sector's reserved-sector count is 16 bits
constexpr uint32_t FAT32_END_FIRST = 0x0FFFFFF8;
constexpr uint32_t FAT32_ENTRY0 = 0x0FFFFFF8;
constexpr uint32_t FAT32_ENTRY1 = 0xFFFFFFFF;

// The FAT placement search: FAT sizes this far either side of the formula's are tried (formatters round and
// align differently: mkfs.vfat -F 32 -s 8 on 600 MiB writes 1,200 sectors where the formula gives 1,198).
constexpr uint64_t PLACEMENT_SLACK = 64;
constexpr uint64_t PLACEMENT_SLACK_DIVISOR = 64;
constexpr uint64_t PLACEMENT_SLACK_MAX = 2048;
constexpr uint64_t CHAIN_STEP_BUDGET = 4096;     // chain steps per candidate placement
constexpr size_t SECTOR_CACHE_LIMIT = 1u << 16;  // sectors kept while candidates are compared

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// The sectors the file system now on the slot has written over, absolute: from first up to (not including)
// resume, where the last FAT may be read again. Unknown: both 0.
struct Damage {
    uint64_t first = 0;
    uint64_t resume = 0;
    bool Covers(uint64_t s) const { return s >= first && s < resume; }
};

// The old FATs' place: FAT1 at reserved, the last FAT fatSectors before the data start (relative sectors).
struct Placement {
    uint64_t reserved = 0;
    uint64_t fatCount = 0;
    uint64_t fatSectors = 0;
    uint64_t Fat1() const { return reserved; }
    uint64_t Last() const { return reserved + (fatCount - 1) * fatSectors; }
};

class Fat32Rebuild {
  public:
    Fat32Rebuild(ScanContext& ctx, const SlotView& v)
        : ctx_(ctx),
          v_(v),
          P_(v.partition->firstSector),
          N_(v.SectorsOnDevice()),  // the old volume is looked for, and rebuilt, on the disk only
          b_(v.device->BytesPerSector()) {}

    uint64_t Run();
    UnformatFailure Why() const { return why_; }

  private:
    // A stop met on the way is the cause, whatever else failed.
    uint64_t Fail(UnformatFailure cause) {
        why_ = ctx_.KeepScanning() ? cause : UnformatFailure::STOPPED;
        return UNFORMAT_FAILED;
    }
    // False with why_ set when the search cannot go on (a stop, an unreadable sector) or finds fewer than three
    // directories.
    bool Search(std::array<Fat32DirHit, 3>* hits);
    Damage CurrentDamage(const Fat32OldGeometry& g) const;
    std::optional<Placement> Place(const Fat32OldGeometry& g, const Damage& damage);
    // One sector, read singly and cached while placements are compared; null when unreadable.
    const uint8_t* CachedSector(uint64_t absolute);
    // Sectors firstAbs to lastAbs into table from byteOffset; false with why_ set.
    bool ReadInto(uint64_t firstAbs, uint64_t lastAbs, std::vector<uint32_t>& table, uint64_t byteOffset);
    // Slot 53 takes the old volume: the slot's partition entry as FAT32, its boot copy with the old geometry
    // written over it, its device; the table becomes the current volume's.
    void Publish(const Fat32OldGeometry& g, const Placement& p, std::shared_ptr<AllocTable> table);

    ScanContext& ctx_;
    SlotView v_;
    uint64_t P_, N_;
    uint32_t b_;
    std::vector<std::vector<uint8_t>> hitSectors_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> cache_;
    UnformatFailure why_ = UnformatFailure::NONE;
};

bool Fat32Rebuild::Search(std::array<Fat32DirHit, 3>* hits) {
    const uint64_t from = (N_ >> 14) + 32;
    const uint64_t to = std::min<uint64_t>(N_ - 1, 2 * (N_ >> 7) + 0x810000);
    uint64_t endAbs;
    why_ = UnformatFailure::FAT32_NO_FOLDERS;
    if (from >= to || !CheckedAdd(P_, to, &endAbs)) return false;
    SectorReadAhead reader(*v_.device, b_, endAbs);
    size_t found = 0;
    for (uint64_t s = from; s < to && found < 3; ++s) {
        if (!ctx_.KeepScanning()) {
            why_ = UnformatFailure::STOPPED;
            return false;
        }
        const uint8_t* sector = reader.Sector(P_ + s);
        if (!sector) {
            why_ = UnformatFailure::READ_FAILED;
            return false;
        }
        uint64_t dot;
        if (!IsFatDirectoryStart({sector, b_}, N_, &dot)) continue;
        (*hits)[found++] = {s, dot};
        hitSectors_.emplace_back(sector, sector + b_);
    }
    return found == 3;
}

// By the file system now on the slot: NTFS wrote its MFT's first records; exFAT and FAT32 everything up to their
// root directory, whose cluster is new as well (so the last FAT is read again only after it).
Damage Fat32Rebuild::CurrentDamage(const Fat32OldGeometry& g) const {
    const uint8_t* boot = v_.boot;
    const uint8_t fs = v_.FsType();
    uint64_t x = 0, y = 0;
    if (fs == FS_NTFS) {
        const uint64_t spc = DecodeNtfsSectorsPerCluster(boot[BPB_SECTORS_PER_CLUSTER]);
        if (!CheckedMul(Le64(boot + NTFS_MFT_CLUSTER), spc, &x) || !CheckedAdd(x, P_, &x) || !CheckedAdd(x, 64, &y))
            return {};
        return {x, y};
    }
    if (fs == FS_EXFAT) {
        const uint64_t shift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
        const uint64_t root = Le32(boot + EXFAT_ROOT_CLUSTER);
        if (shift > 25 || root < 2) return {};
        y = Le32(boot + EXFAT_HEAP_OFFSET) + ((root - 2) << shift) + P_;
        return {P_, y + (uint64_t(1) << shift)};
    }
    if (IsFat32Type(fs)) {
        const uint64_t spc = boot[BPB_SECTORS_PER_CLUSTER];
        const uint64_t root = Le32(boot + FAT32_ROOT_CLUSTER);
        const uint64_t fats = boot[BPB_FAT_COUNT];
        const uint64_t fatSize = Le32(boot + FAT32_FAT_SIZE);
        const uint64_t reserved = Le16(boot + BPB_RESERVED_SECTORS);
        if (fats == g.fatCount && fatSize == g.fatSectors && reserved == g.reserved)
            return {P_ + reserved, P_ + reserved + fatSize};
        if (spc == 0 || root < 2 || !CheckedMul(root - 2, spc, &y)) return {};
        y += fatSize * fats + reserved + P_;
        return {P_, y + spc};
    }
    return {};
}

const uint8_t* Fat32Rebuild::CachedSector(uint64_t absolute) {
    auto it = cache_.find(absolute);
    if (it != cache_.end()) return it->second.empty() ? nullptr : it->second.data();
    if (cache_.size() >= SECTOR_CACHE_LIMIT) return nullptr;
    std::vector<uint8_t> bytes(b_);
    uint64_t position;
    uint32_t got = 0;
    if (!CheckedMul(absolute, b_, &position) || SeekDevice(*v_.device, position) == SEEK_FAILED ||
        !ReadDeviceSectors(bytes.data(), b_, &got, position, *v_.device))
        bytes.clear();
    auto& kept = cache_[absolute] = std::move(bytes);
    return kept.empty() ? nullptr : kept.data();
}

bool IsFatSignature(const uint8_t* s) {
    const uint32_t e0 = Le32(s), e1 = Le32(s + 4);
    return (e0 & FAT32_MASK) >= FAT32_ENTRY0 && (e0 & 0xFF) >= 0xF0 && (e1 & FAT32_MASK) >= FAT32_END_FIRST;
}

// The old FATs' place. When the volume is FAT32 now with the old cluster size and the new layout ends its FATs
// at the old data start, the layout is the same and stands. Otherwise every FAT size near the formula's is tried:
// a FAT signature where a candidate puts a FAT, or the chains of the files and folders in the three found
// directories (each must run its size's clusters to an end mark) confirm it; a candidate that breaks a chain is
// out. Without exactly one best candidate nothing is confirmed, and no FAT sector is read: a table shifted by a
// few sectors would send every file's chain into other files.
std::optional<Placement> Fat32Rebuild::Place(const Fat32OldGeometry& g, const Damage& damage) {
    const uint8_t* boot = v_.boot;
    if (IsFat32Type(v_.FsType()) && boot[BPB_SECTORS_PER_CLUSTER] == g.sectorsPerCluster) {
        const uint64_t fats = boot[BPB_FAT_COUNT], fatSize = Le32(boot + FAT32_FAT_SIZE);
        const uint64_t reserved = Le16(boot + BPB_RESERVED_SECTORS);
        if ((fats == 1 || fats == 2) && fatSize != 0 && reserved != 0 && reserved + fats * fatSize == g.dataStart)
            return Placement{reserved, fats, fatSize};
    }

    // The tests: the "." clusters and the entries of the three directories.
    struct Test {
        uint64_t first;
        uint64_t clusters;  // 0: a folder, whose chain only has to start
    };
    std::vector<Test> tests;
    const uint64_t clusterBytes = g.sectorsPerCluster * b_;
    for (const auto& sector : hitSectors_) {
        tests.push_back({(uint64_t(Le16(&sector[DIR_CLUSTER_HIGH])) << 16) | Le16(&sector[DIR_CLUSTER_LOW]), 0});
        for (size_t at = 64; at + 32 <= sector.size(); at += 32) {
            const uint8_t* e = &sector[at];
            if (e[0] == 0) break;
            if (e[0] == FAT_DELETED_MARK || e[DIR_ATTRIBUTES] == FAT_ATTR_LONG_NAME ||
                (e[DIR_ATTRIBUTES] & ATTR_VOLUME_LABEL))
                continue;
            const uint64_t first = (uint64_t(Le16(e + DIR_CLUSTER_HIGH)) << 16) | Le16(e + DIR_CLUSTER_LOW);
            if (first < 2 || first >= g.unitCount) continue;
            const uint64_t size = Le32(e + DIR_FILE_SIZE);
            if (e[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY)
                tests.push_back({first, 0});
            else if (size != 0)
                tests.push_back({first, CeilDiv(size, clusterBytes)});
        }
    }

    struct Score {
        Placement p;
        uint64_t good = 0, bad = 0;
        bool signature = false;
    };
    std::vector<Score> scores;
    const uint64_t slack = std::min(PLACEMENT_SLACK + g.fatSectors / PLACEMENT_SLACK_DIVISOR, PLACEMENT_SLACK_MAX);
    const uint64_t low = g.fatSectors > slack ? g.fatSectors - slack : 1;
    for (uint64_t f = low; f <= g.fatSectors + slack; ++f) {
        if (!ctx_.KeepScanning()) return std::nullopt;
        uint64_t span;
        if (!CheckedMul(f, g.fatCount, &span) || span >= g.dataStart || g.dataStart - span > MAX_RESERVED) continue;
        Score s;
        s.p = Placement{g.dataStart - span, g.fatCount, f};
        // An entry from the last copy where the new format left it, else from FAT1; 0 for unknown.
        auto entry = [&](uint64_t cluster, bool* known) -> uint32_t {
            const uint64_t byte = cluster * 4, within = byte / b_;
            *known = false;
            if (within >= f) return 0;
            for (uint64_t base : {s.p.Last(), s.p.Fat1()}) {
                const uint64_t sector = P_ + base + within;
                if (damage.Covers(sector)) continue;
                const uint8_t* bytes = CachedSector(sector);
                if (!bytes) continue;
                *known = true;
                return Le32(bytes + byte % b_) & FAT32_MASK;
            }
            return 0;
        };
        for (uint64_t base : {s.p.Fat1(), s.p.Last()}) {
            if (damage.Covers(P_ + base)) continue;
            const uint8_t* bytes = CachedSector(P_ + base);
            if (bytes && IsFatSignature(bytes)) s.signature = true;
        }
        uint64_t budget = CHAIN_STEP_BUDGET;
        for (const Test& t : tests) {
            bool known = false;
            uint64_t c = t.first;
            uint32_t v = entry(c, &known);
            if (!known) continue;
            if (t.clusters == 0) {
                (v != 0 && (v >= FAT32_END_FIRST || (v >= 2 && v < g.unitCount)) ? s.good : s.bad)++;
                continue;
            }
            bool broken = false, unknown = false;
            for (uint64_t i = 1; i < t.clusters && budget; ++i, --budget) {
                if (v < 2 || v >= g.unitCount) {
                    broken = true;
                    break;
                }
                c = v;
                v = entry(c, &known);
                if (!known) {
                    unknown = true;
                    break;
                }
            }
            if (unknown || !budget) continue;
            (!broken && v >= FAT32_END_FIRST ? s.good : s.bad)++;
        }
        if (s.bad == 0 && (s.signature || s.good != 0)) scores.push_back(s);
    }
    cache_.clear();
    if (scores.empty()) return std::nullopt;
    auto rank = [](const Score& s) { return (s.signature ? uint64_t(1) << 32 : 0) + s.good; };
    std::sort(scores.begin(), scores.end(), [&](const Score& a, const Score& b) { return rank(a) > rank(b); });
    if (scores.size() > 1 && rank(scores[0]) == rank(scores[1])) return std::nullopt;
    return scores[0].p;
}

bool Fat32Rebuild::ReadInto(uint64_t firstAbs, uint64_t lastAbs, std::vector<uint32_t>& table, uint64_t byteOffset) {
    const uint64_t tableBytes = table.size() * 4;
    if (byteOffset >= tableBytes || lastAbs < firstAbs) return true;
    uint64_t bytes = std::min((lastAbs - firstAbs + 1) * b_, tableBytes - byteOffset);
    bytes -= bytes % b_;
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(std::min<uint64_t>(bytes, SectorReadAhead::CHUNK_BYTES));
    } catch (const std::bad_alloc&) {
        why_ = UnformatFailure::NO_MEMORY;
        return false;
    }
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t n = std::min<uint64_t>(bytes - done, chunk.size() - chunk.size() % b_);
        uint64_t position;
        uint32_t got = 0;
        if (!CheckedMul(firstAbs + done / b_, b_, &position) || SeekDevice(*v_.device, position) == SEEK_FAILED ||
            !ReadDeviceSectors(chunk.data(), uint32_t(n), &got, position, *v_.device)) {
            why_ = UnformatFailure::READ_FAILED;
            return false;
        }
        for (uint64_t i = 0; i + 4 <= n; i += 4) table[(byteOffset + done + i) / 4] = Le32(&chunk[i]);
        done += n;
    }
    return true;
}

void Fat32Rebuild::Publish(const Fat32OldGeometry& g, const Placement& p, std::shared_ptr<AllocTable> table) {
    PartitionEntry entry = *v_.partition;
    entry.fsType = FS_FAT32;
    std::array<uint8_t, 512> boot;
    std::copy(v_.boot, v_.boot + 512, boot.begin());
    boot[BPB_FAT_COUNT] = uint8_t(p.fatCount);
    boot[BPB_SECTORS_PER_CLUSTER] = uint8_t(g.sectorsPerCluster);
    PutLe32(&boot[FAT32_ROOT_CLUSTER], 2);
    PutLe32(&boot[FAT32_FAT_SIZE], uint32_t(p.fatSectors));
    PutLe16(&boot[BPB_RESERVED_SECTORS], uint16_t(p.reserved));
    PutLe16(&boot[BPB_BYTES_PER_SECTOR], uint16_t(b_));
    PublishRebuiltFatVolume(ctx_, entry, boot, *v_.device, std::move(table));
}

uint64_t Fat32Rebuild::Run() {
    std::array<Fat32DirHit, 3> hits;
    if (N_ < 2) return Fail(UnformatFailure::NO_VOLUME);
    if (!Search(&hits)) return Fail(why_);
    const std::optional<Fat32OldGeometry> g = DeriveFat32Geometry(hits, N_, b_);
    if (!g) return Fail(UnformatFailure::FAT32_NO_LAYOUT);

    // The counters go out as soon as the cluster size is known; the progress dialog reads them.
    ctx_.g_sectorsPerCluster = g->sectorsPerCluster;
    ctx_.g_unitCount = g->unitCount;
    ctx_.g_unitsLeft = g->unitCount;
    ctx_.g_dataStart = P_ + g->dataStart;

    const Damage damage = CurrentDamage(*g);
    const std::optional<Placement> placed = Place(*g, damage);
    if (!ctx_.KeepScanning()) return Fail(UnformatFailure::STOPPED);
    const Placement p = placed.value_or(Placement{g->reserved, g->fatCount, g->fatSectors});

    auto table = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
    if (!table) return Fail(UnformatFailure::NO_MEMORY);
    try {
        table->fat.assign(std::max(g->fatSectors, p.fatSectors) * b_ / 4, 0);
    } catch (const std::bad_alloc&) {
        return Fail(UnformatFailure::NO_MEMORY);
    }
    auto& fat = table->fat;
    fat[0] = FAT32_ENTRY0;
    fat[1] = FAT32_ENTRY1;
    if (placed) {
        const uint64_t fat1 = P_ + p.Fat1(), last = P_ + p.Last(), f = p.fatSectors;
        uint64_t end0, begin1;
        if (IsFat32Type(v_.FsType()) && v_.boot[BPB_SECTORS_PER_CLUSTER] == g->sectorsPerCluster) {
            end0 = fat1 + f - 1;
            begin1 = last;
        } else {
            // FAT1 up to the damage, the last FAT from where the damage ends.
            end0 = std::clamp(damage.first > 0 ? damage.first - 1 : 0, fat1, fat1 + f - 1);
            begin1 = std::clamp(damage.resume, last, last + f - 1);
        }
        bool headRead = false;
        if (end0 > fat1 + 1) {
            if (!ReadInto(fat1, end0, fat, 0)) return Fail(why_);
            headRead = true;
        }
        if (last + f - 1 > begin1 + 1) {
            if (!ReadInto(begin1, last + f - 1, fat, (begin1 - last) * b_)) return Fail(why_);
            headRead = headRead || begin1 == last;
        }
        if (headRead && !IsFatSignature(reinterpret_cast<const uint8_t*>(fat.data()))) {
            std::fill(fat.begin(), fat.end(), 0);
            fat[0] = FAT32_ENTRY0;
            fat[1] = FAT32_ENTRY1;
        }
    }
    Publish(*g, p, std::move(table));
    return 0;
}

}  // namespace

bool IsFatDirectoryStart(std::span<const uint8_t> s, uint64_t clusterLimit, uint64_t* dotCluster) {
    static constexpr uint8_t DOT[8] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static constexpr uint8_t DOTDOT[8] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' '};
    if (s.size() < 64) return false;
    if (!(s[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) || !std::equal(DOT, DOT + 8, s.begin())) return false;
    if (!(s[32 + DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) || !std::equal(DOTDOT, DOTDOT + 8, s.begin() + 32)) return false;
    const uint64_t dot = (uint64_t(Le16(&s[DIR_CLUSTER_HIGH])) << 16) | Le16(&s[DIR_CLUSTER_LOW]);
    const uint64_t dotdot = (uint64_t(Le16(&s[32 + DIR_CLUSTER_HIGH])) << 16) | Le16(&s[32 + DIR_CLUSTER_LOW]);
    if (dot < 2 || dotdot >= clusterLimit) return false;
    *dotCluster = dot;
    return true;
}

std::optional<Fat32OldGeometry> DeriveFat32Geometry(const std::array<Fat32DirHit, 3>& h, uint64_t sectorCount,
                                                    uint32_t bytesPerSector) {
    if (bytesPerSector == 0 || h[0].cluster < 2 || h[1].cluster <= h[0].cluster || h[2].cluster <= h[1].cluster)
        return std::nullopt;
    if (h[1].sector <= h[0].sector || h[2].sector <= h[1].sector) return std::nullopt;
    const uint64_t sectors = h[1].sector - h[0].sector, clusters = h[1].cluster - h[0].cluster;
    // The quotient must be exact and a FAT cluster size: 1 to 128 sectors.
    if (sectors % clusters != 0) return std::nullopt;
    const uint64_t spc = sectors / clusters;
    if (spc == 0 || spc > 128) return std::nullopt;
    Fat32OldGeometry g;
    g.sectorsPerCluster = spc;
    uint64_t before;
    if (!CheckedMul(h[2].cluster - 2, spc, &before) || before > h[2].sector) return std::nullopt;
    g.dataStart = h[2].sector - before;
    if (g.dataStart == 0 || g.dataStart >= sectorCount) return std::nullopt;
    g.unitCount = CeilDiv(sectorCount - g.dataStart, spc) + 2;
    // More clusters than 28-bit numbers can name is no FAT32 volume (and no table of gigabytes is allocated).
    if (g.unitCount > MAX_UNITS) return std::nullopt;
    g.fatSectors = CeilDiv(g.unitCount * 4, bytesPerSector);
    g.fatCount = g.dataStart <= 2 * g.fatSectors || g.dataStart - 2 * g.fatSectors < 32 ? 1 : 2;
    // FAT1 must start after the boot sector, inside the partition, within the reach of a 16-bit reserved count.
    if (g.fatCount * g.fatSectors >= g.dataStart) return std::nullopt;
    g.reserved = g.dataStart - g.fatCount * g.fatSectors;
    if (g.reserved > MAX_RESERVED) return std::nullopt;
    return g;
}

uint64_t RebuildFat32Geometry(ScanContext& ctx, int slot, UnformatFailure* why) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete() || v.device->BytesPerSector() == 0) {
        if (why) *why = UnformatFailure::NO_VOLUME;
        return UNFORMAT_FAILED;
    }
    ctx.g_allocTable.reset();
    Fat32Rebuild rebuild(ctx, v);
    const uint64_t result = rebuild.Run();
    if (why) *why = result == 0 ? UnformatFailure::NONE : rebuild.Why();
    return result;
}
