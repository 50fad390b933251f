// exFAT directory entries: one file entry set (file, stream extension, names), or one single-entry pseudo-file
// (allocation bitmap, up-case table, volume label), as one FileRecord.
#pragma once

#include <cstdint>

#include "engine/records.h"

constexpr uint8_t EXFAT_TYPE_IN_USE = 0x80;  // clear: the deleted form of the same type
constexpr uint8_t EXFAT_TYPE_BENIGN = 0x20;  // TypeImportance: an entry a reader may ignore
constexpr uint8_t EXFAT_TYPE_BITMAP = 0x81;
constexpr uint8_t EXFAT_TYPE_UPCASE = 0x82;
constexpr uint8_t EXFAT_TYPE_LABEL = 0x83;
constexpr uint8_t EXFAT_TYPE_FILE = 0x85;
constexpr uint8_t EXFAT_TYPE_STREAM = 0xC0;
constexpr uint8_t EXFAT_TYPE_NAME = 0xC1;
constexpr uint8_t EXFAT_FLAG_ALLOCATION_POSSIBLE = 0x01;
constexpr uint8_t EXFAT_FLAG_NO_FAT_CHAIN = 0x02;
constexpr uint8_t EXFAT_ATTR_DIRECTORY = 0x10;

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
