// Office 97-2003 text: LibreOffice's .doc, .xls and .ppt, and compound files built here for the version table,
// the directory, damaged allocation chains and the shared-string table's records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "app/office/compound_file.h"
#include "app/office/office_text.h"
#include "tests/office/office_builders.h"
#include "tests/support/fixtures.h"

namespace {

// Reads the named file from the office fixture folder whole, as raw bytes; only the first test
// checks the sizes before use.
std::vector<uint8_t> Fixture(const std::string& name) {
    return ReadWholeFile(FixtureSourcePath("office/" + name));
}

// Inflates a gzip fixture in 64 KiB reads until gzread returns 0 at the end or a negative value on
// error. A fixture that cannot be opened gives an empty vector, which the size assertion in the
// first test turns into a failure.
std::vector<uint8_t> GunzipFixture(const std::string& name) {
    std::vector<uint8_t> out;
    gzFile gz = gzopen(FixtureSourcePath("office/" + name).c_str(), "rb");
    if (!gz) return out;
    uint8_t buf[65536];
    for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    gzclose(gz);
    return out;
}

// Runs the OLE reader with the type code made from the extension and returns whatever text it
// wrote. The return code goes out only when result is given, so a test can check both the text and
// whether the file was accepted.
std::string OleText(const std::vector<uint8_t>& file, const char* extension, int* result = nullptr) {
    std::string text;
    const int r = ExtractOleDocumentText(file, MakeFileTypeCode(extension), &text);
    if (result) *result = r;
    return text;
}

// Writes each UTF-16 code unit through Append at a width of two bytes, the form in which the Word
// streams and wide Excel strings below hold their text.
std::vector<uint8_t> Utf16(std::u16string_view text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) Append(out, c, 2);
    return out;
}

// The UTF-16 name of directory entry i of a compound file with 512-byte sectors whose directory is one chain of
// consecutive sectors (as LibreOffice writes small files).
std::u16string EntryName(const std::vector<uint8_t>& file, uint32_t i) {
    // The header field at 0x30 is taken as the directory's first sector. The 512-byte header comes
    // before sector 0, so sector n starts at (n + 1) * 512, and entries are 128 bytes each. For
    // example, a directory starting at sector 1 puts entry 5 at 2 * 512 + 5 * 128 = 1664.
    const uint64_t at = (uint64_t(Le32(&file[0x30])) + 1) * 512 + i * 128;
    std::u16string name;
    // The length at 0x40 counts bytes, including a two-byte terminator, so the loop stops one unit
    // short of it. For "Workbook" the length is 18, c runs 0 to 14, and eight characters come out.
    for (uint32_t c = 0; c + 2 < Le16(&file[at + 0x40]); c += 2) name.push_back(char16_t(Le16(&file[at + c])));
    return name;
}

TEST(OfficeOle, LibreOfficeDocumentsGiveTheirText) {
    const auto doc = Fixture("lo.doc");
    const auto xls = Fixture("lo.xls");
    const auto ppt = GunzipFixture("lo.ppt.gz");
    // Each fixture must be longer than one 512-byte header, so a missing or empty file fails here
    // rather than as an odd reader result.
    ASSERT_GT(doc.size(), 512u);
    ASSERT_GT(xls.size(), 512u);
    ASSERT_GT(ppt.size(), 512u);
    // Neither stream is where a reader of the first directory entries and contiguous sectors would look:
    // LibreOffice puts WordDocument at the sixth entry, and both streams are small enough for the mini stream.
    EXPECT_EQ(EntryName(doc, 5), u"WordDocument");
    EXPECT_EQ(EntryName(xls, 1), u"Workbook");

    int result = -1;
    EXPECT_EQ(OleText(doc, "doc", &result),
              "Kavro fixture, first paragraph.\rSecond paragraph: café, naïve, Grüße, 5 €.\rThird paragraph ends the "
              "document.\r");
    EXPECT_EQ(result, 0);  // the Word reader's answer is always 0; the text is what counts
    EXPECT_EQ(OleText(xls, "xls", &result), "AlphaBeta caféGammaDelta Ωmega");
    EXPECT_EQ(result, 1);
    // The PowerPoint reader accepts the file with result 1 but yields no text, and the pps
    // extension takes the same path.
    EXPECT_EQ(OleText(ppt, "ppt", &result), "");
    EXPECT_EQ(result, 1);  // accepted without text
    EXPECT_EQ(OleText(ppt, "pps", &result), "");
    EXPECT_EQ(result, 1);

    // The extension picks the reader; other extensions and short files are refused.
    EXPECT_EQ(OleText(doc, "dot"), OleText(doc, "doc"));
    EXPECT_EQ(OleText(xls, "xla"), OleText(xls, "xls"));
    EXPECT_EQ(OleText(doc, "xls", &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(OleText(doc, "txt", &result), "");
    EXPECT_EQ(result, 0);
    // Cut to 511 bytes, one short of a full header, the otherwise valid file is refused with 0.
    EXPECT_EQ(OleText(std::vector<uint8_t>(ppt.begin(), ppt.begin() + 511), "ppt", &result), "");
    EXPECT_EQ(result, 0);
}

// A WordDocument stream: a FIB with the given version fields, and the text at 0x1000.
std::vector<uint8_t> WordStream(uint16_t nFib, uint16_t cbRgFcLcb, uint16_t cswNew, uint16_t nFibNew,
                                const std::vector<uint8_t>& text) {
    // The FIB is built in a zeroed 0x1000-byte block, so the text starts right at fcMin (0x1000)
    // and fcMac marks its end. For "Grüße" as UTF-16 that is 10 bytes, giving fcMac 0x100A. Offset
    // 0x20 holds csw (14) and 0x3E holds cslw (22), the fields the poke test breaks.
    std::vector<uint8_t> s(0x1000, 0);
    PutLe16(&s[0x00], 0xA5EC);
    PutLe16(&s[0x02], nFib);
    PutLe32(&s[0x18], 0x1000);
    PutLe32(&s[0x1C], uint32_t(0x1000 + text.size()));
    PutLe16(&s[0x20], 14);
    PutLe16(&s[0x3E], 22);
    // cbRgFcLcb counts 8-byte entries, so cswNew lands just past them at 0x9A + 8 * cbRgFcLcb.
    // With 0x5D that is 0x382, and nFibNew follows at 0x384. Even 0xB7 stays inside the block, at
    // 0x652.
    PutLe16(&s[0x98], cbRgFcLcb);
    PutLe16(&s[0x9A + 8 * cbRgFcLcb], cswNew);
    PutLe16(&s[0x9C + 8 * cbRgFcLcb], nFibNew);
    s.insert(s.end(), text.begin(), text.end());
    s.resize(s.size() + 700, 0x41);  // whatever follows the text is not read
    return s;
}

// A 600-byte zeroed 1Table stream comes before WordDocument. fillers goes to BuildCfb, and the
// directory test shows that it moves WordDocument to later entries.
std::vector<uint8_t> WordFile(std::vector<uint8_t> stream, uint32_t fillers = 0) {
    std::vector<CfbStream> streams = {{"1Table", std::vector<uint8_t>(600, 0)}, {"WordDocument", std::move(stream)}};
    return BuildCfb(streams, fillers);
}

TEST(OfficeOle, WordVersionsNeedTheirFcLcbCountAndCswNew) {
    struct Case {
        uint16_t nFib, cbRgFcLcb, cswNew, nFibNew;
        bool text;
        const char* why;
    };
    // A cswNew of 0 is the "without cswNew" form, where nFib alone must be one the reader knows.
    // Otherwise, each nFibNew is expected to come with the cbRgFcLcb and cswNew listed beside it,
    // and any mismatch yields no text.
    const Case cases[] = {
        {0x00C1, 0x5D, 0, 0, true, "Word 97 without cswNew"},
        {0x00C1, 0x5D, 2, 0x00C1, true, "Word 97 with cswNew"},
        {0x00C1, 0x6C, 2, 0x00D9, true, "Word 2000"},
        {0x00C1, 0x88, 2, 0x0101, true, "Word 2002"},
        {0x00C1, 0xA4, 2, 0x010C, true, "Word 2003"},
        {0x00C1, 0xB7, 5, 0x0112, true, "Word 2007"},
        {0x0101, 0x88, 0, 0, true, "nFib 257 without cswNew, as LibreOffice writes"},
        {0x00C1, 0xB7, 2, 0x0112, false, "nFibNew 274 needs cswNew 5"},
        {0x00C1, 0xA4, 5, 0x0112, false, "nFibNew 274 needs cbRgFcLcb 0xB7"},
        {0x0101, 0x5D, 0, 0, false, "nFib 257 needs cbRgFcLcb 0x88"},
        {0x00C0, 0x5D, 0, 0, false, "unknown nFib"},
        {0x00C1, 0x5D, 2, 0x0200, false, "unknown nFibNew"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OleText(WordFile(WordStream(c.nFib, c.cbRgFcLcb, c.cswNew, c.nFibNew, Utf16(u"Grüße"))), "doc"),
                  c.text ? "Grüße" : "")
            << c.why;
}

TEST(OfficeOle, WordFibFieldsAreChecked) {
    struct Poke {
        size_t offset;
        unsigned width;
        uint32_t value;
        const char* why;
    };
    // Each poke breaks one field of an otherwise valid Word 97 stream, and any single break must
    // leave no text.
    const Poke pokes[] = {
        {0x00, 2, 0xA5ED, "wIdent"},
        {0x20, 2, 13, "csw"},
        {0x3E, 2, 21, "cslw"},
        {0x18, 4, 0x1001 + 10, "fcMin past fcMac"},
        {0x1C, 4, 0x10000, "fcMac past the stream"},
        {0x98, 2, 0xFFFF, "cbRgFcLcb puts cswNew past the stream"},
    };
    for (const Poke& p : pokes) {
        auto stream = WordStream(0x00C1, 0x5D, 0, 0, Utf16(u"text"));
        // The value is written low byte first over the field's width, matching the little-endian
        // FIB fields.
        for (unsigned i = 0; i < p.width; ++i) stream[p.offset + i] = uint8_t(p.value >> (8 * i));
        EXPECT_EQ(OleText(WordFile(stream), "doc"), "") << p.why;
    }
}

TEST(OfficeOle, WordTextRangeIsReadBlockByBlockAsUtf16OrAscii) {
    std::u16string wide;
    // 700 wide characters make 1400 bytes, with é at every fiftieth position so that non-ASCII
    // units fall all through the range. The 1300-byte ASCII text is a second run of similar length
    // read as 8-bit.
    for (int i = 0; i < 700; ++i) wide.push_back(i % 50 == 49 ? u'é' : char16_t('a' + i % 26));
    std::string ascii;
    for (int i = 0; i < 1300; ++i) ascii.push_back(char('A' + i % 26));
    // The expected UTF-8 is built by hand: é becomes its two-byte form and every other unit is
    // plain ASCII.
    const std::string wideUtf8 = [&] {
        std::string s;
        for (char16_t c : wide) s += c == u'é' ? "é" : std::string(1, char(c));
        return s;
    }();
    EXPECT_EQ(OleText(WordFile(WordStream(0xC1, 0x5D, 0, 0, Utf16(wide))), "doc"), wideUtf8);
    EXPECT_EQ(OleText(WordFile(WordStream(0xC1, 0x5D, 0, 0, std::vector<uint8_t>(ascii.begin(), ascii.end()))), "doc"),
              ascii);
}

// Not only the first entries after the root: any entry under the root will do (the fifth, the thirteenth), in a
// directory of several sectors too.
TEST(OfficeOle, WordDocumentAnywhereInTheDirectory) {
    // With four 128-byte entries to a 512-byte sector, the thirteenth entry sits in the
    // directory's fourth sector, so the directory's own chain has to be followed.
    for (uint32_t fillers : {0u, 2u, 10u})  // WordDocument the third, fifth, thirteenth entry
        EXPECT_EQ(OleText(WordFile(WordStream(0xC1, 0x5D, 0, 0, Utf16(u"found")), fillers), "doc"), "found") << fillers;
}

TEST(OfficeOle, DamagedAllocationChainsEndTheReading) {
    struct Case {
        const char* why;
        void (*damage)(std::vector<uint8_t>& file, const std::vector<CfbStream>& streams);
    };
    // The FAT is taken to begin at the file's second 512-byte block, so the next-link of sector n
    // is the 4-byte value at 512 + 4n.
    const auto fat = [](std::vector<uint8_t>& f, uint32_t sector, uint32_t next) {
        PutLe32(&f[512 + 4 * sector], next);
    };
    // A static copy lets the captureless case lambdas, which convert to plain function pointers,
    // still reach the helper.
    static decltype(fat) setFat = fat;
    // s[1] is WordDocument, and its entry is the third in the directory (root, 1Table,
    // WordDocument), at 1024 + 2 * 128. Within an entry, 0x74 holds the start sector and 0x78 the
    // size. Each case breaks one link, field or header value, and the reader must give up rather
    // than loop or read out of bounds.
    const Case cases[] = {
        {"stream chain loops back to its start",
         [](auto& f, auto& s) { setFat(f, s[1].firstSector + 3, s[1].firstSector); }},
        {"stream chain points at itself", [](auto& f, auto& s) { setFat(f, s[1].firstSector, s[1].firstSector); }},
        {"stream chain ends early", [](auto& f, auto& s) { setFat(f, s[1].firstSector + 2, 0xFFFFFFFE); }},
        {"stream chain leaves the file", [](auto& f, auto& s) { setFat(f, s[1].firstSector + 2, 0x7FFFFFFF); }},
        {"stream starts past the file", [](auto& f, auto&) { PutLe32(&f[1024 + 2 * 128 + 0x74], 0xFFFFFFF0); }},
        {"stream larger than the file", [](auto& f, auto&) { PutLe32(&f[1024 + 2 * 128 + 0x78], 0xFFFFFFF0); }},
        {"directory chain loops", [](auto& f, auto&) { setFat(f, 1, 1); }},
        {"directory starts past the file", [](auto& f, auto&) { PutLe32(&f[0x30], 0xFFFFFFFA); }},
        {"FAT sector past the file", [](auto& f, auto&) { PutLe32(&f[0x4C], 0x00FFFFFF); }},
        {"more FAT sectors than the file has", [](auto& f, auto&) { PutLe32(&f[0x2C], 0x40000000); }},
        {"FAT sectors listed as free", [](auto& f, auto&) { PutLe32(&f[0x2C], 12); }},
        {"sector shift", [](auto& f, auto&) { PutLe16(&f[0x1E], 30); }},
        {"4096-byte sectors in a file shorter than one",
         [](auto& f, auto&) { PutLe16(&f[0x1A], 4), PutLe16(&f[0x1E], 12), f.resize(3000); }},
        {"root entry type", [](auto& f, auto&) { f[1024 + 0x42] = 1; }},
        {"signature", [](auto& f, auto&) { f[0] = 0; }},
    };
    for (const Case& c : cases) {
        std::vector<CfbStream> streams = {{"1Table", std::vector<uint8_t>(600, 0)},
                                          {"WordDocument", WordStream(0xC1, 0x5D, 0, 0, Utf16(u"text"))}};
        auto file = BuildCfb(streams);
        // The undamaged file must read first, so an empty result after the damage is caused by the
        // damage alone.
        ASSERT_EQ(OleText(file, "doc"), "text") << c.why;
        c.damage(file, streams);
        EXPECT_EQ(OleText(file, "doc"), "") << c.why;
    }
}

// Workbook records.
void Record(std::vector<uint8_t>& s, uint16_t type, const std::vector<uint8_t>& data) {
    // A workbook record is a 2-byte type, a 2-byte data length and the data.
    Append(s, type, 2);
    Append(s, data.size(), 2);
    s.insert(s.end(), data.begin(), data.end());
}
std::vector<uint8_t> Bof() {
    // BOF data is a version field of 0x0600 and a type of 0x0005, padded to 16 bytes.
    std::vector<uint8_t> d;
    Append(d, 0x0600, 2);
    Append(d, 0x0005, 2);
    d.resize(16, 0);
    return d;
}
std::vector<uint8_t> String8(std::string_view latin1, uint8_t extraFlags = 0) {
    std::vector<uint8_t> d;
    // Each string has a 2-byte character count, then a flags byte, then the characters. With flags
    // 0 the characters are one byte each.
    Append(d, latin1.size(), 2);
    d.push_back(extraFlags);
    d.insert(d.end(), latin1.begin(), latin1.end());
    return d;
}
std::vector<uint8_t> String16(std::u16string_view text) {
    std::vector<uint8_t> d;
    Append(d, text.size(), 2);
    // Flag bit 0x01 marks the characters as UTF-16 units.
    d.push_back(0x01);
    const auto units = Utf16(text);
    d.insert(d.end(), units.begin(), units.end());
    return d;
}
std::vector<uint8_t> SstHeader(uint32_t unique) {
    std::vector<uint8_t> d;
    // The count is written twice, as both the total and the unique number of strings.
    Append(d, unique, 4);
    Append(d, unique, 4);
    return d;
}
void Add(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}
std::vector<uint8_t> ExcelFile(const std::vector<uint8_t>& workbook) {
    std::vector<CfbStream> streams = {{"Workbook", workbook}};
    return BuildCfb(streams, 2);
}

TEST(OfficeOle, SharedStringsOfEveryFormReachedThroughRecordsOfAnyLength) {
    std::vector<uint8_t> sst = SstHeader(5);
    Add(sst, String8("Alpha"));
    Add(sst, String16(u"Ωmega"));
    Add(sst, String8("caf\xE9"));                                        // 8-bit strings are Latin-1
    // Flag 0x08 puts a 2-byte run count after the flags and 4 bytes per run after the text. The
    // reader must skip these 8 bytes of 0xEE to reach the next string.
    std::vector<uint8_t> rich = {4, 0, 0x08, 2, 0, 'R', 'i', 'c', 'h'};  // two formatting runs
    rich.resize(rich.size() + 8, 0xEE);
    Add(sst, rich);
    // Flag 0x04 puts a 4-byte length after the flags, and that many bytes follow the text to be
    // skipped.
    std::vector<uint8_t> ext = {3, 0, 0x04, 6, 0, 0, 0, 'E', 'x', 't'};  // six bytes of extension data
    ext.resize(ext.size() + 6, 0xEE);
    Add(sst, ext);

    // As the case names show, 0x0809 is BOF, 0x00FC the shared-string table, 0x003C its
    // continuation and 0x000A EOF. Other types are passed over.
    std::vector<uint8_t> book;
    Record(book, 0x0809, Bof());
    Record(book, 0x0042, {});
    // A 3000-byte record before the table shows that records are stepped over by their declared
    // length, however large.
    Record(book, 0x0031, std::vector<uint8_t>(3000, 0x0A));
    Record(book, 0x00FC, sst);
    Record(book, 0x000A, {});
    int result = 0;
    EXPECT_EQ(OleText(ExcelFile(book), "xls", &result), "AlphaΩmegacaféRichExt");
    EXPECT_EQ(result, 1);
}

TEST(OfficeOle, SharedStringsGoOnInContinueRecords) {
    std::vector<uint8_t> sst = SstHeader(3);
    Add(sst, String8("First"));
    Add(sst, {5, 0, 0x00, 'S', 'p', 'l'});  // "Split": three 8-bit characters here...
    std::vector<uint8_t> more = {0x01};     // ...the other two as UTF-16 in the next record
    Add(more, Utf16(u"it"));
    // Once "Split" is complete, the next string starts with its own full header, inside the same
    // continuation record.
    Add(more, String8("Next"));
    std::vector<uint8_t> book;
    Record(book, 0x0809, Bof());
    Record(book, 0x00FC, sst);
    Record(book, 0x003C, more);
    Record(book, 0x000A, {});
    EXPECT_EQ(OleText(ExcelFile(book), "xls"), "FirstSplitNext");
}

TEST(OfficeOle, SharedStringsMustFitTheirRecords) {
    std::vector<uint8_t> sst = SstHeader(3);
    Add(sst, String8("kept"));
    Add(sst, {0xFF, 0x7F, 0x01, 'x', 0});  // 32767 UTF-16 characters declared, one there
    // After a string overruns its record, the table stops: "never" is not read, but the workbook
    // is still accepted.
    Add(sst, String8("never"));
    std::vector<uint8_t> book;
    Record(book, 0x0809, Bof());
    Record(book, 0x00FC, sst);
    int result = 0;
    EXPECT_EQ(OleText(ExcelFile(book), "xls", &result), "kept");
    EXPECT_EQ(result, 1);

    // A count of strings larger than the table holds ends with the data.
    sst = SstHeader(0xFFFFFFFF);
    Add(sst, String8("only"));
    book.clear();
    Record(book, 0x0809, Bof());
    Record(book, 0x00FC, sst);
    EXPECT_EQ(OleText(ExcelFile(book), "xls"), "only");
}

TEST(OfficeOle, WorkbooksWithoutATableGiveNoText) {
    std::vector<uint8_t> sst = SstHeader(1);
    Add(sst, String8("hidden"));
    struct Case {
        const char* why;
        std::vector<uint8_t> book;
    };
    std::vector<Case> cases(3);
    cases[0].why = "EOF before the table";
    Record(cases[0].book, 0x0809, Bof());
    Record(cases[0].book, 0x000A, {});
    Record(cases[0].book, 0x00FC, sst);
    cases[1].why = "no BOF first";
    Record(cases[1].book, 0x0042, {});
    Record(cases[1].book, 0x00FC, sst);
    cases[2].why = "stream ends before a table";
    Record(cases[2].book, 0x0809, Bof());
    Record(cases[2].book, 0x0042, std::vector<uint8_t>(100, 0));
    // Cutting 50 bytes leaves the last record declaring 100 bytes with only 50 present, so the
    // stream ends inside it.
    cases[2].book.resize(cases[2].book.size() - 50);
    for (const Case& c : cases) {
        // result starts at 1 so that each case shows the reader setting it to 0.
        int result = 1;
        EXPECT_EQ(OleText(ExcelFile(c.book), "xls", &result), "") << c.why;
        EXPECT_EQ(result, 0) << c.why;
    }
}

TEST(OfficeOle, TruncatedDocumentsEndCleanly) {
    for (const char* name : {"lo.doc", "lo.xls"}) {
        const auto file = Fixture(name);
        const char* ext = std::string(name) == "lo.doc" ? "doc" : "xls";
        // Every 97th prefix is tried, from the empty one upward, and only that the reader returns
        // is checked.
        for (size_t cut = 0; cut < file.size(); cut += 97) {
            const std::vector<uint8_t> part(file.begin(), file.begin() + cut);
            OleText(part, ext);  // only that it ends
        }
    }
}

}  // namespace
