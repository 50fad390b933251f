#include "engine/fat/file_data.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "engine/conversions.h"
#include "engine/exfat/entry_set.h"
#include "engine/fat/chain_reader.h"
#include "engine/fat/fat_table.h"
#include "engine/layout/boot_sector.h"
#include "engine/sector_input.h"
#include "engine/sector_runs.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t MAX_SECTOR_BYTES = 1u << 16;
const uint64_t FAILED = ~uint64_t(0);
// A file below an orphan folder of an older volume (FAT_OLD_VOLUME_ENTRY).
constexpr const char* OLD_VOLUME_CAUSE =
    "(its folder belongs to an older volume, formatted over with another cluster size: its clusters cannot be "
    "read in this volume's geometry; Unformat reads the old volume)";

// One file of the current volume and the volume's geometry, as every writer and reader needs them: set up in two
// steps (Check, then Geometry once the size is known to be worth copying); the steps that walk, test and read the
// file's clusters follow as functions of their own.
struct FileJob {
    const ScanContext& ctx;
    const FileRecord& record;
    bool exfat;
    int slot = -1;
    uint64_t units = 0;
    uint64_t bps = 0;
    uint64_t spc = 0;
    uint64_t clusterBytes = 0;
    uint64_t clusters = 0;
    // The volume's allocation map as it is now, for a file that is held against it; null or unknown otherwise.
    std::shared_ptr<const InUseMap> inUse;

    FileJob(const ScanContext& c, const FileRecord& r, bool ex) : ctx(c), record(r), exfat(ex) {}

    // The checks of every writer and reader before the size is looked at.
    bool Check() {
        if (record.deviceIndex == 0 || record.deviceIndex != ctx.g_deviceIndex || ctx.g_unitCount.load() == 0)
            return false;
        units = LoadedUnitCount(ctx);
        if (units == 0 || record.kind != KIND_FILE || record.start < 2 || record.start >= units) return false;
        slot = record.deviceIndex - 1;
        return true;
    }

    // Geometry once the size is known to be worth copying.
    bool Geometry() {
        const SlotView v = ViewSlot(ctx, slot);
        if (!v.Complete()) return false;
        bps = v.device->BytesPerSector();
        spc = exfat ? ExfatSectorsPerCluster(v.boot) : v.boot[BPB_SECTORS_PER_CLUSTER];
        // The boot sector's sector size must be the device's (the cluster sizes below check it).
        clusterBytes = exfat ? ExfatClusterBytes(ctx, slot) : Fat32ClusterBytes(ctx, slot);
        if (bps == 0 || spc == 0 || clusterBytes != bps * spc) return false;
        clusters = record.size / clusterBytes + (record.size % clusterBytes != 0);
        if (TestedAgainstInUseMap(ctx, record)) inUse = InUseMapOfSlot(ctx, slot);
        // A file can be no larger than the volume's data clusters (2 .. units - 1); a larger size is damage.
        return clusters <= units - 2;
    }

    bool Deleted() const { return record.state != STATE_LIVE; }
    // The scanned FAT's entry of cluster c.
    uint64_t Entry(uint64_t c) const { return ctx.g_allocTable->fat[c]; }
    // The device sector of cluster c; INVALID_LBA for clusters 0 and 1.
    uint64_t ClusterLba(uint64_t c) const {
        return exfat ? ExfatClusterToLba(ctx, slot, c) : Fat32ClusterToLba(ctx, slot, c);
    }
    // An exFAT file whose stream says its clusters follow one another (NoFatChain): read as one run rightly.
    bool Contiguous() const {
        return exfat && (record.attributes & (EXFAT_FLAG_ALLOCATION_POSSIBLE | EXFAT_FLAG_NO_FAT_CHAIN)) ==
                            (EXFAT_FLAG_ALLOCATION_POSSIBLE | EXFAT_FLAG_NO_FAT_CHAIN);
    }
    // Deleted FAT32 files: the first cluster to read when no candidate is chosen, and the candidates.
    bool HasCandidates() const { return !exfat && Deleted() && record.start < CANDIDATE_STEP; }
};

// --- what the volume holds now ---

// How many of the n clusters from c the volume holds in use now, or, for a deleted exFAT file, another deleted
// file written later claims (AllocTable::deletedExtents): it wrote over them, though they are free again. Where
// an exFAT volume's map cannot be read (its allocation bitmap gone), the clusters of the live files and folders
// the walk went through (AllocTable::liveRuns) are in use all the same: a deleted file's cluster one of them holds
// holds that file's bytes now. In a FAT volume an unformat rebuilt, whose old FAT is gone (or a new one stands in its
// place), a deleted file's cluster at which an old entry that was in use or an old folder starts
// (AllocTable::knownStarts) holds that file's or folder's bytes; its own first cluster does not, where the file is
// such an entry itself (AllocTable::entriesInUse: listed deleted only because its folder was found as an orphan).
uint64_t ClustersTaken(const FileJob& job, uint64_t c, uint64_t n) {
    const AllocTable& table = *job.ctx.g_allocTable;
    const bool claims = job.exfat && job.Deleted() && table.deletedExtentsKnown && job.inUse;
    const uint64_t written = claims ? WrittenTime(job.record) : 0;
    const uint64_t ownLast = job.record.start + job.clusters - 1;
    const bool liveOwners = job.exfat && job.Deleted() && job.inUse && !job.inUse->Known() && table.liveRunsKnown;
    const std::vector<uint32_t>& known = table.knownStarts;
    const bool oldStarts = !job.exfat && job.Deleted() && job.ctx.g_scanMode == SCAN_MODE_UNFORMAT && !known.empty();
    const bool inUseEntry = oldStarts && std::binary_search(table.entriesInUse.begin(), table.entriesInUse.end(),
                                                            std::tuple(uint32_t(job.record.start), job.record.size,
                                                                       TimeOrder(job.record.modifyTime)));
    uint64_t taken = 0;
    for (uint64_t i = 0; (job.inUse || oldStarts) && i < n; ++i) {
        const uint64_t x = c + i;
        const uint64_t lba = job.inUse ? job.ClusterLba(x) : INVALID_LBA;
        taken += (lba != INVALID_LBA && job.inUse->InUse(lba * job.bps, job.clusterBytes)) ||
                 (liveOwners && LiveRunOf(table, x) != nullptr) ||
                 (written && ClaimedByLaterExtent(table, x, job.record.start, ownLast, written)) ||
                 (oldStarts && !(inUseEntry && x == job.record.start) &&
                  std::binary_search(known.begin(), known.end(), uint32_t(x)));
    }
    return taken;
}

// A first-cluster candidate is tried only where both the scanned FAT and the volume now leave it free.
bool FreeCandidate(const FileJob& job, uint64_t c) {
    return job.Entry(c) == 0 && ClustersTaken(job, c, 1) == 0;
}

// --- where the file's clusters lie ---

// The first cluster after c whose FAT entry pred takes; FAILED when none.
template <class Pred>
uint64_t FirstAfter(const FileJob& job, uint64_t c, Pred&& pred) {
    for (uint64_t n = c + 1; n < job.units; ++n)
        if (pred(job.Entry(n))) return n;
    return FAILED;
}

// A volume rebuilt without its FAT has every file read as one run from its first cluster, since nothing tells
// the order of its clusters. A fragmented file's run goes on into whatever follows its first piece: when that
// run, read from first, would take a cluster the rebuild knows to belong to another file or folder (another
// entry's first cluster, a directory the sweep found), the first such cluster; FAILED otherwise. The file's
// own first cluster is not counted: the same file may be listed twice (a folder grafted, an orphan "Dir %u").
uint64_t ForeignCluster(const FileJob& job, uint64_t first) {
    const AllocTable& table = *job.ctx.g_allocTable;
    if (!table.fatUnknown || job.Contiguous() || first >= job.units) return FAILED;
    const std::vector<uint32_t>& known = table.knownStarts;
    const auto it = std::upper_bound(known.begin(), known.end(), first);
    return it != known.end() && *it - first < job.clusters ? *it : FAILED;
}

// The cluster that holds the file's data after cluster c.
uint64_t NextFileCluster(const FileJob& job, uint64_t c) {
    const ScanContext& ctx = job.ctx;
    const uint64_t units = job.units;
    auto isFree = [](uint64_t v) { return v == 0; };
    if (job.Contiguous()) return c + 1 < units ? c + 1 : FAILED;
    if (job.Deleted()) {
        // A deleted exFAT file passes over clusters that link on inside some chain; a deleted FAT32 file
        // takes the next free cluster.
        if (job.exfat) return FirstAfter(job, c, [&](uint64_t v) { return v < 2 || v >= units; });
        return FirstAfter(job, c, isFree);
    }
    // A live chain that ends before the size is covered (a failed step, an entry below 2, at or past the
    // table's end, reserved, bad or end of chain) fails the file: a tail guessed from free clusters would be
    // reported as the file. Clusters 0 and 1 lie in the FAT area and are never read as data.
    const uint64_t v = NextCluster(ctx, job.slot, 0, c);
    // In a table the unformat rebuilt, 0 is also "unknown": the new format overwrote that FAT sector (or no
    // old FAT was found); so in the empty FAT that stands in for a lost volume's. A live file then most likely
    // goes on in the following cluster; the next free one could be any file's.
    if (v == 0 && !job.exfat && (ctx.g_scanMode == SCAN_MODE_UNFORMAT || ctx.g_allocTable->fatUnknown))
        return c + 1 < units ? c + 1 : FAILED;
    if (v == CLUSTER_FAILED || v < 2 || v >= units) return FAILED;
    return v;
}

// A deleted file's data read on from cluster last to cluster next steps over the clusters between, which are
// in use: right where their owner was there when the file was last written (it could not have them then), wrong
// where their live owner came to be after that, or where no live file or folder holds them (a FAT32 cluster
// not marked bad): they were free then, so the file held them, and other data stands there now. How many of
// the file's clusters (at most left) were taken so; 0 when the owners or the file's time are not known.
uint64_t SteppedOverTaken(const FileJob& job, uint64_t last, uint64_t next, uint64_t left) {
    if (!job.Deleted() || job.Contiguous() || next == FAILED || next <= last + 1) return 0;
    const AllocTable& table = *job.ctx.g_allocTable;
    const uint64_t written = TimeOrder(job.record.modifyTime);
    if (!table.liveRunsKnown || written == 0) return 0;
    uint64_t taken = 0;
    for (uint64_t x = last + 1; x < next && taken < left;) {
        if (const AllocTable::LiveRun* run = LiveRunOf(table, x)) {
            const uint64_t end = std::min<uint64_t>(uint64_t(run->last) + 1, next);
            if (run->born > written) taken += end - x;
            x = end;
            continue;
        }
        // exFAT: a link of a deleted file's chain left in the FAT, or the volume's own bitmap and up-case
        // table, whose clusters no folder lists.
        if (!job.exfat && job.Entry(x) != FAT32_BAD_CLUSTER) ++taken;
        ++x;
    }
    return std::min(taken, left);
}

// --- reading ---

// Device::NextData's answer at at, through holes: a stretch asked about again costs the device nothing.
Device::Extent NextDataThrough(DeviceHoles& holes, uint64_t at) {
    const uint64_t start = holes.HoleEnd(at);
    return {start, std::max(start, holes.DataEnd(start))};
}

// Reads the file's clusters k .. k + n - 1, which lie one after the other from cluster c, into buffer: whole
// clusters, the file's last one only as far as the sector that holds its last byte. Every sector must lie
// inside the partition, after its boot sector; clusters 0 and 1 map nowhere.
// why, when given, receives the cause of a failure. With holes (the source device's), the stretches that lie in
// holes of an image file (never written, they read as zeros) are set to zeros instead of read.
bool ReadRun(const FileJob& job, uint64_t c, uint64_t k, uint64_t n, uint8_t* buffer, uint64_t* bytes,
             std::string* why = nullptr, DeviceHoles* holes = nullptr) {
    const uint64_t bps = job.bps;
    *bytes = std::min(n * job.clusterBytes, job.record.size - k * job.clusterBytes);
    const uint64_t sectors = (*bytes + bps - 1) / bps;
    const SlotView v = ViewSlot(job.ctx, job.slot);
    const uint64_t lba = job.ClusterLba(c);
    uint64_t partEnd, position;
    uint32_t got = 0;
    if (lba == INVALID_LBA || !CheckedAdd(v.partition->firstSector, v.partition->sectorCount, &partEnd) ||
        lba <= v.partition->firstSector || lba >= partEnd || sectors > partEnd - lba ||
        !CheckedMul(lba, bps, &position)) {
        if (why) *why = "(cluster " + std::to_string(c) + " lies outside the volume)";
        return false;
    }
    const Device* device = v.device->handle.get();
    if (holes && device && position <= device->Size() && sectors * bps <= device->Size() - position) {
        bool read = true;
        for (uint64_t s = 0; s < sectors && read;) {
            const uint64_t at = position + s * bps;
            const Device::Extent x = NextDataThrough(*holes, at);
            const uint64_t hole = std::min((std::max(x.start, at) - at) / bps, sectors - s);
            std::memset(buffer + s * bps, 0, hole * bps);
            s += hole;
            if (s == sectors) break;
            // The data up to the sector that holds its last byte, at least one sector.
            const uint64_t e =
                std::clamp<uint64_t>(x.end > at ? (x.end - position + bps - 1) / bps : 0, s + 1, sectors);
            read = ReadDeviceSectors(buffer + s * bps, uint32_t((e - s) * bps), &got, position + s * bps, *v.device);
            s = e;
        }
        if (read) return true;
    } else if (SeekDevice(*v.device, position) != SEEK_FAILED &&
               ReadDeviceSectors(buffer, uint32_t(sectors * bps), &got, position, *v.device)) {
        return true;
    }
    if (why) {
        // The failure path only: find the first sector of the run that cannot be read, for the result row.
        uint64_t bad = lba;
        for (uint64_t i = 0; i < sectors; ++i, ++bad)
            if (!ReadDeviceSectors(buffer, uint32_t(bps), &got, (lba + i) * bps, *v.device)) break;
        *why = UnreadableSectorCause(*v.device, bad);
    }
    return false;
}

// The target's free bytes, to be compared with need (a file's size and the margin).
std::optional<uint64_t> FreeBytes(const FileDataHooks& hooks, const OutputDir& folder, uint64_t need) {
    return hooks.freeSpace ? hooks.freeSpace(folder) : folder.FreeBytesFor(need);
}

// Clusters that follow one another on disk are read together, up to this much at a time.
constexpr uint64_t RUN_BYTES = 1 << 20;

enum class RunEnd { DONE, BROKEN, FOREIGN, ABORTED };

// The most clusters of the file one run read takes, and a buffer that holds them; false when it cannot be had.
uint64_t RunClusters(const FileJob& job) {
    return std::max<uint64_t>(1, std::min(job.clusters, RUN_BYTES / job.clusterBytes));
}

// The buffer of a copy's run reads. It is left unfilled (ReadRun sets every byte a run hands on), and one of up to
// RUN_BYTES is kept by the thread from one file to the next: a fresh buffer for each file cost the zeroing of its
// pages, more than reading a small file. A copy made while the kept one is in use (a nested one) has its own.
class RunBuffer {
  public:
    RunBuffer() = default;
    RunBuffer(const RunBuffer&) = delete;
    RunBuffer& operator=(const RunBuffer&) = delete;
    ~RunBuffer() {
        if (kept_) t_kept.busy = false;
    }
    // False when bytes cannot be had.
    bool Size(uint64_t bytes) {
        if (bytes <= RUN_BYTES && !kept_ && !t_kept.busy) {
            if (!t_kept.bytes) t_kept.bytes.reset(new (std::nothrow) uint8_t[RUN_BYTES]);
            if (t_kept.bytes) {
                t_kept.busy = kept_ = true;
                data_ = t_kept.bytes.get();
                return true;
            }
        }
        own_.reset(new (std::nothrow) uint8_t[bytes]);
        data_ = own_.get();
        return data_ != nullptr;
    }
    uint8_t* get() const { return data_; }

  private:
    struct Kept {
        std::unique_ptr<uint8_t[]> bytes;
        bool busy = false;
    };
    static thread_local Kept t_kept;
    std::unique_ptr<uint8_t[]> own_;
    uint8_t* data_ = nullptr;
    bool kept_ = false;
};
thread_local RunBuffer::Kept RunBuffer::t_kept;

bool SizeRunBuffer(const FileJob& job, uint64_t maxRun, RunBuffer& buffer) {
    return buffer.Size(maxRun * job.clusterBytes);
}

// Walks the file's clusters from first in runs of physically consecutive clusters (at most maxRun each), calling
// fn(cluster, k, n) for the run of the file's clusters k .. k + n - 1 that starts at cluster. BROKEN when the
// chain cannot be continued (after the cluster in *brokenAt, when given), FOREIGN when it would go on into a
// cluster of another file (ForeignCluster, in *brokenAt), ABORTED when fn says false. *stepped, when
// given, adds the clusters of the file that a deleted file's chain stepped over wrongly (SteppedOverTaken).
template <class Fn>
RunEnd ForEachRun(const FileJob& job, uint64_t first, uint64_t maxRun, Fn&& fn, uint64_t* brokenAt = nullptr,
                  uint64_t* stepped = nullptr) {
    const uint64_t foreign = ForeignCluster(job, first);
    uint64_t c = first;
    for (uint64_t k = 0; k < job.clusters;) {
        uint64_t n = 1, last = c, next = FAILED;
        while (k + n < job.clusters) {
            next = NextFileCluster(job, last);
            if (next == foreign) break;
            if (next != last + 1 || n == maxRun) break;
            last = next;
            next = FAILED;
            ++n;
        }
        if (!fn(c, k, n)) return RunEnd::ABORTED;
        k += n;
        if (k < job.clusters && next == foreign && foreign != FAILED) {
            if (brokenAt) *brokenAt = foreign;
            return RunEnd::FOREIGN;
        }
        if (k < job.clusters && next == FAILED) {
            if (brokenAt) *brokenAt = last;
            return RunEnd::BROKEN;
        }
        if (stepped && k < job.clusters) *stepped += SteppedOverTaken(job, last, next, job.clusters - k);
        c = next;
    }
    return RunEnd::DONE;
}

// Holes of the source shorter than this are written as zeros: passing over them would cost more than writing.
constexpr uint64_t SMALLEST_HOLE_KEPT = 64 << 10;

// Whether the n bytes at p are all zeros.
bool AllZeros(const uint8_t* p, uint64_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Writes the bytes of a run, read from device at position, into target at its write position. A stretch the
// device holds no data for (a hole of an image file, read as zeros) that did read as zeros is passed over with
// OutputFile::Skip instead of written, so the copy keeps the image's holes and its zeros cost no writing; the
// caller ends the file at its write position once the copy is done. *skipped is set when anything was passed over.
bool WriteRunKeepingHoles(DeviceHoles& holes, uint64_t position, const uint8_t* data, uint64_t bytes,
                          OutputFile& target, bool* skipped) {
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t at = position + done, left = bytes - done;
        const Device::Extent x = NextDataThrough(holes, at);
        uint64_t zeros = x.start > at ? std::min(x.start - at, left) : 0;
        uint64_t stretch = x.end > at + zeros ? std::min(x.end - (at + zeros), left - zeros) : left - zeros;
        if (zeros < SMALLEST_HOLE_KEPT || !AllZeros(data + done, zeros)) {
            stretch += zeros;
            zeros = 0;
        }
        if (zeros != 0) {
            if (!target.Skip(zeros)) return false;
            *skipped = true;
        }
        if (stretch != 0 && !target.Write(data + done + zeros, stretch)) return false;
        done += zeros + stretch;
    }
    return true;
}

// One copy of the file's clusters from first on into target.
WriteOutcome CopyOnce(ScanContext& ctx, const FileJob& job, uint64_t first, OutputFile& target, const OutputDir& folder,
                      const FileDataHooks& hooks) {
    if (!target.IsOpen() || !target.Rewind()) return WriteOutcome::FAILED;
    const std::optional<uint64_t> free = FreeBytes(hooks, folder, job.record.size + FREE_SPACE_MARGIN);
    if (!free) return WriteOutcome::FAILED;
    if (*free < job.record.size + FREE_SPACE_MARGIN) {
        const std::string why =
            "(the target has " + std::to_string(*free) + " bytes free, less than the file's size and 10 MiB)";
        // The target counts as full: the recovery walk ends at this file with the warning, once. A target that
        // fills slowly (its free space stuck a few KiB above the margin) would otherwise refuse every later file
        // on its own, each with a warning of its own.
        target.NoteNoRoom(why);
        return WriteOutcome::FAILED;
    }
    const uint64_t maxRun = RunClusters(job);
    RunBuffer buffer;
    if (!SizeRunBuffer(job, maxRun, buffer)) return WriteOutcome::FAILED;
    WriteOutcome outcome = WriteOutcome::COMPLETE;
    uint64_t brokenAt = 0, taken = 0, stepped = 0;
    // The holes of an image file are kept as holes only in a target that holds nothing yet (a new or emptied
    // file): elsewhere what stood there before would show through.
    const DeviceRecord* source = ViewSlot(job.ctx, job.slot).device;
    const std::shared_ptr<const Device> device = source ? source->handle : nullptr;
    const bool keepHoles = device && target.Length() == 0;
    static const DeviceRecord NO_DEVICE;
    DeviceHoles holes(source ? *source : NO_DEVICE);  // asked by the read and the write of each run: the device once
    bool skipped = false;
    const RunEnd end = ForEachRun(
        job, first, maxRun,
        [&](uint64_t c, uint64_t k, uint64_t n) {
            uint64_t bytes;
            std::string why;
            taken += ClustersTaken(job, c, n);
            if (!ctx.KeepRecovering()) {
                outcome = WriteOutcome::STOPPED;
            } else if (!ReadRun(job, c, k, n, buffer.get(), &bytes, &why, keepHoles ? &holes : nullptr)) {
                target.NoteFailure(why);
                outcome = WriteOutcome::FAILED;
            } else if (keepHoles ? !WriteRunKeepingHoles(holes, job.ClusterLba(c) * job.bps, buffer.get(), bytes,
                                                         target, &skipped)
                                 : !target.Write(buffer.get(), bytes)) {  // the target notes its own cause
                outcome = WriteOutcome::FAILED;
            }
            return outcome == WriteOutcome::COMPLETE;
        },
        &brokenAt, &stepped);
    // A copy that ends in a hole passed over is made whole up to there (a partial copy keeps what it read).
    if (skipped && !target.EndAtPosition() && outcome == WriteOutcome::COMPLETE) outcome = WriteOutcome::FAILED;
    taken = std::min(taken + stepped, job.clusters);
    if (end == RunEnd::DONE && outcome == WriteOutcome::COMPLETE && taken != 0) {
        target.NoteFailure("(" + OverwrittenCause(taken, job.clusters) + ")");
        return WriteOutcome::OVERWRITTEN;
    }
    if (end == RunEnd::FOREIGN) {
        // The clusters before it are kept aside as the partial copy; the rest of the file lies elsewhere.
        target.NoteFailure("(read as one run from its first cluster it runs into cluster " + std::to_string(brokenAt) +
                           " of another file or folder: the lost volume's FAT, which held the order of its "
                           "clusters, was not found)");
        return WriteOutcome::FAILED;
    }
    if (end != RunEnd::BROKEN) return outcome;
    target.NoteFailure(
        job.Deleted()
            ? "(no free cluster follows cluster " + std::to_string(brokenAt) + " to hold the rest of the deleted file)"
            : "(the cluster chain ends at cluster " + std::to_string(brokenAt) + " before the file's size is covered)");
    return WriteOutcome::FAILED;
}

// The first sector at a candidate's start (a cluster number; a device sector for a record found by content) into
// sector. False when it lies outside the volume or cannot be read.
bool ReadCandidateHead(const ScanContext& ctx, const FileRecord& record, bool startIsCluster,
                       std::vector<uint8_t>* sector) {
    const int slot = record.deviceIndex - 1;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return false;
    uint64_t lba = record.start;
    if (startIsCluster) {
        const uint8_t fs = v.FsType();
        if (fs == FS_EXFAT) {
            lba = ExfatClusterToLba(ctx, slot, record.start);
        } else if (IsFatType(fs)) {
            lba = Fat32ClusterToLba(ctx, slot, record.start);
        } else {
            return false;  // no clusters to map
        }
        const PartitionEntry& p = *v.partition;
        if (lba == INVALID_LBA || lba < p.firstSector || (p.sectorCount != 0 && lba - p.firstSector >= p.sectorCount))
            return false;
    }
    const uint32_t bps = v.device->BytesPerSector();
    uint64_t position;
    uint32_t got = 0;
    if (bps == 0 || bps > MAX_SECTOR_BYTES || !CheckedMul(lba, bps, &position)) return false;
    sector->assign(bps, 0);
    return SeekDevice(*v.device, position) != SEEK_FAILED &&
           ReadDeviceSectors(sector->data(), bps, &got, position, *v.device) && got == bps;
}

// Whether the file's first bytes (at most a sector) read as text: no NUL and no control character but the ones
// text files hold (tab, line and page breaks, the DOS end-of-file mark and escape). Text saved as UTF-16 starts
// with its byte-order mark and is NUL-filled from there. A free cluster of zeros, or of another file's binary
// data, is not text.
bool HoldsText(std::span<const uint8_t> head) {
    if (head.size() >= 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF)))
        return std::any_of(head.begin() + 2, head.end(), [](uint8_t b) { return b != 0; });
    for (uint8_t b : head)
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\v' && b != '\f' && b != '\r' && b != 0x1A && b != 0x1B)
            return false;
    return !head.empty();
}

// Whether a deleted FAT32 file's recorded first cluster, free now, holds nothing but zeros as far as the file
// reaches into it: a freed cluster that was cleared, or never written; not the file's data.
bool RecordedClusterOfZeros(const FileJob& job) {
    if (!FreeCandidate(job, job.record.start)) return false;
    std::vector<uint8_t> cluster;
    uint64_t bytes = 0;
    try {
        cluster.resize(job.clusterBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A cluster that cannot be read is not known to be zeros: the copy says why it fails.
    return ReadRun(job, job.record.start, 0, 1, cluster.data(), &bytes) &&
           std::all_of(cluster.begin(), cluster.begin() + bytes, [](uint8_t b) { return b == 0; });
}

// The first cluster a deleted FAT32 file is read from when only one copy is made: the first free candidate that
// content recognition takes for the file's type, else the recorded cluster. A candidate other than the recorded
// cluster is a guess, another file's data as likely as this one's: it is never read on its content alone.
uint64_t ReaderFirstCluster(const ScanContext& ctx, const FileJob& job, const FileDataHooks& hooks) {
    if (!job.HasCandidates()) return job.record.start;
    for (uint64_t cand = job.record.start; cand < job.units; cand += CANDIDATE_STEP) {
        if (!FreeCandidate(job, cand)) continue;
        FileRecord probe = job.record;
        probe.start = cand;
        if (CandidateMatchesType(ctx, probe, hooks.detector)) return cand;
    }
    return job.record.start;
}

// The file's device sectors, from cluster c on along the chain the readers read, into list: every sector of the
// file, or none.
bool ListSectorsFrom(const FileJob& job, uint64_t c, SectorRuns* list) {
    const SlotView v = ViewSlot(job.ctx, job.slot);
    const uint64_t partEnd = v.partition->firstSector + v.partition->sectorCount;
    const uint64_t foreign = ForeignCluster(job, c);
    list->Clear();
    const uint64_t entries = (job.record.size + job.bps - 1) / job.bps;
    try {
        for (uint64_t filled = 0; filled < entries;) {
            const uint64_t lba = job.ClusterLba(c);
            if (lba == INVALID_LBA || lba >= partEnd || job.spc > partEnd - lba) break;
            const uint64_t n = std::min(job.spc, entries - filled);
            list->Append(lba, n);
            filled += n;
            if (filled == entries) return true;
            if ((c = NextFileCluster(job, c)) == FAILED || c == foreign) break;
        }
    } catch (const std::bad_alloc&) {
    }
    list->Clear();
    return false;
}

// The file's bytes, from cluster c on, into out, which holds the file's size. The runs are read straight into out;
// only a last cluster that ends inside a sector goes through a buffer.
bool ReadBytesFrom(const FileJob& job, uint64_t c, uint8_t* out) {
    std::vector<uint8_t> tail;
    const uint64_t maxRun = std::max<uint64_t>(1, RUN_BYTES / job.clusterBytes);
    const RunEnd end = ForEachRun(job, c, maxRun, [&](uint64_t first, uint64_t k, uint64_t n) {
        uint64_t bytes = std::min(n * job.clusterBytes, job.record.size - k * job.clusterBytes);
        uint8_t* place = out + k * job.clusterBytes;
        if (bytes % job.bps == 0) return ReadRun(job, first, k, n, place, &bytes);
        tail.resize((bytes + job.bps - 1) / job.bps * job.bps);
        if (!ReadRun(job, first, k, n, tail.data(), &bytes)) return false;
        std::memcpy(place, tail.data(), bytes);
        return true;
    });
    return end == RunEnd::DONE;
}

// A deleted FAT32 file's further candidate cand (the k-th), once the target holds the first one whole: copied
// into a new file "Candidate(k)" + name beside it. Its outcome is its own: the copy in the target is whole whatever
// becomes of it. A name that exists already, or any other creation failure, skips the candidate (FAILED).
WriteOutcome WriteFurtherCandidate(ScanContext& ctx, const FileJob& job, uint64_t k, uint64_t cand,
                                   const OutputDir& folder, const FileDataHooks& hooks) {
    const std::string name = "Candidate(" + std::to_string(k) + ")" + job.record.name;
    OutputFile extra = folder.CreateNew(name);
    if (!extra.IsOpen()) {
        if (extra.NoRoom() && hooks.candidateNoRoom) hooks.candidateNoRoom();
        return WriteOutcome::FAILED;
    }
    WriteOutcome outcome = CopyOnce(ctx, job, cand, extra, folder, hooks);
    if (!extra.Close() && outcome == WriteOutcome::COMPLETE) outcome = WriteOutcome::FAILED;
    if (extra.NoRoom() && hooks.candidateNoRoom) hooks.candidateNoRoom();
    // The folder holds what the caller counts: a candidate that did not come back whole (read from clusters
    // other files hold now, unreadable, stopped) is removed.
    if (outcome != WriteOutcome::COMPLETE)
        folder.RemoveFile(name);
    else if (hooks.candidateWritten)
        hooks.candidateWritten(name);
    return outcome;
}

}  // namespace

int CandidateMatchesType(const ScanContext& ctx, const FileRecord& record, const FileTypeDetector& detector) {
    if (record.deviceIndex == 0 || record.deviceIndex > SLOT_COUNT) return 0;
    // A record found by content starts at a device sector, which needs the current drive to be read.
    const bool startIsCluster = record.state != STATE_FOUND_BY_TYPE;
    if (!startIsCluster && !ctx.g_currentDrive) return 0;
    const uint64_t extension = GetLowerExtension(record.name);
    if (detector.isTextLike && detector.isTextLike(extension)) {
        // A type without a signature is told by its first bytes alone: a text-like file's candidate must hold
        // text, or every free cluster of zeros at its candidate numbers would come back as a copy of it.
        std::vector<uint8_t> sector;
        if (!ReadCandidateHead(ctx, record, startIsCluster, &sector)) return 0;
        return HoldsText(std::span<const uint8_t>(sector).first(std::min<uint64_t>(record.size, sector.size()))) ? 1
                                                                                                                 : 0;
    }
    if (!detector.detect) return 0;
    uint64_t detectedSize = record.size;  // stays when the content's size cannot be told
    const uint64_t type = detector.detect(ctx, record.deviceIndex - 1, record.start, startIsCluster, extension,
                                          record.size, &detectedSize);
    if (type == FAILED) return 0;
    return (type & 0xFFFFFF) == (extension & 0xFFFFFF) && detectedSize == record.size ? 1 : 0;
}

WriteOutcome RecoverFatFamilyFile(ScanContext& ctx, OutputFile& target, const OutputDir& folder,
                                  const FileRecord& record, const FileDataHooks& hooks, bool exfat) {
    FileJob job(ctx, record, exfat);
    if (!job.Check() || !target.IsOpen()) return WriteOutcome::FAILED;
    if (record.attributes & FAT_OLD_VOLUME_ENTRY) {
        target.NoteFailure(OLD_VOLUME_CAUSE);
        return WriteOutcome::FAILED;
    }
    if (record.size == 0) return WriteOutcome::COMPLETE;
    if (!job.Geometry()) return WriteOutcome::FAILED;
    if (!job.HasCandidates()) return CopyOnce(ctx, job, record.start, target, folder, hooks);

    bool chosen = false;
    for (uint64_t k = 0, cand = record.start; cand < job.units; ++k, cand += CANDIDATE_STEP) {
        // Once the file is whole in the target, a stop only ends the further candidates.
        if (!ctx.KeepRecovering()) return chosen ? WriteOutcome::COMPLETE : WriteOutcome::STOPPED;
        if (!FreeCandidate(job, cand)) continue;
        FileRecord probe = record;
        probe.start = cand;
        if (!CandidateMatchesType(ctx, probe, hooks.detector)) continue;
        if (!chosen) {
            const WriteOutcome outcome = CopyOnce(ctx, job, cand, target, folder, hooks);
            if (outcome != WriteOutcome::COMPLETE) return outcome;
            chosen = true;
            continue;
        }
        if (WriteFurtherCandidate(ctx, job, k, cand, folder, hooks) == WriteOutcome::STOPPED) break;
    }
    if (chosen) return WriteOutcome::COMPLETE;
    // Without a candidate recognition takes, only the recorded cluster is read: in use now, the copy is
    // overwritten (CopyOnce says so); free but holding nothing but zeros, the file's data is not there.
    if (RecordedClusterOfZeros(job)) {
        target.NoteFailure("(its first cluster, " + std::to_string(record.start) +
                           ", holds nothing but zeros: the deleted file's data is no longer there)");
        return WriteOutcome::FAILED;
    }
    return CopyOnce(ctx, job, record.start, target, folder, hooks);
}

uint64_t ReadFatFamilyFile(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                           const FileDataHooks& hooks, bool exfat) {
    FileJob job(ctx, record, exfat);
    if (!job.Check() || !out || (record.attributes & FAT_OLD_VOLUME_ENTRY)) return FAILED;
    if (record.size == 0) return 0;
    if (!job.Geometry()) return FAILED;
    const uint64_t c = ReaderFirstCluster(ctx, job, hooks);
    // As the recovery: a recorded cluster of zeros is not the file.
    if (job.HasCandidates() && c == record.start && RecordedClusterOfZeros(job)) {
        if (mode == READ_SECTOR_LIST) static_cast<SectorRuns*>(out)->Clear();
        return FAILED;
    }
    if (mode == READ_SECTOR_LIST) return ListSectorsFrom(job, c, static_cast<SectorRuns*>(out)) ? 0 : FAILED;
    return ReadBytesFrom(job, c, static_cast<uint8_t*>(out)) ? 0 : FAILED;
}

uint64_t FatFamilyMostCopies(const ScanContext& ctx, const FileRecord& record, bool exfat) {
    FileJob job(ctx, record, exfat);
    if (!job.Check() || !job.HasCandidates()) return 1;
    // The candidates RecoverFatFamilyFile steps through: start, start + CANDIDATE_STEP, ... below units.
    return (job.units - record.start - 1) / CANDIDATE_STEP + 1;
}

uint64_t FatFamilyClustersTaken(const ScanContext& ctx, const FileRecord& record, const FileDataHooks& hooks,
                                bool exfat, uint64_t* clusters) {
    if (clusters) *clusters = 0;
    FileJob job(ctx, record, exfat);
    if (!job.Check() || (record.attributes & FAT_OLD_VOLUME_ENTRY) || record.size == 0 || !job.Geometry()) return 0;
    if (clusters) *clusters = job.clusters;
    const uint64_t first = ReaderFirstCluster(ctx, job, hooks);
    uint64_t taken = 0, stepped = 0, read = 0, placed = 0;
    // Clusters a deleted chain stepped over that the file held move the clusters read after them on in the file
    // (as WriteFatFamilyFreeClusters places them): those the file's end cuts off were not the file's, and steps
    // among them are not counted. The file's places up to where the walk ended are read or stepped over.
    ForEachRun(
        job, first, std::max<uint64_t>(1, RUN_BYTES / job.clusterBytes),
        [&](uint64_t c, uint64_t k, uint64_t n) {
            const uint64_t place = k + stepped;
            read = k + n;
            if (place >= job.clusters) return true;
            const uint64_t inside = std::min(n, job.clusters - place);
            taken += ClustersTaken(job, c, inside);
            placed += inside;
            return true;
        },
        nullptr, &stepped);
    return std::min(taken + std::min(job.clusters, read + stepped) - placed, job.clusters);
}

WriteOutcome WriteFatFamilyFreeClusters(ScanContext& ctx, OutputFile& out, const FileRecord& record,
                                        const FileDataHooks& hooks, bool exfat, uint64_t* kept) {
    *kept = 0;
    FileJob job(ctx, record, exfat);
    if (!out.IsOpen() || !job.Check() || (record.attributes & FAT_OLD_VOLUME_ENTRY) || record.size == 0 ||
        !job.Geometry())
        return WriteOutcome::FAILED;
    // Free clusters that follow one another on disk and in the file are read and written together.
    const uint64_t maxRun = RunClusters(job);
    RunBuffer buffer;
    if (!SizeRunBuffer(job, maxRun, buffer)) return WriteOutcome::FAILED;
    // The clusters are read from the first cluster the writer would read, along the same chain. A cluster a
    // deleted chain stepped over that the file held (SteppedOverTaken) was the file's: the clusters read after it
    // stand that much further on in the file, and the file's end cuts them.
    WriteOutcome outcome = WriteOutcome::COMPLETE;
    uint64_t stepped = 0, end = 0;  // end: where the last free data kept ends in the file
    // Writes the n free clusters from c at the file's cluster place.
    const auto writeFree = [&](uint64_t c, uint64_t place, uint64_t n) {
        uint64_t bytes = 0;  // the file's last cluster only as far as its size
        std::string why;
        if (!ReadRun(job, c, place, n, buffer.get(), &bytes, &why)) {
            out.NoteFailure(why);
            outcome = WriteOutcome::FAILED;
            return false;
        }
        const off_t at = off_t(place * job.clusterBytes);
        *kept += bytes;
        end = std::max(end, uint64_t(at) + bytes);
        // Zeros are left as a hole, which reads the same (the file's end is set below).
        if (std::all_of(buffer.get(), buffer.get() + bytes, [](uint8_t b) { return b == 0; })) return true;
        if (::lseek(out.Descriptor(), at, SEEK_SET) != at || !out.Write(buffer.get(), bytes)) {
            outcome = WriteOutcome::FAILED;
            return false;
        }
        return true;
    };
    // A chain that breaks off, or runs into another file, keeps what stood before.
    ForEachRun(
        job, ReaderFirstCluster(ctx, job, hooks), maxRun,
        [&](uint64_t c, uint64_t k, uint64_t n) {
            const uint64_t place = k + stepped;
            if (place >= job.clusters) return true;
            if (!ctx.KeepRecovering()) {
                outcome = WriteOutcome::STOPPED;
                return false;
            }
            const uint64_t inside = std::min(n, job.clusters - place);
            // Another file's data stays a hole; the free clusters between are written run by run.
            uint64_t from = 0;
            for (uint64_t i = 0; i <= inside; ++i) {
                if (i < inside && ClustersTaken(job, c + i, 1) == 0) continue;
                if (i > from && !writeFree(c + from, place + from, i - from)) return false;
                from = i + 1;
            }
            return true;
        },
        nullptr, &stepped);
    if (outcome == WriteOutcome::COMPLETE && out.Length() < end && ::ftruncate(out.Descriptor(), off_t(end)) != 0)
        outcome = WriteOutcome::FAILED;
    return outcome;
}

bool FatFamilyEntryGuardPasses(const ScanContext& ctx, const FileRecord& record) {
    return record.deviceIndex == ctx.g_deviceIndex &&
           (ctx.g_scanMode == SCAN_MODE_UNFORMAT || ctx.g_scanMode == SCAN_MODE_DRIVE) && ctx.g_unitCount.load() != 0 &&
           ctx.g_allocTable && !ctx.g_allocTable->fat.empty();
}
