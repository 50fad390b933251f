// The partition-search worker's body (FindPartitionThreadProc): the search over one whole disk, its range asked
// through the worker's port and each partition it lists handed on as a drive-list row at once.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/drive_rows.h"
#include "app/core/found_partitions.h"
#include "app/core/ui_port.h"
#include "engine/partition/partition_search.h"

// The drive-list row of a found partition: its label, size and start texts, and its DriveRecord.
DriveRow FoundPartitionDriveRow(const FoundPartitionRow& found);

// What a search that ran to its end and listed nothing says, and what one that could not start says.
inline constexpr const char* NO_PARTITION_FOUND =
    "No lost partition was found on the disk; Full Scan finds files by their content.";
inline constexpr const char* PARTITION_SEARCH_NOT_RUN =
    "The disk could not be searched for partitions; Full Scan finds files by their content.";

// Searches disk (a whole-disk row's record) for partitions and appends each one found to `found` as it is
// listed. Sets g_scanState to WORKER_STOP when it ends, on every path. Returns the search's result: the number of
// partitions listed, or -1 when the search could not start; 0 when disk is not a whole disk. A search that was
// not stopped and lists nothing says so through the port (NO_PARTITION_FOUND, PARTITION_SEARCH_NOT_RUN); said,
// when given, receives that line, or "" when nothing was said.
int32_t FindPartitionThreadProc(ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found,
                                std::string* said = nullptr);
