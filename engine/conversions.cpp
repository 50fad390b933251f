/*
 * Converts raw disk values into values and text for display: Windows file times become broken-down
 * dates, file names become packed extension codes and a base-38 icon key, NTFS boot-sector fields
 * become sector and record sizes, and byte counts become size text. It also turns UTF-16LE and
 * code page 437 strings into UTF-8. The public functions do not depend on each other.
 * CivilFromDays serves the date conversion, and AppendUtf8 with the code page table serves the
 * text conversions.
 */
#include "engine/conversions.h"

#include <cstdio>

#include "engine/layout/ntfs_boot_sector.h"
#include "platform/bytes.h"

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // Moves the epoch to 0000-03-01 so that each year starts in March and a leap day falls at its
    // end; 719468 is the day count from that date to 1970-01-01.
    z += 719468;
    // An era is a 400-year cycle of 146097 days; subtracting 146096 first makes the division round
    // down for negative day counts.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // The year within the era, 0 to 399, after removing the leap days of the 4-, 100- and 400-year
    // rules.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March (0 is March, 11 is February). January and February therefore
    // add one to the year below.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// Encodes a code point in 1 to 4 bytes, chosen by its range; for example 0xE9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Code page 437, bytes 0x80..0xFF.
constexpr uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

void FileTimeToPackedTime(uint64_t fileTime, PackedTime* out) {
    if (!out) return;
    *out = PackedTime{};
    // Windows refuses file times with the top bit set.
    if (fileTime > 0x7FFFFFFFFFFFFFFFull) {
        out->year = -1900;
        return;
    }
    constexpr uint64_t TICKS_PER_SECOND = 10000000;
    constexpr int64_t DAYS_1601_TO_1970 = 134774;
    uint64_t seconds = fileTime / TICKS_PER_SECOND;
    // Whole days since 1970, with sub-second ticks dropped. For example 116444736000000000 gives
    // 11644473600 seconds and 134774 days, so 0 days, which is 1970-01-01 00:00:00.
    int64_t days = int64_t(seconds / 86400) - DAYS_1601_TO_1970;
    uint64_t rest = seconds % 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    out->second = uint8_t(rest % 60);
    out->minute = uint8_t(rest / 60 % 60);
    out->hour = uint8_t(rest / 3600);
    out->day = uint8_t(d);
    out->month = uint8_t(m);
    // Stored as an offset from 1900, as struct tm does.
    out->year = int32_t(y - 1900);
}

uint64_t GetLowerExtension(const char* name, uint16_t length) {
    constexpr uint64_t NONE = ~uint64_t(0);
    if (!name || length < 2) return NONE;
    // The name ends at its terminating zero or at length, whichever comes first.
    size_t n = 0;
    while (n < length && name[n]) ++n;
    if (n < 2) return NONE;
    // The last '.' before the last character.
    size_t dot = n - 1;
    bool found = false;
    while (dot-- > 0)
        if (name[dot] == '.') {
            found = true;
            break;
        }
    if (!found) return NONE;
    size_t extLength = n - dot - 1;
    if (extLength == 0 || extLength > 6) return NONE;
    uint64_t code = 0;
    for (size_t i = 0; i < extLength; ++i) {
        unsigned char c = static_cast<unsigned char>(name[dot + 1 + i]);
        // Only ASCII capitals are lowered; other bytes are packed unchanged.
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        code |= uint64_t(c) << (8 * i);
    }
    return code;
}

// The first byte is the least significant digit. For example "jpg" gives 10 + 16*38 + 7*1444 =
// 10726, and the largest key, 37*56355, fits in 32 bits.
uint32_t ExtensionCode(uint64_t fileTypeCode) {
    uint32_t result = 0, scale = 1;
    for (int i = 0; i < 4; ++i) {
        unsigned char b = uint8_t(fileTypeCode >> (8 * i));
        uint32_t v;
        if (b >= 'a' && b <= 'z')
            v = b - 'a' + 1;
        else if (b >= '0' && b <= '9')
            v = b - '0' + 27;
        else if (b == 0)
            v = 0;
        else
            v = 37;
        result += v * scale;
        scale *= 38;
    }
    return result;
}

uint64_t DecodeNtfsSectorsPerCluster(uint8_t value) {
    if (value == 0) return 0;
    if (value <= 0x80) return value;
    // For example 0xF4 gives shift 12, which is 4096 sectors and the largest accepted; 0xF3 gives
    // shift 13 and returns 0.
    unsigned shift = 256u - value;
    // Clusters above 2 MiB in 512-byte sectors (shift 12) are not made by any formatter.
    if (shift > 12) return 0;
    return uint64_t(1) << shift;
}

uint64_t NtfsFileRecordSize(const uint8_t* boot) {
    if (!boot) return 0;
    // The record-size byte may count clusters, so the cluster size in bytes is computed first.
    const uint64_t clusterBytes =
        DecodeNtfsSectorsPerCluster(ReadLe(boot, BPB_SECTORS_PER_CLUSTER)) * ReadLe(boot, BPB_BYTES_PER_SECTOR);
    return DecodeNtfsRecordSize(ReadLe(boot, NTFS_RECORD_SIZE), clusterBytes);
}

uint8_t DriveIndexOfPath(const std::string& path, char* root) {
    if (!root) return 255;
    // Every position is tested, so the pair may stand anywhere in the path. OR-ing 0x20 lowers the
    // letter, so 'C' and 'c' both give 2.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        char c = path[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter && path[i + 1] == ':') {
            root[0] = c;
            root[1] = ':';
            root[2] = '\\';
            root[3] = 0;
            return uint8_t((c | 0x20) - 'a');
        }
    }
    return 255;
}

int32_t FormatSizeText(std::string* out, uint64_t size, uint64_t limit) {
    if (!out || size > limit) return -1;
    char buf[64];
    // The tests are strict, so exactly 1 GiB prints as "1024.00 MB" and exactly 1024 bytes as
    // "1024 BYTE".
    if (size > (uint64_t(1) << 30))
        std::snprintf(buf, sizeof buf, "%10.2f GB", double(size) / double(uint64_t(1) << 30));
    else if (size > (uint64_t(1) << 20))
        std::snprintf(buf, sizeof buf, "%10.2f MB", double(size) / double(uint64_t(1) << 20));
    else if (size > 1024)
        std::snprintf(buf, sizeof buf, "%10.2f KB", double(size) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%d BYTE", int(size));
    *out = buf;
    return 0;
}

uint64_t AppendTextPreview(const uint8_t* data, uint64_t length, std::string* text) {
    if (!text) return 0;
    uint64_t done = 0;
    while (data && done < length) {
        uint64_t piece = std::min<uint64_t>(256, length - done);
        const uint8_t* p = data + done;
        uint64_t n = 0;
        while (n < piece && p[n]) ++n;
        text->append(reinterpret_cast<const char*>(p), n);
        text->push_back('\n');
        // The whole piece counts as consumed even when a zero byte cut its text short. For example
        // length 600 gives pieces of 256, 256 and 88 bytes and returns 600; null data appends only
        // the final newline and returns 0.
        done += piece;
    }
    text->push_back('\n');
    return done;
}

std::string Utf16LeToUtf8(const uint8_t* units, size_t count, bool stopAtNul) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = Le16(units + 2 * i);
        if (u == 0 && stopAtNul) break;
        // A high surrogate followed by a low one makes one code point. For example D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            uint32_t lo = Le16(units + 2 * (i + 1));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // This is reached by a lone low surrogate, or by a high surrogate that is the last unit or
        // is not followed by a low one.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

std::string Cp437ToUtf8(const uint8_t* bytes, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Bytes below 0x80 are ASCII and are copied as they are; the table is indexed from 0x80.
        if (bytes[i] < 0x80)
            out.push_back(char(bytes[i]));
        else
            AppendUtf8(out, CP437_HIGH[bytes[i] - 0x80]);
    }
    return out;
}
