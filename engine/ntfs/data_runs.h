// Data runs of a non-resident attribute: the mapping pairs decoded into runs of clusters, and those runs turned
// into absolute device sectors, one per sector of the value. The decoder is a pure parser over a span; the
// sector lists take the volume's geometry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/volume_geometry.h"

struct ScanContext;

struct DataRun {
    uint64_t lcn = 0;       // first cluster on the volume; meaningless for a hole
    uint64_t clusters = 0;  // never 0
    bool hole = false;      // a sparse run: no clusters on disk, the data reads as zeros
};

// Decodes mapping pairs. Each pair's header byte holds the width of the length field (low nibble, 1 to 8) and of
// the offset field (high nibble, 0 to 8); the first offset is an absolute cluster, later ones are signed steps
// from the previous run's cluster. An offset field of width 0 is a sparse hole, which leaves the running cluster
// where it was. Every run with clusters must end at or before clusterLimit (the volume's cluster count).
//
// OK at the terminating 0 byte. CORRUPT, with the runs before the fault kept in runs, for a header nibble out of
// range, a field past the span's end, a zero-length run, a cluster below 0 or a run past clusterLimit.
NtfsParse DecodeMappingPairs(std::span<const uint8_t> pairs, uint64_t clusterLimit, std::vector<DataRun>* runs);

// Ends the run list at the first cluster at or past clusterLimit (the clusters the device holds): a run that
// crosses it is shortened, later runs (holes too) are dropped. A value read through the list then ends short there.
void ClipRunsAt(std::vector<DataRun>* runs, uint64_t clusterLimit);

// Hands out the absolute sectors of a run list, one per sector, in value order; HOLE_SECTOR for sparse runs.
// Runs must have passed DecodeMappingPairs with the volume's cluster limit, so no sector number overflows as
// long as the volume itself fits in 64-bit sectors.
class RunSectorCursor {
  public:
    RunSectorCursor(const std::vector<DataRun>& runs, RunGeometry geometry);
    // Fills up to out.size() entries; returns how many were filled (fewer only at the end of the runs).
    size_t Next(std::span<uint64_t> out);
    // Sectors the runs cover in all, saturating.
    uint64_t TotalSectors() const;

  private:
    const std::vector<DataRun>& runs_;
    RunGeometry geometry_;
    size_t run_ = 0;
    uint64_t within_ = 0;  // sectors of the current run already handed out
};

// One absolute sector per sector of the value, up to out.size() entries and up to maxEntries; returns the entries
// listed. Entries past the returned count are left as they were.
uint64_t ListRunSectors(const std::vector<DataRun>& runs, RunGeometry geometry, uint64_t maxEntries,
                        std::span<uint64_t> out);

// The first $DATA of a FILE record (of the size its header claims, 1,024 to 4,096 bytes) as a sector list into out, one
// u64 absolute sector per sector of the value, HOLE_SECTOR for sparse runs, at most capacityBytes / 8 entries and at
// most ceil(min(allocated, real size) / bytes per sector). listed (optional) receives the entries written. The fixup is
// applied to record first when applyFixup is set.
// Returns 0, or all ones when the record, the attribute or its runs are not usable.
uint64_t DecodeDataRuns(std::span<uint8_t> record, ScanContext& ctx, int slot, uint64_t recordBytes,
                        uint64_t capacityBytes, uint64_t* out, bool applyFixup, uint64_t* listed = nullptr);

// The same for a given non-resident attribute of record. Returns 0, or all ones.
uint64_t DecodeRunList(ScanContext& ctx, int slot, std::span<const uint8_t> record, const AttributeHeader& header,
                       uint64_t capacityBytes, uint64_t* out, uint64_t* listed = nullptr);
