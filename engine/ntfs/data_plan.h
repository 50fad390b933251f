// An NTFS attribute's value made ready to copy: its form (resident, plain runs, LZNT1 units), sizes and runs
// decoded against the volume, and the sink its bytes go to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/volume_geometry.h"

struct ScanContext;

// Why a value cannot be copied.
enum class ValuePlan : uint8_t {
    OK,
    UNSUPPORTED,  // its runs start past VCN 0 (continued from another record), or compressed in a form not read
    ENCRYPTED,    // EFS: the key is not on the volume
    CORRUPT,      // sizes, VCN range or geometry that do not hold together
};

struct NtfsDataPlan {
    bool resident = false;
    std::span<const uint8_t> residentValue;  // into the caller's record
    std::vector<DataRun> runs;               // at most the attribute's VCN range
    NtfsVolumeGeometry geometry;
    uint64_t size = 0;          // bytes the copy delivers: the real size (resident: the value length)
    uint64_t allocated = 0;     // allocated size; the VCN count x cluster size when the field is 0
    uint64_t initialized = 0;   // bytes past it read as zeros
    uint64_t unitClusters = 0;  // compressed (LZNT1): clusters per compression unit; 0 for a plain value
};

// Prepares the value of attribute header of record (fixed up). Runs are decoded against the volume; runs the
// decoder had to stop at are cut off there, and a value whose runs cover less than its size is then copied as
// far as they reach and reported FAILED by StreamDataValue.
ValuePlan PlanDataValue(ScanContext& ctx, int slot, std::span<const uint8_t> record, const AttributeHeader& header,
                        NtfsDataPlan* plan);

// Receives the value's bytes in order; false ends the copy as FAILED (a full disk, a short write).
using ByteSink = std::function<bool(const uint8_t* data, size_t length)>;

// Hands the value's bytes [done, done + length), read into data, to sink; the bytes past the initialized size are
// zeros whatever the clusters hold, so they are cleared in data first.
bool SinkValueBytes(uint8_t* data, uint64_t length, uint64_t done, uint64_t initialized, const ByteSink& sink);

// Values read into memory are capped at 512 MiB.
constexpr uint64_t MAX_VALUE_IN_MEMORY = 0x20000000;
