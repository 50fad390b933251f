// The one copy loop every NTFS reader and writer shares, over a value made ready by PlanDataValue: the value's
// sectors are listed window by window from its runs (HOLE_SECTOR for sparse runs) and read through
// ReadSectorList, so holes read as zeros, consecutive sectors come in one read and an unreadable sector costs
// only itself.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ntfs/data_plan.h"
#include "engine/write_outcome.h"

struct ScanContext;

// Copies plan.size bytes to sink in windows of 2048 sectors. STOPPED when the recovery worker is told to stop
// (checked before each window; the window being read then is not delivered); FAILED when the runs end before the
// size, a sector could not be read (its bytes are delivered as zeros and the copy goes on) or the sink fails.
// delivered receives the bytes handed to sink; why, when given, the cause of a FAILED copy that lies on the source
// side ("(unreadable sector 123)"); a failing sink reports its own.
WriteOutcome StreamDataValue(ScanContext& ctx, const NtfsDataPlan& plan, const ByteSink& sink, uint64_t* delivered,
                             std::string* why = nullptr);
