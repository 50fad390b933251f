#include "engine/ntfs/tree_builder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "engine/conversions.h"
#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/file_name.h"
#include "engine/ntfs/mft_search.h"
#include "engine/ntfs/named_streams.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

const char* const NTFS_PLACEHOLDER_NAME = "Lost Files Scanned by Kavro recovery";

namespace {

constexpr uint64_t ROOT_RECORD = 5;
constexpr uint64_t WINDOW_BYTES = uint64_t(1) << 20;  // of records, read in one go
constexpr const char* BUILDING_TEXT = "Building the folders........Please wait a few seconds";

bool IsPlaceholder(const FileRecord* r) {
    return r && r->start == 0 && r->name == NTFS_PLACEHOLDER_NAME;
}

// A placeholder node takes over the record of the folder it stood for; any other node stays as it is.
void TakeOver(ResultsStore& tree, uint32_t node, const FileRecord& rec) {
    FileRecord* n = tree.MutableRecord(node);
    if (!IsPlaceholder(n)) return;
    n->accessTime = rec.accessTime;
    n->createTime = rec.createTime;
    n->modifyTime = rec.modifyTime;
    n->attributes = rec.attributes;
    n->state = rec.state;
    n->start = rec.start;
    n->size = rec.size;
    n->name = rec.name;
}

uint32_t MakePlaceholder(ScanContext& ctx, ResultsStore& tree, uint32_t rootNode) {
    FileRecord p;
    p.name = NTFS_PLACEHOLDER_NAME;
    p.deviceIndex = ctx.g_deviceIndex;
    p.kind = KIND_FOLDER;
    p.state = STATE_DELETED_FOLDER;
    const InsertedItem item = InsertResultRecord(tree, ctx, rootNode, p, false);
    return item ? item.node : rootNode;
}

// Rate-limits the status line to a few updates a second.
class StatusThrottle {
  public:
    void Offer(ScanContext& ctx, const std::string& text) {
        if ((++calls_ & 63) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        ctx.g_statusText.Set(text);
    }

  private:
    uint64_t calls_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// The MFT's records, read window by window from the sector list. A window is a stretch of consecutive sectors of
// up to 1 MiB of records, read in one device read; a window that fails is read again record by record, so one
// unreadable sector costs only the records on it. Records are of the volume's record size: 1,024 bytes, or a whole
// 4,096-byte sector on a disk of such sectors.
class MftReader {
  public:
    MftReader(const DeviceRecord& device, const SectorRuns& list, uint64_t count, uint32_t recordBytes)
        : device_(device),
          list_(list),
          count_(count),
          bps_(device.BytesPerSector()),
          record_(recordBytes),
          windowRecords_(recordBytes ? WINDOW_BYTES / recordBytes : 0) {}

    bool Init() {
        if (bps_ == 0 || record_ == 0) return false;
        buffer_.reset(new (std::nothrow) uint8_t[WINDOW_BYTES + bps_]);
        ok_.reset(new (std::nothrow) uint8_t[windowRecords_]);
        return buffer_ && ok_;
    }

    // Record i into out (the record size); false when it could not be read. start receives its FileRecord start.
    bool Read(uint64_t i, uint8_t* out, uint64_t* start) {
        if (i < first_ || i >= first_ + loaded_) Load(i);
        const uint64_t byte = i * record_;
        const uint64_t entry = list_.At(byte / bps_);
        // With sectors above 1024 bytes several records may share a sector: the start counts 1024-byte units then.
        *start =
            bps_ <= MFT_RECORD_BYTES ? entry : entry * (bps_ / MFT_RECORD_BYTES) + (byte % bps_) / MFT_RECORD_BYTES;
        if (i >= first_ + loaded_ || !ok_[i - first_]) return false;
        std::memcpy(out, buffer_.get() + offset_ + (i - first_) * record_, record_);
        return true;
    }

  private:
    void Load(uint64_t i) {
        first_ = i;
        loaded_ = 0;
        const uint64_t e0 = i * record_ / bps_;
        offset_ = i * record_ % bps_;
        if (e0 >= list_.Size()) {  // the count never passes the list; kept as a guard
            loaded_ = 1;
            ok_[0] = 0;
            return;
        }
        // Grow over consecutive sectors, never past the list's end nor the window's size.
        const uint64_t maxEntries = std::min<uint64_t>(list_.Size() - e0, (windowRecords_ * record_ + offset_) / bps_);
        const uint64_t sector0 = list_.At(e0);
        uint64_t n = sector0 == HOLE_SECTOR ? 0 : 1;
        while (n && n < maxEntries && list_.At(e0 + n) == sector0 + n) ++n;
        loaded_ = std::min<uint64_t>(count_ - i, n * bps_ > offset_ ? (n * bps_ - offset_) / record_ : 0);
        if (loaded_ == 0) {
            // Record i spans a break in the list (or a hole): read it alone, sector by sector.
            loaded_ = 1;
            ok_[0] = ReadScattered(i);
            return;
        }
        const uint64_t position = sector0 * bps_;
        const uint64_t bytes = offset_ + loaded_ * record_;
        const uint64_t whole = bytes / bps_ * bps_ + (bytes % bps_ ? bps_ : 0);
        uint32_t got = 0;
        if (SeekDevice(device_, position) != SEEK_FAILED &&
            ReadDeviceSectors(buffer_.get(), uint32_t(whole), &got, position, device_)) {
            std::fill_n(ok_.get(), loaded_, 1);
            return;
        }
        // The window failed: each record on its own, so only the unreadable ones are lost.
        for (uint64_t r = 0; r < loaded_; ++r) {
            const uint64_t at = offset_ + r * record_;
            ok_[r] = ReadDeviceSectors(buffer_.get() + at, record_, &got, position + at, device_) ? 1 : 0;
        }
    }

    // Record i from its own list entries (one per sector), each checked against the list's end.
    bool ReadScattered(uint64_t i) {
        offset_ = 0;
        const uint64_t byte = i * record_;
        uint32_t got = 0;
        if (bps_ >= record_) return false;  // a record inside one sector is never scattered
        for (uint64_t k = 0; k < record_ / bps_; ++k) {
            const uint64_t e = byte / bps_ + k;
            const uint64_t sector = e < list_.Size() ? list_.At(e) : HOLE_SECTOR;
            if (sector == HOLE_SECTOR) return false;
            if (!ReadDeviceSectors(buffer_.get() + k * bps_, bps_, &got, sector * bps_, device_)) return false;
        }
        return true;
    }

    const DeviceRecord& device_;
    const SectorRuns& list_;
    uint64_t count_;
    uint32_t bps_;
    uint32_t record_;
    uint64_t windowRecords_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::unique_ptr<uint8_t[]> ok_;
    uint64_t first_ = 0, loaded_ = 0, offset_ = 0;
};

// The size the tree shows: min(allocated, real) of the first unnamed $DATA (allocated = VCN count x cluster size
// when the field is 0); without one, the $FILE_NAME's real size when an attribute list says the data lives in
// extension records, or when the attributes break off before any $DATA (so the writer is asked, and reports the
// file it cannot copy, rather than an empty file passing for it).
uint64_t DataSize(std::span<const uint8_t> rec, uint64_t bytesPerCluster, uint64_t fileNameSize) {
    AttributeHeader h;
    const NtfsParse data = FindAttributeHeader(rec, ATTR_DATA, &h, true);
    if (data == NtfsParse::CORRUPT) return fileNameSize;
    if (data != NtfsParse::OK)
        return FindAttributeHeader(rec, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK ? fileNameSize : 0;
    if (!h.nonResident) return ResidentValue(rec, h, nullptr) == NtfsParse::OK ? h.valueLength : 0;
    uint64_t allocated;
    return AllocatedBytes(h, bytesPerCluster, &allocated) ? std::min(allocated, h.realSize) : 0;
}

}  // namespace

std::vector<FileRecord> NtfsStreamRecords(std::span<const uint8_t> rec, const FileRecord& file,
                                          uint64_t bytesPerCluster) {
    std::vector<FileRecord> out;
    if (file.kind != KIND_FILE) return out;
    for (const NtfsNamedStream& s : ListNtfsNamedStreams(rec)) {
        FileRecord r = file;
        r.name = file.name + NTFS_STREAM_SEPARATOR + s.name;
        r.size = NtfsStreamSize(rec, s.header, bytesPerCluster);
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

// The streams a file's attribute list places in its extension records, listed beside it as NtfsStreamRecords lists
// the ones its base record holds.
void AppendListedStreamRecords(ScanContext& ctx, int slot, std::span<const uint8_t> rec, const FileRecord& file,
                               std::vector<FileRecord>* out) {
    if (file.kind != KIND_FILE || FindAttributeHeader(rec, ATTR_ATTRIBUTE_LIST, nullptr) != NtfsParse::OK) return;
    for (const NtfsListedStream& s : ListListedStreams(ctx, slot, rec)) {
        if (std::any_of(out->begin(), out->end(),
                        [&](const FileRecord& r) { return r.name == file.name + NTFS_STREAM_SEPARATOR + s.name; }))
            continue;
        FileRecord r = file;
        r.name = file.name + NTFS_STREAM_SEPARATOR + s.name;
        r.size = s.size;
        out->push_back(std::move(r));
    }
}

}  // namespace

struct NtfsPendingRecords::Block {
    std::array<StoredFileRecord, BLOCK> records;
    std::array<uint64_t, BLOCK / 64> waiting{};  // bit k: records[k] waits
    uint64_t waitingCount = 0;
};

void NtfsPendingRecords::FreeBlock::operator()(Block* b) const {
    delete b;
}

void NtfsPendingRecords::Reset(uint64_t count) {
    blocks_.clear();
    count_ = 0;
    blocks_.resize(size_t((count + BLOCK - 1) / BLOCK));
    count_ = count;
}

const StoredFileRecord* NtfsPendingRecords::Get(uint64_t i) const {
    if (i >= count_) return nullptr;
    Block* b = blocks_[i / BLOCK].get();
    const uint64_t k = i % BLOCK;
    return b && (b->waiting[k / 64] >> (k % 64) & 1) ? &b->records[k] : nullptr;
}

bool NtfsPendingRecords::Put(uint64_t i, const FileRecord& record) {
    if (i >= count_) return false;
    std::unique_ptr<Block, FreeBlock>& b = blocks_[i / BLOCK];
    if (!b) {
        b.reset(new (std::nothrow) Block);
        if (!b) return false;
    }
    const uint64_t k = i % BLOCK;
    uint64_t& word = b->waiting[k / 64];
    if (!(word >> (k % 64) & 1)) {
        word |= uint64_t(1) << (k % 64);
        ++b->waitingCount;
    }
    try {
        b->records[k] = StoredFileRecord(record);
    } catch (const std::bad_alloc&) {
        Drop(i);
        return false;
    }
    return true;
}

void NtfsPendingRecords::Drop(uint64_t i) {
    if (!Get(i)) return;
    std::unique_ptr<Block, FreeBlock>& b = blocks_[i / BLOCK];
    const uint64_t k = i % BLOCK;
    b->waiting[k / 64] &= ~(uint64_t(1) << (k % 64));
    b->records[k] = StoredFileRecord{};  // frees a long name now
    if (--b->waitingCount == 0) b.reset();
}

bool NtfsLinkTables::Allocate(uint64_t count) {
    try {
        item.assign(count, 0);
        number.assign(count, 0);
        parent.assign(count, 0);
        index.assign(count, 0);
        record.Reset(count);
        inProgress.assign(count, false);
        parentSequence.assign(count, 0);
        sequence.assign(count, 0);
        inUse.assign(count, false);
        strangerPlaceholder.clear();
        streams.clear();
    } catch (const std::bad_alloc&) {
        *this = NtfsLinkTables{};
        return false;
    }
    return true;
}

bool NtfsLinkTables::SameParent(uint64_t child, uint64_t q) const {
    if (child >= parentSequence.size() || q >= sequence.size()) return true;
    const uint16_t named = parentSequence[child], actual = sequence[q];
    if (named == 0 || actual == 0 || named == actual) return true;
    // Freeing a record advances its sequence number (skipping 0): a deleted folder is one step past the number
    // its own children still name.
    const uint16_t afterFree = named == 0xFFFF ? 1 : uint16_t(named + 1);
    return !inUse[q] && actual == afterFree;
}

bool MakeNtfsFileRecord(ScanContext& ctx, int slot, std::span<const uint8_t> record, uint64_t i, uint64_t start,
                        FileRecord* out, uint64_t* parentNumber, uint32_t* ownNumber, uint16_t* parentSequence,
                        std::span<const uint8_t> nameRecord) {
    FileNameInfo fn;
    if (ChooseFileName(nameRecord.empty() ? record : nameRecord, &fn) != NtfsParse::OK) return false;
    FileRecord r;
    r.attributes = uint8_t(fn.fileAttributes);
    r.deviceIndex = uint8_t(slot + 1);
    r.kind = fn.IsDirectory() ? KIND_FOLDER : KIND_FILE;
    // Without the in-use bit, and with no bit but the directory bit, the record is deleted; any other value is
    // taken as live.
    const uint16_t flags = Le16(record.data() + FILE_FLAGS);
    r.state = (flags & ~FILE_FLAG_DIRECTORY) == 0 ? DeletedStateOf(r.kind) : STATE_LIVE;
    FileTimeToPackedTime(fn.accessTime, &r.accessTime);
    FileTimeToPackedTime(fn.modificationTime, &r.modifyTime);
    FileTimeToPackedTime(fn.creationTime, &r.createTime);
    r.start = start;
    r.size = r.kind == KIND_FILE ? DataSize(record, NtfsGeometryOfSlot(ctx, slot).BytesPerCluster(), fn.realSize) : 0;
    r.name = fn.name.empty() ? "ScanFile" + std::to_string(i) : std::move(fn.name);
    *out = std::move(r);
    *parentNumber = fn.ParentNumber();
    if (parentSequence) *parentSequence = fn.ParentSequence();
    *ownNumber = Le32(record.data() + FILE_RECORD_NUMBER);
    return true;
}

uint32_t LinkNtfsParent(ScanContext& ctx, NtfsLinkTables& t, uint32_t rootNode, uint64_t callerIndex,
                        uint64_t recordIndex, ResultsStore& tree, uint64_t recordCount) {
    (void)callerIndex;
    const uint64_t count = std::min<uint64_t>(recordCount ? recordCount : ctx.g_unitCount.load(), t.Count());
    if (recordIndex >= count) return rootNode;
    uint32_t placedUnder = rootNode;
    // Each record enters the stack at most once (its in-progress mark keeps it out), so the stack holds at most
    // count entries and the loop ends after at most 2 x count turns.
    std::vector<uint64_t> stack;
    stack.push_back(recordIndex);
    t.inProgress[recordIndex] = true;
    while (!stack.empty()) {
        const uint64_t cur = stack.back();
        const StoredFileRecord* rec = t.record.Get(cur);
        auto finish = [&](uint32_t node) {
            t.record.Drop(cur);
            t.inProgress[cur] = false;
            stack.pop_back();
            if (stack.empty()) placedUnder = node;
        };
        if (!rec) {
            finish(rootNode);
            continue;
        }
        const uint64_t n = t.number[cur], p = t.parent[cur];
        const bool folder = rec->kind == KIND_FOLDER, file = rec->kind == KIND_FILE;
        if ((!folder && !file) || (folder && n >= count)) {
            finish(rootNode);
            continue;
        }
        if (folder && t.item[n]) {
            TakeOver(tree, t.item[n], rec->Unpack());
            finish(t.item[n]);
            continue;
        }
        uint32_t parentNode = rootNode;
        const uint64_t q = p < count ? t.index[p] : count;
        if (q >= count || p == n) {
            parentNode = rootNode;
        } else if (!t.SameParent(cur, q)) {
            // The parent's record now holds another folder: its children go to a placeholder of their own, which
            // that folder never takes over.
            uint32_t& lost = t.strangerPlaceholder[uint32_t(p)];
            if (!lost) lost = MakePlaceholder(ctx, tree, rootNode);
            parentNode = lost;
        } else if (t.item[p]) {
            parentNode = t.item[p];
        } else if (t.inProgress[q] || !t.record.Get(q) || t.record.Get(q)->kind == KIND_FILE) {
            // A parent in progress closes a loop; a missing parent, or one that is a file (its record was
            // reused), leaves its children without a folder: both go to the shared placeholder.
            parentNode = t.item[p] = MakePlaceholder(ctx, tree, rootNode);
        } else if (t.record.Get(q)->kind == KIND_FOLDER) {
            t.inProgress[q] = true;
            stack.push_back(q);  // place the parent first, then come back to cur
            continue;
        }
        const InsertedItem inserted = InsertResultRecord(tree, ctx, parentNode, rec->Unpack(), false);
        if (const auto it = t.streams.find(uint32_t(cur)); it != t.streams.end()) {
            if (inserted)
                for (const FileRecord& stream : it->second) InsertResultRecord(tree, ctx, parentNode, stream, false);
            t.streams.erase(it);
        }
        uint32_t result = parentNode;
        if (folder && inserted) {
            t.item[n] = inserted.node;
            result = inserted.node;
        }
        finish(result);
    }
    return placedUnder;
}

uint64_t BuildNtfsTree(ResultsStore& tree, ScanContext& ctx, int slot, uint32_t rootNode) {
    constexpr uint64_t FAIL = ~uint64_t(0);
    if (slot < 0 || slot >= SLOT_COUNT || !ctx.g_bootSectors[slot]) return FAIL;
    const DeviceRecord& device = ctx.g_devices[slot];
    ctx.g_sectorsPerCluster = DecodeNtfsSectorsPerCluster((*ctx.g_bootSectors[slot])[0x0D]);
    if (ctx.g_sectorsPerCluster * device.BytesPerSector() == 0) return FAIL;

    auto table = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
    if (!table) return 0;
    const uint64_t count = FindMftClusters(
        ctx, slot, ctx.g_scanMode == SCAN_MODE_UNFORMAT ? MFT_MODE_UNFORMAT : MFT_MODE_EXISTING, &table->sectors);
    ctx.g_unitCount = count;
    if (count == 0 || table->sectors.Empty()) return 0;
    ctx.g_unitsLeft = count;
    ctx.g_allocTable = table;
    // Record numbers are u32 in the tables; an MFT with more records than that is read only that far.
    const uint64_t records = std::min<uint64_t>(count, UINT32_MAX);

    NtfsLinkTables t;
    const uint32_t recordBytes = NtfsRecordBytes(ctx, slot);
    MftReader reader(device, table->sectors, records, recordBytes);
    if (!t.Allocate(records) || !reader.Init()) {
        ctx.g_allocTable.reset();
        ctx.g_unitCount = 0;
        return 0;
    }
    if (records > ROOT_RECORD) t.item[ROOT_RECORD] = rootNode;

    // Record i's entry in the tables, from its fixed-up bytes (rec) and, for a base record whose names moved out,
    // the extension record that holds them.
    StatusThrottle status;
    const auto take = [&](uint64_t i, std::span<const uint8_t> rec, uint64_t start, std::span<const uint8_t> names) {
        FileRecord fr;
        uint64_t parentNumber = 0;
        uint32_t own = 0;
        if (!MakeNtfsFileRecord(ctx, slot, rec, i, start, &fr, &parentNumber, &own, &t.parentSequence[i], names))
            return;
        t.sequence[i] = Le16(rec.data() + FILE_SEQUENCE_NUMBER);
        t.inUse[i] = (Le16(rec.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) != 0;
        t.parent[i] = parentNumber < records ? uint32_t(parentNumber) : uint32_t(i);
        t.number[i] = (own == 0 && i != 0) || own >= records ? uint32_t(i) : own;
        const uint32_t n = t.number[i];
        if (fr.kind == KIND_FOLDER || t.index[n] == 0) t.index[n] = uint32_t(i);
        status.Offer(ctx, fr.name);
        std::vector<FileRecord> streams = NtfsStreamRecords(rec, fr, NtfsGeometryOfSlot(ctx, slot).BytesPerCluster());
        AppendListedStreamRecords(ctx, slot, rec, fr, &streams);
        if (!t.record.Put(i, fr)) return;
        ++ctx.g_foundCount;
        if (streams.empty()) return;
        ctx.g_foundCount += streams.size();
        t.streams[uint32_t(i)] = std::move(streams);
    };

    // First pass: every record in MFT order. An extension record holds more attributes of the file its base
    // record is: listed on its own it would be an empty file beside the real one. It only lends its names to a
    // base record that has none left (a file with many names or a long attribute list), once all are read.
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> recBuffer;
    const std::span<uint8_t> rec(recBuffer.data(), recordBytes);
    std::vector<std::pair<uint32_t, uint32_t>> lentNames;  // (extension record, its base record)
    std::vector<uint32_t> nameless;                        // base records with an attribute list and no name
    for (uint64_t i = 0; i < records && ctx.KeepScanning(); ++i) {
        ctx.g_unitsLeft = records - i;
        uint64_t start = 0;
        if (!reader.Read(i, rec.data(), &start)) continue;
        // A FILE record that fails its update-sequence check is still listed when its name reads: the copy then
        // reports it failed with its cause, where skipping it would lose the file without a word.
        if (!FixupMftRecord(rec, true, recordBytes) && std::memcmp(rec.data(), "FILE", 4) != 0) continue;
        if (const uint64_t base = NtfsBaseRecordOf(rec)) {
            FileNameInfo fn;
            if (base < records && base != i && ChooseFileName(rec, &fn) == NtfsParse::OK)
                lentNames.emplace_back(uint32_t(i), uint32_t(base));
            continue;
        }
        take(i, rec, start, {});
        // A base record that kept its attribute list and the start of its data but lost its names (ntfs-3g takes a
        // deleted file's names out of its extension records): listed without a name rather than dropped.
        AttributeHeader data;
        if (!t.record.Get(i) && FindAttributeHeader(rec, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK &&
            FindAttributeHeader(rec, ATTR_DATA, &data, true) == NtfsParse::OK && data.startVcn == 0)
            nameless.push_back(uint32_t(i));
    }
    // Each base record without names of its own, from the first extension record that names it and still belongs
    // to it: its base reference carries the base record's sequence number, or the one before when the file was
    // deleted (freeing a record advances its number, skipping 0).
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> baseBuffer;
    const std::span<uint8_t> baseRec(baseBuffer.data(), recordBytes);
    for (const auto& [ext, base] : lentNames) {
        if (!ctx.KeepScanning()) break;
        if (t.record.Get(base)) continue;
        uint64_t start = 0, extStart = 0;
        uint16_t sequence = 0;
        if (!reader.Read(ext, rec.data(), &extStart) || !FixupMftRecord(rec, true, recordBytes) ||
            !reader.Read(base, baseRec.data(), &start) || !FixupMftRecord(baseRec, true, recordBytes))
            continue;
        const uint16_t baseSequence = Le16(baseRec.data() + FILE_SEQUENCE_NUMBER);
        const bool baseInUse = (Le16(baseRec.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) != 0;
        if (NtfsBaseRecordOf(rec, &sequence) != base || NtfsBaseRecordOf(baseRec) != 0 ||
            (sequence != baseSequence && (baseInUse || baseSequence != (sequence == 0xFFFF ? 1 : sequence + 1))))
            continue;
        FileNameInfo own;
        if (ChooseFileName(baseRec, &own) == NtfsParse::OK) continue;  // it is listed under its own name
        take(base, baseRec, start, rec);
    }
    // The nameless ones no extension record named either, in a placeholder folder of their own, named for their
    // record as the sweep names files without a name.
    uint32_t namelessFolder = 0;
    for (const uint32_t i : nameless) {
        if (!ctx.KeepScanning()) break;
        uint64_t start = 0;
        if (t.record.Get(i) || !reader.Read(i, rec.data(), &start) || !FixupMftRecord(rec, true, recordBytes)) continue;
        FileRecord fr;
        fr.deviceIndex = uint8_t(slot + 1);
        fr.kind = KIND_FILE;
        fr.state = (Le16(rec.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) ? STATE_LIVE : DeletedStateOf(KIND_FILE);
        fr.start = start;
        fr.size = DataSize(rec, NtfsGeometryOfSlot(ctx, slot).BytesPerCluster(), 0);
        fr.name = "ScanFile" + std::to_string(i);
        if (!namelessFolder) namelessFolder = MakePlaceholder(ctx, tree, rootNode);
        if (!InsertResultRecord(tree, ctx, namelessFolder, fr, false)) continue;
        ++ctx.g_foundCount;
        std::vector<FileRecord> streams = NtfsStreamRecords(rec, fr, NtfsGeometryOfSlot(ctx, slot).BytesPerCluster());
        AppendListedStreamRecords(ctx, slot, rec, fr, &streams);
        for (const FileRecord& stream : streams)
            if (InsertResultRecord(tree, ctx, namelessFolder, stream, false)) ++ctx.g_foundCount;
    }
    ctx.g_unitsLeft = 0;
    ctx.g_statusText.Set(BUILDING_TEXT);

    // Second pass: every usable record under its parent; a stop does not end it, so a stopped scan still shows
    // every record read so far in its place.
    for (uint64_t i = 0; i < records; ++i) {
        const StoredFileRecord* waiting = t.record.Get(i);
        if (!waiting) continue;
        const uint32_t n = t.number[i];
        if (waiting->kind == KIND_FOLDER && t.item[n]) {
            TakeOver(tree, t.item[n], waiting->Unpack());  // the root (number 5) is no placeholder: unchanged
            t.record.Drop(i);
            continue;
        }
        LinkNtfsParent(ctx, t, rootNode, 0, i, tree, records);
    }
    ctx.g_statusText.Set("");
    return 0;
}
