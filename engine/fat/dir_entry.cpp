#include "engine/fat/dir_entry.h"

#include <cstring>

#include "engine/conversions.h"
#include "engine/layout/fat_dir_entry.h"
#include "platform/bytes.h"

namespace {

constexpr uint8_t CASE_LOWER_BASE = 0x08;
constexpr uint8_t CASE_LOWER_EXTENSION = 0x10;

// Where the 13 UTF-16 units of a long-name entry sit: (offset, units).
constexpr struct { size_t offset, units; } LONG_NAME_PIECES[] = {{1, 5}, {14, 6}, {28, 2}};
constexpr size_t UNITS_PER_LONG_ENTRY = 13;

// One part of a short name (base or extension): the bytes up to the first 0x00, without the spaces that pad it,
// lower-cased when its case bit says so, read as code page 437.
std::string ShortNamePart(uint8_t* bytes, size_t count, bool lower) {
    size_t length = 0;
    while (length < count && bytes[length] != 0) ++length;
    while (length > 0 && bytes[length - 1] == ' ') --length;
    if (lower)
        for (size_t i = 0; i < length; ++i)
            if (bytes[i] >= 'A' && bytes[i] <= 'Z') bytes[i] = uint8_t(bytes[i] - 'A' + 'a');
    return Cp437ToUtf8(bytes, length);
}

}  // namespace

PackedTime FatDateTimeToPackedTime(uint16_t date, uint16_t time) {
    PackedTime t;
    t.second = uint8_t(2 * (time & 0x1F));
    t.minute = uint8_t((time >> 5) & 0x3F);
    t.hour = uint8_t(time >> 11);
    t.day = uint8_t(date & 0x1F);
    t.month = uint8_t((date >> 5) & 0x0F);
    t.year = (date >> 9) + 80;
    return t;
}

int64_t ParseFatDirEntry(const uint8_t* entries, FileRecord* record, uint32_t available) {
    if (!entries || !record || available == 0 || entries[0] == 0x00) return -1;

    // The long name is stored last part first; assemble it from the back of a buffer so it reads in order.
    uint8_t units[2 * FAT_LONG_NAME_MAX_UNITS];
    size_t nameBytes = 0;
    uint32_t count = 0;
    const uint8_t* e = entries;
    while (e[DIR_ATTRIBUTES] == FAT_ATTR_LONG_NAME) {
        if (e[0] == 0x00) return -1;
        uint8_t part[2 * UNITS_PER_LONG_ENTRY];
        size_t partBytes = 0;
        bool ended = false;
        for (const auto& piece : LONG_NAME_PIECES) {
            for (size_t u = 0; u < piece.units && !ended; ++u) {
                const uint8_t* p = e + piece.offset + 2 * u;
                if (p[0] == 0 && p[1] == 0) {
                    ended = true;
                } else {
                    part[partBytes++] = p[0];
                    part[partBytes++] = p[1];
                }
            }
        }
        if (nameBytes + partBytes > sizeof units) return -1;  // more than 255 units
        std::memmove(units + sizeof units - nameBytes - partBytes, part, partBytes);
        nameBytes += partBytes;
        if (++count == available) return count;  // the run reaches the end of the buffer
        e += FAT_DIR_ENTRY_BYTES;
    }

    if (count > 0) record->name = Utf16LeToUtf8(units + sizeof units - nameBytes, nameBytes / 2);
    record->size = Le32(e + DIR_FILE_SIZE);
    record->start = (uint64_t(Le16(e + DIR_CLUSTER_HIGH)) << 16) + Le16(e + DIR_CLUSTER_LOW);
    if (record->name.empty()) {
        // The 8.3 name as every system shows it: "KEPT.TXT", not the stored "KEPT    TXT", with the case bits
        // applied. A departure from keeping the padding: the name a user gets back is the one the disk showed.
        uint8_t base[8], ext[3];
        std::memcpy(base, e, sizeof base);
        std::memcpy(ext, e + DIR_EXTENSION, sizeof ext);
        if (base[0] == FAT_DELETED_MARK) base[0] = '#';
        const uint8_t caseFlags = e[DIR_CASE_FLAGS];
        std::string name = ShortNamePart(base, sizeof base, caseFlags & CASE_LOWER_BASE);
        const std::string extension = ShortNamePart(ext, sizeof ext, caseFlags & CASE_LOWER_EXTENSION);
        if (!extension.empty()) name += "." + extension;
        record->name = std::move(name);
    }
    const uint8_t attributes = e[DIR_ATTRIBUTES];
    record->attributes = attributes & ~FAT_OLD_VOLUME_ENTRY;
    record->kind = (attributes & FAT_ATTR_DIRECTORY) ? KIND_FOLDER : KIND_FILE;
    if (e[0] == FAT_DELETED_MARK) record->state = DeletedStateOf(record->kind);
    record->accessTime = FatDateTimeToPackedTime(Le16(e + DIR_ACCESS_DATE), 0);
    record->modifyTime = FatDateTimeToPackedTime(Le16(e + DIR_WRITE_DATE), Le16(e + DIR_WRITE_TIME));
    record->createTime = FatDateTimeToPackedTime(Le16(e + DIR_CREATE_DATE), Le16(e + DIR_CREATE_TIME));
    return int64_t(count) + 1;
}
