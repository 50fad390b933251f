// Size walkers: formats whose length is not written in their first bytes are measured by walking their
// structure. A walker looks at the structure at the scan's current position (data) and answers in the size
// protocol (deepscan/size_protocol.h): SizeStep(n) when the next structure lies n bytes further, a plain length
// when the file ends that many bytes further, SIZE_UNKNOWN or SizeStep(0) when the walk ends where it stands,
// SIZE_REJECT when the data is not of this format. The scanner adds each distance to the candidate's size, moves
// on and identifies again; the dispatcher reaches the same row and calls the walker on the new position.
//
// data holds the bytes from the current position to the end of what the caller has (at least MIN_SCAN_BYTES
// when a scanner calls); a field beyond it cannot be read and ends the walk (SIZE_UNKNOWN). Only the JPEG,
// transport-stream, MP3, PDF and Office Open XML walkers use the context; they change nothing but the fields named
// below.
//
// What ends a walk, format by format: JPEG at FF D9 or when its estimate of entropy-coded bytes is spent (a new
// FF D8 inside a candidate sets the restart state instead); GIF at its trailer; PNG at IEND (any chunk type of
// four ASCII letters is walked); MP3 at an ID3v1 tag, at an ID3v2 tag past the file's first byte (the next file),
// or at anything that is no frame header (the frames walked so far are the file); ZIP at its end record (data
// descriptors are found within the bytes given); RAR 4 at its end block (RAR 5 is not walked); PDF after its last
// "%%EOF" line; RealMedia at its last index chunk, or after its last chunk when it has no index; QuickTime at anything
// that is not a top-level atom (ftyp, wide, free, skip, mdat, moov, uuid, moof, mfra, meta, pnot, sidx, styp, pdin); a
// transport stream where its packet chain breaks.
#pragma once

#include <cstdint>
#include <span>

#include "deepscan/size_protocol.h"

using WalkerBytes = std::span<const uint8_t>;

// Pictures (deepscan/formats/picture_walkers.cpp).
// JPEG segments and entropy-coded data; uses the context's state, header, bytesAvailable, positionToken,
// jpegRemaining, current and start positions, walkerCode and startToken. Without a context: 0.
uint64_t WalkJpegSegment(WalkerBytes data, TypeScanContext* ctx);
uint64_t WalkGifBlock(WalkerBytes data);
uint64_t WalkPngChunk(WalkerBytes data);

// Audio and video (deepscan/formats/media_walkers.cpp).
// MPEG transport stream (188/192/204/208-byte packets); sets the walker code mts.
uint64_t WalkTransportStream(WalkerBytes data, TypeScanContext* ctx);
// The walker's test at a candidate's first byte, alone: false when it rejects data whose first bytes the scanner
// keeps in header (no sync byte near the start, no AVCHD or Blu-ray name after it).
bool TransportStreamMayStart(WalkerBytes data, WalkerBytes header);
// MPEG audio frames; with a context, an ID3v2 tag after the candidate's first byte ends the file (the next file
// starts there). Uses the context's current and start positions only.
uint64_t WalkMp3Frame(WalkerBytes data, const TypeScanContext* ctx);
// data begins with an ID3v2 tag that ends within data, and what follows the tag is no MPEG audio frame header:
// the tag fronts some other audio (koz), not an MP3.
bool Id3TagFrontsOtherThanMpeg(WalkerBytes data);
uint64_t WalkRealMediaChunk(WalkerBytes data);
uint64_t WalkQuickTimeAtom(WalkerBytes data);

// Archives and documents (deepscan/formats/archive_walkers.cpp).
uint64_t WalkZipRecord(WalkerBytes data);
uint64_t WalkRarBlock(WalkerBytes data);
// PDF: steps from one "%%EOF" to the next and ends after the last one's line (an incremental update continues
// the file after an "%%EOF"); a new "%PDF-" header before any end, or no end within 256 MiB, is a rejection.
// Uses the context's sizeSoFar and current and start positions.
uint64_t WalkPdfTrailer(WalkerBytes data, const TypeScanContext* ctx);
// ZIP records of an Office Open XML file; names the type (docx, xlsx, pptx) in the context's walker code.
uint64_t ClassifyOoxmlPart(WalkerBytes data, TypeScanContext* ctx);
