#include "deepscan/identify.h"

#include <array>
#include <cstring>

#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/size_walkers.h"
#include "deepscan/formats/tiff.h"
#include "platform/bytes.h"

namespace {

using S = SizeSource;

constexpr uint64_t ALL_ONES = ~uint64_t(0);

const FileTypeCode JPG = MakeFileTypeCode("jpg");
const FileTypeCode JPEG = MakeFileTypeCode("jpeg");
const FileTypeCode JPE = MakeFileTypeCode("jpe");
const FileTypeCode JFIF = MakeFileTypeCode("jfif");

bool Begins(ScanBytes bytes, const void* prefix, size_t length) {
    return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}
bool IsCompoundFile(ScanBytes bytes) {
    return Begins(bytes, COMPOUND_FILE_SIGNATURE, sizeof COMPOUND_FILE_SIGNATURE);
}
bool SameFirstFour(ScanBytes data, ScanBytes test) {
    return data.size() >= 4 && test.size() >= 4 && std::memcmp(data.data(), test.data(), 4) == 0;
}

// A ZIP walk accepts a chain of records: the candidate's first record must be followed by another (a local header,
// a descriptor, a central entry or the end record), or it is no archive; further on, bytes that are no record
// mean the archive was cut before its end record, and its end is not known.
uint64_t ZipChain(uint64_t answer, TypeScanContext* ctx) {
    if (ctx == nullptr) return answer;
    if (answer == SIZE_UNKNOWN && ctx->currentPosition != ctx->startPosition) {
        if (ctx->memo.count < 2) return SIZE_REJECT;
        ctx->lostStructure = true;
    } else if (IsSizeStep(answer)) {
        ++ctx->memo.count;
    }
    return answer;
}

// The answer of one size source on the data.
uint64_t SourceSize(SizeSource source, uint64_t fixed, ScanBytes data, const TypeScanContext* ctx,
                    TypeScanContext* mutableCtx) {
    switch (source) {
        case S::UNKNOWN:
            return SIZE_UNKNOWN;
        case S::FIXED:
            return fixed;
        case S::RIFF_LENGTH:
            return FitsIn(4, 4, data.size()) ? uint64_t(Le32(data.data() + 4)) + 8 : SIZE_UNKNOWN;
        case S::DIB:
            // A dib is laid out as a BMP file: the same finder.
            return GetBmpSize(data);
        case S::FINDER_7Z:
            return Get7zSize(data);
        case S::FINDER_AIFF:
            return GetAiffSize(data);
        case S::FINDER_ANI:
            return GetAniSize(data);
        case S::FINDER_ARJ:
            return GetArjSize(data);
        case S::FINDER_ASF:
            return GetAsfSize(data);
        case S::FINDER_BMP:
            return GetBmpSize(data);
        case S::FINDER_CAB:
            return GetCabSize(data);
        case S::FINDER_CHM:
            return GetChmSize(data);
        case S::FINDER_CRW:
            return GetCrwSize(data, ctx);
        case S::FINDER_D2S:
            return GetD2sSize(data);
        case S::FINDER_DJVU:
            return GetDjvuSize(data);
        case S::FINDER_DLL:
            return GetDllSize(data);
        case S::FINDER_DOC:
            return GetDocSize(data);
        case S::FINDER_DPX:
            return GetDpxSize(data);
        case S::FINDER_DRW:
            return GetDrwSize(data, ctx);
        case S::FINDER_DWG:
            return GetDwgSize(data, ctx);
        case S::FINDER_ELF:
            return GetElfSize(data, ctx);
        case S::FINDER_EMF:
            return GetEmfSize(data);
        case S::FINDER_EXE:
            return GetExeSize(data);
        case S::FINDER_FH5:
            return GetFh5Size(data);
        case S::FINDER_FLAC:
            return GetFlacSize(data, ctx);
        case S::FINDER_FLP:
            return GetFlpSize(data);
        case S::FINDER_ICO:
            return GetIcoSize(data);
        case S::FINDER_INDD:
            return GetInddSize(data);
        case S::FINDER_JNG:
            return GetJngSize(data, ctx);
        case S::FINDER_MIDI:
            return GetMidiSize(data, ctx);
        case S::FINDER_MKV:
            return GetMkvSize(data);
        case S::FINDER_MNG:
            return GetMngSize(data, ctx);
        case S::FINDER_MRW:
            return GetMrwSize(data);
        case S::FINDER_ONENOTE:
            return GetOneNoteSize(data);
        case S::FINDER_ORF:
            return GetOrfSize(data, ctx);
        case S::FINDER_PE_MODULE:
            return GetPeModuleSize(data);
        case S::FINDER_PFX:
            return GetPfxSize(data, ctx);
        case S::FINDER_PSP:
            return GetPspSize(data, ctx);
        case S::FINDER_PST:
            return GetPstSize(data);
        case S::FINDER_QBB:
            return GetQbbSize(data);
        case S::FINDER_QBW:
            return GetQbwSize(data);
        case S::FINDER_RA4:
            return GetRa4Size(data);
        case S::FINDER_RAF:
            return GetRafSize(data, ctx);
        case S::FINDER_RDC:
            return GetRdcSize(data, ctx);
        case S::FINDER_RNS:
            return GetRnsSize(data, ctx);
        case S::FINDER_SIT:
            return GetSitSize(data);
        case S::FINDER_SKD:
            return GetSkdSize(data);
        case S::FINDER_STL:
            return GetStlSize(data);
        case S::FINDER_SWF:
            return GetSwfSize(data);
        case S::FINDER_SYS:
            return GetSysFileSize(data);
        case S::FINDER_URL_CACHE:
            return GetUrlCacheSize(data);
        case S::FINDER_VEG:
            return GetVegSize(data);
        case S::FINDER_VXD:
            return GetVxdSize(data);
        case S::FINDER_WAV:
            return GetWavSize(data);
        case S::FINDER_WPD:
            return GetWpdSize(data);
        case S::FINDER_XPT:
            return GetXptSize(data);
        case S::FINDER_XV:
            return GetXvSize(data, ctx);
        case S::WALK_FLAC:
            return WalkFlacStream(data, mutableCtx);
        case S::WALK_FLV:
            return WalkFlvTag(data, mutableCtx);
        case S::WALK_GIF:
            return WalkGifBlock(data);
        case S::WALK_GZIP:
            return WalkGzipMember(data, mutableCtx);
        case S::WALK_MATROSKA:
            return WalkMatroskaElement(data, mutableCtx);
        case S::WALK_MP3:
            return WalkMp3Frame(data, mutableCtx);
        case S::WALK_OGG:
            return WalkOggPage(data, mutableCtx);
        case S::WALK_PDF:
            return WalkPdfTrailer(data, ctx);
        case S::WALK_PNG:
            return WalkPngChunk(data);
        case S::WALK_PSD:
            return WalkPsdSection(data, mutableCtx);
        case S::WALK_QUICKTIME:
            return WalkQuickTimeAtom(data);
        case S::WALK_RAR:
            return WalkRarBlock(data);
        case S::WALK_REAL_MEDIA:
            return WalkRealMediaChunk(data);
        case S::WALK_ZIP:
            return ZipChain(WalkZipRecord(data), mutableCtx);
        case S::TIFF_START:
            return TiffSizeStart(data, mutableCtx);
    }
    return SIZE_UNKNOWN;
}

// A size rule with its guard on the data.
uint64_t RuleSize(const SizeRule& rule, ScanBytes test, ScanBytes data, TypeScanContext* ctx) {
    switch (rule.guard) {
        case SizeGuard::NONE:
            break;
        case SizeGuard::SAME_START:
            if (!ctx || !SameFirstFour(data, test)) return SIZE_UNKNOWN;
            break;
        case SizeGuard::SAME_FOUR:
            if (!SameFirstFour(data, test)) return SIZE_UNKNOWN;
            break;
        case SizeGuard::OLE_START:
            if (!IsCompoundFile(data)) return SIZE_REJECT;
            break;
        case SizeGuard::DATA_PREFIX:
            if (!Begins(data, rule.prefix.data(), rule.prefix.size())) return SIZE_UNKNOWN;
            break;
    }
    const uint64_t size = SourceSize(rule.source, rule.fixed, data, ctx, ctx);
    if (ctx && size != SIZE_UNKNOWN && size != SIZE_REJECT && IsGuessedSize(rule.source)) ctx->guessedLength = true;
    return size;
}

const ExecutableKept* ExecutableKeptOf(FileTypeCode code) {
    for (const ExecutableKept& e : ExecutableKeptCodes())
        if (e.code == code) return &e;
    return nullptr;
}

bool FinderGaveSize(uint64_t size) {
    return size != SIZE_UNKNOWN && size != SIZE_REJECT;
}

}  // namespace

bool RowKeepsCode(const SignatureRow& row, FileTypeCode code) {
    for (uint8_t i = 0; i < row.keptCount; ++i)
        if (row.kept[i].code == code) return true;
    return false;
}

SizeRule EffectiveSizeRule(const SignatureRow& row, FileTypeCode callerCode) {
    if (row.rule == RowRule::MZ_KEPT) {
        const ExecutableKept* e = ExecutableKeptOf(callerCode);
        return e ? SizeRule{e->size} : SizeRule{};
    }
    for (uint8_t i = 0; i < row.keptCount; ++i)
        if (row.kept[i].code == callerCode) return row.kept[i].ownSize ? row.size : row.kept[i].size;
    return row.size;
}

const SignatureRow* MatchSignatureRow(ScanBytes test, ScanBytes bufferArgument, FileTypeCode callerCode) {
    if (test.empty()) return nullptr;
    const std::span<const SignatureRow> rows = SignatureRowsOf(test[0]);
    const std::span<const SignaturePrefix> prefixes = SignaturePrefixesOf(test[0]);
    const uint64_t head = test.size() >= 8 ? Le64(test.data()) : 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Most rows fail on their first eight bytes, which the compact prefix copy tells without the row.
        if (test.size() >= 8 && (head & prefixes[i].mask) != prefixes[i].value) continue;
        const SignatureRow& row = rows[i];
        if (row.rule == RowRule::CALLER_ONLY && !RowKeepsCode(row, callerCode)) continue;
        if (row.rule == RowRule::MZ_KEPT && !ExecutableKeptOf(callerCode)) continue;
        if (!SignatureTestsHold(row, row.onBufferArgument ? bufferArgument : test)) continue;
        if (row.rule == RowRule::NOT_MPEG_AFTER_ID3 && !Id3TagFrontsOtherThanMpeg(test)) continue;
        return &row;
    }
    return nullptr;
}

uint64_t ClassifyCompoundFile(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    constexpr size_t FIRST_SECTOR = 0x200;
    if (!code || !size || buffer.data() == nullptr || buffer.size() < FIRST_SECTOR + 0x10) return ALL_ONES;
    const uint8_t* b = buffer.data();
    const bool signed_ = IsCompoundFile(buffer);
    auto set = [&](const char* type, uint64_t (*finder)(FinderBytes)) {
        *code = MakeFileTypeCode(type);
        *size = finder == nullptr ? SIZE_UNKNOWN : signed_ ? finder(buffer) : SIZE_REJECT;
    };
    const uint32_t v = Le32(b + FIRST_SECTOR);
    if (v == 0xF01E6E00 || v == 0x03E8000F || v == 0xF01D46A0) {
        set("ppt", GetPptSize);  // a PowerPoint record header (document, current user, ...)
    } else if (v == 0x00C1A5EC) {
        set("doc", GetDocSize);  // EC A5 C1 00: the start of a Word document stream
    } else if (v == 0x00100809 && Le32(b + 0x204) == 0x00050600) {
        set("xls", GetXlsSize);  // a BIFF8 beginning-of-file record
    } else if (v == 0xFFFFFFFD) {
        // The first sector is a FAT sector (FD FF FF FF: a FAT sector's own entry); the next entries tell the
        // applications apart by how they lay out their streams.
        const uint8_t k = b[0x204];
        const uint8_t next = b[0x205];
        if (k == 0x04) {
            set("suo", nullptr);
        } else if ((k == 0x10 || k == 0x1F || k == 0x22 || k == 0x23 || k == 0x28 || k == 0x29 || k == 0x32) &&
                   (next == 0x00 || next == 0x02)) {
            set("xls", GetXlsSize);
        } else if ((k == 0x0E || k == 0x1C || k == 0x43) && next == 0 && b[0x206] == 0 && b[0x207] == 0) {
            set("ppt", GetPptSize);
        } else if (Le32(b + 0x204) == 0x20) {
            // A caller that expects opt keeps it; any other caller gets xls.
            if (*code == MakeFileTypeCode("opt")) {
                *size = SIZE_UNKNOWN;
            } else {
                set("xls", GetXlsSize);
            }
        } else if (Le32(b + 0x20C) == 4) {
            set("db", nullptr);
        } else {
            *code = FILE_TYPE_UNKNOWN;
            *size = signed_ ? GetXlsSize(buffer) : SIZE_REJECT;
        }
    }
    return 0;
}

uint64_t IdentifyFileType(FileTypeCode* code, uint64_t* size, ScanBytes buffer, TypeScanContext* ctx) {
    if (!code || !size || buffer.data() == nullptr || buffer.size() < MIN_SCAN_BYTES) return ALL_ONES;
    ScanBytes test = buffer, data = buffer;
    if (ctx && ctx->data && ctx->header && uint64_t(ctx->bytesAvailable) >= ctx->minimumBytes) {
        // A header copy too short to test is refused like a missing buffer.
        if (ctx->headerLength < MIN_SCAN_BYTES) return ALL_ONES;
        test = ScanBytes(ctx->header, ctx->headerLength);
        data = ScanBytes(ctx->data, ctx->bytesAvailable);
    }
    const uint8_t* t = test.data();

    // 1. A compound file, only at a candidate's first byte.
    if (IsCompoundFile(test) && ctx && ctx->currentPosition == ctx->startPosition)
        return ClassifyCompoundFile(test, code, size);

    // 2. Office Open XML: a local header with version 20 and flags 6, as Word, Excel and PowerPoint write it.
    if (t[0] == 'P' && t[1] == 'K' && t[2] == 3 && t[3] == 4 && Le32(t + 4) == 0x00060014) {
        const uint64_t step = ZipChain(ClassifyOoxmlPart(data, ctx), ctx);
        if (!ctx) {
            *size = 0;
            return 0;
        }
        *code = ctx->walkerCode;
        *size = step;
        return step;
    }

    // 3. JPEG.
    if (t[0] == 0xFF && t[1] == 0xD8 && t[2] == 0xFF) {
        uint64_t step;
        if (*code == JPEG || *code == JPG || *code == JPE) {
            step = WalkJpegSegment(data, ctx);
        } else if (*code == JFIF) {
            step = SIZE_UNKNOWN;
        } else {
            *code = JPG;
            step = WalkJpegSegment(data, ctx);
        }
        if (!ctx) step = 0;
        *size = step;
        return step;
    }

    // 4. MPEG transport stream (camcorder mts and Blu-ray m2ts): the one walker every buffer passes through.
    const uint64_t stream = WalkTransportStream(data, ctx);
    if (stream != ALL_ONES) {
        if (!ctx) {
            *size = 0;
            return 0;
        }
        *code = ctx->walkerCode;
        *size = stream;
        return stream;
    }

    // 5. The rows of the first byte.
    *size = 0;
    const FileTypeCode caller = *code;
    const SignatureRow* row = MatchSignatureRow(test, buffer, caller);
    if (!row || row->rule == RowRule::REJECT || row->rule == RowRule::EXPLICIT_NONE) {
        *code = FILE_TYPE_UNKNOWN;
        return 0;
    }

    const bool kept = RowKeepsCode(*row, caller);
    switch (row->rule) {
        case RowRule::ICO_OR_SPL:
        case RowRule::DAT_OR_DB3:
        case RowRule::RIFF_OTHER: {
            if (kept) {
                *size = RuleSize(EffectiveSizeRule(*row, caller), test, data, ctx);
                return 0;
            }
            if (row->rule == RowRule::ICO_OR_SPL) {
                const uint64_t ico = GetIcoSize(data);
                *code = MakeFileTypeCode(ico != SIZE_REJECT ? "ico" : "spl");
                *size = ico != SIZE_REJECT ? ico : SIZE_UNKNOWN;
            } else if (row->rule == RowRule::DAT_OR_DB3) {
                const uint64_t dat = GetUrlCacheSize(data);
                *code = MakeFileTypeCode(dat != SIZE_REJECT ? "dat" : "db3");
                *size = dat != SIZE_REJECT ? dat : SIZE_UNKNOWN;
            } else {
                const uint64_t ani = GetAniSize(data);
                const uint64_t dat = FinderGaveSize(ani) ? 0 : GetUrlCacheSize(data);
                if (FinderGaveSize(ani)) {
                    *code = MakeFileTypeCode("ani");
                    *size = ani;
                } else if (FinderGaveSize(dat)) {
                    *code = MakeFileTypeCode("dat");
                    *size = dat;
                } else {
                    *code = FILE_TYPE_UNKNOWN;  // a RIFF form of no known kind
                }
            }
            return 0;
        }
        case RowRule::MZ_KEPT:
            *size = RuleSize(EffectiveSizeRule(*row, caller), test, data, ctx);
            return 0;
        case RowRule::MZ_CHAIN: {
            // The first of the PE finders that gives a size names the type; when none does, acm keeps the last
            // answer (0 or all ones).
            static const struct {
                const char* type;
                uint64_t (*finder)(FinderBytes);
            } CHAIN[] = {{"dll", GetDllSize}, {"sys", GetSysFileSize}, {"exe", GetExeSize}};
            for (const auto& step : CHAIN) {
                *size = step.finder(data);
                if (FinderGaveSize(*size)) {
                    *code = MakeFileTypeCode(step.type);
                    return 0;
                }
            }
            *code = MakeFileTypeCode("acm");
            return 0;
        }
        default:
            break;  // PLAIN and CALLER_ONLY
    }

    if (!kept) *code = row->code;
    if (row->resultIsSize && !ctx) return 0;
    *size = RuleSize(EffectiveSizeRule(*row, caller), test, data, ctx);
    return row->resultIsSize ? *size : 0;
}

// The probes.

namespace {

// A probe's match test: text at offset of a buffer that holds at least MIN_SCAN_BYTES.
bool At(ScanBytes buffer, size_t offset, std::string_view text) {
    return FitsIn(offset, text.size(), buffer.size()) && buffer[offset] == uint8_t(text[0]) &&
           std::memcmp(buffer.data() + offset, text.data(), text.size()) == 0;
}
bool Usable(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return code && size && buffer.data() != nullptr && buffer.size() >= MIN_SCAN_BYTES;
}
uint64_t Matched(FileTypeCode* code, uint64_t* size, const char* type, uint64_t length = SIZE_UNKNOWN) {
    *code = MakeFileTypeCode(type);
    *size = length;
    return 0;
}
uint64_t NoMatch(FileTypeCode* code) {
    *code = FILE_TYPE_UNKNOWN;
    return 0;
}
uint64_t FixedTextProbe(ScanBytes buffer, FileTypeCode* code, uint64_t* size, size_t offset, std::string_view text,
                        const char* type) {
    if (!Usable(buffer, code, size)) return ALL_ONES;
    return At(buffer, offset, text) ? Matched(code, size, type) : NoMatch(code);
}
// The zip and QuickTime probes: the walker's answer with a context, 0 without; the result is the size.
uint64_t WalkedProbe(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx, const char* type,
                     uint64_t (*walker)(WalkerBytes)) {
    *code = MakeFileTypeCode(type);
    *size = ctx ? walker(buffer) : SIZE_UNKNOWN;
    return *size;
}

}  // namespace

using namespace std::string_view_literals;

uint64_t ProbeMediaPlayerList(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return FixedTextProbe(buffer, code, size, 84, "Microsoft Windows Media Player -- "sv, "wpl");
}
uint64_t ProbeEnl(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return FixedTextProbe(buffer, code, size, 32, "\x40\x40\x40\x20\0\0\x40\x40\x40\x40"sv, "enl");
}
uint64_t ProbeWb3(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    if (!Usable(buffer, code, size)) return ALL_ONES;
    const uint8_t* b = buffer.data();
    return Le32(b + 24) == 0x0003003E && Le32(b + 28) == 0x0009FFFE && b[32] == 0x06 ? Matched(code, size, "wb3")
                                                                                     : NoMatch(code);
}
uint64_t ProbePalmDoc(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return FixedTextProbe(buffer, code, size, 60, "tBMPKnWr"sv, "prc");
}
uint64_t ProbeTar(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return FixedTextProbe(buffer, code, size, 257, "ustar"sv, "tar");
}
uint64_t ProbePkSfxZip(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx) {
    if (!Usable(buffer, code, size)) return ALL_ONES;
    return At(buffer, 526, "PKSpX"sv) ? WalkedProbe(buffer, code, size, ctx, "zip", WalkZipRecord) : NoMatch(code);
}
uint64_t ProbePkliteZip(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx) {
    if (!Usable(buffer, code, size)) return ALL_ONES;
    return At(buffer, 30, "PKLITE"sv) ? WalkedProbe(buffer, code, size, ctx, "zip", WalkZipRecord) : NoMatch(code);
}
uint64_t ProbeQuickTimeAtom(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx) {
    if (!Usable(buffer, code, size)) return ALL_ONES;
    for (const std::string_view atom : {"moov"sv, "free"sv, "mdat"sv, "wide"sv, "pnot"sv, "skip"sv})
        if (At(buffer, 4, atom)) return WalkedProbe(buffer, code, size, ctx, "mov", WalkQuickTimeAtom);
    return NoMatch(code);
}
uint64_t ProbeLzhOrCif(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    if (!Usable(buffer, code, size)) return ALL_ONES;
    if (At(buffer, 2, "-lh"sv)) {
        if (*code != MakeFileTypeCode("lzh") && *code != MakeFileTypeCode("lha")) *code = MakeFileTypeCode("lzh");
        *size = SIZE_UNKNOWN;
        return 0;
    }
    return At(buffer, 2, "[Version"sv) ? Matched(code, size, "cif") : NoMatch(code);
}
uint64_t ProbeQel(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return FixedTextProbe(buffer, code, size, 92, "QEL "sv, "qel");
}
uint64_t ProbeHelpFile(ScanBytes buffer, FileTypeCode* code, uint64_t* size) {
    return FixedTextProbe(buffer, code, size, 7, "\0\0\xFF\xFF\xFF\xFF"sv, "hlp");
}

namespace {

// A bit for each probe, in the order RunProbes runs them.
enum ProbeBit : uint32_t {
    PROBE_WPL = 1u << 0,
    PROBE_ENL = 1u << 1,
    PROBE_WB3 = 1u << 2,
    PROBE_PRC = 1u << 3,
    PROBE_TAR = 1u << 4,
    PROBE_PK_SFX = 1u << 5,
    PROBE_PKLITE = 1u << 6,
    PROBE_QUICKTIME = 1u << 7,
    PROBE_LZH_CIF = 1u << 8,
    PROBE_QEL = 1u << 9,
    PROBE_HLP = 1u << 10,
    ALL_PROBES = (1u << 11) - 1,
};

// The probes that may match: the first byte each one compares. Most sectors of a sweep hold none of them, and
// every probe would then answer no match (FILE_TYPE_UNKNOWN, 0); a probe whose byte differs answers so too, and
// need not run. One test each, so that a sector none may match costs a compare and a branch not taken per probe.
uint32_t ProbesThatMayMatch(ScanBytes b) {
    uint32_t may = 0;
    if (b[84] == 'M') may |= PROBE_WPL;
    if (b[32] == 0x40) may |= PROBE_ENL;
    if (b[24] == 0x3E) may |= PROBE_WB3;
    if (b[60] == 't') may |= PROBE_PRC;
    if (b[257] == 'u') may |= PROBE_TAR;
    if (b[526] == 'P') may |= PROBE_PK_SFX;
    if (b[30] == 'P') may |= PROBE_PKLITE;
    const uint8_t a4 = b[4];
    if (a4 == 'm' || a4 == 'f' || a4 == 'w' || a4 == 'p' || a4 == 's') may |= PROBE_QUICKTIME;
    if (b[2] == '-' || b[2] == '[') may |= PROBE_LZH_CIF;
    if (b[92] == 'Q') may |= PROBE_QEL;
    if (b[7] == 0 && b[9] == 0xFF) may |= PROBE_HLP;
    return may;
}

// The probes of mayMatch in turn while none has matched.
uint64_t RunProbes(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx,
                   uint32_t mayMatch = ALL_PROBES) {
    uint64_t result = 0;
    auto run = [&](ProbeBit bit, auto probe) {
        if (*code == FILE_TYPE_UNKNOWN && (mayMatch & bit) != 0) result = probe();
    };
    run(PROBE_WPL, [&] { return ProbeMediaPlayerList(buffer, code, size); });
    run(PROBE_ENL, [&] { return ProbeEnl(buffer, code, size); });
    run(PROBE_WB3, [&] { return ProbeWb3(buffer, code, size); });
    run(PROBE_PRC, [&] { return ProbePalmDoc(buffer, code, size); });
    run(PROBE_TAR, [&] { return ProbeTar(buffer, code, size); });
    run(PROBE_PK_SFX, [&] { return ProbePkSfxZip(buffer, code, size, ctx); });
    run(PROBE_PKLITE, [&] { return ProbePkliteZip(buffer, code, size, ctx); });
    run(PROBE_QUICKTIME, [&] { return ProbeQuickTimeAtom(buffer, code, size, ctx); });
    run(PROBE_LZH_CIF, [&] { return ProbeLzhOrCif(buffer, code, size); });
    run(PROBE_QEL, [&] { return ProbeQel(buffer, code, size); });
    run(PROBE_HLP, [&] { return ProbeHelpFile(buffer, code, size); });
    return result;
}

// True when some probe matches: a probe that matches names its type whatever its walker then says, and one that
// does not leaves the type unknown. The first bytes refuse most sectors; on random bytes about one sector in 18
// passes them (five values of byte 4 alone), and then mostly one probe's, whose whole text refuses it.
bool SomeProbeMatches(ScanBytes b) {
    const uint32_t mayMatch = ProbesThatMayMatch(b);
    if (mayMatch == 0) return false;
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    uint64_t size = 0;
    RunProbes(b, &code, &size, nullptr, mayMatch);
    return code != FILE_TYPE_UNKNOWN;
}

}  // namespace

uint64_t RunFallbackProbes(ScanBytes buffer, FileTypeCode* code, uint64_t* size, const TypeScanContext* ctx) {
    // On a usable buffer only the probes whose first byte holds run (a probe that runs and does not match answers
    // 0, as the last one does when none matches): a sector the readers kept for one probe is not asked the others.
    if (*code == FILE_TYPE_UNKNOWN && Usable(buffer, code, size))
        return RunProbes(buffer, code, size, ctx, ProbesThatMayMatch(buffer));
    return RunProbes(buffer, code, size, ctx);
}

namespace {

// For each first two bytes, whether some row of the first byte may hold on them by its prefix: where none may,
// MatchSignatureRow answers null without a look at a row.
class TwoBytePrefixes {
  public:
    TwoBytePrefixes() {
        for (uint32_t first = 0; first < 256; ++first)
            for (const SignaturePrefix& prefix : SignaturePrefixesOf(uint8_t(first)))
                for (uint32_t second = 0; second < 256; ++second) {
                    const uint64_t head = first | second << 8;
                    if ((head & prefix.mask & 0xFFFF) == (prefix.value & prefix.mask & 0xFFFF)) Set(first, second);
                }
    }
    bool MayHold(uint8_t first, uint8_t second) const {
        const uint32_t i = uint32_t(first) << 8 | second;
        return (bits_[i / 64] >> (i % 64)) & 1;
    }

  private:
    void Set(uint32_t first, uint32_t second) {
        const uint32_t i = first << 8 | second;
        bits_[i / 64] |= uint64_t(1) << (i % 64);
    }
    std::array<uint64_t, 65536 / 64> bits_{};
};

// The first byte a size finder's data must open with, or -1 where it takes any: the PE finders want "MZ", the
// drawing finder "#UGC:2 DRAWING", the URL cache finder "Client UrlCache".
int FinderFirstByte(SizeSource source) {
    switch (source) {
        case S::FINDER_PE_MODULE:
        case S::FINDER_SYS:
        case S::FINDER_DLL:
        case S::FINDER_EXE:
            return 'M';
        case S::FINDER_DRW:
            return '#';
        case S::FINDER_URL_CACHE:
            return 'C';
        default:
            return -1;
    }
}

// Whether a row that names a candidate's type at its first byte (no caller's code kept there) may also size it.
// A size of 0 (SIZE_UNKNOWN) ends a candidate with no file, and a row gives it where it has no size source, or
// a finder that wants another first byte than the row's (E8 "com" sized by the PE finder, which wants "MZ"): the
// scanner need not set such a candidate up.
bool RowMaySizeAtStart(const SignatureRow& row) {
    auto may = [&row](SizeSource source) {
        if (source == S::UNKNOWN) return false;
        const int first = FinderFirstByte(source);
        return first < 0 || first == row.first;
    };
    switch (row.rule) {
        case RowRule::PLAIN:
            return may(row.size.source);
        case RowRule::DAT_OR_DB3:
            return may(S::FINDER_URL_CACHE);  // dat by the URL cache finder, else db3 with no size
        default:
            return true;
    }
}

// CandidateMayBeKnown, or with sizedOnly CandidateMayStartFile.
bool CandidateMay(ScanBytes header, ScanBytes data, bool sizedOnly) {
    static const TwoBytePrefixes TWO_BYTES;
    if (header.data() == nullptr || header.size() < MIN_SCAN_BYTES || data.data() == nullptr) return true;
    const uint8_t* t = header.data();
    // The pre-checks of IdentifyFileType, each on what it would look at.
    if (IsCompoundFile(header)) return true;
    if (t[0] == 'P' && t[1] == 'K' && t[2] == 3 && t[3] == 4 && Le32(t + 4) == 0x00060014) return true;
    if (t[0] == 0xFF && t[1] == 0xD8 && t[2] == 0xFF) return true;
    if (TransportStreamMayStart(data, header)) return true;
    // The rows of the first byte: one that matches decides (a reject row leaves the type unknown).
    if (TWO_BYTES.MayHold(t[0], t[1])) {
        const SignatureRow* row = MatchSignatureRow(header, header, FILE_TYPE_UNKNOWN);
        if (row && row->rule != RowRule::REJECT && row->rule != RowRule::EXPLICIT_NONE)
            return !sizedOnly || RowMaySizeAtStart(*row);
    }
    // The probes run when the rows found nothing.
    return SomeProbeMatches(header);
}

}  // namespace

bool CandidateMayBeKnown(ScanBytes header, ScanBytes data) {
    return CandidateMay(header, data, false);
}

bool CandidateMayStartFile(ScanBytes header, ScanBytes data) {
    return CandidateMay(header, data, true);
}

bool CandidateMayLookPastRepeatedByte(uint8_t value) {
    // Of the pre-checks above, only the transport stream's reads the data after the header.
    return TransportStreamLooksPastRepeatedByte(value);
}

uint64_t DetectFileType(ScanBytes buffer, uint64_t* size, TypeScanContext* ctx, FileTypeCode* code) {
    if (!size || !code) return ALL_ONES;
    if (ctx && uint64_t(ctx->bytesAvailable) < ctx->minimumBytes) return ALL_ONES;
    if (buffer.data() == nullptr || buffer.size() < MIN_SCAN_BYTES) return ALL_ONES;
    uint64_t local = 0;
    uint64_t result = IdentifyFileType(code, &local, buffer, ctx);
    if (*code == FILE_TYPE_UNKNOWN) {
        if (result == ALL_ONES) return ALL_ONES;  // refused: nothing was looked at
        result = RunFallbackProbes(buffer, code, &local, ctx);
    }
    if (local != 0) *size = local;
    return result;
}
