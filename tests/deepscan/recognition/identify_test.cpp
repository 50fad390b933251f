// The dispatcher's pre-checks and buffer selection, the compound-file classifier, the drivers and the probes.
#include "deepscan/identify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace {

std::vector<uint8_t> Bytes(size_t size = MIN_SCAN_BYTES, uint8_t fill = 0xA5) {
    return std::vector<uint8_t>(size, fill);
}
void Put(std::vector<uint8_t>& b, size_t at, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size());
}
void PutBytes(std::vector<uint8_t>& b, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t v : bytes) b[at++] = v;
}
FileTypeCode Code(const char* text) {
    return *text ? MakeFileTypeCode(text) : FILE_TYPE_UNKNOWN;
}
std::string Text(FileTypeCode code) {
    return FileTypeCodeText(code);
}

// A context at a candidate's first byte, the header copy and the data being the same bytes.
struct AtStart {
    TypeScanContext ctx;
    explicit AtStart(const std::vector<uint8_t>& b, uint64_t position = 4096) {
        InitTypeScanContext(ctx, b.data(), uint32_t(b.size()));
        ctx.data = b.data();
        ctx.bytesAvailable = uint32_t(b.size());
        ctx.currentPosition = ctx.startPosition = position;
    }
};

struct Outcome {
    FileTypeCode code;
    uint64_t size;
    uint64_t result;
};
Outcome Identify(const std::vector<uint8_t>& b, const char* caller = "", TypeScanContext* ctx = nullptr) {
    Outcome o{Code(caller), 0, 0};
    o.result = IdentifyFileType(&o.code, &o.size, b, ctx);
    return o;
}

// A compound file: the 512-byte header with the signature and one FAT sector right before the directory, then
// the first sector whose leading bytes tell the application.
std::vector<uint8_t> CompoundFile(std::initializer_list<uint8_t> firstSector) {
    auto b = Bytes(MIN_SCAN_BYTES, 0);
    std::memcpy(b.data(), COMPOUND_FILE_SIGNATURE, 8);
    PutLe32(&b[0x30], 1);           // first directory sector
    PutLe32(&b[0x3C], 0xFFFFFFFE);  // no mini FAT
    PutLe32(&b[0x4C], 0);           // the one FAT sector
    for (size_t at = 0x50; at < 0x200; at += 4) PutLe32(&b[at], 0xFFFFFFFF);
    PutBytes(b, 0x200, firstSector);
    return b;
}

TEST(Identify, CompoundFilesOnlyAtACandidatesStart) {
    // A Word document: its WordDocument stream (EC A5 C1 00) in the first sector.
    const auto word = CompoundFile({0xEC, 0xA5, 0xC1, 0x00});
    AtStart start(word);
    Outcome o = Identify(word, "", &start.ctx);
    EXPECT_EQ(Text(o.code), "doc");
    EXPECT_EQ(o.size, (1u + 5) * 512);  // GetDocSize: one FAT sector, the directory right after it
    EXPECT_EQ(o.result, 0u);
    // Without a context, or met away from the candidate's start: no type (0xD0 has no row).
    o = Identify(word);
    EXPECT_EQ(o.code, FILE_TYPE_UNKNOWN);
    start.ctx.currentPosition += 512;
    o = Identify(word, "doc", &start.ctx);
    EXPECT_EQ(o.code, FILE_TYPE_UNKNOWN);
}

TEST(Identify, CompoundFileClassifier) {
    struct Case {
        std::initializer_list<uint8_t> sector;
        const char* caller;
        const char* code;  // "" for FILE_TYPE_UNKNOWN
        uint64_t size;
    } const cases[] = {
        {{0x00, 0x6E, 0x1E, 0xF0}, "", "ppt", 4 * 512},
        {{0x0F, 0x00, 0xE8, 0x03}, "", "ppt", 4 * 512},
        {{0xA0, 0x46, 0x1D, 0xF0}, "", "ppt", 4 * 512},
        {{0xEC, 0xA5, 0xC1, 0x00}, "", "doc", 6 * 512},
        {{0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00}, "", "xls", 2 * 512},
        {{0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x06, 0x00}, "jpg", "jpg", 77},  // not BIFF8: nothing set
        // FD FF FF FF: the first sector is a FAT sector; the next entries tell the kinds apart.
        {{0xFD, 0xFF, 0xFF, 0xFF, 0x04}, "", "suo", 0},
        {{0xFD, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, "", "xls", 2 * 512},
        {{0xFD, 0xFF, 0xFF, 0xFF, 0x32, 0x02}, "", "xls", 2 * 512},
        {{0xFD, 0xFF, 0xFF, 0xFF, 0x1C, 0x00, 0x00, 0x00}, "", "ppt", 0},  // GetPptSize wants a record header
        {{0xFD, 0xFF, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x00}, "opt", "opt", 0},
        {{0xFD, 0xFF, 0xFF, 0xFF, 0x20, 0x00, 0x00, 0x00}, "", "xls", 2 * 512},
        {{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0x00, 0x00}, "", "db", 0},
        // LibreOffice's layout of a spreadsheet or a presentation: no kind, the xls estimate as the size.
        {{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF},
         "xls",
         "",
         2 * 512},
        {{0x12, 0x34, 0x56, 0x78}, "pdf", "pdf", 77},  // any other first sector: the caller's code and size stay
    };
    for (const Case& c : cases) {
        const auto b = CompoundFile(c.sector);
        FileTypeCode code = Code(c.caller);
        uint64_t size = 77;
        EXPECT_EQ(ClassifyCompoundFile(b, &code, &size), 0u);
        EXPECT_EQ(Text(code), c.code) << c.code << " " << c.caller;
        EXPECT_EQ(size, c.size) << c.code << " " << c.caller;
    }
    // Without the signature the three finders are not asked: SIZE_REJECT.
    auto unsigned_ = CompoundFile({0xEC, 0xA5, 0xC1, 0x00});
    unsigned_[0] = 0;
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    uint64_t size = 0;
    ClassifyCompoundFile(unsigned_, &code, &size);
    EXPECT_EQ(Text(code), "doc");
    EXPECT_EQ(size, SIZE_REJECT);
    EXPECT_EQ(ClassifyCompoundFile(std::span<const uint8_t>(unsigned_.data(), 0x20F), &code, &size), SIZE_REJECT);
}

TEST(Identify, PreChecksAndFamilyCodes) {
    // JPEG: a jfif caller keeps its code with size 0; anyone else gets jpg, sized by the walker with a context.
    auto jpeg = Bytes();
    PutBytes(jpeg, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
    EXPECT_EQ(Text(Identify(jpeg, "jfif").code), "jfif");
    AtStart j(jpeg);
    Outcome o = Identify(jpeg, "", &j.ctx);
    EXPECT_EQ(Text(o.code), "jpg");
    EXPECT_EQ(o.size, SizeStep(2));  // FF D8: the start of image
    EXPECT_EQ(o.result, o.size);
    o = Identify(jpeg, "jpeg");
    EXPECT_EQ(Text(o.code), "jpeg");
    EXPECT_EQ(o.size, 0u);
    EXPECT_EQ(o.result, 0u);

    // "%PDF": pdf, walked on to its "%%EOF" (none in these bytes: on past them, less a marker's length).
    auto pdf = Bytes();
    Put(pdf, 0, "%PDF-1.7");
    AtStart p(pdf);
    o = Identify(pdf, "", &p.ctx);
    EXPECT_EQ(Text(o.code), "pdf");
    EXPECT_EQ(o.size, SizeStep(pdf.size() - 4));

    // 00 00 01 BA is vob; 00 00 00 BA nothing.
    auto vob = Bytes();
    PutBytes(vob, 0, {0, 0, 1, 0xBA});
    EXPECT_EQ(Text(Identify(vob).code), "vob");
    vob[2] = 0;
    EXPECT_EQ(Identify(vob).code, FILE_TYPE_UNKNOWN);

    // 1F 8B 08 with caller gz: gz, size 0.
    auto gz = Bytes();
    PutBytes(gz, 0, {0x1F, 0x8B, 0x08});
    EXPECT_EQ(Text(Identify(gz, "gz").code), "gz");

    // ftyp: an m4a caller keeps its code and the atom walker sizes it; an unknown caller gets mp4.
    auto mp4 = Bytes();
    PutBytes(mp4, 0, {0, 0, 0, 0x18});
    Put(mp4, 4, "ftypmp42");
    AtStart m(mp4);
    o = Identify(mp4, "m4a", &m.ctx);
    EXPECT_EQ(Text(o.code), "m4a");
    EXPECT_EQ(o.size, SizeStep(0x18));
    EXPECT_EQ(o.result, o.size);
    EXPECT_EQ(Text(Identify(mp4, "", &m.ctx).code), "mp4");

    // A row whose result is its size gives 0 and 0 without a context.
    auto mp3 = Bytes(4096, 0);
    for (size_t at = 0; at < 4 * 417; at += 417) PutBytes(mp3, at, {0xFF, 0xFB, 0x90, 0x00});
    AtStart f(mp3);
    o = Identify(mp3, "", &f.ctx);
    EXPECT_EQ(Text(o.code), "mp3");
    EXPECT_EQ(o.size, SizeStep(417));
    EXPECT_EQ(o.result, o.size);
    o = Identify(mp3);
    EXPECT_EQ(Text(o.code), "mp3");
    EXPECT_EQ(o.size, 0u);
    EXPECT_EQ(o.result, 0u);
    auto gif = Bytes();
    Put(gif, 0, "GIF89a");
    o = Identify(gif);
    EXPECT_EQ(Text(o.code), "gif");
    EXPECT_EQ(o.size | o.result, 0u);

    // "N if same": the fixed length only with a context whose data starts like the test buffer; the context
    // then says the length is a guess.
    auto x3f = Bytes();
    Put(x3f, 0, "FOVb");
    AtStart s(x3f);
    EXPECT_EQ(Identify(x3f, "", &s.ctx).size, 30u << 20);
    EXPECT_TRUE(s.ctx.guessedLength);
    EXPECT_EQ(Identify(x3f).size, 0u);
    // qbw: GetQbwSize when the data starts with the same four bytes.
    auto qbw = Bytes(MIN_SCAN_BYTES, 0);
    Put(qbw, 0, std::string("V\0\0\0V\0\0\0", 8));
    Put(qbw, 0x60, "MAUI");
    PutLe32(&qbw[0x34], 9);
    o = Identify(qbw);
    EXPECT_EQ(Text(o.code), "qbw");
    EXPECT_EQ(o.size, 10u * 1024);
}

TEST(Identify, TheHeaderCopyNamesTheTypeAndTheDataIsSized) {
    // A zip candidate whose scan has moved on to its end record: the header copy still starts with the local
    // header, so the zip row runs its walker on the data, which ends the file 22 + 10 bytes further.
    auto header = Bytes();
    PutBytes(header, 0, {'P', 'K', 3, 4, 0x0A, 0x00, 0x00, 0x00});
    auto data = Bytes(2048, 0);
    PutBytes(data, 0, {'P', 'K', 5, 6});
    PutLe16(&data[20], 10);
    TypeScanContext ctx;
    InitTypeScanContext(ctx, header.data(), uint32_t(header.size()));
    ctx.data = data.data();
    ctx.bytesAvailable = uint32_t(data.size());
    ctx.startPosition = 0;
    ctx.currentPosition = 5000;
    Outcome o = Identify(data, "zip", &ctx);
    EXPECT_EQ(Text(o.code), "zip");
    EXPECT_EQ(o.size, 32u);
    EXPECT_EQ(o.result, 32u);
    // Fewer bytes available than the minimum: the buffer itself decides (it starts with the end record, which
    // the zip rows know too).
    ctx.bytesAvailable = 100;
    o = Identify(data, "", &ctx);
    EXPECT_EQ(Text(o.code), "zip");
    // A header copy too short to test is refused, as is a short buffer.
    ctx.bytesAvailable = uint32_t(data.size());
    ctx.headerLength = 512;
    EXPECT_EQ(Identify(data, "", &ctx).result, SIZE_REJECT);
    EXPECT_EQ(Identify(std::vector<uint8_t>(header.begin(), header.begin() + 1023)).result, SIZE_REJECT);
}

TEST(Identify, AnEmptyDataPointerIsNeverReadPast) {
    // A scanner whose minimum is 0 may hand a context with nothing left at the data pointer: every row, finder
    // and walker then sees an empty span (AddressSanitizer sees any read of the byte it points at).
    const std::vector<uint8_t> nothing(1, 0);
    const std::string heads[] = {"\xFF\xD8\xFF\xE0",
                                 std::string("PK\x03\x04\x14\x00\x06\x00", 8),
                                 "PK\x03\x04",
                                 "RIFF",
                                 "MZ",
                                 "\x89PNG\r\n\x1A\n",
                                 "GIF89a",
                                 "II*",
                                 std::string("\x00\x00\x00\x18"
                                             "ftyp",
                                             8),
                                 "ID3",
                                 "Rar!\x1A\x07"};
    for (unsigned first = 0; first < 256 + std::size(heads); ++first) {
        auto header = Bytes();
        if (first < 256) {
            header[0] = uint8_t(first);
        } else {
            Put(header, 0, heads[first - 256]);
        }
        TypeScanContext ctx;
        InitTypeScanContext(ctx, header.data(), uint32_t(header.size()));
        ctx.data = nothing.data() + 1;
        ctx.bytesAvailable = 0;
        ctx.minimumBytes = 0;
        ctx.startPosition = 0;
        ctx.currentPosition = 512;
        FileTypeCode code = FILE_TYPE_UNKNOWN;
        uint64_t size = 0;
        DetectFileType(header, &size, &ctx, &code);
        ReleaseTypeScanContext(ctx);
    }
}

TEST(Identify, OfficeOpenXmlNameFieldsStayInsideTheData) {
    // A local header whose name length is 65,535 at the very end of what the scanner has: the part-name search
    // looks only at the bytes given (AddressSanitizer would see a read past them).
    std::vector<uint8_t> data(MIN_SCAN_BYTES, 'x');
    PutBytes(data, 0, {'P', 'K', 3, 4, 0x14, 0x00, 0x06, 0x00});
    PutLe32(&data[18], 100);
    PutLe16(&data[26], 0xFFFF);
    PutLe16(&data[28], 0);
    Put(data, MIN_SCAN_BYTES - 13, "xl/worksheets");
    AtStart s(data);
    const Outcome o = Identify(data, "", &s.ctx);
    EXPECT_EQ(Text(o.code), "xlsx");
    EXPECT_EQ(o.size, SizeStep(30 + 0xFFFF + 100));
    // Without a context the caller's code stays and nothing is sized.
    const Outcome bare = Identify(data, "docx");
    EXPECT_EQ(Text(bare.code), "docx");
    EXPECT_EQ(bare.size | bare.result, 0u);
}

TEST(Detect, ProbesRunInOrderOnlyWhileTheCodeIsUnknown) {
    struct Case {
        size_t at;
        std::string text;
        const char* code;
    } const cases[] = {
        {84, "Microsoft Windows Media Player -- ", "wpl"},
        {32, std::string("\x40\x40\x40\x20\0\0\x40\x40\x40\x40", 10), "enl"},
        {24, std::string("\x3E\x00\x03\x00\xFE\xFF\x09\x00\x06", 9), "wb3"},
        {60, "tBMPKnWr", "prc"},
        {257, "ustar", "tar"},
        {30, "PKLITE", "zip"},
        {526, "PKSpX", "zip"},
        {4, "wide", "mov"},
        {2, "-lh5-", "lzh"},
        {2, "[Version", "cif"},
        {92, "QEL ", "qel"},
        {7, std::string("\0\0\xFF\xFF\xFF\xFF", 6), "hlp"},
    };
    for (const Case& c : cases) {
        auto b = Bytes(MIN_SCAN_BYTES, 0x20);  // blanks: 0x20 starts no row
        Put(b, c.at, c.text);
        uint64_t size = 0;
        FileTypeCode code = FILE_TYPE_UNKNOWN;
        EXPECT_EQ(DetectFileType(b, &size, nullptr, &code), 0u) << c.code;
        EXPECT_EQ(Text(code), c.code);
    }
    // Two probes match: the earlier wins (tar before qel, wpl before hlp).
    auto both = Bytes(MIN_SCAN_BYTES, 0x20);
    Put(both, 257, "ustar");
    Put(both, 92, "QEL ");
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    uint64_t size = 0;
    DetectFileType(both, &size, nullptr, &code);
    EXPECT_EQ(Text(code), "tar");
    // A row that names a type leaves the probes out.
    Put(both, 0, "%PDF");
    DetectFileType(both, &size, nullptr, &code);
    EXPECT_EQ(Text(code), "pdf");
    // The probes report nothing on short buffers.
    EXPECT_EQ(ProbeTar(std::span<const uint8_t>(both.data(), 1023), &code, &size), SIZE_REJECT);
    code = FILE_TYPE_UNKNOWN;
    EXPECT_EQ(RunFallbackProbes({}, &code, &size, nullptr), SIZE_REJECT);
}

TEST(Detect, WalkingProbesSizeOnlyWithAContext) {
    // A central directory entry (no row knows it) in front of "PKSpX": zip, the walker's step with a context.
    auto b = Bytes(MIN_SCAN_BYTES, 0);
    PutBytes(b, 0, {'P', 'K', 1, 2});
    PutLe16(&b[28], 10);
    Put(b, 526, "PKSpX");
    AtStart s(b);
    uint64_t size = 0;
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    EXPECT_EQ(DetectFileType(b, &size, &s.ctx, &code), SizeStep(46 + 10));
    EXPECT_EQ(Text(code), "zip");
    EXPECT_EQ(size, SizeStep(46 + 10));
    size = 0, code = FILE_TYPE_UNKNOWN;
    EXPECT_EQ(DetectFileType(b, &size, nullptr, &code), 0u);
    EXPECT_EQ(Text(code), "zip");
    EXPECT_EQ(size, 0u);
    // A QuickTime "moov" atom of 0x2000 bytes.
    auto mov = Bytes(MIN_SCAN_BYTES, 0);
    PutBytes(mov, 0, {0, 0, 0x20, 0});
    Put(mov, 4, "moov");
    AtStart m(mov);
    size = 0, code = FILE_TYPE_UNKNOWN;
    EXPECT_EQ(DetectFileType(mov, &size, &m.ctx, &code), SizeStep(0x2000));
    EXPECT_EQ(Text(code), "mov");
}

TEST(Detect, RefusalsAndTheCallersSize) {
    auto b = Bytes();
    Put(b, 0, "%PDF");
    // A context with 1023 bytes available and the default minimum: refused, nothing touched.
    AtStart s(b);
    s.ctx.bytesAvailable = 1023;
    uint64_t size = 5;
    FileTypeCode code = Code("txt");
    EXPECT_EQ(DetectFileType(b, &size, &s.ctx, &code), SIZE_REJECT);
    EXPECT_EQ(Text(code), "txt");
    EXPECT_EQ(size, 5u);
    // Fewer than 1,024 bytes: all ones.
    EXPECT_EQ(DetectFileType(std::span<const uint8_t>(b.data(), 1023), &size, nullptr, &code), SIZE_REJECT);
    // Size 0 from the identification leaves the caller's size.
    code = FILE_TYPE_UNKNOWN;
    EXPECT_EQ(DetectFileType(b, &size, nullptr, &code), 0u);
    EXPECT_EQ(Text(code), "pdf");
    EXPECT_EQ(size, 5u);
    // Nothing known at all: FILE_TYPE_UNKNOWN and result 0.
    auto blank = Bytes(MIN_SCAN_BYTES, 0x20);
    code = Code("jpg");
    EXPECT_EQ(DetectFileType(blank, &size, nullptr, &code), 0u);
    EXPECT_EQ(code, FILE_TYPE_UNKNOWN);
}

}  // namespace
