/*
 * Checks how file type codes are packed from short strings and read back as text, how
 * GetLowerExtension turns file names into codes, and how codes map to categories, group prefixes
 * and text-likeness. Every expected code is built through C, that is MakeFileTypeCode, so the
 * tables compare against codes made the way the library makes them.
 */
#include "deepscan/file_types.h"

#include <gtest/gtest.h>

#include "engine/conversions.h"

namespace {

// constexpr so codes can be made in constant expressions; it only shortens the MakeFileTypeCode
// calls in the tables below.
constexpr FileTypeCode C(const char* text) {
    return MakeFileTypeCode(text);
}

TEST(FileTypeCode, PacksTheFirstCharacterLowest) {
    // Each character takes one byte, the first in the lowest, so three letters fill the three low
    // bytes and eight letters fill all 64 bits.
    EXPECT_EQ(C("jpg"), 0x67706Au);
    EXPECT_EQ(C("docx"), 0x78636F64u);
    EXPECT_EQ(C("movie"), 0x6569766F6Du);
    EXPECT_EQ(C("manifest"), 0x74736566696E616Du);
    EXPECT_EQ(FILE_TYPE_NGA, 0x61476Eu);
    // FileTypeCodeText undoes the packing for eight letters and for a digit alike, and gives an
    // empty string for the unknown code.
    EXPECT_EQ(FileTypeCodeText(C("manifest")), "manifest");
    EXPECT_EQ(FileTypeCodeText(C("7z")), "7z");
    EXPECT_EQ(FileTypeCodeText(FILE_TYPE_UNKNOWN), "");
}

// Names through GetLowerExtension to the category; the codes made from names never hold a capital letter.
TEST(FileTypeCode, NamesGiveCodesAndCategories) {
    struct Case {
        const char* name;
        FileTypeCode code;
        FileCategory category;
    };
    // Only the text after the last '.' counts, and it is lowered, so "Report.PDF" and "FILE.JPG"
    // give the same codes as lower-case names. A name with no '.', or ending in its only '.', has
    // no code. A seven-letter extension is refused while five letters are kept.
    const Case CASES[] = {
        {"Report.PDF", C("pdf"), CATEGORY_PDF},
        {".txt", C("txt"), CATEGORY_TEXT},
        {"archive.tar.gz", C("gz"), CATEGORY_OTHER},           // gz and tar are not archives
        {"a.b.", C("b."), CATEGORY_OTHER},                     // the last '.' may not be the last character
        {"photo.jpegxyz", FILE_TYPE_UNKNOWN, CATEGORY_OTHER},  // seven letters
        {"clip.movie", C("movie"), CATEGORY_VIDEO},
        {"FILE.JPG", C("jpg"), CATEGORY_PICTURE},
        {"photo.jpg.bak", C("bak"), CATEGORY_TEXT},
        {"noextension", FILE_TYPE_UNKNOWN, CATEGORY_OTHER},
        {"x", FILE_TYPE_UNKNOWN, CATEGORY_OTHER},
        {"trailing.", FILE_TYPE_UNKNOWN, CATEGORY_OTHER},
        {"nga.nGa", C("nga"), CATEGORY_OTHER},
    };
    for (const Case& c : CASES) {
        FileRecord record;
        record.name = c.name;
        // The name is streamed into every failure, since all cases share one loop.
        EXPECT_EQ(GetLowerExtension(record.name), c.code) << c.name;
        EXPECT_EQ(GetFileNameCategory(record), c.category) << c.name;
    }
    // Lowering "X.NGA" does not land on FILE_TYPE_NGA, so this upper-case name cannot reach that
    // constant.
    FileRecord upper;
    upper.name = "X.NGA";
    EXPECT_NE(GetLowerExtension(upper.name), FILE_TYPE_NGA);
}

TEST(FileCategory, GroupPrefixesAndTextLikeTypes) {
    struct Case {
        const char* code;
        FileCategory category;
        const char* prefix;  // null: no group prefix
        bool textLike;
    };
    // Category and text-likeness are separate: svg and dxf are pictures yet text-like, while
    // class, chm, hlp, msi and ink count as text but are not text-like. Audio and video share one
    // prefix, and the PDF, text and other categories get none.
    const Case CASES[] = {
        {"jpg", CATEGORY_PICTURE, "Photos,pictures,images ", false},
        {"jpeg", CATEGORY_PICTURE, "Photos,pictures,images ", false},
        {"svg", CATEGORY_PICTURE, "Photos,pictures,images ", true},
        {"dxf", CATEGORY_PICTURE, "Photos,pictures,images ", true},
        {"pptx", CATEGORY_OFFICE_XML, "Office2007 or later ", false},
        {"ppt", CATEGORY_OFFICE_OLE, "Office97-2003 ", false},
        {"pps", CATEGORY_OFFICE_OLE, "Office97-2003 ", false},
        {"zip", CATEGORY_ARCHIVE, "Archive Compressed file ", false},
        {"7z", CATEGORY_ARCHIVE, "Archive Compressed file ", false},
        {"nef", CATEGORY_CAMERA_RAW, "Digital Camera RAW format photos ", false},
        {"movie", CATEGORY_VIDEO, "Video&Audio ", false},
        {"m2ts", CATEGORY_VIDEO, "Video&Audio ", false},
        {"flac", CATEGORY_AUDIO, "Video&Audio ", false},
        {"acf", CATEGORY_AUDIO, "Video&Audio ", true},
        {"pst", CATEGORY_MAIL, "MS Outlook Email File ", false},
        {"pdf", CATEGORY_PDF, nullptr, false},
        {"txt", CATEGORY_TEXT, nullptr, true},
        {"class", CATEGORY_TEXT, nullptr, false},
        {"chm", CATEGORY_TEXT, nullptr, false},
        {"hlp", CATEGORY_TEXT, nullptr, false},
        {"msi", CATEGORY_TEXT, nullptr, false},
        {"ink", CATEGORY_TEXT, nullptr, false},
        {"c", CATEGORY_TEXT, nullptr, true},
        {"html", CATEGORY_TEXT, nullptr, true},
        {"lnk", CATEGORY_OTHER, nullptr, false},
        {"aspxyz", CATEGORY_OTHER, nullptr, false},
        {"bas", CATEGORY_OTHER, nullptr, true},
        {"url", CATEGORY_OTHER, nullptr, true},
        {"sql", CATEGORY_OTHER, nullptr, true},
        {"ver", CATEGORY_OTHER, nullptr, true},
        {"nGa", CATEGORY_OTHER, nullptr, false},
        {"tar", CATEGORY_OTHER, nullptr, false},
    };
    for (const Case& c : CASES) {
        const FileTypeCode code = C(c.code);
        EXPECT_EQ(GetFileTypeCategory(code), c.category) << c.code;
        // Starting from "untouched" shows whether GetFileTypeGroup wrote the prefix at all;
        // categories without a group leave it as it was.
        std::string prefix = "untouched";
        EXPECT_EQ(GetFileTypeGroup(code, &prefix), c.category) << c.code;
        EXPECT_EQ(prefix, c.prefix ? c.prefix : "untouched") << c.code;
        EXPECT_EQ(IsTextLikeType(code), c.textLike) << c.code;
    }

    std::string prefix;
    // The unknown code leaves an empty prefix empty and falls in the other category.
    EXPECT_EQ(GetFileTypeGroup(FILE_TYPE_UNKNOWN, &prefix), CATEGORY_OTHER);
    EXPECT_TRUE(prefix.empty());
    EXPECT_FALSE(IsTextLikeType(FILE_TYPE_UNKNOWN));
    // The look-up is exact on all 64 bits: a code with a stray high byte is another code.
    EXPECT_EQ(GetFileTypeCategory(C("jpg") | (uint64_t(1) << 56)), CATEGORY_OTHER);
}

}  // namespace
