#include "engine/ntfs/attribute_list.h"

#include <algorithm>
#include <array>

#include "engine/conversions.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_value.h"
#include "engine/ntfs/data_value.h"
#include "engine/ntfs/named_streams.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

// Reads the bytes at offset (in the MFT) of out's size, one sector at a time through sectorOf (the device sector
// that holds MFT byte b, or HOLE_SECTOR), so a record may span a break in the MFT's runs.
template <class SectorOf>
bool ReadMftBytes(const DeviceRecord& device, uint64_t offset, std::span<uint8_t> out, SectorOf sectorOf) {
    const uint64_t bps = device.BytesPerSector();
    if (bps == 0 || bps > 4096) return false;
    std::array<uint8_t, 4096> sector;
    for (uint64_t done = 0; done < out.size();) {
        const uint64_t at = offset + done, inner = at % bps;
        const uint64_t s = sectorOf(at);
        uint32_t got = 0;
        uint64_t position;
        if (s == HOLE_SECTOR || !CheckedMul(s, bps, &position) ||
            !ReadDeviceSectors(sector.data(), uint32_t(bps), &got, position, device))
            return false;
        const uint64_t n = std::min<uint64_t>(bps - inner, out.size() - done);
        std::copy_n(sector.data() + inner, n, out.data() + done);
        done += n;
    }
    return true;
}

// Record number n of the volume's MFT, fixed up into out (the volume's record size): through the MFT's sector
// list that the tree build left (ctx.g_allocTable), else through the runs of $MFT's own record, which the boot
// sector places (the full scan's volumes and a loaded results file keep no list). The record must state n as its
// own number.
bool ReadMftRecord(ScanContext& ctx, int slot, uint64_t n, std::span<uint8_t> out) {
    const DeviceRecord& device = ctx.g_devices[slot];
    const uint64_t bps = device.BytesPerSector();
    uint64_t offset;
    if (bps == 0 || out.empty() || !CheckedMul(n, out.size(), &offset)) return false;
    const auto isRecord = [&] {
        return FixupMftRecord(out, true, out.size()) && Le32(out.data() + FILE_RECORD_NUMBER) == n;
    };
    if (const std::shared_ptr<AllocTable> table = ctx.g_allocTable; table && !table->sectors.Empty()) {
        const SectorRuns& list = table->sectors;
        const auto fromList = [&](uint64_t at) { return at / bps < list.Size() ? list.At(at / bps) : HOLE_SECTOR; };
        if (ReadMftBytes(device, offset, out, fromList) && isRecord()) return true;
    }
    const NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    if (!g.Usable() || !ctx.g_bootSectors[slot]) return false;
    const uint64_t clusterBytes = g.BytesPerCluster();
    uint64_t mftByte;
    if (!CheckedMul(Le64(ctx.g_bootSectors[slot]->data() + NTFS_MFT_CLUSTER), clusterBytes, &mftByte)) return false;
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> zero;
    const std::span<uint8_t> mft(zero.data(), out.size());
    const auto direct = [&](uint64_t at) { return g.firstSector + (mftByte + at) / bps; };
    AttributeHeader h;
    std::span<const uint8_t> pairs;
    std::vector<DataRun> runs;
    if (!ReadMftBytes(device, 0, mft, direct) || !FixupMftRecord(mft, true, mft.size()) ||
        FindAttributeHeader(mft, ATTR_DATA, &h, true) != NtfsParse::OK || !h.nonResident || h.startVcn != 0 ||
        MappingPairs(mft, h, &pairs) != NtfsParse::OK)
        return false;
    DecodeMappingPairs(pairs, g.clusterCount, &runs);
    const auto fromRuns = [&](uint64_t at) {
        uint64_t vcn = at / clusterBytes;
        for (const DataRun& r : runs) {  // the runs bound the walk
            if (vcn < r.clusters)
                return r.hole ? HOLE_SECTOR
                              : g.firstSector + (r.lcn + vcn) * g.sectorsPerCluster + (at % clusterBytes) / bps;
            vcn -= r.clusters;
        }
        return HOLE_SECTOR;
    };
    return ReadMftBytes(device, offset, out, fromRuns) && isRecord();
}

// The non-resident unnamed $DATA of record whose first VCN is vcn.
bool FindDataPiece(std::span<const uint8_t> record, uint64_t vcn, AttributeHeader* out) {
    AttributeWalker walker(record);
    AttributeHeader h;
    while (walker.Next(&h) == NtfsParse::OK)
        if (h.type == ATTR_DATA && !h.Named() && h.nonResident && h.startVcn == vcn) {
            *out = h;
            return true;
        }
    return false;
}

// Appends the runs of one piece (its own VCN range) to runs; clusters counts the VCNs joined.
bool JoinPiece(std::span<const uint8_t> holder, const AttributeHeader& h, uint64_t clusterCount,
               std::vector<DataRun>* runs, uint64_t* clusters) {
    std::span<const uint8_t> pairs;
    std::vector<DataRun> piece;
    if (MappingPairs(holder, h, &pairs) != NtfsParse::OK ||
        DecodeMappingPairs(pairs, clusterCount, &piece) != NtfsParse::OK)
        return false;
    const uint64_t vcns = h.lastVcn - h.startVcn + 1;
    uint64_t got = 0;
    for (DataRun& r : piece) {
        if (got >= vcns) break;
        r.clusters = std::min(r.clusters, vcns - got);
        got += r.clusters;
        runs->push_back(r);
    }
    if (got != vcns || vcns > clusterCount) return false;
    *clusters += vcns;
    return true;
}

// Whether ext (fixed up), which the list entry e of base record (fixed up) names, still belongs to the file: its
// base reference names the base record, and its sequence number is the one the list names (or one past it for a
// freed record of a deleted file).
bool StillBelongs(std::span<const uint8_t> record, std::span<const uint8_t> ext, const AttributeListEntry& e) {
    const uint64_t own = Le32(record.data() + FILE_RECORD_NUMBER);
    const bool baseInUse = (Le16(record.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) != 0;
    const uint16_t sequence = Le16(ext.data() + FILE_SEQUENCE_NUMBER);
    const bool inUse = (Le16(ext.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) != 0;
    const uint16_t afterFree = e.sequence == 0xFFFF ? 1 : uint16_t(e.sequence + 1);
    const bool sameSequence = sequence == e.sequence || (!baseInUse && !inUse && sequence == afterFree);
    return NtfsBaseRecordOf(ext) == own && sameSequence;
}

// The named $DATA called name in ext whose first VCN is 0 (or resident).
bool FindStreamStart(std::span<const uint8_t> ext, const std::string& name, AttributeHeader* out) {
    for (const NtfsNamedStream& s : ListNtfsNamedStreams(ext))
        if (s.name == name) {
            *out = s.header;
            return true;
        }
    return false;
}

}  // namespace

std::vector<NtfsListedStream> ListListedStreams(ScanContext& ctx, int slot, std::span<const uint8_t> record) {
    std::vector<NtfsListedStream> out;
    std::vector<AttributeListEntry> entries;
    const uint32_t recordBytes = NtfsRecordBytes(ctx, slot);
    if (recordBytes != record.size() || !ReadAttributeListEntries(ctx, slot, record, &entries)) return out;
    const uint64_t own = Le32(record.data() + FILE_RECORD_NUMBER);
    const uint64_t bytesPerCluster = NtfsGeometryOfSlot(ctx, slot).BytesPerCluster();
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> buffer;
    const std::span<uint8_t> ext(buffer.data(), recordBytes);
    // The list's entries bound the walk; each stream is one record read.
    for (const AttributeListEntry& e : entries) {
        if (e.type != ATTR_DATA || e.name.empty() || e.name[0] == '$' || e.startVcn != 0 || e.record == own ||
            std::any_of(out.begin(), out.end(), [&](const NtfsListedStream& s) { return s.name == e.name; }))
            continue;
        AttributeHeader h;
        if (!ReadMftRecord(ctx, slot, e.record, ext) || !StillBelongs(record, ext, e) ||
            !FindStreamStart(ext, e.name, &h))
            continue;
        out.push_back({e.name, e.record, NtfsStreamSize(ext, h, bytesPerCluster)});
    }
    return out;
}

bool LoadListedStreamRecord(ScanContext& ctx, int slot, std::span<const uint8_t> record, const std::string& stream,
                            std::span<uint8_t> ext) {
    std::vector<AttributeListEntry> entries;
    if (stream.empty() || ext.size() != record.size() || !ReadAttributeListEntries(ctx, slot, record, &entries))
        return false;
    AttributeHeader h;
    for (const AttributeListEntry& e : entries)
        if (e.type == ATTR_DATA && e.name == stream && e.startVcn == 0)
            return ReadMftRecord(ctx, slot, e.record, ext) && StillBelongs(record, ext, e) &&
                   FindStreamStart(ext, stream, &h);
    return false;
}

bool ReadAttributeListEntries(ScanContext& ctx, int slot, std::span<const uint8_t> record,
                              std::vector<AttributeListEntry>* entries) {
    AttributeHeader listHeader;
    std::vector<uint8_t> value;
    uint64_t valueSize = 0;
    return FindAttributeHeader(record, ATTR_ATTRIBUTE_LIST, &listHeader) == NtfsParse::OK &&
           ReadAttributeValue(record, listHeader, ctx, slot, true, &value, &valueSize) != ~uint64_t(0) &&
           value.size() == valueSize && ParseAttributeList(value, entries) == NtfsParse::OK;
}

uint64_t NtfsBaseRecordOf(std::span<const uint8_t> record, uint16_t* sequence) {
    if (record.size() < FILE_BASE_RECORD + 8) return 0;
    const uint64_t reference = Le64(record.data() + FILE_BASE_RECORD);
    if (sequence) *sequence = uint16_t(reference >> 48);
    return reference & 0xFFFFFFFFFFFFull;
}

NtfsParse ParseAttributeList(std::span<const uint8_t> value, std::vector<AttributeListEntry>* entries) {
    entries->clear();
    for (size_t at = 0; at < value.size();) {
        if (value.size() - at < ALE_BYTES) return NtfsParse::CORRUPT;
        const uint8_t* p = value.data() + at;
        const uint16_t length = Le16(p + ALE_LENGTH);
        if (length < ALE_BYTES || length > value.size() - at) return NtfsParse::CORRUPT;
        AttributeListEntry e;
        e.type = Le32(p + ALE_TYPE);
        e.named = p[ALE_NAME_LENGTH] != 0;
        if (e.named && FitsIn(p[ALE_NAME_OFFSET], size_t(p[ALE_NAME_LENGTH]) * 2, length))
            e.name = Utf16LeToUtf8(p + p[ALE_NAME_OFFSET], p[ALE_NAME_LENGTH]);
        e.startVcn = Cut48(Le64(p + ALE_START_VCN));
        const uint64_t reference = Le64(p + ALE_REFERENCE);
        e.record = reference & 0xFFFFFFFFFFFFull;
        e.sequence = uint16_t(reference >> 48);
        entries->push_back(e);
        at += length;
    }
    return NtfsParse::OK;
}

bool MftExtensionPiece(std::span<uint8_t> ext, uint64_t baseReference, uint64_t nextVcn, uint64_t clusterLimit,
                       std::vector<DataRun>* runs, uint64_t* lastVcn) {
    if (FixupMftRecord(ext, true, ext.size()) != 1 || Le64(ext.data() + FILE_BASE_RECORD) != baseReference)
        return false;
    AttributeWalker walker(ext);
    AttributeHeader h;
    bool found = false;
    while (!found && walker.Next(&h) == NtfsParse::OK)
        found = h.type == ATTR_DATA && !h.Named() && h.nonResident && h.startVcn == nextVcn;
    std::span<const uint8_t> pairs;
    if (!found || h.lastVcn < h.startVcn || MappingPairs(ext, h, &pairs) != NtfsParse::OK ||
        DecodeMappingPairs(pairs, clusterLimit, runs) != NtfsParse::OK)
        return false;
    *lastVcn = h.lastVcn;
    return true;
}

uint64_t JoinMftExtensionPieces(std::span<const AttributeListEntry> entries, std::span<const uint8_t> mftRecord,
                                const AttributeHeader& first, uint64_t clusterLimit,
                                const std::function<bool(uint64_t record, std::span<uint8_t> ext)>& readRecord,
                                const std::function<bool(const DataRun& run)>& appendRun) {
    uint64_t nextVcn = first.lastVcn + 1;
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> buffer;
    if (mftRecord.size() > buffer.size()) return nextVcn;
    std::vector<AttributeListEntry> pieces;
    for (const AttributeListEntry& e : entries)
        if (e.type == ATTR_DATA && !e.named && e.startVcn > first.lastVcn) pieces.push_back(e);
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const AttributeListEntry& a, const AttributeListEntry& b) { return a.startVcn < b.startVcn; });
    const uint64_t baseReference = uint64_t(Le16(mftRecord.data() + FILE_SEQUENCE_NUMBER)) << 48;
    const std::span<uint8_t> ext(buffer.data(), mftRecord.size());
    // The list's entries bound the walk; each piece is one record read.
    for (const AttributeListEntry& e : pieces) {
        std::vector<DataRun> runs;
        uint64_t lastVcn = 0;
        if (e.startVcn != nextVcn || !readRecord(e.record, ext) ||
            !MftExtensionPiece(ext, baseReference, nextVcn, clusterLimit, &runs, &lastVcn))
            break;
        uint64_t left = lastVcn - nextVcn + 1;
        for (const DataRun& r : runs) {
            if (left == 0) break;
            DataRun cut = r;
            cut.clusters = std::min(r.clusters, left);
            if (!appendRun(cut)) return nextVcn;
            left -= cut.clusters;
        }
        if (left != 0) break;  // the piece's runs end before its VCN range
        nextVcn = lastVcn + 1;
    }
    return nextVcn;
}

WriteOutcome PlanListedData(ScanContext& ctx, int slot, std::span<const uint8_t> record, NtfsDataPlan* out,
                            std::string* why) {
    NtfsDataPlan& plan = *out;
    plan = NtfsDataPlan{};
    const auto fail = [why](const std::string& cause) {
        if (why) *why = cause;
        return WriteOutcome::FAILED;
    };
    std::vector<AttributeListEntry> entries;
    if (!ReadAttributeListEntries(ctx, slot, record, &entries)) return fail("(the file's attribute list is damaged)");
    std::vector<AttributeListEntry> pieces;
    for (const AttributeListEntry& e : entries)
        if (e.type == ATTR_DATA && !e.named) pieces.push_back(e);
    if (pieces.empty()) return WriteOutcome::COMPLETE;  // no data at all: an empty file (size 0)
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const AttributeListEntry& a, const AttributeListEntry& b) { return a.startVcn < b.startVcn; });

    const uint32_t recordBytes = NtfsRecordBytes(ctx, slot);
    if (recordBytes != record.size()) return fail("(the file's MFT record is damaged)");
    const uint64_t own = Le32(record.data() + FILE_RECORD_NUMBER);
    const bool baseInUse = (Le16(record.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) != 0;
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> buffer;
    const std::span<uint8_t> ext(buffer.data(), recordBytes);

    plan.geometry = NtfsGeometryOfSlot(ctx, slot);
    if (!plan.geometry.Usable()) return fail("(the file's data attribute is damaged)");
    const uint64_t bytesPerCluster = plan.geometry.BytesPerCluster();
    uint64_t clusters = 0;    // the VCNs joined so far
    uint64_t lastRecord = 0;  // the last extension record the list names
    // The list's entries bound the walk; each piece is one record read.
    for (const AttributeListEntry& e : pieces) {
        if (!ctx.KeepRecovering()) return WriteOutcome::STOPPED;
        std::span<const uint8_t> holder = record;
        if (e.record != own) {
            if (!ReadMftRecord(ctx, slot, e.record, ext))
                return fail("(its data continues in MFT record " + std::to_string(e.record) +
                            ", which cannot be read)");
            uint16_t baseSequence = 0;
            const uint16_t sequence = Le16(ext.data() + FILE_SEQUENCE_NUMBER);
            const bool inUse = (Le16(ext.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) != 0;
            const uint16_t afterFree = e.sequence == 0xFFFF ? 1 : uint16_t(e.sequence + 1);
            const bool sameSequence = sequence == e.sequence || (!baseInUse && !inUse && sequence == afterFree);
            if (NtfsBaseRecordOf(ext, &baseSequence) != own || !sameSequence)
                return fail("(its data continued in MFT record " + std::to_string(e.record) +
                            ", which now holds another file)");
            holder = ext;
        }
        AttributeHeader h;
        if (!FindDataPiece(holder, e.startVcn, &h) || h.startVcn != clusters || h.lastVcn < h.startVcn)
            return fail("(the pieces of the file's data do not join)");
        if (clusters == 0) {
            // The first piece carries the value's sizes and form.
            if (h.Encrypted()) return fail("(the file is encrypted (EFS): its key is not on the volume)");
            if (h.Compressed()) {
                if ((h.flags & ATTR_FLAG_COMPRESSION_MASK) != 1 || h.compressionUnit == 0 || h.compressionUnit > 8 ||
                    bytesPerCluster > 4096)
                    return fail("(compressed, encrypted or continued data is not read yet)");
                plan.unitClusters = uint64_t(1) << h.compressionUnit;
            }
            plan.size = h.realSize;
            plan.initialized = std::min(h.initializedSize, h.realSize);
            if (!AllocatedBytes(h, bytesPerCluster, &plan.allocated) || plan.size > plan.allocated)
                return fail("(the file's data attribute is damaged)");
        }
        if (!JoinPiece(holder, h, plan.geometry.clusterCount, &plan.runs, &clusters))
            return fail("(the file's data attribute is damaged)");
        if (e.record != own) lastRecord = e.record;
    }
    // A deleted file's list may have lost the entries of its last pieces (ntfs-3g takes attributes out of the
    // list as it frees them), while the extension records still hold them and still name the base record. They
    // follow the last record the list names: up to 64 records on are searched for the piece that starts where the
    // joined ones end, held by a freed record whose base reference names this base record as it was.
    const uint16_t baseSequence = Le16(record.data() + FILE_SEQUENCE_NUMBER);
    uint64_t vcnBytes = 0;
    for (uint64_t n = (lastRecord ? lastRecord : own) + 1, budget = 64;
         !baseInUse && budget && plan.geometry.clusterCount > clusters; ++n, --budget) {
        if (CheckedMul(clusters, bytesPerCluster, &vcnBytes) && vcnBytes >= plan.size) break;
        uint16_t named = 0;
        AttributeHeader h;
        if (!ReadMftRecord(ctx, slot, n, ext) || NtfsBaseRecordOf(ext, &named) != own ||
            (Le16(ext.data() + FILE_FLAGS) & FILE_FLAG_IN_USE) ||
            (named != baseSequence && baseSequence != (named == 0xFFFF ? 1 : named + 1)) ||
            !FindDataPiece(ext, clusters, &h) || h.lastVcn < h.startVcn)
            continue;
        if (!JoinPiece(ext, h, plan.geometry.clusterCount, &plan.runs, &clusters))
            return fail("(the file's data attribute is damaged)");
        budget = 65;  // the next piece may follow further on
    }
    if (!CheckedMul(clusters, bytesPerCluster, &vcnBytes) || vcnBytes < plan.size)
        return fail("(the data runs end before the file's size)");
    ClipRunsAt(&plan.runs, plan.geometry.deviceClusters);
    return WriteOutcome::COMPLETE;
}

WriteOutcome CopyListedData(ScanContext& ctx, int slot, std::span<const uint8_t> record, const ByteSink& sink,
                            uint64_t* size, uint64_t* delivered, std::string* why) {
    NtfsDataPlan plan;
    const WriteOutcome planned = PlanListedData(ctx, slot, record, &plan, why);
    if (planned != WriteOutcome::COMPLETE) return planned;
    if (size) *size = plan.size;
    return StreamDataValue(ctx, plan, sink, delivered, why);
}
