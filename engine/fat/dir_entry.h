// FAT directory entries: a run of long-name entries and its short entry, as one FileRecord.
#pragma once

#include <cstdint>

#include "engine/layout/fat_dir_entry.h"
#include "engine/records.h"

constexpr size_t FAT_LONG_NAME_MAX_UNITS = 255;

// A FAT date and time (the time's seconds in 2-second steps) as a PackedTime; fields are not validated, so a
// zero date gives 1980, month 0, day 0.
PackedTime FatDateTimeToPackedTime(uint16_t date, uint16_t time);

// Parses the entry at entries (long-name entries first, then the short entry), with available = the number of
// 32-byte entries from there to the end of the buffer. Fills record's attributes, kind, state (deleted file or
// folder for a deleted entry), the three times, start, size and name (the long name, or the 8.3 short name without
// its padding and with its case bits applied, a deleted entry's first byte shown as '#'). Returns the entries consumed;
// a long-name run that reaches the end of the buffer returns its length with the record untouched. -1 at the end of a
// directory (byte 0 is 0x00) and for a long name of more than 255 units.
int64_t ParseFatDirEntry(const uint8_t* entries, FileRecord* record, uint32_t available);
