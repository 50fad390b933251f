// The content of one NTFS file found by the tree builder: written into a target file for the recovery, read into
// memory or listed sector by sector for the preview and the hex view. The file's FileRecord carries in its start
// field where its FILE record lies; the data comes from that record's first unnamed $DATA.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/ntfs/data_value.h"
#include "engine/records.h"
#include "engine/sector_runs.h"
#include "engine/write_outcome.h"
#include "platform/safe_output.h"

struct ScanContext;

// The checks every NTFS reader and writer makes before touching the device, and the copy itself: the record must
// be a file of the current volume (g_deviceIndex), a tree must have been built (g_unitCount), the slot's device,
// bytes per sector and cluster size must be known, and the FILE record at the record's start (of the volume's
// record size, NtfsRecordBytes) must be valid. A size of 0 is COMPLETE at once with nothing read. sink receives the
// bytes; written the count. why, when given, receives the cause of a failure on the source side.
WriteOutcome CopyNtfsFile(ScanContext& ctx, const FileRecord& record, const ByteSink& sink, uint64_t* written,
                          std::string* why = nullptr);

// The recovery worker's form: the same into out, which is rewound to its start first. FAILED for an invalid out
// or a scan mode other than 1, 2 or 4. OVERWRITTEN, with the cause noted on out, for a file held against the
// volume's allocation map (TestedAgainstInUseMap) whose clusters the volume holds in use now.
WriteOutcome WriteNtfsFile(ScanContext& ctx, OutputFile& out, const FileRecord& record, uint64_t* written);

// How many of the clusters a copy of the file reads the volume now holds in use (engine/volume/in_use_map.h); 0
// also when the map is unknown or the file has no clusters. clusters, when given, receives how many clusters the
// file has (the M of OverwrittenCause). CountOverwrittenClusters (engine/overwritten.h) gives it for any file.
uint64_t NtfsClustersInUse(ScanContext& ctx, const FileRecord& record, uint64_t* clusters = nullptr);

// An overwritten file's clusters that are still free, written into out at their places in the file; the clusters
// other files hold now (as NtfsClustersInUse counts them) are left as holes. kept
// receives how many bytes were written. FAILED for a file that cannot be read, as CopyNtfsFile.
WriteOutcome WriteNtfsFreeClusters(ScanContext& ctx, OutputFile& out, const FileRecord& record, uint64_t* kept);

// Why a file the tree lists as empty is not one: its FILE record fails its update-sequence check, or its
// attributes break off before its data (the size the tree read is then no size). "" when the record is sound, and
// when it cannot be looked at (not a file of the current volume).
std::string NtfsEmptyFileFault(ScanContext& ctx, const FileRecord& record);

// Numeric forms. RecoverNtfsFile (scan modes 2 and 4): 0 when the file was written whole (or is empty), all ones
// otherwise, a stop included. RecoverNtfsEntry (modes 1 and 4): the size written; 0 when the file is empty or the
// copy failed or stopped; all ones when a precondition fails.
uint64_t RecoverNtfsFile(ScanContext& ctx, OutputFile& out, const FileRecord& record);
uint64_t RecoverNtfsEntry(ScanContext& ctx, OutputFile& out, const FileRecord& record);

// Read flag set: data receives the file's whole content (its size is the result). All ones when it cannot be read
// whole: a precondition, a value over 512 MiB, an unreadable sector, data this engine refuses.
uint64_t ReadNtfsFile(ScanContext& ctx, std::vector<uint8_t>* data, const FileRecord& record);
// Read flag clear: one absolute sector per sector of the file into sectors (HOLE_SECTOR for sparse runs), at most
// ceil(size / bytes per sector) entries; listed receives how many were filled, which is fewer when the runs end
// early. Entries past listed are untouched and must not be read. 0, or all ones.
uint64_t ReadNtfsFile(ScanContext& ctx, std::span<uint64_t> sectors, uint64_t* listed, const FileRecord& record);

// The file's sectors as runs, the ones the copy reads: the runs of the first unnamed $DATA within its VCN range
// and the volume (holes, and the sectors wholly past the initialized size, as HOLE_SECTOR: they read as zeros),
// up to ceil(min(record size, value size) / bytes per sector) sectors, fewer when the runs end early. A value the
// copy refuses (sizes past the volume, compressed, continued elsewhere) lists nothing. The list grows with the
// runs, never with the size a record claims. 0 (a resident value: nothing listed), or all ones.
uint64_t ListNtfsFileRuns(ScanContext& ctx, const FileRecord& record, SectorRuns* out);

// Whether the file's data is stored compressed (LZNT1): its sectors then hold compressed bytes, not the file's, so
// only a copy (CopyNtfsFile, ReadNtfsFile into memory) shows its content. False for a resident value and when the
// record cannot be read.
bool NtfsDataIsCompressed(ScanContext& ctx, const FileRecord& record);

// The entry forms of the drive and unformat modes; they only forward.
inline uint64_t ReadNtfsEntry(ScanContext& ctx, std::vector<uint8_t>* data, const FileRecord& record) {
    return ReadNtfsFile(ctx, data, record);
}
inline uint64_t ReadNtfsEntry(ScanContext& ctx, std::span<uint64_t> sectors, uint64_t* listed,
                              const FileRecord& record) {
    return ReadNtfsFile(ctx, sectors, listed, record);
}
