// The extent of TIFF files and of the camera-raw formats built on TIFF (cr2, nef, pef, arw, sr2, dcr, dng).
//
// Their image data lies wherever their directories (IFDs) point, so the length is found by visiting those
// directories. TiffSizeStart checks the header and queues the first IFD; the scanner then hands each pending
// piece of the file to TiffSizeStep, which reads one IFD, one array of IFD offsets or one camera maker text,
// queues what it finds, raises the candidate's size to the furthest end of data seen and names the raw type.
// All offsets are from the TIFF header, which is the candidate's first byte.
//
// Bounds kept against crafted files: at most TIFF_MAX_IFDS directories are parsed per candidate, an offset is
// queued at most once, at most TIFF_MAX_NODES pieces are ever queued, the IFD tree is at most TIFF_MAX_DEPTH
// deep, and every end (offset + length) is computed in checked 64-bit arithmetic: an end that overflows or lies
// past 2^32 (beyond what a TIFF's 32-bit offsets can address) rejects the candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deepscan/file_types.h"
#include "deepscan/size_protocol.h"

constexpr uint32_t TIFF_IFD_BYTES = 8192;  // bytes of interest of one IFD
constexpr uint32_t TIFF_MAX_DEPTH = 4;     // the main chain holds at most four IFDs (depths 1 to 4)
constexpr uint32_t TIFF_MAX_IFDS = 16;     // IFDs parsed per candidate
constexpr uint32_t TIFF_MAX_NODES = 1024;  // pieces ever queued per candidate
constexpr uint32_t TIFF_MAX_ARRAY = 512;   // an IFD array or maker text has fewer entries than this
constexpr uint32_t TIFF_MAX_MAKER_TEXT = 255;
constexpr uint64_t TIFF_MAX_END = uint64_t(1) << 32;

enum IfdNodeKind : uint32_t {
    IFD_NODE_IFD = 0,
    IFD_NODE_ARRAY = 1,       // a list of 32-bit IFD offsets (SubIFDs and the like)
    IFD_NODE_MAKER_TEXT = 2,  // the value of the Make tag
};

// One pending piece of the file.
struct IfdNode {
    uint32_t offset = 0;
    uint32_t length = 0;  // TIFF_IFD_BYTES for an IFD, 4 x count for an array, the text length for a maker text
    uint32_t depth = 0;   // 1 for the first IFD, parent + 1 below it, 0 for a maker text
    uint32_t kind = IFD_NODE_IFD;
};

// One per TIFF candidate, owned by the TypeScanContext.
struct TiffSizeState {
    uint8_t byteOrder = 0;     // 1 little-endian ("II"), 0 big-endian ("MM")
    uint32_t pieceOffset = 0;  // offset of the piece being read, kept by the scanner
    // The file's bytes from the current node's offset on, as far as the scanner has them; set before each step.
    std::span<const uint8_t> bytes;
    std::vector<IfdNode> pending;
    std::optional<IfdNode> current;       // chosen by the scanner (SelectNextIfdNode), cleared by TiffSizeStep
    uint32_t ifdCount = 0;                // IFDs parsed
    std::vector<uint32_t> queuedOffsets;  // every offset ever queued, sorted
};

// Queues a piece unless its offset was queued before or TIFF_MAX_NODES pieces have been; true when queued.
bool InsertIfdNode(TiffSizeState& state, const IfdNode& node);

// The scanner's choice between steps: moves the pending node with the lowest offset to state.current and
// records its offset in pieceOffset. False when nothing is pending.
bool SelectNextIfdNode(TiffSizeState& state);

// The size answer of the TIFF signature rows, at a candidate's first byte. Checks "II*" 00 / "MM" 00 "*", notes
// a Canon CR2 ("CR" 02 at 8) in the walker code, attaches a parser state with the first IFD pending, sets the
// size so far to 8 and the state to 9 (offsets pending), and answers 8. Not a TIFF header: state -1, answer the
// size so far. No context: all ones; no bytes: state 12, all ones.
uint64_t TiffSizeStart(std::span<const uint8_t> bytes, TypeScanContext* ctx);

// Reads the current node (state.bytes set by the scanner) and queues what it points at. Leaves state 9 while
// pieces are pending, 12 when the parse has ended (the length is the context's size so far), -1 with
// SIZE_REJECT when the candidate is rejected. The header buffer is only tested for presence.
uint64_t TiffSizeStep(TypeScanContext* ctx, const uint8_t* header);

// Reads count 12-byte entries from entries (followed by the 32-bit next-IFD offset) of the IFD at node, queues
// the pieces they point at and answers the largest end of data they name: 0 for nothing found (or the IFD
// budget spent, or the node too deep), SIZE_REJECT for an end that overflows or lies past TIFF_MAX_END, for
// missing entries and for a byte order other than 0 or 1.
uint64_t ParseTiffIfd(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count, FileTypeCode* walkerCode,
                      TiffSizeState& state);
uint64_t ParseTiffIfdMotorola(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count,
                              FileTypeCode* walkerCode, TiffSizeState& state);
uint64_t ParseTiffIfdIntel(std::span<const uint8_t> entries, const IfdNode& node, uint16_t count,
                           FileTypeCode* walkerCode, TiffSizeState& state);

// A whole file in memory sized the way the by-type scanner sizes a TIFF candidate: TiffSizeStart, then
// TiffSizeStep on the pending piece of lowest offset until the parse ends. Each piece gets the bytes from its
// offset to the file's end, at most maxPieceBytes of them (a scanner's side buffer); pieces that lie outside the
// file are skipped. The length is the size so far when the parse ended, or SIZE_REJECT.
struct TiffMeasurement {
    FileTypeCode code = FILE_TYPE_UNKNOWN;  // tif, or the camera-raw type the directories named
    uint64_t length = SIZE_REJECT;
    uint32_t ifdsParsed = 0;
    uint32_t steps = 0;
};
TiffMeasurement MeasureTiff(std::span<const uint8_t> file, size_t maxPieceBytes = SIZE_MAX);
