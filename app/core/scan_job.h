// What the wizard's Next step hands to the scan worker, and the seam through which it starts one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/core/ui_port.h"
#include "engine/scan_context.h"
#include "engine/scan_options.h"

struct ScanJob {
    uint8_t mode = SCAN_MODE_NONE;  // the ScanMode of the scan
    // Scan mode 1: the unformat options the user accepted.
    FormatAttrOptions formatOptions;
    // Scan mode 4: look for files by content in the free space. Always on in Full Scan and Recover Partition;
    // in Undelete the check box "Scan free space by file types,need much more time " decides.
    bool byType = false;
    // Where the worker leaves why the result is empty or partial (a sweep or by-type pass that did not cover the
    // whole range: "Incomplete: ... ."; an old volume Unformat could not rebuild), for the progress dialog's
    // status line and the results page; left alone when the scan was complete.
    StatusText* incomplete = nullptr;
    // Lines the chosen row says beside its scan (DriveRow::warning: an image that ends before its volume does, a
    // partition of the disk that cannot be used): put before the worker's own line in incomplete once the scan
    // has ended, so they are the dialog's last status and stand above the results.
    std::string warning;
    // The drive-list label of the row being scanned ("D:(FAT32)"), which the lines about it name: a disk of
    // several volumes is scanned one volume at a time.
    std::string volumeLabel;
};

// The scan worker's body, run on its own thread. It reads the chosen device from the context, asks the user
// only through the port, checks ctx.KeepScanning() as it goes and returns when the scan has ended or a stop was
// asked. The caller sets g_scanState to WORKER_STOP after it returns.
using ScanWorkerProc = std::function<void(ScanContext& ctx, UiPort& port, const ScanJob& job)>;
