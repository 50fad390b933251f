/*
 * Checks and undoes the NTFS update-sequence protection of FILE records, and converts between
 * record starts and byte positions. MftRecordBytes derives a record's size from the
 * update-sequence count in its header. FixupMftRecord uses that size to check the last word of
 * each 512-byte stride and then puts back the saved words; CopyFixedUpRecord does the same on a
 * copy. NtfsRecordPosition and NtfsRecordStart scale by the smaller of the sector size and 1,024
 * in opposite directions.
 */
#include "engine/validators/mft_record.h"

#include <cstring>

#include "engine/layout/mft_record.h"
#include "platform/bytes.h"

namespace {

constexpr size_t STRIDE_BYTES = 512;  // the update sequence's unit, on every sector size
// The array must lie after the fixed header and before the first attribute offset could start.
constexpr uint16_t USA_OFFSET_MIN = 0x2A;
constexpr uint16_t USA_OFFSET_MAX = 0x37;

}  // namespace

size_t MftRecordBytes(std::span<const uint8_t> header) {
    if (header.size() < FILE_USA_COUNT + 2 || std::memcmp(header.data(), "FILE", 4) != 0) return 0;
    // For example, a count of 3 gives (3 − 1) × 512 = 1,024, 5 gives 2,048 and 9 gives 4,096; any
    // other count yields 0.
    const size_t bytes = size_t(Le16(header.data() + FILE_USA_COUNT) - 1) * STRIDE_BYTES;
    return bytes == 1024 || bytes == 2048 || bytes == MAX_MFT_RECORD_BYTES ? bytes : 0;
}

int32_t FixupMftRecord(std::span<uint8_t> record, bool apply, size_t recordBytes) {
    const size_t bytes = MftRecordBytes(record);
    if (bytes == 0 || bytes > record.size() || (recordBytes != 0 && bytes != recordBytes)) return 0;
    uint8_t* r = record.data();
    const uint16_t usaOffset = Le16(r + FILE_USA_OFFSET);
    // An array offset outside 0x2A..0x37 refuses the record before the array is read.
    if (usaOffset < USA_OFFSET_MIN || usaOffset > USA_OFFSET_MAX) return 0;
    const size_t strides = bytes / STRIDE_BYTES;  // the array (at most 0x37 + 2 + 16 bytes) lies inside the record
    const uint16_t usn = Le16(r + usaOffset);
    bool numbered = true, saved = true;
    for (size_t k = 0; k < strides; ++k) {
        // Stride k ends at byte (k + 1) × 512 − 2. Its saved word sits at usaOffset + 2(k + 1),
        // because the array's first word is the sequence number itself.
        const uint16_t end = Le16(r + (k + 1) * STRIDE_BYTES - 2);
        numbered = numbered && end == usn;
        saved = saved && end == Le16(r + usaOffset + 2 * (k + 1));
    }
    // The numbered case is tried first, so when every stride ends in the sequence number the saved
    // words are restored.
    if (numbered) {
        // With apply unset, the check alone runs and nothing is written.
        if (apply)
            for (size_t k = 0; k < strides; ++k)
                PutLe16(r + (k + 1) * STRIDE_BYTES - 2, Le16(r + usaOffset + 2 * (k + 1)));
        return 1;
    }
    // Fixed up before: the strides already end in the saved values.
    return saved ? 1 : 0;
}

size_t CopyFixedUpRecord(std::span<const uint8_t> record, std::array<uint8_t, MAX_MFT_RECORD_BYTES>* out) {
    const size_t bytes = MftRecordBytes(record);
    if (bytes == 0 || bytes > record.size()) return 0;
    // Only the claimed bytes are copied and fixed up; the rest of out is left untouched.
    std::memcpy(out->data(), record.data(), bytes);
    return FixupMftRecord(std::span<uint8_t>(out->data(), bytes), true) ? bytes : 0;
}

uint64_t NtfsRecordPosition(uint64_t start, uint32_t bytesPerSector) {
    uint64_t position;
    // For example, with 512-byte sectors start 100 gives 51,200, and with 4,096-byte sectors start
    // 10 gives 10,240.
    const uint64_t unit = bytesPerSector > MFT_RECORD_BYTES ? MFT_RECORD_BYTES : bytesPerSector;
    return CheckedMul(start, unit, &position) ? position : ~uint64_t(0);
}

uint64_t NtfsRecordStart(uint64_t sector, uint32_t bytesPerSector) {
    uint64_t start;
    // For example, on 4,096-byte sectors, sector 3 becomes start 12, which NtfsRecordPosition maps
    // back to 12,288 = 3 × 4,096.
    if (bytesPerSector <= MFT_RECORD_BYTES) return sector;
    return CheckedMul(sector, bytesPerSector / MFT_RECORD_BYTES, &start) ? start : ~uint64_t(0);
}
