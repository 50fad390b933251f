// The tree of a FAT12/16 volume the full scan found by its boot sector.
#pragma once

#include <cstdint>

#include "deepscan/fullscan/found_records.h"

class ResultsStore;
struct ScanContext;

// A volume node ("Fat16 " or "Fat12 " and the size) with "ROOT" and the tree the FAT engine reads from the volume's
// FATs, fixed root folder and folders, deleted files and folders included; the node's volume record takes the
// loaded FAT. The context's current volume and found slot are left as they were. 0, or all ones when the boot
// parameters give no FAT12/16 layout, its root cannot be read or a node cannot be made.
uint64_t BuildFoundFat16Tree(ResultsStore& tree, ScanContext& ctx, const LostVolume& v);
