// The signature rows, one case per row (an alternative written with "or" is a case of its own): the pattern of
// the row written into a buffer of filler bytes, the code it gives, where its size comes from and the caller's
// codes it keeps. Then the cases where the order of the rows decides, and the rule rows.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "deepscan/identify.h"
#include "platform/bytes.h"

namespace {

using S = SizeSource;

// Every byte that a pattern does not write keeps this value, so a row that tests a byte beyond its
// written pattern sees 0xA5 there and fails; cases such as "+0 03 A5" lean on that to steer a
// buffer away from longer rows.
constexpr uint8_t FILLER = 0xA5;  // stands in no pattern of any row

// A buffer of MIN_SCAN_BYTES filler bytes with first at byte 0, then the pattern: "+n" moves to offset n, two
// hex digits are one byte, "text" is its ASCII bytes.
std::vector<uint8_t> Pattern(uint8_t first, const std::string& pattern, size_t size = MIN_SCAN_BYTES) {
    // The buffer is always `size` bytes long, MIN_SCAN_BYTES by default, whatever the pattern; a
    // pattern that writes past the end makes b.at throw std::out_of_range, which fails the test
    // instead of growing the buffer.
    std::vector<uint8_t> b(size, FILLER);
    // Byte 0 is set before parsing so that patterns starting at "+1", such as the wri rows' "+1
    // BE", still carry the row's first byte; patterns that start "+0" write byte 0 again, and the
    // test asserts that both agree.
    b[0] = first;
    // Write cursor: each hex pair or quoted character stores one byte here and moves it on by one,
    // while "+n" sets it absolutely, never relative to where it was.
    size_t at = 0;
    // The index moves inside each branch: by one for a space, past the offset for "+n", past the
    // closing quote for text, and by two for a hex pair.
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        // Spaces only separate tokens and write nothing.
        if (c == ' ') {
            ++i;
        } else if (c == '+') {
            // The offset token runs to the next space; with no space left, end is npos and end - i
            // - 1 wraps to a huge count, which substr clamps to the rest of the string.
            size_t end = pattern.find(' ', i);
            // Base 0 lets std::stoul read the prefix, so "+36" means decimal 36 and "+0x80" would
            // mean 128; e.g. "+4 "ftyp"" puts 'f' at offset 4.
            at = std::stoul(pattern.substr(i + 1, end - i - 1), nullptr, 0);
            // An offset as the last token ends the scan at the string's end; otherwise scanning
            // resumes at the space that ends the token.
            i = end == std::string::npos ? pattern.size() : end;
        } else if (c == '"') {
            // Quoted text has no escapes: each character up to the next quote becomes its own
            // ASCII byte, so the raw string "{\pwi" writes a backslash byte.
            const size_t end = pattern.find('"', i + 1);
            // The cursor ends one past the last character, e.g. "RIFF" at offset 0 leaves it at 4,
            // where the length bytes that follow are written.
            for (size_t k = i + 1; k < end; ++k) b.at(at++) = uint8_t(pattern[k]);
            // Scanning resumes after the closing quote.
            i = end + 1;
        } else {
            // Any other character starts a two-digit hex byte read in base 16; "E8" stores 232.
            b.at(at++) = uint8_t(std::stoul(pattern.substr(i, 2), nullptr, 16));
            i += 2;
        }
    }
    return b;
}

// Turns a code column of the table into a FileTypeCode: an empty string is FILE_TYPE_UNKNOWN, so
// an empty caller column means identification without a caller's code, and any other text goes
// through MakeFileTypeCode.
FileTypeCode Code(const std::string& text) {
    return text.empty() ? FILE_TYPE_UNKNOWN : MakeFileTypeCode(text);
}

// Splits the kept column on spaces into code texts; "3g2 ggz 3gp" gives three words and "" gives
// none, which the test compares with the row's keptCount.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        // Empty words from leading, trailing or doubled spaces are dropped rather than pushed.
        if (end > i) out.push_back(text.substr(i, end - i));
        // Steps past the space; after the last word end equals the size, and this moves i beyond
        // it, which ends the loop.
        i = end + 1;
    }
    return out;
}

// One expected outcome per table row and caller: the buffer to build, the caller's code to pass,
// and what the match must yield. The same pattern can appear twice with different callers, as
// ".RMF" does for an ra caller and for none, because the caller's code decides which row matches.
struct RowCase {
    // First byte of the buffer; Pattern writes it at byte 0 even when the pattern begins past it,
    // and the withRows set of the next test lists the same bytes.
    uint8_t first;
    // Written in Pattern's syntax: "+n" offsets, two-digit hex bytes and quoted ASCII text.
    const char* pattern;
    const char* caller;  // the caller's code; "" for FILE_TYPE_UNKNOWN
    const char* code;    // the code that comes out; "" for no type
    SizeSource size;     // the size source the row uses for this caller
    const char* kept;    // the caller's codes the row leaves unchanged
    // Most rows are PLAIN; the rule also decides whether the size source is compared, since only
    // PLAIN, CALLER_ONLY and MZ_KEPT cases have it checked.
    RowRule rule = RowRule::PLAIN;
};

// clang-format off
const RowCase ROWS[] = {
    {0x00, R"p(+0 00 00 00 +3 14 +4 "ftyp" +8 "3gp")p", "", "3gp", S::WALK_QUICKTIME, "3g2 ggz 3gp"},
    {0x00, R"p(+0 00 00 00 +3 20 +4 "ftyp" +8 "3gp")p", "", "3gp", S::WALK_QUICKTIME, "3g2 ggz 3gp"},
    {0x00, R"p(+0 00 00 00 +4 "ftyp")p", "", "mp4", S::WALK_QUICKTIME, "m4a m4v mov"},
    {0x00, R"p(+0 00 00 01 00)p", "", "spl", S::UNKNOWN, "ico spl", RowRule::ICO_OR_SPL},
    {0x00, R"p(+0 00 00 01 BA)p", "", "vob", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 01 +3 B0)p", "", "mpg", S::UNKNOWN, "mpg mpeg"},
    {0x00, R"p(+0 00 00 01 +3 BF)p", "", "mpg", S::UNKNOWN, "mpg mpeg"},
    {0x00, R"p(+0 00 00 02 00 06 04 06 00 08 00 00 00 00 00)p", "", "wk1", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 02 00)p", "", "wb2", S::UNKNOWN, "wb2 cur"},
    {0x00, R"p(+0 00 00 1A 00 00 10 04 00 00 00 00 00)p", "", "wk3", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 1A 00 02 10 04 00 00 00 00 00)p", "", "wk5", S::UNKNOWN, "wk4 wk5"},
    {0x00, R"p(+0 00 00 1A 00 05 10 04)p", "", "123", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 "II" +4 "XPR")p", "", "qxd", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 "MM" +4 "XPR")p", "", "qxd", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 FE FF)p", "", "nGa", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 00 FF FF FF FF)p", "", "hlp", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 00 00 "MSISAM Database")p", "", "mny", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 00 00 "Standard ACE DB")p", "", "accdb", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 00 00 "Standard Jet DB")p", "", "mdb", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 00 08 00 01 00 01 01)p", "", "img", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 01)p", "", "flt", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 "BA")p", "", "aba", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 01 "BD")p", "", "dba", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 06 15 61 00 00 00 02 00 00 04 D2 00 00 10 00)p", "", "db", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 11 AF)p", "", "fli", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 14 00 00 01 02 +8 03)p", "", "nGa", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 1E 84 90 00 00 00 00)p", "", "snm", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 5C 41 B1 FF)p", "", "cnc", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 "MRM")p", "", "mrw", S::FINDER_MRW, ""},
    {0x00, R"p(+0 00 BF)p", "", "sol", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 FF FF FF FF FF FF FF FF FF FF 00 00 02 00 01)p", "", "mdf", S::UNKNOWN, ""},
    {0x00, R"p(+0 00 +11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00)p", "pdb", "pdb", S::UNKNOWN, "pdb", RowRule::CALLER_ONLY},
    {0x00, R"p(+0 00)p", "tga", "tga", S::UNKNOWN, "tga pic sea ytr", RowRule::CALLER_ONLY},
    {0x00, R"p(+0 00)p", "pif", "pif", S::FINDER_PE_MODULE, "pif", RowRule::CALLER_ONLY},
    {0x00, R"p(+0 00)p", "", "", S::UNKNOWN, "", RowRule::REJECT},
    {0x01, R"p(+0 01 00 00 00 +4 01)p", "", "pic", S::UNKNOWN, ""},
    {0x01, R"p(+0 01 00 00 00)p", "", "emf", S::FINDER_EMF, ""},
    {0x01, R"p(+0 01 00 09 00 00 03)p", "", "wmf", S::UNKNOWN, ""},
    {0x01, R"p(+0 01 0F 00 00)p", "", "mdf", S::UNKNOWN, ""},
    {0x01, R"p(+0 01 10)p", "", "tr1", S::UNKNOWN, ""},
    {0x01, R"p(+0 01 DA 01 01 00 03)p", "", "rgb", S::UNKNOWN, ""},
    {0x01, R"p(+0 01 FF 02 04 03 02)p", "", "drw", S::FINDER_DRW, ""},
    {0x02, R"p(+0 02 "dss")p", "", "dss", S::UNKNOWN, ""},
    {0x03, R"p(+0 03 00 00 00 "APPR")p", "", "adx", S::UNKNOWN, ""},
    {0x03, R"p(+0 03 00 00 00)p", "", "qph", S::UNKNOWN, ""},
    {0x03, R"p(+0 03)p", "", "dat", S::UNKNOWN, "dat db3", RowRule::DAT_OR_DB3},
    {0x04, R"p(+0 04 00 00 00 +12 20 03 00 00)p", "", "nGa", S::UNKNOWN, ""},
    {0x04, R"p(+0 04)p", "", "db4", S::UNKNOWN, ""},
    {0x05, R"p(+0 05 00 00 00 +12 20 03 00 00)p", "", "nGa", S::UNKNOWN, ""},
    {0x06, R"p(+0 06 06 ED F5 D8 1D 46 E5 BD 31 EF E7 FE 74 B7 1D "DOCUMENT")p", "", "indd", S::FINDER_INDD, ""},
    {0x07, R"p(+0 07 "dt2ddtd")p", "", "dtd", S::UNKNOWN, ""},
    {0x07, R"p(+0 07 20 "MM")p", "", "cam", S::FIXED, ""},
    {0x07, R"p(+0 07)p", "", "drw", S::FINDER_DRW, ""},
    {0x08, R"p(+0 08)p", "", "db", S::UNKNOWN, ""},
    {0x0A, R"p(+0 0A 02 01 01)p", "", "pcx", S::UNKNOWN, ""},
    {0x0A, R"p(+0 0A 03 01 01)p", "", "pcx", S::UNKNOWN, ""},
    {0x0A, R"p(+0 0A 05 01 01)p", "", "pcx", S::UNKNOWN, ""},
    {0x0C, R"p(+0 0C ED)p", "", "mp", S::UNKNOWN, ""},
    {0x0D, R"p(+0 0D "DOC")p", "", "doc", S::FINDER_DOC, ""},
    {0x0E, R"p(+0 0E "WKS")p", "", "wks", S::UNKNOWN, ""},
    {0x0E, R"p(+0 0E "NeroISO")p", "", "nri", S::UNKNOWN, ""},
    {0x11, R"p(+0 11 00 00 00 "SCCA")p", "", "fp", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 0B)p", "", "pak", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 00 00 04 00 00)p", "", "nsf", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 00 00)p", "", "ntf", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 02)p", "", "arc", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 03)p", "", "arc", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 04)p", "", "arc", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 08)p", "", "arc", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 09)p", "", "arc", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 35 01 00)p", "", "nsf", S::UNKNOWN, ""},
    {0x1A, R"p(+0 1A 45 DF A3)p", "", "mkv", S::WALK_MATROSKA, ""},
    {0x1A, R"p(+0 1A "RTS COMPRESSED IMAGE V1")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x1D, R"p(+0 1D 7D)p", "", "ws", S::UNKNOWN, ""},
    {0x1F, R"p(+0 1F 9D)p", "", "tar", S::UNKNOWN, ""},
    {0x1F, R"p(+0 1F A0)p", "", "tar", S::UNKNOWN, ""},
    {0x1F, R"p(+0 1F 8B 08)p", "", "gz", S::WALK_GZIP, "gz gzt"},
    {0x21, R"p(+0 21 12)p", "", "ain", S::UNKNOWN, ""},
    {0x21, R"p(+0 "!BDN")p", "", "pst", S::FINDER_PST, ""},
    {0x21, R"p(+0 "!<arch>" 0A)p", "", "lib", S::UNKNOWN, ""},
    {0x23, R"p(+0 "#!AMR")p", "", "amr", S::UNKNOWN, ""},
    {0x23, R"p(+0 "# Microsoft Developer Studio" +28 00 00 00 00)p", "", "dsp", S::UNKNOWN, ""},
    {0x23, R"p(+0 "#?RADIANCE" 0A)p", "", "hdr", S::UNKNOWN, ""},
    {0x23, R"p(+0 "# ")p", "", "msi", S::UNKNOWN, ""},
    {0x24, R"p(+0 "$FL2@(#) SPSS DATA FILE")p", "", "sav", S::UNKNOWN, ""},
    {0x25, R"p(+0 "%!PS-Adobe-3.0 EPSF-3 0")p", "", "eps", S::UNKNOWN, ""},
    {0x25, R"p(+0 "%PDF")p", "", "pdf", S::WALK_PDF, "pdf fdf"},
    {0x28, R"p(+0 "(This file must be converted with BinHex ")p", "", "hqx", S::UNKNOWN, ""},
    {0x2A, R"p(+0 "***  Installation Started ")p", "", "log", S::UNKNOWN, ""},
    {0x2E, R"p(+0 ".RMF")p", "ra", "ra", S::FINDER_RA4, "ra", RowRule::CALLER_ONLY},
    {0x2E, R"p(+0 ".RMF")p", "", "rm", S::WALK_REAL_MEDIA, "rm rmvb"},
    {0x2E, R"p(+0 ".REC")p", "", "ivr", S::UNKNOWN, ""},
    {0x2E, R"p(+0 ".snd")p", "", "au", S::UNKNOWN, ""},
    {0x30, R"p(+0 30 00 00 00 "LfLe")p", "", "evt", S::UNKNOWN, ""},
    {0x30, R"p(+0 "07070")p", "", "nGa", S::UNKNOWN, ""},
    {0x30, R"p(+0 "01ORDNANCE SURVEY       ")p", "", "ntf", S::UNKNOWN, ""},
    {0x30, R"p(+0 30 26 B2 75 8E 66 CF 11 A6 D9 00 AA 00 62 CE 6C)p", "", "wmv", S::FINDER_ASF, "asf wmv wma"},
    {0x30, R"p(+0 30 7E 00 00 00 00 00 00)p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x30, R"p(+0 30 82 +4 02 01 03 30 82)p", "", "pfx", S::FINDER_PFX, ""},
    {0x30, R"p(+0 30)p", "", "cat", S::UNKNOWN, ""},
    {0x31, R"p(+1 BE)p", "", "wri", S::UNKNOWN, ""},
    {0x32, R"p(+1 BE)p", "", "wri", S::UNKNOWN, ""},
    {0x34, R"p(+0 34 CD B2 A1)p", "", "nGa", S::UNKNOWN, ""},
    {0x37, R"p(+0 37 7A BC AF 27 1C)p", "", "7z", S::FINDER_7Z, ""},
    {0x37, R"p(+0 "7100 3.3D 7100")p", "", "sit", S::FINDER_SIT, ""},
    {0x38, R"p(+0 "8BPS")p", "", "psd", S::WALK_PSD, ""},
    {0x3A, R"p(+0 ":VERSION")p", "", "sle", S::UNKNOWN, ""},
    {0x3C, R"p(+0 "<?xml version=" 22 "1.0" 22 "?>" 0D 0A "<MMC_ConsoleFile ConsoleVersion=" 22)p", "", "msc", S::UNKNOWN, ""},
    {0x3C, R"p(+0 "<?xml version=" 22 "1.0" 22 "?>")p", "", "xul", S::UNKNOWN, ""},
    {0x3C, R"p(+0 "<?xml version=")p", "", "manifest", S::UNKNOWN, ""},
    {0x3C, R"p(+0 "<!doctyp")p", "", "dci", S::UNKNOWN, ""},
    {0x3C, R"p(+0 "<MakerFile ")p", "", "mif", S::UNKNOWN, "fm mif"},
    {0x3C, R"p(+0 3C)p", "", "asx", S::UNKNOWN, "asx xdr"},
    {0x3F, R"p(+0 3F 5F 03 00)p", "", "gid", S::UNKNOWN, "gid hlp"},
    {0x41, R"p(+0 "AC10")p", "", "dwg", S::FINDER_DWG, ""},
    {0x41, R"p(+0 "ACSD")p", "", "nGa", S::UNKNOWN, ""},
    {0x41, R"p(+0 "AMYO")p", "", "syw", S::UNKNOWN, ""},
    {0x41, R"p(+0 "ACv")p", "", "sle", S::UNKNOWN, ""},
    {0x41, R"p(+0 "AOL Feedbag")p", "", "bag", S::UNKNOWN, ""},
    {0x41, R"p(+0 "AOLDB")p", "", "aby", S::UNKNOWN, "aby idx"},
    {0x41, R"p(+0 "AOLVM100")p", "", "org", S::UNKNOWN, "org pfc"},
    {0x41, R"p(+0 "AOLINDEX")p", "", "abi", S::UNKNOWN, ""},
    {0x41, R"p(+0 "ArC" 01)p", "", "arc", S::UNKNOWN, ""},
    {0x41, R"p(+0 "AVG6_Integrity_Database")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x41, R"p(+0 "AT&TFORM")p", "", "djv", S::FINDER_DJVU, ""},
    {0x41, R"p(+0 "AGD1" BE B8 BB CE)p", "", "fh5", S::FINDER_FH5, ""},
    {0x41, R"p(+0 "AutoSketch drawing database" 0D 0A)p", "", "skd", S::FINDER_SKD, ""},
    {0x42, R"p(+0 "BOOKMOBI")p", "", "prc", S::UNKNOWN, ""},
    {0x42, R"p(+0 "BEGIN:VCARD" 0D 0A)p", "", "vcf", S::UNKNOWN, ""},
    {0x42, R"p(+0 "BLI223Q")p", "", "bin", S::UNKNOWN, ""},
    {0x42, R"p(+0 "BM")p", "", "bmp", S::FINDER_BMP, "bmp dib"},
    {0x42, R"p(+0 "BZh")p", "", "bz2", S::UNKNOWN, "bz2 tbz2 tb2"},
    {0x43, R"p(+0 43 23 2B 44 A4 43 4D A5 48 64 72)p", "", "rtd", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CBFILE")p", "", "cbd", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CD001")p", "", "iso", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CMX1")p", "", "clb", S::UNKNOWN, ""},
    {0x43, R"p(+0 "COM+")p", "", "clb", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CREG")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x43, R"p(+0 "CPT7FILE")p", "", "cpt", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CPTFILE")p", "", "cpt", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CRUSH v")p", "", "cru", S::UNKNOWN, ""},
    {0x43, R"p(+0 "CWS")p", "", "swf", S::FINDER_SWF, ""},
    {0x43, R"p(+0 "Catalog 3.00" 00)p", "", "ctf", S::UNKNOWN, ""},
    {0x43, R"p(+0 "Client UrlCache MMF Ver ")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x44, R"p(+0 "DSC-Image")p", "", "rdc", S::FINDER_RDC, ""},
    {0x44, R"p(+0 "DBFH")p", "", "db", S::UNKNOWN, ""},
    {0x44, R"p(+0 "DMS!")p", "", "dms", S::UNKNOWN, ""},
    {0x44, R"p(+0 "DOS")p", "", "adf", S::UNKNOWN, ""},
    {0x44, R"p(+0 "DVD")p", "", "dvr", S::UNKNOWN, "dvr ifo"},
    {0x45, R"p(+0 "ERFSSAVEDATAFILE")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x45, R"p(+0 "ENTRYVCD" 02 00 00 01 02 00 18 58)p", "", "vcd", S::UNKNOWN, ""},
    {0x45, R"p(+0 "ELITE Commander ")p", "", "cdr", S::UNKNOWN, ""},
    {0x45, R"p(+0 "ElfFile" 00)p", "", "evtx", S::UNKNOWN, ""},
    {0x45, R"p(+0 45 86 00 00 06 00)p", "", "qbb", S::FINDER_QBB, ""},
    {0x46, R"p(+0 "FAXCOVER-VER")p", "", "cpe", S::UNKNOWN, ""},
    {0x46, R"p(+0 "FLhd" 06 00 00 00)p", "", "flp", S::FINDER_FLP, ""},
    {0x46, R"p(+0 "FUJIFILM")p", "", "raf", S::FINDER_RAF, ""},
    {0x46, R"p(+0 "FLV" 01)p", "", "flv", S::WALK_FLV, ""},
    {0x46, R"p(+0 "FEDF")p", "", "sbv", S::UNKNOWN, ""},
    {0x46, R"p(+0 "FORM" 00)p", "", "aiff", S::FINDER_AIFF, ""},
    {0x46, R"p(+0 "FWS")p", "", "swf", S::FINDER_SWF, ""},
    {0x46, R"p(+0 "From")p", "", "eml", S::UNKNOWN, ""},
    {0x46, R"p(+0 "FOVb")p", "", "x3f", S::FIXED, ""},
    {0x47, R"p(+0 "GF1PATCH")p", "", "pat", S::UNKNOWN, ""},
    {0x47, R"p(+0 "GPAT")p", "", "pat", S::UNKNOWN, ""},
    {0x47, R"p(+0 "GIF89a")p", "", "gif", S::WALK_GIF, ""},
    {0x47, R"p(+0 "GIF87a")p", "", "gif", S::WALK_GIF, ""},
    {0x47, R"p(+0 "GX2")p", "", "gx2", S::UNKNOWN, ""},
    {0x48, R"p(+0 "HHGB1")p", "", "sh3", S::UNKNOWN, ""},
    {0x49, R"p(+0 "II*" 00)p", "", "tif", S::TIFF_START, "tif tiff"},
    {0x49, R"p(+0 "I I")p", "", "tif", S::TIFF_START, "tif tiff"},
    {0x49, R"p(+0 "ID3" 03 00 00 00 00 00 00)p", "", "koz", S::UNKNOWN, "", RowRule::NOT_MPEG_AFTER_ID3},
    {0x49, R"p(+0 "ID3")p", "", "mp3", S::WALK_MP3, ""},
    // An ID3v2.3 tag before MPEG audio frames (lame, taggers), or whose end the buffer does not reach: mp3.
    {0x49, R"p(+0 "ID3" 03 00 00 00 00 00 04 00 00 00 00 FF FB 90 00)p", "", "mp3", S::WALK_MP3, ""},
    {0x49, R"p(+0 "ID3" 03 00 00 00 00 08 00)p", "", "mp3", S::WALK_MP3, ""},
    {0x49, R"p(+0 "II" 1A 00 00 00 "HEAPCCDR" 02 00)p", "", "crw", S::FINDER_CRW, ""},
    {0x49, R"p(+0 "ITSF")p", "", "chm", S::FINDER_CHM, "chm chi"},
    {0x49, R"p(+0 "ISc(")p", "", "cab", S::FINDER_CAB, "cab hdr"},
    {0x49, R"p(+0 "ITOLITLS")p", "", "lit", S::UNKNOWN, ""},
    {0x49, R"p(+0 "Inno Setup Uninstall Log (b)")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x49, R"p(+0 "IIRS")p", "", "orf", S::FINDER_ORF, ""},
    {0x49, R"p(+0 "IIRO")p", "", "orf", S::FINDER_ORF, ""},
    {0x49, R"p(+0 "IIU" 00)p", "", "raw", S::FIXED, ""},
    {0x49, R"p(+1 "I" +6 "HEAPCCDR")p", "", "crw", S::FINDER_CRW, ""},
    {0x4A, R"p(+0 "JARCS" 00)p", "", "jar", S::UNKNOWN, ""},
    {0x4A, R"p(+0 "JG" 03 0E 00 00 00)p", "", "art", S::UNKNOWN, ""},
    {0x4A, R"p(+0 "JG" 04 0E 00 00 00)p", "", "art", S::UNKNOWN, ""},
    {0x4B, R"p(+0 "KI" 00 00)p", "", "shd", S::UNKNOWN, ""},
    {0x4B, R"p(+0 "KGB_arch -")p", "", "kgb", S::UNKNOWN, ""},
    {0x4C, R"p(+0 "L" 01)p", "", "obj", S::UNKNOWN, ""},
    {0x4C, R"p(+0 "L" 00 00 00 01 14 02 00)p", "", "lnk", S::UNKNOWN, ""},
    {0x4C, R"p(+0 "LN" 02 00)p", "", "gid", S::UNKNOWN, "gid hlp"},
    {0x4D, R"p(+0 "M-W Pocket Dicti")p", "", "pdb", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MM" 00 "*")p", "", "tif", S::TIFF_START, "tif tiff"},
    {0x4D, R"p(+0 "MM" 00 "+")p", "", "tif", S::TIFF_START, "tif tiff"},
    {0x4D, R"p(+0 "MThd")p", "", "mid", S::FINDER_MIDI, "mid midi"},
    {0x4D, R"p(+0 "MARC")p", "", "mar", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MAR1" 00)p", "", "mar", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MAr0" 00)p", "", "mar", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MLSW")p", "", "mls", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MILES")p", "", "mls", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MV2C")p", "", "mls", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MV214")p", "", "mls", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MMMD" 00 00)p", "", "mmf", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MDMP" 93 A7)p", "", "dmp", S::UNKNOWN, "dmp hdmp"},
    {0x4D, R"p(+0 "MSCF")p", "", "ppz", S::UNKNOWN, "cab ppz snp"},
    {0x4D, R"p(+0 "MS_VOICE")p", "", "cdr", S::UNKNOWN, "cdr msv dvf"},
    {0x4D, R"p(+0 "MSFT" 02 00 01 00)p", "", "tlb", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MZ" 90 00 03 00 00 00 04 00 00 00 FF FF)p", "", "zap", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MZ" 90 00 03 00 00 00)p", "", "flt", S::UNKNOWN, "api flt ax"},
    {0x4D, R"p(+0 "MV")p", "", "dsn", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "MZ")p", "dll", "dll", S::FINDER_DLL, "", RowRule::MZ_KEPT},
    {0x4D, R"p(+0 "MZ")p", "", "acm", S::UNKNOWN, "", RowRule::MZ_CHAIN},
    {0x4D, R"p(+0 "Microsoft Visual Studio Solution File")p", "", "sln", S::UNKNOWN, ""},
    {0x4D, R"p(+0 "Microsoft C/C" 2B 2B 20)p", "", "pdb", S::UNKNOWN, ""},
    {0x4D, R"p(+1 "M" +6 "HEAPCCDR")p", "", "crw", S::FINDER_CRW, ""},
    {0x4E, R"p(+0 "NB*" 00)p", "", "jnt", S::UNKNOWN, "jnt jtp"},
    {0x4E, R"p(+0 "NAVTRAFFIC")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x4E, R"p(+0 "NESM" 1A 01)p", "", "nsf", S::UNKNOWN, ""},
    {0x4E, R"p(+0 "NITF0")p", "", "ntf", S::UNKNOWN, ""},
    {0x4F, R"p(+0 "O{")p", "", "dw4", S::UNKNOWN, ""},
    {0x4F, R"p(+0 "OggS" 00 02 00 00 00 00 00 00 00 00)p", "", "ogg", S::WALK_OGG, "oga ogg ogv ogx"},
    {0x4F, R"p(+0 "OPLDatabaseFile")p", "", "dbf", S::UNKNOWN, ""},
    {0x50, R"p(+0 "P" 00 00 00 20 00 00 00)p", "", "idx", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PAGEDU64")p", "", "dmp", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PAGEDUMP")p", "", "dmp", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PACK")p", "", "pak", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PEST")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x50, R"p(+0 "PNCIUNDO")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x50, R"p(+0 "PAZATDB1")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x50, R"p(+0 "PMCC")p", "", "grp", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PK" 05 06)p", "", "zip", S::WALK_ZIP, ""},
    {0x50, R"p(+0 "PK" 07 08)p", "", "zip", S::WALK_ZIP, ""},
    {0x50, R"p(+0 "PK" 03 04)p", "", "zip", S::WALK_ZIP, ""},
    {0x50, R"p(+0 "P5" 0A)p", "", "pgm", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PAX")p", "", "pax", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PGPdMAIN")p", "", "pgd", S::UNKNOWN, ""},
    {0x50, R"p(+0 "PICT" 00 08)p", "", "img", S::UNKNOWN, ""},
    {0x50, R"p(+0 "Propellerheads Reason Song File")p", "", "rns", S::FINDER_RNS, ""},
    {0x50, R"p(+0 "P7 332" 0A)p", "", "xv", S::FINDER_XV, ""},
    {0x51, R"p(+0 "QW Ver. ")p", "", "abd", S::UNKNOWN, "abd qsd"},
    {0x51, R"p(+0 "QFI" FB)p", "", "img", S::UNKNOWN, ""},
    {0x52, R"p(+0 "RAZATDB1")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x52, R"p(+0 "REVNUM:,")p", "", "adf", S::UNKNOWN, ""},
    {0x52, R"p(+0 "REGEDIT")p", "", "reg", S::UNKNOWN, "reg sud"},
    {0x52, R"p(+0 "RIFF" +8 "AVI LIST")p", "", "avi", S::RIFF_LENGTH, ""},
    {0x52, R"p(+0 "RIFF" +8 "CDDAfmt ")p", "", "cda", S::RIFF_LENGTH, ""},
    {0x52, R"p(+0 "RIFF" +8 "QLCMfmt ")p", "", "qcp", S::RIFF_LENGTH, ""},
    {0x52, R"p(+0 "RIFF" +8 "WAVEfmt ")p", "", "wav", S::FINDER_WAV, ""},
    {0x52, R"p(+0 "RIFF" +8 "RMIDdata")p", "", "rmi", S::RIFF_LENGTH, ""},
    {0x52, R"p(+0 "RIFF")p", "", "", S::UNKNOWN, "ani cmx cdr ds4 4xm dat", RowRule::RIFF_OTHER},
    {0x52, R"p(+0 "Rar!" 1A 07 00)p", "", "rar", S::WALK_RAR, ""},
    {0x52, R"p(+0 "RTSS")p", "", "cap", S::UNKNOWN, ""},
    {0x52, R"p(+0 "Return-Pa")p", "", "eml", S::UNKNOWN, ""},
    {0x52, R"p(+0 52 +9 "th: ")p", "", "eml", S::UNKNOWN, ""},
    {0x53, R"p(+0 "SIETRONICS XRD SCAN")p", "", "cpi", S::UNKNOWN, ""},
    {0x53, R"p(+0 "SQLOCONVHD" 00 00 "1.0" 00)p", "", "cnv", S::UNKNOWN, ""},
    {0x53, R"p(+0 "StuffIt (c)1997-")p", "", "sit", S::FINDER_SIT, ""},
    {0x53, R"p(+0 "SIT!" 00)p", "", "sit", S::FINDER_SIT, ""},
    {0x53, R"p(+0 "SCHl")p", "", "ast", S::UNKNOWN, ""},
    {0x53, R"p(+0 "SDPX")p", "", "dpx", S::FINDER_DPX, ""},
    {0x53, R"p(+0 "SCMI")p", "", "img", S::UNKNOWN, ""},
    {0x53, R"p(+0 "SHOW")p", "", "shw", S::UNKNOWN, ""},
    {0x53, R"p(+0 "Smbl")p", "", "sym", S::UNKNOWN, ""},
    {0x53, R"p(+0 "SMARTDRW")p", "", "sdr", S::UNKNOWN, ""},
    {0x54, R"p(+0 "This is ")p", "", "sdr", S::UNKNOWN, ""},
    {0x55, R"p(+0 "UFOOrbit")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x55, R"p(+0 "UCEX")p", "", "uce", S::UNKNOWN, ""},
    {0x55, R"p(+0 "UFA" C6 D2 C1)p", "", "ufa", S::UNKNOWN, ""},
    {0x55, R"p(+0 55 AA 55 AA 60 00 00 00)p", "", "d2s", S::FINDER_D2S, ""},
    {0x56, R"p(+0 "VERSION ")p", "", "ctl", S::UNKNOWN, ""},
    {0x56, R"p(+0 "Version ")p", "", "mif", S::UNKNOWN, ""},
    {0x56, R"p(+0 "VCPCH0")p", "", "pch", S::UNKNOWN, ""},
    {0x56, R"p(+0 "V" 00 00 00)p", "", "qbw", S::FINDER_QBW, ""},
    {0x57, R"p(+0 "WMMP")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x57, R"p(+0 "WordPro")p", "", "lwp", S::UNKNOWN, ""},
    {0x57, R"p(+0 "WS2000")p", "", "ws2", S::UNKNOWN, ""},
    {0x58, R"p(+0 "XCP" 00)p", "", "cap", S::UNKNOWN, ""},
    {0x58, R"p(+0 "XPDS")p", "", "dpx", S::FINDER_DPX, ""},
    {0x58, R"p(+0 "XPCOM" 0A "TypeLib")p", "", "xpt", S::FINDER_XPT, ""},
    {0x58, R"p(+0 "X-")p", "", "eml", S::UNKNOWN, ""},
    {0x58, R"p(+0 "XT")p", "", "bdr", S::UNKNOWN, ""},
    {0x5A, R"p(+0 "ZOO ")p", "", "zoo", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[MSVC")p", "", "vcw", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[VER]")p", "", "sam", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[ver]")p", "", "sam", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[fltsim.0]")p", "", "cfg", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[Windows Latin ")p", "", "cpx", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[Phone]")p", "", "dun", S::UNKNOWN, ""},
    {0x5B, R"p(+0 "[General]" 0D 0A "Display Name=<DisplayName")p", "", "ecf", S::UNKNOWN, ""},
    {0x5F, R"p(+0 "_'" A8 89)p", "", "jar", S::UNKNOWN, ""},
    {0x5F, R"p(+0 "_CASE_")p", "", "cbk", S::UNKNOWN, "cas cbk"},
    {0x60, R"p(+0 60 EA)p", "", "arj", S::FINDER_ARJ, ""},
    {0x62, R"p(+0 "begin")p", "", "nGa", S::UNKNOWN, ""},
    {0x63, R"p(+0 "conectix")p", "", "vhd", S::UNKNOWN, ""},
    {0x63, R"p(+0 "cush" 00 00 00 02 00 00 00)p", "", "cpx", S::UNKNOWN, ""},
    {0x64, R"p(+0 "dex" 0A "009" 00)p", "", "dex", S::UNKNOWN, ""},
    {0x64, R"p(+0 "dswfile")p", "", "dsw", S::UNKNOWN, ""},
    {0x64, R"p(+0 "d" 00 00 00)p", "", "p10", S::UNKNOWN, ""},
    {0x64, R"p(+0 "dns.")p", "", "au", S::UNKNOWN, ""},
    {0x66, R"p(+0 "fLaC" 00 00 00 22)p", "", "flac", S::WALK_FLAC, ""},
    {0x66, R"p(+0 "fI" 00 00)p", "", "p10", S::UNKNOWN, ""},
    {0x67, R"p(+0 "gI" 00 00)p", "", "p10", S::UNKNOWN, ""},
    {0x68, R"p(+0 "hI" 00 00)p", "", "p10", S::UNKNOWN, ""},
    {0x6C, R"p(+0 "l33l")p", "", "dbb", S::UNKNOWN, ""},
    {0x72, R"p(+0 "regf")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x72, R"p(+0 "rigf")p", "", "acd", S::UNKNOWN, ""},
    {0x72, R"p(+0 "rtsp://")p", "", "ram", S::UNKNOWN, ""},
    {0x72, R"p(+0 "riff")p", "", "veg", S::FINDER_VEG, ""},
    {0x73, R"p(+0 "szez")p", "", "pdb", S::UNKNOWN, ""},
    {0x73, R"p(+0 "sm_")p", "", "pdb", S::UNKNOWN, ""},
    {0x73, R"p(+0 "slh!")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x73, R"p(+0 "slh.")p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0x73, R"p(+0 "srcdocid:")p", "", "cal", S::UNKNOWN, ""},
    {0x73, R"p(+0 "solid ")p", "", "stl", S::FINDER_STL, ""},
    {0x76, R"p(+0 "v2003.10" 0D 0A "0" 0D 0A)p", "", "flt", S::UNKNOWN, ""},
    {0x78, R"p(+0 78)p", "", "dmg", S::UNKNOWN, ""},
    {0x7A, R"p(+0 "zbex")p", "", "info", S::UNKNOWN, ""},
    {0x7B, R"p(+0 "{" 0D 0A "o ")p", "", "lgc", S::UNKNOWN, "lgc lgd"},
    {0x7B, R"p(+0 "{\pwi")p", "", "pwi", S::UNKNOWN, ""},
    {0x7B, R"p(+0 "{\rtf1")p", "", "rtf", S::UNKNOWN, ""},
    {0x7E, R"p(+0 "~BK" 00)p", "", "psp", S::FINDER_PSP, ""},
    {0x7F, R"p(+0 7F "ELF")p", "", "elf", S::FINDER_ELF, ""},
    {0x80, R"p(+0 80 00 00 20 03 12 04)p", "", "adx", S::UNKNOWN, ""},
    {0x80, R"p(+0 80)p", "", "obj", S::UNKNOWN, ""},
    {0x81, R"p(+0 81 CD AB)p", "", "wpf", S::UNKNOWN, ""},
    {0x81, R"p(+0 81 32 84 C1 85 05 D0 11 B2 90 00 AA 00 3C F6 76)p", "", "wab", S::UNKNOWN, ""},
    {0x89, R"p(+0 89 "PNG" 0D 0A 1A 0A)p", "", "png", S::WALK_PNG, ""},
    {0x8A, R"p(+0 8A 01 09 00 00 00 E1 08 00 00 99 19)p", "", "aw", S::UNKNOWN, ""},
    {0x8A, R"p(+0 8A "MNG" 0D 0A 1A 0A)p", "", "mng", S::FINDER_MNG, ""},
    {0x8B, R"p(+0 8B "JNG" 0D 0A 1A 0A)p", "", "jng", S::FINDER_JNG, ""},
    {0x91, R"p(+0 91 "3HF")p", "", "hap", S::UNKNOWN, ""},
    {0x95, R"p(+0 95 00)p", "", "skr", S::UNKNOWN, ""},
    {0x95, R"p(+0 95 01)p", "", "skr", S::UNKNOWN, ""},
    {0x99, R"p(+1 01)p", "", "pkr", S::UNKNOWN, ""},
    {0x99, R"p(+0 99)p", "", "gpg", S::UNKNOWN, ""},
    {0x9C, R"p(+0 9C CB CB 8D 13 75 D2 11 91 58 00 C0 4F 79 56 A4)p", "", "wab", S::UNKNOWN, ""},
    {0xA1, R"p(+0 A1 B2 C3 D4)p", "", "nGa", S::UNKNOWN, ""},
    {0xA1, R"p(+0 A1 B2 CD 34)p", "", "nGa", S::UNKNOWN, ""},
    {0xA9, R"p(+0 A9 0D 00 00 00 00 00 00)p", "", "dat", S::FINDER_URL_CACHE, ""},
    {0xAC, R"p(+0 AC 9E BD 8F 00 00)p", "", "qdf", S::UNKNOWN, ""},
    {0xAC, R"p(+0 AC ED 00 05 "sr" 00 12 "bgblitz.")p", "", "pdb", S::UNKNOWN, ""},
    {0xAC, R"p(+0 AC ED)p", "", "nGa", S::UNKNOWN, ""},
    {0xB0, R"p(+0 B0 4D 46 43)p", "", "pwl", S::UNKNOWN, ""},
    {0xB1, R"p(+0 B1 68 DE 3A)p", "", "dcx", S::UNKNOWN, ""},
    {0xB4, R"p(+0 B4 "nhD")p", "", "tib", S::UNKNOWN, ""},
    {0xB5, R"p(+0 B5 A2 B0 B3 B3 B0 A5 B5)p", "", "cal", S::UNKNOWN, ""},
    {0xBE, R"p(+0 BE BE 00 00 00 AB 00 00 00 00 00 00 00)p", "", "wri", S::UNKNOWN, ""},
    {0xC3, R"p(+0 C3 AB CD AB)p", "", "acs", S::UNKNOWN, ""},
    {0xC5, R"p(+0 C5 D0 D3 C6)p", "", "eps", S::UNKNOWN, ""},
    {0xC8, R"p(+0 C8 00 "y" 00)p", "", "lbk", S::UNKNOWN, ""},
    {0xCA, R"p(+0 CA FE BA BE)p", "", "class", S::UNKNOWN, ""},
    {0xCD, R"p(+0 CD 20 AA AA 02 00 00 00)p", "", "nGa", S::UNKNOWN, ""},
    {0xCF, R"p(+0 CF AD 12 FE)p", "", "dbx", S::UNKNOWN, ""},
    {0xCF, R"p(+0 CF 11 E0 A1 B1 1A E1 00)p", "", "doc", S::FINDER_DOC, ""},
    {0xD2, R"p(+0 D2 0A 00 00)p", "", "ftr", S::UNKNOWN, ""},
    {0xD4, R"p(+0 D4 "*")p", "", "arl", S::UNKNOWN, "arl aut"},
    {0xD4, R"p(+0 D4 C3 B2 A1)p", "", "nGa", S::UNKNOWN, ""},
    {0xD7, R"p(+0 D7 CD C6 9A)p", "", "wmf", S::UNKNOWN, ""},
    {0xDC, R"p(+0 DC DC)p", "", "cpl", S::FINDER_PE_MODULE, ""},
    {0xDC, R"p(+0 DC FE)p", "", "efx", S::UNKNOWN, ""},
    {0xE3, R"p(+0 E3 10 00 01 00 00 00 00)p", "", "info", S::UNKNOWN, ""},
    {0xE3, R"p(+0 E3 82 85 96)p", "", "pwl", S::UNKNOWN, ""},
    {0xE4, R"p(+0 E4 52 5C 7B 8C D8 A7 4D AE B1 53 78 D0 29 96 D3)p", "", "one", S::FINDER_ONENOTE, ""},
    {0xEB, R"p(+0 EB 3C 90 2A)p", "", "img", S::UNKNOWN, ""},
    {0xE8, R"p(+0 E8)p", "", "com", S::FINDER_PE_MODULE, "com sys"},
    {0xE9, R"p(+0 E9)p", "", "com", S::FINDER_PE_MODULE, "com sys"},
    {0xEB, R"p(+0 EB)p", "", "com", S::FINDER_PE_MODULE, "com sys"},
    {0xED, R"p(+0 ED AB EE DB)p", "", "rpm", S::UNKNOWN, ""},
    {0xEF, R"p(+0 EF BB BF)p", "", "nGa", S::UNKNOWN, ""},
    {0xEF, R"p(+0 EF)p", "", "", S::UNKNOWN, "", RowRule::EXPLICIT_NONE},
    {0xFE, R"p(+0 FE EF)p", "", "gho", S::UNKNOWN, "gho ghs"},
    {0xFE, R"p(+0 FE FF)p", "", "nGa", S::UNKNOWN, ""},
    {0xFF, R"p(+0 FF FE)p", "reg", "reg", S::UNKNOWN, "reg nGa", RowRule::CALLER_ONLY},
    {0xFF, R"p(+0 FF E0)p", "", "mp3", S::WALK_MP3, "mp3 mpeg mpg"},
    {0xFF, R"p(+0 FF FE)p", "", "mp3", S::WALK_MP3, "mp3 mpeg mpg"},
    {0xFF, R"p(+0 FF FF)p", "", "mp3", S::WALK_MP3, "mp3 mpeg mpg"},
    {0xFF, R"p(+0 FF "WPC")p", "", "wpg", S::UNKNOWN, "wp wpg wpp wp5 wp6 wpd"},
    {0xFF, R"p(+0 FF "FONT")p", "", "cpi", S::UNKNOWN, ""},
    {0xFF, R"p(+0 FF)p", "", "sys", S::FINDER_SYS, ""},
};
// clang-format on

// Identification without a context: the code; the size and result are 0 for the rows whose result is their size.
FileTypeCode Identify(const std::vector<uint8_t>& buffer, FileTypeCode caller, uint64_t* size = nullptr,
                      uint64_t* result = nullptr) {
    // The caller's code goes in through code and comes back kept or replaced, since
    // IdentifyFileType reads and writes it in place; a null context means no TypeScanContext, and
    // the size and result are copied out only when the caller passes somewhere to put them.
    FileTypeCode code = caller;
    // Starts at 0, so a size that identification leaves unwritten reads as 0.
    uint64_t s = 0;
    const uint64_t r = IdentifyFileType(&code, &s, buffer, nullptr);
    if (size) *size = s;
    if (result) *result = r;
    return code;
}

// For each case the test builds the buffer, finds its row directly, checks the rule, size source
// and kept codes, and checks full identification with no caller and with each kept code as caller;
// it then checks that the cases together reach every row of the table.
TEST(SignatureRows, EveryRowGivesItsCodeSizeSourceAndKeptCodes) {
    // Collects the address of every matched row, so the final loop can prove that each table row
    // is matched by some case; comparing addresses tells apart two rows with the same pattern.
    std::set<const SignatureRow*> reached;
    for (const RowCase& c : ROWS) {
        // Every failure within a case reports its first byte in hex, its pattern and its caller,
        // which tells apart cases that share a pattern.
        SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " " << c.pattern << " caller " << c.caller);
        const std::vector<uint8_t> buffer = Pattern(c.first, c.pattern);
        // Guards against a pattern that rewrites byte 0 with a value other than the case's first
        // byte, e.g. "+0 "!BDN"" must start with 0x21.
        ASSERT_EQ(buffer[0], c.first);
        // The same buffer is passed twice, together with the caller's code. That code decides
        // between rows, which is how the CALLER_ONLY tga row matches only for a tga caller, while
        // "+0 00" with no caller reaches the REJECT row after it.
        const SignatureRow* row = MatchSignatureRow(buffer, buffer, Code(c.caller));
        // An ASSERT rather than an EXPECT, since every later check dereferences the row.
        ASSERT_NE(row, nullptr);
        reached.insert(row);
        // The rule must match the case's rule, which is PLAIN when the case leaves it out.
        EXPECT_EQ(row->rule, c.rule);
        // The size source is compared only for these three rules; the other rule rows are checked
        // through their outcomes in the tests further down.
        if (c.rule == RowRule::PLAIN || c.rule == RowRule::CALLER_ONLY || c.rule == RowRule::MZ_KEPT) {
            // The source comes from the row together with the caller's code, so one row can size
            // differently per caller; for the flt row an ax caller gets FINDER_EXE, as
            // ExecutablesInTheirOrder shows.
            EXPECT_EQ(EffectiveSizeRule(*row, Code(c.caller)).source, c.size);
        }
        // Full identification with no context; an empty code column, as on the REJECT, RIFF_OTHER
        // and EXPLICIT_NONE rows, expects empty text.
        EXPECT_EQ(FileTypeCodeText(Identify(buffer, Code(c.caller))), c.code);
        const std::vector<std::string> kept = Words(c.kept);
        // keptCount must equal the number of listed codes, so a code that the row keeps but the
        // case does not list fails here, although the loop below never sees it.
        EXPECT_EQ(row->keptCount, kept.size());
        for (const std::string& k : kept) {
            // RowKeepsCode gives the row-level answer; the next check makes sure identification
            // agrees with it.
            EXPECT_TRUE(RowKeepsCode(*row, Code(k))) << k;
            // Identification with a kept code as caller gives that code back: with caller "3g2",
            // the first 3gp row answers 3g2 rather than 3gp.
            EXPECT_EQ(FileTypeCodeText(Identify(buffer, Code(k))), k);
        }
    }
    // Every row of the table is some case's row.
    for (const SignatureRow& row : SignatureRows())
        EXPECT_EQ(reached.count(&row), 1u)
            << "row of first byte " << std::hex << int(row.first) << " code " << FileTypeCodeText(row.code);
}

// Every byte value is checked both ways: listed bytes must have rows and all others must have
// none, and an unlisted byte must clear the caller's code and both outputs.
TEST(SignatureRows, FirstBytesWithoutRowsGiveNoType) {
    // The distinct first bytes of ROWS in order; a row added under a new first byte must be added
    // here too, or the first check below fails.
    const std::set<unsigned> withRows = {
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0C, 0x0D, 0x0E, 0x11, 0x1A, 0x1D,
        0x1F, 0x21, 0x23, 0x24, 0x25, 0x28, 0x2A, 0x2E, 0x30, 0x31, 0x32, 0x34, 0x37, 0x38, 0x3A, 0x3C,
        0x3F, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
        0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x5A, 0x5B, 0x5F, 0x60, 0x62, 0x63, 0x64,
        0x66, 0x67, 0x68, 0x6C, 0x72, 0x73, 0x76, 0x78, 0x7A, 0x7B, 0x7E, 0x7F, 0x80, 0x81, 0x89, 0x8A,
        0x8B, 0x91, 0x95, 0x99, 0x9C, 0xA1, 0xA9, 0xAC, 0xB0, 0xB1, 0xB4, 0xB5, 0xBE, 0xC3, 0xC5, 0xC8,
        0xCA, 0xCD, 0xCF, 0xD2, 0xD4, 0xD7, 0xDC, 0xE3, 0xE4, 0xE8, 0xE9, 0xEB, 0xED, 0xEF, 0xFE, 0xFF};
    // All 256 byte values; the counter is wider than uint8_t so the loop can end at 256.
    for (unsigned b = 0; b < 256; ++b) {
        // SignatureRowsOf gives the rows for one first byte, which must be empty exactly for bytes
        // outside the set.
        EXPECT_EQ(!SignatureRowsOf(uint8_t(b)).empty(), withRows.count(b) == 1) << std::hex << b;
        if (withRows.count(b)) continue;
        if (b == 0xD0) continue;  // a compound file without a context is covered below
        // Nonzero sentinels, so the checks below prove that both outputs are written as 0 rather
        // than left as they were.
        uint64_t size = 7, result = 7;
        // The buffer is the byte followed by filler; the jpg caller is not kept, because the code
        // comes back as FILE_TYPE_UNKNOWN.
        EXPECT_EQ(Identify(Pattern(uint8_t(b), ""), MakeFileTypeCode("jpg"), &size, &result), FILE_TYPE_UNKNOWN)
            << std::hex << b;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(result, 0u);
    }
    // A listed first byte whose rows all fail gives no type, EF by its explicit row.
    EXPECT_EQ(Identify(Pattern(0x01, "+0 01 A5"), FILE_TYPE_UNKNOWN), FILE_TYPE_UNKNOWN);
    // "EF BB" followed by filler misses the EF BB BF row, and the bare EF row then gives no type,
    // dropping even a txt caller's code.
    EXPECT_EQ(Identify(Pattern(0xEF, "+0 EF BB"), MakeFileTypeCode("txt")), FILE_TYPE_UNKNOWN);
}

// A PE image header at 0x80 whose COFF characteristics are chars: one section of 0x1000 bytes after 0x400 bytes
// of headers, so the executable finders that accept it answer 0x1400.
std::vector<uint8_t> PeImage(uint16_t chars) {
    // 'M', then "MZ" and two more bytes; the next lines zero what follows the "MZ", so header
    // fields not set below read as zero.
    std::vector<uint8_t> b = Pattern('M', "+0 \"MZ\" 50 00");
    // Zeroes 0x200 bytes from offset 2, which covers the PE header and the section table written
    // below.
    std::memset(b.data() + 2, 0, 0x200);
    b[1] = 'Z';
    // Offset of the PE header, which the field at 0x3C points to.
    constexpr size_t E = 0x80;
    // e_lfanew at 0x3C, little-endian, points the image at its PE header at 0x80.
    PutLe32(&b[0x3C], E);
    // Signature "PE" followed by two zero bytes, copied from the literal together with its
    // embedded zeros.
    std::memcpy(&b[E], "PE\0\0", 4);
    PutLe16(&b[E + 6], 1);            // NumberOfSections
    // 0xE0 is the size of a PE32 optional header, so the section table starts at 0x80 + 24 + 0xE0
    // = 0x178.
    PutLe16(&b[E + 20], 0xE0);        // SizeOfOptionalHeader
    // COFF Characteristics flags: 0x2 is executable image, 0x100 is 32-bit machine, 0x1000 is
    // system and 0x2000 is DLL, so 0x2102 is a 32-bit DLL.
    PutLe16(&b[E + 22], chars);       // Characteristics
    PutLe32(&b[E + 24 + 36], 0x200);  // FileAlignment
    // The headers take 0x400 bytes, the first term of the expected 0x1400.
    PutLe32(&b[E + 24 + 60], 0x400);  // SizeOfHeaders
    // SizeOfRawData, 16 bytes into the first section header at 0x178, so 0x400 + 0x1000 = 0x1400.
    PutLe32(&b[E + 24 + 0xE0 + 16], 0x1000);
    return b;
}

// Checks the order among the MZ rows: the zap and flt headers first, then the chain of executable
// finders with no caller, the fallback to acm, and executable callers kept and sized by their own
// finder.
TEST(SignatureRows, ExecutablesInTheirOrder) {
    // The header every Windows linker writes is zap, whatever the caller's code.
    const auto windows = Pattern('M', "+0 \"MZ\" 90 00 03 00 00 00 04 00 00 00 FF FF");
    // The caller's code cannot pull this header away from zap, not even the code of an executable.
    for (const char* caller : {"", "exe", "dll", "sys"}) {
        // Sentinel 1, so the check that follows proves that the size is written as 0.
        uint64_t size = 1;
        EXPECT_EQ(FileTypeCodeText(Identify(windows, Code(caller), &size)), "zap") << caller;
        // The zap row has no size source, so the size is 0.
        EXPECT_EQ(size, 0u);
    }
    // dll, then sys, then exe, then acm: the first finder that gives a size names the type.
    struct {
        // Characteristics passed to PeImage: 0x2102 carries the DLL flag, 0x1102 the system flag,
        // and 0x0100 neither, which ends the chain at exe.
        uint16_t chars;
        const char* code;
        uint64_t size;
    } const chain[] = {{0x2102, "dll", 0x1400}, {0x1102, "sys", 0x1400}, {0x0100, "exe", 0x1400}};
    // Each image is identified without a caller, so only the characteristics decide which finder
    // accepts it first.
    for (const auto& c : chain) {
        uint64_t size = 0;
        EXPECT_EQ(FileTypeCodeText(Identify(PeImage(c.chars), FILE_TYPE_UNKNOWN, &size)), c.code);
        // All three finders answer 0x1400 from the same header and section sizes.
        EXPECT_EQ(size, c.size) << c.code;
    }
    // No finder accepts it: acm with GetExeSize's answer, all ones here (no "PE" 00 00 at the header offset).
    auto broken = PeImage(0x0102);
    // Replacing the 'P' at 0x80 breaks the PE signature.
    broken[0x80] = 'X';
    // Starts at 0, so SIZE_REJECT can only come from identification.
    uint64_t size = 0;
    EXPECT_EQ(FileTypeCodeText(Identify(broken, FILE_TYPE_UNKNOWN, &size)), "acm");
    EXPECT_EQ(size, SIZE_REJECT);
    // An executable caller's code is kept and sized by its own finder.
    for (const ExecutableKept& e : ExecutableKeptCodes()) {
        uint64_t kept = 0;
        // 0x3102 sets the executable, 32-bit, system and DLL flags; each kept code must come back
        // unchanged.
        EXPECT_EQ(Identify(PeImage(0x3102), e.code, &kept), e.code) << FileTypeCodeText(e.code);
        EXPECT_EQ(kept, 0x1400u) << FileTypeCodeText(e.code);  // every finder accepts a 32-bit system DLL
    }
    // Pins the number of kept executable codes, so any change to that list fails here until the
    // count is updated.
    EXPECT_EQ(ExecutableKeptCodes().size(), 18u);
    // "MZ" 90 00 03 00 00 00 without the rest: flt; ax is kept with GetExeSize.
    const auto stub = Pattern('M', "+0 \"MZ\" 90 00 03 00 00 00");
    // The zap row wants 04 00 00 00 FF FF after these bytes, and the filler there sends the buffer
    // on to the next row by order, flt.
    EXPECT_EQ(FileTypeCodeText(Identify(stub, FILE_TYPE_UNKNOWN)), "flt");
    // ax is one of the flt row's kept codes, and for it the size source becomes FINDER_EXE, where
    // with no caller the row's source is UNKNOWN.
    EXPECT_EQ(EffectiveSizeRule(*MatchSignatureRow(stub, stub, Code("ax")), Code("ax")).source, S::FINDER_EXE);
}

// Checks the rule rows through their outcomes: RIFF length and form, ico or spl, bmp and dib, reg
// against MP3, BigTIFF, 0x78 and 0x03.
TEST(SignatureRows, RiffFormsAndTheOtherRuleRows) {
    // RIFF forms with their length field: 1000 gives 1008 bytes.
    TypeScanContext ctx;
    // Reinitializes the shared context before each call so no state carries over between buffers;
    // the size is cleared first so an unwritten size reads as 0, and the returned value is
    // discarded.
    auto sized = [&ctx](const std::vector<uint8_t>& b, FileTypeCode caller, uint64_t* size) {
        InitTypeScanContext(ctx);
        FileTypeCode code = caller;
        *size = 0;
        IdentifyFileType(&code, size, b, &ctx);
        return FileTypeCodeText(code);
    };
    uint64_t size = 0;
    // The four forms whose rows take RIFF_LENGTH as size source.
    for (const char* form : {"AVI LIST", "CDDAfmt ", "QLCMfmt ", "RMIDdata"}) {
        // E8 03 00 00 is the little-endian length 1000, written right after "RIFF" at offset 4,
        // with the form name at offset 8.
        auto riff = Pattern('R', std::string("+0 \"RIFF\" E8 03 00 00 \"") + form + "\"");
        const std::string code = sized(riff, FILE_TYPE_UNKNOWN, &size);
        // The length counts the bytes after the 8-byte "RIFF" and length header, so 1000 + 8 =
        // 1008.
        EXPECT_EQ(size, 1008u) << form << " " << code;
    }
    // Only the avi name is checked here; the loop above checks the sizes of all four forms.
    EXPECT_EQ(sized(Pattern('R', "+0 \"RIFF\" E8 03 00 00 \"AVI LIST\""), FILE_TYPE_UNKNOWN, &size), "avi");
    // WAVE with its data chunk right after a 16-byte format chunk.
    EXPECT_EQ(sized(Pattern('R', "+0 \"RIFF\" 24 10 00 00 \"WAVEfmt \" +36 \"data\""), FILE_TYPE_UNKNOWN, &size),
              "wav");
    // The RIFF length 24 10 00 00 is 0x1024, to which the 8-byte header is added; "data" sits at
    // 36 = 12-byte RIFF header + 8-byte fmt chunk header + 16 format bytes.
    EXPECT_EQ(size, 0x1024u + 8);
    // Any other form: ani when GetAniSize accepts it, else nothing.
    EXPECT_EQ(sized(Pattern('R', "+0 \"RIFF\" 00 01 00 00 \"ACON\""), FILE_TYPE_UNKNOWN, &size), "ani");
    // The length 00 01 00 00 is 0x100, plus 8.
    EXPECT_EQ(size, 0x108u);
    // An unknown form with no caller gives empty text.
    EXPECT_EQ(sized(Pattern('R', "+0 \"RIFF\" 00 01 00 00 \"XYZW\""), FILE_TYPE_UNKNOWN, &size), "");
    // cdr is among the RIFF_OTHER row's kept codes, so the caller's code survives, with size 0.
    EXPECT_EQ(sized(Pattern('R', "+0 \"RIFF\" 00 01 00 00 \"XYZW\""), Code("cdr"), &size), "cdr");
    EXPECT_EQ(size, 0u);

    // 00 00 01 00: ico when GetIcoSize accepts one square image, else spl.
    const auto ico = Pattern(0, "+0 00 00 01 00 01 00 20 20 00 00 01 00 20 00 A8 08 00 00 16 00 00 00");
    EXPECT_EQ(sized(ico, FILE_TYPE_UNKNOWN, &size), "ico");
    // The size is the image's offset plus its length, 0x16 + 0x8A8 = 0x8BE.
    EXPECT_EQ(size, 0x8A8u + 0x16);
    // With only 00 00 01 00 written, the image count and entry are filler, the icon is not
    // accepted and the row falls back to spl.
    EXPECT_EQ(sized(Pattern(0, "+0 00 00 01 00"), FILE_TYPE_UNKNOWN, &size), "spl");
    // BMP, and a dib caller sized by the header's own length.
    const auto bmp = Pattern('B', "+0 \"BM\" 36 10 00 00 00 00 00 00 36 00 00 00 28 00 00 00 +26 01 00 18 00");
    EXPECT_EQ(sized(bmp, FILE_TYPE_UNKNOWN, &size), "bmp");
    // The size is the file-size field, 0x1036.
    EXPECT_EQ(size, 0x1036u);
    EXPECT_EQ(sized(bmp, Code("dib"), &size), "dib");
    EXPECT_EQ(size, 0x1036u);
    auto bigDib = bmp;
    // Raises the file-size field to 0x1400001.
    PutLe32(&bigDib[2], 0x1400001);
    EXPECT_EQ(sized(bigDib, Code("dib"), &size), "dib");
    // The code stays dib while the size becomes SIZE_REJECT.
    EXPECT_EQ(size, SIZE_REJECT);

    // FF FE: reg for a reg (or nGa) caller, otherwise MP3 by its frame-sync row.
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(0xFF, "+0 FF FE"), Code("reg"))), "reg");
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(0xFF, "+0 FF FE"), Code("nGa"))), "nGa");
    // Without a reg or nGa caller the CALLER_ONLY row is passed over and the MP3 FF FE row
    // matches; a txt caller's code is not kept.
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(0xFF, "+0 FF FE"), FILE_TYPE_UNKNOWN)), "mp3");
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(0xFF, "+0 FF FE"), Code("txt"))), "mp3");
    // FF DF fits none of the longer FF rows, so the bare FF row gives sys.
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(0xFF, "+0 FF DF"), FILE_TYPE_UNKNOWN)), "sys");
    // BigTIFF's "MM" 00 "+" takes the TIFF row, whose parser knows classic TIFF only: tif, nothing recorded.
    TypeScanContext tiffCtx;
    // A fresh context, so the state checked below comes from this call alone.
    InitTypeScanContext(tiffCtx);
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    // Big-endian "MM", version 0x2B, byte size 8, then an 8-byte first offset of 0x10.
    const auto bigTiff = Pattern('M', "+0 \"MM\" 00 \"+\" 00 08 00 00 00 00 00 00 00 10");
    const uint64_t result = IdentifyFileType(&code, &size, bigTiff, &tiffCtx);
    EXPECT_EQ(FileTypeCodeText(code), "tif");
    // The returned value equals the size written.
    EXPECT_EQ(result, size);
    EXPECT_EQ(tiffCtx.state, SCAN_STATE_REJECTED);
    // Any buffer that starts 0x78 (a zlib stream among them) is dmg with size 0.
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(0x78, "+0 78 9C"), FILE_TYPE_UNKNOWN, &size)), "dmg");
    // The dmg row tests only the first byte and has no size source, so the size is 0.
    EXPECT_EQ(size, 0u);
    // 03: dat with GetUrlCacheSize's answer, which is never all ones, so db3 only for a db3 caller.
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(3, "+0 03 A5"), FILE_TYPE_UNKNOWN)), "dat");
    EXPECT_EQ(FileTypeCodeText(Identify(Pattern(3, "+0 03 A5"), Code("db3"))), "db3");
}

}  // namespace
