// The size finders' edge cases, on small hand-made headers.
#include "deepscan/formats/size_finders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a zero-filled buffer of size bytes and copies each text to its offset by its length, so a
// std::string built with an explicit length keeps its NUL bytes, while a bare literal stops at its
// first NUL.
Bytes Header(std::initializer_list<std::pair<size_t, std::string>> texts, size_t size = 1024) {
    Bytes b(size, 0);
    for (const auto& [at, text] : texts) std::memcpy(b.data() + at, text.data(), text.size());
    return b;
}
void PutBe32(Bytes& b, size_t at, uint32_t v) {
    // Most significant byte first: the big-endian counterpart to PutLe32, used for the DPX, MRW
    // and ELF fields.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

TEST(SizeFinders, FixedGuessesOnlyWithinAScan) {
    TypeScanContext ctx;
    InitTypeScanContext(ctx);
    struct Case {
        uint64_t (*finder)(FinderBytes, const TypeScanContext*);
        std::string header;
        uint64_t guess;
    };
    const Case CASES[] = {
        {GetDwgSize, std::string("AC1015\0\0\0\0\0", 11), GUESS_10_MIB},
        {GetPspSize, "Paint Shop Pro Image File", GUESS_10_MIB},
        {GetJngSize, "\x8BJNG\r\n\x1A\n", GUESS_10_MIB},
        {GetMngSize, "\x8AMNG\r\n\x1A\n", GUESS_10_MIB},
        {GetDrwSize, "#UGC:2 DRAWING", GUESS_10_MIB},
        {GetOrfSize, "IIRS", GUESS_30_MIB},
        {GetRafSize, "FUJIFILM", GUESS_30_MIB},
        {GetXvSize, "P7 332\n", GUESS_30_MIB},
        {GetRdcSize, "DSC-Image", GUESS_30_MIB},
        {GetRnsSize, "Propellerheads Reason Song File", GUESS_30_MIB},
        {GetFlacSize, "fLaC", GUESS_30_MIB},  // the signature row walks the frames instead
        {GetCrwSize, std::string("MM\0\0\0\0HEAPCCDR", 14), GUESS_30_MIB},
        {GetMidiSize, "MThd", GUESS_50_MIB},
    };
    // Each finder gives its fixed guess only with a context. It gives SIZE_UNKNOWN with no
    // context, with no bytes, or once bit 0x20 of the first byte is flipped so the signature no
    // longer matches.
    for (const Case& c : CASES) {
        Bytes b = Header({{0, c.header}});
        EXPECT_EQ(c.finder(b, &ctx), c.guess) << c.header;
        EXPECT_EQ(c.finder(b, nullptr), SIZE_UNKNOWN) << c.header;
        EXPECT_EQ(c.finder({}, &ctx), SIZE_UNKNOWN) << c.header;
        b[0] ^= 0x20;
        EXPECT_EQ(c.finder(b, &ctx), SIZE_UNKNOWN) << c.header;
    }
    // A DWG version string needs a zero after it: 0x01 in the seventh byte spoils an otherwise
    // matching header.
    EXPECT_EQ(GetDwgSize(Header({{0, "AC1015\x01"}}), &ctx), SIZE_UNKNOWN);
    // These two finders take no context and give their guess from the signature alone.
    EXPECT_EQ(GetSitSize(Header({{0, "7100 3.3D 7100"}})), GUESS_30_MIB);
    EXPECT_EQ(GetSkdSize(Header({{0, "AutoSketch drawing database\r\n"}})), GUESS_30_MIB);
}

// One header field poked at a time, and the answer expected.
struct Poke {
    const char* why;
    // Finders that take only the bytes, unlike the context-taking ones above.
    uint64_t (*finder)(FinderBytes);
    Bytes bytes;
    uint64_t answer;
};

// A BMP header: the pixels right after the headers, one plane of 24 bits (at 22 and 24 after a 12-byte
// BITMAPCOREHEADER, at 26 and 28 after the others).
Bytes Bmp(uint32_t size, uint32_t infoSize, uint16_t planes = 1, uint16_t bits = 24, uint32_t pixels = 0) {
    Bytes b = Header({{0, "BM"}});
    PutLe32(&b[2], size);
    // Zero asks for the usual pixel offset of 14 bytes of file header plus the info header, e.g.
    // 14 + 40 = 54.
    PutLe32(&b[10], pixels != 0 ? pixels : 14 + infoSize);
    PutLe32(&b[14], infoSize);
    const size_t at = infoSize == 12 ? 22 : 26;
    // Planes and bits are written little-endian, one byte at a time.
    b[at] = uint8_t(planes), b[at + 1] = uint8_t(planes >> 8);
    b[at + 2] = uint8_t(bits), b[at + 3] = uint8_t(bits >> 8);
    return b;
}
Bytes Riff(const char* form, uint32_t length) {
    // ani answers the RIFF length at 4 plus the 8 bytes of tag and length: 8 gives 16, and
    // 67108872 gives 67108880.
    Bytes b = Header({{0, "RIFF"}, {8, form}});
    PutLe32(&b[4], length);
    return b;
}
Bytes Swf(uint32_t length) {
    Bytes b = Header({{0, "FWS"}});
    // Byte 3 stays zero; the 32-bit length at 4 is taken as the whole file's size, from 8 up to 1
    // GiB.
    PutLe32(&b[4], length);
    return b;
}

TEST(SizeFinders, HeaderLengths) {
    // The same file size sits at 16, read big-endian after "SDPX" and little-endian after "XPDS".
    Bytes dpxBig = Header({{0, "SDPX"}, {8, "V1.0"}});
    PutBe32(dpxBig, 16, 123456);
    Bytes dpxLittle = Header({{0, "XPDS"}, {8, "V1.0"}});
    PutLe32(&dpxLittle[16], 123456);
    Bytes arj = Header({{0, "\x60\xEA"}});
    arj[5] = 11, arj[6] = 10, arj[10] = 2;
    PutLe32(&arj[20], 5000);
    // arjSized differs from arj only in byte 8 being 0x40, which turns length unknown into the
    // 5000 stored at 20.
    Bytes arjSized = arj;
    arjSized[8] = 0x40;
    // Although it starts "solid ", the facet count at 80 gives 80 + 4 + 50 × 1000 = 50084 bytes.
    Bytes stl = Header({{0, "solid "}, {64, std::string(16, ' ')}});
    PutLe32(&stl[80], 1000);
    Bytes sevenZip = Header({{0, "7z\xBC\xAF\x27\x1C"}});
    // A next-header offset of 3175 and a size of 33, after the 32-byte start header: 32 + 3175 +
    // 33 = 3240.
    PutLe64(&sevenZip[12], 3175);
    PutLe64(&sevenZip[20], 33);
    Bytes sevenZipWraps = sevenZip;
    // Adding 32 and 33 to this offset passes 2^64, and 2^63 alone is too large as well; both must
    // be refused rather than wrap.
    PutLe64(&sevenZipWraps[12], ~uint64_t(0) - 40);
    Bytes sevenZipHigh = sevenZip;
    PutLe64(&sevenZipHigh[12], uint64_t(1) << 63);
    // Record type 1 at 0, " EMF" at 40, and the total size 680 at 48 as the answer.
    Bytes emf = Header({{40, " EMF"}});
    emf[0] = 1;
    PutLe32(&emf[48], 680);
    Bytes mrw = Header({{0, std::string("\0MRM", 4)}, {8, std::string("\0PRD", 4)}});
    // With a data offset of 1000 at 4, the answer is 1000 + 8 plus 4000 × 3000 × 12 / 8 = 18000000
    // pixel bytes.
    PutBe32(mrw, 4, 1000);
    mrw[24] = 0x0F, mrw[25] = 0xA0, mrw[26] = 0x0B, mrw[27] = 0xB8, mrw[32] = 12;  // 4000 x 3000 x 12 bits
    Bytes ico = Header({});
    // One image of 32 × 32 whose 4264 bytes at offset 22 end at 22 + 4264 = 4286. Width and height
    // bytes of 0, the 256-pixel case, or an image count of two are refused.
    ico[2] = 1, ico[4] = 1, ico[6] = ico[7] = 32;
    PutLe32(&ico[14], 4264);
    PutLe32(&ico[18], 22);
    Bytes icoWide = ico;
    icoWide[6] = icoWide[7] = 0;
    Bytes icoTwo = ico;
    icoTwo[4] = 2;

    // BMP header sizes 12, 40, 52, 56, 64, 108 and 124 pass and 100 is refused. Pixels at 54 lie
    // inside 14 + 124 = 138 header bytes, and pixels at 1000 leave none before the end. wav
    // answers 16 + 8 = 24 only with "data" at 36. Three bytes are refused, not unknown.
    const Poke CASES[] = {
        {"bmp at the 20 MiB limit", GetBmpSize, Bmp(20971520, 40), 20971520},
        {"bmp over the limit", GetBmpSize, Bmp(20971521, 40), SIZE_REJECT},
        {"bmp with a core header", GetBmpSize, Bmp(1000, 12), 1000},
        {"bmp with a V2 header", GetBmpSize, Bmp(1000, 52), 1000},
        {"bmp with a V3 header", GetBmpSize, Bmp(1000, 56), 1000},
        {"bmp with an OS/2 2.x header", GetBmpSize, Bmp(1000, 64), 1000},
        {"bmp with a V4 header", GetBmpSize, Bmp(1000, 108), 1000},
        {"bmp with a V5 header", GetBmpSize, Bmp(1000, 124), 1000},
        {"bmp with a header of no standard size", GetBmpSize, Bmp(1000, 100), SIZE_REJECT},
        {"bmp of no plane", GetBmpSize, Bmp(1000, 40, 0), SIZE_REJECT},
        {"bmp of 7 bits a pixel", GetBmpSize, Bmp(1000, 40, 1, 7), SIZE_REJECT},
        {"bmp whose pixels start inside its headers", GetBmpSize, Bmp(1000, 124, 1, 24, 54), SIZE_REJECT},
        {"bmp whose pixels start past its end", GetBmpSize, Bmp(1000, 40, 1, 24, 1000), SIZE_REJECT},
        {"swf of 8", GetSwfSize, Swf(8), 8},
        {"swf of 7", GetSwfSize, Swf(7), SIZE_REJECT},
        {"swf of 1 GiB", GetSwfSize, Swf(1073741824), 1073741824},
        {"swf over 1 GiB", GetSwfSize, Swf(1073741825), SIZE_REJECT},
        {"ani of 8", GetAniSize, Riff("ACON", 8), 16},
        {"ani at the limit", GetAniSize, Riff("ACON", 67108872), 67108880},
        {"ani of 7", GetAniSize, Riff("ACON", 7), SIZE_REJECT},
        {"ani over the limit", GetAniSize, Riff("ACON", 67108873), SIZE_REJECT},
        {"wav with data at 36", GetWavSize, Header({{0, "RIFF\x10\x00\x00\x00WAVEfmt "}, {36, "data"}}), 24},
        {"wav with a longer format chunk", GetWavSize, Header({{0, "RIFF\x10\x00\x00\x00WAVEfmt "}, {38, "data"}}),
         SIZE_REJECT},
        {"arj main header without its size", GetArjSize, arj, SIZE_UNKNOWN},
        {"arj main header with its size", GetArjSize, arjSized, 5000},
        {"dpx big-endian", GetDpxSize, dpxBig, 123456},
        {"dpx little-endian", GetDpxSize, dpxLittle, 123456},
        {"stl of 1000 facets", GetStlSize, stl, 50084},
        {"7z", Get7zSize, sevenZip, 3240},
        {"7z whose sum overflows", Get7zSize, sevenZipWraps, SIZE_REJECT},
        {"7z whose sum reaches 2^63", Get7zSize, sevenZipHigh, SIZE_REJECT},
        {"emf", GetEmfSize, emf, 680},
        {"mrw", GetMrwSize, mrw, 1008 + 18000000},
        {"ico", GetIcoSize, ico, 4286},
        {"ico of 256 pixels", GetIcoSize, icoWide, SIZE_REJECT},
        {"ico with two images", GetIcoSize, icoTwo, SIZE_REJECT},
        {"bmp of 3 bytes", GetBmpSize, Bytes{'B', 'M', 0}, SIZE_REJECT},
    };
    for (const Poke& c : CASES) EXPECT_EQ(c.finder(c.bytes), c.answer) << c.why;
}

// A PE image: MZ header with the PE header at e, a 32-bit optional header, sections of raw bytes each.
struct PeImage {
    // Room for the MZ header, the PE headers and as many 40-byte section headers as fit in 1024
    // bytes.
    Bytes bytes = Bytes(1024, 0);
    // Offset of the "PE" signature, also stored at 0x3C, where the finders look for it.
    uint32_t e;
    PeImage(uint16_t characteristics, uint16_t sections, uint32_t alignment = 0x200, uint32_t raw = 0x200,
            uint32_t peOffset = 0x80)
        : e(peOffset) {
        bytes[0] = 'M', bytes[1] = 'Z';
        PutLe32(&bytes[0x3C], e);
        std::memcpy(&bytes[e], "PE\0\0", 4);
        PutLe16(&bytes[e + 6], sections);
        PutLe16(&bytes[e + 20], 224);
        // Every image gets 0x0100 on top of the characteristics passed in; the 224 at e + 20 is
        // the size of the 32-bit optional header.
        PutLe16(&bytes[e + 22], uint16_t(characteristics | 0x0100));
        // The optional header starts at e + 24, putting FileAlignment at +36 and SizeOfHeaders
        // (0x400) at +60.
        PutLe32(&bytes[e + 60], alignment);
        PutLe32(&bytes[e + 84], 0x400);
        // Only section headers that fit whole in the buffer get their SizeOfRawData at +16; with
        // the PE header at 136 that stops after 16.
        for (uint16_t i = 0; i < sections && FirstSection() + 40 * (i + 1) <= bytes.size(); ++i)
            PutLe32(&bytes[FirstSection() + 40 * i + 16], raw);
    }
    // The 4-byte signature, the 20-byte file header and the 224-byte optional header come before
    // the sections.
    size_t FirstSection() const { return e + 24 + 224; }
};

TEST(SizeFinders, ExecutableSections) {
    // The size is SizeOfHeaders plus each section's raw size: 0x400 + 3 × 0x200.
    EXPECT_EQ(GetDllSize(PeImage(0x2002, 3).bytes), 0x400u + 3 * 0x200);
    EXPECT_EQ(GetExeSize(PeImage(0, 0).bytes), 0x400u);                // no sections: the headers alone
    EXPECT_EQ(GetSysFileSize(PeImage(0x2002, 1).bytes), SIZE_REJECT);  // not a system file
    EXPECT_EQ(GetPeModuleSize(PeImage(0x1002, 1).bytes), 0x600u);
    // 0x201 rounds up to 0x400, so 0x400 + 0x400 = 0x800.
    EXPECT_EQ(GetExeSize(PeImage(0, 1, 0x200, 0x201).bytes), 0x800u);  // raw data rounded up to the alignment

    PeImage far(0x0002, 1);
    // A PE offset of 1001 leaves no room for the header within 1024 bytes, giving length unknown;
    // a header that is present but wrong is refused instead.
    PutLe32(&far.bytes[0x3C], 1001);
    EXPECT_EQ(GetExeSize(far.bytes), SIZE_UNKNOWN);
    PeImage noPe(0x0002, 1);
    noPe.bytes[noPe.e] = 'X';
    EXPECT_EQ(GetExeSize(noPe.bytes), SIZE_REJECT);
    EXPECT_EQ(GetExeSize(PeImage(0x0002, 1, 0).bytes), SIZE_REJECT);  // FileAlignment 0

    // With the PE header at 136 the section headers start at 384: the 16th ends exactly at byte 1024, the
    // rounded SizeOfHeaders, and is not counted.
    EXPECT_EQ(GetExeSize(PeImage(0, 40, 0x200, 0x200, 136).bytes), 0x400u + 15 * 0x200);

    // The 1 GiB cap: exactly 1 GiB passes, one byte more is refused except by the VxD finder.
    const uint32_t gib = 0x40000000;
    // With alignment 1 nothing is rounded: 0x400 + (2^30 − 0x400) is exactly 1 GiB.
    EXPECT_EQ(GetDllSize(PeImage(0x2002, 1, 1, gib - 0x400).bytes), gib);
    EXPECT_EQ(GetDllSize(PeImage(0x2002, 1, 1, gib - 0x3FF).bytes), SIZE_REJECT);
    EXPECT_EQ(GetVxdSize(PeImage(0x2002, 1, 1, gib - 0x3FF).bytes), gib + 1u);

    // Section headers past the bytes given are not read: the sum stops at the last whole one.
    const PeImage cut(0, 10);
    const size_t firstSection = cut.FirstSection();
    // The first section header is at 0x80 + 248 = 376; cutting 20 bytes into the third leaves two
    // whole ones.
    EXPECT_EQ(GetExeSize(FinderBytes(cut.bytes).first(firstSection + 2 * 40 + 20)), 0x400u + 2 * 0x200);
}

// A compound-file header: one FAT sector at 0x4C, the directory after it, then the first sector.
Bytes Compound(std::initializer_list<uint8_t> firstSector, uint32_t fat = 10, uint32_t dir = 11) {
    // With 512-byte sectors, the FAT sector list at 0x4C is all free but for fat, the mini FAT
    // start at 0x3C is the end marker, and firstSector lands at 0x200, the start of sector 0.
    Bytes b(1024, 0);
    const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(b.data(), sig, 8);
    PutLe32(&b[0x30], dir);
    PutLe32(&b[0x3C], 0xFFFFFFFE);
    for (size_t at = 0x4C; at < 0x200; at += 4) PutLe32(&b[at], 0xFFFFFFFF);
    PutLe32(&b[0x4C], fat);
    std::copy(firstSector.begin(), firstSector.end(), b.begin() + 0x200);
    return b;
}

// A 32-bit big-endian ELF header (as a MIPS or PowerPC toolchain writes it): shnum sections of 40 bytes at shoff;
// two program headers right after the ELF header, for file bytes 0..0x800 and 0x800..0x800 + second.
Bytes Elf32BigEndian(uint32_t shoff = 0x1000, uint16_t shnum = 10, uint32_t second = 0x600) {
    // Ident bytes 4, 5 and 6 give class 1, byte order 2 and version 1, which the cases below break
    // one at a time.
    Bytes b = Header({{0,
                       "\x7F"
                       "ELF\x01\x02\x01"}});
    auto be16 = [&b](size_t at, uint16_t v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); };
    const std::pair<size_t, uint32_t> FIELDS[] = {
        {20, 1}, {28, 52}, {32, shoff}, {52 + 16, 0x800}, {84 + 4, 0x800}, {84 + 16, second},
    };
    for (const auto& [at, value] : FIELDS) PutBe32(b, at, value);
    // A 52-byte ELF header, 2 program headers of 32 bytes, shnum section headers of 40 bytes, and
    // the section name table at index 9, or none without sections.
    be16(40, 52), be16(42, 32), be16(44, 2), be16(46, 40), be16(48, shnum), be16(50, shnum == 0 ? 0 : 9);
    return b;
}

TEST(SizeFinders, ElfEndsWithItsSectionHeaderTable) {
    // The program running this test, as the build's linker wrote it.
    const std::vector<uint8_t> self = ReadWholeFile("/proc/self/exe");
    ASSERT_GT(self.size(), 1024u);
    // The first 1024 bytes of the running binary must be enough to give its whole length.
    EXPECT_EQ(GetElfSize(FinderBytes(self.data(), 1024), nullptr), self.size());

    const Bytes elf = Elf32BigEndian();
    struct Case {
        const char* why;
        size_t at;
        uint8_t value;
        uint64_t answer;
    };
    // Each poke hits the low byte of a big-endian field; as written, the end is 0x1000 + 10 × 40 =
    // 0x1190.
    const Case CASES[] = {
        {"as written", 0, 0x7F, 0x1000 + 400},
        {"class 3", 4, 3, SIZE_REJECT},
        {"byte order 0", 5, 0, SIZE_REJECT},
        {"ident version 2", 6, 2, SIZE_REJECT},
        {"e_version 2", 23, 2, SIZE_REJECT},
        {"ELF header of 60 bytes", 41, 60, SIZE_REJECT},
        {"section headers of 32 bytes", 47, 32, SIZE_REJECT},
        {"program headers of 56 bytes", 43, 56, SIZE_REJECT},
        {"section name table past the sections", 51, 10, SIZE_REJECT},
    };
    for (const Case& c : CASES) {
        Bytes b = elf;
        b[c.at] = c.value;
        EXPECT_EQ(GetElfSize(b, nullptr), c.answer) << c.why;
    }
    // Without sections the last segment ends at 0x800 + 0x600 = 0xE00. A 0x1000-byte second
    // segment ends at 0x1800, past the table's 0x1190, and wins.
    EXPECT_EQ(GetElfSize(Elf32BigEndian(0, 0), nullptr), 0xE00u);                 // no sections: the segments
    EXPECT_EQ(GetElfSize(Elf32BigEndian(0x1000, 10, 0x1000), nullptr), 0x1800u);  // a segment past the table
    // Sixteen bytes hold the signature but not the header fields, so the length is unknown.
    EXPECT_EQ(GetElfSize(Header({{0,
                                  "\x7F"
                                  "ELF"}},
                                16),
                         nullptr),
              SIZE_UNKNOWN);
}

TEST(SizeFinders, CompoundFiles) {
    const auto word = {uint8_t(0xEC), uint8_t(0xA5), uint8_t(0xC1), uint8_t(0x00)};
    // With the directory at sector 11, right after FAT sector 10, the estimate is (11 + 5) × 512
    // for doc, (11 + 1) × 512 for xls and (11 + 3) × 512 for ppt. An unrecognised first sector
    // leaves doc unknown but refuses xls.
    EXPECT_EQ(GetDocSize(Compound(word)), (11u + 5) * 512);
    EXPECT_EQ(GetDocSize(Compound(word, 10, 12)), SIZE_REJECT);  // the directory not right after the FAT
    EXPECT_EQ(GetDocSize(Compound({1, 2, 3, 4})), SIZE_UNKNOWN);
    EXPECT_EQ(GetXlsSize(Compound({1, 2, 3, 4})), SIZE_REJECT);
    EXPECT_EQ(GetXlsSize(Compound({0xFD, 0xFF, 0xFF, 0xFF})), (11u + 1) * 512);
    EXPECT_EQ(GetPptSize(Compound({0x0F, 0x00, 0xE8, 0x03})), (11u + 3) * 512);

    // Several FAT sectors and no mini FAT: the estimate comes from the FAT-sector list alone.
    Bytes many = Compound(word, 10);
    // With FAT sectors 10, 40 and 25, the highest, 40, plus 20 sectors gives the estimate.
    PutLe32(&many[0x50], 40);
    PutLe32(&many[0x54], 25);
    EXPECT_EQ(GetDocSize(many), (40u + 20) * 512);
    PutLe32(&many[0x3C], 70);  // a mini FAT beyond the FAT sectors
    EXPECT_EQ(GetDocSize(many), (70u + 20) * 512);

    // An estimate of the cap passes; 512 bytes more gives length unknown.
    Bytes capped = Compound(word, 10);
    // (0xF0000000 / 512 − 20 + 20) × 512 lands exactly on the cap; one sector more is 512 bytes
    // over it.
    PutLe32(&capped[0x50], 0xF0000000 / 512 - 20);
    EXPECT_EQ(GetDocSize(capped), 0xF0000000u);
    PutLe32(&capped[0x50], 0xF0000000 / 512 - 19);
    EXPECT_EQ(GetDocSize(capped), SIZE_UNKNOWN);
    Bytes cappedPpt = Compound({0x0F, 0x00, 0xE8, 0x03}, 10);
    // For ppt, five sectors below the cap already give an estimate over it.
    PutLe32(&cappedPpt[0x50], 0xF0000000 / 512 - 5);
    EXPECT_EQ(GetPptSize(cappedPpt), SIZE_UNKNOWN);
    // Sector numbers near 2^32 do not wrap.
    EXPECT_EQ(GetDocSize(Compound(word, 0xFFFFFFFF - 1, 0)), SIZE_REJECT);
}

// ASF header objects from offset 30: (identifier byte 0, size) each; the file properties object carries the
// file size at +40.
Bytes Asf(std::initializer_list<std::pair<bool, uint64_t>> objects) {
    // The object count goes at 24. Each object's size at +16 also moves the next one, and objects
    // without 48 bytes left are not written.
    Bytes b(1024, 0);
    PutLe32(&b[24], uint32_t(objects.size()));
    size_t at = 30;
    for (const auto& [properties, size] : objects) {
        if (at + 48 > b.size()) break;
        if (properties) {
            const uint8_t id[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
            std::memcpy(&b[at], id, 16);
            PutLe64(&b[at + 40], 123456);
        }
        PutLe64(&b[at + 16], size);
        at += size;
    }
    return b;
}

TEST(SizeFinders, AsfHeaderObjects) {
    // A first object of 100 bytes from 30 puts the properties object at 130, whose file size
    // 123456 is the answer; a size of 23 is refused.
    EXPECT_EQ(GetAsfSize(Asf({{false, 100}, {true, 104}})), 123456u);
    EXPECT_EQ(GetAsfSize(Asf({{false, 23}, {true, 104}})), SIZE_REJECT);
    EXPECT_EQ(GetAsfSize(Asf({{false, 1000}, {true, 104}})), SIZE_REJECT);  // ends beyond byte 1024
    EXPECT_EQ(GetAsfSize(Asf({{false, 100}})), SIZE_REJECT);                // no file properties object
    EXPECT_EQ(GetAsfSize(Asf({})), SIZE_REJECT);                            // no objects
}

TEST(SizeFinders, PstAndOthers) {
    auto pst = [](uint16_t version, uint64_t length) {
        // The signature, "SM" at 8, bytes 14 and 15 set, and the version at 10. Version 23 keeps a
        // 64-bit length at 0xB8; the others keep a 32-bit one at 0xA8.
        Bytes b = Header({{0, "!BDN"}, {8, "SM"}});
        b[14] = b[15] = 1;
        PutLe16(&b[10], version);
        if (version == 23)
            PutLe64(&b[0xB8], length);
        else
            PutLe32(&b[0xA8], uint32_t(length));
        return b;
    };
    EXPECT_EQ(GetPstSize(pst(14, 5000)), 5000u);
    // A length above the 0xF0000000 cap is unknown and one at the cap stands; version 16 is
    // refused.
    EXPECT_EQ(GetPstSize(pst(23, 0x1F0000000)), SIZE_UNKNOWN);
    EXPECT_EQ(GetPstSize(pst(23, 0xF0000000)), 0xF0000000u);
    EXPECT_EQ(GetPstSize(pst(16, 5000)), SIZE_REJECT);

    TypeScanContext ctx;
    InitTypeScanContext(ctx);
    Bytes pfx(1024, 0);
    // A DER sequence tag with the two-byte length 0x067F: the answer adds the tag, the 0x82 byte
    // and the two length bytes, 0x67F + 4.
    const uint8_t head[] = {0x30, 0x82, 0x06, 0x7F, 0x02, 0x01, 0x03, 0x30, 0x82, 0x06, 0x35,
                            0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    std::memcpy(pfx.data(), head, sizeof head);
    EXPECT_EQ(GetPfxSize(pfx, &ctx), 0x67Fu + 4);
    // As with the fixed guesses, no context means length unknown.
    EXPECT_EQ(GetPfxSize(pfx, nullptr), SIZE_UNKNOWN);
}

}  // namespace
