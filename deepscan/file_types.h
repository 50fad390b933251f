// File-type codes and the categories the deep scan, the recovery's candidate test and the preview key on.
//
// A FileTypeCode is an extension as text packed into 64 bits, first character in the lowest byte, the bytes after
// the last character zero (eight characters at most, so "manifest" fills all eight). Codes made from file names
// come from GetLowerExtension (engine/conversions.h): at most six characters, A-Z lowered. The content
// recognisers write codes from their own fixed list, among them "nGa", which has a capital letter and so never
// equals a code made from a name: it stands for every recognised format without an extension of its own.
//
// Every function here is a pure look-up, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"

using FileTypeCode = uint64_t;

constexpr FileTypeCode FILE_TYPE_UNKNOWN = ~uint64_t(0);

// The code of an extension written as text, for tables and comparisons: "jpg" -> 0x67706A. Text longer than
// eight characters gives FILE_TYPE_UNKNOWN. Bytes are taken as they are (no lowering).
constexpr FileTypeCode MakeFileTypeCode(std::string_view text) {
    if (text.empty() || text.size() > 8) return FILE_TYPE_UNKNOWN;
    FileTypeCode code = 0;
    for (size_t i = 0; i < text.size(); ++i) code |= FileTypeCode(static_cast<unsigned char>(text[i])) << (8 * i);
    return code;
}

// The one code for recognised formats that have no extension of their own.
constexpr FileTypeCode FILE_TYPE_NGA = MakeFileTypeCode("nGa");

// The extension letters of a code: its bytes up to the first zero byte; empty for FILE_TYPE_UNKNOWN.
std::string FileTypeCodeText(FileTypeCode code);

// Values as stored in the results; 3 is never produced, 10 and 11 share one group prefix.
enum FileCategory : uint32_t {
    CATEGORY_OTHER = 1,
    CATEGORY_TEXT = 2,
    CATEGORY_PICTURE = 4,
    CATEGORY_OFFICE_XML = 5,
    CATEGORY_OFFICE_OLE = 6,
    CATEGORY_ARCHIVE = 7,
    CATEGORY_PDF = 8,
    CATEGORY_CAMERA_RAW = 9,
    CATEGORY_VIDEO = 10,
    CATEGORY_AUDIO = 11,
    CATEGORY_MAIL = 12,
};

// The category of a code; every code not in the category table (FILE_TYPE_UNKNOWN and "nGa" included) is
// CATEGORY_OTHER. The comparison is exact on all 64 bits: "jpeg" and "jpg" are listed apart, "tar" and "gz" are
// not archives.
FileCategory GetFileTypeCategory(FileTypeCode code);

// The same look-up; for the categories that group their files under a folder it also sets *prefix to the group
// name's prefix ("Photos,pictures,images " for pictures; the trailing blank belongs to it). Categories 1, 2 and 8
// and unlisted codes leave *prefix untouched. The by-type scans name a group folder prefix + the code's letters.
FileCategory GetFileTypeGroup(FileTypeCode code, std::string* prefix);

// The category of a record's name (through GetLowerExtension); a name without a usable extension gives
// CATEGORY_OTHER.
FileCategory GetFileNameCategory(const FileRecord& record);

// True for the 83 text-like types that carry no signature, whose recovery candidates are accepted without a
// content test. A separate list from the text category: chm is text but not text-like, sql is text-like but
// CATEGORY_OTHER.
bool IsTextLikeType(FileTypeCode code);
