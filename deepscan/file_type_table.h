// The process-wide table of the 57 groups of file types the content scans can look for. The file-type dialog
// edits the checked flags; the by-type carving and the full-scan sweep drop a recognised type whose row is not
// checked. The table is built before main runs and never reset, so a choice made for one scan holds for every
// later scan until the program ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "deepscan/file_types.h"

constexpr size_t FILE_TYPE_ROW_COUNT = 57;

struct FileTypeEntry {
    // 1 or 0. Atomic because the dialog writes it on the GUI thread while a scan worker may read it.
    std::atomic<int32_t> checked;
    int32_t index;                 // equal to the row's position
    std::string_view description;  // never changes
};

extern std::array<FileTypeEntry, FILE_TYPE_ROW_COUNT> g_fileTypeTable;

// The row 0..56 a type is counted under; 0 ("Other file types!") for every code not listed, including every code
// of five or more letters.
uint32_t FileTypeIndexOfExtension(FileTypeCode code);

// Whether the scans look for a type: the checked flag of its row, where an index of 57 or more stands for row 0.
bool IsFileTypeChecked(FileTypeCode code);
