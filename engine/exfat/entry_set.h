// exFAT directory entries: one file entry set (file, stream extension, names), or one single-entry pseudo-file
// (allocation bitmap, up-case table, volume label), as one FileRecord.
#pragma once

#include <cstdint>

#include "engine/layout/exfat_dir_entry.h"
#include "engine/records.h"

// Parses the entry set at entries, with available = the number of 32-byte entries from there to the end of the
// buffer. A file set fills attributes (the stream's general secondary flags), kind, state (the kind, for a
// deleted set), times, start, size and name; the name takes at most SecondaryCount - 1 name entries and is cut
// at the stream's NameLength, so stale name entries left behind a shorter name never join it. A file's size is
// the stream's valid data length (the bytes written); a folder's is its data length (the bytes allocated to the
// directory), so a damaged valid data length cannot stretch a directory over its neighbours' clusters. The
// bitmap and up-case table become the files "Bit Map File" and "CHAR Map File", the label "Volume" of size 0.
//
// Returns the entries consumed, or -1 at the end of the directory (type 0x00) and at an unknown critical type
// before the last available entry. Entries that carry no file (benign types such as the volume GUID, padding and
// vendor entries; secondary entries without their file entry; an unknown type as the last entry) are consumed
// with the record untouched and *listable set false; otherwise *listable is set true.
//
// *checksumHolds: false for a file set whose SetChecksum does not match its 1 + SecondaryCount entries (a
// deleted set is checked with its in-use bits restored, as they were when the checksum was written), or whose
// entries the buffer cuts short; true otherwise. The record is filled either way: a caller decides what it
// trusts of a set that fails.
int64_t ParseExfatEntrySet(const uint8_t* entries, FileRecord* record, uint32_t available, bool* listable = nullptr,
                           bool* checksumHolds = nullptr);

// The SetChecksum of count entries from entries on, over their bytes as written in use (bit 7 of each type
// set), the checksum field itself (bytes 2 and 3 of the first entry) left out.
uint16_t ExfatSetChecksum(const uint8_t* entries, uint32_t count);

// The SetChecksum carried on from sum over count more entries of a set, none of them its file entry: for a set whose
// entries lie in two places, ExfatSetChecksum of its file entry alone (count 1) carried on over the rest.
uint16_t ExfatSetChecksumOn(uint16_t sum, const uint8_t* entries, uint32_t count);
