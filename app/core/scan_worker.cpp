#include "app/core/scan_worker.h"

#include "deepscan/found_slot.h"
#include "engine/volume/volume_state.h"

uint64_t ScanThreadProc(ResultsStore& tree, ScanContext& ctx, UiPort& ui, const ScanJob& job) {
    struct StopOnExit {
        ScanContext& ctx;
        ~StopOnExit() { ctx.g_scanState = WORKER_STOP; }
    } stopOnExit{ctx};
    if (tree.ChildCount(0) == 0) return ~uint64_t(0);

    if (ctx.g_scanMode == SCAN_MODE_DRIVE) {
        // Full Scan (submode 5) sweeps the whole device; the sweep belongs to the deep-scan layer and is not
        // built yet, so it adds nothing. Recover Partition always carves free space; Undelete when asked.
        if (ctx.g_scanSubmode == SUBMODE_FULL_SCAN) return 0;
        bool byType = ctx.g_scanSubmode == SUBMODE_UNDELETE ? job.byType : true;
        ScanChosenPartition(tree, ctx, byType);
        return 0;
    }
    // Unformat (scan mode 1) rebuilds a formatted volume's geometry first; that rebuild is not built yet.
    ResetVolume(ctx);
    return 0;
}
