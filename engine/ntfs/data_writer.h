// Writing an attribute's value, or one run of clusters, into an output file made through platform/safe_output.h,
// and reading one run into memory. Each writer has an outcome form (COMPLETE / STOPPED / FAILED) that the file
// writers use, and the numeric form the rest of the engines call, converted at the boundary.
#pragma once

#include <cstdint>
#include <span>

#include "engine/ntfs/attributes.h"
#include "engine/write_outcome.h"
#include "platform/safe_output.h"

struct ScanContext;

// The first unnamed $DATA of record (the FILE record its header claims, 1,024 to 4,096 bytes; the fixup is applied
// to it; the walk stays inside min(recordBytes, that size)) written to out: exactly its size, sparse runs as zeros.
// size receives the value's size and written the bytes written. FAILED for an invalid record or output, a compressed or
// encrypted value, data continued in extension records, runs outside the volume or short of the size, an unreadable
// sector (written as zeros, the copy goes on) or a failed write; STOPPED when the recovery worker is told to stop.
WriteOutcome CopyNtfsFileData(OutputFile& out, std::span<uint8_t> record, ScanContext& ctx, int slot,
                              uint64_t recordBytes, uint64_t* size, uint64_t* written);

// The numeric form: the $DATA size once the whole value is written; 0 when it failed or was stopped.
uint64_t WriteNtfsFileData(OutputFile& out, std::span<uint8_t> record, ScanContext& ctx, int slot,
                           uint64_t recordBytes);

// Writes the value of one attribute (header of record, fixed up). outputSize receives the real size. Returns the
// attribute's offset on success, all ones when the value failed or was stopped (a stopped copy is not a success).
uint64_t WriteDataAttribute(std::span<const uint8_t> record, const AttributeHeader& header, ScanContext& ctx, int slot,
                            OutputFile& out, uint64_t* outputSize);

// One run of byteCount bytes from firstCluster: written to out, or read into destination (which holds at least
// byteCount bytes). The run must lie inside the volume. On return byteCount holds the bytes written or read.
// 0, or all ones on failure; a stop request fails WriteRunToFile.
uint64_t WriteRunToFile(ScanContext& ctx, int slot, uint64_t firstCluster, OutputFile& out, uint64_t* byteCount);
uint64_t ReadRunToMemory(ScanContext& ctx, int slot, uint64_t firstCluster, uint8_t* destination, uint64_t* byteCount);
