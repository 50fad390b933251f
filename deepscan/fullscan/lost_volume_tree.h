// The folder trees of the volumes the full scan found or rebuilt: each volume with claimed records becomes a
// volume node of the results tree with a "ROOT" folder and the files and folders its records name.
#pragma once

#include <cstdint>

#include "deepscan/fullscan/found_records.h"

class ResultsStore;
struct ScanContext;

// The tree of an NTFS volume from its claimed FILE records, hung up by their parent numbers (missing parents end
// in the placeholder folder). The tables are indexed by a compact numbering of the numbers that occur, so a stray
// record number costs one entry, not a table up to it. 0, or all ones when the node or its "ROOT" cannot be made.
// Consumes v's claimed list and MFT map.
uint64_t BuildFoundNtfsTree(LostVolume& v, const FoundRecords& found, ResultsStore& tree, ScanContext& ctx);
