// Content recognition: the type of the file that starts in a buffer, and what is known of its length.
//
// IdentifyFileType is the signature dispatcher: the pre-checks (compound file, Office Open XML, JPEG, transport
// stream), then the rows of the buffer's first byte (deepscan/signature_rows.h). Two drivers put it to work:
// DetectFileType for the by-type scanners, at every candidate position, and DetectClusterFileType for the FAT32
// recovery's first-cluster candidates. Both fall back on a fixed sequence of probes for formats whose signature
// lies further into the file.
//
// Every answer is in the size protocol of deepscan/size_protocol.h. Codes go in as the caller's current code
// (FILE_TYPE_UNKNOWN at a carving candidate's start, the code of the first identification on later steps, a file
// name's code when a recovery candidate is tested) and come out as the type found, or FILE_TYPE_UNKNOWN.
//
// Nothing here keeps state between calls or allocates, but DetectClusterFileType's two sectors; all continuity
// lives in the caller's code and TypeScanContext. A buffer holds at least MIN_SCAN_BYTES: a shorter one is
// refused like a missing one (all ones), so no row, finder or probe reads past its end.
#pragma once

#include <cstdint>
#include <span>

#include "deepscan/file_types.h"
#include "deepscan/formats/compound_file_layout.h"
#include "deepscan/signature_rows.h"
#include "deepscan/size_protocol.h"
#include "engine/fat/file_data.h"
#include "engine/scan_context.h"

using ScanBytes = std::span<const uint8_t>;

// The signature dispatcher. With a context whose data pointer and header copy are both set and whose bytes
// available reach its minimum, the signature is read from the header copy (the candidate's first bytes) and the
// finders and walkers look at the data pointer (the scan's current position); otherwise both are buffer.
// Returns all ones for a missing or short buffer (or header copy), with nothing changed; otherwise 0, or the
// size itself for the rows whose result is their size. *size is 0 when nothing is known.
uint64_t IdentifyFileType(FileTypeCode* code, uint64_t* size, ScanBytes buffer, TypeScanContext* ctx);

// Word, Excel, PowerPoint and the other compound files, told apart by the first sector after the 512-byte header
// (v = the 32-bit value at 0x200). Sets code and size for the kinds it knows and leaves both for any other v.
// Returns 0, or all ones for a buffer too short to hold 0x210 bytes.
uint64_t ClassifyCompoundFile(ScanBytes buffer, FileTypeCode* code, uint64_t* size);

// The row that decides for a test buffer and a caller's code: the first whose tests hold and whose rule accepts
// the caller's code (rows that match only some callers' codes are passed over for the others). A REJECT or
// EXPLICIT_NONE row ends its group with no type. Null when no row of the first byte applies. bufferArgument is
// what the rows that look past the header copy test.
const SignatureRow* MatchSignatureRow(ScanBytes test, ScanBytes bufferArgument, FileTypeCode callerCode);
// The size rule a matched row applies for a caller's code: a kept code's own rule where it has one.
SizeRule EffectiveSizeRule(const SignatureRow& row, FileTypeCode callerCode);
// True when code is one of the row's kept codes.
bool RowKeepsCode(const SignatureRow& row, FileTypeCode code);

// The by-type scanners' identification of the candidate at the current position: IdentifyFileType, then while
// the code stays FILE_TYPE_UNKNOWN the probes in order. *size is written only when the identification produced
// a non-zero size, so the caller zeroes it before a candidate's first identification. All ones: refused (a
// context with fewer bytes available than its minimum, a buffer shorter than MIN_SCAN_BYTES) or rejected;
// otherwise the result of the last recogniser that ran.
uint64_t DetectFileType(ScanBytes buffer, uint64_t* size, TypeScanContext* ctx, FileTypeCode* code);

// DetectFileType's first identification of a by-type candidate, told cheaply: false when it is sure to find no
// type. header: the candidate's first bytes (the header copy, also the buffer argument); data: the scanner's view
// of the stream from the candidate on. Most sectors of a disk start nothing, and the scanner then need not set a
// candidate up at all.
bool CandidateMayBeKnown(ScanBytes header, ScanBytes data);
// CandidateMayBeKnown, less the candidates whose type the first identification names without a size (a signature
// row with no size source, or whose finder wants another first byte): false when no file can start there. What
// the scanners mark their sectors by; on random bytes the rows that match on the first byte alone (E8 "com", 08
// "db", FF "sys", ...) took one sector in 20.
bool CandidateMayStartFile(ScanBytes header, ScanBytes data);
// Whether CandidateMayBeKnown's answer for a header that is one byte value repeated may hang on data past the
// header. Where it cannot, the answer found once for that value holds for every such header (the by-type reader
// keeps one per value for the runs of a repeated byte that empty space is made of).
bool CandidateMayLookPastRepeatedByte(uint8_t value);

// The identification of the first two sectors of a cluster (isCluster) or of a device sector of the volume in
// slot (0-based), which must be the current one (g_deviceIndex = slot + 1). The cluster size is checked first
// (1 to 128 sectors; an exFAT shift above 7 is refused before it is used). Returns 0 when the identification
// ran, all ones when it could not (wrong slot, unsupported file system, bad cluster size, a cluster that maps
// nowhere, a failed read); *size is written only when a non-zero size was found.
uint64_t DetectClusterFileType(const ScanContext& ctx, uint8_t slot, uint64_t number, uint64_t* size, bool isCluster,
                               FileTypeCode* code);

// The probes: a missing or short buffer answers all ones; no match sets FILE_TYPE_UNKNOWN and returns 0; a match
// sets the code and the size and returns 0, or the size for the three that walk with a context.
uint64_t ProbeMediaPlayerList(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbeEnl(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbeWb3(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbePalmDoc(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbeTar(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbePkSfxZip(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx);
uint64_t ProbePkliteZip(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx);
uint64_t ProbeQuickTimeAtom(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx);
uint64_t ProbeLzhOrCif(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbeQel(ScanBytes buffer, FileTypeCode* code, uint64_t* size);
uint64_t ProbeHelpFile(ScanBytes buffer, FileTypeCode* code, uint64_t* size);

// The probes in their order, each only while *code is FILE_TYPE_UNKNOWN; the result of the last one that ran.
uint64_t RunFallbackProbes(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx);

// The recovery's candidate test wired to the real recognisers: IsTextLikeType and DetectClusterFileType.
FileTypeDetector ContentTypeDetector();
