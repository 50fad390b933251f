// FAT32 file data: recovery into a target file and reading into memory.
#pragma once

#include "engine/fat/file_data.h"

// Copies the file into target (from its start; neither truncated nor closed) after the free-space check of
// folder. A deleted file whose recorded first cluster is below 0x10000 is looked for at every candidate first
// cluster with the same low 16 bits: the first match goes into target, each further one into a new file
// "Candidate(k)" + name in folder; without a match, the recorded cluster is read. COMPLETE, STOPPED (a stop
// asked; target holds what was written) or FAILED.
WriteOutcome RecoverFat32File(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                              const FileDataHooks& hooks = {});
// The guard used by the unformat and drive scans: the record belongs to the current volume, the scan mode is
// SCAN_MODE_UNFORMAT or SCAN_MODE_DRIVE, a table is loaded, target is open and the record is a file.
WriteOutcome RecoverFat32Entry(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                               const FileDataHooks& hooks = {});
// Reads the file (READ_BYTES) or its sector list (READ_SECTOR_LIST) into out. 0, or all ones on failure.
uint64_t ReadFat32File(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                       const FileDataHooks& hooks = {});
uint64_t ReadFat32Entry(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                        const FileDataHooks& hooks = {});
