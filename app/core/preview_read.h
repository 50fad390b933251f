// Reading one file of the results for the preview and the hex view, through the reader of the scan mode and file
// system: the whole file into memory, or the runs of device sectors that hold it.
//
// Both report what they delivered and nothing else: a reader that fails delivers nothing, and a sector list that
// ends early (runs that stop short of the file's size) is as long as the entries the reader filled. The hex view
// shows only delivered bytes, so an entry nobody filled is never read as device sector 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/scan_context.h"
#include "engine/sector_runs.h"

// Files up to this size are read whole for the TEXT and Image tabs.
constexpr uint64_t PREVIEW_READ_LIMIT = 0x4000000;  // 64 MiB
// The hex view holds files up to this size in memory; larger ones are listed sector by sector.
constexpr uint64_t HEX_WHOLE_LIMIT = 0x100000;  // 1 MiB
// The largest file the hex view takes.
constexpr uint64_t HEX_SIZE_LIMIT = 0x800000000;  // 32 GiB

// Whether the hex view holds the file's bytes in memory (read by ReadFileForPreview) rather than listing its sectors:
// files up to HEX_WHOLE_LIMIT, and NTFS files stored compressed up to PREVIEW_READ_LIMIT, whose sectors hold
// compressed bytes, not the file's.
bool HexReadsWhole(ScanContext& ctx, const FileRecord& record);

// The file whole into out (resized to what was delivered: the file's size, or 0 when it cannot be read). Files
// above PREVIEW_READ_LIMIT are not read. The current slot (g_deviceIndex - 1) must hold a partition and a boot
// sector, and the record must belong to it. Returns the bytes delivered.
uint64_t ReadFileForPreview(ScanContext& ctx, const FileRecord& record, std::vector<uint8_t>* out);

// The absolute device sectors of the file, in file order, into out as runs (HOLE_SECTOR for a sparse run); out
// lists as many sectors as the reader filled: ceil(size / bytes per sector), fewer when the file's runs end
// early, none when it cannot be listed. Files above HEX_SIZE_LIMIT are not listed. The list takes memory by the
// file's runs, never by the size its record claims (an NTFS value is also bounded by its volume). An NTFS file stored
// compressed lists none: its sectors are not its bytes. Returns the sectors delivered.
uint64_t ListFileSectors(ScanContext& ctx, const FileRecord& record, SectorRuns* out);

// What the preview says of a file held against its volume's allocation map (TestedAgainstInUseMap) whose clusters
// the volume holds in use now: "This file is overwritten: N of its M clusters now belong to other files"; "" for
// every other file (and when the map cannot be read).
std::string OverwrittenNote(ScanContext& ctx, const FileRecord& record);
