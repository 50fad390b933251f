/*
 * Holds the 57 process-wide file-type rows with their checked flags, and maps an extension code to
 * the row it is counted under. Each row's extension list is packed into codes at compile time,
 * merged into one array sorted by code and checked for duplicates, so FileTypeIndexOfExtension is
 * a binary search. IsFileTypeChecked then reads that row's flag. Rows 44, 46 to 50, 52 and 55
 * start unchecked and all other rows start checked, so those types are skipped until the dialog
 * turns them on.
 */
#include "deepscan/file_type_table.h"

#include <algorithm>
#include <span>

// Constant-initialised (no constructor runs), so it is ready before any static initialiser that might read it.
constinit std::array<FileTypeEntry, FILE_TYPE_ROW_COUNT> g_fileTypeTable{{
    {1, 0, "Other file types!"},
    {1, 1, "Microsoft Office2007 Word Document!"},
    {1, 2, "Microsoft Office97-2003 Excel!"},
    {1, 3, "Microsoft Office 2007 Excel!"},
    {1, 4, "Microsoft Office97-2003 PPT!"},
    {1, 5, "Microsoft Office2007 PPT!"},
    {1, 6, "zip archive !"},
    {1, 7, "7z zip archive!"},
    {1, 8, "Rar archive!"},
    {1, 9, "Microsoft Office97-2003 Word!"},
    {1, 10, "MP4 video!"},
    {1, 11, "MP3 audio!"},
    {1, 12, "3GP video!"},
    {1, 13, "RM/RMVB video!"},
    {1, 14, "WMV video!"},
    {1, 15, "MKV video!"},
    {1, 16, "WMA video!"},
    {1, 17, "Audio Interchange File Format!"},
    {1, 18, "ACM audio!"},
    {1, 19, "FLAC audio!"},
    {1, 20, "MIDI Musical Instrument Digital Interface!"},
    {1, 21, "Blu-ray MPEG-2!"},
    {1, 22, "PST Raw picture"},
    {1, 23, "Canon Raw picture!"},
    {1, 24, "DNG Raw picture!"},
    {1, 25, "PEF raw picture!"},
    {1, 26, "NEF raw picture!"},
    {1, 27, "DCR raw picture!"},
    {1, 28, "SR2 raw picture!"},
    {1, 29, "ARW raw picture!"},
    {1, 30, "Olympus Raw Format picture!"},
    {1, 31, "Raw Fujifilm picture!"},
    {1, 32, "Sigma/Foveon X3 raw picture!"},
    {1, 33, "MEF raw picture!"},
    {1, 34, "Minolta Raw picture!"},
    {1, 35, "Contax picture, Panasonic/Leica RAW!"},
    {1, 36, "Casio QV Digital Camera Image!"},
    {1, 37, "Outlook (pst/wab/dbx)!"},
    {1, 38, "BMP bitmap image!"},
    {1, 39, "Graphic Interchange Format image!"},
    {1, 40, "Portable/JPEG/Multiple-Image Network Graphics!"},
    {1, 41, "JPG picture!"},
    {1, 42, "Adobe Photoshop Image!"},
    {1, 43, "Tag Image File Format and some raw file formats (pef/nef/dcr/sr2/cr2)!"},
    {0, 44, "Windows Icon!"},
    {1, 45, "Drawing Interchange File!"},
    {0, 46, "Microsoft Windows Metafile!"},
    {0, 47, "Windows Enhanced MetaFile!"},
    {0, 48, "EPS file!"},
    {0, 49, "MS-Windows animated cursor file!"},
    {0, 50, "MS-Windows static cursor!"},
    {1, 51, "Pro/ENGINEER Drawing!"},
    {0, 52, "Executable files(EXE,SYS,DLL,OLB,OCX,FON,DRV,COM...)!"},
    {1, 53, "AVI video!"},
    {1, 54, "ARJ archive!"},
    {0, 55, "Macromedia Flash (Compiled)!"},
    {1, 56, "Corel Documents!"},
}};

namespace {

// The extensions counted under each row; row 0 takes every other code and row 22 has none.
struct RowExtensions {
    // Index into g_fileTypeTable; it must match the row whose description names these extensions,
    // since nothing in the code checks the pairing.
    uint32_t row;
    // Points at one of the constexpr arrays below, which have static storage, so the span stays
    // valid for the whole program.
    std::span<const std::string_view> extensions;
};
// Every text is lower case: MakeFileTypeCode does not lower, and codes made from file names arrive
// lowered, so an upper-case entry here would never match.
constexpr std::string_view ROW1[] = {"docm", "docx", "dotm", "dotx"};
constexpr std::string_view ROW2[] = {"xla", "xls"};
constexpr std::string_view ROW3[] = {"xlam", "xlsb", "xlsm", "xlsx", "xltx"};
constexpr std::string_view ROW4[] = {"pps", "ppt"};
constexpr std::string_view ROW5[] = {"potm", "potx", "ppam", "ppsm", "ppsx", "pptm", "pptx"};
constexpr std::string_view ROW6[] = {"zip"};
constexpr std::string_view ROW7[] = {"7z"};
constexpr std::string_view ROW8[] = {"rar"};
constexpr std::string_view ROW9[] = {"doc", "dot"};
constexpr std::string_view ROW10[] = {"m4a", "mov", "mp4"};
constexpr std::string_view ROW11[] = {"mp3"};
constexpr std::string_view ROW12[] = {"3g2", "3gp", "ggz"};
constexpr std::string_view ROW13[] = {"ra", "rm", "rmvb"};
constexpr std::string_view ROW14[] = {"asf", "wmv"};
constexpr std::string_view ROW15[] = {"mkv"};
constexpr std::string_view ROW16[] = {"wma"};
constexpr std::string_view ROW17[] = {"aif", "aifc", "aiff"};
constexpr std::string_view ROW18[] = {"acm"};
constexpr std::string_view ROW19[] = {"flac"};
constexpr std::string_view ROW20[] = {"mid", "midi"};
constexpr std::string_view ROW21[] = {"m2ts", "mts"};
// cr2 is counted under row 23 only; the static_assert on CODE_ROWS stops it from also being listed
// under row 43, whose description names it.
constexpr std::string_view ROW23[] = {"cr2", "crw"};
constexpr std::string_view ROW24[] = {"dng"};
constexpr std::string_view ROW25[] = {"pef"};
constexpr std::string_view ROW26[] = {"nef"};
constexpr std::string_view ROW27[] = {"dcr"};
constexpr std::string_view ROW28[] = {"sr2"};
constexpr std::string_view ROW29[] = {"arw"};
constexpr std::string_view ROW30[] = {"orf"};
constexpr std::string_view ROW31[] = {"raf"};
constexpr std::string_view ROW32[] = {"x3f"};
constexpr std::string_view ROW33[] = {"mef"};
constexpr std::string_view ROW34[] = {"mrw"};
constexpr std::string_view ROW35[] = {"raw"};
constexpr std::string_view ROW36[] = {"cam"};
constexpr std::string_view ROW37[] = {"dbx", "pst", "wab"};
constexpr std::string_view ROW38[] = {"bmp", "dib"};
constexpr std::string_view ROW39[] = {"gif"};
constexpr std::string_view ROW40[] = {"jng", "mng", "png"};
constexpr std::string_view ROW41[] = {"jif", "jpeg", "jpg"};
constexpr std::string_view ROW42[] = {"psd"};
constexpr std::string_view ROW43[] = {"tif", "tiff"};
constexpr std::string_view ROW44[] = {"ico"};
constexpr std::string_view ROW45[] = {"dwg", "dxf"};
constexpr std::string_view ROW46[] = {"wmf"};
constexpr std::string_view ROW47[] = {"emf"};
constexpr std::string_view ROW48[] = {"eps"};
constexpr std::string_view ROW49[] = {"ani"};
constexpr std::string_view ROW50[] = {"cur"};
constexpr std::string_view ROW51[] = {"drw"};
// Every one of these executable and driver extensions falls under the single row 52, which starts
// unchecked.
constexpr std::string_view ROW52[] = {"386", "ax",  "com", "cpl", "dll", "drv", "exe", "fon", "ocx",
                                      "olb", "pif", "qts", "qtx", "scr", "sys", "vbx", "vxd"};
constexpr std::string_view ROW53[] = {"avi"};
constexpr std::string_view ROW54[] = {"arj"};
constexpr std::string_view ROW55[] = {"swf"};
constexpr std::string_view ROW56[] = {"wpd"};

// Row 22 has no entry, so no extension leads to it. The order here does not matter, because
// CODE_ROWS is sorted.
constexpr RowExtensions ROW_EXTENSIONS[] = {
    {1, ROW1},   {2, ROW2},   {3, ROW3},   {4, ROW4},   {5, ROW5},   {6, ROW6},   {7, ROW7},   {8, ROW8},
    {9, ROW9},   {10, ROW10}, {11, ROW11}, {12, ROW12}, {13, ROW13}, {14, ROW14}, {15, ROW15}, {16, ROW16},
    {17, ROW17}, {18, ROW18}, {19, ROW19}, {20, ROW20}, {21, ROW21}, {23, ROW23}, {24, ROW24}, {25, ROW25},
    {26, ROW26}, {27, ROW27}, {28, ROW28}, {29, ROW29}, {30, ROW30}, {31, ROW31}, {32, ROW32}, {33, ROW33},
    {34, ROW34}, {35, ROW35}, {36, ROW36}, {37, ROW37}, {38, ROW38}, {39, ROW39}, {40, ROW40}, {41, ROW41},
    {42, ROW42}, {43, ROW43}, {44, ROW44}, {45, ROW45}, {46, ROW46}, {47, ROW47}, {48, ROW48}, {49, ROW49},
    {50, ROW50}, {51, ROW51}, {52, ROW52}, {53, ROW53}, {54, ROW54}, {55, ROW55}, {56, ROW56},
};

// One extension code paired with its row; the sorted array of these is what the look-up searches.
struct CodeRow {
    FileTypeCode code;
    uint32_t row;
};

// Counted at compile time so that CODE_ROWS can be a std::array of exactly that size, with no
// empty slot left to match a code of 0.
constexpr size_t ExtensionCount() {
    size_t n = 0;
    for (const RowExtensions& r : ROW_EXTENSIONS) n += r.extensions.size();
    return n;
}

// Evaluated at compile time (constexpr std::sort needs C++20), so the table exists before any code
// runs.
constexpr auto CODE_ROWS = [] {
    std::array<CodeRow, ExtensionCount()> table{};
    size_t n = 0;
    for (const RowExtensions& r : ROW_EXTENSIONS)
        for (std::string_view text : r.extensions) table[n++] = {MakeFileTypeCode(text), r.row};
    // Sorting by code is what makes the lower_bound in FileTypeIndexOfExtension valid.
    std::sort(table.begin(), table.end(), [](const CodeRow& a, const CodeRow& b) { return a.code < b.code; });
    return table;
}();
// After sorting, a duplicated code sits next to its twin, so listing one extension under two rows
// fails the build here.
static_assert(std::adjacent_find(CODE_ROWS.begin(), CODE_ROWS.end(),
                                 [](const CodeRow& a, const CodeRow& b) { return a.code == b.code; }) ==
                  CODE_ROWS.end(),
              "an extension counted under two rows");

}  // namespace

// For example, "jpg" packs to 0x67706A; lower_bound stops at its entry, and the row returned is
// 41.
uint32_t FileTypeIndexOfExtension(FileTypeCode code) {
    auto it = std::lower_bound(CODE_ROWS.begin(), CODE_ROWS.end(), code,
                               [](const CodeRow& e, FileTypeCode c) { return e.code < c; });
    // The match is on all 64 bits: FILE_TYPE_UNKNOWN, "nGa" or an upper-case code finds no entry
    // and gives row 0.
    return it != CODE_ROWS.end() && it->code == code ? it->row : 0;
}

// For example, "ico" gives row 44, whose flag starts at 0, so the result is false until the dialog
// sets it. "sql" is unlisted, so it gives row 0, which starts checked.
bool IsFileTypeChecked(FileTypeCode code) {
    uint32_t row = FileTypeIndexOfExtension(code);
    // The look-up never returns more than 56, so this only keeps the index inside the table.
    if (row >= FILE_TYPE_ROW_COUNT) row = 0;
    // A relaxed load is enough: the flag is read on its own, and no other data depends on seeing
    // it in order.
    return g_fileTypeTable[row].checked.load(std::memory_order_relaxed) != 0;
}
