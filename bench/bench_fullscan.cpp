// The Full Scan sweep alone over the whole disk of an image: sector tests, by-type recognition and the lost-volume
// rebuild, nothing copied out; bench/bench_fullscan.sh runs it beside cat, recover_image and PhotoRec.
//
//   bench_fullscan IMAGE
//
// Prints one line: sectors, sweep_ms, mb_per_s, files (found in the tree), volumes, fat_runs, exfat_runs,
// mft_records, found_bytes (the found lists' size at the sweep's end), unreadable, and the reason when the sweep
// was incomplete.
#include <cstdio>

#include "bench/bench_volume.h"
#include "deepscan/found_slot.h"
#include "deepscan/fullscan/full_scan.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/results/results_store.h"
#include "engine/volume/volume_state.h"
#include "platform/device_catalog.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    const DeviceCatalog catalog = LoadImageCatalog({argv[1]});
    if (!catalog.errors.empty()) {
        std::fprintf(stderr, "%s\n", catalog.errors.front().c_str());
        return 2;
    }
    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = SUBMODE_FULL_SCAN;
    DriveEnumeration drives = EnumerateDrives(ctx, catalog);
    for (const DriveListRow& row : drives.rows) {
        if (!row.wholeDisk) continue;
        ResetVolume(ctx);
        ctx.g_currentDrive = row.drive;
        ResultsStore tree;
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        tree.AddTopLevel(root);
        ctx.g_foundCount = 0;
        ctx.g_scanState = WORKER_RUNNING;
        FullScanReport report;
        const auto t0 = BenchClock::now();
        const uint64_t ran = RunFullScan(tree, ctx, {}, &report);
        const auto t1 = BenchClock::now();
        const double ms = Milliseconds(t0, t1);
        const uint64_t bytes = report.sectorsSwept * row.drive.device.BytesPerSector();
        std::printf(
            "sectors=%llu sweep_ms=%.1f mb_per_s=%.1f files=%llu volumes=%llu fat_runs=%llu exfat_runs=%llu "
            "mft_records=%llu found_bytes=%llu unreadable=%llu%s\n",
            (unsigned long long)report.sectorsSwept, ms, ms > 0 ? bytes / 1e6 / (ms / 1e3) : 0.0,
            (unsigned long long)tree.FileTotal(), (unsigned long long)report.foundVolumes,
            (unsigned long long)report.fatRuns, (unsigned long long)report.exfatRuns,
            (unsigned long long)report.mftRecords, (unsigned long long)report.foundBytesHeld,
            (unsigned long long)report.unreadableSectors, ran == 0 ? "" : " failed");
        if (!report.Complete()) std::printf("%s\n", report.IncompleteReason().c_str());
        tree.Clear(ctx);
        ReleaseScanContext(ctx);
        return ran == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "no whole disk in %s\n", argv[1]);
    return 1;
}
