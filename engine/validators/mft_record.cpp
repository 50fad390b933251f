#include "engine/validators/mft_record.h"

#include <cstring>

#include "platform/bytes.h"

namespace {

constexpr size_t FILE_USA_OFFSET = 0x04;  // u16: where the update sequence array starts
constexpr size_t FILE_USA_COUNT = 0x06;   // u16: 1 + number of 512-byte strides
constexpr uint16_t USA_COUNT_1K = 3;      // a 1024-byte record: the number and two saved values
// The array must lie after the fixed header and before the first attribute offset could start.
constexpr uint16_t USA_OFFSET_MIN = 0x2A;
constexpr uint16_t USA_OFFSET_MAX = 0x37;
constexpr size_t STRIDE_END_1 = 0x1FE;
constexpr size_t STRIDE_END_2 = 0x3FE;

}  // namespace

int32_t FixupMftRecord(std::span<uint8_t> record, bool apply) {
    if (record.size() < MFT_RECORD_BYTES) return 0;
    uint8_t* r = record.data();
    if (std::memcmp(r, "FILE", 4) != 0 || Le16(r + FILE_USA_COUNT) != USA_COUNT_1K) return 0;
    const uint16_t usaOffset = Le16(r + FILE_USA_OFFSET);
    if (usaOffset < USA_OFFSET_MIN || usaOffset > USA_OFFSET_MAX) return 0;
    const uint16_t usn = Le16(r + usaOffset);
    const uint16_t saved1 = Le16(r + usaOffset + 2);
    const uint16_t saved2 = Le16(r + usaOffset + 4);
    const uint16_t end1 = Le16(r + STRIDE_END_1);
    const uint16_t end2 = Le16(r + STRIDE_END_2);
    if (end1 == usn && end2 == usn) {
        if (apply) {
            PutLe16(r + STRIDE_END_1, saved1);
            PutLe16(r + STRIDE_END_2, saved2);
        }
        return 1;
    }
    // Fixed up before: the halves already end in the saved values.
    return end1 == saved1 && end2 == saved2 ? 1 : 0;
}
