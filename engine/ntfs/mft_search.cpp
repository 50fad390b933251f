#include "engine/ntfs/mft_search.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <new>
#include <optional>

#include "engine/conversions.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/file_name.h"
#include "engine/ntfs/volume_geometry.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/cluster_map.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t CHUNK_BYTES = 1u << 20;
constexpr uint64_t BLOCK_RECORDS = 256;
constexpr uint64_t COARSE_STEP = 16;         // chunks: 16 MiB probes
constexpr uint64_t MISS_RUN_LIMIT = 128;     // a run of more invalid records ends a block
constexpr uint64_t BLOCK_VALID_ENOUGH = 64;  // a block with more valid records ends the search at its miss run
constexpr uint64_t MAX_SEARCH_INDEX = 0x1000000;
// The search looks through the first eighth of the volume (the MFT zone): 8 MiB of volume per 1 MiB chunk.
constexpr uint64_t VOLUME_BYTES_PER_CHUNK = 8 * CHUNK_BYTES;

bool NameStartsWithMft(const std::string& name) {
    if (name.size() < 4 || name[0] != '$') return false;
    return std::toupper(uint8_t(name[1])) == 'M' && std::toupper(uint8_t(name[2])) == 'F' &&
           std::toupper(uint8_t(name[3])) == 'T';
}

// The sectors a value's runs hold up to the end of its last run on the disk (trailing holes name no record): the
// most a list of the value can fill, whatever sizes its attribute claims. The runs are those the listing takes:
// decoded as far as they are sound, ended at the device's end.
uint64_t MappedSectors(std::span<const uint8_t> record, const AttributeHeader& h, const NtfsVolumeGeometry& g) {
    std::span<const uint8_t> pairs;
    if (MappingPairs(record, h, &pairs) != NtfsParse::OK) return 0;
    std::vector<DataRun> runs;
    (void)DecodeMappingPairs(pairs, g.clusterCount, &runs);
    ClipRunsAt(&runs, g.deviceClusters);
    uint64_t total = 0, mapped = 0;
    for (const DataRun& r : runs) {
        uint64_t sectors;
        if (!CheckedMul(r.clusters, g.sectorsPerCluster, &sectors) || !CheckedAdd(total, sectors, &total))
            total = UINT64_MAX;
        if (!r.hole) mapped = total;
    }
    return mapped;
}

struct MftList {
    SectorRuns sectors;
    uint64_t count = 0;  // records fully covered by sectors
    uint64_t size = 0;   // the $MFT's $DATA size
};

// An MFT fragmented past its own record's room: its later $DATA pieces' sectors are appended, up to maxEntries
// (JoinMftExtensionPieces); the MFT is read as far as the walk got.
void ListMftExtensionPieces(ScanContext& ctx, int slot, std::span<const uint8_t> rec, const AttributeHeader& first,
                            uint64_t maxEntries, MftList* out) {
    std::vector<AttributeListEntry> entries;
    if (!ReadAttributeListEntries(ctx, slot, rec, &entries)) return;
    const NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    const uint64_t bps = g.bytesPerSector, spc = g.sectorsPerCluster, recordBytes = rec.size();
    SectorRuns& sectors = out->sectors;
    if (!g.Usable() || recordBytes % bps != 0 || sectors.Size() != (first.lastVcn + 1) * spc) return;
    const auto readRecord = [&](uint64_t number, std::span<uint8_t> ext) {
        uint64_t at;
        if (sectors.Size() >= maxEntries || !CheckedMul(number, recordBytes / bps, &at) || at >= sectors.Size() ||
            sectors.Size() - at < recordBytes / bps)
            return false;
        uint32_t got = 0;
        for (uint64_t k = 0; k < recordBytes / bps; ++k) {
            const uint64_t sector = sectors.At(at + k);
            if (sector == HOLE_SECTOR ||
                !ReadDeviceSectors(ext.data() + k * bps, uint32_t(bps), &got, sector * bps, *g.device))
                return false;
        }
        return true;
    };
    const auto appendRun = [&](const DataRun& r) {
        try {
            // Bounded by the volume in DecodeMappingPairs: no sector number or count here overflows.
            const uint64_t n = r.clusters * spc;
            const uint64_t room = maxEntries - sectors.Size();
            sectors.Append(r.hole ? HOLE_SECTOR : g.firstSector + r.lcn * spc, std::min(n, room));
            if (n > room) return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    };
    (void)JoinMftExtensionPieces(entries, rec, first, g.clusterCount, readRecord, appendRun);
}

// Reads the record at startSector, checks that it is the $MFT and lists the MFT's sectors from its $DATA.
bool ListMftFromRecord(ScanContext& ctx, int slot, uint64_t startSector, MftList* out) {
    const NtfsVolumeGeometry g0 = NtfsGeometryOfSlot(ctx, slot);
    if (!g0.device || !g0.device->Valid() || !g0.bytesPerSector) return false;
    const uint32_t bps = g0.bytesPerSector;
    const uint32_t recordBytes = NtfsRecordBytes(ctx, slot);
    uint64_t position;
    if (recordBytes == 0 || !CheckedMul(startSector, bps, &position)) return false;
    std::array<uint8_t, MAX_MFT_RECORD_BYTES> buffer;
    const std::span<uint8_t> rec(buffer.data(), recordBytes);
    uint32_t got = 0;
    if (SeekDevice(*g0.device, position) == SEEK_FAILED ||
        !ReadDeviceSectors(rec.data(), recordBytes, &got, position, *g0.device))
        return false;
    if (!FixupMftRecord(rec, true, recordBytes)) return false;
    // A fragmented MFT's names may have moved out to an extension record too: record 0 with an attribute list.
    FileNameInfo fn;
    const bool hasList = FindAttributeHeader(rec, ATTR_ATTRIBUTE_LIST, nullptr) == NtfsParse::OK;
    const NtfsParse named = ChooseFileName(rec, &fn);
    if (named == NtfsParse::OK ? !NameStartsWithMft(fn.name) : !hasList || Le32(rec.data() + FILE_RECORD_NUMBER) != 0)
        return false;
    AttributeHeader h;
    if (FindAttributeHeader(rec, ATTR_DATA, &h, true) != NtfsParse::OK || !h.nonResident) return false;

    // DecodeRunList settles an open cluster size during the unformat scan; the volume bound comes after that.
    std::vector<uint64_t> probe(1);
    uint64_t listed = 0;
    if (DecodeRunList(ctx, slot, rec, h, 8, probe.data(), &listed) != 0) return false;
    const NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    uint64_t allocated, volumeBytes;
    if (!AllocatedBytes(h, g.BytesPerCluster(), &allocated)) return false;
    const uint64_t size = std::min(allocated, h.realSize);
    // An MFT larger than the volume that holds it is not an MFT.
    if (size < recordBytes || !CheckedMul(g.sectorCount, bps, &volumeBytes) || size > volumeBytes) return false;

    // The list holds only sectors the device has and the runs hold: an MFT that claims more (a damaged size, a
    // truncated image) is read as far as the device and its runs go, and memory follows them, not the claim.
    const uint64_t maxEntries = std::min(size / bps + (size % bps != 0), g.device->size / bps);
    const uint64_t entries = std::min(maxEntries, MappedSectors(rec, h, g));
    // The runs are decoded one entry per sector, then kept as runs: the list lives as long as the volume's tree,
    // the entries only until here.
    try {
        std::vector<uint64_t> decoded(entries, 0);
        if (DecodeRunList(ctx, slot, rec, h, entries * 8, decoded.data(), &listed) != 0) return false;
        for (uint64_t i = 0; i < listed; ++i) out->sectors.Append(decoded[i], 1);
    } catch (const std::bad_alloc&) {
        out->sectors.Clear();
        return false;  // the out-of-memory road: not found, nothing kept
    }
    if (listed) ListMftExtensionPieces(ctx, slot, rec, h, maxEntries, out);
    listed = out->sectors.Size();
    out->size = size;
    out->count = std::min(size / recordBytes, listed * bps / recordBytes);
    return out->count != 0;
}

uint64_t FindExisting(ScanContext& ctx, int slot, SectorRuns* list) {
    if (slot < 0 || slot >= SLOT_COUNT || !ctx.g_bootSectors[slot]) return 0;
    const uint8_t* boot = ctx.g_bootSectors[slot]->data();
    // FILE records of a size NTFS does not make are not read: not found, never misread.
    if (NtfsRecordBytes(ctx, slot) == 0) return 0;
    const NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    const uint64_t mftCluster = Le64(boot + NTFS_MFT_CLUSTER);
    if (!g.Usable() || mftCluster >= g.clusterCount) return 0;
    const uint64_t start = NtfsClusterToLba(ctx, slot, mftCluster);
    if (start == INVALID_LBA) return 0;
    MftList mft;
    if (!ListMftFromRecord(ctx, slot, start, &mft)) return 0;
    *list = std::move(mft.sectors);
    return mft.count;
}

uint64_t FindUnformat(ScanContext& ctx, int slot, SectorRuns* list) {
    const uint64_t start = ctx.g_dataStart;
    if (start == 0 || slot < 0 || slot >= SLOT_COUNT || !ctx.g_bootSectors[slot]) return 0;
    MftList mft;
    // Without a $MFT record at the start, the new format overwrote the old MFT's first records, and the rebuild
    // placed the MFT by the numbers of the records behind them: those are listed where they lie, one after the
    // other from the start, as far as the search below finds them.
    // A cluster size the rebuild knows stays the volume's: the record at the start may be the new format's $MFT,
    // of other clusters than the old files behind it, and its runs are read with its own. An open one (0) is
    // settled by it.
    std::optional<NtfsFileClusterScope> own;
    if (ctx.g_sectorsPerCluster != 0) own.emplace(ctx);
    const bool named = ListMftFromRecord(ctx, slot, start, &mft);
    own.reset();
    if (!named) mft = MftList{};
    const NtfsVolumeGeometry g = NtfsGeometryOfSlot(ctx, slot);
    const uint32_t bps = g.bytesPerSector;
    const uint32_t recordBytes = NtfsRecordBytes(ctx, slot);
    if (!g.device || bps == 0 || recordBytes == 0) return 0;

    uint64_t maxEnd = start;
    uint64_t listedEnd = 0;
    for (const SectorRuns::Run& r : mft.sectors.Runs()) {
        if (r.first != HOLE_SECTOR) maxEnd = std::max(maxEnd, r.first + (r.end - listedEnd));
        listedEnd = r.end;
    }
    uint64_t span = 0;
    // An MFT whose sectors end before its own size is covered (pieces before the start): no search.
    if (named && (maxEnd <= start || !CheckedMul(maxEnd - start, bps, &span) || span < mft.size)) {
        *list = std::move(mft.sectors);
        return mft.count;
    }

    const uint64_t total = Le64(ctx.g_bootSectors[slot]->data() + NTFS_TOTAL_SECTORS);
    uint64_t totalBytes;
    const uint64_t chunkLimit = CheckedMul(total, bps, &totalBytes) ? totalBytes / VOLUME_BYTES_PER_CHUNK
                                                                    : total / (VOLUME_BYTES_PER_CHUNK / bps);
    const DeviceRecord& device = *g.device;
    const uint64_t chunkSectors = CHUNK_BYTES / bps;
    auto readChunk = [&](uint64_t k, std::span<uint8_t> buffer) {
        uint64_t sector, position;
        uint32_t got = 0;
        return CheckedMul(k, chunkSectors, &sector) && CheckedAdd(start, sector, &sector) &&
               CheckedMul(sector, bps, &position) && SeekDevice(device, position) != SEEK_FAILED &&
               ReadDeviceSectors(buffer.data(), uint32_t(buffer.size()), &got, position, device);
    };
    const uint64_t stop = SearchOlderMft(
        mft.count, span, chunkLimit, readChunk, [&] { return ctx.KeepScanning(); }, recordBytes);

    uint64_t result = std::max(stop, mft.count);
    if (result > mft.count) {
        // The older records follow the new MFT's last sector: list maxEnd, maxEnd + 1, ... up to the volume's end.
        const uint64_t volumeEnd = std::min<uint64_t>(g.firstSector + g.sectorCount, device.size / bps);
        uint64_t wanted = result * recordBytes / bps;
        const uint64_t extra = wanted > mft.sectors.Size() ? wanted - mft.sectors.Size() : 0;
        const uint64_t room = volumeEnd > maxEnd ? volumeEnd - maxEnd : 0;
        const uint64_t add = std::min(extra, room);
        try {
            mft.sectors.Append(maxEnd, add);
            result = std::min(result, mft.sectors.Size() * bps / recordBytes);
        } catch (const std::bad_alloc&) {
            result = mft.count;  // keep the new MFT alone rather than fail the volume
        }
    }
    *list = std::move(mft.sectors);
    return result;
}

}  // namespace

uint64_t SearchOlderMft(uint64_t mftCount, uint64_t mftSpanBytes, uint64_t chunkLimit,
                        const std::function<bool(uint64_t chunk, std::span<uint8_t> buffer)>& readChunk,
                        const std::function<bool()>& keepGoing, uint64_t recordBytes) {
    if (recordBytes == 0 || CHUNK_BYTES % recordBytes != 0) return mftCount;
    const uint64_t recordsPerChunk = CHUNK_BYTES / recordBytes;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CHUNK_BYTES]);
    if (!buffer) return mftCount;
    const std::span<uint8_t> chunk(buffer.get(), CHUNK_BYTES);
    auto isRecord = [&](uint64_t r) {
        return FixupMftRecord(chunk.subspan(r * recordBytes, recordBytes), false, recordBytes);
    };

    // First the records right behind the new MFT, one after the other: mkntfs puts a new MFT over the old one's
    // first records, so the older records begin there, and on a small volume they end long before the first
    // probe below (16 MiB on) or the chunk limit. A run of misses ends them; an unreadable chunk hands over to the
    // probes. The walk goes no further than where the probes begin.
    uint64_t k = mftSpanBytes / CHUNK_BYTES;
    const uint64_t probesFrom = k + COARSE_STEP;
    uint64_t misses = 0, runStart = mftCount;
    for (; k < probesFrom; ++k) {
        if (!keepGoing()) return mftCount;
        if (!readChunk(k, chunk)) break;
        const uint64_t chunkBytes = k * CHUNK_BYTES;
        const uint64_t first =
            chunkBytes < mftSpanBytes ? (mftSpanBytes - chunkBytes + recordBytes - 1) / recordBytes : 0;
        for (uint64_t r = first; r < recordsPerChunk; ++r) {
            if (isRecord(r)) {
                misses = 0;
                continue;
            }
            if (misses++ == 0) runStart = mftCount + (chunkBytes + r * recordBytes - mftSpanBytes) / recordBytes;
            if (misses > MISS_RUN_LIMIT) return runStart;
        }
    }
    // Chunks below walkedTo were read without a run of misses: the older MFT goes on at least up to there.
    const uint64_t walkedTo = k;
    uint64_t lastFirst = mftCount;
    if (walkedTo > mftSpanBytes / CHUNK_BYTES)
        lastFirst = mftCount + (walkedTo * CHUNK_BYTES - mftSpanBytes) / recordBytes;

    // Then coarse probes 16 MiB apart, from where the walk's range ends.
    k = probesFrom;
    uint64_t step = COARSE_STEP;
    bool steppedBack = false;
    // Every turn moves k forward by the step, except the one step back (taken once): the loop ends within
    // chunkLimit + 16 turns.
    while (k < chunkLimit) {
        if (!keepGoing()) return std::max(lastFirst, mftCount);
        const uint64_t chunkBytes = k * CHUNK_BYTES;
        if (chunkBytes < mftSpanBytes) return mftCount;  // back inside the new MFT
        const uint64_t firstIndex = mftCount + (chunkBytes - mftSpanBytes) / recordBytes;
        if (firstIndex >= MAX_SEARCH_INDEX) return firstIndex;
        if (!readChunk(k, chunk)) {
            lastFirst = firstIndex;
            k += step;
            continue;
        }
        bool jumped = false;
        for (uint64_t a = 0; a < recordsPerChunk / BLOCK_RECORDS; ++a) {
            const uint64_t blockFirst = firstIndex + a * BLOCK_RECORDS;
            lastFirst = blockFirst;
            uint64_t valid = 0;
            misses = 0;
            bool ended = false;
            for (uint64_t r = 0; r < BLOCK_RECORDS; ++r) {
                if (isRecord(a * BLOCK_RECORDS + r)) {
                    misses = 0;
                    ++valid;
                    continue;
                }
                if (misses++ == 0) runStart = blockFirst + r;
                if (misses > MISS_RUN_LIMIT) {
                    ended = true;
                    break;
                }
            }
            if (!ended) continue;
            // The first block of a coarse probe failed: one probe back, then chunk by chunk; not back into what
            // the walk has read already.
            const uint64_t back = std::max(k - COARSE_STEP + 1, walkedTo);
            if (valid > BLOCK_VALID_ENOUGH || a != 0 || steppedBack || back >= k) return std::max(runStart, mftCount);
            step = 1;
            steppedBack = true;
            k = back;
            jumped = true;
            break;
        }
        if (!jumped) k += step;
    }
    return std::max(lastFirst, mftCount);
}

uint64_t FindMftClusters(ScanContext& ctx, int slot, int mode, SectorRuns* list) {
    if (!list) return 0;
    list->Clear();
    return mode == MFT_MODE_UNFORMAT ? FindUnformat(ctx, slot, list) : FindExisting(ctx, slot, list);
}
