// The headless run of the drive modes: every row the drive list offers is scanned with a scripted user and its
// whole results tree recovered, one folder per row. The headless driver and the end-to-end tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/ui_port.h"
#include "engine/scan_options.h"
#include "platform/device_catalog.h"

struct HeadlessRow {
    std::string label;  // the drive-list text, e.g. "C:(NTFS)"
    uint64_t found = 0;
    uint32_t recovered = 0;
    uint32_t failed = 0;
    uint64_t bytes = 0;
    std::vector<std::string> problemRows;  // result rows of files that did not come back whole
};

struct HeadlessOptions {
    uint8_t submode = 7;  // Undelete Quick
    bool byType = false;
    // Unformat Quick (RunHeadlessUnformat): the options the unformat dialog would return. fsType 0 is
    // "Same As Now"; sectorsPerCluster 0 is "NOT SURE".
    FormatAttrOptions format;
};

// Scans and recovers every listed row of the catalog into outDir. False, with error set, when outDir cannot be
// opened.
bool RunHeadlessDriveScan(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                          UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error);

// The same for Unformat Quick: every row the drive list offers in that mode is scanned as a formatted volume with
// options.format, and whatever its rebuilt tree holds is recovered, one folder per row.
bool RunHeadlessUnformat(const DeviceCatalog& catalog, const std::string& outDir, const HeadlessOptions& options,
                         UiPort& ui, std::vector<HeadlessRow>* rows, std::string* error);
