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
// at the stream's NameLength, so stale name entries left behind a shorter name never join it. The bitmap and
// up-case table become the files "Bit Map File" and "CHAR Map File", the label "Volume" of size 0.
//
// Returns the entries consumed, or -1 at the end of the directory (type 0x00) and at an unknown critical type
// before the last available entry. Entries that carry no file (benign types such as the volume GUID, padding and
// vendor entries; secondary entries without their file entry; an unknown type as the last entry) are consumed
// with the record untouched and *listable set false; otherwise *listable is set true.
int64_t ParseExfatEntrySet(const uint8_t* entries, FileRecord* record, uint32_t available, bool* listable = nullptr);
