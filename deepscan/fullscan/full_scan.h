// The full-scan sweep: reads the chosen range of a volume or whole disk once, front to back, in large aligned
// blocks; puts every sector through the sector tests (lost volumes, directory runs, FILE records) and hands the
// free units nobody claimed to the by-type scanner, whose files go into group folders under the full-scan node.
// After the sweep the lost-volume rebuild (when one is set) takes the found records.
//
// It always finishes and tells the truth: an unreadable block is read again in halves down to single sectors,
// sectors that still fail are read as zeros, skipped and counted; a stop, the found lists' memory budget or a
// failing by-type scanner end the sweep early, and the report says which.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "deepscan/fullscan/found_records.h"
#include "deepscan/fullscan/sector_tests.h"
#include "engine/records.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

// What a sweep did, and why it ended before the range's end when it did.
struct FullScanReport {
    uint64_t sectorsSwept = 0;  // examined, kept sectors counted once
    uint64_t unreadableSectors = 0;
    uint64_t firstUnreadable = ~uint64_t(0);
    bool stopped = false;        // the user stopped it
    bool budgetReached = false;  // the found lists reached their memory budget
    bool scannerFailed = false;  // the by-type scanner broke off (a group folder, an allocation)
    bool notStarted = false;     // the sweep could not start (no device, no geometry, no memory)
    // The file system whose allocation map could not be read (every cluster was then swept as free), or 0.
    uint8_t mapLostFs = 0;
    uint64_t foundVolumes = 0, fatRuns = 0, exfatRuns = 0, mftRecords = 0;
    uint64_t foundBytesHeld = 0;  // the found lists' size at the sweep's end

    bool Complete() const {
        return !stopped && !budgetReached && !scannerFailed && !notStarted && mapLostFs == 0 && unreadableSectors == 0;
    }
    // "" for a complete sweep; else one line that says what is missing and why.
    std::string IncompleteReason() const;
};

// The lost-volume rebuild and its trees: the claims, rebuilds and volume nodes, run after the sweep on what it
// found (parentNode: the results root's item). Never polls the scan state.
struct LostVolumeHooks {
    MftRunListLoader loadMftRunList;
    std::function<void(ResultsStore& tree, ScanContext& ctx, FoundRecords& found)> finish;
};
void SetLostVolumeHooks(LostVolumeHooks hooks);
LostVolumeHooks GetLostVolumeHooks();

struct FullScanOptions {
    uint64_t budgetBytes = 0;     // the found lists' budget; 0: a quarter of the memory, at most 1 GiB
    uint64_t sectorsPerRead = 0;  // 0: the largest read the device answers, up to 4 MiB
    // Reader threads, each reading a part of every block: 0 starts with one and adds more (up to 4) while the
    // sweep waits for the reads and they get faster for it.
    uint32_t readers = 0;
    // The most bytes of folder heads the sweep keeps for the walks of the volumes it finds (SweptHeads); 0: its
    // default cap.
    uint64_t sweptHeadBytes = 0;
    // Called with the found records once the sweep has ended, before the rebuild (tests look at them here).
    std::function<void(const FoundRecords&)> inspect;
};

// Sweeps sectors first..last (relative to the slot partition's first; last inclusive, cut at the volume's and the
// device's end) of slot's volume. nodeItem: the full-scan node's tree item, which receives the group folders.
// A volume whose allocation map cannot be read is swept all the same, every cluster as free space, and the
// report says so. Returns 0 when the sweep ran (also when it was stopped or ended early), all ones when it could
// not start (no device, a boot sector that gives no geometry, FAT16), which the report's notStarted tells.
uint64_t FullScanDrive(ResultsStore& tree, ScanContext& ctx, int slot, uint64_t first, uint64_t last, uint32_t nodeItem,
                       const FullScanOptions& options = {}, FullScanReport* report = nullptr);
