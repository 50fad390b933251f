// The content of a file found by its content (STATE_FOUND_BY_TYPE): it starts at an absolute sector and is
// assumed to go on over the volume's free clusters, skipping clusters in use (a whole disk or a raw volume: the
// sectors simply follow). Listed for the hex view, read into memory for the preview, written for the recovery.
#pragma once

#include <cstdint>
#include <span>

#include "engine/ntfs/data_value.h"
#include "engine/records.h"
#include "engine/sector_runs.h"
#include "engine/write_outcome.h"
#include "platform/safe_output.h"

struct ScanContext;

// RecoverRecordToFile codes.
enum RawRangeCode : uint64_t {
    RAW_OK = 0,           // written whole, or stopped (use the outcome form to tell them apart)
    RAW_BAD_RECORD = 10,  // not on the current volume, scan mode not 3 or 4, or an invalid output
    RAW_NOT_A_FILE = 11,
    RAW_NO_DEVICE = 12,
    RAW_UNKNOWN_FS = 13,
    RAW_NO_GEOMETRY = 14,     // bytes per sector or sectors per cluster is 0
    RAW_PAST_PARTITION = 15,  // the file would reach the partition's end
    RAW_REWIND_FAILED = 16,
    RAW_NO_LIST = 17,
    RAW_NO_BUFFER = 18,
    RAW_FREE_CLUSTERS_END = 20,  // the free clusters ran out before the file's size
    RAW_SHORT_WRITE = 19,        // a full window was not written whole
    RAW_SHORT_LAST_WRITE = 21,   // the last window was not written whole
    RAW_LAST_READ_BASE = 25,     // + ReadSectorList's code for the last window (26 to 31)
};

// One absolute sector per sector of the file, in file order, at most ceil(size / bytes per sector) entries and at
// most sectors.size(); listed receives how many were filled. 0, or all ones for a refused precondition, a file
// that would reach the partition's end, or free clusters that run out first. Entries past listed are untouched.
uint64_t ReadRecordData(ScanContext& ctx, const FileRecord& record, std::span<uint64_t> sectors, uint64_t* listed);

// The same sectors as runs into out: one run per stretch of consecutive sectors, so a file in one piece (and every
// file on a whole disk or raw volume) is one run whatever its size. 0, or all ones as above; out keeps what was
// listed before free clusters ran out. Stops (all ones, nothing listed) once g_recoverState is WORKER_STOP.
uint64_t ReadRecordRuns(ScanContext& ctx, const FileRecord& record, SectorRuns* out);

// The file read whole into destination (capacity bytes, at least the record's size). 0; all ones for a refused
// precondition or a failed allocation; otherwise a RecoverRecordToFile code (ReadSectorList's 1 to 6 for a full
// window, 26 to 31 for the last one, 15, 20). The read-flag form of ReadRecordData forwards here.
uint64_t ReadRecordWindow(ScanContext& ctx, std::span<uint8_t> destination, const FileRecord& record);
inline uint64_t ReadRecordData(ScanContext& ctx, const FileRecord& record, std::span<uint8_t> destination) {
    return ReadRecordWindow(ctx, destination, record);
}

// The file written into out, which is rewound to its start first, in windows of 2048 sectors. code (optional)
// receives the RecoverRecordToFile code.
WriteOutcome WriteRawRangeFile(ScanContext& ctx, OutputFile& out, const FileRecord& record, uint64_t* written,
                               uint64_t* code = nullptr);
// The numeric form: a code of the table above; 0 also for a stop (the output keeps what was written).
uint64_t RecoverRecordToFile(ScanContext& ctx, OutputFile& out, const FileRecord& record);
