// Small conversions shared by the engines and the application.
#pragma once

#include <cstdint>
#include <string>

#include "engine/records.h"

// A 64-bit Windows file time (100 ns since 1601-01-01 UTC) as a date, without time-zone change. When the value
// is out of range every byte field is 0 and the year field is -1900.
void FileTimeToPackedTime(uint64_t fileTime, PackedTime* out);

// The lower-case extension of a name packed little-endian into 8 bytes (first letter lowest): the characters after
// the last '.' that stands before the name's last character, 1 to 6 of them. All ones when there is none.
uint64_t GetLowerExtension(const char* name, uint16_t length);
inline uint64_t GetLowerExtension(const std::string& name) {
    return GetLowerExtension(name.c_str(), uint16_t(name.size() > 0xFFFF ? 0xFFFF : name.size()));
}

// The icon-cache key of the first four bytes of a type code: a-z 1..26, 0-9 27..36, 0 0, else 37, base 38.
uint32_t ExtensionCode(uint64_t fileTypeCode);

// Sectors per cluster from an NTFS boot sector's byte 0x0D: values up to 0x80 are the count itself; a byte above
// 0x80 means 2^(256 - byte) sectors (mkntfs -c 131072 writes 0xF8). 0 for 0 or a shift too large to be real.
uint64_t DecodeNtfsSectorsPerCluster(uint8_t value);

// The FILE record size of an NTFS boot sector (512 bytes): byte 0x40 negative means 2^-byte bytes, allowed only
// from -9 to -16 (512 B to 64 KiB); positive, that many clusters. 0 for null or a size that does not fit.
uint64_t NtfsFileRecordSize(const uint8_t* bootSector);

// Finds the first "X:" in a path; writes "X:\" with its terminating zero into root and returns the letter's index
// (0 for A); 255 when root is null or there is no such pair.
uint8_t DriveIndexOfPath(const std::string& path, char* root);

// "%10.2f GB" / "%10.2f MB" / "%10.2f KB" / "%d BYTE"; -1 for null out or a size above limit, else 0.
int32_t FormatSizeText(std::string* out, uint64_t size, uint64_t limit);
inline std::string FormatSizeText(uint64_t size) {
    std::string s;
    FormatSizeText(&s, size, size);
    return s;
}

// Appends data to text in pieces of at most 256 bytes, each taken up to its first zero byte and followed by
// "\n"; then one more "\n". Returns the bytes consumed.
uint64_t AppendTextPreview(const uint8_t* data, uint64_t length, std::string* text);

// UTF-16LE units to UTF-8; unpaired surrogates become U+FFFD. Stops at the first NUL unit when stopAtNul.
std::string Utf16LeToUtf8(const uint8_t* units, size_t count, bool stopAtNul = false);
// A short-name byte string read as code page 437.
std::string Cp437ToUtf8(const uint8_t* bytes, size_t count);
