// The exFAT folder tree: live, deleted and orphaned folders and their files, into the results tree.
#pragma once

#include <cstdint>

#include "engine/fat/dir_walker.h"
#include "engine/records.h"
#include "engine/scan_context.h"

class ResultsStore;

// As BuildFat32Tree, for exFAT: the table holds ClusterCount + 2 entries of the first FAT. Deleted folders are
// walked, and everything inside them is deleted too.
int64_t BuildExfatTree(ScanContext& ctx, int slot, ResultsStore& tree, const FileRecord& root, uint32_t rootItem);
int64_t WalkExfatDirectories(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, const FileRecord& start,
                             uint32_t startItem);
// For a rebuilt volume: stamps root with g_deviceIndex and builds on slot g_deviceIndex - 1. BuildExfatTree's result:
// -1 when the walk could not start (its root lies outside the table).
int64_t BuildUnformatExfatTree(ScanContext& ctx, ResultsStore& tree, FileRecord root, uint32_t rootItem);
