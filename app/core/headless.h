// The headless run of the drive modes: every row the drive list offers is scanned with a scripted user and its
// whole results tree recovered, one folder per row. The headless driver and the end-to-end tests use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/recovery.h"
#include "app/core/ui_port.h"
#include "engine/scan_options.h"
#include "platform/backing_storage.h"
#include "platform/device_catalog.h"
#include "platform/safe_output.h"

struct HeadlessRow {
    std::string label;  // the drive-list text, e.g. "C:(NTFS)"
    uint64_t found = 0;
    uint32_t recovered = 0;
    uint32_t failed = 0;
    uint64_t bytes = 0;
    uint32_t candidates = 0;               // further "Candidate(k)" files written beside the files they may be
    std::vector<std::string> problemRows;  // result rows of files that did not come back whole
    std::string incomplete;                // why the scan's result is empty or partial, as the worker said it
    // Why the row was not scanned (DriveRowNote: a file system Kavro does not read, a disk without volume).
    std::string note;
    // The row's warnings (DriveRow::warning), one a line: an image that ends before the volume does, a partition
    // of the disk that cannot be used.
    std::string warning;
};

// The driver's option that lets a run write into an output folder whose disk cannot be traced.
constexpr const char* UNTRACED_TARGET_OPTION = "--untraced-outdir";

struct HeadlessOptions {
    uint8_t submode = 7;  // Undelete Quick; 6 (Recover Partition Quick) searches each disk for partitions first
    bool byType = false;
    // Unformat Quick (RunHeadlessUnformat): the options the unformat dialog would return. fsType 0 is
    // "Same As Now"; sectorsPerCluster 0 is "NOT SURE".
    FormatAttrOptions format;
    // Where the host's block devices are looked up, to refuse an output folder on a disk being read.
    HostPaths host;
    // Write into an output folder whose disk cannot be traced (UNTRACED_TARGET_OPTION); refused without it.
    bool allowUntracedTarget = false;
    // The writers of the files; tests wrap them to fill the output folder.
    WriterChooser chooseWriter = ChooseWriter;
    // The threads that copy the files of a folder side by side (RecoveryJob::copyThreads): 0 picks.
    unsigned copyThreads = 0;
};

// What the partition search found on one disk (Recover Partition Quick).
struct HeadlessSearch {
    std::string disk;                     // the disk's row label, "Hard drive 0"
    std::vector<std::string> partitions;  // "NTFS 0 start=2048 sectors=81919", in the order listed
    double seconds = 0;
};

// The output folder of a headless run: created with its parents when it does not exist (as mkdir -p), then opened.
// nullopt, with a one-line error, when it cannot be made, is not a folder, or cannot be written to.
std::optional<OutputDir> PrepareOutputFolder(const std::string& path, std::string* error);

// The driver's exit status after a run: 0 when every found file was recovered, 1 when any file failed, a row's
// folder could not be made, a row could not be scanned (its note says why), a row has a warning, or a row's scan
// said its result is empty or partial.
constexpr int EXIT_ALL_RECOVERED = 0;
constexpr int EXIT_SOME_FAILED = 1;
int HeadlessExitStatus(const std::vector<HeadlessRow>& rows);

// Scans and recovers every listed row of the catalog into outDir (made when it does not exist). In Recover
// Partition Quick each disk is searched for partitions first, and every partition found is scanned and recovered
// as the wizard's row would be, into a folder named after the disk and the partition ("Hard drive 0 NTFS 0");
// searches, when given, receives what each search found. False, with error set, when outDir cannot be prepared,
// lies on one of the catalog's disks, or lies on a disk that cannot be traced and options do not allow it
// (nothing is written then).
bool RunHeadlessDriveScan(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                          UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error,
                          std::vector<HeadlessSearch>* searches = nullptr);

// The same for Unformat Quick: every row the drive list offers in that mode is scanned as a formatted volume with
// options.format, and whatever its rebuilt tree holds is recovered, one folder per row. False as above.
bool RunHeadlessUnformat(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                         UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error);
