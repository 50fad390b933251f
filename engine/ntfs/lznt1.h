// LZNT1, the compression NTFS applies to the compression units of a compressed attribute. A unit's compressed
// form is a sequence of chunks, each of which stands for 4,096 bytes of the unit: a 2-byte little-endian header
// (bits 0-11: the chunk's bytes after the header, less one; bit 15: compressed), then either 4,096 stored bytes or
// groups of a flag byte and eight tokens. A token whose flag bit (lowest first) is clear is one literal byte; one
// whose bit is set is a 2-byte back-reference whose split between offset and length depends on how far into its
// chunk the output is. A header of 0 ends the stream. A pure parser over spans: nothing is read or written outside
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t LZNT1_CHUNK_BYTES = 4096;

enum class Lznt1Result : uint8_t {
    OK,       // out holds the data, whole
    CORRUPT,  // the stream is damaged: a header, a token or a back-reference that cannot be, or it ends early
};

// Decompresses in into out, which must be filled whole: out.size() is the number of bytes the stream must give
// (a unit's bytes, or fewer for the unit the file's size cuts). A chunk that gives fewer than 4,096 bytes is
// followed by zeros up to its 4,096 (the compressor drops a chunk's trailing zeros). CORRUPT when a chunk
// header's size passes the input, a stored chunk is not 4,096 bytes, a back-reference reaches before its chunk's
// start, a chunk gives more than 4,096 bytes, or the chunks end before out is full. produced, when given,
// receives the bytes of out decompressed before the stream ended or broke (everything past it is untouched).
Lznt1Result DecompressLznt1(std::span<const uint8_t> in, std::span<uint8_t> out, size_t* produced = nullptr);
