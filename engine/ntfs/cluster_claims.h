// Which FILE record of an NTFS volume wrote each cluster last. A deleted file's clusters may have been taken by a
// later file that was deleted in turn: they are free again, so the volume's $Bitmap no longer tells, but two records
// (both deleted) still claim them. They cannot both hold them: the one written later does, the other is
// overwritten there.
//
// Which record was written later: the record's $LogFile sequence number (the LSN in its header) where the volume
// keeps them (Windows writes one into every record it changes), else the latest of its $STANDARD_INFORMATION
// creation, modification and MFT change times (ntfs-3g leaves every LSN at 0). An extension record is as old as
// its base record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Device;

// A record's place in the order of writes: the larger was written later.
struct NtfsStamp {
    uint64_t major = 0, minor = 0;
    auto operator<=>(const NtfsStamp&) const = default;
};

// The stamp of one FILE record (fixed up): (LSN, latest time) when the volume keeps LSNs, else (latest time, LSN).
NtfsStamp NtfsRecordStamp(std::span<const uint8_t> record, bool volumeKeepsLsns);

class NtfsClusterClaims {
  public:
    // One piece of the volume (device bytes [first, end)) and the record that claims it last: its number (of the
    // base record) and stamp.
    struct Segment {
        uint64_t first = 0, end = 0;
        uint32_t owner = 0;
        NtfsStamp stamp;
    };
    // Where the MFT's records lie: a run of records from device byte at, the first of them numbered number.
    struct MftRun {
        uint64_t at = 0, bytes = 0, number = 0;
    };

    // The number of the FILE record that starts at device byte at, when it lies in the MFT walked.
    std::optional<uint32_t> RecordAt(uint64_t at) const;
    // True when a record other than owner, written after owner, claims some byte of [offset, offset + length).
    bool ClaimedLater(uint64_t offset, uint64_t length, uint32_t owner) const;

  private:
    friend struct NtfsClaimsBuilder;
    uint64_t recordBytes_ = 0;
    std::vector<MftRun> mft_;
    std::vector<Segment> segments_;  // sorted, disjoint
    std::vector<NtfsStamp> stamps_;  // by record number
};

// What a walk of the MFT finds: the claims (null when they could not be gathered: the MFT unreadable, or more
// runs than a walk keeps), and whether a record in use claims a cluster that mapSays(cluster) calls free.
struct NtfsMftWalk {
    std::shared_ptr<const NtfsClusterClaims> claims;
    bool liveClusterFree = false;
    uint64_t liveClusterFreeAt = 0;  // the first such cluster
};

// Walks every FILE record of the MFT whose own record (record 0, fixed up) is mftRecord, on the volume of clusters
// clusters of clusterBytes from device byte volumeStart, records of recordBytes.
NtfsMftWalk WalkNtfsMft(const Device& device, uint64_t volumeStart, uint64_t clusterBytes, uint64_t clusters,
                        uint64_t recordBytes, std::span<const uint8_t> mftRecord,
                        const std::function<bool(uint64_t)>& mapSays);
