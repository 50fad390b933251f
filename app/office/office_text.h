// The plain text of Office documents, for the preview's TEXT tab. The whole file is in memory (the preview reads
// at most 64 MiB); nothing here reads a disk, shows a message or keeps state between calls.
//
// Office Open XML (docx, xlsx, pptx): the ZIP container is walked through its central directory, whose sizes hold
// even where the local headers carry 0 and a data descriptor follows the data (LibreOffice writes every entry so).
// The parts that hold the text are inflated with zlib and read with QtCore's XML stream reader: a docx gives its
// main document, an xlsx its shared strings, a pptx each slide part in container order.
//
// Office 97-2003 (doc, xls) are compound files, read through their allocation tables (compound_file.h): the text
// range of a Word document's WordDocument stream, the shared-string table of an Excel Workbook stream.
//
// Bounds kept against damaged and crafted files: every offset is 64-bit and every field is checked against the
// bytes left; a part inflates into at most OFFICE_PART_OUTPUT_CAP bytes whatever it declares; each search moves
// strictly forward; sector chains are followed at most once per sector.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "deepscan/file_types.h"

// The most bytes one XML part may inflate to, whatever its header declares.
constexpr uint64_t OFFICE_PART_OUTPUT_CAP = uint64_t(64) << 20;
// FindOfficeXmlPart's answer when no further part is found or the container is damaged.
constexpr uint64_t OFFICE_PART_NONE = ~uint64_t(0);

// Inflates raw deflate data (no zlib or gzip wrapper) in one call. *destLength holds the capacity of dest on
// entry and the bytes written on success. Returns Z_OK (0) only when the deflate stream ended inside both
// buffers; else a zlib error (Z_BUF_ERROR when the output does not fit, Z_DATA_ERROR for bad or truncated data).
int InflateRaw(std::span<const uint8_t> source, uint8_t* dest, uint64_t* destLength);

// Finds the next text part of an Office Open XML file whose local header lies at or after *position. On success
// sets *kind to "docx", "xlsx" or "pptx", *position to the part's compressed data and *compressedLength to its
// length (never 0), and returns the output capacity to inflate it into (the declared size with room to spare,
// at most OFFICE_PART_OUTPUT_CAP). Returns OFFICE_PART_NONE when no further part is found or the container is
// damaged. Parts whose compressed size is 0 are passed over. Each call walks the whole central directory: to go
// through every part, ExtractOfficeXmlText gives the same in one walk.
uint64_t FindOfficeXmlPart(std::span<const uint8_t> file, FileTypeCode* kind, uint64_t* position,
                           uint64_t* compressedLength);

// Inflates one part (its compressed bytes) into a buffer of the given capacity (at most OFFICE_PART_OUTPUT_CAP)
// and appends the text of all its nodes to text, as UTF-8; text nodes of white space alone add nothing unless
// xml:space="preserve" holds for them. Returns 1 when the part's text was appended, 0 when the part cannot be
// inflated or is not well-formed XML (text is then left as it was).
int ExtractXmlPartText(std::span<const uint8_t> part, uint64_t capacity, std::string* text);

// The preview's loop over an Office Open XML file: every part that repeated FindOfficeXmlPart calls would find,
// in order, through ExtractXmlPartText, stopping at a damaged part or the first part that fails (the text gathered
// so far stays). Returns the number of parts whose text was appended.
uint32_t ExtractOfficeXmlText(std::span<const uint8_t> file, std::string* text);

// The text of an Office 97-2003 file chosen by its extension (as GetLowerExtension gives it): "doc" and "dot"
// through ExtractWordDocText, "xls" and "xla" through ExtractExcelSstText, "ppt" and "pps" are accepted without
// text (1). Returns 0 for a file under 512 bytes or another extension, else the reader's result.
int ExtractOleDocumentText(std::span<const uint8_t> file, FileTypeCode extension, std::string* text);

// Appends the text range of a Word 97-2003 document (FIB versions 193, 217, 257, 268 and 274). Always returns 0;
// what counts is the text appended.
int ExtractWordDocText(std::span<const uint8_t> file, std::string* text);

// Appends the strings of an Excel 97-2003 workbook's shared-string table, one after another, as UTF-8 (16-bit
// strings as UTF-16, 8-bit ones as Latin-1, their compressed form). Returns 1 after the table was read, 0 when
// the file has none or cannot be used.
int ExtractExcelSstText(std::span<const uint8_t> file, std::string* text);
