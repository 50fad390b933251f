// How every recogniser reports a file's length, and the per-scan context through which recognisers see the
// candidate being identified and continue a walk over several calls.
//
// Size values (unsigned 64-bit):
//   SIZE_REJECT            the data is not of this format; the candidate is dropped
//   SIZE_UNKNOWN (0)       recognised, but the length cannot be told from this piece of data
//   SIZE_STEP_FLAG | n     the next structure of the file starts n bytes further: the scanner adds n to the
//                          candidate's size, moves there and identifies again; n = 0 ends the candidate where it is
//   anything else          the remaining length of the file from the current position
#pragma once

#include <cstdint>
#include <memory>

#include "deepscan/file_types.h"

constexpr uint64_t SIZE_REJECT = ~uint64_t(0);
constexpr uint64_t SIZE_UNKNOWN = 0;
constexpr uint64_t SIZE_STEP_FLAG = uint64_t(1) << 63;
constexpr uint64_t SIZE_VALUE_MASK = SIZE_STEP_FLAG - 1;

// The fewest bytes an identification looks at; a context with fewer bytes available is refused.
constexpr uint64_t MIN_SCAN_BYTES = 1024;

constexpr bool IsSizeStep(uint64_t size) {
    return size != SIZE_REJECT && (size & SIZE_STEP_FLAG) != 0;
}
// A step of distance bytes; a distance that does not fit in 63 bits is a rejection.
constexpr uint64_t SizeStep(uint64_t distance) {
    return distance > SIZE_VALUE_MASK ? SIZE_REJECT : (SIZE_STEP_FLAG | distance);
}

// TypeScanContext::state.
enum TypeScanState : int32_t {
    SCAN_STATE_REJECTED = -1,
    SCAN_STATE_SEARCH = 0,        // looking for a candidate's start
    SCAN_STATE_STARTED = 1,       // a candidate started
    SCAN_STATE_JPEG_ENTROPY = 3,  // inside JPEG entropy-coded data
    SCAN_STATE_RESTART = 4,       // give up and search again at this position
    SCAN_STATE_TIFF_FIRST = 5,    // 5..11: a TIFF parse in progress, continued by TiffSizeStep
    SCAN_STATE_TIFF_PENDING = 9,  // 9..11: TIFF offsets pending (the TIFF parser sets only 9)
    SCAN_STATE_TIFF_LAST = 11,
    SCAN_STATE_DONE = 12,
};

constexpr bool IsTiffParseState(int32_t state) {
    return state >= SCAN_STATE_TIFF_FIRST && state <= SCAN_STATE_TIFF_LAST;
}
constexpr bool IsTiffPendingState(int32_t state) {
    return state >= SCAN_STATE_TIFF_PENDING && state <= SCAN_STATE_TIFF_LAST;
}

// The TIFF parser's state lives in deepscan/formats/tiff.h; the context owns it.
struct TiffSizeState;
struct TiffSizeStateDeleter {
    void operator()(TiffSizeState* state) const;
};
// The gzip walker's inflater (deepscan/formats/archive_walkers.cpp); the context owns it.
struct InflateState;
struct InflateStateDeleter {
    void operator()(InflateState* state) const;
};

// What a walker remembers from one structure of its candidate to the next, in its format's own terms: an FLV
// tag's size for the back-pointer after it, the structures chained so far, the section of a PSD the walk is in.
struct WalkerMemo {
    uint64_t expect = 0;
    uint64_t count = 0;
    uint32_t phase = 0;
};

// The most a walker may ask for at one position (TypeScanContext::wantBytes): the largest FLAC frame and then some.
constexpr uint64_t WANT_BYTES_LIMIT = uint64_t(32) << 20;

// One per scan, owned by the scanner. The buffers it points at belong to the scanner.
struct TypeScanContext {
    int32_t state = SCAN_STATE_SEARCH;
    const uint8_t* data = nullptr;    // the scan's current position in the scanner's buffer
    const uint8_t* header = nullptr;  // a copy of the candidate's first bytes
    uint32_t bytesAvailable = 0;      // from data to the end of the buffered data
    uint32_t positionToken = 0;       // the scanner's own reference for data's place in its buffer
    std::unique_ptr<TiffSizeState, TiffSizeStateDeleter> tiff;
    uint32_t headerLength = 0;     // bytes in the header copy
    uint64_t sizeSoFar = 0;        // the candidate's length gathered so far
    uint64_t jpegRemaining = 0;    // entropy-coded bytes still expected
    uint64_t startCluster = 0;     // the cluster holding the candidate's first byte
    uint64_t currentPosition = 0;  // position of data
    uint64_t startPosition = 0;    // position of the candidate's first byte
    FileTypeCode walkerCode = 0;   // the code a walker decided (docx/xlsx/pptx, mts, tif and the raws)
    uint64_t minimumBytes = MIN_SCAN_BYTES;
    uint32_t startToken = 0;  // positionToken of the candidate's start
    WalkerMemo memo;
    // A walker whose structure at the current position reaches past the bytes available sets the bytes it needs
    // (at most WANT_BYTES_LIMIT), answers SIZE_UNKNOWN and changes nothing else; the scanner then calls it again
    // at the same position with that many bytes when the stream holds them. The scanner clears it before a call.
    uint64_t wantBytes = 0;
    // The length a row answered is a fixed guess, not the file's own: the most the file may take. The scanner
    // ends the file no later than the next file found after it or the end of the free run it lies in, and marks it.
    bool guessedLength = false;
    // The walk lost the file's structure before the end the format states (a stream cut short, a part whose
    // length is not written): what it covered is the least the file takes, and the scanner ends it as above.
    bool lostStructure = false;
    std::unique_ptr<InflateState, InflateStateDeleter> inflate;
};

// Every field zero, the minimum bytes MIN_SCAN_BYTES, and the scanner's header copy attached.
void InitTypeScanContext(TypeScanContext& ctx, const uint8_t* header = nullptr, uint32_t headerLength = 0);
// Frees the TIFF parser state (with its pending nodes) and the inflater, and clears the pointers.
void ReleaseTypeScanContext(TypeScanContext& ctx);

// The bounds a candidate's size must keep, in bytes.
struct CandidateLimits {
    uint64_t minimum = 1;               // a finished candidate shorter than this is not recorded
    uint64_t cap = SIZE_REJECT;         // exclusive: a size that reaches it drops the candidate
    uint64_t rangeBytes = SIZE_REJECT;  // from the candidate's first byte to the end of the scanned range
};

// The by-type scans' limits per category: pictures 32 bytes to under 1 GiB, camera raw 128 to under 1 GiB,
// archives from 256, Office, video and mail from 1024, anything else from 1 byte; every category but pictures
// and camera raw is capped by the partition's bytes.
CandidateLimits SizeLimitsOfCategory(FileCategory category, uint64_t partitionBytes, uint64_t rangeBytes);

enum class SizeAction : uint8_t {
    DROP,      // the candidate ends and nothing is recorded
    COMPLETE,  // the candidate ends with SizeDecision::size, within the limits
    STEP,      // identify again SizeDecision::distance bytes further; SizeDecision::size is the size so far
};

struct SizeDecision {
    SizeAction action = SizeAction::DROP;
    uint64_t size = 0;
    uint64_t distance = 0;
};

// What a scanner does with one identification (result, size, code) of a candidate whose size so far is given:
//   - result all ones, size SIZE_REJECT or code FILE_TYPE_UNKNOWN: drop;
//   - a step of distance 0, or result 0 with size 0: the candidate ends at its size so far;
//   - result 0 with another size: that size (low 63 bits) is the final remaining length;
//   - result not 0: the low 63 bits are added; with SIZE_STEP_FLAG the scanner moves on and identifies again.
// A sum that overflows, reaches limits.cap or passes limits.rangeBytes drops the candidate; a finished size of 0
// or below limits.minimum records nothing. A TIFF parse in progress (states 5 to 11) is continued by
// TiffSizeStep instead; its finished size goes through FinishCandidateSize.
SizeDecision ApplySizeResult(uint64_t result, uint64_t size, FileTypeCode code, uint64_t sizeSoFar,
                             const CandidateLimits& limits);

// The bounds test of a finished candidate: COMPLETE with the size, or DROP.
SizeDecision FinishCandidateSize(uint64_t size, const CandidateLimits& limits);
