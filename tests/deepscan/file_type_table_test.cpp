/*
 * Tests the global file-type table against a hand-written copy of its expected rows. It checks
 * that each row has the right index, description and start flag, that each listed extension's code
 * maps back to its own row, and that unlisted codes map to row 0. It also checks that writing a
 * row's atomic checked flag changes what IsFileTypeChecked reports for codes in that row. The last
 * test writes to the shared g_fileTypeTable and sets the three flags it changed back to their
 * start values before it returns.
 */
#include "deepscan/file_type_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The table as the file-type dialog shows it: description, checked at start, extensions counted under the row.
struct Row {
    const char* description;
    int checked;
    // Extensions are separated by spaces. An empty string means no extension is expected to map to
    // the row, as in rows 0 and 22.
    const char* extensions;
};
// Rows are compared with g_fileTypeTable by position, so this order must match the table's
// indices.
const Row ROWS[FILE_TYPE_ROW_COUNT] = {
    {"Other file types!", 1, ""},
    {"Microsoft Office2007 Word Document!", 1, "docm docx dotm dotx"},
    {"Microsoft Office97-2003 Excel!", 1, "xla xls"},
    {"Microsoft Office 2007 Excel!", 1, "xlam xlsb xlsm xlsx xltx"},
    {"Microsoft Office97-2003 PPT!", 1, "pps ppt"},
    {"Microsoft Office2007 PPT!", 1, "potm potx ppam ppsm ppsx pptm pptx"},
    {"zip archive !", 1, "zip"},
    {"7z zip archive!", 1, "7z"},
    {"Rar archive!", 1, "rar"},
    {"Microsoft Office97-2003 Word!", 1, "doc dot"},
    {"MP4 video!", 1, "m4a mov mp4"},
    {"MP3 audio!", 1, "mp3"},
    {"3GP video!", 1, "3g2 3gp ggz"},
    {"RM/RMVB video!", 1, "ra rm rmvb"},
    {"WMV video!", 1, "asf wmv"},
    {"MKV video!", 1, "mkv"},
    {"WMA video!", 1, "wma"},
    {"Audio Interchange File Format!", 1, "aif aifc aiff"},
    {"ACM audio!", 1, "acm"},
    {"FLAC audio!", 1, "flac"},
    {"MIDI Musical Instrument Digital Interface!", 1, "mid midi"},
    {"Blu-ray MPEG-2!", 1, "m2ts mts"},
    {"PST Raw picture", 1, ""},
    {"Canon Raw picture!", 1, "cr2 crw"},
    {"DNG Raw picture!", 1, "dng"},
    {"PEF raw picture!", 1, "pef"},
    {"NEF raw picture!", 1, "nef"},
    {"DCR raw picture!", 1, "dcr"},
    {"SR2 raw picture!", 1, "sr2"},
    {"ARW raw picture!", 1, "arw"},
    {"Olympus Raw Format picture!", 1, "orf"},
    {"Raw Fujifilm picture!", 1, "raf"},
    {"Sigma/Foveon X3 raw picture!", 1, "x3f"},
    {"MEF raw picture!", 1, "mef"},
    {"Minolta Raw picture!", 1, "mrw"},
    {"Contax picture, Panasonic/Leica RAW!", 1, "raw"},
    {"Casio QV Digital Camera Image!", 1, "cam"},
    {"Outlook (pst/wab/dbx)!", 1, "dbx pst wab"},
    {"BMP bitmap image!", 1, "bmp dib"},
    {"Graphic Interchange Format image!", 1, "gif"},
    {"Portable/JPEG/Multiple-Image Network Graphics!", 1, "jng mng png"},
    {"JPG picture!", 1, "jif jpeg jpg"},
    {"Adobe Photoshop Image!", 1, "psd"},
    {"Tag Image File Format and some raw file formats (pef/nef/dcr/sr2/cr2)!", 1, "tif tiff"},
    {"Windows Icon!", 0, "ico"},
    {"Drawing Interchange File!", 1, "dwg dxf"},
    {"Microsoft Windows Metafile!", 0, "wmf"},
    {"Windows Enhanced MetaFile!", 0, "emf"},
    {"EPS file!", 0, "eps"},
    {"MS-Windows animated cursor file!", 0, "ani"},
    {"MS-Windows static cursor!", 0, "cur"},
    {"Pro/ENGINEER Drawing!", 1, "drw"},
    {"Executable files(EXE,SYS,DLL,OLB,OCX,FON,DRV,COM...)!", 0,
     "386 ax com cpl dll drv exe fon ocx olb pif qts qtx scr sys vbx vxd"},
    {"AVI video!", 1, "avi"},
    {"ARJ archive!", 1, "arj"},
    {"Macromedia Flash (Compiled)!", 0, "swf"},
    {"Corel Documents!", 1, "wpd"},
};

TEST(FileTypeTable, RowsAtStart) {
    for (size_t i = 0; i < FILE_TYPE_ROW_COUNT; ++i) {
        const FileTypeEntry& entry = g_fileTypeTable[i];
        EXPECT_EQ(entry.index, int32_t(i));
        EXPECT_EQ(entry.description, ROWS[i].description) << i;
        EXPECT_EQ(entry.checked.load(), ROWS[i].checked) << i;
        std::istringstream words(ROWS[i].extensions);
        // Splitting an empty extensions string yields no words, so rows 0 and 22 get no mapping
        // check.
        for (std::string ext; words >> ext;) EXPECT_EQ(FileTypeIndexOfExtension(MakeFileTypeCode(ext)), i) << ext;
    }
}

TEST(FileTypeTable, UnlistedCodesCountUnderRowZero) {
    // The inputs include near-misses of listed types (jpe, jfif), a longer form of a listed one
    // (docxy) and upper-case JPG. The test expects all of them to fall to row 0 rather than to a
    // listed row.
    for (const char* ext : {"txt", "pdf", "jpe", "tar", "jfif", "nGa", "docxy", "aspxyzq", "JPG"})
        EXPECT_EQ(FileTypeIndexOfExtension(MakeFileTypeCode(ext)), 0u) << ext;
    // The unknown code also resolves to row 0.
    EXPECT_EQ(FileTypeIndexOfExtension(FILE_TYPE_UNKNOWN), 0u);
}

// The dialog's choice holds for every later scan of the process: nothing resets the flags.
TEST(FileTypeTable, ACheckedFlagChangePersists) {
    const FileTypeCode ico = MakeFileTypeCode("ico");
    const FileTypeCode pptx = MakeFileTypeCode("pptx");
    EXPECT_FALSE(IsFileTypeChecked(ico));
    EXPECT_TRUE(IsFileTypeChecked(pptx));
    // Row 44 holds ico, which starts unchecked, and row 5 holds pptx, which starts checked, so
    // flipping both reverses the two results above.
    g_fileTypeTable[44].checked = 1;
    g_fileTypeTable[5].checked = 0;
    EXPECT_TRUE(IsFileTypeChecked(ico));
    EXPECT_FALSE(IsFileTypeChecked(pptx));
    // ppt belongs to row 4, so clearing row 5 must not change it, even though the names share a
    // prefix.
    EXPECT_TRUE(IsFileTypeChecked(MakeFileTypeCode("ppt")));  // row 4 keeps its own flag
    // An unlisted type follows row 0.
    g_fileTypeTable[0].checked = 0;
    // abcdefg is listed in no row, so IsFileTypeChecked reads row 0's flag.
    EXPECT_FALSE(IsFileTypeChecked(MakeFileTypeCode("abcdefg")));
    // Sets the flags back so that later tests in the same process see the start table.
    g_fileTypeTable[0].checked = 1;
    g_fileTypeTable[44].checked = 0;
    g_fileTypeTable[5].checked = 1;
}

}  // namespace
