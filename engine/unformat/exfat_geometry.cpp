// The exFAT unformat: the old geometry from the old backup boot sector, or from the old volume's directories found
// on the disk (folder sizes give the cluster size, a vote of the live folders the cluster heap's start, the media
// byte the FAT); an exFAT volume formatted again with the same cluster size keeps its current geometry.
#include <algorithm>
#include <array>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/conversions.h"
#include "engine/drives/slot_boot_sectors.h"
#include "engine/exfat/entry_set.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/unformat/read_ahead.h"
#include "engine/unformat/unformat.h"
#include "engine/validators/exfat_dir.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

// Boot-sector fields.

constexpr uint64_t BACKUP_BOOT_SECTOR = 12;
constexpr uint64_t MIN_FAT_OFFSET = 24;             // the main and backup boot regions come first
constexpr uint64_t MAX_CLUSTER_BYTES = 1u << 25;    // 32 MiB
constexpr uint64_t MAX_CLUSTER_COUNT = 0xFFFFFFF5;  // cluster numbers are 32 bits; the top ones are marks
constexpr uint64_t NO_CLUSTER_SIZE = 0x2000000;     // the candidate before any folder size is seen
constexpr uint64_t SEARCH_SETTLE = 0x80000;         // sectors after which what is known may end the search
constexpr uint64_t UPCASE_BYTES = 5836;             // the compressed up-case table formatters write
constexpr size_t HIT_SLOTS = 10;
constexpr size_t DIR_START_SLOTS = 64;  // first sectors of directory runs kept from the search
constexpr uint64_t HITS_ENOUGH = 4;
constexpr uint64_t HITS_PER_SECTOR = 20;
constexpr uint64_t VOTE_CACHE_BYTES = 64u << 20;  // clusters kept from one root-cluster candidate to the next
constexpr uint32_t FAT_ENTRY0 = 0xFFFFFFF8;
constexpr uint32_t FAT_ENTRY1 = 0xFFFFFFFF;

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

int Log2Exact(uint64_t v) {
    if (v == 0 || (v & (v - 1)) != 0) return -1;
    int i = 0;
    while ((uint64_t(1) << i) != v) ++i;
    return i;
}

class ExfatRebuild {
  public:
    ExfatRebuild(ScanContext& ctx, const SlotView& v, int slot)
        : ctx_(ctx),
          v_(v),
          slot_(slot),
          P_(v.partition->firstSector),
          N_(v.SectorsOnDevice()),  // the old volume is looked for, and rebuilt, on the disk only
          b_(v.device->BytesPerSector()),
          exfatNow_(v.FsType() == FS_EXFAT) {}

    uint64_t Run(const FormatAttrOptions* options);
    UnformatFailure Why() const { return why_; }

  private:
    // A stop met on the way is the cause, whatever else failed.
    uint64_t Fail(UnformatFailure cause) {
        why_ = ctx_.KeepScanning() ? cause : UnformatFailure::STOPPED;
        return UNFORMAT_FAILED;
    }
    void NewRegion();
    bool CurrentLayout(ExfatLayout* l) const;
    uint64_t FromBackupBoot(const std::vector<uint8_t>& backup);
    bool Search();
    uint64_t CurrentStands();
    bool Vote(uint64_t* votes, uint64_t* K, uint64_t* Rb);
    uint64_t AlignedClusterSize(const ExfatLayout& current) const;
    // Sectors count sectors from absolute into table (u32 entries), through 1 MiB reads; false with why_ set.
    bool LoadTable(uint64_t firstAbs, uint64_t sectors, uint64_t bytes);
    // The cluster of C sectors at absolute sector first (zeros past the partition), cached across candidates.
    const std::vector<uint8_t>* Cluster(uint64_t first);

    ScanContext& ctx_;
    SlotView v_;
    int slot_;
    uint64_t P_, N_;
    uint32_t b_;
    bool exfatNow_;

    // The new file system's own first structures [lo_, hi_] (absolute) and the media byte of its FAT.
    uint64_t lo_ = 0, hi_ = 0;
    uint8_t media_ = 0xF8;

    // What the directory search found.
    uint64_t C_ = NO_CLUSTER_SIZE, R_ = 0, Mn_ = 0, hitCount_ = 0;
    std::array<uint64_t, HIT_SLOTS> hits_{};
    std::vector<uint64_t> folderSectors_, fallback_;
    // First sectors of directory runs that begin with a file entry set: directory clusters start there.
    std::vector<uint64_t> dirStarts_;

    std::unordered_map<uint64_t, std::vector<uint8_t>> cache_, used_;
    UnformatFailure why_ = UnformatFailure::NONE;
};

void ExfatRebuild::NewRegion() {
    const uint8_t* boot = v_.boot;
    uint64_t x = 0, y = 0;
    if (exfatNow_) {
        const uint64_t shift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT], root = Le32(boot + EXFAT_ROOT_CLUSTER);
        if (shift > 25 || root < 2) return;
        if (!CheckedMul(root - 2, uint64_t(1) << shift, &y) || !CheckedAdd(y, Le32(boot + EXFAT_HEAP_OFFSET), &y) ||
            !CheckedAdd(y, P_, &y))
            return;
        hi_ = y;
    } else if (IsFat32Type(v_.FsType())) {
        const uint64_t spc = boot[BPB_SECTORS_PER_CLUSTER], root = Le32(boot + FAT32_ROOT_CLUSTER);
        media_ = boot[BPB_MEDIA];
        if (root < 2 || !CheckedMul(root - 2, spc, &y)) return;
        x = uint64_t(boot[BPB_FAT_COUNT]) * Le32(boot + FAT32_FAT_SIZE);
        if (!CheckedAdd(y, x, &y) || !CheckedAdd(y, P_ + Le16(boot + BPB_RESERVED_SECTORS), &y)) return;
        hi_ = y;
    } else if (v_.FsType() == FS_NTFS) {
        media_ = boot[BPB_MEDIA];
        const uint64_t spc = DecodeNtfsSectorsPerCluster(boot[BPB_SECTORS_PER_CLUSTER]);
        if (!CheckedMul(Le64(boot + NTFS_MFT_CLUSTER), spc, &x) || !CheckedAdd(x, P_, &x)) return;
        if (!CheckedAdd(x, 32 * (NtfsFileRecordSize(boot) / b_), &y)) return;
        lo_ = x;
        hi_ = y;
    }
}

bool ExfatRebuild::CurrentLayout(ExfatLayout* l) const {
    const uint8_t* boot = v_.boot;
    if (boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT] > 25) return false;
    *l = {Le32(boot + EXFAT_FAT_OFFSET), Le32(boot + EXFAT_FAT_LENGTH), Le32(boot + EXFAT_HEAP_OFFSET),
          Le32(boot + EXFAT_CLUSTER_COUNT), uint64_t(1) << boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT]};
    return ExfatLayoutFits(*l, N_, b_);
}

bool ExfatRebuild::LoadTable(uint64_t firstAbs, uint64_t sectors, uint64_t bytes) {
    why_ = UnformatFailure::NO_MEMORY;
    auto table = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
    if (!table) return false;
    try {
        table->fat.assign(bytes / 4, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(std::max<uint64_t>(b_, SectorReadAhead::CHUNK_BYTES / b_ * b_));
    } catch (const std::bad_alloc&) {
        return false;
    }
    why_ = UnformatFailure::READ_FAILED;
    const uint64_t want = std::min(sectors * b_, bytes);
    for (uint64_t done = 0; done < want;) {
        const uint64_t n = std::min<uint64_t>(CeilDiv(want - done, b_) * b_, chunk.size());
        uint64_t position;
        uint32_t got = 0;
        if (!CheckedMul(firstAbs + done / b_, b_, &position) || SeekDevice(*v_.device, position) == SEEK_FAILED ||
            !ReadDeviceSectors(chunk.data(), uint32_t(n), &got, position, *v_.device))
            return false;
        const uint64_t keep = std::min(n, want - done);
        for (uint64_t i = 0; i + 4 <= keep; i += 4) table->fat[(done + i) / 4] = Le32(&chunk[i]);
        done += n;
    }
    ctx_.g_allocTable = std::move(table);
    return true;
}

// Path 1: the old backup boot sector, when it still describes a volume that fits the partition.
uint64_t ExfatRebuild::FromBackupBoot(const std::vector<uint8_t>& s) {
    if (Log2Exact(b_) != s[EXFAT_BYTES_PER_SECTOR_SHIFT] ||
        s[EXFAT_SECTORS_PER_CLUSTER_SHIFT] > 25 - s[EXFAT_BYTES_PER_SECTOR_SHIFT])
        return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
    const ExfatLayout l{Le32(&s[EXFAT_FAT_OFFSET]), Le32(&s[EXFAT_FAT_LENGTH]), Le32(&s[EXFAT_HEAP_OFFSET]),
                        Le32(&s[EXFAT_CLUSTER_COUNT]), uint64_t(1) << s[EXFAT_SECTORS_PER_CLUSTER_SHIFT]};
    if (!ExfatLayoutFits(l, N_, b_)) return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
    // Only the entries the clusters use are read; the rest of the FAT's sectors name no cluster.
    const uint64_t bytes = CeilDiv((l.clusterCount + 2) * 4, b_) * b_;
    if (!LoadTable(P_ + l.fatOffset, l.fatLength, bytes)) {
        ctx_.g_allocTable.reset();
        return Fail(why_);
    }
    PartitionEntry entry = *v_.partition;
    entry.fsType = FS_EXFAT;
    std::array<uint8_t, 512> boot;
    std::copy(s.begin(), s.begin() + 512, boot.begin());
    const DeviceRecord device = *v_.device;
    ctx_.g_partitions[FOUND_SLOT] = entry;
    ctx_.g_bootSectors[FOUND_SLOT] = boot;
    ctx_.g_devices[FOUND_SLOT] = device;
    ctx_.g_deviceIndex = FOUND_SLOT + 1;
    ctx_.g_sectorsPerCluster = l.sectorsPerCluster;
    ctx_.g_unitCount = l.clusterCount + 2;
    ctx_.g_unitsLeft = l.clusterCount + 2;
    ctx_.g_dataStart = P_ + l.heapOffset;
    return 0;
}

// The directory search: folder entry sets in the first sectors of the partition.
bool ExfatRebuild::Search() {
    uint64_t from, to;
    why_ = UnformatFailure::EXFAT_NO_FOLDERS;
    if (!CheckedAdd(P_, (N_ >> 23) + 32, &from) || !CheckedAdd(P_, (NO_CLUSTER_SIZE / b_) * 1024, &to)) return false;
    if (to > P_ + N_) to = P_ + N_ - 1;
    SectorReadAhead reader(*v_.device, b_, to);
    const uint32_t entries = b_ / EXFAT_ENTRY_BYTES;
    uint8_t previous = 0;
    FileRecord record;
    for (uint64_t s = from; s < to; ++s) {
        if (!ctx_.KeepScanning()) {
            why_ = UnformatFailure::STOPPED;
            return false;
        }
        // Four hits are enough once the root sector estimate is known too: the vote cannot run without it.
        if (hitCount_ >= HITS_ENOUGH && R_ != 0) break;
        if (s - from >= SEARCH_SETTLE && !folderSectors_.empty() && R_ != 0 && Mn_ != 0) {
            if (hitCount_ >= 1) break;
            if (!fallback_.empty()) {
                std::copy(fallback_.begin(), fallback_.end(), hits_.begin());
                hitCount_ = fallback_.size();
                break;
            }
        }
        const uint8_t* sector = reader.Sector(s);
        if (!sector) {
            why_ = UnformatFailure::READ_FAILED;
            return false;
        }
        if (CheckExfatEntrySet({sector, EXFAT_ENTRIES_PER_TEST * EXFAT_ENTRY_BYTES}, previous) != 1) {
            previous = 0;
            continue;
        }
        if (previous == 0 && (sector[0] == EXFAT_TYPE_FILE || sector[0] == EXFAT_TYPE_FILE_DELETED) &&
            dirStarts_.size() < DIR_START_SLOTS)
            dirStarts_.push_back(s);
        previous = sector[b_ - EXFAT_ENTRY_BYTES];
        uint64_t sectorHits = 0;
        for (uint32_t at = 0; at < entries && sectorHits < HITS_PER_SECTOR;) {
            ResetFileRecord(&record);
            bool listable = false;
            const int64_t used = ParseExfatEntrySet(sector + at * EXFAT_ENTRY_BYTES, &record, entries - at, &listable);
            if (used <= 0) break;
            at += uint32_t(used);
            if (!listable) continue;
            if (record.start >= 5 && (Mn_ == 0 || record.start < Mn_)) Mn_ = record.start;
            if (record.kind != KIND_FOLDER) continue;
            if (record.size != 0 && record.size % b_ == 0) {
                if (record.size / b_ < C_) C_ = record.size / b_;
                if (folderSectors_.size() < HIT_SLOTS) folderSectors_.push_back(record.size / b_);
            }
            if (record.state != STATE_DELETED_FOLDER && record.start >= 5) {
                hits_[std::min<uint64_t>(hitCount_, HIT_SLOTS - 1)] = record.start;
                ++hitCount_;
                ++sectorHits;
            } else if (fallback_.size() < HIT_SLOTS) {
                fallback_.push_back(record.start);
            }
        }
        if (!folderSectors_.empty() && R_ == 0 && previous == 0 && (s < lo_ || s > hi_)) R_ = s;
    }
    return true;
}

// Path 2: the volume is exFAT now with the old cluster size; its current geometry stands, in its own slot.
uint64_t ExfatRebuild::CurrentStands() {
    ExfatLayout l;
    if (!CurrentLayout(&l)) return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
    const uint64_t bytes = CeilDiv((l.clusterCount + 2) * 4, b_) * b_;
    if (!LoadTable(P_ + l.fatOffset, l.fatLength, bytes)) {
        ctx_.g_allocTable.reset();
        return Fail(why_);
    }
    ctx_.g_sectorsPerCluster = l.sectorsPerCluster;
    ctx_.g_unitCount = l.clusterCount + 2;
    ctx_.g_unitsLeft = l.clusterCount + 2;
    ctx_.g_dataStart = P_ + l.heapOffset;
    return 0;
}

const std::vector<uint8_t>* ExfatRebuild::Cluster(uint64_t first) {
    auto it = used_.find(first);
    if (it != used_.end()) return &it->second;
    std::vector<uint8_t> bytes;
    auto cached = cache_.find(first);
    if (cached != cache_.end()) {
        bytes = std::move(cached->second);
        cache_.erase(cached);
    } else {
        try {
            bytes.assign(C_ * b_, 0);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        const uint64_t end = P_ + N_;
        const uint64_t sectors = first >= end ? 0 : std::min(C_, end - first);
        uint64_t position;
        uint32_t got = 0;
        if (sectors != 0 && (!CheckedMul(first, b_, &position) || SeekDevice(*v_.device, position) == SEEK_FAILED ||
                             !ReadDeviceSectors(bytes.data(), uint32_t(sectors * b_), &got, position, *v_.device)))
            return nullptr;
    }
    return &(used_[first] = std::move(bytes));
}

// Path 3's vote: each root-cluster candidate k puts the heap start at base - (k - 2) C; each live folder found
// votes for the sector of its two-cluster window where a directory begins.
bool ExfatRebuild::Vote(uint64_t* votes, uint64_t* K, uint64_t* Rb) {
    const uint64_t C = C_;
    uint64_t H = std::min<uint64_t>(hitCount_, HIT_SLOTS);
    // Bound for the root cluster: the bitmap and up-case table at 8 sectors per cluster, and the FAT before R.
    const uint64_t est = CeilDiv(CeilDiv(N_, 8), 8 * uint64_t(b_)) + CeilDiv(UPCASE_BYTES, 8 * uint64_t(b_)) + 2;
    if (Mn_ < est) {
        Mn_ = est;
        const uint64_t fatGuess = CeilDiv((N_ + 2) * 4, 8 * uint64_t(b_));
        if (R_ >= fatGuess + P_ + BACKUP_BOOT_SECTOR) {
            const uint64_t t = R_ - fatGuess - P_ - BACKUP_BOOT_SECTOR;
            if ((Mn_ - 2) * 8 > t) Mn_ = t / 8 >= 2 ? t / 8 - 2 : 0;
        }
    }
    // Only a power of two up to 2^16 sectors and 32 MiB is tried.
    if (Log2Exact(C) < 0 || C > (uint64_t(1) << 16) || C * b_ > MAX_CLUSTER_BYTES || R_ <= C) return true;
    const uint64_t base = R_ - C;
    const bool caching = 4 * HIT_SLOTS * C * b_ <= VOTE_CACHE_BYTES;
    std::vector<uint8_t> counter;
    try {
        counter.resize(2 * C);
    } catch (const std::bad_alloc&) {
        why_ = UnformatFailure::NO_MEMORY;
        return false;
    }
    // The candidates up to the smallest first cluster seen first; when they give no vote (the sector R lies in a
    // folder past the old root, which the new format overwrote) or not every hit agreed, every candidate the
    // partition allows.
    const uint64_t widest = base / C + 2;
    for (uint64_t k = 4, bound = std::min(Mn_, widest); k <= bound; ++k) {
        if (k == bound && *votes < H && bound < widest) bound = widest;
        if (!ctx_.KeepScanning()) return false;
        const uint64_t D = base - (k - 2) * C;
        if (D >= P_ + N_) continue;
        const uint64_t n = (P_ + N_ - D) / C;
        const uint64_t fat = CeilDiv(CeilDiv((n + 2) * 4, b_), C) * C;
        const uint64_t bm = CeilDiv(CeilDiv(n, 8), C * b_), uc = CeilDiv(UPCASE_BYTES, C * b_);
        // The vote may put the root anywhere in the two clusters from base, so the heap it settles on lies
        // between D and D + 2C: the FAT must fit before the last of them. (With D itself, a 1 MiB cluster whose
        // FAT takes a whole cluster never fits: mkfs.exfat -c 1M puts the FAT at 1 MiB and the heap at 2 MiB.)
        if (D + 2 * C <= P_ + fat + BACKUP_BOOT_SECTOR || k < bm + uc + 2 || k + 3 > n) continue;
        // Clusters read for the last candidate are kept for this one: the windows move by one cluster per k.
        cache_ = std::move(used_);
        used_.clear();
        std::fill(counter.begin(), counter.end(), 0);
        uint64_t best = 0, root = 0;
        for (uint64_t i = 0; i < H; ++i) {
            if (!ctx_.KeepScanning()) return false;
            if (!caching) used_.clear();  // large clusters: only the window of this hit is held
            const uint64_t h = hits_[i];
            if (h < 2) {
                H = i;
                break;
            }
            uint64_t w;
            if (!CheckedMul(h - 2, C, &w) || !CheckedAdd(w, D, &w) || w >= P_ + N_ - 1) break;
            const std::vector<uint8_t>* first = Cluster(w);
            const std::vector<uint8_t>* second = first ? Cluster(w + C) : nullptr;
            if (!first || !second) {
                why_ = UnformatFailure::READ_FAILED;
                return false;
            }
            for (uint64_t j = 0; j < 2 * C; ++j) {
                const uint8_t* sector = (j < C ? first : second)->data() + (j % C) * b_;
                if (sector[0] != EXFAT_TYPE_FILE && sector[0] != EXFAT_TYPE_FILE_DELETED) continue;
                if (CheckExfatEntrySet({sector, EXFAT_ENTRIES_PER_TEST * EXFAT_ENTRY_BYTES}, 0) != 1) continue;
                if (++counter[j] > best) {
                    best = counter[j];
                    root = base + j;
                }
                break;
            }
        }
        cache_.clear();
        if (best > *votes) {
            *votes = best;
            *K = k;
            *Rb = root;
        }
        if (*votes != 0 && *votes == H) break;
    }
    return true;
}

// Where no folder entry survived (the new format overwrote every directory that held a folder) nothing settles the
// cluster size from folder sizes, but the directories of files still begin on cluster boundaries. When the volume is
// exFAT now and most of them do not lie on the current ones (counted from the current heap start, which mkfs.exfat
// keeps for every cluster size), the old clusters were smaller: the largest power of two that places nearly all of
// them (7 in 8) on a boundary. 0 when the current cluster size places them, or too few are known.
uint64_t ExfatRebuild::AlignedClusterSize(const ExfatLayout& current) const {
    const uint64_t heap = P_ + current.heapOffset;
    std::vector<uint64_t> offsets;
    for (uint64_t s : dirStarts_)
        if (s > heap && (s < lo_ || s > hi_)) offsets.push_back(s - heap);
    if (offsets.size() < 2) return 0;
    for (uint64_t c = current.sectorsPerCluster; c >= 1; c /= 2) {
        const uint64_t aligned =
            uint64_t(std::count_if(offsets.begin(), offsets.end(), [c](uint64_t o) { return o % c == 0; }));
        if (aligned * 8 >= offsets.size() * 7) return c == current.sectorsPerCluster ? 0 : c;
    }
    return 0;
}

uint64_t ExfatRebuild::Run(const FormatAttrOptions* options) {
    if (N_ < 2) return Fail(UnformatFailure::NO_VOLUME);  // the partition starts at or past the device's end
    NewRegion();
    if (!exfatNow_) {
        std::vector<uint8_t> backup(std::max<uint32_t>(b_, 512));
        if (IsExfatBootSector(ctx_, slot_, P_ + BACKUP_BOOT_SECTOR, backup.data()) == FS_EXFAT &&
            FromBackupBoot(backup) == 0)
            return 0;
        if (!ctx_.KeepScanning()) return Fail(UnformatFailure::STOPPED);
    }
    ExfatLayout current;
    const bool currentFits = exfatNow_ && CurrentLayout(&current);
    if (!Search()) return Fail(why_);
    if (C_ == 0) return Fail(UnformatFailure::EXFAT_NO_CLUSTER_SIZE);
    const bool settled = !folderSectors_.empty() && hitCount_ != 0;
    if (settled) C_ = SettleExfatClusterSize(C_, folderSectors_);
    // Folder sizes only bound the cluster size from above: one folder of 32 KiB is as much eight clusters of 4 KiB
    // as one of 32 KiB. Where they settle on the current size, the directories of files found still tell smaller
    // old clusters when they do not begin on the current ones (one folder entry of the new root, naming a cluster
    // of its own size, kept every old folder of 4 KiB clusters out of reach).
    const bool sizesKeepCurrent = settled && currentFits && C_ == current.sectorsPerCluster;
    const uint64_t aligned =
        exfatNow_ && currentFits && (!settled || sizesKeepCurrent) ? AlignedClusterSize(current) : 0;
    if (exfatNow_ && aligned == 0 && (!settled || sizesKeepCurrent)) return CurrentStands();
    if (!settled && aligned == 0) return Fail(UnformatFailure::EXFAT_NO_FOLDERS);

    uint64_t votes = 0, K = 0, Rb = R_;
    if (aligned == 0 && !Vote(&votes, &K, &Rb)) return Fail(why_);
    uint64_t C;
    if (aligned != 0) {
        C = aligned;
    } else if (votes == 0) {
        if (exfatNow_)
            C = currentFits ? current.sectorsPerCluster : 0;
        else
            C = options ? options->sectorsPerCluster : 0;
    } else {
        C = C_;
        R_ = Rb;
    }
    // The geometry: checked before anything is sized, most of all without votes, where it is only a guess.
    const int shift = Log2Exact(C);
    if (shift < 0 || shift > 16 || C * b_ > MAX_CLUSTER_BYTES) return Fail(UnformatFailure::EXFAT_NO_CLUSTER_SIZE);
    uint64_t D;
    if (aligned != 0) {
        D = P_ + current.heapOffset;
    } else if (K == 0) {
        if (!CheckedAdd(R_, 2 * C, &D)) return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
    } else {
        if ((K - 2) * C > R_) return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
        D = R_ - (K - 2) * C;
    }
    if (D <= P_ || D >= P_ + N_) return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
    ExfatLayout l;
    l.sectorsPerCluster = C;
    l.heapOffset = D - P_;
    l.clusterCount = std::min((N_ - l.heapOffset) / C, MAX_CLUSTER_COUNT);
    l.fatLength = CeilDiv(CeilDiv((l.clusterCount + 2) * 4, b_), C) * C;
    const uint64_t bm = CeilDiv(CeilDiv(l.clusterCount, 8), C * b_), uc = CeilDiv(UPCASE_BYTES, C * b_);
    if (l.clusterCount < 3 || l.fatLength + BACKUP_BOOT_SECTOR > l.heapOffset)
        return Fail(UnformatFailure::EXFAT_NO_LAYOUT);

    // The FAT start: the first sector with the media byte and seven FF bytes, else the FAT ends at the heap.
    const uint64_t fatEnd = D - l.fatLength;
    uint64_t fatStart = P_ + BACKUP_BOOT_SECTOR;
    const uint64_t currentFat =
        exfatNow_ && currentFits && current.sectorsPerCluster != C ? P_ + current.fatOffset : ~uint64_t(0);
    {
        SectorReadAhead reader(*v_.device, b_, fatEnd);
        for (; fatStart < fatEnd; ++fatStart) {
            if (fatStart == currentFat) continue;
            const uint8_t* s = reader.Sector(fatStart);
            if (!s) return Fail(UnformatFailure::READ_FAILED);
            if (s[0] == media_ && std::all_of(s + 1, s + 8, [](uint8_t x) { return x == 0xFF; })) break;
        }
    }
    l.fatOffset = fatStart - P_;

    // Publish slot 53.
    PartitionEntry entry = *v_.partition;
    entry.fsType = FS_EXFAT;
    ctx_.g_partitions[FOUND_SLOT] = entry;
    if (!ctx_.g_bootSectors[FOUND_SLOT]) {
        std::array<uint8_t, 512> fresh{};
        fresh[0] = 0xEB;
        fresh[1] = 0x76;
        fresh[2] = 0x90;
        std::copy_n("EXFAT   ", 8, fresh.begin() + 3);
        fresh[BOOT_SIGNATURE] = 0x55;
        fresh[BOOT_SIGNATURE + 1] = 0xAA;
        ctx_.g_bootSectors[FOUND_SLOT] = fresh;
    }
    uint8_t* boot = ctx_.g_bootSectors[FOUND_SLOT]->data();
    PutLe32(boot + EXFAT_FAT_LENGTH, uint32_t(l.fatLength));
    PutLe32(boot + EXFAT_FAT_OFFSET, uint32_t(l.fatOffset));
    PutLe32(boot + EXFAT_HEAP_OFFSET, uint32_t(l.heapOffset));
    PutLe32(boot + EXFAT_CLUSTER_COUNT, uint32_t(l.clusterCount));
    PutLe32(boot + EXFAT_ROOT_CLUSTER, uint32_t(bm + uc + 2));
    PutLe64(boot + EXFAT_PARTITION_OFFSET, P_);
    PutLe64(boot + EXFAT_VOLUME_LENGTH, entry.sectorCount);
    const int sectorShift = Log2Exact(b_);
    if (sectorShift >= 9 && sectorShift <= 12) boot[EXFAT_BYTES_PER_SECTOR_SHIFT] = uint8_t(sectorShift);
    boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT] = uint8_t(shift);
    ctx_.g_deviceIndex = FOUND_SLOT + 1;

    // The old FAT. Only its first two entries (media and end mark) tell a FAT: entries 2 and 3 chain the bitmap
    // and up-case table, which span clusters on large volumes.
    const uint64_t bytes = CeilDiv((l.clusterCount + 2) * 4, b_) * b_;
    if (!LoadTable(P_ + l.fatOffset, l.fatLength, bytes)) {
        ctx_.g_allocTable.reset();
        return Fail(why_);
    }
    auto& fat = ctx_.g_allocTable->fat;
    if (fat.size() < 4) {
        ctx_.g_allocTable.reset();
        return Fail(UnformatFailure::EXFAT_NO_LAYOUT);
    }
    // Where the FAT is only taken to end at the heap, that place may be the new volume's own FAT (mkfs.exfat puts
    // it at the same sector for every cluster size): its chains are the new volume's, not the old one's.
    if (fat[0] < FAT_ENTRY0 || fat[1] != FAT_ENTRY1 || fatStart == currentFat) {
        std::fill(fat.begin(), fat.end(), 0);
        fat[0] = FAT_ENTRY0;
        fat[1] = fat[2] = fat[3] = FAT_ENTRY1;
    }
    ctx_.g_sectorsPerCluster = C;
    ctx_.g_unitCount = l.clusterCount + 2;
    ctx_.g_unitsLeft = l.clusterCount + 2;
    ctx_.g_dataStart = D;
    ctx_.g_devices[FOUND_SLOT] = *v_.device;
    return 0;
}

}  // namespace

uint64_t SettleExfatClusterSize(uint64_t start, std::span<const uint64_t> folderSectors) {
    for (uint64_t t = start; t > 0; --t)
        if (std::all_of(folderSectors.begin(), folderSectors.end(), [t](uint64_t s) { return s % t == 0; })) return t;
    return 0;
}

bool ExfatLayoutFits(const ExfatLayout& l, uint64_t sectorCount, uint32_t bytesPerSector) {
    const uint64_t c = l.sectorsPerCluster;
    if (bytesPerSector == 0 || Log2Exact(c) < 0 || c * bytesPerSector > MAX_CLUSTER_BYTES) return false;
    if (l.clusterCount < 3 || l.clusterCount > MAX_CLUSTER_COUNT) return false;
    if (l.fatOffset < MIN_FAT_OFFSET || l.fatLength == 0) return false;
    if (l.fatOffset + l.fatLength > l.heapOffset || l.heapOffset >= sectorCount) return false;
    if (l.clusterCount * c > sectorCount - l.heapOffset) return false;
    return l.fatLength * bytesPerSector / 4 >= l.clusterCount + 2;
}

uint64_t RebuildExfatGeometry(ScanContext& ctx, int slot, const FormatAttrOptions* options, UnformatFailure* why) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete() || v.device->BytesPerSector() < 512 || v.partition->sectorCount < 2) {
        if (why) *why = UnformatFailure::NO_VOLUME;
        return UNFORMAT_FAILED;
    }
    ctx.g_allocTable.reset();
    ExfatRebuild rebuild(ctx, v, slot);
    const uint64_t result = rebuild.Run(options);
    if (why) *why = result == 0 ? UnformatFailure::NONE : rebuild.Why();
    return result;
}
