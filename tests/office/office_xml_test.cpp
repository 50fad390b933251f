// Office Open XML text: real documents from LibreOffice, python-docx and Python's zipfile, and hand-built
// containers for the damaged and crafted cases.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "app/office/office_text.h"
#include "tests/office/office_builders.h"
#include "tests/support/fixtures.h"

namespace {

std::vector<uint8_t> Fixture(const std::string& name) {
    return ReadWholeFile(FixtureSourcePath("office/" + name));
}

// Returns the extracted text. When asked, it also passes out the count of parts the extractor
// read.
std::string XmlText(const std::vector<uint8_t>& file, uint32_t* parts = nullptr) {
    std::string text;
    const uint32_t n = ExtractOfficeXmlText(file, &text);
    if (parts) *parts = n;
    return text;
}

std::string Slide(const std::string& text) {
    // The newlines and indentation between elements are white space that adds nothing, so only the
    // text inside a:t comes out.
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld>\n  <p:spTree>\n    <a:t>" + text +
           "</a:t>\n  </p:spTree>\n</p:cSld></p:sld>";
}

TEST(OfficeXml, RealDocumentsGiveTheirTextInOrder) {
    struct Case {
        const char* file;
        uint32_t parts;
        const char* text;
    };
    const Case cases[] = {
        {"lo.docx", 1,
         "Kavro fixture, first paragraph.Second paragraph: café, naïve, Grüße, 5 €.Third paragraph ends the "
         "document."},
        {"lo.xlsx", 1, "AlphaBeta caféGammaDelta Ωmega"},
        {"lo.pptx", 3, "First slide titleSecond slide titleThird slide title"},
        {"pydocx.docx", 1, "python-docx wrote this paragraph.And this one, with ß and ø."},
        {"zipfile.xlsx", 1, "zipfile one two three & ü"},
    };
    for (const Case& c : cases) {
        const auto file = Fixture(c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        uint32_t parts = 0;
        EXPECT_EQ(XmlText(file, &parts), c.text) << c.file;
        EXPECT_EQ(parts, c.parts) << c.file;
    }
}

TEST(OfficeXml, LibreOfficeLocalHeadersCarryNoSizesSoTheDirectoryGivesThem) {
    const auto file = Fixture("lo.docx");
    ASSERT_GT(file.size(), 30u);
    // Flag bit 0x08 in the local header's general-purpose field marks a data descriptor.
    EXPECT_EQ(Le16(&file[6]) & 0x08, 0x08);  // a data descriptor follows the data
    EXPECT_EQ(Le32(&file[18]), 0u);          // compressed size
    EXPECT_EQ(Le32(&file[22]), 0u);          // uncompressed size

    FileTypeCode kind = FILE_TYPE_UNKNOWN;
    uint64_t position = 0, length = 0;
    // The call returns the output capacity for the first text part and gives its type, its data's
    // position and its compressed length.
    const uint64_t capacity = FindOfficeXmlPart(file, &kind, &position, &length);
    EXPECT_EQ(kind, MakeFileTypeCode("docx"));
    EXPECT_EQ(length, 585u);                            // word/document.xml as unzip -v lists it
    // The capacity is the uncompressed size plus 12% of the compressed size plus 12. Here that is
    // 1752 + 70 + 12 = 1834, because 585 * 12 / 100 truncates to 70.
    EXPECT_EQ(capacity, 1752u + 585u * 12 / 100 + 12);  // its 1752 bytes with room to spare
    std::string text;
    EXPECT_EQ(ExtractXmlPartText(std::span(file).subspan(position, length), capacity, &text), 1);
    EXPECT_EQ(text.substr(0, 15), "Kavro fixture, ");
}

TEST(OfficeXml, SlidePartsComeInContainerOrderWithoutTheirRelationships) {
    std::vector<ZipEntry> entries = {
        Deflated("ppt/slides/slide1.xml", Slide("one"), true),
        Deflated("ppt/slides/_rels/slide1.xml.rels", "<Relationships>rels</Relationships>", true),
        Deflated("ppt/slideLayouts/slideLayout1.xml", Slide("layout")),
        Deflated("ppt/slides/slide2.xml", Slide("two")),
    };
    auto zip = BuildZip(entries);
    // The rels part and the slide layout are skipped; only the slide parts give text.
    EXPECT_EQ(XmlText(zip), "onetwo");

    // A directory that lists the entries in another order than the container holds them changes nothing.
    EXPECT_EQ(XmlText(BuildZip(entries, true, true)), "onetwo");
}

// A part whose compressed size is 0 (an empty entry, or local-header sizes of 0 before a data descriptor) does
// not end the search.
TEST(OfficeXml, APartWhoseCompressedSizeIsZeroIsPassedOver) {
    // A default ZipEntry carries no data, so its compressed size is 0.
    ZipEntry empty;
    empty.name = "ppt/slides/slide1.xml";
    std::vector<ZipEntry> entries = {empty, Deflated("ppt/slides/slide2.xml", Slide("second"))};
    EXPECT_EQ(XmlText(BuildZip(entries)), "second");
}

TEST(OfficeXml, APartThatIsNotWellFormedStopsTheLoopKeepingTheTextBefore) {
    // Besides broken markup, entity references are refused, whether undefined or declared in a
    // DTD, as is a second root element.
    const char* bad[] = {"<p:sld><a:t>unclosed</p:sld>", "plain text, not XML", "<a>&undefined;</a>",
                         "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "<a>one</a><b>two roots</b>"};
    for (const char* part : bad) {
        std::vector<ZipEntry> entries = {Deflated("ppt/slides/slide1.xml", Slide("kept")),
                                         Deflated("ppt/slides/slide2.xml", part),
                                         Deflated("ppt/slides/slide3.xml", Slide("never read"))};
        uint32_t parts = 0;
        EXPECT_EQ(XmlText(BuildZip(entries), &parts), "kept") << part;
        EXPECT_EQ(parts, 1u) << part;
    }
}

TEST(OfficeXml, WhiteSpaceAloneAddsNothingUnlessPreserved) {
    const char* xml =
        "<w:document xmlns:w=\"w\">\n  <w:p>\n    <w:r><w:t>Hello</w:t></w:r>\n"
        "    <w:r><w:t xml:space=\"preserve\"> </w:t></w:r>\n    <w:r><w:t>world</w:t></w:r>\n"
        "    <w:r><w:t><![CDATA[ & more]]></w:t></w:r>\n  </w:p>\n</w:document>";
    std::vector<ZipEntry> entries = {Deflated("word/document.xml", xml)};
    // The preserved single space is the only space between Hello and world. The CDATA text is
    // taken as written, so its leading space comes through.
    EXPECT_EQ(XmlText(BuildZip(entries)), "Hello world & more");
}

TEST(OfficeXml, DeclaredSizesBoundTheOutputWhateverTheyClaim) {
    // A small part declaring 3.75 GiB: its buffer is bounded by what its compressed bytes can inflate to.
    std::vector<ZipEntry> entries = {Deflated("word/document.xml", "<t>small</t>")};
    entries[0].uncompressedSize = 0xF0000000;
    auto zip = BuildZip(entries);
    FileTypeCode kind;
    uint64_t position = 0, length = 0;
    const uint64_t capacity = FindOfficeXmlPart(zip, &kind, &position, &length);
    // The capacity stays within a fixed multiple of the compressed length rather than following
    // the declared 0xF0000000.
    EXPECT_LE(capacity, length * 1032 + 1024);
    EXPECT_EQ(XmlText(zip), "small");

    // A large part declaring as much is held to the cap.
    std::string big = "<t>";
    uint32_t seed = 1;
    // Pseudo-random letters compress poorly, so the compressed part is large enough for its bound
    // to exceed the cap, and the cap takes over.
    for (int i = 0; i < 120000; ++i) big.push_back(char('a' + (seed = seed * 1103515245 + 12345) % 26));
    big += "</t>";
    entries = {Deflated("word/document.xml", big)};
    entries[0].uncompressedSize = 0xF0000000;
    zip = BuildZip(entries);
    position = 0;
    EXPECT_EQ(FindOfficeXmlPart(zip, &kind, &position, &length), OFFICE_PART_OUTPUT_CAP);
    // All 120000 letters still come out, so the cap leaves room for them.
    EXPECT_EQ(XmlText(zip).size(), 120000u);

    // A part that inflates to more than it declares fails; the text is left as it was.
    entries = {Deflated("word/document.xml", "<t>" + std::string(5000, 'a') + "</t>")};
    // 5000 'a' deflate to far fewer bytes, so declaring the compressed size plus 1 leaves too
    // little room. The inflate fails, and no part is counted.
    entries[0].uncompressedSize = entries[0].compressedSize + 1;
    zip = BuildZip(entries);
    uint32_t parts = 1;
    EXPECT_EQ(XmlText(zip, &parts), "");
    EXPECT_EQ(parts, 0u);
}

TEST(OfficeXml, DamagedContainersGiveNoPart) {
    const auto good = [] { return std::vector<ZipEntry>{Deflated("word/document.xml", "<t>text</t>")}; };
    struct Case {
        const char* why;
        void (*damage)(std::vector<ZipEntry>&, std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"local offset wraps past 4 GiB",
         [](auto& e, auto& z) { e[0].localOffset = 0xFFFFFFF0, z = BuildZip(e, false); }},
        {"local offset past the end", [](auto& e, auto& z) { e[0].localOffset = z.size(), z = BuildZip(e, false); }},
        {"compressed size past the end", [](auto& e, auto& z) { e[0].compressedSize = 0x7FFFFFF0, z = BuildZip(e); }},
        {"uncompressed size below the compressed size",
         [](auto& e, auto& z) { e[0].uncompressedSize = 1, z = BuildZip(e); }},
        {"directory offset wraps", [](auto&, auto& z) { PutLe32(&z[z.size() - 6], 0xFFFFFF00); }},
        {"directory size past its end record", [](auto&, auto& z) { PutLe32(&z[z.size() - 10], 0x10000); }},
        {"local name length past the end", [](auto&, auto& z) { PutLe16(&z[26], 0xFFFF); }},
        {"local signature wrong", [](auto&, auto& z) { z[0] = 'Q'; }},
        {"end record missing", [](auto&, auto& z) { z[z.size() - 22] = 'Q'; }},
        {"directory entry signature wrong", [](auto&, auto& z) { z[Le32(&z[z.size() - 6])] = 'Q'; }},
    };
    for (const Case& c : cases) {
        auto entries = good();
        auto zip = BuildZip(entries);
        c.damage(entries, zip);
        FileTypeCode kind;
        // length starts at 7 so the check shows that a failed search resets it to 0.
        uint64_t position = 0, length = 7;
        EXPECT_EQ(FindOfficeXmlPart(zip, &kind, &position, &length), OFFICE_PART_NONE) << c.why;
        EXPECT_EQ(length, 0u) << c.why;
        EXPECT_EQ(XmlText(zip), "") << c.why;
    }
}

TEST(OfficeXml, TruncatedOrTinyFilesGiveNothingAndTrailingBytesDoNotMatter) {
    const auto file = Fixture("lo.docx");
    // Every prefix is tried, up to one byte short of the whole file; ASSERT stops at the first
    // that gives text.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        const std::vector<uint8_t> part(file.begin(), file.begin() + cut);
        ASSERT_EQ(XmlText(part), "") << cut;
    }
    // A recovered file may run on past its container's end.
    auto longer = file;
    // The appended bytes lie past the end record, and the container is still found.
    longer.resize(file.size() + 3000, 0x5A);
    EXPECT_EQ(XmlText(longer).substr(0, 5), "Kavro");
}

TEST(OfficeXml, ManyPartsComeOutOnceEachInOrder) {
    std::vector<ZipEntry> entries;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(100000 + i);
        entries.push_back(Deflated("ppt/slides/slide" + id + ".xml", "<a>" + id + std::string(30, ' ') + "</a>", false,
                                   9));  // a small window: many deflate states are made
        // The spaces share a text node with the digits, so they are kept, unlike white space
        // alone.
        expected += id + std::string(30, ' ');
    }
    uint32_t parts = 0;
    EXPECT_EQ(XmlText(BuildZip(entries), &parts), expected);
    EXPECT_EQ(parts, 2000u);
}

TEST(OfficeXml, InflateRawSucceedsOnlyAtTheStreamsEnd) {
    const std::string text(3000, 'k');
    const auto whole = DeflateRaw(text);
    const auto narrow = DeflateRaw(text, 9);  // written with the smallest window
    struct Case {
        const char* why;
        std::vector<uint8_t> source;
        uint64_t capacity;
        int result;
    };
    const Case cases[] = {
        {"whole", whole, 4000, Z_OK},
        {"smallest window", narrow, 4000, Z_OK},
        {"exact room", whole, 3000, Z_OK},
        {"no room", whole, 2999, Z_BUF_ERROR},
        {"truncated", std::vector<uint8_t>(whole.begin(), whole.end() - 2), 4000, Z_DATA_ERROR},
        {"empty", {}, 4000, Z_DATA_ERROR},
        {"garbage", std::vector<uint8_t>(64, 0xFF), 4000, Z_DATA_ERROR},
    };
    for (const Case& c : cases) {
        // The buffer has one byte beyond the capacity. On the way in, length is the room offered;
        // on Z_OK it holds the bytes written.
        std::vector<uint8_t> out(c.capacity + 1);
        uint64_t length = c.capacity;
        EXPECT_EQ(InflateRaw(c.source, out.data(), &length), c.result) << c.why;
        if (c.result == Z_OK) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + length), text) << c.why;
        }
    }
}

}  // namespace
