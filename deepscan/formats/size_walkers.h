// Size walkers: formats whose length is not written in their first bytes are measured by walking their
// structure. A walker looks at the structure at the scan's current position (data) and answers in the size
// protocol (deepscan/size_protocol.h): SizeStep(n) when the next structure lies n bytes further, a plain length
// when the file ends that many bytes further, SIZE_UNKNOWN or SizeStep(0) when the walk ends where it stands,
// SIZE_REJECT when the data is not of this format. The scanner adds each distance to the candidate's size, moves
// on and identifies again; the dispatcher reaches the same row and calls the walker on the new position.
//
// data holds the bytes from the current position to the end of what the caller has (at least MIN_SCAN_BYTES
// when a scanner calls); a field beyond it cannot be read and ends the walk (SIZE_UNKNOWN), unless the walker asks
// for the bytes it needs through the context's wantBytes. The walkers that take a context change nothing in it but
// the fields named below and its walker memo.
//
// A walker accepts a chain, not a header: before a candidate is taken its first structures must agree (MP3 frames,
// FLV back-pointers, Ogg page CRCs, FLAC frame CRCs, PSD sections, a gzip stream that inflates), and only there
// does a bad structure reject it; further on a bad structure ends the file where the walk stands. A walk that loses
// the file's structure before its stated end (an Ogg stream without its last page, a gzip stream that breaks
// off, a Matroska cluster of unknown size, a deflated PSD image, a FLAC stream short of its sample count) sets
// the context's lostStructure.
//
// What ends a walk, format by format: JPEG at FF D9 or when its estimate of entropy-coded bytes is spent (a new
// FF D8 inside a candidate sets the restart state instead); GIF at its trailer; PNG at IEND (any chunk type of
// four ASCII letters is walked); MP3 at an ID3v1 tag, at an ID3v2 tag past the file's first byte (the next file),
// or at anything that is no frame header (the frames walked so far are the file); ZIP at its end record (data
// descriptors are found within the bytes given); RAR 4 at its end block (RAR 5 is not walked); PDF after its last
// "%%EOF" line; RealMedia at its last index chunk, or after its last chunk when it has no index; QuickTime at anything
// that is not a top-level atom (ftyp, wide, free, skip, mdat, moov, uuid, moof, mfra, meta, pnot, sidx, styp, pdin); a
// transport stream where its packet chain breaks; FLV after the last tag whose back-pointer agrees; Ogg with the page
// that closes its last stream; Matroska at its Segment's stated end (or after its last top-level element);
// FLAC with the frame that reaches its total sample count; PSD after its image data; gzip after a trailer that
// agrees with the inflated data.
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
// Photoshop documents section by section (reads the header copy; memo.phase is the section).
uint64_t WalkPsdSection(WalkerBytes data, TypeScanContext* ctx);

// Audio and video (deepscan/formats/media_walkers.cpp).
// MPEG transport stream (188/192/204/208-byte packets); sets the walker code mts.
uint64_t WalkTransportStream(WalkerBytes data, TypeScanContext* ctx);
// The walker's test at a candidate's first byte, alone: false when it rejects data whose first bytes the scanner
// keeps in header (no sync byte near the start, no AVCHD or Blu-ray name after it).
bool TransportStreamMayStart(WalkerBytes data, WalkerBytes header);
// Whether TransportStreamMayStart may look past a header that is one byte value repeated: true for the sync byte,
// for such a header starts a packet and the stream's name is then looked for in the data from there on.
bool TransportStreamLooksPastRepeatedByte(uint8_t value);
// MPEG audio frames; with a context, an ID3v2 tag after the candidate's first byte ends the file (the next file
// starts there), and the candidate is taken only when its first frames chain (four with one version, layer and
// sample rate; or an ID3v2 tag and a frame right after it). Uses the context's current and start positions and
// memo.phase.
uint64_t WalkMp3Frame(WalkerBytes data, TypeScanContext* ctx);
// FLV tags with their back-pointers (memo.count: tags that chained).
uint64_t WalkFlvTag(WalkerBytes data, TypeScanContext* ctx);
// FLAC metadata blocks, then frames (reads STREAMINFO from the header copy; memo: the section and the next
// frame or sample number).
uint64_t WalkFlacStream(WalkerBytes data, TypeScanContext* ctx);
// Ogg pages, each checked by its CRC-32 (memo: streams open, the first stream's serial and page number).
uint64_t WalkOggPage(WalkerBytes data, TypeScanContext* ctx);
// Matroska and WebM: the EBML header and its document type, then the Segment's top-level elements, which must
// reach its stated size exactly (or, the size unknown, end at the first thing that is none). Uses the context's
// sizeSoFar and memo.
uint64_t WalkMatroskaElement(WalkerBytes data, TypeScanContext* ctx);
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
// gzip: inflates the deflate stream through zlib (the inflater lives in the context) and ends after a trailer
// whose CRC-32 and length agree with it.
uint64_t WalkGzipMember(WalkerBytes data, TypeScanContext* ctx);
