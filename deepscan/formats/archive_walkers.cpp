// Size walkers of ZIP (and the Office Open XML files built on it), RAR and gzip archives, and of PDF documents.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include "deepscan/formats/size_walkers.h"
#include "deepscan/formats/span_fields.h"

using namespace span_fields;

namespace {

const FileTypeCode DOCX = MakeFileTypeCode("docx");
const FileTypeCode XLSX = MakeFileTypeCode("xlsx");
const FileTypeCode PPTX = MakeFileTypeCode("pptx");

// ZIP records.
constexpr uint64_t ZIP_LOCAL_HEADER = 30;
constexpr uint64_t ZIP_LOCAL_FLAGS = 6;
constexpr uint64_t ZIP_LOCAL_COMPRESSED = 18;
constexpr uint64_t ZIP_LOCAL_NAME_LENGTH = 26;
constexpr uint64_t ZIP_LOCAL_EXTRA_LENGTH = 28;
constexpr uint16_t ZIP_FLAG_DESCRIPTOR = 0x0008;  // sizes follow the data in a data descriptor
constexpr uint64_t ZIP_CENTRAL_ENTRY = 46;
constexpr uint64_t ZIP_CENTRAL_NAME_LENGTH = 28;
constexpr uint64_t ZIP_CENTRAL_EXTRA_LENGTH = 30;
constexpr uint64_t ZIP_CENTRAL_COMMENT_LENGTH = 32;
constexpr uint64_t ZIP_END_RECORD = 22;
constexpr uint64_t ZIP_END_COMMENT_LENGTH = 20;
constexpr uint64_t ZIP_DESCRIPTOR = 16;    // signature, CRC, compressed and uncompressed sizes
constexpr uint64_t ZIP64_DESCRIPTOR = 24;  // the same with 64-bit sizes
constexpr uint64_t ZIP_SPLIT_MARKER = 4;   // a lone descriptor signature before the first local header
constexpr uint8_t ZIP_DESCRIPTOR_SIG[4] = {'P', 'K', 7, 8};

enum class ZipRecord { NONE, LOCAL, CENTRAL, END, DESCRIPTOR };

ZipRecord ZipRecordAt(WalkerBytes data) {
    if (Pattern(data, 0, {'P', 'K', 3, 4})) return ZipRecord::LOCAL;
    if (Pattern(data, 0, {'P', 'K', 1, 2})) return ZipRecord::CENTRAL;
    if (Pattern(data, 0, {'P', 'K', 5, 6})) return ZipRecord::END;
    if (Pattern(data, 0, {'P', 'K', 7, 8})) return ZipRecord::DESCRIPTOR;
    return ZipRecord::NONE;
}

// A local header whose sizes are written after its data: the data ends at the next descriptor signature
// within the bytes at hand. When none is there the walk goes on after the header, lands in the data and ends.
uint64_t DescriptorDistance(WalkerBytes data, uint64_t dataStart) {
    if (!Has(data, dataStart, 0)) return SizeStep(dataStart);
    const auto rest = data.subspan(dataStart);
    const auto it = std::search(rest.begin(), rest.end(), std::begin(ZIP_DESCRIPTOR_SIG), std::end(ZIP_DESCRIPTOR_SIG));
    if (it == rest.end()) return SizeStep(dataStart);
    return SizeStep(dataStart + uint64_t(it - rest.begin()));
}

// The distance to the next record (a step) or the archive's remaining length, for the record that starts data;
// SIZE_UNKNOWN for anything that is not a ZIP record. name receives the record's file name as far as the bytes
// given hold it.
uint64_t ZipRecordSize(WalkerBytes data, std::string_view* name) {
    switch (ZipRecordAt(data)) {
        case ZipRecord::LOCAL: {
            if (!Has(data, 0, ZIP_LOCAL_HEADER)) return SIZE_UNKNOWN;
            const uint64_t n = U16(data, ZIP_LOCAL_NAME_LENGTH), e = U16(data, ZIP_LOCAL_EXTRA_LENGTH);
            const uint64_t c = U32(data, ZIP_LOCAL_COMPRESSED);
            if (name != nullptr) {
                const uint64_t have = std::min<uint64_t>(n, data.size() - ZIP_LOCAL_HEADER);
                *name = std::string_view(reinterpret_cast<const char*>(data.data()) + ZIP_LOCAL_HEADER, have);
            }
            if ((U16(data, ZIP_LOCAL_FLAGS) & ZIP_FLAG_DESCRIPTOR) != 0 && c == 0)
                return DescriptorDistance(data, ZIP_LOCAL_HEADER + n + e);
            return SizeStep(ZIP_LOCAL_HEADER + n + e + c);
        }
        case ZipRecord::CENTRAL: {
            if (!Has(data, 0, ZIP_CENTRAL_ENTRY)) return SIZE_UNKNOWN;
            const uint64_t n = U16(data, ZIP_CENTRAL_NAME_LENGTH), e = U16(data, ZIP_CENTRAL_EXTRA_LENGTH);
            const uint64_t k = U16(data, ZIP_CENTRAL_COMMENT_LENGTH);
            if (name != nullptr) {
                const uint64_t have = std::min<uint64_t>(n, data.size() - ZIP_CENTRAL_ENTRY);
                *name = std::string_view(reinterpret_cast<const char*>(data.data()) + ZIP_CENTRAL_ENTRY, have);
            }
            return SizeStep(ZIP_CENTRAL_ENTRY + n + e + k);
        }
        case ZipRecord::END:
            if (!Has(data, 0, ZIP_END_RECORD)) return SIZE_UNKNOWN;
            return ZIP_END_RECORD + U16(data, ZIP_END_COMMENT_LENGTH);
        case ZipRecord::DESCRIPTOR:
            if (Pattern(data, ZIP_SPLIT_MARKER, {'P', 'K', 3, 4})) return SizeStep(ZIP_SPLIT_MARKER);
            // The next record follows a 32-bit or a 64-bit descriptor.
            if (!Text(data, ZIP_DESCRIPTOR, "PK") && Text(data, ZIP64_DESCRIPTOR, "PK"))
                return SizeStep(ZIP64_DESCRIPTOR);
            return SizeStep(ZIP_DESCRIPTOR);
        case ZipRecord::NONE:
            break;
    }
    return SIZE_UNKNOWN;
}

bool Contains(std::string_view name, std::string_view part) {
    return name.find(part) != std::string_view::npos;
}

}  // namespace

uint64_t WalkZipRecord(WalkerBytes data) {
    return ZipRecordSize(data, nullptr);
}

uint64_t ClassifyOoxmlPart(WalkerBytes data, TypeScanContext* ctx) {
    // docx until a part's name says otherwise; set at the candidate's first record only, so that the type a
    // part named survives the records after it (an xlsx ends with its central directory, which names no
    // worksheet part in full).
    if (ctx != nullptr && ctx->currentPosition == ctx->startPosition) ctx->walkerCode = DOCX;
    std::string_view name;
    const uint64_t size = ZipRecordSize(data, &name);
    if (ctx == nullptr) return size;
    const ZipRecord record = ZipRecordAt(data);
    const bool local = record == ZipRecord::LOCAL;
    if (record == ZipRecord::LOCAL || record == ZipRecord::CENTRAL) {
        if (Contains(name, "word/document.xml"))
            ctx->walkerCode = DOCX;
        else if (Contains(name, local ? "xl/worksheets" : "xl/work"))
            ctx->walkerCode = XLSX;
        else if (Contains(name, local ? "ppt/slides" : "ppt/slid"))
            ctx->walkerCode = PPTX;
    }
    return size;
}

namespace {

// RAR 1.5 to 4.x blocks: CRC (16), type (8), flags (16), header size (16), then an added size when flagged.
constexpr uint8_t RAR_MARKER[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint64_t RAR_MARKER_BYTES = 7;
constexpr uint64_t RAR_BLOCK_HEADER = 7;
constexpr uint16_t RAR_LONG_BLOCK = 0x8000;  // a 32-bit added size follows the header size
constexpr uint16_t RAR_LARGE_FILE = 0x0100;  // file header: high 32 bits of the packed size at +32
constexpr uint16_t RAR_END_CRC = 0x3DC4;
constexpr uint16_t RAR_END_FLAGS = 0x4000;
constexpr uint8_t RAR_MAIN = 0x73, RAR_FILE = 0x74, RAR_COMMENT = 0x75, RAR_EXTRA = 0x76, RAR_SUB = 0x77;
constexpr uint8_t RAR_SERVICE = 0x7A;  // RAR 3 service header (comment, recovery record): laid out as a file
constexpr uint8_t RAR_END = 0x7B;

}  // namespace

uint64_t WalkRarBlock(WalkerBytes data) {
    uint64_t at = 0;
    if (Has(data, 0, 3) && U8(data, 2) == 'r') {
        // Only the marker of RAR 1.5 to 4.x; a RAR 5 archive (marker ending 01 00) is not walked.
        if (!Has(data, 0, RAR_MARKER_BYTES) || std::memcmp(data.data(), RAR_MARKER, RAR_MARKER_BYTES) != 0)
            return SIZE_REJECT;
        at = RAR_MARKER_BYTES;
    }
    if (!Has(data, at, RAR_BLOCK_HEADER)) return SIZE_UNKNOWN;
    const uint8_t type = U8(data, at + 2);
    const uint16_t flags = U16(data, at + 3);
    const uint64_t headerSize = U16(data, at + 5);
    uint64_t added = 0;
    if ((flags & RAR_LONG_BLOCK) != 0) {
        if (!Has(data, at + 7, 4)) return SIZE_UNKNOWN;
        added = U32(data, at + 7);
    }
    switch (type) {
        case RAR_MAIN:
        case RAR_COMMENT:
        case RAR_EXTRA:
        case RAR_SUB:
            return SizeStep(at + headerSize + added);
        case RAR_FILE:
        case RAR_SERVICE:
            if ((flags & RAR_LARGE_FILE) != 0) {
                if (!Has(data, at + 32, 4)) return SIZE_UNKNOWN;
                added |= uint64_t(U32(data, at + 32)) << 32;
            }
            {
                // A packed size near 2^64 must not wrap to a short step.
                uint64_t distance = 0;
                if (!CheckedAdd(at + headerSize, added, &distance)) return SIZE_REJECT;
                return SizeStep(distance);
            }
        case RAR_END:
            if (U16(data, at) != RAR_END_CRC || flags != RAR_END_FLAGS || headerSize != RAR_BLOCK_HEADER)
                return SIZE_REJECT;
            return at + RAR_BLOCK_HEADER;
        default:
            return SizeStep(at);
    }
}

namespace {

// PDF: the file ends after its last "%%EOF" line. An incremental update appends objects (or a cross-reference
// table) after an "%%EOF" and ends with one of its own, so an "%%EOF" followed by "N G obj" or "xref" is not yet
// the end.
constexpr std::string_view PDF_EOF = "%%EOF";
constexpr std::string_view PDF_HEADER = "%PDF-";
// An end not found this far from the file's start is taken as lost (the rest was overwritten): the walk gives up
// rather than read on through the rest of the volume.
constexpr uint64_t PDF_SEARCH_LIMIT = uint64_t(256) << 20;

// The first place from from on where text starts and ends before end, or SIZE_MAX.
size_t FindText(WalkerBytes data, size_t from, std::string_view text, size_t end = SIZE_MAX) {
    end = std::min(end, data.size());
    if (from >= end) return SIZE_MAX;
    const auto last = data.begin() + ptrdiff_t(end);
    const auto it =
        std::search(data.begin() + ptrdiff_t(from), last, std::boyer_moore_horspool_searcher(text.begin(), text.end()));
    return it == last ? SIZE_MAX : size_t(it - data.begin());
}

bool IsPdfWhitespace(uint8_t c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f';
}

// The bytes at off continue the same PDF: an object "N G obj" or a cross-reference table, after white space.
bool PdfContinuesAt(WalkerBytes data, uint64_t off) {
    while (off < data.size() && IsPdfWhitespace(data[off])) ++off;
    if (Text(data, off, "xref")) return true;
    for (int number = 0; number < 2; ++number) {
        const uint64_t digits = off;
        while (off < data.size() && data[off] >= '0' && data[off] <= '9') ++off;
        if (off == digits || off >= data.size() || data[off] != ' ') return false;
        while (off < data.size() && data[off] == ' ') ++off;
    }
    return Text(data, off, "obj");
}

}  // namespace

uint64_t WalkPdfTrailer(WalkerBytes data, const TypeScanContext* ctx) {
    if (data.size() < PDF_EOF.size()) return SIZE_UNKNOWN;
    if (ctx && ctx->sizeSoFar >= PDF_SEARCH_LIMIT) return SIZE_REJECT;
    uint64_t from = 0;
    if (Text(data, 0, PDF_EOF)) {
        // At an "%%EOF": the file ends after its line unless an update follows.
        uint64_t end = PDF_EOF.size();
        if (Text(data, end, "\r\n"))
            end += 2;
        else if (Has(data, end, 1) && (data[end] == '\r' || data[end] == '\n'))
            end += 1;
        if (!PdfContinuesAt(data, end)) return end;
        from = end;
    }
    const size_t eof = FindText(data, size_t(from), PDF_EOF);
    // A new PDF's header before any end: this one was cut short by what was written over it.
    const bool atStart = !ctx || ctx->currentPosition == ctx->startPosition;
    const size_t headerEnd = eof == SIZE_MAX ? SIZE_MAX : eof + PDF_HEADER.size() - 1;
    if (FindText(data, size_t(from) + (from == 0 && atStart ? 1 : 0), PDF_HEADER, headerEnd) != SIZE_MAX)
        return SIZE_REJECT;
    if (eof != SIZE_MAX) return SizeStep(eof);
    // Not within these bytes: on, keeping a marker's length less one so a marker split across the end is whole
    // next time.
    return SizeStep(std::max<uint64_t>(1, data.size() - (PDF_EOF.size() - 1)));
}

// gzip: a 10-byte header (1F 8B, method 8, flags, time, extra flags, system), the optional extra field, name,
// comment and header CRC the flags announce, a deflate stream, and a trailer with the CRC-32 and the length (mod
// 2^32) of what it inflates to. The walk inflates the stream through zlib as the scanner hands it over, and the
// file ends with a trailer that agrees with what was inflated.
struct InflateState {
    z_stream stream{};
    bool open = false;
    bool inTrailer = false;  // the deflate stream ended; the trailer is next
    uint32_t crc = 0;
    uint64_t length = 0;
    std::array<uint8_t, 64 * 1024> sink{};
    ~InflateState() {
        if (open) inflateEnd(&stream);
    }
};

void InflateStateDeleter::operator()(InflateState* state) const {
    delete state;
}

namespace {

constexpr uint8_t GZIP_DEFLATE = 8;
constexpr uint8_t GZIP_HEADER_CRC = 0x02, GZIP_EXTRA = 0x04, GZIP_NAME = 0x08, GZIP_COMMENT = 0x10;
constexpr uint8_t GZIP_FLAGS_RESERVED = 0xE0;
constexpr uint64_t GZIP_FIXED_HEADER = 10;
constexpr uint64_t GZIP_TRAILER = 8;
constexpr uint64_t GZIP_TEXT_LIMIT = 1024;     // a name or comment longer than this is taken for no header
constexpr uint64_t GZIP_REJECT_WITHIN = 1024;  // a stream that breaks off before this is no gzip file

// The header's length, or 0 when the bytes are no gzip header.
uint64_t GzipHeaderLength(WalkerBytes data) {
    if (!Pattern(data, 0, {0x1F, 0x8B, GZIP_DEFLATE}) || !Has(data, 0, GZIP_FIXED_HEADER)) return 0;
    const uint8_t flags = U8(data, 3);
    const uint8_t extraFlags = U8(data, 8);
    if ((flags & GZIP_FLAGS_RESERVED) != 0 || (extraFlags != 0 && extraFlags != 2 && extraFlags != 4)) return 0;
    uint64_t at = GZIP_FIXED_HEADER;
    if ((flags & GZIP_EXTRA) != 0) {
        if (!Has(data, at, 2)) return 0;
        at += 2 + U16(data, at);
    }
    for (uint8_t text : {GZIP_NAME, GZIP_COMMENT}) {
        if ((flags & text) == 0) continue;
        const uint64_t limit = std::min<uint64_t>(data.size(), at + GZIP_TEXT_LIMIT);
        if (at >= limit) return 0;
        const void* zero = std::memchr(data.data() + at, 0, size_t(limit - at));
        if (zero == nullptr) return 0;
        at = uint64_t(static_cast<const uint8_t*>(zero) - data.data()) + 1;
    }
    if ((flags & GZIP_HEADER_CRC) != 0) at += 2;
    return Has(data, 0, at) ? at : 0;
}

}  // namespace

uint64_t WalkGzipMember(WalkerBytes data, TypeScanContext* ctx) {
    if (ctx == nullptr) return SIZE_UNKNOWN;
    const bool first = ctx->currentPosition == ctx->startPosition;
    uint64_t at = 0;
    if (first) {
        at = GzipHeaderLength(data);
        if (at == 0) return SIZE_REJECT;
        ctx->inflate.reset(new (std::nothrow) InflateState);
        if (!ctx->inflate || inflateInit2(&ctx->inflate->stream, -MAX_WBITS) != Z_OK) {
            ctx->inflate.reset();
            return SIZE_UNKNOWN;
        }
        ctx->inflate->open = true;
    }
    InflateState* state = ctx->inflate.get();
    if (state == nullptr) return SIZE_REJECT;
    // The CRC-32 and length of the inflated data: the cross-check of the whole walk.
    auto trailer = [&](uint64_t off) {
        if (!Has(data, off, GZIP_TRAILER) || U32(data, off) != state->crc ||
            U32(data, off + 4) != uint32_t(state->length))
            return SIZE_REJECT;
        return off + GZIP_TRAILER;
    };
    if (state->inTrailer) return trailer(0);
    z_stream& z = state->stream;
    const uint8_t* input = data.data() + at;
    uint64_t left = data.size() - at;
    int rc = Z_OK;
    while (left > 0 && rc == Z_OK) {
        const uInt chunk = uInt(std::min<uint64_t>(left, 1u << 30));
        z.next_in = const_cast<Bytef*>(input);
        z.avail_in = chunk;
        // On until the input is spent and nothing is left to come out of it.
        do {
            z.next_out = state->sink.data();
            z.avail_out = uInt(state->sink.size());
            rc = inflate(&z, Z_NO_FLUSH);
            const uint64_t produced = state->sink.size() - z.avail_out;
            state->crc = uint32_t(crc32(state->crc, state->sink.data(), uInt(produced)));
            state->length += produced;
        } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
        const uint64_t used = chunk - z.avail_in;
        input += used;
        left -= used;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_OK;  // the input ran out, not the stream
    }
    const uint64_t consumed = uint64_t(input - data.data());
    if (rc == Z_STREAM_END) {
        if (Has(data, consumed, GZIP_TRAILER)) return trailer(consumed);
        state->inTrailer = true;
        return SizeStep(consumed);
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Not deflate data near its start (random bytes fail within a few hundred); further on the stream was
        // cut or overwritten, and the file's end is unknown: it reaches at least this far.
        if (ctx->sizeSoFar + consumed < GZIP_REJECT_WITHIN) return SIZE_REJECT;
        ctx->lostStructure = true;
        return consumed > 0 ? consumed : SizeStep(0);
    }
    return SizeStep(consumed);
}
