#include "engine/ntfs/file_data.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>

#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/cluster_claims.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/named_streams.h"
#include "engine/ntfs/record_data.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/in_use_map.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t FAIL = ~uint64_t(0);

enum class Loaded { RECORD, EMPTY, FAILED };

// One FILE record of the volume's record size.
struct RecordBuffer {
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> bytes;
    size_t size = 0;
    std::span<uint8_t> Span() { return {bytes.data(), size}; }
    std::span<const uint8_t> Span() const { return {bytes.data(), size}; }
};

// A FILE record as LoadRecord left it: what the copy, the sector listings and the check of its clusters read.
struct LoadedRecord {
    Loaded loaded = Loaded::FAILED;
    int slot = 0;  // the record's slot; set where loaded is RECORD
    RecordBuffer rec;
};

// The preconditions, then the FILE record itself, fixed up, into file.rec.
Loaded LoadInto(ScanContext& ctx, const FileRecord& record, LoadedRecord& file, std::string* why) {
    if (record.deviceIndex == 0 || record.deviceIndex != ctx.g_deviceIndex || ctx.g_unitCount.load() == 0)
        return Loaded::FAILED;
    const int slot = file.slot = int(record.deviceIndex) - 1;
    RecordBuffer* rec = &file.rec;
    if (slot >= SLOT_COUNT) return Loaded::FAILED;
    const DeviceRecord& device = ctx.g_devices[slot];
    if (!device.Valid() || record.kind != KIND_FILE) return Loaded::FAILED;
    if (record.size == 0) return Loaded::EMPTY;
    const uint32_t bps = device.BytesPerSector();
    if (bps == 0 || NtfsSectorsPerCluster(ctx, slot) == 0) return Loaded::FAILED;
    // During the unformat scan, no MFT placed means no record to read: the file cannot be copied (an empty
    // output here would pass for a recovered file).
    if (ctx.g_scanMode == SCAN_MODE_UNFORMAT && ctx.g_dataStart == 0) return Loaded::FAILED;
    rec->size = NtfsRecordBytes(ctx, slot);
    if (rec->size == 0) return Loaded::FAILED;
    const uint64_t position = NtfsRecordPosition(record.start, bps);
    uint32_t got = 0;
    // Read for the check of its clusters, for its copy and for its runs, one after the other: once.
    if (position == FAIL || SeekDevice(device, position) == SEEK_FAILED ||
        !ReadDeviceSectorsRepeated(rec->bytes.data(), uint32_t(rec->size), &got, position, device)) {
        if (why && position != FAIL) *why = UnreadableSectorCause(device, position / bps + got / bps);
        return Loaded::FAILED;
    }
    if (!FixupMftRecord(rec->Span(), true, rec->size)) {
        if (why) *why = "(the file's MFT record is damaged)";
        return Loaded::FAILED;
    }
    // A named stream, listed as "file:stream", is read as the record's main data from here on.
    const std::string stream = NtfsStreamOfName(rec->Span(), record.name);
    if (stream.empty() || SelectNtfsStream(rec->Span(), stream)) return Loaded::RECORD;
    // A stream that starts in an extension record the file's attribute list names: that record, read instead of
    // the base record, holds it.
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> ext;
    if (LoadListedStreamRecord(ctx, slot, rec->Span(), stream, {ext.data(), rec->size})) {
        std::copy_n(ext.data(), rec->size, rec->bytes.data());
        if (SelectNtfsStream(rec->Span(), stream)) return Loaded::RECORD;
    }
    if (why) *why = "(its stream " + stream + " is no longer in the file's MFT record)";
    return Loaded::FAILED;
}

// The file's FILE record, read once for everything done with it; why, when given, receives the cause of a failure.
LoadedRecord LoadRecord(ScanContext& ctx, const FileRecord& record, std::string* why = nullptr) {
    LoadedRecord file;
    file.loaded = LoadInto(ctx, record, file, why);
    return file;
}

// What the sector listings find of a record's unnamed $DATA.
enum class DataHeader { NON_RESIDENT, NONE, FAILED };

// The header of the loaded record's $DATA into h. NONE when the file is empty or its value is resident: such a
// value has no sectors of its own, so there is nothing to list. FAILED also when no $DATA header parses.
DataHeader DataHeaderOf(const LoadedRecord& file, AttributeHeader* h) {
    if (file.loaded != Loaded::RECORD) return file.loaded == Loaded::EMPTY ? DataHeader::NONE : DataHeader::FAILED;
    if (FindAttributeHeader(file.rec.Span(), ATTR_DATA, h, true) != NtfsParse::OK) return DataHeader::FAILED;
    return h->nonResident ? DataHeader::NON_RESIDENT : DataHeader::NONE;
}

// CopyNtfsFile from the record as loaded.
WriteOutcome CopyOfRecord(ScanContext& ctx, const LoadedRecord& file, const ByteSink& sink, uint64_t* written,
                          std::string* why) {
    if (file.loaded != Loaded::RECORD)
        return file.loaded == Loaded::EMPTY ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
    uint64_t size = 0;
    return CopyRecordData(ctx, file.slot, file.rec.Span(), sink, &size, written, why);
}

uint64_t ListRunsOfRecord(ScanContext& ctx, const FileRecord& record, const LoadedRecord& file, SectorRuns* out);
uint64_t ClustersInUseOfRecord(ScanContext& ctx, const FileRecord& record, const LoadedRecord* file,
                               uint64_t* clusters);

bool ModeAllows(const ScanContext& ctx, std::initializer_list<uint8_t> modes) {
    return std::find(modes.begin(), modes.end(), ctx.g_scanMode) != modes.end();
}

}  // namespace

WriteOutcome CopyNtfsFile(ScanContext& ctx, const FileRecord& record, const ByteSink& sink, uint64_t* written,
                          std::string* why) {
    if (written) *written = 0;
    return CopyOfRecord(ctx, LoadRecord(ctx, record, why), sink, written, why);
}

WriteOutcome WriteNtfsFile(ScanContext& ctx, OutputFile& out, const FileRecord& record, uint64_t* written) {
    if (written) *written = 0;
    if (!out.IsOpen() || !ModeAllows(ctx, {SCAN_MODE_UNFORMAT, SCAN_MODE_PARTITION, SCAN_MODE_DRIVE}))
        return WriteOutcome::FAILED;
    if (record.size != 0 && !out.Rewind()) return WriteOutcome::FAILED;
    // The record is read once, for the copy and for the check of its clusters after it.
    std::string why;
    const LoadedRecord file = LoadRecord(ctx, record, &why);
    const WriteOutcome outcome = CopyOfRecord(
        ctx, file, [&out](const uint8_t* d, size_t n) { return out.Write(d, n); }, written, &why);
    if (outcome == WriteOutcome::FAILED && !why.empty()) out.NoteFailure(why);
    if (outcome != WriteOutcome::COMPLETE || !TestedAgainstInUseMap(ctx, record)) return outcome;
    uint64_t clusters = 0;
    const uint64_t taken = ClustersInUseOfRecord(ctx, record, &file, &clusters);
    if (taken == 0) return outcome;
    out.NoteFailure("(" + OverwrittenCause(taken, clusters) + ")");
    return WriteOutcome::OVERWRITTEN;
}

namespace {

// The file's runs as the copy reads them and what they are held against: the volume's allocation map, the
// cluster size, and the number of the file's own FILE record where the map keeps the MFT's claims.
struct HeldRuns {
    std::shared_ptr<const InUseMap> map;
    SectorRuns runs;
    uint64_t spc = 0;
    uint32_t bps = 0;
    std::optional<uint32_t> owner;
};

// HeldRuns of the record the caller loaded (file), or of one loaded here (null) once the map is known to be
// there; false when the map is unknown or the file has no clusters (a resident value: nothing of it can be
// another file's).
bool RunsHeldAgainstMap(ScanContext& ctx, const FileRecord& record, const LoadedRecord* file, HeldRuns* held) {
    const int slot = int(record.deviceIndex) - 1;
    held->spc = slot >= 0 && slot < SLOT_COUNT ? NtfsSectorsPerCluster(ctx, slot) : 0;
    held->map = held->spc ? InUseMapOfSlot(ctx, slot) : nullptr;
    if (!held->map || !held->map->Known()) return false;
    const uint64_t listed = file ? ListRunsOfRecord(ctx, record, *file, &held->runs)
                                 : ListRunsOfRecord(ctx, record, LoadRecord(ctx, record), &held->runs);
    if (listed != 0 || held->runs.Empty()) return false;
    held->bps = ctx.g_devices[slot].BytesPerSector();
    // A record of the volume's own MFT is also held against the records written after it (cluster_claims.h).
    const NtfsClusterClaims* claims = held->map->NtfsClaims();
    if (claims) held->owner = claims->RecordAt(NtfsRecordPosition(record.start, held->bps));
    return true;
}

// NtfsClustersInUse, on the record the caller loaded (file), or on one loaded here (null).
uint64_t ClustersInUseOfRecord(ScanContext& ctx, const FileRecord& record, const LoadedRecord* file,
                               uint64_t* clusters) {
    HeldRuns held;
    if (!RunsHeldAgainstMap(ctx, record, file, &held)) return 0;
    const uint64_t taken = ClustersInUse(*held.map, held.runs, held.spc, held.bps, held.owner);
    const uint64_t clusterBytes = held.spc * held.bps;
    const uint64_t count = record.size / clusterBytes + (record.size % clusterBytes != 0);
    if (clusters) *clusters = count;
    return taken;
}

}  // namespace

WriteOutcome WriteNtfsFreeClusters(ScanContext& ctx, OutputFile& out, const FileRecord& record, uint64_t* kept) {
    *kept = 0;
    if (!out.IsOpen()) return WriteOutcome::FAILED;
    // The record is read once, for the clusters taken and for the copy.
    std::string why;
    const LoadedRecord file = LoadRecord(ctx, record, &why);
    // Which of the file's clusters (by their place in the file) the volume holds in use now or a record written
    // after the file's own claims.
    HeldRuns held;
    std::vector<bool> taken;
    if (!RunsHeldAgainstMap(ctx, record, &file, &held)) return WriteOutcome::FAILED;
    ClustersInUse(*held.map, held.runs, held.spc, held.bps, held.owner, &taken);
    const uint64_t clusterBytes = held.spc * held.bps;
    uint64_t at = 0;  // the file's byte the next piece of data holds
    const ByteSink sink = [&](const uint8_t* d, size_t n) {
        while (n) {
            // The piece runs on over the clusters that are free alike (or taken alike), so that free data is
            // written in one go.
            const uint64_t cluster = at / clusterBytes;
            const bool free = cluster >= taken.size() || !taken[cluster];
            uint64_t end = (cluster + 1) * clusterBytes;
            for (uint64_t c = cluster + 1; end - at < n && (c >= taken.size() || !taken[c]) == free; ++c)
                end += clusterBytes;
            const size_t piece = size_t(std::min<uint64_t>(n, end - at));
            if (free) {
                if (lseek(out.Descriptor(), off_t(at), SEEK_SET) != off_t(at) || !out.Write(d, piece)) return false;
                *kept += piece;
            }
            at += piece;
            d += piece;
            n -= piece;
        }
        return true;
    };
    uint64_t written = 0;
    const WriteOutcome outcome = CopyOfRecord(ctx, file, sink, &written, &why);
    if (outcome == WriteOutcome::FAILED && !why.empty()) out.NoteFailure(why);
    return outcome;
}

uint64_t NtfsClustersInUse(ScanContext& ctx, const FileRecord& record, uint64_t* clusters) {
    return ClustersInUseOfRecord(ctx, record, nullptr, clusters);
}

std::string NtfsEmptyFileFault(ScanContext& ctx, const FileRecord& record) {
    if (record.size != 0 || record.state == STATE_FOUND_BY_TYPE) return {};
    FileRecord probe = record;
    probe.size = 1;  // so the record itself is read
    std::string why;
    const LoadedRecord file = LoadRecord(ctx, probe, &why);
    if (file.loaded != Loaded::RECORD) return why;
    AttributeHeader h;
    if (FindAttributeHeader(file.rec.Span(), ATTR_DATA, &h, true) == NtfsParse::CORRUPT)
        return "(the file's MFT record is damaged: its attributes break off before its data)";
    return {};
}

uint64_t RecoverNtfsFile(ScanContext& ctx, OutputFile& out, const FileRecord& record) {
    if (!ModeAllows(ctx, {SCAN_MODE_PARTITION, SCAN_MODE_DRIVE})) return FAIL;
    return WriteNtfsFile(ctx, out, record, nullptr) == WriteOutcome::COMPLETE ? 0 : FAIL;
}

uint64_t RecoverNtfsEntry(ScanContext& ctx, OutputFile& out, const FileRecord& record) {
    if (!ModeAllows(ctx, {SCAN_MODE_UNFORMAT, SCAN_MODE_DRIVE}) || !out.IsOpen()) return FAIL;
    if (record.deviceIndex != ctx.g_deviceIndex || record.kind != KIND_FILE) return FAIL;
    uint64_t written = 0;
    return WriteNtfsFile(ctx, out, record, &written) == WriteOutcome::COMPLETE ? written : 0;
}

uint64_t ReadNtfsFile(ScanContext& ctx, std::vector<uint8_t>* data, const FileRecord& record) {
    if (!data) return FAIL;
    data->clear();
    if (record.size > MAX_VALUE_IN_MEMORY) return FAIL;
    try {
        data->reserve(record.size);
    } catch (const std::bad_alloc&) {
        return FAIL;
    }
    // The record's size is what the tree saw; the value read now may differ, so the sink checks its room.
    const ByteSink sink = [data](const uint8_t* d, size_t n) {
        if (n > MAX_VALUE_IN_MEMORY - data->size()) return false;
        try {
            data->insert(data->end(), d, d + n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    };
    if (CopyNtfsFile(ctx, record, sink, nullptr) != WriteOutcome::COMPLETE) {
        data->clear();
        return FAIL;
    }
    return data->size();
}

uint64_t ReadNtfsFile(ScanContext& ctx, std::span<uint64_t> sectors, uint64_t* listed, const FileRecord& record) {
    if (listed) *listed = 0;
    LoadedRecord file = LoadRecord(ctx, record);
    AttributeHeader h;
    const DataHeader found = DataHeaderOf(file, &h);
    if (found != DataHeader::NON_RESIDENT) return found == DataHeader::NONE ? 0 : FAIL;
    const uint32_t bps = ctx.g_devices[file.slot].BytesPerSector();
    const uint64_t entries = record.size / bps + (record.size % bps != 0);
    const uint64_t capacity = std::min<uint64_t>(sectors.size(), entries);
    return DecodeDataRuns(file.rec.Span(), ctx, file.slot, file.rec.size, capacity * 8, sectors.data(), false, listed);
}

bool NtfsDataIsCompressed(ScanContext& ctx, const FileRecord& record) {
    AttributeHeader h;
    return DataHeaderOf(LoadRecord(ctx, record), &h) == DataHeader::NON_RESIDENT && h.Compressed();
}

uint64_t ListNtfsFileRuns(ScanContext& ctx, const FileRecord& record, SectorRuns* out) {
    if (!out) return FAIL;
    out->Clear();
    return ListRunsOfRecord(ctx, record, LoadRecord(ctx, record), out);
}

namespace {

// ListNtfsFileRuns on the record as loaded; out is empty.
uint64_t ListRunsOfRecord(ScanContext& ctx, const FileRecord& record, const LoadedRecord& file, SectorRuns* out) {
    const int slot = file.slot;
    const RecordBuffer& rec = file.rec;
    AttributeHeader h;
    const DataHeader found = DataHeaderOf(file, &h);
    if (found != DataHeader::NON_RESIDENT) return found == DataHeader::NONE ? 0 : FAIL;
    // The plan bounds the value by its VCN range and the volume, as the copy does.
    NtfsDataPlan plan;
    const ValuePlan planned = PlanDataValue(ctx, slot, rec.Span(), h, &plan);
    // Runs that go on in extension records: all of them, joined as the copy joins them.
    const bool joined = planned == ValuePlan::UNSUPPORTED &&
                        PlanListedData(ctx, slot, rec.Span(), &plan, nullptr) == WriteOutcome::COMPLETE;
    if ((planned != ValuePlan::OK && !joined) || !plan.geometry.Usable()) return FAIL;
    const uint64_t bps = plan.geometry.bytesPerSector;
    const RunGeometry g = plan.geometry.Runs();
    const auto sectorsOf = [bps](uint64_t bytes) { return bytes / bps + (bytes % bps != 0); };
    const uint64_t entries = std::min(sectorsOf(record.size), sectorsOf(plan.size));
    const uint64_t zeroFrom = sectorsOf(plan.initialized);  // from here on the value reads as zeros
    uint64_t listed = 0;
    try {
        for (const DataRun& r : plan.runs) {
            if (listed >= entries) break;
            uint64_t sectors;
            if (!CheckedMul(r.clusters, g.sectorsPerCluster, &sectors)) sectors = UINT64_MAX;
            const uint64_t n = std::min(sectors, entries - listed);
            // Bounded by the volume in DecodeMappingPairs: no sector number here overflows.
            const uint64_t onDisk = r.hole || listed >= zeroFrom ? 0 : std::min(n, zeroFrom - listed);
            out->Append(g.clusterBase + r.lcn * g.sectorsPerCluster, onDisk);
            out->Append(HOLE_SECTOR, n - onDisk);
            listed += n;
        }
    } catch (const std::bad_alloc&) {
        out->Clear();
        return FAIL;
    }
    return 0;
}

}  // namespace
