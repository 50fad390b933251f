#include "deepscan/fullscan/lost_volume_tree.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "engine/conversions.h"
#include "engine/exfat/entry_set.h"
#include "engine/fat/dir_entry.h"
#include "engine/fat/dir_walker.h"
#include "engine/fat/fat_table.h"
#include "engine/fat/tree_builder.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t NTFS_ROOT_NUMBER = 5;
constexpr uint64_t SIZE_TEXT_LIMIT = 1ull << 48;
// A found exFAT volume's root cluster and up-case table read to confirm it without its allocation bitmap.
constexpr uint64_t MAX_EXFAT_ROOT_CHECK_BYTES = 32ull << 20;
constexpr uint64_t MAX_EXFAT_UPCASE_BYTES = 128ull << 10;

bool IsFoundKind(uint32_t kind) {
    return kind == LOST_NTFS_FOUND || kind == LOST_FAT32_FOUND || kind == LOST_EXFAT_FOUND;
}

FileRecord ToFileRecord(const FoundMftRecord& r, const FoundRecords& found, uint32_t bytesPerSector) {
    FileRecord f;
    f.kind = r.kind;
    f.state = r.state;
    f.accessTime = r.accessTime;
    f.modifyTime = r.modifyTime;
    f.createTime = r.createTime;
    // The sector the record was found at, in the units the record readers take (1,024 bytes on larger sectors).
    f.start = NtfsRecordStart(r.sector, bytesPerSector);
    f.size = r.dataSize;
    f.name = std::string(found.NameOf(r));
    f.deviceIndex = FOUND_DEVICE_INDEX;
    return f;
}

// A base record whose names all lie in extension records takes them from the first claimed extension record that
// still belongs to it: its base reference carries the base record's sequence number, or the one before when the
// file was deleted (freeing a record advances its number, skipping 0). The extension records themselves are not
// listed.
class NameLenders {
  public:
    NameLenders(const std::vector<uint32_t>& claimed, const FoundRecords& found) : found_(found) {
        for (uint32_t i : claimed)
            if (i < found.mftRecords.size() && found.mftRecords[i].baseReference != 0)
                lenders_.emplace(found.mftRecords[i].baseReference & 0xFFFFFFFFFFFFull, i);
    }
    // The extension record that lends base its names; null when base needs none or none still belongs to it.
    const FoundMftRecord* Of(const FoundMftRecord& base) const {
        if (base.nameClass != MFT_NAME_LENT) return nullptr;
        const auto it = lenders_.find(base.recordNumber);
        if (it == lenders_.end()) return nullptr;
        const FoundMftRecord& ext = found_.mftRecords[it->second];
        const uint16_t named = uint16_t(ext.baseReference >> 48);
        const bool live = base.state == STATE_LIVE;
        if (named != base.sequence && (live || base.sequence != (named == 0xFFFF ? 1 : named + 1))) return nullptr;
        return &ext;
    }

  private:
    const FoundRecords& found_;
    std::unordered_map<uint64_t, uint32_t> lenders_;  // base record number -> its extension record
};

// Compact numbering: the numbers 0..5 keep their places (5 is the root), every other record or parent number that
// occurs gets the next place in order. Record and parent numbers are then looked up by binary search.
std::vector<uint64_t> CompactNumbers(const LostVolume& v, const FoundRecords& found, const NameLenders& lenders) {
    std::vector<uint64_t> numbers{0, 1, 2, 3, 4, NTFS_ROOT_NUMBER};
    for (uint32_t i : v.claimed) {
        if (i >= found.mftRecords.size()) continue;
        const FoundMftRecord& r = found.mftRecords[i];
        if (r.baseReference != 0) continue;
        const FoundMftRecord* lender = lenders.Of(r);
        if (r.nameClass == MFT_NAME_LENT && !lender && r.kind != KIND_FILE) continue;
        numbers.push_back(r.recordNumber);
        if (lender)
            numbers.push_back(lender->parent);
        else if (r.nameClass != MFT_NAME_MFT && r.nameClass != MFT_NAME_MFTMIRR && r.nameClass != MFT_NAME_LENT)
            numbers.push_back(r.parent);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Fills t with the claimed base records at their compact places, each under its parent's place.
// Records that hold named streams are read again for them (counted in ctx as found).
void FillFoundNtfsTables(NtfsLinkTables& t, const LostVolume& v, const FoundRecords& found, const NameLenders& lenders,
                         const std::vector<uint64_t>& numbers, ScanContext& ctx) {
    auto placeOf = [&](uint64_t n) {
        return uint64_t(std::lower_bound(numbers.begin(), numbers.end(), n) - numbers.begin());
    };
    const uint32_t bps = v.drive.device.BytesPerSector();
    const uint64_t clusterBytes =
        DecodeNtfsSectorsPerCluster(v.drive.bootParams[BPB_SECTORS_PER_CLUSTER - NTFS_FAT_PARAMS_OFFSET]) * bps;
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> streamRecord;
    for (uint32_t i : v.claimed) {
        if (i >= found.mftRecords.size()) continue;
        const FoundMftRecord& own = found.mftRecords[i];
        if (own.baseReference != 0) continue;
        // A nameless base record is listed as its lender names it, with its own place and data. A file no
        // extension record names any more (ntfs-3g takes a deleted file's names out of them) is listed still,
        // named for its record, under record 0's place: a file, so it lands among the lost files.
        FoundMftRecord r = own;
        const FoundMftRecord* lender = own.nameClass == MFT_NAME_LENT ? lenders.Of(own) : nullptr;
        if (own.nameClass == MFT_NAME_LENT && !lender && own.kind != KIND_FILE) continue;
        if (lender) {
            r = *lender;
            r.sector = own.sector;
            r.recordNumber = own.recordNumber;
            r.state = own.state == STATE_LIVE ? STATE_LIVE : DeletedStateOf(r.kind);
            r.dataSize = r.kind == KIND_FILE ? own.dataSize : 0;
            r.baseReference = 0;
        }
        const uint64_t n = placeOf(r.recordNumber);
        const bool system = r.nameClass == MFT_NAME_MFT || r.nameClass == MFT_NAME_MFTMIRR;
        t.parent[n] = uint32_t(system ? NTFS_ROOT_NUMBER : placeOf(r.parent));
        t.number[n] = uint32_t(n);
        if (r.kind == KIND_FOLDER || t.index[n] == 0) t.index[n] = uint32_t(n);
        FileRecord made = ToFileRecord(r, found, v.drive.device.BytesPerSector());
        if (own.nameClass == MFT_NAME_LENT && !lender) made.name = "ScanFile" + std::to_string(own.recordNumber);
        if (!t.record.Put(n, made)) throw std::bad_alloc();
        // A file whose record holds named streams: its record is read again for them, each listed beside it. So is
        // the extension record that lends it its names, when it holds streams too (ntfs-3g moves them there together
        // when the base record is full).
        for (const FoundMftRecord* holder : {&own, lender}) {
            if (!holder || !holder->namedStreams || holder->recordBytes > streamRecord.size()) continue;
            const std::span<uint8_t> rec(streamRecord.data(), holder->recordBytes);
            uint32_t got = 0;
            const uint64_t position = holder->sector * uint64_t(bps);
            if (!ReadDeviceSectors(rec.data(), holder->recordBytes, &got, position, v.drive.device) ||
                !FixupMftRecord(rec, true, holder->recordBytes))
                continue;
            std::vector<FileRecord> streams = NtfsStreamRecords(rec, made, clusterBytes);
            ctx.g_foundCount += streams.size();
            std::vector<FileRecord>& listed = t.streams[uint32_t(n)];
            for (FileRecord& stream : streams) listed.push_back(std::move(stream));
            if (listed.empty()) t.streams.erase(uint32_t(n));
        }
    }
}

}  // namespace

InsertedItem InsertLostVolumeNode(ResultsStore& tree, ScanContext& ctx, const LostVolume& v, const char* name,
                                  std::shared_ptr<VolumeRecord>* volumeOut) {
    const uint64_t bytes = v.drive.partition.sectorCount * v.drive.device.BytesPerSector();
    auto volume = std::make_shared<VolumeRecord>();
    ResetVolumeRecord(volume.get());
    ctx.g_scanPhase = PHASE_IDLE;
    volume->drive = v.drive;
    FileRecord node;
    node.name = name;
    if (IsFoundKind(v.kind) || v.kind == LOST_FAT16_FOUND) {
        std::string size;
        if (FormatSizeText(&size, bytes, SIZE_TEXT_LIMIT) == 0) node.name += size;
    }
    node.kind = KIND_FS_VOLUME;
    node.deviceIndex = FOUND_DEVICE_INDEX;
    node.start = v.drive.partition.firstSector;
    node.size = bytes;
    *volumeOut = volume;
    return InsertResultRecord(tree, ctx, tree.ChildAt(0, 0), node, true, volume);
}

uint64_t BuildFoundNtfsTree(LostVolume& v, const FoundRecords& found, ResultsStore& tree, ScanContext& ctx) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    const uint32_t bps = v.drive.device.BytesPerSector();
    const uint64_t first = v.drive.partition.firstSector;

    std::shared_ptr<VolumeRecord> volume;
    const InsertedItem volumeItem = InsertLostVolumeNode(tree, ctx, v, "NTFS ", &volume);
    if (!volumeItem) return FAIL;

    const uint64_t spc =
        DecodeNtfsSectorsPerCluster(v.drive.bootParams[BPB_SECTORS_PER_CLUSTER - NTFS_FAT_PARAMS_OFFSET]);
    volume->unformatFs = FS_NTFS;
    volume->unitCount = v.highest + 1;
    volume->sectorsPerCluster = spc;
    volume->bytesPerSector = bps;
    volume->dataStart = first + Le64(&v.drive.bootParams[NTFS_MFT_CLUSTER - NTFS_FAT_PARAMS_OFFSET]) * spc;

    FileRecord rootRecord;
    rootRecord.name = "ROOT";
    rootRecord.kind = KIND_FOLDER;
    rootRecord.state = STATE_LIVE;
    rootRecord.deviceIndex = FOUND_DEVICE_INDEX;
    const InsertedItem root = InsertResultRecord(tree, ctx, volumeItem.node, rootRecord, true);
    if (!root) return FAIL;

    v.mftMap = SectorRuns();

    const NameLenders lenders(v.claimed, found);
    const std::vector<uint64_t> numbers = CompactNumbers(v, found, lenders);
    NtfsLinkTables t;
    if (numbers.size() > UINT32_MAX || !t.Allocate(numbers.size())) {
        v.claimed.clear();
        return 0;
    }
    t.item[NTFS_ROOT_NUMBER] = root.node;
    FillFoundNtfsTables(t, v, found, lenders, numbers, ctx);
    v.claimed.clear();

    ctx.g_statusText.Set("Building the folders........Please wait a few seconds");
    for (uint64_t n = 0; n < t.Count(); ++n) {
        if (!t.record.Get(n)) continue;
        LinkNtfsParent(ctx, t, root.node, 0, n, tree, t.Count());
    }
    ctx.g_statusText.Set("");
    return 0;
}

namespace {

constexpr uint32_t FAT32_CHAIN_END = 0x0FFFFFF0;
constexpr uint32_t FAT32_CHAIN_END_MARK = 0x0FFFFFF8;  // and above: the chain's last cluster
constexpr uint32_t MAX_LIST_RUN_BYTES = 1u << 20;
// The most a FAT directory can hold: 65,536 entries of 32 bytes.
constexpr uint64_t MAX_FAT_DIR_BYTES = 65536 * FAT_DIR_ENTRY_BYTES;
// The most an exFAT directory can hold: 256 MiB.
constexpr uint64_t MAX_EXFAT_DIR_BYTES = 256ull << 20;
constexpr uint32_t EXFAT_CHAIN_END = 0xFFFFFFF0;
// Checksums tried in all when cut sets are joined to the runs that complete them: a bound for a disk of many.
constexpr size_t MAX_JOIN_TRIES = 4'000'000;

// A FAT that stands in for one not read from the disk: zeros ("not known") but for the first `set` entries (all
// ones). Null when memory is short.
std::shared_ptr<AllocTable> EmptyFat(uint64_t entries, uint64_t set) {
    try {
        auto table = std::make_shared<AllocTable>();
        table->fat.assign(entries, 0);
        std::fill_n(table->fat.begin(), std::min(set, entries), 0xFFFFFFFF);
        table->fatUnknown = true;
        return table;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A directory run being walked: the found run's fields, and its entries (the found pool's, or its own when the run
// was read through the FAT).
struct WalkRun {
    FoundDirRun run;
    std::span<const uint8_t> entries;
    std::vector<uint8_t> own;
};

// One directory in the walk's own stack: its run, the folder its entries go under, and how far its entries are.
struct WalkFrame {
    uint64_t cluster = 0;
    WalkRun run;
    uint32_t node = 0;  // P's node
    uint8_t state = STATE_LIVE;
    uint8_t deviceIndex = FOUND_DEVICE_INDEX;
    uint8_t kind = KIND_FOLDER;
    uint64_t position = 0;
};

// Reads one entry of a directory at `at` into c, with available entries left: the entries it takes, 0 or -1 at the
// end of the directory. listable is false for an entry that names nothing to list.
using EntryReader = int64_t (*)(const uint8_t* at, FileRecord* c, uint32_t available, bool* listable);

int64_t ReadFatEntry(const uint8_t* at, FileRecord* c, uint32_t available, bool* listable) {
    *listable = true;
    return ParseFatDirEntry(at, c, available);
}

int64_t ReadExfatEntry(const uint8_t* at, FileRecord* c, uint32_t available, bool* listable) {
    if (at[0] == 0) return -1;
    return ParseExfatEntrySet(at, c, available, listable);
}

// The walk of one volume's directory runs. FAT32 and exFAT differ in how an entry is read and in how a directory
// gets its folder: a FAT32 directory makes it from its own "." entry (or takes the folder its cluster already has),
// an exFAT one lists under the folder its parent's entry made; and exFAT files never start a walk.
struct DirWalk {
    ResultsStore& tree;
    ScanContext& ctx;
    LostVolume& v;
    const std::vector<uint32_t>& fat;
    EntryReader readEntry = ReadFatEntry;
    bool exfat = false;
    uint64_t unitCount = 0;
    uint64_t highest = 0;
    uint64_t root = 0;
    uint32_t rootNode = 0;
    uint32_t pendingNode = 0;  // the folder the child walk that Continue names lists its entries under (exFAT)
    uint64_t spc = 0, bps = 0;
    uint64_t endSector = 0;  // the volume's end or the device's, whichever comes first
    // exFAT on a volume whose FAT was found: a live directory's entries are those of its own clusters.
    bool followChains = false;
    std::unordered_set<uint64_t> taken;  // exFAT: the clusters read as a directory's own
    // On a volume whose FAT was not found: the clusters known to belong to some file or folder (AllocTable::
    // knownStarts), one u32 per entry not marked deleted and per directory run; kept only when noteKnown is set.
    bool noteKnown = false;
    std::vector<uint32_t> known;
    // On a volume whose FAT was found: the chains of the live files and folders the walk lists (AllocTable::
    // liveRuns), so a deleted file is read on past clusters in use only where their owner is older than it.
    std::vector<AllocTable::LiveRun> live;
    FileRecord rootRecord;
    std::unordered_map<uint64_t, uint8_t> visited;
    std::unordered_map<uint64_t, uint32_t> item;
    std::unordered_map<uint64_t, WalkRun> runs;
    // exFAT without its FAT: the live folders' first clusters -> the bytes of listing their entries give them
    std::unordered_map<uint64_t, uint64_t> listingBytes;

    uint8_t Visited(uint64_t c) const {
        auto it = visited.find(c);
        return it == visited.end() ? 0 : it->second;
    }
    uint32_t Item(uint64_t c) const {
        auto it = item.find(c);
        return it == item.end() ? 0 : it->second;
    }
    uint32_t Fat(uint64_t c) const { return c < fat.size() ? fat[c] : 0; }

    // Takes run i out of the run table into frame; false when it has none.
    bool Take(uint64_t i, WalkFrame* frame) {
        auto it = runs.find(i);
        if (it == runs.end()) return false;
        frame->cluster = i;
        frame->run = std::move(it->second);
        runs.erase(it);
        return true;
    }

    // FAT32: appends to chain the clusters of the FAT chain from c on, at most limit in all. A cluster outside the
    // FAT, the volume or the device, or one already taken (a found run's, another chain's, or this chain's own: a
    // loop) ends it. Every cluster appended is marked taken.
    void FollowChain(uint64_t c, uint64_t limit, std::vector<uint64_t>* chain) {
        for (; chain->size() < limit; c = Fat(c)) {
            if (c < 2 || c >= FAT32_CHAIN_END || c >= unitCount || Visited(c) != 0) break;
            const uint64_t sector = FatClusterToOffset(v, c);
            if (sector == 0 || sector >= endSector || endSector - sector < spc) break;
            visited[c] = 1;
            chain->push_back(c);
        }
    }

    uint64_t ClusterSector(uint64_t c) const { return exfat ? ExfatClusterToOffset(v, c) : FatClusterToOffset(v, c); }

    // Reads the sectors of the clusters chain[from...] into out; true when all were read.
    bool ReadClusters(const std::vector<uint64_t>& chain, size_t from, uint8_t* out, uint64_t bytes) {
        std::vector<uint64_t> sectors;
        for (size_t k = from; k < chain.size(); ++k)
            for (uint64_t j = 0; j < spc; ++j) sectors.push_back(ClusterSector(chain[k]) + j);
        if (sectors.empty() || bytes > INT32_MAX || sectors.size() > UINT32_MAX) return false;
        return ReadSectorList(&ctx, out, int32_t(bytes), uint32_t(sectors.size()), sectors.data(), v.drive.device,
                              uint32_t(MAX_LIST_RUN_BYTES / bps)) == SECTOR_LIST_OK;
    }

    // FAT32: a directory's "." entry gives no size, and its run holds what the sweep found from its first sector on:
    // its first cluster and whatever follows that cluster on the disk (when the directory's next cluster lies
    // elsewhere, that is another file's data, read as entries). The FAT, where it has the directory, says which
    // clusters are its own: one that ends the chain at start leaves the first cluster alone; one that carries the
    // chain on gives the entries of the whole chain, the leading clusters that follow on from the first within the
    // run keeping the run's bytes and the others read (a failed read keeps the run as found). A FAT without the
    // directory (deleted, or the empty FAT of a rebuilt volume) leaves the run as found.
    void ExtendAlongChain(WalkRun& r, uint64_t start) {
        const uint64_t clusterBytes = spc * bps;
        if (clusterBytes == 0 || clusterBytes > MAX_FAT_DIR_BYTES) return;
        const uint64_t next = Fat(start);
        if (next >= FAT32_CHAIN_END_MARK) {
            if (r.entries.size() > clusterBytes)
                SetEntries(r, std::vector<uint8_t>(r.entries.begin(), r.entries.begin() + ptrdiff_t(clusterBytes)));
            return;
        }
        std::vector<uint64_t> chain{start};
        FollowChain(next, MAX_FAT_DIR_BYTES / clusterBytes, &chain);
        if (chain.size() < 2) return;
        const uint64_t total = chain.size() * clusterBytes;
        size_t kept = 0;
        while (kept < chain.size() && chain[kept] == start + kept && (kept + 1) * clusterBytes <= r.entries.size())
            ++kept;
        std::vector<uint8_t> own(total);
        std::copy_n(r.entries.begin(), kept * clusterBytes, own.begin());
        if (kept < chain.size() &&
            !ReadClusters(chain, kept, own.data() + kept * clusterBytes, total - kept * clusterBytes))
            return;
        SetEntries(r, std::move(own));
    }

    // exFAT, on a volume whose FAT was found: gives the live directory at start the entries of its own clusters, as
    // its entry names them: contiguous from start when noFatChain is set, else its FAT chain; at most size bytes
    // (0: to the chain's end) and at most the largest directory the format allows. The clusters end at the volume's
    // or the device's end, at a cluster already read as a directory's own (this one's: a loop), or at one walked as
    // a directory; the reading stops after the cluster that holds the directory's end (an entry of type 0). The
    // clusters read are taken: a found run that starts at one of them other than start is dropped (its entries are
    // now the directory's), so no orphan "Dir %u" lists them again. A FAT that does not have the directory (start
    // free) or a failed read leaves what the sweep found.
    void ReadOwnExfatClusters(uint64_t start, uint64_t size, bool noFatChain) {
        const uint64_t clusterBytes = spc * bps;
        if (clusterBytes == 0 || clusterBytes > MAX_EXFAT_DIR_BYTES || taken.count(start) || Visited(start) >= 2)
            return;
        if (!noFatChain && (Fat(start) < 2 || (Fat(start) >= unitCount && Fat(start) < EXFAT_CHAIN_END))) return;
        uint64_t limit = MAX_EXFAT_DIR_BYTES / clusterBytes;
        if (size != 0) limit = std::min(limit, size / clusterBytes + (size % clusterBytes != 0));
        std::vector<uint64_t> chain;
        std::unordered_set<uint64_t> seen;
        for (uint64_t c = start; chain.size() < limit; c = noFatChain ? c + 1 : Fat(c)) {
            if (c < 2 || c >= EXFAT_CHAIN_END || c >= unitCount || taken.count(c) || !seen.insert(c).second) break;
            if (c != start && Visited(c) >= 2) break;
            const uint64_t sector = ClusterSector(c);
            if (sector == 0 || sector >= endSector || endSector - sector < spc) break;
            chain.push_back(c);
        }
        if (chain.empty()) return;

        // Read in pieces of at most 1 MiB, to the piece that holds the end of the directory.
        const size_t perPiece = std::max<size_t>(1, MAX_LIST_RUN_BYTES / clusterBytes);
        std::vector<uint8_t> own;
        size_t used = 0;
        bool ended = false;
        while (used < chain.size() && !ended) {
            const size_t n = std::min(perPiece, chain.size() - used);
            const size_t at = own.size();
            own.resize(at + n * clusterBytes);
            std::vector<uint64_t> piece(chain.begin() + ptrdiff_t(used), chain.begin() + ptrdiff_t(used + n));
            if (!ReadClusters(piece, 0, own.data() + at, n * clusterBytes)) return;
            for (size_t k = 0; k < n && !ended; ++k) {
                const uint8_t* cluster = own.data() + at + k * clusterBytes;
                for (uint64_t e = 0; e < clusterBytes; e += FAT_DIR_ENTRY_BYTES)
                    if (cluster[e] == 0) {
                        ended = true;
                        own.resize(at + (k + 1) * clusterBytes);
                        used += k + 1;
                        break;
                    }
            }
            if (!ended) used += n;
        }
        chain.resize(used);
        for (uint64_t c : chain) {
            taken.insert(c);
            visited[c] = std::max<uint8_t>(Visited(c), 1);
            if (c != start) runs.erase(c);
        }
        WalkRun& r = runs[start];
        r.run.cluster = start;
        r.run.parentCluster = 0;
        r.run.firstSector = ClusterSector(start);
        r.entries = {};
        SetEntries(r, std::move(own));
        highest = std::max(highest, start);
    }

    // Notes the clusters of the directory runs the sweep found as known. A root read where the geometry puts it,
    // with no run found there, is not: a rebuilt exFAT volume's root cluster is an estimate.
    void NoteKnownRuns() {
        if (!noteKnown) return;
        for (const auto& [c, r] : runs)
            if (c >= 2 && c < unitCount) known.push_back(uint32_t(c));
    }

    // Notes the chain of a live file or folder through the FAT: a file's as far as its size, a FAT32 folder's (size
    // 0) to its end; an exFAT stream without a FAT chain as consecutive clusters.
    void NoteLive(const FileRecord& c) {
        if (!noteKnown) NoteLiveChain(fat, c, spc * bps, exfat, &live);
    }

    // Hands the known clusters to the table, sorted and each once; on a volume whose FAT was found, the live chains.
    void PublishKnown(AllocTable& table) {
        if (!noteKnown) {
            std::sort(live.begin(), live.end(),
                      [](const AllocTable::LiveRun& a, const AllocTable::LiveRun& b) { return a.first < b.first; });
            table.liveRuns = std::move(live);
            table.liveRunsKnown = true;
            return;
        }
        std::sort(known.begin(), known.end());
        known.erase(std::unique(known.begin(), known.end()), known.end());
        known.shrink_to_fit();
        table.knownStarts = std::move(known);
    }

    // On a volume without its FAT a run of entries the sweep found may hold the first cluster of a folder's listing
    // and, after it, clusters of other listings that lie next to it on the disk. A live folder whose entry says its
    // clusters follow one another keeps as many as its size; one whose clusters go through the FAT keeps those its
    // size allows while the listing reads on across each cluster end (ListingReadsOn): a set cut there is left to
    // JoinCutRuns, which checks it. A run is cut there, and at each cluster within it that a folder's entry names as
    // its first, but for one that only a deleted folder's entry names within the clusters a live folder's entry
    // says are its own (the deleted folder's first cluster, freed and taken again by the live folder's listing): the
    // clusters from there on become a run of their own, which order gets. listingBytes keeps the live folders'
    // sizes for JoinCutRuns.
    void SplitRunsAtFolderEnds(std::vector<uint64_t>& order) {
        const uint64_t clusterBytes = spc * bps;
        if (clusterBytes == 0) return;
        std::unordered_set<uint64_t> contiguous;    // the live folders whose entries say their clusters follow on
        std::unordered_map<uint64_t, bool> starts;  // the first clusters folders' entries name -> a live one does
        for (const auto& [c, r] : runs) {
            const uint64_t count = r.entries.size() / EXFAT_ENTRY_BYTES;
            for (uint64_t i = 0; i < count;) {
                FileRecord f;
                bool listable = false, holds = false;
                const int64_t used = ParseExfatEntrySet(r.entries.data() + i * EXFAT_ENTRY_BYTES, &f,
                                                        uint32_t(count - i), &listable, &holds);
                if (used <= 0) break;
                i += uint64_t(used);
                if (!listable || !holds || f.kind != KIND_FOLDER || f.start < 2 || f.start >= unitCount) continue;
                starts[f.start] = starts[f.start] || f.state == STATE_LIVE;
                if (f.state != STATE_LIVE) continue;
                const uint64_t clusters = f.size / clusterBytes + (f.size % clusterBytes != 0);
                const uint64_t bytes =
                    std::max<uint64_t>(1, std::min<uint64_t>(clusters, MAX_EXFAT_DIR_BYTES / clusterBytes)) *
                    clusterBytes;
                auto [it, added] = listingBytes.emplace(f.start, bytes);
                if (!added) it->second = std::min(it->second, bytes);
                if (f.attributes & EXFAT_FLAG_NO_FAT_CHAIN) contiguous.insert(f.start);
            }
        }
        std::vector<uint64_t> work(order.begin(), order.end());
        while (!work.empty()) {
            const uint64_t c = work.back();
            work.pop_back();
            const auto it = runs.find(c);
            if (it == runs.end()) continue;
            const uint64_t size = it->second.entries.size();
            const auto limit = listingBytes.find(c);
            uint64_t cut = limit == listingBytes.end() ? size : std::min(size, limit->second);
            const bool ownsRun = limit != listingBytes.end() && contiguous.count(c);
            if (limit != listingBytes.end() && !ownsRun)
                cut = std::min(
                    cut, ListingReadsOn(it->second.entries, clusterBytes, (cut + clusterBytes - 1) / clusterBytes) *
                             clusterBytes);
            for (uint64_t k = 1; k * clusterBytes < cut; ++k) {
                const auto start = starts.find(c + k);
                if (start != starts.end() && (start->second || !ownsRun)) {
                    cut = k * clusterBytes;
                    break;
                }
            }
            if (cut >= size) continue;
            if (const uint64_t next = CutRun(c, cut, order)) work.push_back(next);
        }
    }

    // Cuts run c after `cut` bytes (whole clusters, fewer than the run holds): the clusters past it become a run of
    // their own, which order gets. Returns that run's cluster; 0 when they are left out (a run starts there already,
    // or they lie past the volume's end) or memory is short.
    uint64_t CutRun(uint64_t c, uint64_t cut, std::vector<uint64_t>& order) {
        const uint64_t clusterBytes = spc * bps;
        WalkRun& r = runs.at(c);
        const uint64_t next = c + cut / clusterBytes;
        WalkRun rest;
        try {
            rest.own.assign(r.entries.begin() + std::ptrdiff_t(cut), r.entries.end());
            std::vector<uint8_t> head(r.entries.begin(), r.entries.begin() + std::ptrdiff_t(cut));
            rest.run = r.run;
            SetEntries(r, std::move(head));
            if (runs.count(next) || next >= unitCount) return 0;  // the clusters past the cut are left out
            order.push_back(next);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        rest.run.cluster = next;
        rest.run.firstSector += cut / bps;
        rest.entries = rest.own;
        rest.run.entryCount = uint32_t(rest.own.size() / EXFAT_ENTRY_BYTES);
        rest.run.byteLength = uint32_t(rest.own.size());
        runs.emplace(next, std::move(rest));
        visited[next] = 1;
        if (noteKnown) known.push_back(uint32_t(next));
        return next;
    }

    // How many of the first `most` clusters of a run read as one listing: each cluster end falls between two sets,
    // the cluster after it opens with a set's first entry and the listing does not end before it (an entry of type
    // 0). At least one; a cluster the run holds only part of counts.
    static uint64_t ListingReadsOn(std::span<const uint8_t> entries, uint64_t clusterBytes, uint64_t most) {
        const uint64_t perCluster = clusterBytes / EXFAT_ENTRY_BYTES;
        const uint64_t count = std::min<uint64_t>(entries.size() / EXFAT_ENTRY_BYTES, most * perCluster);
        uint64_t setEnd = 0;  // the entry after the last set begun
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t type = entries[i * EXFAT_ENTRY_BYTES];
            const uint8_t code = type & EXFAT_TYPE_CODE;
            if (i != 0 && i % perCluster == 0 &&
                (setEnd > i || code == EXFAT_TYPE_STREAM_DELETED || code == EXFAT_TYPE_NAME_DELETED ||
                 code == EXFAT_TYPE_VENDOR_EXTENSION_DELETED || code == EXFAT_TYPE_VENDOR_ALLOCATION_DELETED))
                return i / perCluster;
            if (type == EXFAT_TYPE_END) return std::max<uint64_t>(1, (i + perCluster - 1) / perCluster);
            if (code == EXFAT_TYPE_FILE_DELETED && i >= setEnd)
                setEnd = i + 1 + entries[i * EXFAT_ENTRY_BYTES + EXFAT_FILE_SECONDARY_COUNT];
        }
        return std::max<uint64_t>(1, (count + perCluster - 1) / perCluster);
    }

    // On a volume without its FAT nothing says which cluster a listing goes on in but the listing itself: a set that
    // a run's end cuts off goes on in the run that opens with the secondaries it lacks, when the set's checksum over
    // both holds and no other run's opening completes it as well. That run is the listing's next cluster: its entries
    // are appended to the run's, to be listed in the same folder, and the joined run's own end is tried again; a live
    // folder's takes no more clusters than its size, and the clusters of that run past it stay a run of their own,
    // which order gets. A run no set ties to another stays as found.
    void JoinCutRuns(std::vector<uint64_t>& order) {
        const uint64_t clusterBytes = spc * bps;
        if (clusterBytes == 0) return;
        std::vector<uint64_t> tried;
        std::unordered_map<uint32_t, std::vector<uint64_t>> heads;  // by the secondaries a run opens with
        for (const auto& [c, r] : runs) tried.push_back(c);
        std::sort(tried.begin(), tried.end());
        for (uint64_t c : tried)
            if (const uint32_t n = LeadingSecondaries(runs.at(c).entries)) heads[n].push_back(c);
        size_t tries = 0;
        for (size_t t = 0; t < tried.size(); ++t) {
            const uint64_t c = tried[t];
            const auto bound = listingBytes.find(c);
            while (runs.count(c)) {
                WalkRun& r = runs.at(c);
                uint64_t at = 0;
                uint32_t missing = 0;
                if (!CutSetAtEnd(r.entries, &at, &missing)) break;
                if (bound != listingBytes.end() && r.entries.size() >= bound->second) break;
                const auto candidates = heads.find(missing);
                if (candidates == heads.end()) break;
                const uint8_t* file = r.entries.data() + at * EXFAT_ENTRY_BYTES;
                const uint32_t have = uint32_t(r.entries.size() / EXFAT_ENTRY_BYTES - at);
                const uint16_t opened = ExfatSetChecksum(file, have);
                uint64_t next = 0;
                bool twice = false;
                for (uint64_t d : candidates->second) {
                    auto it = runs.find(d);
                    if (d == c || it == runs.end()) continue;
                    const uint8_t* head = it->second.entries.data();
                    // A file entry cut off alone goes on with its stream entry, a longer cut with a name entry.
                    if ((have == 1) != ((head[0] & EXFAT_TYPE_CODE) == EXFAT_TYPE_STREAM_DELETED)) continue;
                    if (++tries > MAX_JOIN_TRIES) return;
                    if (ExfatSetChecksumOn(opened, head, missing) != Le16(file + EXFAT_FILE_SET_CHECKSUM)) continue;
                    // Two openings that complete the set alike (names whose last characters are the same) tie
                    // neither.
                    twice = next != 0;
                    if (twice) break;
                    next = d;
                }
                if (next == 0 || twice) break;
                const uint64_t room = bound == listingBytes.end()
                                          ? UINT64_MAX
                                          : (bound->second - r.entries.size()) / clusterBytes * clusterBytes;
                if (room == 0) break;
                if (runs.at(next).entries.size() > room) {
                    if (const uint64_t rest = CutRun(next, room, order)) {
                        tried.push_back(rest);
                        if (const uint32_t n = LeadingSecondaries(runs.at(rest).entries)) heads[n].push_back(rest);
                    }
                }
                const std::span<const uint8_t> more = runs.at(next).entries;
                if (r.entries.size() + more.size() > MAX_EXFAT_DIR_BYTES) break;
                std::vector<uint8_t> joined;
                try {
                    joined.reserve(r.entries.size() + more.size());
                    joined.assign(r.entries.begin(), r.entries.end());
                    joined.insert(joined.end(), more.begin(), more.end());
                } catch (const std::bad_alloc&) {
                    return;
                }
                SetEntries(r, std::move(joined));
                runs.erase(next);
            }
        }
    }

    void DropRunsOpeningInsideASet() {
        for (auto it = runs.begin(); it != runs.end();) {
            if (LeadingSecondaries(it->second.entries) == 0) {
                ++it;
                continue;
            }
            visited.erase(it->first);
            it = runs.erase(it);
        }
    }

    // The stream, name and vendor entries a run opens with (live or deleted): those of a set begun before it.
    static uint32_t LeadingSecondaries(std::span<const uint8_t> entries) {
        uint32_t n = 0;
        for (; (n + 1) * EXFAT_ENTRY_BYTES <= entries.size() && n < 255; ++n) {
            const uint8_t code = entries[n * EXFAT_ENTRY_BYTES] & EXFAT_TYPE_CODE;
            if (code != EXFAT_TYPE_STREAM_DELETED && code != EXFAT_TYPE_NAME_DELETED &&
                code != EXFAT_TYPE_VENDOR_EXTENSION_DELETED && code != EXFAT_TYPE_VENDOR_ALLOCATION_DELETED)
                break;
        }
        return n;
    }

    // The set whose secondaries run past the end of a run's entries: its file entry's place (at) and the secondaries
    // it lacks; false when the last set ends within the run or the run ends the listing.
    static bool CutSetAtEnd(std::span<const uint8_t> entries, uint64_t* at, uint32_t* missing) {
        const uint64_t count = entries.size() / EXFAT_ENTRY_BYTES;
        for (uint64_t i = 0; i < count;) {
            const uint8_t* e = entries.data() + i * EXFAT_ENTRY_BYTES;
            if (e[0] == EXFAT_TYPE_END) return false;
            if ((e[0] & EXFAT_TYPE_CODE) != EXFAT_TYPE_FILE_DELETED || e[EXFAT_FILE_SECONDARY_COUNT] == 0) {
                ++i;
                continue;
            }
            const uint64_t end = i + 1 + e[EXFAT_FILE_SECONDARY_COUNT];
            if (end > count) {
                // The entries left must be the set's own: a stream entry after the file entry, then names or vendors.
                for (uint64_t j = i + 1; j < count; ++j) {
                    const uint8_t code = entries[j * EXFAT_ENTRY_BYTES] & EXFAT_TYPE_CODE;
                    if (j == i + 1 ? code != EXFAT_TYPE_STREAM_DELETED
                                   : code != EXFAT_TYPE_NAME_DELETED && code != EXFAT_TYPE_VENDOR_EXTENSION_DELETED &&
                                         code != EXFAT_TYPE_VENDOR_ALLOCATION_DELETED)
                        return false;
                }
                *at = i;
                *missing = uint32_t(end - count);
                return true;
            }
            i = end;
        }
        return false;
    }

    static void SetEntries(WalkRun& r, std::vector<uint8_t> bytes) {
        r.own = std::move(bytes);
        r.entries = r.own;
        r.run.entryCount = uint32_t(r.own.size() / FAT_DIR_ENTRY_BYTES);
        r.run.byteLength = uint32_t(r.own.size());
    }

    // FAT32: starts the walk of run i: makes its folder from its "." entry (or takes the one its cluster has) and
    // returns the frame, or false when the run is dropped.
    bool OpenFat(uint64_t i, WalkFrame* frame) {
        if (!Take(i, frame)) return false;
        FoundDirRun& run = frame->run.run;
        FileRecord d;
        if (run.cluster == root) {
            d.kind = KIND_FOLDER;
            d.start = root;
            d.size = run.byteLength;
        } else {
            if (frame->run.entries.size() < FAT_DIR_ENTRY_BYTES) return false;
            const int64_t used = ParseFatDirEntry(frame->run.entries.data(), &d, run.entryCount);
            if (used <= 0 || d.start >= unitCount) return false;
            char name[32];
            std::snprintf(name, sizeof name, "Dir %u", uint32_t(d.start));
            d.name = name;
            visited[d.start] = 2;
            ExtendAlongChain(frame->run, d.start);
        }
        d.deviceIndex = rootRecord.deviceIndex;
        if (run.parentCluster == 0) run.parentCluster = root;
        uint32_t parentNode = Item(run.parentCluster);
        if (!parentNode) parentNode = rootNode;

        if (uint32_t existing = Item(run.cluster)) {
            const FileRecord* p = tree.Record(existing);
            if (!p) return false;
            frame->node = existing;
            frame->state = p->state;
            frame->deviceIndex = p->deviceIndex;
            frame->kind = p->kind;
        } else {
            if (Fat(run.cluster) == 0) d.state = STATE_DELETED_FOLDER;
            const InsertedItem ins = InsertResultRecord(tree, ctx, parentNode, d, true);
            if (!ins) return false;
            item[run.cluster] = ins.node;
            frame->node = ins.node;
            frame->state = d.state;
            frame->deviceIndex = d.deviceIndex;
            frame->kind = d.kind;
        }
        frame->position = run.cluster == root ? 0 : 2;
        if (Visited(run.cluster) < 2) visited[run.cluster] = 3;
        return true;
    }

    // exFAT: starts the walk of run i under the folder node (its parent record P).
    bool OpenExfat(uint64_t i, uint32_t node, WalkFrame* frame) {
        if (!Take(i, frame)) return false;
        const FileRecord* p = tree.Record(node);
        if (!p) return false;
        frame->node = node;
        frame->state = p->state;
        frame->deviceIndex = p->deviceIndex;
        frame->kind = p->kind;
        frame->position = 0;
        if (Visited(frame->run.run.cluster) < 2) visited[frame->run.run.cluster] = 3;
        return true;
    }

    bool Open(uint64_t i, uint32_t node, WalkFrame* frame) {
        return exfat ? OpenExfat(i, node, frame) : OpenFat(i, frame);
    }

    // Lists frame's entries from its position on; returns a child cluster to walk first (the frame then resumes
    // after that entry), or 0 when the directory is done.
    uint64_t Continue(WalkFrame& frame) {
        const FoundDirRun& run = frame.run.run;
        const uint64_t count = std::min<uint64_t>(run.entryCount, frame.run.entries.size() / FAT_DIR_ENTRY_BYTES);
        while (frame.position < count) {
            FileRecord c;
            c.deviceIndex = frame.deviceIndex;
            c.kind = frame.kind;
            const uint8_t* at = frame.run.entries.data() + frame.position * FAT_DIR_ENTRY_BYTES;
            bool listable = true;
            const int64_t used = readEntry(at, &c, uint32_t(count - frame.position), &listable);
            if (used < 0) return 0;
            frame.position += used > 0 ? uint64_t(used) : 1;
            if (!listable) continue;
            if (c.start == run.cluster || c.start == run.parentCluster || c.start < 2 || c.start >= unitCount) continue;
            // The entry's own mark, before its folder's state is passed on: on a volume without its FAT every
            // orphan folder counts as deleted, and its files were no less in use. A deleted entry's first cluster
            // may have gone to another file since.
            if (noteKnown && c.state == STATE_LIVE) known.push_back(uint32_t(c.start));
            if (c.state == STATE_LIVE && frame.state != STATE_LIVE) c.state = DeletedStateOf(c.kind);
            const InsertedItem ins = InsertResultRecord(tree, ctx, frame.node, c, true);
            if (!ins) continue;
            NoteLive(c);
            const uint64_t start = c.start;
            if (c.kind == KIND_FOLDER && !ins.isFile) {
                const uint32_t old = Item(start);
                const FileRecord* oldRecord = old ? tree.Record(old) : nullptr;
                if (oldRecord && (Visited(start) == 2 || (oldRecord->state != STATE_LIVE && c.state == STATE_LIVE))) {
                    GraftSubtree(ctx, old, ins.node, tree, unitCount);
                    item[start] = ins.node;
                }
                if (!Item(start)) item[start] = ins.node;
            }
            if (exfat && c.kind != KIND_FOLDER) continue;
            if (followChains && c.state == STATE_LIVE && !ins.isFile)
                ReadOwnExfatClusters(start, c.size, (c.attributes & EXFAT_FLAG_NO_FAT_CHAIN) != 0);
            if (start <= highest && runs.count(start) && start != frame.cluster && Visited(start) < 2) {
                pendingNode = ins.isFile ? frame.node : ins.node;
                return start;
            }
        }
        return 0;
    }

    // Walks directory i and, depth first, every directory below it that has a run. node: the folder i's entries go
    // under (exFAT; a FAT32 directory finds its own).
    void Walk(uint64_t i, uint32_t node) {
        std::vector<WalkFrame> stack;
        WalkFrame first;
        if (!Open(i, node, &first)) return;
        stack.push_back(std::move(first));
        // Each run is taken out of the run table when its frame opens, so the stack holds at most one frame per
        // run and the walk ends.
        while (!stack.empty()) {
            const uint64_t child = Continue(stack.back());
            if (child == 0) {
                stack.pop_back();
                continue;
            }
            WalkFrame next;
            if (Open(child, pendingNode, &next)) stack.push_back(std::move(next));
        }
    }
};

// The root folder of a lost FAT32 or exFAT volume, at the cluster its boot sector names.
FileRecord FatFamilyRootRecord(uint64_t rootCluster) {
    FileRecord root;
    root.name = "ROOT";
    root.kind = KIND_FOLDER;
    root.deviceIndex = FOUND_DEVICE_INDEX;
    root.start = rootCluster;
    return root;
}

// What the walk of a lost FAT32 or exFAT volume starts from: its table, its root and its geometry; it reads no
// sector past the volume's end or the device's.
void SetUpWalk(DirWalk& b, const AllocTable& table, uint64_t rootCluster, uint32_t rootNode,
               const FileRecord& rootRecord, uint64_t spc, uint32_t bps) {
    const LostVolume& v = b.v;
    const uint64_t first = v.drive.partition.firstSector, count = v.drive.partition.sectorCount;
    b.unitCount = table.fat.size();
    b.highest = std::max(v.highest, rootCluster);
    b.root = rootCluster;
    b.rootNode = rootNode;
    b.rootRecord = rootRecord;
    b.item[rootCluster] = rootNode;
    b.spc = spc;
    b.bps = bps;
    b.endSector = std::min(first + count, v.drive.device.handle ? v.drive.device.handle->Size() / bps : 0);
    b.noteKnown = table.fatUnknown;
}

// The directory runs of the sweep (runs: found.fatRuns or found.exfatRuns) that the volume claims, up to its
// highest cluster, handed to the walk by their first cluster (a later run of a cluster taking its place); their
// clusters in the order claimed.
std::vector<uint64_t> TakeClaimedRuns(DirWalk& b, const FoundRecords& found, const std::vector<FoundDirRun>& runs) {
    std::vector<uint64_t> order;
    for (uint32_t i : b.v.claimed) {
        if (i >= runs.size()) continue;
        const FoundDirRun& run = runs[i];
        if (run.cluster > b.highest) continue;
        b.visited[run.cluster] = 1;
        b.runs[run.cluster] = WalkRun{run, found.EntriesOf(run), {}};
        order.push_back(run.cluster);
    }
    return order;
}

// The FAT of a found FAT32 or exFAT volume as its boot sector places it: whether the geometry fits the volume and
// the device, the entries the table gets, and the first copy that reads as a FAT (null when none does, and for a
// rebuilt volume, which has none).
struct FoundFat {
    bool geometry = false;
    uint64_t entries = 0;
    uint64_t spc = 0;
    std::shared_ptr<AllocTable> table;
};

FoundFat ReadFoundFat32(const LostVolume& v) {
    FoundFat out;
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (bps == 0) return out;
    const uint64_t first = v.drive.partition.firstSector, count = v.drive.partition.sectorCount;
    const uint8_t* boot = v.drive.bootParams.data();
    const uint64_t spc = boot[BPB_SECTORS_PER_CLUSTER - NTFS_FAT_PARAMS_OFFSET],
                   reserved = Le16(boot + BPB_RESERVED_SECTORS - NTFS_FAT_PARAMS_OFFSET);
    const uint64_t fats = boot[BPB_FAT_COUNT - NTFS_FAT_PARAMS_OFFSET],
                   fatSectors = Le32(boot + FAT32_FAT_SIZE - NTFS_FAT_PARAMS_OFFSET);
    out.spc = spc;
    // The FAT: the entries of the clusters the volume has on the device (cluster numbers stop where FAT32's
    // reserved values begin). A FATSz32 that a damaged boot sector inflates costs nothing beyond them.
    const uint64_t deviceSectors = v.drive.device.size / bps;
    const uint64_t systemSectors = reserved + fats * fatSectors;
    const bool geometry = out.geometry = spc != 0 && fatSectors != 0 && fatSectors <= count && first < deviceSectors &&
                                         systemSectors < std::min(count, deviceSectors - first);
    const uint64_t entries = out.entries =
        geometry ? std::min({fatSectors * bps / 4, (std::min(count, deviceSectors - first) - systemSectors) / spc + 2,
                             uint64_t(FAT32_CHAIN_END)})
                 : 0;
    std::shared_ptr<AllocTable>& table = out.table;
    if (geometry && v.kind == LOST_FAT32_FOUND) {
        // The first copy whose entries 0 and 1 are a FAT's; one that cannot be read gives way to the next.
        for (uint64_t i = 0; i < fats && !table; ++i) {
            table = LoadFatCopy(v.drive.device, first + reserved + i * fatSectors, entries, 0xFFFFFFFF);
            if (table && (table->fat.size() < 2 || table->fat[0] < 0x0FFFFFF8 ||
                          (table->fat[1] != 0x0FFFFFFF && table->fat[1] != 0xFFFFFFFF)))
                table.reset();
        }
    }
    return out;
}

FoundFat ReadFoundExfatFat(const LostVolume& v) {
    FoundFat out;
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (bps == 0) return out;
    const uint64_t first = v.drive.partition.firstSector, count = v.drive.partition.sectorCount;
    const uint8_t* boot = v.drive.bootParams.data() - EXFAT_PARAMS_OFFSET;
    const uint8_t spcShift = boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
    const uint64_t fatOffset = Le32(boot + EXFAT_FAT_OFFSET), fatLength = Le32(boot + EXFAT_FAT_LENGTH),
                   heap = Le32(boot + EXFAT_HEAP_OFFSET);
    const uint64_t clusterCount = Le32(boot + EXFAT_CLUSTER_COUNT);
    // The FAT: the entries of the clusters the volume has on the device, as the saved results read them back
    // (one per unit). A FatLength or ClusterCount that a damaged boot sector inflates costs nothing beyond them.
    const uint64_t spc = out.spc = spcShift <= 25 ? uint64_t(1) << spcShift : 0;
    const uint64_t deviceSectors = v.drive.device.size / bps;
    const bool geometry = out.geometry = spc != 0 && fatLength != 0 && fatLength <= count && first < deviceSectors;
    const uint64_t sectors = geometry ? std::min(count, deviceSectors - first) : 0;
    const uint64_t heapClusters = heap < sectors ? (sectors - heap) / spc : 0;
    const uint64_t entries = out.entries = std::min({fatLength * bps / 4, clusterCount + 2, heapClusters + 2});
    std::shared_ptr<AllocTable>& table = out.table;
    if (geometry && v.kind == LOST_EXFAT_FOUND) {
        table = LoadFatCopy(v.drive.device, first + fatOffset, entries, 0xFFFFFFFF);
        // Clusters 2 and 3 are the first of the allocation bitmap and the up-case table: each ends its chain or
        // goes on to a cluster of the volume (mkfs.exfat's up-case table takes two clusters of 4 KiB).
        auto early = [&](uint64_t e) {
            const uint32_t next = table->fat[e];
            return next == 0xFFFFFFFF || (next > e && next < clusterCount + 2);
        };
        if (table && !(table->fat.size() >= 4 && table->fat[0] >= 0xFFFFFFF8 && table->fat[1] == 0xFFFFFFFF &&
                       early(2) && early(3)))
            table.reset();
    }
    return out;
}

}  // namespace

bool FoundVolumeFatReads(const LostVolume& v) {
    if (v.kind == LOST_FAT32_FOUND) return ReadFoundFat32(v).table != nullptr;
    if (v.kind == LOST_EXFAT_FOUND) return ReadFoundExfatFat(v).table != nullptr;
    return false;
}

namespace {

// The checksum exFAT keeps of its up-case table (in the root folder's up-case entry).
uint32_t ExfatTableChecksum(const uint8_t* data, uint64_t bytes) {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < bytes; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    return sum;
}

// Whether a found exFAT volume whose allocation bitmap is gone (zeroed, or its entry pointing at other clusters)
// still reads as its own: its FAT as its boot sector places it, and a root folder that its FAT holds in use and
// whose first cluster names one allocation bitmap of the volume's length and an up-case table whose clusters, read
// where the boot sector places the cluster heap, hold the checksum the entry gives. Then the boot sector, the FAT,
// the root folder and the heap are one volume, and its folders can be walked as Undelete walks them.
bool ExfatVolumeStandsWithoutBitmap(const LostVolume& v, const uint8_t* boot) {
    const FoundFat own = ReadFoundExfatFat(v);
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (!own.table || own.spc == 0 || bps == 0) return false;
    const std::vector<uint32_t>& fat = own.table->fat;
    const uint64_t clusterBytes = own.spc * bps, clusters = Le32(boot + EXFAT_CLUSTER_COUNT);
    const uint64_t root = Le32(boot + EXFAT_ROOT_CLUSTER);
    const auto inHeap = [&](uint64_t c) { return c >= 2 && c < fat.size() && fat[c] != 0; };
    if (!inHeap(root) || clusterBytes > MAX_EXFAT_ROOT_CHECK_BYTES) return false;
    const Device& device = *v.drive.device.handle;
    std::vector<uint8_t> cluster(clusterBytes);
    const auto read = [&](uint64_t c, uint8_t* out, uint64_t bytes) {
        uint64_t at = 0;
        return CheckedMul(ExfatClusterToOffset(v, c), bps, &at) && device.ReadExact(out, bytes, at);
    };
    if (!read(root, cluster.data(), clusterBytes)) return false;
    uint64_t bitmaps = 0, upcase = 0, upcaseBytes = 0;
    uint32_t upcaseSum = 0;
    for (uint64_t at = 0; at + 32 <= clusterBytes && cluster[at] != 0; at += 32) {
        const uint8_t* e = cluster.data() + at;
        if (e[0] == EXFAT_TYPE_BITMAP && !(e[EXFAT_BITMAP_FLAGS] & 1)) {
            ++bitmaps;
            const uint64_t length = Le64(e + EXFAT_ENTRY_DATA_LENGTH);
            if (!inHeap(Le32(e + EXFAT_ENTRY_FIRST_CLUSTER)) || length < (clusters + 7) / 8 ||
                length > (clusters + 7) / 8 + clusterBytes)
                return false;
        } else if (e[0] == EXFAT_TYPE_UPCASE && upcase == 0) {
            upcase = Le32(e + EXFAT_ENTRY_FIRST_CLUSTER);
            upcaseBytes = Le64(e + EXFAT_ENTRY_DATA_LENGTH);
            upcaseSum = Le32(e + EXFAT_UPCASE_CHECKSUM);
        }
    }
    // The up-case table as mkfs.exfat and Windows lay it: contiguous, at most 128 KiB (the full table).
    if (bitmaps != 1 || !inHeap(upcase) || upcaseBytes == 0 || upcaseBytes > MAX_EXFAT_UPCASE_BYTES) return false;
    std::vector<uint8_t> table((upcaseBytes + clusterBytes - 1) / clusterBytes * clusterBytes);
    return read(upcase, table.data(), table.size()) && ExfatTableChecksum(table.data(), upcaseBytes) == upcaseSum;
}

}  // namespace

bool FoundExfatVolumeIsSound(const LostVolume& v) {
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (v.kind != LOST_EXFAT_FOUND || !v.drive.device.handle || bps == 0 ||
        (!v.claimed.empty() && !ReadFoundExfatFat(v).table))
        return false;
    // Read by the boot sector the volume was found by where its first sector is gone (found by its backup); a first
    // sector that is another volume's boot sector says the volume does not begin there.
    const std::array<uint8_t, 512> boot = FoundBootSector(v.drive);
    std::array<uint8_t, 512> first{};
    const Device& device = *v.drive.device.handle;
    uint64_t at = 0;
    if (!CheckedMul(v.drive.partition.firstSector, bps, &at) || !device.ReadExact(first.data(), first.size(), at))
        return false;
    if (first[BOOT_SIGNATURE] == 0x55 && first[BOOT_SIGNATURE + 1] == 0xAA &&
        (std::memcmp(first.data() + 3, boot.data() + 3, 8) != 0 ||
         ReadLe(first.data(), EXFAT_SERIAL) != ReadLe(boot.data(), EXFAT_SERIAL)))
        return false;
    const std::shared_ptr<const InUseMap> map = ReadInUseMap(*v.drive.device.handle, v.drive.partition.firstSector,
                                                             v.drive.partition.sectorCount, bps, boot.data());
    if (map && map->Known()) return true;
    // A bitmap gone costs no folder: the walk finds the removed listings among the clusters the FAT leaves free,
    // as Undelete does, and its deleted files are held against the clusters of the live files and folders it walks
    // (the run says once that the map could not be read).
    return ExfatVolumeStandsWithoutBitmap(v, boot.data());
}

namespace {

// Whether the 32-byte entries of a directory's first sector, to its end entry, can be entries at all (a long-name
// entry has a zero type and cluster; a short one no reserved attribute bit and no control byte in its name), the
// first of them in use.
bool HoldsFatDirEntries(const uint8_t* sector, uint64_t bytes) {
    if (bytes < FAT_DIR_ENTRY_BYTES || sector[0] == 0) return false;
    for (uint64_t at = 0; at + FAT_DIR_ENTRY_BYTES <= bytes && sector[at] != 0; at += FAT_DIR_ENTRY_BYTES) {
        const uint8_t* e = sector + at;
        if (ReadLe(e, DIR_ATTRIBUTES) == FAT_ATTR_LONG_NAME) {
            if (ReadLe(e, LFN_TYPE) != 0 || ReadLe(e, LFN_CLUSTER) != 0) return false;
            continue;
        }
        if ((ReadLe(e, DIR_ATTRIBUTES) & 0xC0) != 0) return false;
        for (size_t k = 0; k < 11; ++k)
            if (e[k] < 0x20 && !(k == 0 && e[k] == 0x05)) return false;
    }
    return true;
}

// A found FAT32 volume whose every FAT copy is gone (zeroed) is still its boot sector's when what else of it stands
// where the boot sector says: its FSInfo sector, and a root folder whose first sector holds directory entries.
bool Fat32StandsWithoutFat(const LostVolume& v, uint64_t rootCluster) {
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (!v.drive.device.handle || bps < 512 || bps > 4096 || v.kind != LOST_FAT32_FOUND) return false;
    const uint8_t* boot = v.drive.bootParams.data() - NTFS_FAT_PARAMS_OFFSET;
    const uint64_t fsInfo = ReadLe(boot, FAT32_FSINFO_SECTOR);
    std::vector<uint8_t> sector(bps);
    const Device& device = *v.drive.device.handle;
    const uint64_t first = v.drive.partition.firstSector;
    if (fsInfo == 0 || fsInfo == 0xFFFF || !device.ReadExact(sector.data(), bps, (first + fsInfo) * bps) ||
        ReadLe(sector.data(), FSINFO_LEAD_SIGNATURE) != FSINFO_LEAD ||
        ReadLe(sector.data(), FSINFO_STRUCT_SIGNATURE) != FSINFO_STRUCT)
        return false;
    const uint64_t root = FatClusterToOffset(v, rootCluster);
    return root != 0 && device.ReadExact(sector.data(), bps, root * bps) && HoldsFatDirEntries(sector.data(), bps);
}

}  // namespace

bool FoundVolumeStandsWithoutFat(const LostVolume& v) {
    if (v.kind == LOST_EXFAT_FOUND) return v.claimed.empty() && FoundExfatVolumeIsSound(v);
    if (v.kind != LOST_FAT32_FOUND || !ReadFoundFat32(v).geometry) return false;
    return Fat32StandsWithoutFat(v, Le32(v.drive.bootParams.data() + FAT32_ROOT_CLUSTER - NTFS_FAT_PARAMS_OFFSET));
}

uint64_t BuildFoundFat32Tree(ResultsStore& tree, LostVolume& v, const FoundRecords& found, ScanContext& ctx) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (bps == 0) return FAIL;
    const uint64_t first = v.drive.partition.firstSector;
    const uint8_t* boot = v.drive.bootParams.data();
    const uint64_t spc = boot[BPB_SECTORS_PER_CLUSTER - NTFS_FAT_PARAMS_OFFSET],
                   reserved = Le16(boot + BPB_RESERVED_SECTORS - NTFS_FAT_PARAMS_OFFSET);
    const uint64_t fats = boot[BPB_FAT_COUNT - NTFS_FAT_PARAMS_OFFSET],
                   fatSectors = Le32(boot + FAT32_FAT_SIZE - NTFS_FAT_PARAMS_OFFSET);
    const uint64_t rootCluster = Le32(boot + FAT32_ROOT_CLUSTER - NTFS_FAT_PARAMS_OFFSET);

    const FoundFat own = ReadFoundFat32(v);
    const bool geometry = own.geometry;
    const uint64_t entries = own.entries;
    std::shared_ptr<AllocTable> table = own.table;
    // A volume that claimed no directory run (a live one whose files all lie in its root) stands on its boot
    // sector and its own FAT, or, with every FAT copy gone, its FSInfo sector and root folder: without them nothing
    // says the boot sector is more than a stray copy.
    if (v.claimed.empty() && !table && !(geometry && Fat32StandsWithoutFat(v, rootCluster))) return 0;

    std::shared_ptr<VolumeRecord> volume;
    const InsertedItem volumeItem = InsertLostVolumeNode(tree, ctx, v, "Fat32 ", &volume);
    if (!volumeItem) return FAIL;

    volume->unformatFs = FS_FAT32;
    volume->sectorsPerCluster = spc;
    volume->bytesPerSector = bps;
    volume->dataStart = first + reserved + fats * fatSectors;

    const FileRecord rootRecord = FatFamilyRootRecord(rootCluster);
    const InsertedItem root = InsertResultRecord(tree, ctx, volumeItem.node, rootRecord, true);
    if (!root) return FAIL;
    if (!geometry) return FAIL;
    if (!table) {
        table = EmptyFat(entries, 2);
        if (!table) return FAIL;
        table->fat[0] = 0x0FFFFFF8;
    }
    volume->allocTable = table;
    volume->allocTableBytes = table->fat.size() * 4;
    volume->unitCount = table->fat.size();

    DirWalk b{tree, ctx, v, table->fat};
    SetUpWalk(b, *table, rootCluster, root.node, rootRecord, spc, bps);

    // Run table: the claimed runs by cluster, a later run of a cluster taking its place.
    std::vector<uint64_t> order = TakeClaimedRuns(b, found, found.fatRuns);

    b.NoteKnownRuns();
    b.NoteLive(b.rootRecord);

    // The root, when no run holds it (it has no "." entry, so the sweep finds none), read through its chain: to its
    // end, as far as the largest directory a FAT can have; its first cluster alone on an empty FAT.
    if (!b.runs.count(rootCluster) && spc * bps <= MAX_FAT_DIR_BYTES) {
        const uint64_t clusterBytes = spc * bps;
        std::vector<uint64_t> chain;
        b.FollowChain(rootCluster, MAX_FAT_DIR_BYTES / clusterBytes, &chain);
        WalkRun run;
        run.own.assign(chain.size() * clusterBytes, 0);
        if (b.ReadClusters(chain, 0, run.own.data(), run.own.size())) {
            run.run.cluster = rootCluster;
            run.run.firstSector = FatClusterToOffset(v, rootCluster);
            run.run.entryCount = uint32_t(run.own.size() / FAT_DIR_ENTRY_BYTES);
            run.run.byteLength = uint32_t(run.own.size());
            b.runs[rootCluster] = std::move(run);
            b.runs[rootCluster].entries = b.runs[rootCluster].own;
            order.push_back(rootCluster);
        }
    }
    v.claimed.clear();

    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    for (uint64_t c : order) b.Walk(c, 0);
    b.PublishKnown(*table);
    return 0;
}

uint64_t BuildFoundExfatTree(ResultsStore& tree, LostVolume& v, const FoundRecords& found, ScanContext& ctx) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    const uint32_t bps = v.drive.device.BytesPerSector();
    if (bps == 0) return FAIL;
    const uint64_t first = v.drive.partition.firstSector;
    const uint8_t* boot = v.drive.bootParams.data() - EXFAT_PARAMS_OFFSET;
    const uint64_t heap = Le32(boot + EXFAT_HEAP_OFFSET), rootCluster = Le32(boot + EXFAT_ROOT_CLUSTER);

    const FoundFat own = ReadFoundExfatFat(v);
    const uint64_t spc = own.spc;
    const bool geometry = own.geometry;
    const uint64_t entries = own.entries;
    std::shared_ptr<AllocTable> table = own.table;
    // A volume that claimed no directory run stands on its boot sector and its own FAT, as a FAT32 one does.
    if (v.claimed.empty() && !table) return 0;

    std::shared_ptr<VolumeRecord> volume;
    const InsertedItem volumeItem = InsertLostVolumeNode(tree, ctx, v, "Exfat ", &volume);
    if (!volumeItem) return FAIL;

    volume->unformatFs = FS_EXFAT;
    volume->sectorsPerCluster = spc;
    volume->bytesPerSector = bps;
    volume->dataStart = first + heap;

    const FileRecord rootRecord = FatFamilyRootRecord(rootCluster);
    const InsertedItem root = InsertResultRecord(tree, ctx, volumeItem.node, rootRecord, true);
    if (!root) return FAIL;
    if (!geometry) return FAIL;
    const bool loaded = table != nullptr;
    if (!table) {
        table = EmptyFat(entries, v.kind == LOST_EXFAT_REBUILT ? 4 : 2);
        if (!table) return FAIL;
        table->fat[0] = 0xFFFFFFF8;
    }
    volume->allocTable = table;
    volume->allocTableBytes = table->fat.size() * 4;
    volume->unitCount = table->fat.size();

    DirWalk b{tree, ctx, v, table->fat};
    b.readEntry = ReadExfatEntry;
    b.exfat = true;
    b.followChains = loaded;
    SetUpWalk(b, *table, rootCluster, root.node, rootRecord, spc, bps);

    std::vector<uint64_t> order = TakeClaimedRuns(b, found, found.exfatRuns);
    v.claimed.clear();
    // A run that opens inside a set is a later cluster of some listing. With the volume's FAT its folders are read
    // through their own clusters, and such a run is no folder of its own.
    if (b.followChains) b.DropRunsOpeningInsideASet();
    b.NoteKnownRuns();
    b.NoteLive(b.rootRecord);

    // With the volume's FAT the root is read through its whole chain and walked first, so that every directory it
    // reaches takes its own clusters before the runs no walk reached become "Dir %u" folders.
    bool rootWalked = false;
    if (b.followChains) {
        b.ReadOwnExfatClusters(rootCluster, 0, false);
        if (b.runs.count(rootCluster)) {
            b.Walk(rootCluster, root.node);
            rootWalked = true;
        }
    }

    // The root read through its chain when no run holds it: one cluster, or 128 sectors for small clusters.
    if (!rootWalked && !b.runs.count(rootCluster)) {
        const uint64_t clusterBytes = spc * bps;
        const uint64_t size = spc < 16 ? 128 * uint64_t(bps) : clusterBytes;
        const uint64_t z = size / clusterBytes;
        std::vector<uint64_t> sectors;
        uint64_t k = 0;
        for (uint64_t c = rootCluster; c >= 2 && c < 0xFFFFFFF0 && c < b.unitCount && k < z && b.Visited(c) == 0;
             c = table->fat[c], ++k) {
            b.visited[c] = 1;
            for (uint64_t j = 0; j < spc; ++j) sectors.push_back(ExfatClusterToOffset(v, c) + j);
        }
        if (!sectors.empty() && k * clusterBytes <= INT32_MAX) {
            WalkRun run;
            run.own.assign(k * clusterBytes, 0);
            if (ReadSectorList(&ctx, run.own.data(), int32_t(run.own.size()), uint32_t(sectors.size()), sectors.data(),
                               v.drive.device, MAX_LIST_RUN_BYTES / bps) == SECTOR_LIST_OK) {
                run.run.cluster = rootCluster;
                run.run.firstSector = sectors.front();
                run.run.entryCount = uint32_t(run.own.size() / FAT_DIR_ENTRY_BYTES);
                run.run.byteLength = uint32_t(size);
                b.runs[rootCluster] = std::move(run);
                b.runs[rootCluster].entries = b.runs[rootCluster].own;
                order.push_back(rootCluster);
            }
        }
    }

    if (!b.followChains) {
        b.SplitRunsAtFolderEnds(order);
        b.JoinCutRuns(order);
    }
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    // The runs no entry names may be an older volume's that a format of another cluster size left behind.
    std::vector<OrphanFolder> orphans;
    // Without its FAT a zero there says nothing of a run's cluster: the volume's allocation bitmap tells whether the
    // listing is in use (a live folder's later cluster that nothing tied to its folder), read when a run needs it.
    std::shared_ptr<const InUseMap> inUse;
    for (uint64_t c : order) {
        if (!b.runs.count(c)) continue;
        if (uint32_t item = b.Item(c)) {
            b.Walk(c, item);
            continue;
        }
        FileRecord d;
        char name[32];
        std::snprintf(name, sizeof name, "Dir %u", uint32_t(c));
        d.name = name;
        d.kind = KIND_FOLDER;
        d.start = c;
        d.size = b.runs[c].run.byteLength;
        d.deviceIndex = FOUND_DEVICE_INDEX;
        bool inUseNow = b.Fat(c) != 0;
        if (!inUseNow && !b.followChains && v.kind == LOST_EXFAT_FOUND && v.drive.device.handle) {
            if (!inUse) {
                const std::array<uint8_t, 512> sector = FoundBootSector(v.drive);
                inUse = ReadInUseMap(*v.drive.device.handle, first, v.drive.partition.sectorCount, bps, sector.data());
            }
            uint64_t at = 0;
            inUseNow =
                inUse->Known() && CheckedMul(ExfatClusterToOffset(v, c), bps, &at) && inUse->InUse(at, spc * bps);
        }
        d.state = inUseNow ? STATE_LIVE : STATE_DELETED_FOLDER;
        const InsertedItem ins = InsertResultRecord(tree, ctx, root.node, d, true);
        if (!ins) {
            b.runs.erase(c);
            continue;
        }
        b.item[c] = ins.node;
        b.visited[c] = 2;
        orphans.push_back({ins.node, FitOfOrphanEntries(b.runs[c].entries, 0, c, b.unitCount, spc * bps, true)});
        b.Walk(c, ins.node);
    }
    MarkOldVolumeOrphans(tree, orphans);
    b.PublishKnown(*table);
    NoteDeletedExtents(tree, root.node, spc * bps, volume->unitCount, table.get());
    return 0;
}
