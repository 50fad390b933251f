// The signature rows of content recognition, as data: for each value of a candidate's first byte, the rows tried
// in order. A row names fixed bytes at fixed offsets, the type code it writes, where the file's size comes from,
// and the caller's codes it keeps (an m4a stays m4a although its bytes look like mp4). IdentifyFileType
// (deepscan/identify.h) runs the pre-checks (compound file, Office Open XML, JPEG, transport stream) and then the
// rows of the first byte; the first row that matches decides.
//
// Several rows overlap, so the order within a first byte is part of the data: "MZ" 90 00 03 00 00 00 04 00 00 00
// FF FF is zap before any executable row is tried, "RIFF" forms are tried before "RIFF" in general, and so on.
// A pattern written with alternatives ("GIF89a" or "GIF87a") is one row per alternative, in order, with the same
// outcome.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "deepscan/file_types.h"

// One test of a row on the test buffer.
struct SignatureTest {
    enum Kind : uint8_t {
        NONE,    // unused slot
        EQUAL,   // the bytes at offset are text
        ANY_OF,  // the byte at offset is one of the bytes of text
        RANGE,   // the byte at offset lies from text[0] to text[1]
        ZEROS,   // text.size() bytes from offset are all zero (text only gives the count)
    };
    Kind kind = NONE;
    uint16_t offset = 0;
    std::string_view text;
};

// Where a row's size comes from. FINDER_* and WALK_* are the finders and walkers of deepscan/formats, called on
// the data pointer (the scan's current position; the test buffer itself outside the scanners).
enum class SizeSource : uint8_t {
    UNKNOWN,      // SIZE_UNKNOWN
    FIXED,        // the row's fixed length (with the guard SAME_START)
    RIFF_LENGTH,  // the 32-bit value at +4 of the data plus 8
    DIB,          // the 32-bit value at +2 of the data, under the dib tests
    FINDER_7Z,
    FINDER_AIFF,
    FINDER_ANI,
    FINDER_ARJ,
    FINDER_ASF,
    FINDER_BMP,
    FINDER_CAB,
    FINDER_CHM,
    FINDER_CRW,
    FINDER_D2S,
    FINDER_DJVU,
    FINDER_DLL,
    FINDER_DOC,
    FINDER_DPX,
    FINDER_DRW,
    FINDER_DWG,
    FINDER_ELF,
    FINDER_EMF,
    FINDER_EXE,
    FINDER_FH5,
    FINDER_FLAC,
    FINDER_FLP,
    FINDER_ICO,
    FINDER_INDD,
    FINDER_JNG,
    FINDER_MIDI,
    FINDER_MKV,
    FINDER_MNG,
    FINDER_MRW,
    FINDER_ONENOTE,
    FINDER_ORF,
    FINDER_PE_MODULE,
    FINDER_PFX,
    FINDER_PSP,
    FINDER_PST,
    FINDER_QBB,
    FINDER_QBW,
    FINDER_RA4,
    FINDER_RAF,
    FINDER_RDC,
    FINDER_RNS,
    FINDER_SIT,
    FINDER_SKD,
    FINDER_STL,
    FINDER_SWF,
    FINDER_SYS,
    FINDER_URL_CACHE,
    FINDER_VEG,
    FINDER_VXD,
    FINDER_WAV,
    FINDER_WPD,
    FINDER_XPT,
    FINDER_XV,
    WALK_FLAC,
    WALK_FLV,
    WALK_GIF,
    WALK_GZIP,
    WALK_MATROSKA,
    WALK_MP3,
    WALK_OGG,
    WALK_PDF,
    WALK_PNG,
    WALK_PSD,
    WALK_QUICKTIME,
    WALK_RAR,
    WALK_REAL_MEDIA,
    WALK_ZIP,
    TIFF_START,
};

// A condition on the data pointer before the size source is used; when it fails the size is the guard's own.
enum class SizeGuard : uint8_t {
    NONE,
    SAME_START,   // a context is given and the data's first four bytes equal the test buffer's; else 0
    SAME_FOUR,    // the data's first four bytes equal the test buffer's; else 0
    OLE_START,    // the data begins D0 CF 11 E0 A1 B1 1A E1; else SIZE_REJECT
    DATA_PREFIX,  // the data begins with the guard text; else 0
};

struct SizeRule {
    SizeSource source = SizeSource::UNKNOWN;
    SizeGuard guard = SizeGuard::NONE;
    uint64_t fixed = 0;            // SizeSource::FIXED
    std::string_view prefix = {};  // SizeGuard::DATA_PREFIX
};

// A caller's code that a row leaves unchanged, with the size it then gets.
struct KeptCode {
    FileTypeCode code = 0;
    bool ownSize = true;  // the row's own size rule; otherwise size
    SizeRule size;
};

// How a row decides once its tests hold.
enum class RowRule : uint8_t {
    PLAIN,               // code (or a kept caller's code) with the size rule
    CALLER_ONLY,         // matches only when the caller's code is one of the kept codes, which it keeps
    REJECT,              // the first byte's group ends with no type
    ICO_OR_SPL,          // ico when GetIcoSize does not answer all ones, else spl with size 0
    DAT_OR_DB3,          // dat when GetUrlCacheSize does not answer all ones, else db3 with size 0
    RIFF_OTHER,          // ani when GetAniSize answers neither 0 nor all ones, else dat likewise, else reject
    MZ_KEPT,             // "MZ" with an executable caller's code: kept, sized by that code's finder
    MZ_CHAIN,            // "MZ": dll, else sys, else exe, else acm, by the first finder that gives a size
    EXPLICIT_NONE,       // no type, FILE_TYPE_UNKNOWN set explicitly
    NOT_MPEG_AFTER_ID3,  // like PLAIN, but only when the ID3v2 tag is followed by no MPEG audio frame
};

constexpr size_t SIGNATURE_MAX_TESTS = 4;
constexpr size_t SIGNATURE_MAX_KEPT = 6;

struct SignatureRow {
    uint8_t first = 0;  // the value of byte 0 that selects the row
    std::array<SignatureTest, SIGNATURE_MAX_TESTS> tests{};
    RowRule rule = RowRule::PLAIN;
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    SizeRule size;
    bool resultIsSize = false;      // the size is also the result; without a context both are 0
    bool onBufferArgument = false;  // the tests look at the buffer argument, not the header copy
    uint8_t keptCount = 0;
    std::array<KeptCode, SIGNATURE_MAX_KEPT> kept{};
    // The bytes the EQUAL tests fix within the first eight, as a mask and value over their little-endian load: a
    // quick refusal before the tests themselves (filled when the table is built).
    uint64_t prefixMask = 0;
    uint64_t prefixValue = 0;
};

// Every row of every first byte, grouped by first byte in ascending order, each group in test order.
std::span<const SignatureRow> SignatureRows();
// The rows of one first byte, in test order; empty for a first byte without rows.
std::span<const SignatureRow> SignatureRowsOf(uint8_t first);

// The prefix masks of the rows of one first byte, in the same order as SignatureRowsOf: a compact copy that a
// sweep scans before it touches a row (empty for a row that tests the buffer argument).
struct SignaturePrefix {
    uint64_t mask = 0;
    uint64_t value = 0;
};
std::span<const SignaturePrefix> SignaturePrefixesOf(uint8_t first);

// True for the sources whose length is a fixed guess rather than the file's own (a candidate so sized ends no
// later than the next file found or its free run).
bool IsGuessedSize(SizeSource source);

// The executable codes kept after "MZ" and the size each one uses.
struct ExecutableKept {
    FileTypeCode code;
    SizeSource size;
};
std::span<const ExecutableKept> ExecutableKeptCodes();

// True when the row's tests hold on buffer (at least MIN_SCAN_BYTES long; a test past its end fails).
bool SignatureTestsHold(const SignatureRow& row, std::span<const uint8_t> buffer);
