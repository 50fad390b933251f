// The $FILE_NAME attribute: one value, and the choice among the several a record may carry (a Win32 name and its
// DOS 8.3 alias, hard links). Pure parsers over a span.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/ntfs/attributes.h"

// $FILE_NAME value.
constexpr size_t FN_PARENT_REFERENCE = 0x00;  // u64: 48-bit record number, then a 16-bit sequence number
constexpr size_t FN_CREATION_TIME = 0x08;     // FILETIME, UTC
constexpr size_t FN_MODIFICATION_TIME = 0x10;
constexpr size_t FN_MFT_CHANGE_TIME = 0x18;
constexpr size_t FN_ACCESS_TIME = 0x20;
constexpr size_t FN_ALLOCATED_SIZE = 0x28;
constexpr size_t FN_REAL_SIZE = 0x30;
constexpr size_t FN_FILE_ATTRIBUTES = 0x38;  // u32
constexpr size_t FN_NAME_LENGTH = 0x40;      // u8: UTF-16 units
constexpr size_t FN_NAMESPACE = 0x41;        // u8
constexpr size_t FN_NAME = 0x42;
constexpr size_t FN_FIXED_BYTES = 0x40;  // the fields the first $FILE_NAME lends to the chosen one
constexpr size_t FN_MIN_BYTES = 0x42;    // a shorter value is not taken as a name
constexpr uint32_t FN_ATTRIBUTE_DIRECTORY = 0x10000000;

enum FileNameSpace : uint8_t { FN_POSIX = 0, FN_WIN32 = 1, FN_DOS = 2, FN_WIN32_AND_DOS = 3 };

struct FileNameInfo {
    uint64_t parentReference = 0;
    uint64_t creationTime = 0, modificationTime = 0, mftChangeTime = 0, accessTime = 0;
    uint64_t allocatedSize = 0, realSize = 0;
    uint32_t fileAttributes = 0;
    uint8_t nameSpace = 0;
    std::string name;  // UTF-8

    uint64_t ParentNumber() const { return parentReference & 0xFFFFFFFFFFFFull; }
    uint16_t ParentSequence() const { return uint16_t(parentReference >> 48); }
    bool IsDirectory() const { return fileAttributes & FN_ATTRIBUTE_DIRECTORY; }
};

// One $FILE_NAME value. NOT_THIS when it is shorter than 0x42 bytes; CORRUPT when its name length runs past the
// value that holds it.
NtfsParse ParseFileNameValue(std::span<const uint8_t> value, FileNameInfo* out);

// The record's $FILE_NAME as the engines use it: the parent reference, times, sizes and attributes of the first
// usable value, the name of the preferred one (Win32 or Win32-and-DOS at once; else the first DOS name; else the
// first POSIX name; else the last usable value). A value that is too short or whose name does not fit is passed
// over. With keepOwnFixedForWin32AndDos, a Win32-and-DOS value keeps its own fixed fields.
//
// composed, when given, receives the chosen value with the first value's 64 fixed bytes laid over its own.
// NOT_THIS when the record has no usable $FILE_NAME.
NtfsParse ChooseFileName(std::span<const uint8_t> record, FileNameInfo* out, std::vector<uint8_t>* composed = nullptr,
                         bool keepOwnFixedForWin32AndDos = false);
