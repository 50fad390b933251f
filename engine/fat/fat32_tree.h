// The FAT32 folder tree: live, deleted and orphaned folders and their files, into the results tree.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fat/dir_walker.h"
#include "engine/records.h"
#include "engine/scan_context.h"

class ResultsStore;

// Loads the FAT of the volume in slot (the current volume: g_deviceIndex = slot + 1) into g_allocTable, adds
// "LOST FILES" under rootItem (the node of root, the volume's "ROOT" record) and walks the tree. In
// SCAN_MODE_UNFORMAT the table rebuilt by the unformat geometry is used. Returns 0 once the walk has run, -1 when
// the table, the maps or "LOST FILES" cannot be set up. The table stays loaded for the file functions.
int64_t BuildFat32Tree(ScanContext& ctx, int slot, ResultsStore& tree, const FileRecord& root, uint32_t rootItem);

// The walk itself, over maps sized to the loaded table. See WalkDirectories.
int64_t WalkFat32Directories(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, const FileRecord& start,
                             uint32_t startItem);

// For a rebuilt volume: stamps root with g_deviceIndex and builds on slot g_deviceIndex - 1. BuildFat32Tree's result:
// -1 when the walk could not start (its root lies outside the table).
int64_t BuildUnformatFat32Tree(ScanContext& ctx, ResultsStore& tree, FileRecord root, uint32_t rootItem);

// The clusters known to start the folders listed below folder (its own too when noteFolder) and the files whose
// entries are not marked deleted (AllocTable::knownStarts); those below 2 or at or past units left out. Appended to
// known, unsorted.
void NoteKnownStartsBelow(const ResultsStore& tree, uint32_t folder, bool noteFolder, uint64_t units,
                          std::vector<uint32_t>& known);
// known sorted, each cluster once.
void SortKnownStarts(std::vector<uint32_t>& known);
