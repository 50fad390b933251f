/*
 * Builds the table of signature rows once and serves it grouped by first byte. BuildRows lists the
 * rows through small builders for tests, size rules and kept codes. RowIndex stable-sorts them by
 * first byte, folds each row's EQUAL bytes within the first eight into a 64-bit mask and value,
 * and records where each first byte's group begins. SignatureRowsOf and SignaturePrefixesOf hand
 * out one group's rows and their quick-refusal prefixes, and SignatureTestsHold checks a row's
 * tests against a buffer, comparing the mask first. The index is built on first use and only read
 * after that; the order within a group is the order the matcher tries its rows in.
 */
#include "deepscan/signature_rows.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "deepscan/size_protocol.h"
#include "platform/bytes.h"

using namespace std::string_view_literals;

namespace {

using S = SizeSource;

// Test helpers. Hex bytes are written as escapes; an escape followed by a letter that is a hex digit is closed
// by splitting the literal ("\x1A" "E").
SignatureTest Eq(uint16_t offset, std::string_view text) {
    // An EQUAL test: the bytes of text must stand at offset. Literals holding a zero byte take the
    // sv suffix, because a plain literal turned into a string_view ends at its first zero byte and
    // would test fewer bytes than written.
    return {SignatureTest::EQUAL, offset, text};
}
SignatureTest AnyOf(uint16_t offset, std::string_view bytes) {
    // An ANY_OF test: the one byte at offset must equal one of the text's bytes. AnyOf(1,
    // "\x02\x03\x05") holds for a second byte of 0x02, 0x03 or 0x05.
    return {SignatureTest::ANY_OF, offset, bytes};
}
SignatureTest Range(uint16_t offset, std::string_view loHi) {
    // A RANGE test: the byte at offset must lie between the text's first and second bytes, both
    // included, so the text needs exactly those two bytes. Range(3, "\xB0\xBF") holds for 0xB0
    // through 0xBF.
    return {SignatureTest::RANGE, offset, loHi};
}
// Only the length of the view taken from this array is used. A ZEROS test checks the buffer's
// bytes against zero and takes the text just for its count, so a count must stay within these 32
// bytes.
constexpr char ZERO_COUNT[32] = {};
SignatureTest Zeros(uint16_t offset, size_t count) {
    return {SignatureTest::ZEROS, offset, std::string_view(ZERO_COUNT, count)};
}

SizeRule Finder(SizeSource source) {
    // A rule with no guard: the source alone gives the size, and the fixed byte count and the
    // prefix stay empty.
    return {source, SizeGuard::NONE, 0, {}};
}
// N bytes when a context is given and the data starts with the test buffer's first four bytes, else 0.
SizeRule FixedIfSame(uint64_t bytes) {
    return {S::FIXED, SizeGuard::SAME_START, bytes, {}};
}
// The guarded builders pair a source with SAME_FOUR, OLE_START or DATA_PREFIX. The guard's check
// is made where the rule is applied, and only FinderIfData fills the prefix field.
SizeRule FinderIfSameFour(SizeSource source) {
    return {source, SizeGuard::SAME_FOUR, 0, {}};
}
SizeRule FinderIfOle(SizeSource source) {
    return {source, SizeGuard::OLE_START, 0, {}};
}
SizeRule FinderIfData(SizeSource source, std::string_view prefix) {
    return {source, SizeGuard::DATA_PREFIX, 0, prefix};
}
// For rows and kept codes that name a type without any size source.
const SizeRule NONE = {};

// One MiB is 1048576 bytes, so FixedIfSame(10 * MIB) stands for 10485760 bytes.
constexpr uint64_t MIB = uint64_t(1) << 20;

// Row flags.
enum : unsigned { RESULT = 1, BUFFER_ARGUMENT = 2 };

// A code a row keeps besides its own, as the table writes it. Plain braces such as {"gz"} give own
// = true with an empty rule. With gives own = false together with the rule passed, as for ("dib",
// Finder(S::DIB)) under "BM".
struct Kept {
    const char* code;
    bool own = true;
    SizeRule size = {};
};
Kept With(const char* code, SizeRule size) {
    return {code, false, size};
}

// Builds one row from the table's arguments. The defaults make a plain row with no size, no flags
// and no kept codes.
SignatureRow Row(uint8_t first, std::initializer_list<SignatureTest> tests, const char* code, SizeRule size = {},
                 unsigned flags = 0, std::initializer_list<Kept> kept = {}, RowRule rule = RowRule::PLAIN) {
    SignatureRow row;
    row.first = first;
    // Tests fill the slots from the front, so the used ones come first, as SignatureTestsHold
    // needs. There may be no more tests than row.tests has slots.
    std::copy(tests.begin(), tests.end(), row.tests.begin());
    row.rule = rule;
    // Ruled passes a null code, which becomes FILE_TYPE_UNKNOWN. Such rows leave the outcome to
    // their rule and their kept codes.
    row.code = code ? MakeFileTypeCode(code) : FILE_TYPE_UNKNOWN;
    row.size = size;
    // RESULT makes the row's result its size. BUFFER_ARGUMENT makes its tests read the buffer
    // argument rather than the test buffer.
    row.resultIsSize = flags & RESULT;
    row.onBufferArgument = flags & BUFFER_ARGUMENT;
    // Kept codes go in table order, and keptCount ends as their number. The list must fit in
    // row.kept.
    for (const Kept& k : kept) row.kept[row.keptCount++] = {MakeFileTypeCode(k.code), k.own, k.size};
    return row;
}
// Rows that decide by a rule of their own rather than by a code and a size.
SignatureRow Ruled(uint8_t first, std::initializer_list<SignatureTest> tests, RowRule rule,
                   std::initializer_list<Kept> kept = {}, SizeRule size = {}, unsigned flags = 0) {
    // Same as Row with no code. Note that the argument order differs here: kept codes come before
    // the size rule.
    return Row(first, tests, nullptr, size, flags, kept, rule);
}
// Lists the rows in table order. Within a first byte the matcher takes the first row whose tests
// hold and whose rule accepts, so a row must follow any narrower row that shares its bytes. The
// 3gp row comes before the general ftyp row, and "MZ\x90\0\x03\0\0\0\x04..." comes before
// "MZ\x90\0\x03\0\0\0", which comes before the bare "MZ" rows. A row with no tests holds for every
// buffer of its first byte.
std::vector<SignatureRow> BuildRows() {
    std::vector<SignatureRow> r;
    auto add = [&r](SignatureRow row) { r.push_back(row); };

    // 0x00
    add(Row(0x00, {Eq(0, "\0\0\0"sv), AnyOf(3, "\x14\x20"sv), Eq(4, "ftyp"), Eq(8, "3gp")}, "3gp",
            Finder(S::WALK_QUICKTIME), RESULT, {{"3g2"}, {"ggz"}, {"3gp"}}));
    // Takes any other buffer with three zero bytes and ftyp at offset 4, since the 3gp row above
    // is tried first.
    add(Row(0x00, {Eq(0, "\0\0\0"sv), Eq(4, "ftyp")}, "mp4", Finder(S::WALK_QUICKTIME), RESULT,
            {{"m4a"}, {"m4v"}, {"mov"}}));
    // ICO_OR_SPL decides between its two kept codes; only ico carries a finder.
    add(Ruled(0x00, {Eq(0, "\0\0\x01\0"sv)}, RowRule::ICO_OR_SPL,
              {With("ico", Finder(S::FINDER_ICO)), With("spl", NONE)}));
    add(Row(0x00, {Eq(0, "\0\0\x01\xBA"sv)}, "vob"));
    // Byte 3 from 0xB0 to 0xBF. The single case 0xBA is already taken by the vob row above.
    add(Row(0x00, {Eq(0, "\0\0\x01"sv), Range(3, "\xB0\xBF"sv)}, "mpg", NONE, 0, {{"mpg"}, {"mpeg"}}));
    add(Row(0x00, {Eq(0, "\0\0\x02\0\x06\x04\x06\0\x08\0\0\0\0\0"sv)}, "wk1"));
    // Follows the wk1 row, whose fourteen bytes begin with these four.
    add(Row(0x00, {Eq(0, "\0\0\x02\0"sv)}, "wb2", NONE, 0, {{"wb2"}, {"cur"}}));
    add(Row(0x00, {Eq(0, "\0\0\x1A\0\0\x10\x04\0\0\0\0\0"sv)}, "wk3"));
    add(Row(0x00, {Eq(0, "\0\0\x1A\0\x02\x10\x04\0\0\0\0\0"sv)}, "wk5", NONE, 0, {{"wk4"}, {"wk5"}}));
    add(Row(0x00, {Eq(0, "\0\0\x1A\0\x05\x10\x04"sv)}, "123"));
    add(Row(0x00, {Eq(0, "\0\0II"sv), Eq(4, "XPR")}, "qxd"));
    add(Row(0x00, {Eq(0, "\0\0MM"sv), Eq(4, "XPR")}, "qxd"));
    add(Row(0x00, {Eq(0, "\0\0\xFE\xFF"sv)}, "nGa"));
    add(Row(0x00, {Eq(0, "\0\0\xFF\xFF\xFF\xFF"sv)}, "hlp"));
    add(Row(0x00, {Eq(0, "\0\x01\0\0MSISAM Database"sv)}, "mny"));
    add(Row(0x00, {Eq(0, "\0\x01\0\0Standard ACE DB"sv)}, "accdb"));
    add(Row(0x00, {Eq(0, "\0\x01\0\0Standard Jet DB"sv)}, "mdb"));
    add(Row(0x00, {Eq(0, "\0\x01\0\x08\0\x01\0\x01\x01"sv)}, "img"));
    add(Row(0x00, {Eq(0, "\0\x01\x01"sv)}, "flt"));
    add(Row(0x00,
            {Eq(0,
                "\0\x01"
                "BA"sv)},
            "aba"));
    add(Row(0x00,
            {Eq(0,
                "\0\x01"
                "BD"sv)},
            "dba"));
    add(Row(0x00, {Eq(0, "\0\x06\x15\x61\0\0\0\x02\0\0\x04\xD2\0\0\x10\0"sv)}, "db"));
    add(Row(0x00, {Eq(0, "\0\x11\xAF"sv)}, "fli"));
    add(Row(0x00, {Eq(0, "\0\x14\0\0\x01\x02"sv), Eq(8, "\x03"sv)}, "nGa"));
    add(Row(0x00, {Eq(0, "\0\x1E\x84\x90\0\0\0\0"sv)}, "snm"));
    add(Row(0x00, {Eq(0, "\0\x5C\x41\xB1\xFF"sv)}, "cnc"));
    add(Row(0x00, {Eq(0, "\0MRM"sv)}, "mrw", Finder(S::FINDER_MRW)));
    add(Row(0x00, {Eq(0, "\0\xBF"sv)}, "sol"));
    add(Row(0x00, {Eq(0, "\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0\0\x02\0\x01"sv)}, "mdf"));
    // Holds when the 24 bytes at offsets 11 to 34 are zero, and decides only as its CALLER_ONLY
    // rule allows for the kept pdb.
    add(Ruled(0x00, {Zeros(0x0B, 24)}, RowRule::CALLER_ONLY, {{"pdb"}}));
    // With no tests, these CALLER_ONLY rows hold for any buffer that starts with a zero byte. They
    // therefore decide only for callers whose code their rule accepts.
    add(Ruled(0x00, {}, RowRule::CALLER_ONLY, {{"tga"}, {"pic"}, {"sea"}, {"ytr"}}));
    add(Ruled(0x00, {}, RowRule::CALLER_ONLY, {{"pif"}}, Finder(S::FINDER_PE_MODULE)));
    // The last 0x00 row: a zero-led buffer that gets this far is refused instead of reaching a
    // looser match.
    add(Ruled(0x00, {}, RowRule::REJECT));
    // 0x01 to 0x0E
    add(Row(0x01, {Eq(0, "\x01\0\0\0"sv), Eq(4, "\x01"sv)}, "pic"));
    add(Row(0x01, {Eq(0, "\x01\0\0\0"sv)}, "emf", Finder(S::FINDER_EMF)));
    add(Row(0x01, {Eq(0, "\x01\0\x09\0\0\x03"sv)}, "wmf"));
    add(Row(0x01, {Eq(0, "\x01\x0F\0\0"sv)}, "mdf"));
    add(Row(0x01, {Eq(0, "\x01\x10"sv)}, "tr1"));
    add(Row(0x01, {Eq(0, "\x01\xDA\x01\x01\0\x03"sv)}, "rgb"));
    add(Row(0x01, {Eq(0, "\x01\xFF\x02\x04\x03\x02"sv)}, "drw", Finder(S::FINDER_DRW)));
    add(Row(0x02,
            {Eq(0,
                "\x02"
                "dss"sv)},
            "dss"));
    add(Row(0x03,
            {Eq(0,
                "\x03\0\0\0"
                "APPR"sv)},
            "adx"));
    add(Row(0x03, {Eq(0, "\x03\0\0\0"sv)}, "qph"));
    // With no tests, it takes every 0x03 buffer the two rows above leave. DAT_OR_DB3 chooses
    // between dat, with the URL-cache finder, and db3, with no size.
    add(Ruled(0x03, {}, RowRule::DAT_OR_DB3, {With("dat", Finder(S::FINDER_URL_CACHE)), With("db3", NONE)}));
    add(Row(0x04, {Eq(0, "\x04\0\0\0"sv), Eq(12, "\x20\x03\0\0"sv)}, "nGa"));
    // Takes every 0x04 buffer the nGa row above does not.
    add(Row(0x04, {}, "db4"));
    add(Row(0x05, {Eq(0, "\x05\0\0\0"sv), Eq(12, "\x20\x03\0\0"sv)}, "nGa"));
    add(Row(0x06,
            {Eq(0,
                "\x06\x06\xED\xF5\xD8\x1D\x46\xE5\xBD\x31\xEF\xE7\xFE\x74\xB7\x1D"
                "DOCUMENT"sv)},
            "indd", Finder(S::FINDER_INDD)));
    add(Row(0x07,
            {Eq(0,
                "\x07"
                "dt2ddtd"sv)},
            "dtd"));
    // When its guard holds, the size is 10 * MIB = 10485760 bytes. The drw row below takes any
    // other 0x07 buffer.
    add(Row(0x07, {Eq(0, "\x07\x20MM"sv)}, "cam", FixedIfSame(10 * MIB)));
    add(Row(0x07, {}, "drw", Finder(S::FINDER_DRW)));
    add(Row(0x08, {}, "db"));
    add(Row(0x0A, {AnyOf(1, "\x02\x03\x05"sv), Eq(2, "\x01\x01"sv)}, "pcx"));
    add(Row(0x0C, {Eq(0, "\x0C\xED"sv)}, "mp"));
    add(Row(0x0D,
            {Eq(0,
                "\x0D"
                "DOC"sv)},
            "doc", FinderIfOle(S::FINDER_DOC)));
    add(Row(0x0E,
            {Eq(0,
                "\x0E"
                "WKS"sv)},
            "wks"));
    add(Row(0x0E,
            {Eq(0,
                "\x0E"
                "NeroISO"sv)},
            "nri"));
    // 0x11 to 0x3F
    add(Row(0x11, {Eq(0, "\x11\0\0\0SCCA"sv)}, "fp"));
    add(Row(0x1A, {Eq(0, "\x1A\x0B"sv)}, "pak"));
    add(Row(0x1A, {Eq(0, "\x1A\0\0\x04\0\0"sv)}, "nsf"));
    add(Row(0x1A, {Eq(0, "\x1A\0\0"sv)}, "ntf"));
    add(Row(0x1A, {AnyOf(1, "\x02\x03\x04\x08\x09"sv)}, "arc"));
    add(Row(0x1A, {Eq(0, "\x1A\x35\x01\0"sv)}, "nsf"));
    // The EBML header's ID: its document type ("matroska" or "webm") may stand anywhere in it (ffmpeg writes the
    // versions first), and the walker reads it.
    add(Row(0x1A, {Eq(0, "\x1A\x45\xDF\xA3"sv)}, "mkv", Finder(S::WALK_MATROSKA), RESULT));
    add(Row(0x1A, {Eq(0, "\x1ARTS COMPRESSED IMAGE V1"sv)}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x1D, {Eq(0, "\x1D\x7D"sv)}, "ws"));
    add(Row(0x1F, {Eq(0, "\x1F\x9D"sv)}, "tar"));
    add(Row(0x1F, {Eq(0, "\x1F\xA0"sv)}, "tar"));
    add(Row(0x1F, {Eq(0, "\x1F\x8B\x08"sv)}, "gz", Finder(S::WALK_GZIP), RESULT, {{"gz"}, {"gzt"}}));
    add(Row(0x21, {Eq(0, "\x21\x12"sv)}, "ain"));
    add(Row(0x21, {Eq(0, "!BDN")}, "pst", Finder(S::FINDER_PST)));
    add(Row(0x21, {Eq(0, "!<arch>\n")}, "lib"));
    add(Row(0x23, {Eq(0, "#!AMR")}, "amr"));
    add(Row(0x23, {Eq(0, "# Microsoft Developer Studio"), Eq(28, "\0\0\0\0"sv)}, "dsp"));
    add(Row(0x23, {Eq(0, "#?RADIANCE\n")}, "hdr"));
    add(Row(0x23, {Eq(0, "# ")}, "msi"));
    add(Row(0x24, {Eq(0, "$FL2@(#) SPSS DATA FILE")}, "sav"));
    add(Row(0x25, {Eq(0, "%!PS-Adobe-3.0 EPSF-3 0")}, "eps"));
    add(Row(0x25, {Eq(0, "%PDF")}, "pdf", Finder(S::WALK_PDF), RESULT, {{"pdf"}, {"fdf"}}));
    add(Row(0x28, {Eq(0, "(This file must be converted with BinHex ")}, "hqx"));
    add(Row(0x2A, {Eq(0, "***  Installation Started ")}, "log"));
    // Tried before the plain .RMF row: CALLER_ONLY with the kept ra, RESULT, and a FINDER_RA4 size
    // guarded by a data prefix. Callers its rule does not accept fall through to the rm row.
    add(Ruled(0x2E, {Eq(0, ".RMF")}, RowRule::CALLER_ONLY, {{"ra"}}, FinderIfData(S::FINDER_RA4, "\x2E\x72\x61\xFD"sv),
              RESULT));
    add(Row(0x2E, {Eq(0, ".RMF")}, "rm", Finder(S::WALK_REAL_MEDIA), RESULT, {{"rm"}, {"rmvb"}}));
    add(Row(0x2E, {Eq(0, ".REC")}, "ivr"));
    add(Row(0x2E, {Eq(0, ".snd")}, "au"));
    add(Row(0x30, {Eq(0, "\x30\0\0\0LfLe"sv)}, "evt"));
    add(Row(0x30, {Eq(0, "07070")}, "nGa"));
    add(Row(0x30, {Eq(0, "01ORDNANCE SURVEY       ")}, "ntf"));
    add(Row(0x30, {Eq(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\0\xAA\0\x62\xCE\x6C"sv)}, "wmv",
            Finder(S::FINDER_ASF), 0, {{"asf"}, {"wmv"}, {"wma"}}));
    add(Row(0x30, {Eq(0, "\x30\x7E\0\0\0\0\0\0"sv)}, "dat", Finder(S::FINDER_URL_CACHE)));
    // These tests read the buffer argument, so the index exports an empty prefix for this row, and
    // the test buffer's bytes never refuse it early.
    add(Row(0x30, {Eq(0, "\x30\x82"sv), Eq(4, "\x02\x01\x03\x30\x82"sv)}, "pfx", Finder(S::FINDER_PFX),
            BUFFER_ARGUMENT));
    // Takes every 0x30 buffer that the rows above leave.
    add(Row(0x30, {}, "cat"));
    add(Row(0x31, {Eq(1, "\xBE"sv)}, "wri"));
    add(Row(0x32, {Eq(1, "\xBE"sv)}, "wri"));
    add(Row(0x34, {Eq(0, "\x34\xCD\xB2\xA1"sv)}, "nGa"));
    add(Row(0x37, {Eq(0, "\x37\x7A\xBC\xAF\x27\x1C"sv)}, "7z", Finder(S::FINDER_7Z)));
    add(Row(0x37, {Eq(0, "7100 3.3D 7100")}, "sit", Finder(S::FINDER_SIT)));
    add(Row(0x38, {Eq(0, "8BPS")}, "psd", Finder(S::WALK_PSD), RESULT));
    add(Row(0x3A, {Eq(0, ":VERSION")}, "sle"));
    add(Row(0x3C, {Eq(0, "<?xml version=\"1.0\"?>\r\n<MMC_ConsoleFile ConsoleVersion=\"")}, "msc"));
    add(Row(0x3C, {Eq(0, "<?xml version=\"1.0\"?>")}, "xul"));
    add(Row(0x3C, {Eq(0, "<?xml version=")}, "manifest"));
    add(Row(0x3C, {Eq(0, "<!doctyp")}, "dci"));
    add(Row(0x3C, {Eq(0, "<MakerFile ")}, "mif", NONE, 0, {{"fm"}, {"mif"}}));
    add(Row(0x3C, {}, "asx", NONE, 0, {{"asx"}, {"xdr"}}));
    add(Row(0x3F, {Eq(0, "\x3F\x5F\x03\0"sv)}, "gid", NONE, 0, {{"gid"}, {"hlp"}}));

    // 0x41 to 0x4F
    add(Row(0x41, {Eq(0, "AC10")}, "dwg", Finder(S::FINDER_DWG)));
    add(Row(0x41, {Eq(0, "ACSD")}, "nGa"));
    add(Row(0x41, {Eq(0, "AMYO")}, "syw"));
    add(Row(0x41, {Eq(0, "ACv")}, "sle"));
    add(Row(0x41, {Eq(0, "AOL Feedbag")}, "bag"));
    add(Row(0x41, {Eq(0, "AOLDB")}, "aby", NONE, 0, {{"aby"}, {"idx"}}));
    add(Row(0x41, {Eq(0, "AOLVM100")}, "org", NONE, 0, {{"org"}, {"pfc"}}));
    add(Row(0x41, {Eq(0, "AOLINDEX")}, "abi"));
    add(Row(0x41, {Eq(0, "ArC\x01"sv)}, "arc"));
    add(Row(0x41, {Eq(0, "AVG6_Integrity_Database")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x41, {Eq(0, "AT&TFORM")}, "djv", Finder(S::FINDER_DJVU)));
    add(Row(0x41, {Eq(0, "AGD1\xBE\xB8\xBB\xCE"sv)}, "fh5", Finder(S::FINDER_FH5)));
    add(Row(0x41, {Eq(0, "AutoSketch drawing database\r\n")}, "skd", Finder(S::FINDER_SKD)));
    add(Row(0x42, {Eq(0, "BOOKMOBI")}, "prc"));
    add(Row(0x42, {Eq(0, "BEGIN:VCARD\r\n")}, "vcf"));
    add(Row(0x42, {Eq(0, "BLI223Q")}, "bin"));
    // bmp and dib share the signature; dib keeps its own DIB size source instead of FINDER_BMP.
    add(Row(0x42, {Eq(0, "BM")}, "bmp", Finder(S::FINDER_BMP), 0, {{"bmp"}, With("dib", Finder(S::DIB))}));
    add(Row(0x42, {Eq(0, "BZh")}, "bz2", NONE, 0, {{"bz2"}, {"tbz2"}, {"tb2"}}));
    add(Row(0x43, {Eq(0, "\x43\x23\x2B\x44\xA4\x43\x4D\xA5\x48\x64\x72"sv)}, "rtd"));
    add(Row(0x43, {Eq(0, "CBFILE")}, "cbd"));
    add(Row(0x43, {Eq(0, "CD001")}, "iso"));
    add(Row(0x43, {Eq(0, "CMX1")}, "clb"));
    add(Row(0x43, {Eq(0, "COM+")}, "clb"));
    add(Row(0x43, {Eq(0, "CREG")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x43, {Eq(0, "CPT7FILE")}, "cpt"));
    add(Row(0x43, {Eq(0, "CPTFILE")}, "cpt"));
    add(Row(0x43, {Eq(0, "CRUSH v")}, "cru"));
    add(Row(0x43, {Eq(0, "CWS")}, "swf", Finder(S::FINDER_SWF)));
    add(Row(0x43, {Eq(0, "Catalog 3.00\0"sv)}, "ctf"));
    add(Row(0x43, {Eq(0, "Client UrlCache MMF Ver ")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x44, {Eq(0, "DSC-Image")}, "rdc", Finder(S::FINDER_RDC)));
    add(Row(0x44, {Eq(0, "DBFH")}, "db"));
    add(Row(0x44, {Eq(0, "DMS!")}, "dms"));
    add(Row(0x44, {Eq(0, "DOS")}, "adf"));
    add(Row(0x44, {Eq(0, "DVD")}, "dvr", NONE, 0, {{"dvr"}, {"ifo"}}));
    add(Row(0x45, {Eq(0, "ERFSSAVEDATAFILE")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x45, {Eq(0, "ENTRYVCD\x02\0\0\x01\x02\0\x18\x58"sv)}, "vcd"));
    add(Row(0x45, {Eq(0, "ELITE Commander ")}, "cdr"));
    add(Row(0x45, {Eq(0, "ElfFile\0"sv)}, "evtx"));
    add(Row(0x45, {Eq(0, "\x45\x86\0\0\x06\0"sv)}, "qbb", Finder(S::FINDER_QBB)));
    add(Row(0x46, {Eq(0, "FAXCOVER-VER")}, "cpe"));
    add(Row(0x46, {Eq(0, "FLhd\x06\0\0\0"sv)}, "flp", Finder(S::FINDER_FLP)));
    add(Row(0x46, {Eq(0, "FUJIFILM")}, "raf", Finder(S::FINDER_RAF)));
    add(Row(0x46, {Eq(0, "FLV\x01"sv)}, "flv", Finder(S::WALK_FLV), RESULT));
    add(Row(0x46, {Eq(0, "FEDF")}, "sbv"));
    add(Row(0x46, {Eq(0, "FORM\0"sv)}, "aiff", Finder(S::FINDER_AIFF)));
    add(Row(0x46, {Eq(0, "FWS")}, "swf", Finder(S::FINDER_SWF)));
    add(Row(0x46, {Eq(0, "From")}, "eml"));
    add(Row(0x46, {Eq(0, "FOVb")}, "x3f", FixedIfSame(30 * MIB)));
    add(Row(0x47, {Eq(0, "GF1PATCH")}, "pat"));
    add(Row(0x47, {Eq(0, "GPAT")}, "pat"));
    add(Row(0x47, {Eq(0, "GIF89a")}, "gif", Finder(S::WALK_GIF), RESULT));
    add(Row(0x47, {Eq(0, "GIF87a")}, "gif", Finder(S::WALK_GIF), RESULT));
    add(Row(0x47, {Eq(0, "GX2")}, "gx2"));
    add(Row(0x48, {Eq(0, "HHGB1")}, "sh3"));
    add(Row(0x49, {Eq(0, "II*\0"sv)}, "tif", Finder(S::TIFF_START), RESULT, {{"tif"}, {"tiff"}}));
    add(Row(0x49, {Eq(0, "I I")}, "tif", Finder(S::TIFF_START), RESULT, {{"tif"}, {"tiff"}}));
    // An ID3v2.3 tag under 2 MiB opens most MP3 files too (taggers, lame): koz only when what follows the tag is
    // no MPEG audio frame.
    add(Row(0x49, {Eq(0, "ID3\x03\0\0\0"sv)}, "koz", NONE, 0, {}, RowRule::NOT_MPEG_AFTER_ID3));
    add(Row(0x49, {Eq(0, "ID3")}, "mp3", Finder(S::WALK_MP3), RESULT));
    add(Row(0x49, {Eq(0, "II\x1A\0\0\0HEAPCCDR\x02\0"sv)}, "crw", Finder(S::FINDER_CRW)));
    add(Row(0x49, {Eq(0, "ITSF")}, "chm", Finder(S::FINDER_CHM), 0, {{"chm"}, With("chi", NONE)}));
    add(Row(0x49, {Eq(0, "ISc(")}, "cab", Finder(S::FINDER_CAB), 0, {{"cab"}, With("hdr", NONE)}));
    add(Row(0x49, {Eq(0, "ITOLITLS")}, "lit"));
    add(Row(0x49, {Eq(0, "Inno Setup Uninstall Log (b)")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x49, {Eq(0, "IIRS")}, "orf", Finder(S::FINDER_ORF)));
    add(Row(0x49, {Eq(0, "IIRO")}, "orf", Finder(S::FINDER_ORF)));
    add(Row(0x49, {Eq(0, "IIU\0"sv)}, "raw", FixedIfSame(30 * MIB)));
    add(Row(0x49, {Eq(1, "I"), Eq(6, "HEAPCCDR")}, "crw", Finder(S::FINDER_CRW)));
    add(Row(0x4A, {Eq(0, "JARCS\0"sv)}, "jar"));
    add(Row(0x4A, {Eq(0, "JG\x03\x0E\0\0\0"sv)}, "art"));
    add(Row(0x4A, {Eq(0, "JG\x04\x0E\0\0\0"sv)}, "art"));
    add(Row(0x4B, {Eq(0, "KI\0\0"sv)}, "shd"));
    add(Row(0x4B, {Eq(0, "KGB_arch -")}, "kgb"));
    add(Row(0x4C, {Eq(0, "L\x01"sv)}, "obj"));
    add(Row(0x4C, {Eq(0, "L\0\0\0\x01\x14\x02\0"sv)}, "lnk"));
    add(Row(0x4C, {Eq(0, "LN\x02\0"sv)}, "gid", NONE, 0, {{"gid"}, {"hlp"}}));
    add(Row(0x4D, {Eq(0, "M-W Pocket Dicti")}, "pdb"));
    add(Row(0x4D, {Eq(0, "MM\0*"sv)}, "tif", Finder(S::TIFF_START), RESULT, {{"tif"}, {"tiff"}}));
    add(Row(0x4D, {Eq(0, "MM\0+"sv)}, "tif", Finder(S::TIFF_START), RESULT, {{"tif"}, {"tiff"}}));
    add(Row(0x4D, {Eq(0, "MThd")}, "mid", Finder(S::FINDER_MIDI), 0, {{"mid"}, {"midi"}}));
    add(Row(0x4D, {Eq(0, "MARC")}, "mar"));
    add(Row(0x4D, {Eq(0, "MAR1\0"sv)}, "mar"));
    add(Row(0x4D, {Eq(0, "MAr0\0"sv)}, "mar"));
    add(Row(0x4D, {Eq(0, "MLSW")}, "mls"));
    add(Row(0x4D, {Eq(0, "MILES")}, "mls"));
    add(Row(0x4D, {Eq(0, "MV2C")}, "mls"));
    add(Row(0x4D, {Eq(0, "MV214")}, "mls"));
    add(Row(0x4D, {Eq(0, "MMMD\0\0"sv)}, "mmf"));
    add(Row(0x4D, {Eq(0, "MDMP\x93\xA7"sv)}, "dmp", NONE, 0, {{"dmp"}, {"hdmp"}}));
    // The row's own code ppz has no size; among its kept codes only cab carries a finder.
    add(Row(0x4D, {Eq(0, "MSCF")}, "ppz", NONE, 0, {With("cab", Finder(S::FINDER_CAB)), {"ppz"}, {"snp"}}));
    add(Row(0x4D, {Eq(0, "MS_VOICE")}, "cdr", NONE, 0, {{"cdr"}, {"msv"}, {"dvf"}}));
    add(Row(0x4D, {Eq(0, "MSFT\x02\0\x01\0"sv)}, "tlb"));
    add(Row(0x4D, {Eq(0, "MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF\xFF"sv)}, "zap"));
    add(Row(0x4D, {Eq(0, "MZ\x90\0\x03\0\0\0"sv)}, "flt", NONE, 0,
            {{"api"}, {"flt"}, With("ax", Finder(S::FINDER_EXE))}));
    add(Row(0x4D, {Eq(0, "MV")}, "dsn"));
    // Both MZ rows test only these two bytes and come after the longer MZ rows. MZ_KEPT is tried
    // first, and MZ_CHAIN gets the buffers that its rule passes over.
    add(Ruled(0x4D, {Eq(0, "MZ")}, RowRule::MZ_KEPT));
    add(Ruled(0x4D, {Eq(0, "MZ")}, RowRule::MZ_CHAIN));
    add(Row(0x4D, {Eq(0, "Microsoft Visual Studio Solution File")}, "sln"));
    add(Row(0x4D, {Eq(0, "Microsoft C/C++ ")}, "pdb"));
    add(Row(0x4D, {Eq(1, "M"), Eq(6, "HEAPCCDR")}, "crw", Finder(S::FINDER_CRW)));
    add(Row(0x4E, {Eq(0, "NB*\0"sv)}, "jnt", NONE, 0, {{"jnt"}, {"jtp"}}));
    add(Row(0x4E, {Eq(0, "NAVTRAFFIC")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x4E, {Eq(0, "NESM\x1A\x01"sv)}, "nsf"));
    add(Row(0x4E, {Eq(0, "NITF0")}, "ntf"));
    add(Row(0x4F, {Eq(0, "O{")}, "dw4"));
    add(Row(0x4F, {Eq(0, "OggS\0\x02\0\0\0\0\0\0\0\0"sv)}, "ogg", Finder(S::WALK_OGG), RESULT,
            {{"oga"}, {"ogg"}, {"ogv"}, {"ogx"}}));
    add(Row(0x4F, {Eq(0, "OPLDatabaseFile")}, "dbf"));
    // 0x50 to 0x5F
    add(Row(0x50, {Eq(0, "P\0\0\0\x20\0\0\0"sv)}, "idx"));
    add(Row(0x50, {Eq(0, "PAGEDU64")}, "dmp"));
    add(Row(0x50, {Eq(0, "PAGEDUMP")}, "dmp"));
    add(Row(0x50, {Eq(0, "PACK")}, "pak"));
    add(Row(0x50, {Eq(0, "PEST")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x50, {Eq(0, "PNCIUNDO")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x50, {Eq(0, "PAZATDB1")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x50, {Eq(0, "PMCC")}, "grp"));
    add(Row(0x50, {Eq(0, "PK\x05\x06"sv)}, "zip", Finder(S::WALK_ZIP), RESULT));
    add(Row(0x50, {Eq(0, "PK\x07\x08"sv)}, "zip", Finder(S::WALK_ZIP), RESULT));
    add(Row(0x50, {Eq(0, "PK\x03\x04"sv)}, "zip", Finder(S::WALK_ZIP), RESULT));
    add(Row(0x50, {Eq(0, "P5\n")}, "pgm"));
    add(Row(0x50, {Eq(0, "PAX")}, "pax"));
    add(Row(0x50, {Eq(0, "PGPdMAIN")}, "pgd"));
    add(Row(0x50, {Eq(0, "PICT\0\x08"sv)}, "img"));
    add(Row(0x50, {Eq(0, "Propellerheads Reason Song File")}, "rns", Finder(S::FINDER_RNS)));
    add(Row(0x50, {Eq(0, "P7 332\n")}, "xv", Finder(S::FINDER_XV)));
    add(Row(0x51, {Eq(0, "QW Ver. ")}, "abd", NONE, 0, {{"abd"}, {"qsd"}}));
    add(Row(0x51, {Eq(0, "QFI\xFB"sv)}, "img"));
    add(Row(0x52, {Eq(0, "RAZATDB1")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x52, {Eq(0, "REVNUM:,")}, "adf"));
    add(Row(0x52, {Eq(0, "REGEDIT")}, "reg", NONE, 0, {{"reg"}, {"sud"}}));
    add(Row(0x52, {Eq(0, "RIFF"), Eq(8, "AVI LIST")}, "avi", Finder(S::RIFF_LENGTH)));
    add(Row(0x52, {Eq(0, "RIFF"), Eq(8, "CDDAfmt ")}, "cda", Finder(S::RIFF_LENGTH)));
    add(Row(0x52, {Eq(0, "RIFF"), Eq(8, "QLCMfmt ")}, "qcp", Finder(S::RIFF_LENGTH)));
    add(Row(0x52, {Eq(0, "RIFF"), Eq(8, "WAVEfmt ")}, "wav", Finder(S::FINDER_WAV)));
    add(Row(0x52, {Eq(0, "RIFF"), Eq(8, "RMIDdata")}, "rmi", Finder(S::RIFF_LENGTH)));
    add(Ruled(0x52, {Eq(0, "RIFF")}, RowRule::RIFF_OTHER,
              {With("ani", Finder(S::FINDER_ANI)), With("cmx", NONE), With("cdr", NONE), With("ds4", NONE),
               With("4xm", NONE), With("dat", Finder(S::FINDER_URL_CACHE))}));
    add(Row(0x52, {Eq(0, "Rar!\x1A\x07\0"sv)}, "rar", Finder(S::WALK_RAR), RESULT));
    add(Row(0x52, {Eq(0, "RTSS")}, "cap"));
    add(Row(0x52, {Eq(0, "Return-Pa")}, "eml"));
    add(Row(0x52, {Eq(9, "th: ")}, "eml"));
    add(Row(0x53, {Eq(0, "SIETRONICS XRD SCAN")}, "cpi"));
    add(Row(0x53,
            {Eq(0,
                "SQLOCONVHD\0\0"
                "1.0\0"sv)},
            "cnv"));
    add(Row(0x53, {Eq(0, "StuffIt (c)1997-")}, "sit", Finder(S::FINDER_SIT)));
    add(Row(0x53, {Eq(0, "SIT!\0"sv)}, "sit", Finder(S::FINDER_SIT)));
    add(Row(0x53, {Eq(0, "SCHl")}, "ast"));
    add(Row(0x53, {Eq(0, "SDPX")}, "dpx", Finder(S::FINDER_DPX)));
    add(Row(0x53, {Eq(0, "SCMI")}, "img"));
    add(Row(0x53, {Eq(0, "SHOW")}, "shw"));
    add(Row(0x53, {Eq(0, "Smbl")}, "sym"));
    add(Row(0x53, {Eq(0, "SMARTDRW")}, "sdr"));
    add(Row(0x54, {Eq(0, "This is ")}, "sdr"));
    add(Row(0x55, {Eq(0, "UFOOrbit")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x55, {Eq(0, "UCEX")}, "uce"));
    add(Row(0x55, {Eq(0, "UFA\xC6\xD2\xC1"sv)}, "ufa"));
    add(Row(0x55, {Eq(0, "\x55\xAA\x55\xAA\x60\0\0\0"sv)}, "d2s", Finder(S::FINDER_D2S)));
    add(Row(0x56, {Eq(0, "VERSION ")}, "ctl"));
    add(Row(0x56, {Eq(0, "Version ")}, "mif"));
    add(Row(0x56, {Eq(0, "VCPCH0")}, "pch"));
    add(Row(0x56, {Eq(0, "V\0\0\0"sv)}, "qbw", FinderIfSameFour(S::FINDER_QBW)));
    add(Row(0x57, {Eq(0, "WMMP")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x57, {Eq(0, "WordPro")}, "lwp"));
    add(Row(0x57, {Eq(0, "WS2000")}, "ws2"));
    add(Row(0x58, {Eq(0, "XCP\0"sv)}, "cap"));
    add(Row(0x58, {Eq(0, "XPDS")}, "dpx", Finder(S::FINDER_DPX)));
    add(Row(0x58, {Eq(0, "XPCOM\nTypeLib")}, "xpt", Finder(S::FINDER_XPT)));
    add(Row(0x58, {Eq(0, "X-")}, "eml"));
    add(Row(0x58, {Eq(0, "XT")}, "bdr"));
    add(Row(0x5A, {Eq(0, "ZOO ")}, "zoo"));
    add(Row(0x5B, {Eq(0, "[MSVC")}, "vcw"));
    add(Row(0x5B, {Eq(0, "[VER]")}, "sam"));
    add(Row(0x5B, {Eq(0, "[ver]")}, "sam"));
    add(Row(0x5B, {Eq(0, "[fltsim.0]")}, "cfg"));
    add(Row(0x5B, {Eq(0, "[Windows Latin ")}, "cpx"));
    add(Row(0x5B, {Eq(0, "[Phone]")}, "dun"));
    add(Row(0x5B, {Eq(0, "[General]\r\nDisplay Name=<DisplayName")}, "ecf"));
    add(Row(0x5F, {Eq(0, "_'\xA8\x89"sv)}, "jar"));
    add(Row(0x5F, {Eq(0, "_CASE_")}, "cbk", NONE, 0, {{"cas"}, {"cbk"}}));
    // 0x60 to 0x7F
    add(Row(0x60, {Eq(0, "\x60\xEA"sv)}, "arj", Finder(S::FINDER_ARJ)));
    add(Row(0x62, {Eq(0, "begin")}, "nGa"));
    add(Row(0x63, {Eq(0, "conectix")}, "vhd"));
    add(Row(0x63, {Eq(0, "cush\0\0\0\x02\0\0\0"sv)}, "cpx"));
    add(Row(0x64, {Eq(0, "dex\n009\0"sv)}, "dex"));
    add(Row(0x64, {Eq(0, "dswfile")}, "dsw"));
    add(Row(0x64, {Eq(0, "d\0\0\0"sv)}, "p10"));
    add(Row(0x64, {Eq(0, "dns.")}, "au"));
    // "fLaC" and "fI" can only stand under 0x66, "gI" under 0x67 and "hI" under 0x68.
    add(Row(0x66, {Eq(0, "fLaC\0\0\0\x22"sv)}, "flac", Finder(S::WALK_FLAC), RESULT));
    add(Row(0x66, {Eq(0, "fI\0\0"sv)}, "p10"));
    add(Row(0x67, {Eq(0, "gI\0\0"sv)}, "p10"));
    add(Row(0x68, {Eq(0, "hI\0\0"sv)}, "p10"));
    add(Row(0x6C, {Eq(0, "l33l")}, "dbb"));
    add(Row(0x72, {Eq(0, "regf")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x72, {Eq(0, "rigf")}, "acd"));
    add(Row(0x72, {Eq(0, "rtsp://")}, "ram"));
    add(Row(0x72, {Eq(0, "riff")}, "veg", FinderIfSameFour(S::FINDER_VEG)));
    add(Row(0x73, {Eq(0, "szez")}, "pdb"));
    add(Row(0x73, {Eq(0, "sm_")}, "pdb"));
    add(Row(0x73, {Eq(0, "slh!")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x73, {Eq(0, "slh.")}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0x73, {Eq(0, "srcdocid:")}, "cal"));
    add(Row(0x73, {Eq(0, "solid ")}, "stl", Finder(S::FINDER_STL)));
    add(Row(0x76, {Eq(0, "v2003.10\r\n0\r\n")}, "flt"));
    add(Row(0x78, {}, "dmg"));
    add(Row(0x7A, {Eq(0, "zbex")}, "info"));
    add(Row(0x7B, {Eq(0, "{\r\no ")}, "lgc", NONE, 0, {{"lgc"}, {"lgd"}}));
    add(Row(0x7B, {Eq(0, "{\\pwi")}, "pwi"));
    add(Row(0x7B, {Eq(0, "{\\rtf1")}, "rtf"));
    add(Row(0x7E, {Eq(0, "~BK\0"sv)}, "psp", Finder(S::FINDER_PSP)));
    add(Row(0x7F,
            {Eq(0,
                "\x7F"
                "ELF"sv)},
            "elf", Finder(S::FINDER_ELF)));
    // 0x80 to 0xBF
    add(Row(0x80, {Eq(0, "\x80\0\0\x20\x03\x12\x04"sv)}, "adx"));
    // Takes every 0x80 buffer that the adx row leaves.
    add(Row(0x80, {}, "obj"));
    add(Row(0x81, {Eq(0, "\x81\xCD\xAB"sv)}, "wpf"));
    add(Row(0x81, {Eq(0, "\x81\x32\x84\xC1\x85\x05\xD0\x11\xB2\x90\0\xAA\0\x3C\xF6\x76"sv)}, "wab"));
    add(Row(0x89, {Eq(0, "\x89PNG\r\n\x1A\n"sv)}, "png", Finder(S::WALK_PNG), RESULT));
    add(Row(0x8A, {Eq(0, "\x8A\x01\x09\0\0\0\xE1\x08\0\0\x99\x19"sv)}, "aw"));
    add(Row(0x8A, {Eq(0, "\x8AMNG\r\n\x1A\n"sv)}, "mng", Finder(S::FINDER_MNG), RESULT));
    add(Row(0x8B, {Eq(0, "\x8BJNG\r\n\x1A\n"sv)}, "jng", Finder(S::FINDER_JNG), RESULT));
    add(Row(0x91,
            {Eq(0,
                "\x91"
                "3HF"sv)},
            "hap"));
    add(Row(0x95, {AnyOf(1, "\0\x01"sv)}, "skr"));
    add(Row(0x99, {Eq(1, "\x01"sv)}, "pkr"));
    // gpg takes every 0x99 buffer whose second byte is not 0x01.
    add(Row(0x99, {}, "gpg"));
    add(Row(0x9C, {Eq(0, "\x9C\xCB\xCB\x8D\x13\x75\xD2\x11\x91\x58\0\xC0\x4F\x79\x56\xA4"sv)}, "wab"));
    add(Row(0xA1, {Eq(0, "\xA1\xB2\xC3\xD4"sv)}, "nGa"));
    add(Row(0xA1, {Eq(0, "\xA1\xB2\xCD\x34"sv)}, "nGa"));
    add(Row(0xA9, {Eq(0, "\xA9\x0D\0\0\0\0\0\0"sv)}, "dat", Finder(S::FINDER_URL_CACHE)));
    add(Row(0xAC, {Eq(0, "\xAC\x9E\xBD\x8F\0\0"sv)}, "qdf"));
    add(Row(0xAC,
            {Eq(0,
                "\xAC\xED\0\x05sr\0\x12"
                "bgblitz."sv)},
            "pdb"));
    // The bare two-byte start comes after the longer pdb row that begins with it.
    add(Row(0xAC, {Eq(0, "\xAC\xED"sv)}, "nGa"));
    add(Row(0xB0, {Eq(0, "\xB0\x4D\x46\x43"sv)}, "pwl"));
    add(Row(0xB1, {Eq(0, "\xB1\x68\xDE\x3A"sv)}, "dcx"));
    add(Row(0xB4, {Eq(0, "\xB4nhD"sv)}, "tib"));
    add(Row(0xB5, {Eq(0, "\xB5\xA2\xB0\xB3\xB3\xB0\xA5\xB5"sv)}, "cal"));
    add(Row(0xBE, {Eq(0, "\xBE\xBE\0\0\0\xAB\0\0\0\0\0\0\0"sv)}, "wri"));
    // 0xC0 to 0xFF
    add(Row(0xC3, {Eq(0, "\xC3\xAB\xCD\xAB"sv)}, "acs"));
    add(Row(0xC5, {Eq(0, "\xC5\xD0\xD3\xC6"sv)}, "eps"));
    add(Row(0xC8, {Eq(0, "\xC8\0y\0"sv)}, "lbk"));
    add(Row(0xCA, {Eq(0, "\xCA\xFE\xBA\xBE"sv)}, "class"));
    add(Row(0xCD, {Eq(0, "\xCD\x20\xAA\xAA\x02\0\0\0"sv)}, "nGa"));
    add(Row(0xCF, {Eq(0, "\xCF\xAD\x12\xFE"sv)}, "dbx"));
    add(Row(0xCF, {Eq(0, "\xCF\x11\xE0\xA1\xB1\x1A\xE1\0"sv)}, "doc", FinderIfOle(S::FINDER_DOC)));
    add(Row(0xD2, {Eq(0, "\xD2\x0A\0\0"sv)}, "ftr"));
    add(Row(0xD4, {Eq(0, "\xD4*"sv)}, "arl", NONE, 0, {{"arl"}, {"aut"}}));
    add(Row(0xD4, {Eq(0, "\xD4\xC3\xB2\xA1"sv)}, "nGa"));
    add(Row(0xD7, {Eq(0, "\xD7\xCD\xC6\x9A"sv)}, "wmf"));
    add(Row(0xDC, {Eq(0, "\xDC\xDC"sv)}, "cpl", Finder(S::FINDER_PE_MODULE)));
    add(Row(0xDC, {Eq(0, "\xDC\xFE"sv)}, "efx"));
    add(Row(0xE3, {Eq(0, "\xE3\x10\0\x01\0\0\0\0"sv)}, "info"));
    add(Row(0xE3, {Eq(0, "\xE3\x82\x85\x96"sv)}, "pwl"));
    add(Row(0xE4, {Eq(0, "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3"sv)}, "one",
            Finder(S::FINDER_ONENOTE)));
    // One kept list, shared by the E8, E9 and EB rows. These rows match their first byte alone,
    // apart from the img row at EB, and size com by FINDER_PE_MODULE.
    const Kept comKept[] = {{"com"}, With("sys", Finder(S::FINDER_SYS))};
    add(Row(0xE8, {}, "com", Finder(S::FINDER_PE_MODULE), 0, {comKept[0], comKept[1]}));
    add(Row(0xE9, {}, "com", Finder(S::FINDER_PE_MODULE), 0, {comKept[0], comKept[1]}));
    add(Row(0xEB, {Eq(0, "\xEB\x3C\x90\x2A"sv)}, "img"));
    // Follows the img row, which starts with the same byte.
    add(Row(0xEB, {}, "com", Finder(S::FINDER_PE_MODULE), 0, {comKept[0], comKept[1]}));
    add(Row(0xED, {Eq(0, "\xED\xAB\xEE\xDB"sv)}, "rpm"));
    add(Row(0xEF, {Eq(0, "\xEF\xBB\xBF"sv)}, "nGa"));
    // An 0xEF buffer without the three bytes above ends its group with no type.
    add(Ruled(0xEF, {}, RowRule::EXPLICIT_NONE));
    add(Row(0xFE, {Eq(0, "\xFE\xEF"sv)}, "gho", NONE, 0, {{"gho"}, {"ghs"}}));
    add(Row(0xFE, {Eq(0, "\xFE\xFF"sv)}, "nGa"));
    // CALLER_ONLY with reg and nGa. For any other caller, an FF FE buffer goes on to the mp3 row
    // below, whose range covers 0xFE.
    add(Ruled(0xFF, {Eq(1, "\xFE"sv)}, RowRule::CALLER_ONLY, {{"reg"}, {"nGa"}}));
    // Any second byte from 0xE0 to 0xFF. The "\xFFWPC" and FONT rows below still get their
    // buffers, because 'W' (0x57) and 'F' (0x46) lie outside this range.
    add(Row(0xFF, {Range(1, "\xE0\xFF"sv)}, "mp3", Finder(S::WALK_MP3), RESULT,
            {{"mp3"}, With("mpeg", NONE), With("mpg", NONE)}));
    add(Row(0xFF, {Eq(0, "\xFFWPC"sv)}, "wpg", NONE, 0,
            {{"wp"}, {"wpg"}, {"wpp"}, {"wp5"}, {"wp6"}, With("wpd", FinderIfData(S::FINDER_WPD, "\xFFWPC"sv))}));
    add(Row(0xFF,
            {Eq(0,
                "\xFF"
                "FONT"sv)},
            "cpi"));
    // Every other 0xFF buffer is sys, sized by FINDER_SYS.
    add(Row(0xFF, {}, "sys", Finder(S::FINDER_SYS)));
    return r;
}

// The sorted rows, with a quick-refusal prefix for each row and, for each first byte, the start of
// its group.
struct RowIndex {
    std::vector<SignatureRow> rows;
    std::vector<SignaturePrefix> prefixes;
    std::array<uint32_t, 257> begin{};  // rows of first byte b: [begin[b], begin[b + 1])

    RowIndex() : rows(BuildRows()) {
        // Groups keep their test order; the table is written in first-byte order, which the sort keeps.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const SignatureRow& a, const SignatureRow& b) { return a.first < b.first; });
        for (SignatureRow& row : rows) {
            for (const SignatureTest& t : row.tests) {
                if (t.kind != SignatureTest::EQUAL) continue;
                // Each EQUAL byte at an offset k below 8 fills byte k of the mask and the value,
                // low byte first, to match the Le64 read in SignatureTestsHold. Eq(0, "BM") gives
                // mask 0xFFFF and value 0x4D42; Eq(4, "ftyp") fills bytes 4 to 7; Eq(8, "3gp")
                // adds nothing. ANY_OF, RANGE and ZEROS tests never enter the prefix.
                for (size_t i = 0; i < t.text.size() && t.offset + i < 8; ++i) {
                    row.prefixMask |= uint64_t(0xFF) << (8 * (t.offset + i));
                    row.prefixValue |= uint64_t(uint8_t(t.text[i])) << (8 * (t.offset + i));
                }
            }
            // A row that tests the buffer argument cannot be refused on the test buffer's bytes.
            prefixes.push_back(row.onBufferArgument ? SignaturePrefix{}
                                                    : SignaturePrefix{row.prefixMask, row.prefixValue});
        }
        // One pass over the sorted rows: begin[b] is where b's group starts. A byte with no rows,
        // such as 0x09, gets an empty range, where begin[b] == begin[b + 1].
        size_t i = 0;
        for (unsigned b = 0; b < 256; ++b) {
            begin[b] = uint32_t(i);
            while (i < rows.size() && rows[i].first == b) ++i;
        }
        // This end mark lets SignatureRowsOf read begin[first + 1] when first is 255.
        begin[256] = uint32_t(rows.size());
    }
};

const RowIndex& Index() {
    // Built on the first call. The language makes concurrent first calls wait for that one
    // construction, and every later call shares it.
    static const RowIndex index;
    return index;
}

// Each executable code with the size source it uses. Eleven take FINDER_PE_MODULE, while dll, exe,
// acm, ax, sys, vxd and 386 name other finders.
constexpr ExecutableKept EXECUTABLE_KEPT[] = {
    {MakeFileTypeCode("com"), S::FINDER_PE_MODULE}, {MakeFileTypeCode("drv"), S::FINDER_PE_MODULE},
    {MakeFileTypeCode("pif"), S::FINDER_PE_MODULE}, {MakeFileTypeCode("qtx"), S::FINDER_PE_MODULE},
    {MakeFileTypeCode("qts"), S::FINDER_PE_MODULE}, {MakeFileTypeCode("cpl"), S::FINDER_PE_MODULE},
    {MakeFileTypeCode("fon"), S::FINDER_PE_MODULE}, {MakeFileTypeCode("ocx"), S::FINDER_PE_MODULE},
    {MakeFileTypeCode("olb"), S::FINDER_PE_MODULE}, {MakeFileTypeCode("scr"), S::FINDER_PE_MODULE},
    {MakeFileTypeCode("vbx"), S::FINDER_PE_MODULE}, {MakeFileTypeCode("dll"), S::FINDER_DLL},
    {MakeFileTypeCode("exe"), S::FINDER_EXE},       {MakeFileTypeCode("acm"), S::FINDER_EXE},
    {MakeFileTypeCode("ax"), S::FINDER_EXE},        {MakeFileTypeCode("sys"), S::FINDER_SYS},
    {MakeFileTypeCode("vxd"), S::FINDER_VXD},       {MakeFileTypeCode("386"), S::FINDER_VXD},
};

}  // namespace

std::span<const SignatureRow> SignatureRows() {
    // All rows sorted by first byte, each group in table order.
    return Index().rows;
}

std::span<const SignatureRow> SignatureRowsOf(uint8_t first) {
    const RowIndex& index = Index();
    // The rows whose first byte is first, in the order they are tried; empty for a byte with no
    // rows. first + 1 is computed as an int, so 255 reaches the end mark begin[256].
    return std::span<const SignatureRow>(index.rows)
        .subspan(index.begin[first], index.begin[first + 1] - index.begin[first]);
}

std::span<const SignaturePrefix> SignaturePrefixesOf(uint8_t first) {
    // Runs parallel to SignatureRowsOf: the prefix at index i belongs to the row at index i of the
    // same group.
    const RowIndex& index = Index();
    return std::span<const SignaturePrefix>(index.prefixes)
        .subspan(index.begin[first], index.begin[first + 1] - index.begin[first]);
}

bool IsGuessedSize(SizeSource source) {
    // True for FIXED and the fourteen finders listed. Any other source, walkers included, gives
    // false.
    switch (source) {
        case S::FIXED:
        case S::FINDER_CRW:
        case S::FINDER_DRW:
        case S::FINDER_DWG:
        case S::FINDER_JNG:
        case S::FINDER_MIDI:
        case S::FINDER_MNG:
        case S::FINDER_ORF:
        case S::FINDER_PSP:
        case S::FINDER_RAF:
        case S::FINDER_RDC:
        case S::FINDER_RNS:
        case S::FINDER_SIT:
        case S::FINDER_SKD:
        case S::FINDER_XV:
            return true;
        default:
            return false;
    }
}

std::span<const ExecutableKept> ExecutableKeptCodes() {
    // The table above as a span, in the table's order.
    return EXECUTABLE_KEPT;
}

bool SignatureTestsHold(const SignatureRow& row, std::span<const uint8_t> buffer) {
    // The bytes the tests fix within the first eight are compared at once; only what lies beyond is compared
    // test by test. This runs at every sector of a sweep, for most rows of a first byte.
    const bool prefixed = row.prefixMask != 0 && buffer.size() >= 8;
    // For "BM", (Le64 & 0xFFFF) must equal 0x4D42, so any other start is refused with one
    // comparison.
    if (prefixed && (Le64(buffer.data()) & row.prefixMask) != row.prefixValue) return false;
    for (const SignatureTest& t : row.tests) {
        switch (t.kind) {
            case SignatureTest::NONE:
                // A row with no tests returns true here at its first slot, which is how the
                // catch-all rows hold for every buffer of their first byte.
                return true;  // the used tests come first
            case SignatureTest::EQUAL: {
                size_t from = 0;
                // from counts the bytes the prefix has already checked. Eq(4, "ftyp") gives from =
                // min(4, 4) = 4, the whole text, so nothing is left. Eq(0, "Microsoft C/C++ ")
                // gives 8, and its other 8 bytes are compared below.
                if (prefixed && t.offset < 8) from = std::min<size_t>(t.text.size(), 8 - t.offset);
                if (from == t.text.size()) break;
                // The test's whole range must lie in the buffer, not just the part still to
                // compare.
                if (!FitsIn(t.offset, t.text.size(), buffer.size())) return false;
                const uint8_t* p = buffer.data() + t.offset + from;
                // The first remaining byte is compared on its own before memcmp, as a cheap early
                // refusal.
                if (p[0] != uint8_t(t.text[from]) || std::memcmp(p, t.text.data() + from, t.text.size() - from) != 0)
                    return false;
                break;
            }
            case SignatureTest::ZEROS: {
                // Needs count bytes from offset: Zeros(0x0B, 24) reads offsets 11 to 34, so a
                // buffer shorter than 35 bytes fails the test.
                if (!FitsIn(t.offset, t.text.size(), buffer.size())) return false;
                const uint8_t* p = buffer.data() + t.offset;
                for (size_t i = 0; i < t.text.size(); ++i)
                    if (p[i] != 0) return false;
                break;
            }
            case SignatureTest::ANY_OF:
                // A byte past the buffer's end fails the test, like a byte that is not in the
                // text.
                if (t.offset >= buffer.size() || t.text.find(char(buffer[t.offset])) == std::string_view::npos)
                    return false;
                break;
            case SignatureTest::RANGE: {
                if (t.offset >= buffer.size()) return false;
                const uint8_t b = buffer[t.offset];
                // Both bounds are included: Range(1, "\xE0\xFF") takes 0xE0 and 0xFF alike.
                if (b < uint8_t(t.text[0]) || b > uint8_t(t.text[1])) return false;
                break;
            }
        }
    }
    // Reached when every slot held a test and all of them passed.
    return true;
}
