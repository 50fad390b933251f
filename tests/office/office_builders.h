// Small ZIP and compound files made in the tests, for the cases no writer makes on purpose.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

// Raw deflate (no wrapper) of data, with the given window (9 to 15; below 15 with the least memory too).
inline std::vector<uint8_t> DeflateRaw(std::string_view data, int windowBits = 15) {
    z_stream s{};
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -windowBits, windowBits < 15 ? 1 : 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&s, uLong(data.size())));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = uInt(data.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline void Append(std::vector<uint8_t>& out, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

struct ZipEntry {
    std::string name;
    std::vector<uint8_t> data;  // as stored
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t localOffset = 0;  // filled by BuildZip unless overridden after
    bool descriptor = false;   // local sizes 0 and a data descriptor after the data, as LibreOffice writes
};

inline ZipEntry Deflated(std::string name, std::string_view text, bool descriptor = false, int windowBits = 15) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = DeflateRaw(text, windowBits);
    e.compressedSize = e.data.size();
    e.uncompressedSize = text.size();
    e.descriptor = descriptor;
    return e;
}

// Local headers with their data, then the central directory and its end record. fixOffsets false keeps the
// entries' localOffset as given (for wrapped offsets); reverseDirectory lists them the other way round there.
inline std::vector<uint8_t> BuildZip(std::vector<ZipEntry>& entries, bool fixOffsets = true,
                                     bool reverseDirectory = false) {
    std::vector<uint8_t> out;
    for (ZipEntry& e : entries) {
        if (fixOffsets) e.localOffset = out.size();
        Append(out, 0x04034b50, 4);
        Append(out, 20, 2);
        Append(out, e.descriptor ? 0x0808 : 0, 2);
        Append(out, 8, 2);  // deflate
        Append(out, 0, 4);  // time, date
        Append(out, 0, 4);  // crc (not checked by the reader)
        Append(out, e.descriptor ? 0 : uint32_t(e.compressedSize), 4);
        Append(out, e.descriptor ? 0 : uint32_t(e.uncompressedSize), 4);
        Append(out, e.name.size(), 2);
        Append(out, 0, 2);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
        if (e.descriptor) {
            Append(out, 0x08074b50, 4);
            Append(out, 0, 4);
            Append(out, uint32_t(e.compressedSize), 4);
            Append(out, uint32_t(e.uncompressedSize), 4);
        }
    }
    const uint64_t dirOffset = out.size();
    std::vector<ZipEntry> listed(entries);
    if (reverseDirectory) std::reverse(listed.begin(), listed.end());
    for (const ZipEntry& e : listed) {
        Append(out, 0x02014b50, 4);
        Append(out, 20, 2);
        Append(out, 20, 2);
        Append(out, e.descriptor ? 0x0808 : 0, 2);
        Append(out, 8, 2);
        Append(out, 0, 4);
        Append(out, 0, 4);
        Append(out, uint32_t(e.compressedSize), 4);
        Append(out, uint32_t(e.uncompressedSize), 4);
        Append(out, e.name.size(), 2);
        Append(out, 0, 2);  // extra
        Append(out, 0, 2);  // comment
        Append(out, 0, 2);  // disk
        Append(out, 0, 2);  // internal attributes
        Append(out, 0, 4);  // external attributes
        Append(out, uint32_t(e.localOffset), 4);
        out.insert(out.end(), e.name.begin(), e.name.end());
    }
    const uint64_t dirSize = out.size() - dirOffset;
    Append(out, 0x06054b50, 4);
    Append(out, 0, 4);
    Append(out, entries.size(), 2);
    Append(out, entries.size(), 2);
    Append(out, dirSize, 4);
    Append(out, dirOffset, 4);
    Append(out, 0, 2);
    return out;
}

// A version-3 compound file (512-byte sectors): sector 0 the FAT, sectors 1.. the directory (four entries a
// sector), then each stream in consecutive sectors. The mini-stream cutoff is 0, so every stream is a regular
// one. The root's children are chained through their right siblings, after `fillers` empty storages.
struct CfbStream {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t firstSector = 0;  // filled by BuildCfb
};

inline std::vector<uint8_t> BuildCfb(std::vector<CfbStream>& streams, uint32_t fillers = 0) {
    constexpr uint32_t END = 0xFFFFFFFE, FREE = 0xFFFFFFFF, FATSECT = 0xFFFFFFFD, NONE = 0xFFFFFFFF;
    const uint32_t entryCount = 1 + fillers + uint32_t(streams.size());
    const uint32_t dirSectors = (entryCount + 3) / 4;
    std::vector<uint32_t> fat{FATSECT};
    for (uint32_t i = 0; i < dirSectors; ++i) fat.push_back(i + 1 < dirSectors ? uint32_t(fat.size()) + 1 : END);
    for (CfbStream& s : streams) {
        s.firstSector = uint32_t(fat.size());
        const uint32_t n = uint32_t((s.data.size() + 511) / 512);
        for (uint32_t i = 0; i < n; ++i) fat.push_back(i + 1 < n ? uint32_t(fat.size()) + 1 : END);
    }
    fat.resize(128, FREE);

    std::vector<uint8_t> out(512, 0);
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(sig), std::end(sig), out.begin());
    PutLe16(&out[0x18], 0x3E);
    PutLe16(&out[0x1A], 3);
    PutLe16(&out[0x1C], 0xFFFE);
    PutLe16(&out[0x1E], 9);
    PutLe16(&out[0x20], 6);
    PutLe32(&out[0x2C], 1);    // FAT sectors
    PutLe32(&out[0x30], 1);    // first directory sector
    PutLe32(&out[0x38], 0);    // mini-stream cutoff
    PutLe32(&out[0x3C], END);  // no mini FAT
    PutLe32(&out[0x44], END);  // no DIFAT sectors
    for (uint32_t i = 0; i < 109; ++i) PutLe32(&out[0x4C + 4 * i], i == 0 ? 0 : FREE);
    for (uint32_t v : fat) Append(out, v, 4);

    std::vector<uint8_t> dir(dirSectors * 512, 0);
    auto entry = [&](uint32_t i, std::string_view name, uint8_t type, uint32_t right, uint32_t child, uint32_t start,
                     uint32_t size) {
        uint8_t* e = &dir[i * 128];
        for (size_t c = 0; c < name.size(); ++c) PutLe16(e + 2 * c, uint8_t(name[c]));
        PutLe16(e + 0x40, uint16_t(2 * (name.size() + 1)));
        e[0x42] = type;
        PutLe32(e + 0x44, NONE);
        PutLe32(e + 0x48, right);
        PutLe32(e + 0x4C, child);
        PutLe32(e + 0x74, start);
        PutLe32(e + 0x78, size);
    };
    entry(0, "Root Entry", 5, NONE, entryCount > 1 ? 1 : NONE, END, 0);
    for (uint32_t i = 1; i < entryCount; ++i) {
        const uint32_t right = i + 1 < entryCount ? i + 1 : NONE;
        if (i <= fillers) {
            entry(i, "Filler" + std::to_string(i), 1, right, NONE, 0, 0);
        } else {
            const CfbStream& s = streams[i - 1 - fillers];
            entry(i, s.name, 2, right, NONE, s.firstSector, uint32_t(s.data.size()));
        }
    }
    out.insert(out.end(), dir.begin(), dir.end());
    for (const CfbStream& s : streams) {
        out.insert(out.end(), s.data.begin(), s.data.end());
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    return out;
}
