// Find File: the criteria of a search of the results tree and the walk that lists every file meeting them.
//
// Everything here is plain C++ over the results store, so the dialog, the tests and the benchmark share one
// matching rule. The dialog (app/find_file_dlg.*) only turns its controls into a FindCriteria.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"
#include "engine/results/results_store.h"

// Which time of a file the start and end times are compared with.
enum FindTimeKind : int32_t {
    FIND_TIME_ACCESS = 1,
    FIND_TIME_MODIFY = 2,
    FIND_TIME_CREATE = 3,
};

struct FindCriteria {
    int32_t timeKind = FIND_TIME_MODIFY;
    bool useName = false;
    bool useMaxSize = false;
    bool useMinSize = false;
    bool useStartTime = false;
    bool useEndTime = false;
    uint64_t maxSize = 0;  // bytes
    uint64_t minSize = 0;  // bytes
    std::string name;      // lower case (LowerNameText)
    PackedTime startTime;
    PackedTime endTime;
};

// The size edits take kilobytes; a count above this would wrap when multiplied by 1024, so it is refused.
constexpr uint64_t MAX_FIND_KILOBYTES = UINT64_MAX / 1024;
// A file whose size the size column cannot show (FormatSizeText's limit) is never listed.
constexpr uint64_t FIND_SIZE_LIMIT = uint64_t(1) << 48;

// -1, 0 or 1 as a is earlier than, the same as or later than b: year (as an unsigned number, which puts a date
// that could not be read, year -1901, after every real date), month, day, hour, minute, second.
int ComparePackedTime(const PackedTime& a, const PackedTime& b);
// The same; with ascending false, 1 and -1 change places.
int ComparePackedTimeOrder(const PackedTime& a, const PackedTime& b, bool ascending);
// A calendar date and time as a PackedTime; PackedTime::Invalid() when it is not a real date (month 13, day 31 of
// a 30-day month, 29 February of a common year, hour 24...).
PackedTime CivilTimeToPackedTime(int64_t year, int month, int day, int hour, int minute, int second);

// A name turned to lower case for the name test: ASCII, Latin-1, Greek and Cyrillic capitals become small
// letters; every other byte stays. The UTF-8 length never changes, so the length test reads the same before and
// after.
std::string LowerNameText(std::string_view name);
// What the dialog's OK does to the name: exactly "*.*" becomes "."; a name that begins with "*." loses its
// first character ("*.txt" becomes ".txt"); anything else stays.
std::string NormalizeFindName(std::string name);
// The time kind of the combo box's text: 1 for exactly "Access Time", 3 for exactly "Create Time", else 2.
int32_t TimeKindOfComboText(std::string_view text);
// A size edit's text as a count of kilobytes: decimal digits only (blanks around them allowed), at most
// MAX_FIND_KILOBYTES. nullopt for anything else, an empty text included.
std::optional<uint64_t> ParseKilobytes(std::string_view text);

// The time of a file that the criteria compare: last access (1), creation (3), or last modification.
const PackedTime& FindTimeOf(const FileRecord& file, int32_t timeKind);
// Whether one file meets every chosen criterion (criteria.name already lower case). Sizes at or above what the
// size column can show (FIND_SIZE_LIMIT and more) never match. Allocates nothing for names of up to 255 bytes.
bool FileMatches(const FindCriteria& criteria, const FileRecord& file);

// Walks the subtree of node, node first, each node's own list in list order (entry 0 first) and then its children
// in order (below volume nodes too), and appends every matching file to hits. A volume node's files are never
// listed (it holds none). A file shown by two nodes (a grafted folder borrows its source's list) is listed once,
// through the first node that shows it. Returns 0, or -1 when node is not a node of the store.
int32_t SearchResultsTree(const ResultsStore& store, const FindCriteria& criteria, uint32_t node,
                          std::vector<FileRef>* hits);
