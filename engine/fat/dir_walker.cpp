#include "engine/fat/dir_walker.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <unordered_set>

#include "engine/exfat/entry_set.h"
#include "engine/fat/chain_reader.h"
#include "engine/fat/dir_entry.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_table.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/results/results_store.h"
#include "engine/sector_input.h"
#include "engine/validators/exfat_dir.h"
#include "engine/validators/fat_dir.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

// The ".." entry is the second entry of a FAT directory; its first cluster in two halves.
constexpr size_t DOTDOT_CLUSTER_HIGH = FAT_DIR_ENTRY_BYTES + DIR_CLUSTER_HIGH;
constexpr size_t DOTDOT_CLUSTER_LOW = FAT_DIR_ENTRY_BYTES + DIR_CLUSTER_LOW;
// The directory tests look at the first 16 entries.
constexpr size_t TEST_BYTES = 512;
const uint64_t FAILED = ~uint64_t(0);
constexpr unsigned MAX_MARK_DEPTH = 64;  // folders below an orphan flagged as an older volume's

bool IsVendorEntry(uint8_t type) {
    const uint8_t code = type & EXFAT_TYPE_CODE;
    return code == EXFAT_TYPE_VENDOR_EXTENSION_DELETED || code == EXFAT_TYPE_VENDOR_ALLOCATION_DELETED;
}

// A later cluster of an exFAT listing may open with the last entries of a set that began in the cluster before:
// its stream entry, name entries and vendor entries, or the name entries and vendor entries, or vendor entries
// alone. When a folder is deleted its listing's chain goes, and such a cluster is found only by what it holds: it is
// one when a file entry follows those entries within the first 16 and all 16 read as entry sets after them. The
// parser passes over the leading ones.
bool ContinuesExfatListing(const uint8_t* head) {
    const uint8_t opening = head[0] & EXFAT_TYPE_CODE;
    if (opening != EXFAT_TYPE_STREAM_DELETED && opening != EXFAT_TYPE_NAME_DELETED && !IsVendorEntry(opening))
        return false;
    for (size_t i = 1; i < TEST_BYTES / 32; ++i) {
        const uint8_t t = head[i * 32] & EXFAT_TYPE_CODE;
        if (t == EXFAT_TYPE_FILE_DELETED) {
            // What stood before the opening entry: the file entry before a stream entry, a name entry before the
            // rest (the order of the entries after it is the test's).
            const uint8_t before =
                opening == EXFAT_TYPE_STREAM_DELETED ? EXFAT_TYPE_FILE_DELETED : EXFAT_TYPE_NAME_DELETED;
            return CheckExfatEntrySet(std::span<const uint8_t>(head, TEST_BYTES), before) == 1;
        }
        if (t != EXFAT_TYPE_NAME_DELETED && !IsVendorEntry(t)) return false;
    }
    return false;
}

// Whether count entries are a set in the order it is written: the file entry, the stream entry, the name entries
// its NameLength needs, then vendor entries only. Two pieces joined by the set checksum (16 bits, over all the
// secondaries) must also make such a set.
bool InSetOrder(const uint8_t* set, uint32_t count) {
    if (count < 3 || (set[EXFAT_ENTRY_BYTES] & EXFAT_TYPE_CODE) != EXFAT_TYPE_STREAM_DELETED) return false;
    const uint32_t names = (uint32_t(set[EXFAT_ENTRY_BYTES + EXFAT_STREAM_NAME_LENGTH]) + 14) / 15;
    if (names == 0 || 2 + names > count) return false;
    for (uint32_t i = 2; i < count; ++i) {
        const uint8_t t = set[i * EXFAT_ENTRY_BYTES];
        if (i < 2 + names ? (t & EXFAT_TYPE_CODE) != EXFAT_TYPE_NAME_DELETED : !IsVendorEntry(t)) return false;
    }
    return true;
}

// The entries of a set that a cluster's end cut off from the rest, and the entries that open another cluster:
// joined again when the set's checksum says they belong together.
struct CutSet {
    std::vector<uint8_t> entries;
    uint64_t folderStart = 0;  // tails: the folder whose listing holds the file entry
    uint8_t folderState = 0;
    uint32_t folderItem = 0;
    // Tails that hold the stream entry: what the walk listed for the set, under the name left in the cluster.
    InsertedItem listed;
};
constexpr size_t MAX_JOIN_TRIES = 4'000'000;  // checksums tried in all: a bound for a card of many cut sets

class Walker {
  public:
    Walker(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, bool exfat)
        : ctx_(ctx), slot_(slot), tree_(tree), maps_(maps), exfat_(exfat) {}

    int64_t Run(const FileRecord& start, uint32_t startItem);

  private:
    bool Running() { return ctx_.KeepScanning(); }
    uint64_t Entry(uint64_t c) const { return c < units_ ? ctx_.g_allocTable->fat[c] : FAILED; }
    bool Unformat() const { return ctx_.g_scanMode == SCAN_MODE_UNFORMAT; }

    uint64_t ReadWindow(uint64_t first, uint64_t offset, uint64_t length, uint8_t* out) const {
        return exfat_ ? ReadExfatChainWindow(ctx_, slot_, first, offset, length, out, window_)
                      : ReadFat32ChainWindow(ctx_, slot_, first, offset, length, out, window_);
    }
    bool ReadDirectory(uint64_t first, uint64_t offset, uint64_t length, uint8_t* out) const;
    bool IsDirectory(uint64_t cluster, const uint8_t* head, bool strict, uint64_t* firstEntry) const;
    bool PushFolder(const FileRecord& folder, uint32_t item, uint64_t resumeBytes);
    // The folder an entry was found in.
    struct Folder {
        uint64_t start;
        uint8_t state;
        uint32_t item;
    };
    InsertedItem HandleEntry(Folder folder, FileRecord& rec, bool setHolds);
    uint64_t CountChain(uint64_t first, uint64_t maxClusters) const;
    template <class Fn>
    void FollowChain(uint64_t first, uint64_t size, Fn&& fn) const;
    bool WalkStack();
    bool CutTail(const DirStackNode& node, CutSet* tail) const;
    bool JoinCutSets(uint64_t deviceIndex);
    bool ReadFixedRoot(uint64_t length, uint8_t* out) const;
    bool OrphanPass(uint64_t deviceIndex);
    void FillCache(uint64_t cluster, uint64_t bound, DeviceHoles& holes);
    // The cluster's first byte on the device; false when it maps nowhere.
    bool ClusterPosition(uint64_t cluster, uint64_t* position) const;
    // The cluster's bytes when the cache holds them; null otherwise.
    const uint8_t* Cached(uint64_t cluster) const {
        return window_.data && cluster >= window_.first && cluster < window_.end
                   ? window_.data + (cluster - window_.first) * clusterBytes_
                   : nullptr;
    }
    // Notes cluster c as held by a live file or folder that came to be at born (AllocTable::liveRuns).
    void NoteLive(uint64_t c, uint64_t born);

    ScanContext& ctx_;
    int slot_;
    ResultsStore& tree_;
    WalkMaps& maps_;
    bool exfat_;
    SlotView view_;
    uint64_t units_ = 0;
    uint64_t clusterBytes_ = 0;
    uint32_t bps_ = 0;
    uint64_t volumeBytes_ = 0;
    uint64_t rootCluster_ = 0;
    // FAT12 and FAT16: the root folder is the fixed area after the FATs, not a cluster.
    bool fixedRoot_ = false;
    FatLayout layout_;
    uint32_t rootItem_ = 0;
    std::vector<DirStackNode> stack_;
    std::vector<uint8_t> cache_;
    ClusterWindow window_;
    std::vector<AllocTable::LiveRun> liveRuns_;
    // The orphan folders no entry names ("DIR %u"), as the orphan pass found them.
    std::vector<OrphanFolder> orphans_;
    // exFAT: file entries at a listing cluster's end whose stream entry is not in the buffer, and orphan clusters
    // that open with a stream entry whose file entry is elsewhere.
    std::vector<CutSet> tails_, heads_;
};

void Walker::NoteLive(uint64_t c, uint64_t born) {
    if (!liveRuns_.empty() && liveRuns_.back().last + 1 == c && liveRuns_.back().born == born) {
        liveRuns_.back().last = uint32_t(c);
        return;
    }
    try {
        liveRuns_.push_back({uint32_t(c), uint32_t(c), born});
    } catch (const std::bad_alloc&) {
    }
}

// Reads a directory. A read that fails as a whole is retried cluster by cluster, keeping what could be read
// (the rest stays zero, which parses as the end of the directory). False when nothing could be read.
bool Walker::ReadDirectory(uint64_t first, uint64_t offset, uint64_t length, uint8_t* out) const {
    if (ReadWindow(first, offset, length, out) != FAILED) return true;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t n = std::min(clusterBytes_ - at % clusterBytes_, length - done);
        const uint64_t got = ReadWindow(first, at, n, out + done);
        if (got == FAILED || got < n) break;
        done += n;
    }
    return done > 0;
}

bool Walker::IsDirectory(uint64_t cluster, const uint8_t* head, bool strict, uint64_t* firstEntry) const {
    const std::span<const uint8_t> entries(head, TEST_BYTES);
    *firstEntry = 0;
    if (exfat_) return CheckExfatEntrySet(entries, 0) == 1;
    uint8_t cls = FAT_DIR_NONE;
    ClassifyFatDirCluster(ctx_, slot_, entries, &cls, cluster, strict);
    if (cls == FAT_DIR_START || cls == FAT_DIR_START_UNDER_ROOT) {
        *firstEntry = 2;  // after "." and ".."
        return true;
    }
    return cluster == rootCluster_;
}

// Reads a folder, tests it, and pushes it. A folder that fails the test, or cannot be read, stays listed empty.
bool Walker::PushFolder(const FileRecord& folder, uint32_t item, uint64_t resumeBytes) {
    const uint64_t first = folder.start;
    DirStackNode node;
    try {
        node.buffer.assign(folder.size, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint64_t head = std::min<uint64_t>(folder.size, std::max<uint64_t>(bps_, TEST_BYTES));
    if (head < TEST_BYTES || ReadWindow(first, 0, head, node.buffer.data()) == FAILED) return false;
    uint64_t firstEntry;
    if (!IsDirectory(first, node.buffer.data(), true, &firstEntry)) return false;
    if (folder.size > head) ReadDirectory(first, head, folder.size - head, node.buffer.data() + head);
    node.entryCount = folder.size / 32;
    node.entryIndex = resumeBytes ? resumeBytes / 32 : firstEntry;
    node.record = folder;
    node.item = item;
    stack_.push_back(std::move(node));
    return true;
}

// Clusters of a chain in the table, the first included, counted as far as maxClusters. A free entry (0) ends it,
// so an exFAT cluster without a FAT chain counts alone.
uint64_t Walker::CountChain(uint64_t first, uint64_t maxClusters) const {
    uint64_t count = 1;
    // A link back into the chain closes a loop: the chain ends there, so each cluster is read once.
    std::unordered_set<uint64_t> seen{first};
    for (uint64_t c = first; count <= maxClusters; ++count) {
        const uint64_t v = Entry(c);
        if (v < 2 || (!exfat_ && v >= FAT32_RESERVED_FIRST) || v >= units_ || !seen.insert(v).second) break;
        c = v;
    }
    return count;
}

// Calls fn for each cluster after the first of a chain: exFAT by the size (a zero entry continues with the
// next cluster number), FAT32 by the table; never further than the size's clusters.
template <class Fn>
void Walker::FollowChain(uint64_t first, uint64_t size, Fn&& fn) const {
    const uint64_t clusters = (size + clusterBytes_ - 1) / clusterBytes_;
    uint64_t c = first;
    for (uint64_t i = 1; i < clusters; ++i) {
        const uint64_t v = Entry(c);
        if (exfat_) {
            c = v == 0 ? c + 1 : v;
        } else {
            if (v < 2 || v >= FAT32_RESERVED_FIRST) return;
            c = v;
        }
        if (c >= units_ || !fn(c)) return;
    }
}

// setHolds: the entry's set checksum matched (always true on FAT32). Returns what was inserted for the entry.
InsertedItem Walker::HandleEntry(Folder top, FileRecord& rec, bool setHolds) {
    const bool entryInUse = rec.state == STATE_LIVE;
    if (top.state != STATE_LIVE) rec.state = DeletedStateOf(rec.kind);  // everything in a deleted folder is deleted
    if (fixedRoot_) rec.start &= 0xFFFF;  // FAT12 and FAT16 entries have no high word of the first cluster
    // An old volume's folders are all found as orphans, so their files are listed deleted; an entry that was in use
    // when the volume was formatted still says which cluster its file or folder held last.
    if (AllocTable* table = ctx_.g_allocTable.get();
        table && Unformat() && !exfat_ && entryInUse && rec.start >= 2 && rec.start < units_) {
        table->knownStarts.push_back(uint32_t(rec.start));
        if (rec.kind == KIND_FILE)
            table->entriesInUse.emplace_back(uint32_t(rec.start), rec.size, TimeOrder(rec.modifyTime));
    }
    const bool liveFile = rec.kind == KIND_FILE && rec.state == STATE_LIVE;
    const uint64_t c = rec.start;
    if (liveFile && c < units_ && maps_.claims[c] == CLAIM_FREE && Entry(c) == 0) {
        maps_.claims[c] = CLAIM_FILE;
        TakeUnit(ctx_);
    }
    if (c == top.start || c < 2 || c >= units_) return {};
    if (!exfat_) {
        const uint64_t v = Entry(c);
        if (v >= FAT32_RESERVED_FIRST && v <= FAT32_BAD_CLUSTER) return {};
        if (rec.kind == KIND_FOLDER) {
            // FAT32 folder entries carry size 0: measure the chain, unless the folder is known already (then
            // it stays 0 and is not listed: a second entry for one directory, or one that points back up).
            if (maps_.items[c] == 0 && maps_.claims[c] == CLAIM_FREE)
                rec.size = CountChain(c, MAX_FOLDER_BYTES / clusterBytes_ + 1) * clusterBytes_;
        }
    } else if (rec.kind == KIND_FOLDER && !setHolds) {
        // A set whose checksum fails may hold any length: the folder is given only what the table itself says,
        // the clusters of its FAT chain, or its first cluster alone when it has no chain. Its files are listed
        // all the same.
        rec.size = CountChain(c, MAX_FOLDER_BYTES / clusterBytes_ + 1) * clusterBytes_;
    }
    if (rec.size == 0 || rec.size > volumeBytes_) return {};
    if (rec.kind == KIND_FOLDER) {
        if (rec.size > MAX_FOLDER_BYTES) return {};
        rec.size = std::max(rec.size, clusterBytes_);
    }
    const InsertedItem inserted = InsertResultRecord(tree_, ctx_, top.item, rec, true);
    if (!inserted) return inserted;

    if (liveFile) {
        const uint64_t born = BornTime(rec);
        NoteLive(c, born);
        // A cluster already claimed by a file ends the marking: a loop or a cross-link.
        FollowChain(c, rec.size, [&](uint64_t n) {
            if (maps_.claims[n] == CLAIM_FILE) return false;
            maps_.claims[n] = CLAIM_FILE;
            NoteLive(n, born);
            return true;
        });
        return inserted;
    }
    if (rec.kind != KIND_FOLDER) return inserted;

    if (rec.state == STATE_LIVE && maps_.claims[c] == CLAIM_FILE) maps_.claims[c] = CLAIM_FREE;
    uint64_t resumeBytes = 0;
    if (maps_.items[c] != 0 && maps_.claims[c] == CLAIM_FREE) {
        // exFAT only: FAT32 skipped it above.
        const uint32_t earlier = maps_.items[c];
        const FileRecord* earlierRecord = tree_.Record(earlier);
        const uint64_t earlierSize = earlierRecord ? earlierRecord->size : 0;
        if (!earlierRecord || earlierRecord->start != c) {
            // The cluster lies inside another folder's extent, not at its start: a cluster reused after a
            // deletion, a cross-link, or a length that ran over its neighbours. This folder is walked as itself,
            // never shown as a copy of the other.
            maps_.items[c] = 0;
        } else {
            // A directory walked before, reached again through another entry.
            GraftSubtree(ctx_, earlier, inserted.node, tree_, units_);
            if (earlierSize < rec.size) {
                resumeBytes = earlierSize;  // walk the part the earlier entry did not cover
                maps_.items[c] = 0;
            }
        }
    }
    if (maps_.items[c] != 0 || maps_.claims[c] != CLAIM_FREE) return inserted;  // also what stops cycles
    if (!exfat_ && rec.state != STATE_LIVE) return inserted;  // listed; its content can come back through the orphans

    maps_.items[c] = inserted.node;
    const bool liveFolder = rec.state == STATE_LIVE;
    if (liveFolder) NoteLive(c, BornTime(rec));
    // A cluster that already belongs to a folder keeps it: a later extent that runs over it does not take over
    // the folder that starts there.
    FollowChain(c, rec.size, [&](uint64_t n) {
        if (maps_.items[n] == 0) maps_.items[n] = inserted.node;
        if (liveFolder) NoteLive(n, BornTime(rec));
        return true;
    });
    maps_.claims[c] = CLAIM_DIRECTORY;
    TakeUnit(ctx_);
    PushFolder(rec, inserted.node, resumeBytes);
    return inserted;
}

// Walks the stack until it is empty. False when a stop was asked.
bool Walker::WalkStack() {
    while (!stack_.empty()) {
        if (!Running()) return false;
        DirStackNode& top = stack_.back();
        if (top.entryIndex >= top.entryCount) {
            const uint64_t first = top.record.start;
            if (first < units_ && maps_.claims[first] == CLAIM_DIRECTORY) maps_.claims[first] = CLAIM_FREE;
            stack_.pop_back();
            continue;
        }
        FileRecord rec;
        rec.kind = top.record.kind;
        rec.deviceIndex = top.record.deviceIndex;
        const uint8_t* at = top.buffer.data() + top.entryIndex * 32;
        const uint32_t left = uint32_t(std::min<uint64_t>(top.entryCount - top.entryIndex, UINT32_MAX));
        bool listable = true, setHolds = true;
        const int64_t used =
            exfat_ ? ParseExfatEntrySet(at, &rec, left, &listable, &setHolds) : ParseFatDirEntry(at, &rec, left);
        if (used < 0) {
            top.entryIndex = top.entryCount;  // the end of this directory
            continue;
        }
        CutSet tail;
        const bool cut = exfat_ && CutTail(top, &tail);
        top.entryIndex += uint64_t(used);
        if (listable) {
            // May push: top is not used after.
            tail.listed = HandleEntry({top.record.start, top.record.state, top.item}, rec, setHolds);
        }
        // A tail with its stream entry is joined only to rename what was listed for it.
        if (cut && (tail.entries.size() == 32 || tail.listed)) {
            try {
                tails_.push_back(std::move(tail));
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return true;
}

// A deleted set whose entries run past the end of a buffer read by clusters: the file entry alone, or with its
// stream and some of its name entries, or with all of them and some of its vendor entries. The rest went on in the
// listing's next cluster, which a deleted folder no longer chains to. True, with the entries in the buffer and the
// folder in tail, for such a set.
bool Walker::CutTail(const DirStackNode& node, CutSet* tail) const {
    const uint8_t* at = node.buffer.data() + node.entryIndex * 32;
    const uint64_t left = node.entryCount - node.entryIndex;
    if ((at[0] & EXFAT_TYPE_CODE) != EXFAT_TYPE_FILE_DELETED || at[EXFAT_FILE_SECONDARY_COUNT] < 1 ||
        at[EXFAT_FILE_SECONDARY_COUNT] < left || node.buffer.size() % clusterBytes_ != 0)
        return false;
    // After the file entry the stream, then name entries, then vendor entries after one name entry at least: what the
    // checksum is carried on from.
    bool vendor = false;
    for (uint64_t i = 1; i < left; ++i) {
        const uint8_t t = at[i * 32] & EXFAT_TYPE_CODE;
        if (i == 1 ? t == EXFAT_TYPE_STREAM_DELETED : t == EXFAT_TYPE_NAME_DELETED && !vendor) continue;
        if (i < 3 || !IsVendorEntry(t)) return false;
        vendor = true;
    }
    try {
        tail->entries.assign(at, at + left * 32);
    } catch (const std::bad_alloc&) {
        return false;
    }
    tail->folderStart = node.record.start;
    tail->folderState = node.record.state;
    tail->folderItem = node.item;
    return true;
}

// Joins each cut-off set to the cluster opening that completes it (the set checksum over both must match, and the
// entries together must be in a set's order). A file entry cut off alone is listed then in its folder; a set cut
// after its stream entry was listed by the walk under the part of its name the cluster held, and takes its whole
// name. False when a stop was asked.
bool Walker::JoinCutSets(uint64_t deviceIndex) {
    // The tails by the number of secondaries they lack, in order, each with the checksum its entries leave: a head
    // is tried against the tails that lack its length only, and each try sums the head's entries alone. No key
    // taken from one side alone narrows it further: the checksum runs on from the tail's sum through the head's
    // bytes, and its 16-bit rotate-and-add mixes the two, so each pair is summed.
    std::array<std::vector<uint32_t>, 256> tailsOf;
    std::vector<uint16_t> opened;
    size_t tries = 0;
    std::vector<uint8_t> set;
    for (CutSet& head : heads_) {
        // Taken in before each head: the walk of a folder joined for the last head may have cut more sets.
        try {
            for (size_t i = opened.size(); i < tails_.size(); ++i) {
                const std::vector<uint8_t>& file = tails_[i].entries;
                const uint32_t have = uint32_t(file.size() / 32);
                opened.push_back(file.empty() ? 0 : ExfatSetChecksum(file.data(), have));
                if (!file.empty()) tailsOf[file[EXFAT_FILE_SECONDARY_COUNT] + 1 - have].push_back(uint32_t(i));
            }
        } catch (const std::bad_alloc&) {
            return true;
        }
        const size_t missing = head.entries.size() / 32;
        if (missing >= tailsOf.size()) continue;
        // A head that opens with the stream entry completes a file entry cut off alone; one that opens with name or
        // vendor entries, a set cut after its stream entry.
        const bool opensWithStream = (head.entries[0] & EXFAT_TYPE_CODE) == EXFAT_TYPE_STREAM_DELETED;
        for (const uint32_t i : tailsOf[missing]) {
            CutSet& tail = tails_[i];
            if (tail.entries.empty() || (tail.entries.size() == 32) != opensWithStream) continue;
            if (++tries > MAX_JOIN_TRIES) return true;
            if (ExfatSetChecksumOn(opened[i], head.entries.data(), uint32_t(missing)) !=
                Le16(&tail.entries[EXFAT_FILE_SET_CHECKSUM]))
                continue;
            const uint32_t count = uint32_t(tail.entries.size() / 32 + missing);
            set = tail.entries;
            set.insert(set.end(), head.entries.begin(), head.entries.end());
            if (!InSetOrder(set.data(), count)) continue;
            FileRecord rec;
            rec.kind = KIND_FILE;
            rec.deviceIndex = uint8_t(deviceIndex);
            bool listable = true, holds = true;
            const int64_t used = ParseExfatEntrySet(set.data(), &rec, count, &listable, &holds);
            const Folder folder{tail.folderStart, tail.folderState, tail.folderItem};
            tail.entries.clear();  // each set is joined once
            if (used <= 0 || !listable || !holds) break;
            if (!tail.listed) {
                HandleEntry(folder, rec, holds);
                if (!WalkStack()) return false;
            } else if (tail.listed.isFile) {
                if (const ListedFile listed = tree_.File(tail.listed.file)) {
                    FileRecord renamed = *listed;
                    renamed.name = rec.name;
                    tree_.SetFile(tail.listed.file, renamed);
                }
            } else if (FileRecord* listed = tree_.MutableRecord(tail.listed.node)) {
                listed->name = rec.name;
            }
            break;
        }
    }
    return true;
}

bool Walker::ClusterPosition(uint64_t cluster, uint64_t* position) const {
    const uint64_t lba = exfat_ ? ExfatClusterToLba(ctx_, slot_, cluster) : Fat32ClusterToLba(ctx_, slot_, cluster);
    return lba != INVALID_LBA && CheckedMul(lba, bps_, position);
}

// Reads a run of clusters from cluster on into the cache when most of them are free (or the volume is rebuilt).
// A failed read leaves the cache empty and the walk goes on. Clusters that lie wholly in a hole of an image file
// are zeros in the cache without being read.
void Walker::FillCache(uint64_t cluster, uint64_t bound, DeviceHoles& holes) {
    if (cache_.empty() || (cluster >= window_.first && cluster < window_.end)) return;
    const uint64_t run = std::min<uint64_t>(cache_.size() / clusterBytes_, bound - cluster);
    if (!Unformat()) {
        uint64_t free = 0;
        for (uint64_t c = cluster; c < cluster + run; ++c) free += Entry(c) == 0;
        if (free * 2 <= run) return;
    }
    const uint64_t lba = exfat_ ? ExfatClusterToLba(ctx_, slot_, cluster) : Fat32ClusterToLba(ctx_, slot_, cluster);
    const uint64_t bytes = run * clusterBytes_;
    uint64_t position, partEnd;
    uint32_t got = 0;
    // Until the read succeeds the run is a window without data: its clusters are read one by one, and a run
    // that failed is not tried again for each of its clusters.
    window_ = ClusterWindow{nullptr, cluster, cluster + run};
    // The chain reader reads no cluster at or before the partition's first sector (its boot sector): such a run
    // is not cached either, so that each of its clusters reads (or fails) as it would without the cache.
    if (lba == INVALID_LBA || !CheckedAdd(view_.partition->firstSector, view_.partition->sectorCount, &partEnd) ||
        lba <= view_.partition->firstSector || lba >= partEnd || bytes / bps_ > partEnd - lba ||
        !CheckedMul(lba, bps_, &position))
        return;
    if (SeekDevice(*view_.device, position) == SEEK_FAILED) return;
    // Stretches of clusters in a hole and stretches that may hold data, in turn: each stretch of data one read.
    for (uint64_t i = 0; i < run;) {
        uint64_t j = i;
        while (j < run && holes.IsHole(position + j * clusterBytes_, clusterBytes_)) ++j;
        if (j > i) {
            std::memset(cache_.data() + i * clusterBytes_, 0, (j - i) * clusterBytes_);
            i = j;
            continue;
        }
        while (j < run && !holes.IsHole(position + j * clusterBytes_, clusterBytes_)) ++j;
        if (!ReadDeviceSectors(cache_.data() + i * clusterBytes_, uint32_t((j - i) * clusterBytes_), &got,
                               position + i * clusterBytes_, *view_.device))
            return;
        i = j;
    }
    window_ = ClusterWindow{cache_.data(), cluster, cluster + run};
}

bool Walker::OrphanPass(uint64_t deviceIndex) {
    // The pass covers the data area only: FAT32 clusters end where the partition's data area ends (the reserved
    // sectors and the FATs are not clusters).
    uint64_t bound = units_;
    if (exfat_) {
        bound = std::min<uint64_t>(bound, uint64_t(Le32(view_.boot + EXFAT_CLUSTER_COUNT)) + 2);
    } else if (fixedRoot_) {
        bound = std::min<uint64_t>(bound, layout_.clusterCount + 2);
    } else {
        const uint64_t spc = clusterBytes_ / bps_;
        const uint64_t system = Le16(view_.boot + BPB_RESERVED_SECTORS) +
                                uint64_t(view_.boot[BPB_FAT_COUNT]) * Le32(view_.boot + FAT32_FAT_SIZE);
        const uint64_t sectors = view_.partition->sectorCount;
        bound = std::min<uint64_t>(bound, sectors > system ? (sectors - system) / spc + 2 : 2);
    }
    const uint32_t lostFiles = maps_.items[0];
    // A search by file type that follows reads the free space for this pass too: the heads it kept stand for the
    // clusters it read.
    FreeClusterHeads shared;
    bool sharedRead = false;
    if (ctx_.g_freeSpacePass && !Unformat()) {
        const auto pass = std::move(ctx_.g_freeSpacePass);
        ctx_.g_freeSpacePass = nullptr;
        sharedRead = pass(shared);
    }
    const uint64_t first = FolderHeadBytes(bps_);
    std::vector<uint8_t> head(clusterBytes_);
    // An image file's holes read as zeros, and a head of zeros starts no folder (a FAT32 root cluster is one
    // whatever it holds): a candidate whose head lies in a hole is dropped unread. Clusters below zeroEnd have
    // their heads in the last hole met.
    DeviceHoles holes(*view_.device);
    uint64_t zeroEnd = 0;
    const auto headInHole = [&](uint64_t c) {
        if (!exfat_ && c == rootCluster_) return false;
        if (c < zeroEnd) return true;
        uint64_t position;
        if (!ClusterPosition(c, &position) || !holes.IsHole(position, first)) return false;
        zeroEnd = c + 1 + (holes.HoleEnd(position) - position - first) / clusterBytes_;
        return true;
    };
    for (uint64_t c = 2; c < bound; ++c) {
        TakeUnit(ctx_);
        if (!Running()) return false;
        if (maps_.claims[c] != CLAIM_FREE || maps_.items[c] != 0 || (!Unformat() && Entry(c) != 0)) continue;
        maps_.claims[c] = CLAIM_DIRECTORY;
        // The head tested: in head, or in the cache, which holds the whole cluster.
        const uint8_t* at = head.data();
        bool headKnown = false;
        if (sharedRead && c < shared.read.size() && shared.read[c]) {
            const auto kept = shared.heads.find(c);
            if (kept == shared.heads.end() || kept->second.size() < first) continue;
            std::fill(head.begin(), head.end(), 0);
            std::copy(kept->second.begin(), kept->second.begin() + ptrdiff_t(first), head.begin());
            headKnown = true;
        } else {
            // Read as without the shared pass: the clusters it did not go over (a scan of part of the volume).
            if (!Cached(c)) {
                if (headInHole(c)) continue;
                FillCache(c, bound, holes);
            }
            if (const uint8_t* cached = Cached(c)) {
                at = cached;
                headKnown = true;
            }
        }

        uint64_t firstEntry;
        if (!headKnown && ReadWindow(c, 0, first, head.data()) == FAILED) continue;
        const bool continues = !IsDirectory(c, at, true, &firstEntry);
        if (continues && !(exfat_ && ContinuesExfatListing(at))) continue;
        if (at != head.data()) {
            std::memcpy(head.data(), at, clusterBytes_);
        } else if (clusterBytes_ > first) {
            std::fill(head.begin() + ptrdiff_t(first), head.end(), 0);
            if (ReadWindow(c, first, clusterBytes_ - first, head.data() + first) == FAILED) continue;
        }
        if (continues) {
            // Opens with a stream entry, or with name entries: the set's first entries ended another cluster of
            // the listing.
            size_t k = 1;
            // ContinuesExfatListing found a file entry in the first 16.
            while ((head[k * 32] & EXFAT_TYPE_CODE) != EXFAT_TYPE_FILE_DELETED) ++k;
            try {
                heads_.push_back({std::vector<uint8_t>(head.begin(), head.begin() + ptrdiff_t(k * 32))});
            } catch (const std::bad_alloc&) {
            }
        }

        uint64_t parentCluster = rootCluster_;
        if (!exfat_)
            parentCluster = (uint64_t(Le16(&head[DOTDOT_CLUSTER_HIGH])) << 16) | Le16(&head[DOTDOT_CLUSTER_LOW]);
        uint32_t parent = lostFiles;
        if (parentCluster >= 2 && parentCluster < units_ && maps_.items[parentCluster] != 0)
            parent = maps_.items[parentCluster];
        // A FAT32 folder right below the root names it as cluster 0 in its "..", wherever the root starts: its
        // entry is looked for among the root's folders. An orphan no entry there claims stays in "LOST FILES".
        uint32_t entriesIn = parent;
        if (fixedRoot_ && parentCluster == 0)
            entriesIn = rootItem_;
        else if (!exfat_ && parentCluster == 0 && rootCluster_ < units_ && maps_.items[rootCluster_] != 0)
            entriesIn = maps_.items[rootCluster_];

        // The parent's entry for this folder: deleted folder entries are listed but not walked. Windows clears
        // the high word of a deleted entry's first cluster, so the entry names this cluster by its low 16 bits;
        // mtools keeps the whole number.
        uint32_t item = 0;
        for (uint32_t i = 0, n = tree_.ChildCount(entriesIn); i < n && !item; ++i) {
            const uint32_t child = tree_.ChildAt(entriesIn, i);
            const FileRecord* r = tree_.Record(child);
            // Live folders were walked through their own entries: only a deleted one can be this folder.
            if (r && r->kind == KIND_FOLDER && r->state != STATE_LIVE && (r->start == (c & 0xFFFF) || r->start == c))
                item = child;
        }
        FileRecord folder;
        const bool named = item != 0;
        if (item) {
            FileRecord* r = tree_.MutableRecord(item);
            r->start = c;
            folder = *r;
            if (folder.size <= clusterBytes_ || folder.size >= MAX_MATCHED_ORPHAN_BYTES) folder.size = clusterBytes_;
        } else {
            char name[24];
            std::snprintf(name, sizeof name, "DIR %u", uint32_t(c));
            folder.name = name;
            folder.kind = KIND_FOLDER;
            folder.state = STATE_DELETED_FOLDER;
            folder.start = c;
            folder.size = clusterBytes_ > volumeBytes_ ? 0 : clusterBytes_;
            folder.deviceIndex = uint8_t(deviceIndex);
            item = InsertResultRecord(tree_, ctx_, parent, folder, true).node;
            if (!item) continue;
            folder.size = clusterBytes_;
        }
        maps_.items[c] = item;

        DirStackNode node;
        node.record = folder;
        node.item = item;
        node.entryIndex = firstEntry;
        if (folder.size > clusterBytes_) {
            node.buffer.assign(folder.size, 0);
            if (!ReadDirectory(c, 0, folder.size, node.buffer.data())) node.buffer.assign(head.begin(), head.end());
        } else {
            node.buffer = head;
        }
        node.entryCount = node.buffer.size() / 32;
        // A folder its parent's entry names belongs to this volume; one nobody names may be an older volume's,
        // which the format left behind: the cluster size and the cluster heap can differ from this volume's.
        if (!named)
            orphans_.push_back({item, FitOfOrphanEntries(node.buffer, firstEntry, c, bound, clusterBytes_, exfat_)});
        stack_.push_back(std::move(node));
        if (!WalkStack()) return false;
    }
    return !exfat_ || JoinCutSets(deviceIndex);
}

// Reads the fixed root folder of a FAT12/16 volume, sector by sector: an unreadable sector stays zero (the end of
// the folder from there). False when nothing could be read.
bool Walker::ReadFixedRoot(uint64_t length, uint8_t* out) const {
    const uint64_t first = view_.partition->firstSector + layout_.rootStart;
    const uint64_t sectors = std::min<uint64_t>((length + bps_ - 1) / bps_, layout_.rootSectors);
    std::vector<uint8_t> sector(bps_);
    uint64_t done = 0;
    for (uint64_t i = 0; i < sectors; ++i) {
        uint64_t position;
        uint32_t got = 0;
        if (!CheckedMul(first + i, bps_, &position) || SeekDevice(*view_.device, position) == SEEK_FAILED ||
            !ReadDeviceSectors(sector.data(), bps_, &got, position, *view_.device))
            continue;
        const uint64_t n = std::min<uint64_t>(bps_, length - i * bps_);
        std::memcpy(out + i * bps_, sector.data(), n);
        done += n;
    }
    return done > 0;
}

int64_t Walker::Run(const FileRecord& start, uint32_t startItem) {
    if (start.kind != KIND_FOLDER || start.size == 0 || start.deviceIndex < 1 || start.deviceIndex > SLOT_COUNT)
        return -1;
    view_ = ViewSlot(ctx_, slot_);
    if (!view_.Complete()) return -1;
    clusterBytes_ = exfat_ ? ExfatClusterBytes(ctx_, slot_) : Fat32ClusterBytes(ctx_, slot_);
    bps_ = view_.device->BytesPerSector();
    if (clusterBytes_ < TEST_BYTES || bps_ == 0) return -1;
    units_ = std::min<uint64_t>({LoadedUnitCount(ctx_), maps_.claims.size(), maps_.items.size()});
    if (units_ <= 2 || start.start >= units_) return -1;
    if (start.size > MAX_START_FOLDER_BYTES) return -1;
    if (!CheckedMul(view_.partition->sectorCount, bps_, &volumeBytes_)) volumeBytes_ = ~uint64_t(0);
    rootCluster_ = exfat_ ? Le32(view_.boot + EXFAT_ROOT_CLUSTER) : Le32(view_.boot + FAT32_ROOT_CLUSTER);
    fixedRoot_ = !exfat_ && IsFat16Type(view_.FsType());
    if (fixedRoot_) {
        if (!SlotFatLayout(ctx_, slot_, &layout_) || start.size > layout_.rootEntries * 32) return -1;
        rootCluster_ = 0;  // folders below the root name it as cluster 0 in their ".."
        rootItem_ = startItem;
    }

    DirStackNode node;
    try {
        node.buffer.assign(start.size, 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (fixedRoot_) {
        // The root record's start (2) is no cluster of the root: cluster 2 stays free for the folder or file
        // that holds it.
        maps_.claims[start.start] = CLAIM_FREE;
    } else {
        maps_.claims[start.start] = CLAIM_DIRECTORY;
        maps_.items[start.start] = startItem;
    }
    if (fixedRoot_) {
        if (ReadFixedRoot(start.size, node.buffer.data())) {
            node.entryIndex = 0;
            node.entryCount = start.size / 32;
            node.record = start;
            node.record.start = 0;  // not a cluster: "." entries and the chain maps never match it
            node.item = startItem;
            stack_.push_back(std::move(node));
        }
    } else if (ReadDirectory(start.start, 0, start.size, node.buffer.data())) {
        // An unreadable starting folder is listed empty: the orphan pass may still find what lay below it.
        uint64_t firstEntry = 0;
        const bool isDirectory =
            node.buffer.size() >= TEST_BYTES && IsDirectory(start.start, node.buffer.data(), false, &firstEntry);
        if (!isDirectory && !Unformat()) return 0;
        node.entryIndex = firstEntry;
        node.entryCount = start.size / 32;
        node.record = start;
        node.item = startItem;
        stack_.push_back(std::move(node));
    }

    try {
        const uint64_t cacheClusters = (DIRECTORY_CACHE_BYTES + clusterBytes_ - 1) / clusterBytes_;
        cache_.assign(cacheClusters * clusterBytes_, 0);
    } catch (const std::bad_alloc&) {
        cache_.clear();  // the walk reads without a cache
    }
    // The starting folder (the root) is there from the format on.
    NoteLive(start.start, 0);
    FollowChain(start.start, start.size, [&](uint64_t n) {
        NoteLive(n, 0);
        return true;
    });
    if (!WalkStack()) return 0;
    // Every live folder was walked: the live chains are known. (A folder that could not be read leaves its files'
    // clusters without an owner, which a deleted file is then not read on past.)
    if (AllocTable* table = ctx_.g_allocTable.get(); table && stack_.empty()) {
        std::sort(liveRuns_.begin(), liveRuns_.end(),
                  [](const AllocTable::LiveRun& a, const AllocTable::LiveRun& b) { return a.first < b.first; });
        table->liveRuns = std::move(liveRuns_);
        table->liveRunsKnown = true;
    }
    OrphanPass(start.deviceIndex);
    MarkOldVolumeOrphans(tree_, orphans_);
    // Once the old volume's files are told apart (their extents are of another geometry), the deleted files'.
    if (AllocTable* table = ctx_.g_allocTable.get(); table && exfat_)
        NoteDeletedExtents(tree_, startItem, clusterBytes_, units_, table);
    return 0;
}

}  // namespace

// Reads an orphan folder's entries in this volume's geometry. In the geometry they were written in, the entries
// in use (those of a folder formatted over are) do not share a cluster, none covers the folder itself, and none
// lies past the volume. Read with a smaller cluster size than their own, contiguous files (an exFAT stream flagged
// NoFatChain, whose clusters its size alone gives) grow into their neighbours; with a larger one, the cluster
// numbers run past the volume. Of a chained file only the first cluster is sure. A damaged entry may do either,
// so one proves nothing: the folder misfits when at least half of its entries in use do, two at least (or one
// lies past the volume). Deleted entries may hold clusters a later file took: they only count to prove a fit.
OrphanFit FitOfOrphanEntries(std::span<const uint8_t> dir, uint64_t firstEntry, uint64_t self, uint64_t bound,
                             uint64_t clusterBytes, bool exfat) {
    struct Extent {
        uint64_t first, end;
        bool live;
    };
    std::vector<Extent> extents;
    uint64_t past = 0, live = 0;
    const uint64_t count = dir.size() / 32;
    for (uint64_t i = firstEntry; i < count;) {
        FileRecord rec;
        bool listable = true, holds = true;
        const uint32_t left = uint32_t(std::min<uint64_t>(count - i, UINT32_MAX));
        const int64_t used = exfat ? ParseExfatEntrySet(dir.data() + i * 32, &rec, left, &listable, &holds)
                                   : ParseFatDirEntry(dir.data() + i * 32, &rec, left);
        if (used <= 0) break;
        i += uint64_t(used);
        // A set whose checksum fails may hold anything.
        if (!listable || !holds || rec.start < 2 || (rec.kind != KIND_FILE && rec.kind != KIND_FOLDER)) continue;
        const bool contiguous = exfat && (rec.attributes & EXFAT_FLAG_NO_FAT_CHAIN) && rec.size != 0;
        const uint64_t clusters = contiguous ? (rec.size - 1) / clusterBytes + 1 : 1;
        const bool inUse = rec.state == STATE_LIVE;
        live += inUse;
        if (rec.start >= bound || clusters > bound - rec.start) {
            past += inUse;
            continue;
        }
        extents.push_back({rec.start, rec.start + clusters, inUse});
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
    uint64_t overlaps = 0, liveOverlaps = 0, multi = 0, reach = 0, liveReach = 0;
    for (const Extent& e : extents) {
        const bool onSelf = e.first <= self && self < e.end;
        overlaps += e.first < reach || onSelf;
        reach = std::max(reach, e.end);
        multi += e.end - e.first > 1;
        if (!e.live) continue;
        liveOverlaps += e.first < liveReach || onSelf;
        liveReach = std::max(liveReach, e.end);
    }
    const uint64_t bad = past + liveOverlaps;
    OrphanFit fit;
    fit.misfit = live != 0 && bad * 2 >= live && (bad >= 2 || past >= 1);
    // A FAT32 directory names its own cluster in its "." entry, which the orphan pass has checked: its cluster
    // numbers are this volume's.
    fit.proven = !exfat || (past == 0 && overlaps == 0 && multi >= 2);
    return fit;
}

namespace {

// Flags the files below item (in its subfolders too) as an older volume's.
void MarkSubtree(ResultsStore& tree, uint32_t item, unsigned depth) {
    if (depth > MAX_MARK_DEPTH) return;
    for (uint32_t i = 0, n = tree.FileCount(item); i < n; ++i)
        if (ListedFile f = tree.File(item, i)) {
            FileRecord marked = *f;
            marked.attributes |= FAT_OLD_VOLUME_ENTRY;
            tree.SetFile(tree.RefOf(item, i), marked);
        }
    for (uint32_t i = 0, n = tree.ChildCount(item); i < n; ++i) MarkSubtree(tree, tree.ChildAt(item, i), depth + 1);
}

}  // namespace

uint64_t FolderHeadBytes(uint64_t bytesPerSector) {
    return std::max<uint64_t>(bytesPerSector, TEST_BYTES);
}

bool MayStartFolder(std::span<const uint8_t> head, bool exfat) {
    if (head.size() < TEST_BYTES) return false;
    if (exfat) return CheckExfatEntrySet(head.first(TEST_BYTES), 0) == 1 || ContinuesExfatListing(head.data());
    // A FAT folder opens with its "." entry.
    return std::memcmp(head.data() + DIR_NAME, ".       ", 8) == 0 &&
           (head.data()[DIR_ATTRIBUTES] & FAT_ATTR_DIRECTORY) != 0;
}

bool FolderMayOpenWith(uint8_t first) {
    if (first == '.') return true;
    // The exFAT form opens with a file entry or a root-only one (the first entry CheckExfatEntrySet takes with none
    // before it), or with a secondary a cut set runs on with (ContinuesExfatListing): stream, name or vendor entry,
    // live or deleted alike.
    const uint8_t code = first & EXFAT_TYPE_CODE;
    return code == EXFAT_TYPE_FILE_DELETED || code == EXFAT_TYPE_STREAM_DELETED || code == EXFAT_TYPE_NAME_DELETED ||
           IsVendorEntry(code) || (code >= (EXFAT_TYPE_BITMAP & EXFAT_TYPE_CODE) && code <= EXFAT_TYPE_LABEL_DELETED);
}

bool MayStartFolderOfEitherForm(std::span<const uint8_t> head) {
    if (head.size() < TEST_BYTES || !FolderMayOpenWith(head[0])) return false;
    return MayStartFolder(head, head[0] != '.');
}

// Once one orphan folder misfits, the volume was formatted over an older one of another geometry, and any orphan
// that nobody names may be that volume's: a folder of a few one-cluster files fits every geometry to the eye. Only
// one whose larger files lie side by side as this geometry says keeps its files; the others are failed with
// their cause, pointing to Unformat, which reads the old volume in its own geometry.
void MarkOldVolumeOrphans(ResultsStore& tree, const std::vector<OrphanFolder>& orphans) {
    const bool formattedOver =
        std::any_of(orphans.begin(), orphans.end(), [](const OrphanFolder& o) { return o.fit.misfit; });
    if (!formattedOver) return;
    for (const OrphanFolder& o : orphans)
        if (o.fit.misfit || !o.fit.proven) MarkSubtree(tree, o.item, 0);
}

void NoteDeletedExtents(const ResultsStore& tree, uint32_t node, uint64_t clusterBytes, uint64_t units,
                        AllocTable* table) {
    std::vector<AllocTable::ExtentClaim> extents;
    std::vector<uint32_t> below{node};
    try {
        while (!below.empty()) {
            const uint32_t folder = below.back();
            below.pop_back();
            for (uint32_t k = 0, files = tree.FileCount(folder); k < files; ++k) {
                const FileRecord f = tree.FileWithoutName(folder, k);
                AllocTable::ExtentClaim e;
                if (DeletedExtentOf(f, clusterBytes, units, &e.ownerFirst, &e.ownerLast)) {
                    e.written = WrittenTime(f);
                    extents.push_back(e);
                }
            }
            for (uint32_t i = 0, n = tree.ChildCount(folder); i < n; ++i) below.push_back(tree.ChildAt(folder, i));
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    SetDeletedExtents(std::move(extents), table);
}

void TakeUnit(ScanContext& ctx) {
    uint64_t left = ctx.g_unitsLeft.load();
    while (left > 0 && !ctx.g_unitsLeft.compare_exchange_weak(left, left - 1)) {
    }
}

int64_t WalkDirectories(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, const FileRecord& start,
                        uint32_t startItem, bool exfat) {
    if (!ctx.g_allocTable) return -1;
    Walker walker(ctx, slot, tree, maps, exfat);
    return walker.Run(start, startItem);
}
