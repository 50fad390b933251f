#include "engine/ntfs/raw_range.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t FAIL = ~uint64_t(0);
constexpr uint32_t WINDOW_SECTORS = 2048;
constexpr uint32_t EXFAT_END_OF_CHAIN = 0xFFFFFFFF;

enum class Layout { SEQUENTIAL, NTFS, FAT32, EXFAT };

// Where a found file's sectors lie and which clusters it may continue over.
struct RawGeometry {
    const DeviceRecord* device = nullptr;
    Layout layout = Layout::SEQUENTIAL;
    uint32_t bytesPerSector = 0;
    uint64_t clusterBase = 0;  // first sector of the first cluster number
    uint64_t spc = 1;
    uint64_t firstNumber = 0;           // cluster number at clusterBase: 0 (NTFS) or 2 (FAT32, exFAT)
    uint64_t partitionEnd = 0;          // first sector past the partition
    uint64_t walkEnd = 0;               // cluster numbers at or past it are never used
    const AllocTable* table = nullptr;  // null: no allocation data, every cluster counts as free
    // exFAT: the allocation bitmap, which alone holds a contiguous file's clusters in use (their FAT entries stay
    // 0); the FAT answers where it cannot be read. The by-type pass that found the file asks the same.
    std::shared_ptr<const InUseMap> inUse;
};

// The preconditions and the geometry of the table by FsType. 0, or a RecoverRecordToFile code.
uint64_t GeometryOf(const ScanContext& ctx, const FileRecord& record, RawGeometry* g) {
    if (record.deviceIndex == 0 || record.deviceIndex != ctx.g_deviceIndex) return RAW_BAD_RECORD;
    if (ctx.g_scanMode != SCAN_MODE_RAW_RANGE && ctx.g_scanMode != SCAN_MODE_DRIVE) return RAW_BAD_RECORD;
    if (record.kind != KIND_FILE) return RAW_NOT_A_FILE;
    const int slot = int(record.deviceIndex) - 1;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid()) return RAW_NO_DEVICE;
    g->device = v.device;
    if (!v.partition) return RAW_UNKNOWN_FS;
    const PartitionEntry& p = *v.partition;
    if (!CheckedAdd(p.firstSector, p.sectorCount, &g->partitionEnd)) return RAW_NO_GEOMETRY;
    g->bytesPerSector = v.device->BytesPerSector();
    const uint8_t fs = p.fsType;
    if (fs == FS_WHOLE_DISK || fs == FS_RAW) {
        if (fs == FS_WHOLE_DISK)
            g->bytesPerSector = ctx.g_currentDrive ? ctx.g_currentDrive->device.BytesPerSector() : 0;
        g->layout = Layout::SEQUENTIAL;
        g->clusterBase = p.firstSector;
        g->spc = 1;
        return g->bytesPerSector ? uint64_t(0) : uint64_t(RAW_NO_GEOMETRY);
    }
    if (!v.boot) return RAW_UNKNOWN_FS;
    const AllocTable* table = ctx.g_allocTable.get();
    if (fs == FS_NTFS) {
        g->layout = Layout::NTFS;
        // The same cluster size the NTFS cluster mapping uses (a byte above 0x80 is a shift).
        g->spc = DecodeNtfsSectorsPerCluster(v.boot[BPB_SECTORS_PER_CLUSTER]);
        g->clusterBase = NtfsClusterToLba(ctx, slot, 0);
        g->firstNumber = 0;
        if (g->spc) g->walkEnd = p.sectorCount / g->spc;
        if (table && !table->bitmap.empty()) {
            g->table = table;
            g->walkEnd = std::min<uint64_t>(g->walkEnd, uint64_t(table->bitmap.size()) * 8);
        }
    } else if (IsFat32Type(fs) || fs == FS_EXFAT) {
        const bool exfat = fs == FS_EXFAT;
        g->layout = exfat ? Layout::EXFAT : Layout::FAT32;
        g->spc = exfat ? ExfatSectorsPerCluster(v.boot) : v.boot[BPB_SECTORS_PER_CLUSTER];
        g->clusterBase = exfat ? ExfatClusterToLba(ctx, slot, 2) : Fat32ClusterToLba(ctx, slot, 2);
        g->firstNumber = 2;
        if (g->clusterBase == INVALID_LBA || g->clusterBase > g->partitionEnd) return RAW_NO_GEOMETRY;
        if (exfat)
            g->walkEnd = uint64_t(Le32(v.boot + EXFAT_CLUSTER_COUNT)) + 2;
        else if (g->spc)
            g->walkEnd = (g->partitionEnd - g->clusterBase) / g->spc + 2;
        if (exfat) {
            g->inUse = InUseMapOfSlot(ctx, slot);
            if (g->inUse && !g->inUse->Known()) g->inUse.reset();
        }
        if (table && !table->fat.empty()) {
            g->table = table;
            g->walkEnd = std::min<uint64_t>(g->walkEnd, table->fat.size());
        }
    } else if (IsFat16Type(fs)) {
        // FAT12 and FAT16: clusters from the fixed root folder's end; a loaded table holds FAT32-wide entries.
        FatLayout fat;
        if (!SlotFatLayout(ctx, slot, &fat)) return RAW_NO_GEOMETRY;
        g->layout = Layout::FAT32;
        g->spc = fat.sectorsPerCluster;
        g->clusterBase = p.firstSector + fat.dataStart;
        g->firstNumber = 2;
        if (g->clusterBase > g->partitionEnd) return RAW_NO_GEOMETRY;
        g->walkEnd = std::min<uint64_t>((g->partitionEnd - g->clusterBase) / g->spc, fat.clusterCount) + 2;
        if (table && !table->fat.empty()) {
            g->table = table;
            g->walkEnd = std::min<uint64_t>(g->walkEnd, table->fat.size());
        }
    } else {
        return RAW_UNKNOWN_FS;
    }
    if (g->bytesPerSector == 0 || g->spc == 0 || g->clusterBase == INVALID_LBA) return RAW_NO_GEOMETRY;
    return 0;
}

// Hands out the sectors of a found file in file order: from its start sector to the end of its cluster, then the
// sectors of each following free cluster.
class FoundFileCursor {
  public:
    // 0, or RAW_PAST_PARTITION when the file cannot lie where it is said to start.
    uint64_t Init(const RawGeometry& g, const FileRecord& record) {
        g_ = g;
        const uint64_t bps = g.bytesPerSector;
        entries_ = record.size / bps + (record.size % bps != 0);
        uint64_t end;
        if (record.start < g.clusterBase || !CheckedAdd(record.start, entries_, &end) || end > g.partitionEnd)
            return RAW_PAST_PARTITION;
        if (g.layout == Layout::SEQUENTIAL) {
            next_ = record.start;
            return 0;
        }
        cluster_ = (record.start - g.clusterBase) / g.spc + g.firstNumber;
        within_ = (record.start - g.clusterBase) % g.spc;
        return 0;
    }

    // Fills up to out.size() entries; fewer only at the file's end or when the free clusters run out.
    size_t Next(std::span<uint64_t> out) {
        size_t filled = 0;
        while (filled < out.size() && emitted_ < entries_) {
            if (g_.layout == Layout::SEQUENTIAL) {
                out[filled++] = next_++;
                ++emitted_;
                continue;
            }
            if (within_ == g_.spc) {
                if (!AdvanceToFreeCluster()) {
                    exhausted_ = true;
                    break;
                }
                within_ = 0;
            }
            out[filled++] = g_.clusterBase + (cluster_ - g_.firstNumber) * g_.spc + within_++;
            ++emitted_;
        }
        return filled;
    }
    // The next stretch of consecutive sectors: the rest of the file on a whole disk or raw volume, else the rest
    // of the current cluster. False at the file's end or when the free clusters run out.
    bool NextRun(uint64_t* first, uint64_t* count) {
        if (emitted_ >= entries_) return false;
        if (g_.layout == Layout::SEQUENTIAL) {
            *first = next_;
            *count = entries_ - emitted_;
            next_ += *count;
            emitted_ = entries_;
            return true;
        }
        if (within_ == g_.spc) {
            if (!AdvanceToFreeCluster()) {
                exhausted_ = true;
                return false;
            }
            within_ = 0;
        }
        *first = g_.clusterBase + (cluster_ - g_.firstNumber) * g_.spc + within_;
        *count = std::min(g_.spc - within_, entries_ - emitted_);
        within_ += *count;
        emitted_ += *count;
        return true;
    }
    bool Exhausted() const { return exhausted_; }

  private:
    bool Free(uint64_t c) const {
        if (!g_.table) return true;
        switch (g_.layout) {
            case Layout::NTFS:
                return !(g_.table->bitmap[c / 8] & (1u << (c % 8)));
            case Layout::FAT32:
                return g_.table->fat[c] == 0;
            case Layout::EXFAT: {
                if (g_.inUse)
                    return !g_.inUse->InUse((g_.clusterBase + (c - g_.firstNumber) * g_.spc) * g_.bytesPerSector,
                                            g_.spc * g_.bytesPerSector);
                const uint32_t e = g_.table->fat[c];
                return e == 0 || e == 1 || (e >= g_.walkEnd && e != EXFAT_END_OF_CHAIN);
            }
            case Layout::SEQUENTIAL:
                return true;
        }
        return true;
    }
    // The first free cluster after the current one; false past the walk's end. Each step moves forward, so the
    // search ends within walkEnd steps over the whole file.
    bool AdvanceToFreeCluster() {
        for (uint64_t c = cluster_ + 1; c < g_.walkEnd; ++c) {
            if (Free(c)) {
                cluster_ = c;
                return true;
            }
        }
        cluster_ = g_.walkEnd;
        return false;
    }

    RawGeometry g_;
    uint64_t entries_ = 0, emitted_ = 0;
    uint64_t next_ = 0;
    uint64_t cluster_ = 0, within_ = 0;
    bool exhausted_ = false;
};

struct CopyResult {
    WriteOutcome outcome;
    uint64_t code;
};

// The window copy shared by the writer and the memory reader.
CopyResult CopyFoundFile(ScanContext& ctx, const RawGeometry& g, const FileRecord& record, const ByteSink& sink,
                         uint64_t* delivered) {
    *delivered = 0;
    FoundFileCursor cursor;
    if (uint64_t code = cursor.Init(g, record)) return {WriteOutcome::FAILED, code};
    const uint64_t bps = g.bytesPerSector;
    // Windows of 2048 sectors, or fewer for a smaller file.
    const uint64_t windowSectors =
        std::min<uint64_t>(WINDOW_SECTORS, std::max<uint64_t>(1, record.size / bps + (record.size % bps != 0)));
    std::unique_ptr<uint64_t[]> list(new (std::nothrow) uint64_t[windowSectors]);
    if (!list) return {WriteOutcome::FAILED, RAW_NO_LIST};
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[windowSectors * bps]);
    if (!buffer) return {WriteOutcome::FAILED, RAW_NO_BUFFER};

    uint64_t done = 0, readCode = 0;
    while (done < record.size) {
        if (!ctx.KeepRecovering()) return {WriteOutcome::STOPPED, RAW_OK};
        const uint64_t remaining = record.size - done;
        const bool last = remaining <= WINDOW_SECTORS * bps;
        const uint64_t want = std::min<uint64_t>(windowSectors, remaining / bps + (remaining % bps != 0));
        // Only the sectors the walk listed are read: an unlisted entry would copy sector 0 of the disk.
        const size_t got = cursor.Next(std::span<uint64_t>(list.get(), want));
        if (got) {
            const int rc = ReadSectorList(&ctx, buffer.get(), int32_t(got * bps), uint32_t(got), list.get(), *g.device,
                                          uint32_t(got));
            if (ctx.g_recoverState.load() == WORKER_STOP) return {WriteOutcome::STOPPED, RAW_OK};
            // An unreadable sector costs that sector (it is delivered as zeros); the file is reported failed.
            if (rc != SECTOR_LIST_OK && !readCode) readCode = last ? RAW_LAST_READ_BASE + rc : uint64_t(rc);
            const uint64_t bytes = std::min<uint64_t>(got * bps, remaining);
            if (!sink(buffer.get(), bytes))
                return {WriteOutcome::FAILED, last ? RAW_SHORT_LAST_WRITE : RAW_SHORT_WRITE};
            done += bytes;
            *delivered = done;
        }
        if (got < want) return {WriteOutcome::FAILED, RAW_FREE_CLUSTERS_END};
    }
    return readCode ? CopyResult{WriteOutcome::FAILED, readCode} : CopyResult{WriteOutcome::COMPLETE, RAW_OK};
}

}  // namespace

uint64_t ReadRecordData(ScanContext& ctx, const FileRecord& record, std::span<uint64_t> sectors, uint64_t* listed) {
    if (listed) *listed = 0;
    RawGeometry g;
    if (GeometryOf(ctx, record, &g) != 0) return FAIL;
    FoundFileCursor cursor;
    if (cursor.Init(g, record) != 0) return FAIL;
    const size_t n = cursor.Next(sectors);
    if (listed) *listed = n;
    return cursor.Exhausted() ? FAIL : 0;
}

uint64_t ReadRecordRuns(ScanContext& ctx, const FileRecord& record, SectorRuns* out) {
    if (!out) return FAIL;
    out->Clear();
    RawGeometry g;
    if (GeometryOf(ctx, record, &g) != 0) return FAIL;
    FoundFileCursor cursor;
    if (cursor.Init(g, record) != 0) return FAIL;
    uint64_t first = 0, count = 0;
    try {
        while (cursor.NextRun(&first, &count)) {
            // One step per cluster: a huge file on a volume of small clusters is a long walk, which a stop ends.
            if (ctx.g_recoverState.load() == WORKER_STOP) {
                out->Clear();
                return FAIL;
            }
            out->Append(first, count);
        }
    } catch (const std::bad_alloc&) {
        out->Clear();
        return FAIL;
    }
    return cursor.Exhausted() ? FAIL : 0;
}

uint64_t ReadRecordWindow(ScanContext& ctx, std::span<uint8_t> destination, const FileRecord& record) {
    RawGeometry g;
    if (destination.data() == nullptr || destination.size() < record.size || GeometryOf(ctx, record, &g) != 0)
        return FAIL;
    uint64_t at = 0;
    const ByteSink sink = [&](const uint8_t* d, size_t n) {
        if (n > destination.size() - at) return false;
        std::memcpy(destination.data() + at, d, n);
        at += n;
        return true;
    };
    uint64_t delivered = 0;
    const CopyResult r = CopyFoundFile(ctx, g, record, sink, &delivered);
    if (r.code == RAW_NO_LIST || r.code == RAW_NO_BUFFER) return FAIL;
    return r.code;
}

WriteOutcome WriteRawRangeFile(ScanContext& ctx, OutputFile& out, const FileRecord& record, uint64_t* written,
                               uint64_t* code) {
    uint64_t ignored = 0, delivered = 0;
    if (!code) code = &ignored;
    if (written) *written = 0;
    *code = RAW_BAD_RECORD;
    if (!out.IsOpen()) return WriteOutcome::FAILED;
    RawGeometry g;
    if ((*code = GeometryOf(ctx, record, &g)) != 0) return WriteOutcome::FAILED;
    if (!out.Rewind()) {
        *code = RAW_REWIND_FAILED;
        return WriteOutcome::FAILED;
    }
    const CopyResult r = CopyFoundFile(
        ctx, g, record, [&out](const uint8_t* d, size_t n) { return out.Write(d, n); }, &delivered);
    if (written) *written = delivered;
    *code = r.code;
    return r.outcome;
}

uint64_t RecoverRecordToFile(ScanContext& ctx, OutputFile& out, const FileRecord& record) {
    uint64_t code = 0;
    WriteRawRangeFile(ctx, out, record, nullptr, &code);
    return code;
}
