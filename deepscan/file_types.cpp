/*
 * Answers the look-ups on file-type codes: the category a code belongs to, whether it is
 * text-like, and the folder prefix of its category. It also unpacks a code back into its letters.
 * The category lists and the text-like list are packed into codes at compile time, sorted, and
 * checked for duplicates by static_assert. Each look-up is therefore a binary search over a
 * constant array, and nothing changes at run time.
 */
#include "deepscan/file_types.h"

#include <algorithm>
#include <array>
#include <span>

#include "engine/conversions.h"

namespace {

// The category lists. Every code is looked up exactly; a code in no list is CATEGORY_OTHER.
constexpr std::string_view TEXT_CODES[] = {
    "app", "asp", "aspx", "bak",  "bat", "c",   "cfg",  "chm",  "class", "cmd", "cpp", "css", "csv", "dsw",
    "h",   "hlp", "htm",  "html", "ini", "ink", "java", "js",   "jsp",   "log", "man", "mht", "mk",  "msi",
    "obj", "php", "php3", "php4", "prj", "reg", "rtf",  "text", "txt",   "vb",  "vbe", "wpf", "xml"};
// The picture list also holds drawing formats such as dwg and dxf, so those are grouped as
// pictures.
constexpr std::string_view PICTURE_CODES[] = {"ani", "bmp", "cur", "dib", "dpx",  "drw", "dwg", "dxf",  "emf", "eps",
                                              "gif", "ico", "jif", "jpe", "jpeg", "jpg", "pcx", "phd",  "png", "psd",
                                              "psp", "rdc", "sit", "skd", "svg",  "tga", "tif", "tiff", "wmf", "xv"};
constexpr std::string_view OFFICE_XML_CODES[] = {"docm", "docx", "dotm", "dotx", "potm", "potx", "ppam", "ppsm",
                                                 "ppsx", "pptm", "pptx", "xlam", "xlsb", "xlsm", "xlsx", "xltx"};
constexpr std::string_view OFFICE_OLE_CODES[] = {"doc", "dot", "pps", "ppt", "xla", "xls"};
constexpr std::string_view ARCHIVE_CODES[] = {"7z", "arj", "cab", "rar", "zip"};
constexpr std::string_view PDF_CODES[] = {"fdf", "pdf"};
constexpr std::string_view CAMERA_RAW_CODES[] = {"arw", "cam", "cr2", "dcr", "dng", "mef", "mrw",
                                                 "nef", "orf", "pef", "raf", "raw", "sr2", "x3f"};
// mp3, m4a and wma are listed as video, not audio; both categories share one group prefix.
constexpr std::string_view VIDEO_CODES[] = {"3g2", "3gp", "asf", "avi",   "dvd",  "ggz", "ifo", "m2ts",
                                            "m4a", "mkv", "mov", "movie", "mp3",  "mp4", "mpe", "mpeg",
                                            "mpg", "mts", "mv",  "rm",    "rmvb", "wm",  "wma", "wmv"};
constexpr std::string_view AUDIO_CODES[] = {"ace",  "acf", "acm",  "aif", "aifc", "aiff", "au",
                                            "flac", "mid", "midi", "ogg", "ra",   "rns"};
constexpr std::string_view MAIL_CODES[] = {"pst"};

// Types without a signature; kept apart from the text category on purpose (chm is text, not text-like).
constexpr std::string_view TEXT_LIKE_CODES[] = {
    "aca", "acf", "bak", "bas", "bat", "bbs", "bfc",  "c",   "cbx", "cdf", "cdx", "cfc", "clp", "cmd",
    "cmf", "cnf", "cnt", "col", "cpp", "crd", "crt",  "css", "der", "dev", "dic", "dir", "dos", "dxb",
    "dxf", "err", "exc", "exp", "flc", "fnd", "for",  "fot", "fp",  "fpt", "frt", "frx", "fxp", "goc",
    "gra", "grh", "h",   "hdd", "ht",  "htm", "html", "icm", "idf", "iff", "ime", "inc", "ini", "mac",
    "mag", "men", "mpt", "msg", "ovl", "par", "pcd",  "pjx", "qt",  "qtm", "rec", "rle", "scp", "sct",
    "scx", "set", "shb", "snd", "sql", "svg", "svx",  "tbk", "tmp", "tsl", "txt", "url", "ver"};
// Pins the list at 83 entries: adding or removing a code fails the build until this count is
// changed as well.
static_assert(std::size(TEXT_LIKE_CODES) == 83);

struct CategoryList {
    FileCategory category;
    std::span<const std::string_view> codes;
};
// Only the lists named here reach CATEGORY_TABLE; a new list left out would leave its codes
// CATEGORY_OTHER. Their order is irrelevant, because the table is sorted.
constexpr CategoryList CATEGORY_LISTS[] = {
    {CATEGORY_TEXT, TEXT_CODES},
    {CATEGORY_PICTURE, PICTURE_CODES},
    {CATEGORY_OFFICE_XML, OFFICE_XML_CODES},
    {CATEGORY_OFFICE_OLE, OFFICE_OLE_CODES},
    {CATEGORY_ARCHIVE, ARCHIVE_CODES},
    {CATEGORY_PDF, PDF_CODES},
    {CATEGORY_CAMERA_RAW, CAMERA_RAW_CODES},
    {CATEGORY_VIDEO, VIDEO_CODES},
    {CATEGORY_AUDIO, AUDIO_CODES},
    {CATEGORY_MAIL, MAIL_CODES},
};

struct CodeCategory {
    FileTypeCode code;
    FileCategory category;
};

// Gives CATEGORY_TABLE its exact size at compile time, so no zero-filled slot is left in the
// sorted array.
constexpr size_t CategoryCodeCount() {
    size_t n = 0;
    for (const CategoryList& list : CATEGORY_LISTS) n += list.codes.size();
    return n;
}

// One table sorted by code, built at compile time, so a look-up is a binary search.
constexpr auto CATEGORY_TABLE = [] {
    std::array<CodeCategory, CategoryCodeCount()> table{};
    size_t n = 0;
    for (const CategoryList& list : CATEGORY_LISTS)
        for (std::string_view text : list.codes) table[n++] = {MakeFileTypeCode(text), list.category};
    // Sorted by the packed 64-bit value, the same order the look-up's comparison uses.
    std::sort(table.begin(), table.end(), [](const CodeCategory& a, const CodeCategory& b) { return a.code < b.code; });
    return table;
}();
// A code in two lists, for example "mp3" added to AUDIO_CODES while it stays in VIDEO_CODES,
// breaks the build here.
static_assert(std::adjacent_find(CATEGORY_TABLE.begin(), CATEGORY_TABLE.end(),
                                 [](const CodeCategory& a, const CodeCategory& b) { return a.code == b.code; }) ==
                  CATEGORY_TABLE.end(),
              "a code stands in two categories");

// Only codes are kept, with no category, so a sorted plain array is enough for std::binary_search.
constexpr auto TEXT_LIKE_TABLE = [] {
    std::array<FileTypeCode, std::size(TEXT_LIKE_CODES)> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = MakeFileTypeCode(TEXT_LIKE_CODES[i]);
    std::sort(table.begin(), table.end());
    return table;
}();
static_assert(std::adjacent_find(TEXT_LIKE_TABLE.begin(), TEXT_LIKE_TABLE.end()) == TEXT_LIKE_TABLE.end());

// Returns nullptr for CATEGORY_OTHER, CATEGORY_TEXT and CATEGORY_PDF, which group under no folder
// prefix.
const char* GroupPrefix(FileCategory category) {
    switch (category) {
        case CATEGORY_PICTURE:
            return "Photos,pictures,images ";
        case CATEGORY_OFFICE_XML:
            return "Office2007 or later ";
        case CATEGORY_OFFICE_OLE:
            return "Office97-2003 ";
        case CATEGORY_ARCHIVE:
            return "Archive Compressed file ";
        case CATEGORY_CAMERA_RAW:
            return "Digital Camera RAW format photos ";
        case CATEGORY_VIDEO:
        case CATEGORY_AUDIO:
            return "Video&Audio ";
        case CATEGORY_MAIL:
            return "MS Outlook Email File ";
        default:
            return nullptr;
    }
}

}  // namespace

std::string FileTypeCodeText(FileTypeCode code) {
    std::string text;
    // Checked first because every byte of FILE_TYPE_UNKNOWN is 0xFF, which would otherwise come
    // back as eight characters.
    if (code == FILE_TYPE_UNKNOWN) return text;
    // Lowest byte first: 0x67706A yields 'j', 'p', 'g', and then the zero byte ends the text. A
    // code with no zero byte gives all eight bytes.
    for (int i = 0; i < 8; ++i) {
        const char c = char(code >> (8 * i));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

FileCategory GetFileTypeCategory(FileTypeCode code) {
    auto it = std::lower_bound(CATEGORY_TABLE.begin(), CATEGORY_TABLE.end(), code,
                               [](const CodeCategory& e, FileTypeCode c) { return e.code < c; });
    // Exact match on all 64 bits: for example, "ogg" finds CATEGORY_AUDIO, and "abc", absent from
    // every list, gives CATEGORY_OTHER.
    return it != CATEGORY_TABLE.end() && it->code == code ? it->category : CATEGORY_OTHER;
}

FileCategory GetFileTypeGroup(FileTypeCode code, std::string* prefix) {
    const FileCategory category = GetFileTypeCategory(code);
    // The prefix is written only when the category has one and the caller passed somewhere to put
    // it; a null prefix pointer is allowed.
    if (const char* text = GroupPrefix(category); text && prefix) *prefix = text;
    return category;
}

FileCategory GetFileNameCategory(const FileRecord& record) {
    return GetFileTypeCategory(GetLowerExtension(record.name));
}

bool IsTextLikeType(FileTypeCode code) {
    // For example, "tmp" is found and gives true; "pdf" is not in the list and gives false.
    return std::binary_search(TEXT_LIKE_TABLE.begin(), TEXT_LIKE_TABLE.end(), code);
}
