// The NTFS unformat: where the old MFT lies and what cluster size the old volume used, from FILE records found on
// the disk; or, when the records found name no $MFT, from the old backup boot sector in the partition's last
// sector.
#include <algorithm>
#include <bit>
#include <cctype>
#include <new>
#include <vector>

#include "engine/conversions.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/file_name.h"
#include "engine/sector_input.h"
#include "engine/unformat/unformat.h"
#include "engine/validators/boot_sectors.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t BLOCK_SECTORS = 2048;
constexpr uint64_t NEW_MFT_RECORDS = 23;  // the first records, which a new MFT rewrites
constexpr uint64_t NEW_MFT_GUESS = 32;    // the new MFT's records when its $MFT record cannot tell
constexpr uint64_t MIRROR_RECORDS = 4;    // $MFTMirr: the first four records
constexpr uint64_t WINDOW_SECTORS = 256;
constexpr uint64_t GROUP_SECTORS = 128;
constexpr uint64_t GROUPS_PER_BLOCK = BLOCK_SECTORS / GROUP_SECTORS;
constexpr uint64_t GROUP_ENOUGH = 32;  // records agreeing on one MFT start that end the wide search at once
constexpr uint64_t RUN_ENOUGH = 2;     // records agreeing on one MFT start that make a candidate at all
// Once a thin candidate is known, the wide search looks this much further for a denser one.
constexpr uint64_t THIN_LOOKAHEAD_SECTORS = 0x20000;
constexpr uint64_t ESTIMATE_OFFSET = 64;
constexpr uint64_t ESTIMATE_STEP = 256;
constexpr uint64_t DENSE_RECORDS = 64;
constexpr uint64_t CLUSTER_SEARCH_SECTORS = 0x5000;
constexpr uint64_t CLUSTER_VOTES = 4;  // attributes agreeing on one cluster size that end the cluster-size search
constexpr uint64_t MAX_CLUSTER_BYTES = 2u << 20;
constexpr uint64_t MAX_CANDIDATES = 64;              // distinct MFT starts or cluster sizes counted in one tally
constexpr uint64_t FIRST_USER_RECORD = 16;           // records 0-15 are the system files of every NTFS
constexpr uint64_t USER_FILE_SEARCH_RECORDS = 4096;  // how far into its own MFT a volume is looked at for them

bool IsPowerOfTwo(uint64_t v) {
    return v && !(v & (v - 1));
}

// The FILE record size of the old volume: the volume's own when it is NTFS now (a format keeps the disk's sector
// size, and with it the record size), else one of 1,024 bytes, or a whole sector on a disk of larger sectors (as
// Windows and mkntfs make them on disks of 4,096-byte sectors).
uint64_t OldRecordBytes(const SlotView& v, uint32_t bps) {
    if (v.FsType() == FS_NTFS) {
        const uint64_t own = NtfsFileRecordSize(v.boot);
        if (own == 1024 || own == 2048 || own == MAX_MFT_RECORD_BYTES) return own;
    }
    return std::clamp<uint64_t>(bps, MFT_RECORD_BYTES, MAX_MFT_RECORD_BYTES);
}

// Votes for values (MFT starts, cluster sizes), at most MAX_CANDIDATES distinct ones; the first value to reach
// the highest count wins a tie.
class Tally {
  public:
    void Vote(uint64_t value) {
        for (auto& [v, n] : counts_)
            if (v == value) {
                ++n;
                return;
            }
        if (counts_.size() < MAX_CANDIDATES) counts_.push_back({value, 1});
    }
    std::pair<uint64_t, uint64_t> Best() const {
        std::pair<uint64_t, uint64_t> best{0, 0};
        for (const auto& c : counts_)
            if (c.second > best.second) best = c;
        return best;
    }

  private:
    std::vector<std::pair<uint64_t, uint64_t>> counts_;
};

// The records of one scan range: the first one's sector (A) and the MFT starts the numbered ones imply.
struct Candidates {
    uint64_t a = 0;
    uint64_t valid = 0;
    Tally starts;
};

// A sector range [from, to).
struct SectorSpan {
    uint64_t from = 0, to = 0;
    bool Holds(uint64_t s) const { return s >= from && s < to; }
};

class NtfsRebuild {
  public:
    NtfsRebuild(ScanContext& ctx, int slot, const SlotView& v, uint64_t optionSpc)
        : ctx_(ctx),
          slot_(slot),
          v_(v),
          P_(v.partition->firstSector),
          N_(v.SectorsOnDevice()),  // the rebuilt volume keeps to the disk
          bps_(v.device->BytesPerSector()),
          rec_(OldRecordBytes(v, bps_)),
          step_(std::max<uint64_t>(1, rec_ / bps_)),
          optionSpc_(optionSpc) {}

    uint64_t Run();
    UnformatFailure Why() const { return why_; }

  private:
    // The cause of a failure: a stop, a failed read or allocation met on the way, or otherwise.
    uint64_t Fail(UnformatFailure otherwise) {
        why_ = !ctx_.KeepScanning()                  ? UnformatFailure::STOPPED
               : ioFailure_ != UnformatFailure::NONE ? ioFailure_
                                                     : otherwise;
        return UNFORMAT_FAILED;
    }
    bool Failed() const { return ioFailure_ != UnformatFailure::NONE; }
    // The record (rec_ bytes) at sector s, through a block of 2048 sectors that later positions reuse. False when the
    // read fails (then ioFailure_ is set) or s is past the device.
    bool Load(uint64_t s, uint8_t* out);
    // The record test: valid at s, or at s + 1 (records on odd sectors; the scan then stays shifted).
    bool Test(uint64_t& s, uint8_t* record);
    void Count(Candidates& c, uint64_t s, const uint8_t* record, uint64_t aBack) const;
    uint64_t RecordSectors(uint64_t n) const { return n * rec_ / bps_; }
    // The new volume's own records (NTFS now): its MFT's allocation and its mirror.
    void MarkNewRecords(uint64_t current);
    bool IsNew(uint64_t s) const { return newMft_.Holds(s) || newMirror_.Holds(s); }
    // True when the volume's own MFT lists a user's file (in use, past the system records, a name without '$'):
    // the volume was not formatted since, so its own MFT is the one to read.
    bool NewMftHoldsUserFiles();
    bool Stage2(uint64_t s0, uint64_t* m);
    uint64_t Estimate(uint64_t m);
    bool ClusterSize(uint64_t m);
    // The record at m read as a $MFT record: *dataSize its $DATA size, *firstSector where its first run begins
    // (with the cluster size settled; 0 when its runs cannot tell).
    bool IsMftRecord(uint64_t m, uint64_t* dataSize, uint64_t* firstSector);
    uint64_t PublishFromMft(uint64_t m, uint64_t size);

    ScanContext& ctx_;
    int slot_;
    SlotView v_;
    uint64_t P_, N_;
    uint32_t bps_;
    uint64_t rec_;  // bytes per FILE record of the old volume
    uint64_t step_;
    uint64_t optionSpc_;
    uint64_t spc_ = 0;
    bool shifted_ = false;
    UnformatFailure ioFailure_ = UnformatFailure::NONE;
    UnformatFailure why_ = UnformatFailure::NONE;
    SectorSpan newMft_, newMirror_;
    std::vector<uint8_t> block_;
    uint64_t blockFirst_ = 0, blockCount_ = 0;
};

bool NtfsRebuild::Load(uint64_t s, uint8_t* out) {
    const uint64_t recordBytes = rec_;
    const uint64_t sectorsNeeded = (recordBytes + bps_ - 1) / bps_;
    if (blockCount_ == 0 || s < blockFirst_ || s - blockFirst_ + sectorsNeeded > blockCount_) {
        const uint64_t deviceSectors = v_.device->size / bps_;
        if (s >= deviceSectors) return false;
        const uint64_t count = std::min<uint64_t>(BLOCK_SECTORS + 1, deviceSectors - s);
        if (count < sectorsNeeded) return false;
        try {
            block_.resize((BLOCK_SECTORS + 1) * bps_);
        } catch (const std::bad_alloc&) {
            ioFailure_ = UnformatFailure::NO_MEMORY;
            return false;
        }
        blockCount_ = 0;
        uint64_t position;
        uint32_t got = 0;
        if (!CheckedMul(s, bps_, &position) || SeekDevice(*v_.device, position) == SEEK_FAILED ||
            !ReadDeviceSectors(block_.data(), uint32_t(count * bps_), &got, position, *v_.device)) {
            ioFailure_ = UnformatFailure::READ_FAILED;
            return false;
        }
        blockFirst_ = s;
        blockCount_ = count;
    }
    std::copy_n(block_.data() + (s - blockFirst_) * bps_, recordBytes, out);
    return true;
}

bool NtfsRebuild::Test(uint64_t& s, uint8_t* record) {
    uint64_t at = shifted_ ? s + 1 : s;
    if (!Load(at, record)) return false;
    if (FixupMftRecord({record, rec_}, false, rec_)) {
        s = at;
        return true;
    }
    if (shifted_ || !Load(at + 1, record) || !FixupMftRecord({record, rec_}, false, rec_)) return false;
    shifted_ = true;
    s = at + 1;
    return true;
}

// A record of the old volume counts; a numbered one votes for the MFT start its number puts it at.
void NtfsRebuild::Count(Candidates& c, uint64_t s, const uint8_t* record, uint64_t aBack) const {
    if (IsNew(s)) return;
    const uint64_t n = Le32(record + FILE_RECORD_NUMBER);
    ++c.valid;
    if (c.valid == 1) c.a = s >= aBack ? s - aBack : 0;
    if (n != 0 && s >= RecordSectors(n)) c.starts.Vote(s - RecordSectors(n));
}

// The new MFT's allocation from its own $MFT record (mkntfs formats every record of it, used or not), and the
// cluster of the mirror: FILE records there are the new volume's, whatever they say.
void NtfsRebuild::MarkNewRecords(uint64_t current) {
    uint64_t sectors = RecordSectors(NEW_MFT_GUESS);
    std::vector<uint8_t> record(rec_);
    AttributeHeader data;
    if (Load(current, record.data()) && FixupMftRecord(record, true, rec_) &&
        FindAttributeHeader(record, ATTR_DATA, &data, true) == NtfsParse::OK && data.nonResident &&
        data.allocatedSize / bps_ > sectors)
        sectors = std::min(data.allocatedSize / bps_, N_);
    ioFailure_ = UnformatFailure::NONE;  // an unreadable record leaves the guess
    newMft_ = {current, current + sectors};
    const uint64_t spc = DecodeNtfsSectorsPerCluster(v_.boot[BPB_SECTORS_PER_CLUSTER]);
    uint64_t mirror;
    if (spc && CheckedMul(Le64(v_.boot + NTFS_MIRROR_CLUSTER), spc, &mirror) && CheckedAdd(mirror, P_, &mirror))
        newMirror_ = {mirror, mirror + std::max<uint64_t>(spc, MIRROR_RECORDS * rec_ / bps_)};
}

bool NtfsRebuild::NewMftHoldsUserFiles() {
    std::vector<uint8_t> record(rec_);
    const uint64_t end = std::min(newMft_.to, newMft_.from + USER_FILE_SEARCH_RECORDS * step_);
    for (uint64_t s = newMft_.from + FIRST_USER_RECORD * step_; s < end; s += step_) {
        if (!ctx_.KeepScanning()) return false;
        if (!Load(s, record.data())) break;
        if (!FixupMftRecord(record, true, rec_) || !(Le16(&record[FILE_FLAGS]) & FILE_FLAG_IN_USE) ||
            Le64(&record[FILE_BASE_RECORD]) != 0)
            continue;
        AttributeHeader fn;
        std::span<const uint8_t> value;
        // $FILE_NAME: name length in UTF-16 units at 0x40, the name from 0x42.
        if (FindAttributeHeader(record, ATTR_FILE_NAME, &fn) != NtfsParse::OK || fn.nonResident ||
            ResidentValue(record, fn, &value) != NtfsParse::OK || value.size() < FN_MIN_BYTES ||
            value[FN_NAME_LENGTH] == 0)
            continue;
        if (Le16(&value[0x42]) != '$') return true;
    }
    ioFailure_ = UnformatFailure::NONE;  // an unreadable record there only means no user file was seen
    return false;
}

// The wide search, in groups of 128 sectors: the first group where 32 records agree on their MFT start gives it.
// Failing that, the group with the most records agreeing (at least two) does, looked for up to 64 MiB past the
// first such group.
bool NtfsRebuild::Stage2(uint64_t s0, uint64_t* m) {
    uint64_t from, to;
    if (v_.FsType() == FS_NTFS) {
        from = P_ + 16;
        to = P_ + N_ / 2;
    } else {
        from = s0;
        to = P_ + N_ / 2 + 512;
    }
    if (to <= from) return false;
    const uint64_t blocks = (to - from) / BLOCK_SECTORS;
    std::vector<uint8_t> record(rec_);
    std::pair<uint64_t, uint64_t> thin{0, 0};
    uint64_t thinAt = 0;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t blockStart = from + k * BLOCK_SECTORS;
        if (thin.second != 0 && blockStart - thinAt > THIN_LOOKAHEAD_SECTORS) break;
        for (uint64_t g = 0; g < GROUPS_PER_BLOCK; ++g) {
            Candidates c;
            const uint64_t groupStart = blockStart + g * GROUP_SECTORS;
            for (uint64_t off = 0; off < GROUP_SECTORS; off += step_) {
                if (!ctx_.KeepScanning()) return false;
                uint64_t s = groupStart + off;
                if (Test(s, record.data())) Count(c, s, record.data(), 0);
                if (Failed()) return false;
            }
            const auto best = c.starts.Best();
            if (best.second >= GROUP_ENOUGH) {
                *m = best.first;
                return true;
            }
            if (best.second >= RUN_ENOUGH && best.second > thin.second) {
                if (thin.second == 0) thinAt = groupStart;
                thin = best;
            }
        }
    }
    *m = thin.first;
    return thin.second != 0;
}

uint64_t NtfsRebuild::Estimate(uint64_t m) {
    std::vector<uint8_t> record(rec_);
    uint64_t last = m;
    const uint64_t end = m + ESTIMATE_OFFSET + N_ / 2;
    for (uint64_t pos = m + ESTIMATE_OFFSET; pos < end; pos += ESTIMATE_STEP) {
        if (!ctx_.KeepScanning()) return 0;
        uint64_t s = pos;
        if (!Test(s, record.data())) {
            if (Failed()) return 0;
            last = pos;
            continue;
        }
        uint64_t count = 0;
        for (uint64_t off = 0; off < ESTIMATE_STEP; off += step_) {
            uint64_t t = pos + off;
            if (Test(t, record.data())) {
                ++count;
                last = std::max(last, t);
            }
            if (Failed()) return 0;
        }
        if (count > DENSE_RECORDS) break;
    }
    return (last - m) * bps_;
}

// The cluster size the old records show: each non-resident $DATA of the old volume from m on votes for the size
// its allocated size and VCN range give; four votes for one size end the search. Without any vote the size
// chosen in the options stands; without that too, a volume that is NTFS now keeps its own (no old record then
// holds data outside itself, so the size reads nothing wrong), and any other has none.
bool NtfsRebuild::ClusterSize(uint64_t m) {
    std::vector<uint8_t> record(rec_);
    Tally sizes;
    for (uint64_t pos = m; pos < m + CLUSTER_SEARCH_SECTORS; pos += step_) {
        if (!ctx_.KeepScanning()) return false;
        if (IsNew(pos)) continue;
        if (!Load(pos, record.data())) {
            if (Failed()) return false;
            continue;
        }
        if (!FixupMftRecord(record, true, rec_)) continue;
        AttributeHeader h;
        if (FindAttributeHeader(record, ATTR_DATA, &h, true) != NtfsParse::OK || !h.nonResident) continue;
        // One cluster (last VCN 0) allocates exactly one cluster's bytes; more give allocated / VCN count.
        const uint64_t bytes = h.startVcn == 0 && h.lastVcn == 0
                                   ? h.allocatedSize
                                   : ClusterBytesOfAttribute(h.allocatedSize, h.startVcn, h.lastVcn, 0, bps_);
        if (!IsPowerOfTwo(bytes) || bytes % bps_ || bytes > MAX_CLUSTER_BYTES) continue;
        sizes.Vote(bytes / bps_);
        if (sizes.Best().second >= CLUSTER_VOTES) break;
    }
    spc_ = sizes.Best().first;
    if (spc_ == 0) spc_ = optionSpc_;
    if (spc_ == 0 && v_.FsType() == FS_NTFS) spc_ = DecodeNtfsSectorsPerCluster(v_.boot[BPB_SECTORS_PER_CLUSTER]);
    return spc_ != 0;
}

bool NameIsMft(const std::string& name) {
    return name.size() >= 4 && name[0] == '$' && std::toupper(uint8_t(name[1])) == 'M' &&
           std::toupper(uint8_t(name[2])) == 'F' && std::toupper(uint8_t(name[3])) == 'T';
}

bool NtfsRebuild::IsMftRecord(uint64_t m, uint64_t* dataSize, uint64_t* firstSector) {
    *dataSize = 0;
    *firstSector = 0;
    std::vector<uint8_t> record(rec_);
    if (!Load(m, record.data()) || !FixupMftRecord(record, true, rec_)) return false;
    AttributeHeader fn;
    std::span<const uint8_t> value;
    if (FindAttributeHeader(record, ATTR_FILE_NAME, &fn) != NtfsParse::OK || fn.nonResident ||
        ResidentValue(record, fn, &value) != NtfsParse::OK || value.size() < FN_MIN_BYTES || value.size() > rec_)
        return false;
    const uint64_t units = value[FN_NAME_LENGTH];
    if (units < 4 || FN_NAME + units * 2 > value.size()) return false;
    std::string name;
    for (uint64_t i = 0; i < 4; ++i) {
        const uint16_t u = Le16(&value[FN_NAME + i * 2]);
        name.push_back(u < 0x80 ? char(u) : '?');
    }
    if (!NameIsMft(name)) return false;
    AttributeHeader data;
    if (FindAttributeHeader(record, ATTR_DATA, &data, true) != NtfsParse::OK) return true;
    *dataSize = data.nonResident ? data.realSize : data.valueLength;
    std::span<const uint8_t> pairs;
    std::vector<DataRun> runs;
    uint64_t sector;
    if (data.nonResident && spc_ != 0 && MappingPairs(record, data, &pairs) == NtfsParse::OK) {
        (void)DecodeMappingPairs(pairs, N_ / spc_, &runs);
        if (!runs.empty() && !runs[0].hole && CheckedMul(runs[0].lcn, spc_, &sector) && CheckedAdd(sector, P_, &sector))
            *firstSector = sector;
    }
    return true;
}

uint64_t NtfsRebuild::PublishFromMft(uint64_t m, uint64_t size) {
    // An MFT outside the partition is no MFT of this volume.
    if (m < P_ || m - P_ >= N_) return Fail(UnformatFailure::NTFS_MFT_OUTSIDE);
    const uint8_t encoded = EncodeNtfsSectorsPerCluster(spc_);
    if (encoded == 0) return Fail(UnformatFailure::NTFS_NO_CLUSTER_SIZE);
    const uint64_t mftCluster = (m - P_) / spc_;
    PartitionEntry entry = *v_.partition;
    entry.fsType = FS_NTFS;
    entry.sectorCount = N_;
    std::array<uint8_t, 512> boot{};
    if (ctx_.g_bootSectors[FOUND_SLOT]) {
        boot = *ctx_.g_bootSectors[FOUND_SLOT];
    } else {
        boot[0] = 0xEB;
        boot[1] = 0x52;
        boot[2] = 0x90;
        std::copy_n("NTFS    ", 8, &boot[3]);
        boot[BOOT_SIGNATURE] = 0x55;
        boot[BOOT_SIGNATURE + 1] = 0xAA;
    }
    PutLe16(&boot[BPB_BYTES_PER_SECTOR], uint16_t(bps_));
    boot[BPB_SECTORS_PER_CLUSTER] = encoded;
    PutLe32(&boot[BPB_HIDDEN_SECTORS], uint32_t(P_));
    PutLe64(&boot[NTFS_TOTAL_SECTORS], N_);
    PutLe64(&boot[NTFS_MFT_CLUSTER], mftCluster);
    // Clusters per FILE record, stated as a power of two (negative: 2^10 is 0xF6, 2^12 is 0xF4).
    PutLe32(&boot[NTFS_RECORD_SIZE], uint32_t(EncodeNtfsRecordSize(rec_)));
    const DeviceRecord device = *v_.device;
    ctx_.g_unitCount = size / rec_;
    ctx_.g_allocTable.reset();
    ctx_.g_sectorsPerCluster = spc_;
    ctx_.g_partitions[FOUND_SLOT] = entry;
    ctx_.g_bootSectors[FOUND_SLOT] = boot;
    ctx_.g_devices[FOUND_SLOT] = device;
    ctx_.g_dataStart = mftCluster * spc_ + P_;
    ctx_.g_deviceIndex = FOUND_SLOT + 1;
    return 0;
}

uint64_t NtfsRebuild::Run() {
    const uint8_t fs = v_.FsType();
    uint64_t current = 0, s0 = 0;
    if (fs == FS_NTFS) {
        const uint64_t spc = DecodeNtfsSectorsPerCluster(v_.boot[BPB_SECTORS_PER_CLUSTER]);
        if (!CheckedMul(Le64(v_.boot + NTFS_MFT_CLUSTER), spc, &current) || !CheckedAdd(current, P_, &current) ||
            !CheckedAdd(current, RecordSectors(NEW_MFT_RECORDS), &s0))
            return Fail(UnformatFailure::NEW_FS_UNKNOWN);
        MarkNewRecords(current);
    } else if (fs == FS_EXFAT) {
        s0 = ExfatClusterToLba(ctx_, slot_, 2);
    } else if (IsFat32Type(fs)) {
        s0 = Fat32ClusterToLba(ctx_, slot_, 2);
    } else {
        return Fail(UnformatFailure::NEW_FS_UNKNOWN);
    }
    if (s0 == INVALID_LBA) return Fail(UnformatFailure::NEW_FS_UNKNOWN);
    spc_ = optionSpc_;
    ctx_.g_sectorsPerCluster = spc_;

    // Stage 1: the window after the search start. The MFT start most of its records agree on, else the first
    // record's place.
    std::vector<uint8_t> record(rec_);
    Candidates w;
    for (uint64_t off = 0; off < WINDOW_SECTORS; off += step_) {
        if (!ctx_.KeepScanning()) return Fail(UnformatFailure::STOPPED);
        uint64_t s = s0 + off;
        if (Test(s, record.data())) Count(w, s, record.data(), RecordSectors(NEW_MFT_RECORDS));
        if (Failed()) return Fail(UnformatFailure::READ_FAILED);
    }
    uint64_t m = w.starts.Best().second != 0 ? w.starts.Best().first : w.a;
    shifted_ = false;
    // Stage 2: the wide search. Finding nothing outside the volume's own MFT, on a volume whose MFT still lists
    // its user's files (one never formatted over), that MFT is the volume to read.
    if (m == 0 && !Stage2(s0, &m)) {
        if (Failed() || !ctx_.KeepScanning() || fs != FS_NTFS || !NewMftHoldsUserFiles())
            return Fail(UnformatFailure::NTFS_NO_RECORDS);
        m = current;
    }
    shifted_ = false;

    // Stage 3: the record at M must be readable; the size estimate.
    if (!Load(m, record.data())) return Fail(UnformatFailure::NTFS_NO_RECORDS);
    const uint64_t estimate = Estimate(m);
    if (Failed() || !ctx_.KeepScanning()) return Fail(UnformatFailure::READ_FAILED);
    // Stage 4: the cluster size.
    if (!ClusterSize(m)) return Fail(UnformatFailure::NTFS_NO_CLUSTER_SIZE);
    ctx_.g_sectorsPerCluster = spc_;
    // Stage 5: decide.
    uint64_t dataSize = 0, firstSector = 0;
    const bool isMft = IsMftRecord(m, &dataSize, &firstSector);
    if (Failed()) return Fail(UnformatFailure::READ_FAILED);
    // A $MFT record of the old volume whose runs begin elsewhere is a copy (the old $MFTMirr): the MFT it names
    // must still hold FILE records, or the new format has overwritten it.
    if (isMft && !IsNew(m) && firstSector != 0 && firstSector != m &&
        (!Load(firstSector, record.data()) || !FixupMftRecord(record, false, rec_)))
        return Fail(UnformatFailure::NTFS_MFT_OVERWRITTEN);
    if (isMft && dataSize != 0) return PublishFromMft(m, dataSize);
    if (fs == FS_NTFS) return PublishFromMft(isMft ? m : current, estimate);
    uint64_t past;
    if (fs == FS_EXFAT) {
        const uint64_t root = ExfatClusterToLba(ctx_, slot_, Le32(v_.boot + EXFAT_ROOT_CLUSTER));
        const uint64_t shift = v_.boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
        if (root == INVALID_LBA || shift > 25) return Fail(UnformatFailure::NEW_FS_UNKNOWN);
        past = root + (uint64_t(2) << shift);
    } else {
        past = s0 + 256;
    }
    if (m > past && !isMft) {
        UnformatFailure backupWhy = UnformatFailure::NONE;
        if (PublishNtfsBackupBoot(ctx_, slot_, &backupWhy) == 0) return 0;
        return Fail(backupWhy);
    }
    return PublishFromMft(m, estimate);
}

}  // namespace

uint64_t PublishNtfsBackupBoot(ScanContext& ctx, int slot, UnformatFailure* why) {
    auto fail = [why](UnformatFailure cause) {
        if (why) *why = cause;
        return UNFORMAT_FAILED;
    };
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete() || v.device->BytesPerSector() == 0) return fail(UnformatFailure::NO_VOLUME);
    const uint64_t first = v.partition->firstSector, count = v.partition->sectorCount;
    const uint32_t bps = v.device->BytesPerSector();
    uint64_t last, position;
    if (count == 0 || !CheckedAdd(first, count - 1, &last) || !CheckedMul(last, bps, &position))
        return fail(UnformatFailure::NO_VOLUME);
    std::vector<uint8_t> sector(std::max<uint32_t>(bps, BOOT_SECTOR_BYTES));
    uint32_t got = 0;
    if (SeekDevice(*v.device, position) == SEEK_FAILED ||
        !ReadDeviceSectors(sector.data(), bps, &got, position, *v.device))
        return fail(UnformatFailure::READ_FAILED);
    PartitionEntry entry = *v.partition;
    entry.fsType = FS_NTFS;
    if (!CheckNtfsBootSector(entry, nullptr, uint16_t(bps), sector, true, *v.device))
        return fail(UnformatFailure::NTFS_NO_BACKUP_BOOT);
    const uint64_t spc = DecodeNtfsSectorsPerCluster(sector[BPB_SECTORS_PER_CLUSTER]);
    uint64_t dataStart;
    if (spc == 0 || !CheckedMul(Le64(&sector[NTFS_MFT_CLUSTER]), spc, &dataStart) ||
        !CheckedAdd(dataStart, first, &dataStart) || dataStart >= first + count)
        return fail(UnformatFailure::NTFS_MFT_OUTSIDE);
    std::array<uint8_t, 512> boot;
    std::copy_n(sector.begin(), boot.size(), boot.begin());
    const DeviceRecord device = *v.device;
    ctx.g_partitions[FOUND_SLOT] = entry;
    ctx.g_bootSectors[FOUND_SLOT] = boot;
    ctx.g_devices[FOUND_SLOT] = device;
    ctx.g_dataStart = dataStart;
    ctx.g_sectorsPerCluster = spc;
    ctx.g_deviceIndex = FOUND_SLOT + 1;
    ctx.g_allocTable.reset();
    if (why) *why = UnformatFailure::NONE;
    return 0;
}

uint8_t EncodeNtfsSectorsPerCluster(uint64_t spc) {
    if (!IsPowerOfTwo(spc) || spc >= (uint64_t(1) << 32)) return 0;
    if (spc <= 128) return uint8_t(spc);
    uint8_t log = 0;
    while ((uint64_t(1) << log) < spc) ++log;
    return uint8_t(256 - log);
}

uint64_t ClusterBytesOfAttribute(uint64_t allocatedSize, uint64_t startVcn, uint64_t lastVcn, uint64_t currentBytes,
                                 uint32_t bytesPerSector) {
    if (lastVcn == 0 || allocatedSize == 0 || bytesPerSector == 0) return currentBytes;
    const uint64_t vcns = lastVcn >= startVcn ? lastVcn - startVcn + 1 : lastVcn;
    if (vcns == 0) return currentBytes;
    if (currentBytes && (allocatedSize + currentBytes - 1) / currentBytes == vcns) return currentBytes;
    const uint64_t derived = allocatedSize / vcns;
    if (!IsPowerOfTwo(derived) || derived % bytesPerSector || derived > MAX_CLUSTER_BYTES) return currentBytes;
    return derived;
}

uint64_t RebuildNtfsGeometry(ScanContext& ctx, int slot, const FormatAttrOptions* options, UnformatFailure* why) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete() || v.device->BytesPerSector() == 0) {
        if (why) *why = UnformatFailure::NO_VOLUME;
        return UNFORMAT_FAILED;
    }
    NtfsRebuild rebuild(ctx, slot, v, options ? options->sectorsPerCluster : 0);
    const uint64_t result = rebuild.Run();
    if (why) *why = result == 0 ? UnformatFailure::NONE : rebuild.Why();
    return result;
}
