/*
 * Converts partition entries and packed dates to and from their fixed little-endian layouts in the
 * results file, and resets or copies file records.
 */
#include "engine/records.h"

#include <cstring>

#include "platform/bytes.h"

// Bytes 0..7 mirror an MBR entry; the first sector goes at 8 and the sector count at 16, 24 bytes
// in all.
void PartitionEntry::Store(uint8_t* out) const {
    out[0] = bootIndicator;
    std::memcpy(out + 1, chsStart.data(), 3);
    out[4] = fsType;
    std::memcpy(out + 5, chsEnd.data(), 3);
    PutLe64(out + 8, firstSector);
    PutLe64(out + 16, sectorCount);
}

PartitionEntry PartitionEntry::Load(const uint8_t* in) {
    PartitionEntry e;
    e.bootIndicator = in[0];
    std::memcpy(e.chsStart.data(), in + 1, 3);
    e.fsType = in[4];
    std::memcpy(e.chsEnd.data(), in + 5, 3);
    e.firstSector = Le64(in + 8);
    e.sectorCount = Le64(in + 16);
    return e;
}

PackedTime PackedTime::Invalid() {
    PackedTime t;
    t.second = t.minute = t.hour = t.day = t.month = 0xFF;
    // IsInvalid tests only this year value, not the 0xFF byte fields.
    t.year = -1901;
    return t;
}

void PackedTime::Store(uint8_t* out) const {
    out[0] = second;
    out[1] = minute;
    out[2] = hour;
    out[3] = day;
    out[4] = month;
    std::memcpy(out + 5, pad.data(), 3);
    // The year is written as its two's-complement bits, so Load's int32_t cast brings back -1901
    // for an invalid date.
    PutLe32(out + 8, uint32_t(year));
}

PackedTime PackedTime::Load(const uint8_t* in) {
    PackedTime t;
    t.second = in[0];
    t.minute = in[1];
    t.hour = in[2];
    t.day = in[3];
    t.month = in[4];
    std::memcpy(t.pad.data(), in + 5, 3);
    t.year = int32_t(Le32(in + 8));
    return t;
}

void ResetFileRecord(FileRecord* record) {
    if (record) *record = FileRecord{};
}

uint64_t CopyFileRecord(const FileRecord* source, FileRecord* destination) {
    if (!source || !destination) return ~uint64_t(0);
    *destination = *source;
    return 0;
}
