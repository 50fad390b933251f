// The copy of a compressed non-resident value (attribute flag 0x0001: LZNT1). The value is cut into compression
// units of a fixed number of clusters (16 as NTFS writes them); the runs say how each unit is kept:
// - all its clusters sparse: the unit reads as zeros;
// - clusters on disk followed by sparse ones within the unit: the clusters hold the unit in LZNT1 (lznt1.h);
// - clusters on disk and no sparse one (all of the unit's clusters, or the last unit whose runs end with the
//   value's allocation): the unit is stored as it is.
#pragma once

#include <string>

#include "engine/ntfs/data_plan.h"
#include "engine/write_outcome.h"

// Copies plan.size bytes of a compressed value (plan.unitClusters non-zero) to sink, unit by unit, in order.
// FAILED when a unit does not decompress, a sector cannot be read or the runs end before the size; what came
// before (the units delivered, and the whole chunks of the broken unit that decompressed) has then been handed to
// sink, and why receives the cause. STOPPED when the recovery worker is told to stop.
WriteOutcome StreamCompressedValue(ScanContext& ctx, const NtfsDataPlan& plan, const ByteSink& sink,
                                   uint64_t* delivered, std::string* why);
