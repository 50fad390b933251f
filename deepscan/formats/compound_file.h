// The extent and the application of a compound (OLE2) file, read from its allocation table and its directory.
//
// The header tells where the FAT sectors are, not how long the file is, and the first sector tells the
// application only when the writer put that application's stream there: Microsoft Office mostly does; LibreOffice
// puts the FAT first (FD FF FF FF at 0x200) and its streams after it, so the first-sector classifier calls its
// documents and sheets db and its presentations nothing, and the header's estimates miss their length. A file's
// sectors are numbered by its FAT, so its last sector is the highest one the FAT does not mark free; the file
// ends right after it. Its directory names the streams: WordDocument, Workbook (or Book), PowerPoint Document.
//
// MeasureCompoundFile gets the pieces of the file it needs (FAT sectors, DIFAT sectors, directory sectors) from
// the caller's reader, by their offset from the file's first byte, and copies each before asking for the next.
// Bounds kept against crafted files: sectors of 512 or 4096 bytes only, at most COMPOUND_MAX_DIFAT_SECTORS DIFAT
// sectors and COMPOUND_MAX_DIRECTORY_SECTORS directory sectors followed, at most COMPOUND_MAX_FAT_READS FAT sectors
// read, and every offset in checked 64-bit arithmetic below the caller's limit.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "deepscan/file_types.h"

constexpr uint32_t COMPOUND_MAX_DIFAT_SECTORS = 64;
constexpr uint32_t COMPOUND_MAX_DIRECTORY_SECTORS = 64;
constexpr uint32_t COMPOUND_MAX_FAT_READS = 64;

// Fills out with the bytes at offset from the file's first byte; false when they cannot be read.
using CompoundPieceReader = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

struct CompoundFileExtent {
    uint64_t size = 0;                      // 0: the FAT could not be read or does not hold together
    FileTypeCode code = FILE_TYPE_UNKNOWN;  // doc, xls or ppt when the directory names their stream
};

// header: at least the file's first 512 bytes, signature included. limit: no piece is read at or past it, and a
// file that would reach past it has no size.
CompoundFileExtent MeasureCompoundFile(std::span<const uint8_t> header, uint64_t limit,
                                       const CompoundPieceReader& read);
