// The content of an NTFS file as the engines copy it: its unnamed $DATA, followed into the extension records its
// attribute list names where the base record does not hold it all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/ntfs/data_plan.h"
#include "engine/write_outcome.h"

struct ScanContext;

// The file's content as the engines copy it: the first unnamed $DATA of record (1024 bytes, fixed up).
// FAILED, with nothing delivered, when the record has no such $DATA but an $ATTRIBUTE_LIST (its data lives in
// extension records this engine does not follow), or when PlanDataValue refuses the value. size receives the
// value's size when it is known; why as for StreamDataValue.
WriteOutcome CopyRecordData(ScanContext& ctx, int slot, std::span<const uint8_t> record, const ByteSink& sink,
                            uint64_t* size, uint64_t* delivered, std::string* why = nullptr);
