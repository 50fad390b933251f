// exFAT file data: recovery into a target file and reading into memory.
#pragma once

#include "engine/fat/file_data.h"

// As RecoverFat32File, without candidates: a stream flagged NoFatChain is read from consecutive clusters, a
// deleted file continues at the next cluster that no chain links on from.
WriteOutcome RecoverExfatFile(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                              const FileDataHooks& hooks = {});
WriteOutcome RecoverExfatEntry(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                               const FileDataHooks& hooks = {});
uint64_t ReadExfatFile(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                       const FileDataHooks& hooks = {});
uint64_t ReadExfatEntry(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                        const FileDataHooks& hooks = {});
