#include "engine/ntfs/cluster_claims.h"

#include <algorithm>
#include <array>
#include <new>
#include <queue>

#include "engine/conversions.h"
#include "engine/layout/mft_record.h"
#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"
#include "platform/device.h"

namespace {

// $STANDARD_INFORMATION value.
constexpr size_t SI_CREATION_TIME = 0x00;
constexpr size_t SI_MODIFICATION_TIME = 0x08;
constexpr size_t SI_MFT_CHANGE_TIME = 0x10;
constexpr size_t SI_TIMES_BYTES = 0x18;
// The MFT is read this many bytes at a time.
constexpr uint64_t READ_CHUNK = 1 << 20;
// A walk keeps at most this many claims (32 bytes each); a volume with more is not checked this way.
constexpr size_t MAX_CLAIMS = size_t(1) << 22;
// Records numbered past this are not walked (an MFT that claims more is damage).
constexpr uint64_t MAX_RECORDS = uint64_t(1) << 32;

// Reads bytes [at, at + out.size()) of a value whose runs are runs, cluster by cluster; false where a byte lies in
// a hole, past the runs, or cannot be read.
bool ReadValueBytes(const Device& device, uint64_t volumeStart, uint64_t clusterBytes, const std::vector<DataRun>& runs,
                    uint64_t at, std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
        const uint64_t vcn = (at + done) / clusterBytes, inCluster = (at + done) % clusterBytes;
        uint64_t first = 0;
        const DataRun* run = nullptr;
        for (const DataRun& r : runs) {
            if (vcn < first + r.clusters) {
                run = &r;
                break;
            }
            first += r.clusters;
        }
        if (!run || run->hole) return false;
        const size_t n = size_t(std::min<uint64_t>(out.size() - done, clusterBytes - inCluster));
        if (!device.ReadExact(out.data() + done, n, volumeStart + (run->lcn + vcn - first) * clusterBytes + inCluster))
            return false;
        done += n;
    }
    return true;
}

// An $MFT fragmented past its own record's room: its later $DATA pieces, read from its records through the runs
// joined so far, are appended to runs (JoinMftExtensionPieces), vcns counting the VCNs they map; a list that cannot
// be read joins none.
void JoinMftPieces(const Device& device, uint64_t volumeStart, uint64_t clusterBytes, uint64_t clusters,
                   std::span<const uint8_t> mftRecord, const AttributeHeader& first, std::vector<DataRun>* runs,
                   uint64_t* vcns) {
    AttributeHeader listHeader;
    if (first.startVcn != 0 || FindAttributeHeader(mftRecord, ATTR_ATTRIBUTE_LIST, &listHeader) != NtfsParse::OK)
        return;
    // Not ReadAttributeListEntries: this walk has only the device (no ScanContext), and keeps a damaged list's head.
    std::vector<uint8_t> list;
    try {
        if (!listHeader.nonResident) {
            std::span<const uint8_t> value;
            if (ResidentValue(mftRecord, listHeader, &value) != NtfsParse::OK) return;
            list.assign(value.begin(), value.end());
        } else {
            std::span<const uint8_t> pairs;
            std::vector<DataRun> listRuns;
            if (listHeader.realSize > MAX_MFT_LIST_BYTES ||
                MappingPairs(mftRecord, listHeader, &pairs) != NtfsParse::OK ||
                DecodeMappingPairs(pairs, clusters, &listRuns) != NtfsParse::OK)
                return;
            list.resize(size_t(listHeader.realSize));
            if (!ReadValueBytes(device, volumeStart, clusterBytes, listRuns, 0, list)) return;
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    std::vector<AttributeListEntry> entries;
    (void)ParseAttributeList(list, &entries);  // a damaged entry costs the ones after it
    *vcns = JoinMftExtensionPieces(
        entries, mftRecord, first, clusters,
        [&](uint64_t number, std::span<uint8_t> ext) {
            uint64_t at = 0;
            return CheckedMul(number, ext.size(), &at) &&
                   ReadValueBytes(device, volumeStart, clusterBytes, *runs, at, ext);
        },
        [&](const DataRun& r) {
            runs->push_back(r);
            return true;
        });
}

uint64_t LatestTime(std::span<const uint8_t> record) {
    AttributeHeader h;
    std::span<const uint8_t> value;
    if (FindAttributeHeader(record, ATTR_STANDARD_INFORMATION, &h) != NtfsParse::OK || h.nonResident ||
        ResidentValue(record, h, &value) != NtfsParse::OK || value.size() < SI_TIMES_BYTES)
        return 0;
    return std::max({Le64(value.data() + SI_CREATION_TIME), Le64(value.data() + SI_MODIFICATION_TIME),
                     Le64(value.data() + SI_MFT_CHANGE_TIME)});
}

struct RawClaim {
    uint64_t first, end;
    uint32_t owner;
};

}  // namespace

NtfsStamp NtfsRecordStamp(std::span<const uint8_t> record, bool volumeKeepsLsns) {
    const uint64_t lsn = record.size() >= FILE_LSN + 8 ? Le64(record.data() + FILE_LSN) : 0;
    const uint64_t time = LatestTime(record);
    return volumeKeepsLsns ? NtfsStamp{lsn, time} : NtfsStamp{time, lsn};
}

std::optional<uint32_t> NtfsClusterClaims::RecordAt(uint64_t at) const {
    for (const MftRun& r : mft_)
        if (at >= r.at && at - r.at < r.bytes && (at - r.at) % recordBytes_ == 0) {
            const uint64_t number = r.number + (at - r.at) / recordBytes_;
            if (number < stamps_.size()) return uint32_t(number);
        }
    return std::nullopt;
}

bool NtfsClusterClaims::ClaimedLater(uint64_t offset, uint64_t length, uint32_t owner) const {
    if (owner >= stamps_.size() || length == 0) return false;
    const NtfsStamp own = stamps_[owner];
    uint64_t end;
    if (!CheckedAdd(offset, length, &end)) end = UINT64_MAX;
    auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](uint64_t at, const Segment& s) { return at < s.end; });
    for (; it != segments_.end() && it->first < end; ++it)
        if (it->owner != owner && it->stamp > own) return true;
    return false;
}

// Gathers the claims of one walk and turns them into segments.
struct NtfsClaimsBuilder {
    std::vector<RawClaim> raw;
    // By record number, of base records: {LSN, latest time} while walking; put in the volume's order by Finish,
    // which hands the same array on as the claims' stamps (a volume of many records holds one such array, not three).
    std::vector<NtfsStamp> stamps;
    bool overflow = false;

    bool Grow(uint64_t n) {
        if (stamps.size() > n) return true;
        try {
            stamps.resize(size_t(n) + 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    bool Add(uint64_t first, uint64_t end, uint64_t owner) {
        if (raw.size() >= MAX_CLAIMS) return false;
        try {
            raw.push_back({first, end, uint32_t(owner)});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    std::shared_ptr<NtfsClusterClaims> Finish(uint64_t recordBytes, std::vector<NtfsClusterClaims::MftRun> mft) {
        auto claims = std::make_shared<NtfsClusterClaims>();
        claims->recordBytes_ = recordBytes;
        claims->mft_ = std::move(mft);
        // The volume keeps LSNs when most records that claim clusters carry one.
        uint64_t owners = 0, withLsn = 0;
        for (const NtfsStamp& s : stamps)
            if (s.major || s.minor) ++owners, withLsn += s.major != 0;
        if (withLsn * 2 <= owners)
            for (NtfsStamp& s : stamps) std::swap(s.major, s.minor);
        claims->stamps_ = std::move(stamps);
        // A sweep over the claims' ends: each piece between two ends goes to the latest record claiming it.
        std::sort(raw.begin(), raw.end(), [](const RawClaim& a, const RawClaim& b) { return a.first < b.first; });
        std::vector<uint64_t> points;
        points.reserve(raw.size() * 2);
        for (const RawClaim& c : raw) points.push_back(c.first), points.push_back(c.end);
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        const auto stampOf = [&](const RawClaim& c) { return claims->stamps_[c.owner]; };
        const auto earlier = [&](const RawClaim& a, const RawClaim& b) {
            const NtfsStamp sa = stampOf(a), sb = stampOf(b);
            return sa != sb ? sa < sb : a.owner < b.owner;
        };
        std::priority_queue<RawClaim, std::vector<RawClaim>, decltype(earlier)> open(earlier);
        size_t next = 0;
        for (size_t k = 0; k + 1 < points.size(); ++k) {
            const uint64_t p = points[k], q = points[k + 1];
            while (next < raw.size() && raw[next].first <= p) open.push(raw[next++]);
            while (!open.empty() && open.top().end <= p) open.pop();
            if (open.empty()) continue;
            const RawClaim& top = open.top();
            std::vector<NtfsClusterClaims::Segment>& s = claims->segments_;
            if (!s.empty() && s.back().end == p && s.back().owner == top.owner)
                s.back().end = q;
            else
                s.push_back({p, q, top.owner, stampOf(top)});
        }
        return claims;
    }
};

NtfsMftWalk WalkNtfsMft(const Device& device, uint64_t volumeStart, uint64_t clusterBytes, uint64_t clusters,
                        uint64_t recordBytes, std::span<const uint8_t> mftRecord,
                        const std::function<bool(uint64_t)>& mapSays) {
    NtfsMftWalk walk;
    AttributeHeader h;
    std::span<const uint8_t> pairs;
    std::vector<DataRun> mftRuns;
    if (clusterBytes == 0 || recordBytes == 0 || READ_CHUNK % recordBytes ||
        FindAttributeHeader(mftRecord, ATTR_DATA, &h, true) != NtfsParse::OK || !h.nonResident ||
        MappingPairs(mftRecord, h, &pairs) != NtfsParse::OK ||
        DecodeMappingPairs(pairs, clusters, &mftRuns) != NtfsParse::OK)
        return walk;
    NtfsClaimsBuilder b;
    std::vector<NtfsClusterClaims::MftRun> mft;
    std::vector<uint8_t> chunk, rec(recordBytes);
    std::vector<DataRun> runs;
    uint64_t vcns = VcnCount(h);
    try {
        chunk.resize(READ_CHUNK);
        // The records of an MFT's later pieces are the MFT's too.
        JoinMftPieces(device, volumeStart, clusterBytes, clusters, mftRecord, h, &mftRuns, &vcns);
    } catch (const std::bad_alloc&) {
        return walk;
    }
    // The MFT's value ends at its size: records past it are not records.
    uint64_t vcnBytes = 0;
    if (!CheckedMul(vcns, clusterBytes, &vcnBytes)) vcnBytes = UINT64_MAX;
    const uint64_t mftBytes = std::min(h.realSize, vcnBytes);
    // One stamp per record the runs below hold, reserved once rather than doubled (and copied) as records are read.
    uint64_t planned = 0;
    for (const DataRun& r : mftRuns) {
        if (r.hole || planned >= mftBytes) break;
        planned += std::min(r.clusters * clusterBytes, mftBytes - planned);
    }
    try {
        b.stamps.reserve(size_t(std::min(planned / recordBytes, MAX_RECORDS)));
    } catch (const std::bad_alloc&) {
        return walk;
    }
    uint64_t number = 0, walked = 0;
    for (const DataRun& r : mftRuns) {
        if (r.hole || walked >= mftBytes) break;
        const uint64_t runBytes = std::min(r.clusters * clusterBytes, mftBytes - walked);
        const uint64_t at = volumeStart + r.lcn * clusterBytes;
        mft.push_back({at, runBytes - runBytes % recordBytes, number});
        for (uint64_t done = 0; done + recordBytes <= runBytes;) {
            const uint64_t n = std::min(runBytes - done, READ_CHUNK) / recordBytes * recordBytes;
            if (!device.ReadExact(chunk.data(), size_t(n), at + done)) return walk;
            for (uint64_t off = 0; off < n; off += recordBytes, ++number) {
                if (number >= MAX_RECORDS) return walk;
                std::copy_n(chunk.data() + off, recordBytes, rec.data());
                if (!FixupMftRecord(rec, true, recordBytes)) continue;
                const bool inUse = Le16(rec.data() + FILE_FLAGS) & FILE_FLAG_IN_USE;
                const uint64_t base = Le64(rec.data() + FILE_BASE_RECORD) & 0xFFFFFFFFFFFFull;
                const uint64_t owner = base ? base : number;
                if (owner >= MAX_RECORDS || !b.Grow(owner)) return walk;
                if (!base) b.stamps[owner] = NtfsStamp{Le64(rec.data() + FILE_LSN), LatestTime(rec)};
                AttributeWalker attrs(rec);
                AttributeHeader a;
                for (NtfsParse p; (p = attrs.Next(&a)) == NtfsParse::OK;) {
                    if (!a.nonResident || MappingPairs(rec, a, &pairs) != NtfsParse::OK ||
                        DecodeMappingPairs(pairs, clusters, &runs) != NtfsParse::OK)
                        continue;
                    for (const DataRun& d : runs) {
                        if (d.hole) continue;
                        for (uint64_t c = d.lcn; inUse && !walk.liveClusterFree && c < d.lcn + d.clusters; ++c)
                            if (!mapSays(c)) walk.liveClusterFree = true, walk.liveClusterFreeAt = c;
                        if (!b.overflow && !b.Add(volumeStart + d.lcn * clusterBytes,
                                                  volumeStart + (d.lcn + d.clusters) * clusterBytes, owner))
                            b.overflow = true;
                    }
                }
            }
            done += n;
        }
        walked += runBytes;
    }
    if (b.overflow) return walk;
    try {
        // Record numbers past the last owner still have a (zero) stamp, so RecordAt answers for every record.
        if (number && !b.Grow(number - 1)) return walk;
        walk.claims = b.Finish(recordBytes, std::move(mft));
    } catch (const std::bad_alloc&) {
        walk.claims.reset();
    }
    return walk;
}
