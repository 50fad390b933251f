#include "engine/exfat/entry_set.h"

#include <algorithm>

#include "engine/conversions.h"
#include "engine/fat/dir_entry.h"
#include "engine/layout/exfat_dir_entry.h"
#include "platform/bytes.h"

namespace {

constexpr size_t UNITS_PER_NAME_ENTRY = 15;
constexpr size_t MAX_NAME_ENTRIES = 17;  // 255 units

PackedTime TimestampToPackedTime(uint32_t stamp) {
    return FatDateTimeToPackedTime(uint16_t(stamp >> 16), uint16_t(stamp));
}

uint8_t InUse(uint8_t type) {
    return type | EXFAT_TYPE_IN_USE;
}

// One byte into a SetChecksum: the sum rotated right by one bit, plus the byte.
uint16_t ChecksumStep(uint16_t sum, uint8_t b) {
    return uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
}

void Pseudo(const uint8_t* e, FileRecord* record, const char* name, bool withData) {
    record->name = name;
    record->kind = KIND_FILE;
    if (!(e[0] & EXFAT_TYPE_IN_USE)) record->state = STATE_DELETED_FILE;
    record->start = withData ? Le32(e + EXFAT_ENTRY_FIRST_CLUSTER) : 0;
    record->size = withData ? Le64(e + EXFAT_ENTRY_DATA_LENGTH) : 0;
}

}  // namespace

uint16_t ExfatSetChecksum(const uint8_t* entries, uint32_t count) {
    if (count == 0) return 0;
    uint16_t sum = 0;
    for (size_t i = 0; i < EXFAT_ENTRY_BYTES; ++i) {
        if (i == EXFAT_FILE_SET_CHECKSUM || i == EXFAT_FILE_SET_CHECKSUM + 1) continue;
        sum = ChecksumStep(sum, i == 0 ? InUse(entries[i]) : entries[i]);
    }
    return ExfatSetChecksumOn(sum, entries + EXFAT_ENTRY_BYTES, count - 1);
}

uint16_t ExfatSetChecksumOn(uint16_t sum, const uint8_t* entries, uint32_t count) {
    for (size_t i = 0; i < size_t(count) * EXFAT_ENTRY_BYTES; ++i)
        sum = ChecksumStep(sum, i % EXFAT_ENTRY_BYTES == 0 ? InUse(entries[i]) : entries[i]);
    return sum;
}

int64_t ParseExfatEntrySet(const uint8_t* entries, FileRecord* record, uint32_t available, bool* listable,
                           bool* checksumHolds) {
    bool dummy, dummyHolds;
    bool& canList = listable ? *listable : dummy;
    bool& holds = checksumHolds ? *checksumHolds : dummyHolds;
    canList = false;
    holds = true;
    if (!entries || !record || available == 0 || entries[0] == 0x00) return -1;
    const uint8_t type = entries[0];

    switch (InUse(type)) {
        case EXFAT_TYPE_BITMAP:
            Pseudo(entries, record, "Bit Map File", true);
            canList = true;
            return 1;
        case EXFAT_TYPE_UPCASE:
            Pseudo(entries, record, "CHAR Map File", true);
            canList = true;
            return 1;
        case EXFAT_TYPE_LABEL:
            Pseudo(entries, record, "Volume", false);
            canList = true;
            return 1;
        case EXFAT_TYPE_FILE:
            break;
        default:
            // Benign entries (volume GUID 0xA0, padding 0xA1, vendor 0xE0/0xE1 and their deleted forms) and
            // secondaries whose file entry is gone, such as stale name entries behind a shorter name, carry no
            // file: pass over them. An unknown critical type ends the directory unless it is the last entry.
            if ((type & EXFAT_TYPE_BENIGN) || InUse(type) == EXFAT_TYPE_STREAM || InUse(type) == EXFAT_TYPE_NAME ||
                available == 1)
                return 1;
            return -1;
    }

    const uint8_t* file = entries;
    const uint8_t secondaryCount = file[EXFAT_FILE_SECONDARY_COUNT];
    // A set without a stream entry (SecondaryCount 0) has nothing a checksum could vouch for.
    holds = secondaryCount >= 1 && uint32_t(secondaryCount) < available &&
            ExfatSetChecksum(entries, 1u + secondaryCount) == Le16(file + EXFAT_FILE_SET_CHECKSUM);
    record->kind = (file[EXFAT_FILE_ATTRIBUTES] & EXFAT_ATTR_DIRECTORY) ? KIND_FOLDER : KIND_FILE;
    if (!(type & EXFAT_TYPE_IN_USE)) record->state = DeletedStateOf(record->kind);
    record->attributes = file[EXFAT_FILE_ATTRIBUTES] & ~FAT_OLD_VOLUME_ENTRY;
    record->createTime = TimestampToPackedTime(Le32(file + EXFAT_FILE_CREATE_TIMESTAMP));
    record->modifyTime = TimestampToPackedTime(Le32(file + EXFAT_FILE_MODIFY_TIMESTAMP));
    record->accessTime = TimestampToPackedTime(Le32(file + EXFAT_FILE_ACCESS_TIMESTAMP));
    canList = true;

    uint32_t count = 1;
    if (count == available || InUse(entries[EXFAT_ENTRY_BYTES * count]) != EXFAT_TYPE_STREAM) return count;
    const uint8_t* stream = entries + EXFAT_ENTRY_BYTES * count;
    record->attributes = stream[EXFAT_STREAM_FLAGS] & ~FAT_OLD_VOLUME_ENTRY;
    record->start = Le32(stream + EXFAT_STREAM_FIRST_CLUSTER);
    // For a directory both lengths are equal on a sound volume.
    record->size =
        Le64(stream + (record->kind == KIND_FOLDER ? EXFAT_STREAM_DATA_LENGTH : EXFAT_STREAM_VALID_DATA_LENGTH));
    const size_t nameLength = stream[EXFAT_STREAM_NAME_LENGTH];
    ++count;

    // A set holds SecondaryCount secondaries: the stream, the name entries, then any vendor entries. A count too
    // small to hold a name (corrupt, or a hand-made set) leaves the name to NameLength and the entry types.
    const size_t maxNameEntries =
        secondaryCount >= 2 ? std::min<size_t>(secondaryCount - 1, MAX_NAME_ENTRIES) : MAX_NAME_ENTRIES;
    uint8_t units[2 * UNITS_PER_NAME_ENTRY * MAX_NAME_ENTRIES];
    size_t unitCount = 0, nameEntries = 0;
    while (count < available && InUse(entries[EXFAT_ENTRY_BYTES * count]) == EXFAT_TYPE_NAME &&
           nameEntries < maxNameEntries && (nameLength == 0 || unitCount < nameLength)) {
        const uint8_t* name = entries + EXFAT_ENTRY_BYTES * count + EXFAT_NAME_UNITS_AT;
        for (size_t u = 0; u < UNITS_PER_NAME_ENTRY; ++u) {
            if (nameLength != 0 && unitCount == nameLength) break;
            if (name[2 * u] == 0 && name[2 * u + 1] == 0) break;
            units[2 * unitCount] = name[2 * u];
            units[2 * unitCount + 1] = name[2 * u + 1];
            ++unitCount;
        }
        ++nameEntries;
        ++count;
    }
    if (nameEntries > 0) record->name += Utf16LeToUtf8(units, unitCount);

    // Vendor extension and allocation entries (0xE0, 0xE1) complete the set.
    while (count < available && count < 1u + secondaryCount) {
        const uint8_t next = entries[EXFAT_ENTRY_BYTES * count];
        if ((next & 0x60) != 0x60) break;  // not a benign secondary
        ++count;
    }
    return count;
}
