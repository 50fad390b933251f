// Named $DATA streams (alternate data streams): a file's record may hold, beside its main (unnamed) $DATA, more
// $DATA attributes that carry a name. Each comes back as a file of its own, listed beside its file under the name
// "file:stream" (the form Windows itself uses to open one), so that the results show which file it belongs to.
// The stream is known by that name alone: the part after the file's own name and its colon. No field is added to
// the results, so a results file keeps its form and older ones read as before.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/ntfs/attributes.h"

// The separator between a file's name and its stream's name.
constexpr char NTFS_STREAM_SEPARATOR = ':';

struct NtfsNamedStream {
    std::string name;  // UTF-8
    AttributeHeader header;
};

// The named $DATA streams of a FILE record (fixed up), each once by its first piece (VCN 0 or resident), in the
// order of the record, but for the volume's own streams (named "$..."); the walk stops at a damaged attribute and
// keeps what came before.
std::vector<NtfsNamedStream> ListNtfsNamedStreams(std::span<const uint8_t> record);

// The size the results show for a stream: min(allocated, real), or the value length when resident.
uint64_t NtfsStreamSize(std::span<const uint8_t> record, const AttributeHeader& header, uint64_t bytesPerCluster);

// The stream a listed name stands for, read against the record it was listed from: "" for the file's main data
// (the name is the file's own name), else what follows "fileName:". For a record without names of its own (they
// lie in an extension record, or it is listed as ScanFileN), what follows the last colon.
std::string NtfsStreamOfName(std::span<const uint8_t> record, const std::string& listedName);

// Makes the named stream the record's main data, in the caller's copy of the record: the stream's name is
// cleared and the main $DATA and the attribute list (whose pieces belong to the main data) are retyped out of the
// way, so every reader of the main data reads the stream. False, with the record unchanged, when the record has
// no such stream.
bool SelectNtfsStream(std::span<uint8_t> record, const std::string& stream);
