// The trees of the FAT12/16 and sound exFAT volumes the full scan found by their boot sectors, read as Undelete
// reads a volume.
#pragma once

#include <cstdint>

#include "deepscan/fullscan/found_records.h"

class ResultsStore;
struct ScanContext;

// Both builders take the heads the sweep kept (swept, may be null): the walk's orphan pass reads only the free
// clusters the sweep did not go over.

// A volume node ("Fat16 " or "Fat12 " and the size) with "ROOT" and the tree the FAT engine reads from the volume's
// FATs, fixed root folder and folders, deleted files and folders included; the node's volume record takes the
// loaded FAT. The context's current volume and found slot are left as they were. 0, or all ones when the boot
// parameters give no FAT12/16 layout, its root cannot be read or a node cannot be made.
uint64_t BuildFoundFat16Tree(ResultsStore& tree, ScanContext& ctx, const LostVolume& v,
                             const SweptHeads* swept = nullptr);

// A found exFAT volume whose own FAT and allocation bitmap read, or whose FAT, root folder and up-case table read
// with the bitmap gone (FoundExfatVolumeIsSound), listed as Undelete lists a volume: a volume node ("Exfat " and
// the size) with "ROOT", its folders read through their own chains, the later clusters of a folder removed with
// its files found among the free clusters, deleted files held against the bitmap (without it, against the
// clusters of the live files and folders walked) when they are copied. The context's current volume and found
// slot are left as they were. 0, or all ones when its root cannot be read or a node cannot be made.
uint64_t BuildSoundExfatTree(ResultsStore& tree, ScanContext& ctx, const LostVolume& v,
                             const SweptHeads* swept = nullptr);
