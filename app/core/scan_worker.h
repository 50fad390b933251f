// The scan worker's body: dispatches the scan the wizard's Next step asked for into the engines.
#pragma once

#include "app/core/scan_job.h"
#include "app/core/ui_port.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

// Runs the scan of job over the current drive (g_currentDrive, scan mode 4) or the chosen slot (g_deviceIndex,
// scan mode 1), filling tree under its results root. Checks ctx.KeepScanning() as it goes; sets g_scanState to
// WORKER_STOP when it ends, on every path. Returns 0, or all ones without a results root.
uint64_t ScanThreadProc(ResultsStore& tree, ScanContext& ctx, UiPort& ui, const ScanJob& job);
