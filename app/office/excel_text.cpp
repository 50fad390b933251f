// The shared strings of an Excel 97-2003 workbook (BIFF8), taken from its Workbook stream.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "app/office/compound_file.h"
#include "app/office/office_text.h"
#include "engine/conversions.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t RECORD_HEADER = 4;  // 16-bit type, 16-bit data length
constexpr uint8_t BOF_LOW = 0x09;
constexpr uint8_t EOF_LOW = 0x0A;
constexpr uint8_t SST_LOW = 0xFC;
constexpr uint8_t SST_ALT_LOW = 0xD7;
constexpr uint16_t CONTINUE_TYPE = 0x003C;
constexpr uint64_t SST_UNIQUE_COUNT = 4;  // in the record's data: cstTotal, then cstUnique

constexpr uint8_t FLAG_HIGH_BYTE = 0x01;
constexpr uint8_t FLAG_EXT_ST = 0x04;
constexpr uint8_t FLAG_RICH_ST = 0x08;

// Reads the table's data across its record and the CONTINUE records after it. A string's characters that go on
// in the next record start there with a flag byte of their own (8-bit or 16-bit may change); the other fields
// just go on.
class SstReader {
  public:
    SstReader(std::span<const uint8_t> stream, uint64_t record) : stream_(stream) {
        // The table's record and every CONTINUE record right after it; the walk moves forward by at least a
        // record header each time.
        for (uint64_t pos = record; FitsIn(pos, RECORD_HEADER, stream.size());) {
            const uint64_t length = Le16(stream.data() + pos + 2);
            if (!FitsIn(pos + RECORD_HEADER, length, stream.size())) break;
            if (pos != record && Le16(stream.data() + pos) != CONTINUE_TYPE) break;
            pieces_.emplace_back(pos + RECORD_HEADER, pos + RECORD_HEADER + length);
            pos += RECORD_HEADER + length;
        }
        if (!pieces_.empty()) pos_ = pieces_[0].first;
    }
    bool Empty() const { return pieces_.empty(); }

    // Copies (or skips, when out is null) n bytes, going on into the next record as needed.
    bool Read(uint64_t n, std::vector<uint8_t>* out) {
        while (n > 0) {
            if (!NextPieceIfDone()) return false;
            const uint64_t take = std::min(n, pieces_[piece_].second - pos_);
            if (out) out->insert(out->end(), stream_.data() + pos_, stream_.data() + pos_ + take);
            pos_ += take;
            n -= take;
        }
        return true;
    }
    bool ReadU(uint64_t width, uint64_t* value) {
        std::vector<uint8_t> b;
        if (!Read(width, &b)) return false;
        *value = 0;
        for (uint64_t i = 0; i < width; ++i) *value |= uint64_t(b[i]) << (8 * i);
        return true;
    }

    // cch characters, 8-bit or 16-bit as the flags say, appended as UTF-8 up to the first zero character. 8-bit
    // characters are UTF-16 with the high bytes left out (Latin-1).
    bool ReadChars(uint64_t cch, uint8_t flags, std::string* text) {
        std::vector<uint8_t> units;  // UTF-16LE
        units.reserve(2 * cch);
        while (cch > 0) {
            if (pos_ == pieces_[piece_].second) {
                if (!NextPieceIfDone()) return false;
                flags = stream_[pos_++];  // the characters go on here, with a flag byte of their own
            }
            const uint64_t unit = (flags & FLAG_HIGH_BYTE) ? 2 : 1;
            const uint64_t take = std::min(cch, (pieces_[piece_].second - pos_) / unit);
            if (take == 0) return false;  // half a 16-bit character at a record's end
            for (uint64_t i = 0; i < take; ++i) {
                units.push_back(stream_[pos_ + i * unit]);
                units.push_back(unit == 2 ? stream_[pos_ + i * unit + 1] : 0);
            }
            pos_ += take * unit;
            cch -= take;
        }
        text->append(Utf16LeToUtf8(units.data(), units.size() / 2, true));
        return true;
    }

  private:
    bool NextPieceIfDone() {
        while (pos_ == pieces_[piece_].second) {
            if (piece_ + 1 >= pieces_.size()) return false;
            pos_ = pieces_[++piece_].first;
        }
        return true;
    }

    std::span<const uint8_t> stream_;
    std::vector<std::pair<uint64_t, uint64_t>> pieces_;  // [begin, end) of each record's data in the stream
    size_t piece_ = 0;
    uint64_t pos_ = 0;
};

// The offset of the shared-string table's record, walking from the first record (a BOF) until an EOF.
std::optional<uint64_t> FindSstRecord(std::span<const uint8_t> stream) {
    if (stream.size() < RECORD_HEADER || stream[0] != BOF_LOW) return std::nullopt;
    for (uint64_t pos = 0; FitsIn(pos, RECORD_HEADER, stream.size());
         pos += RECORD_HEADER + Le16(stream.data() + pos + 2)) {
        const uint8_t low = stream[pos];
        if (low == EOF_LOW) return std::nullopt;
        if (low == SST_LOW || low == SST_ALT_LOW) return pos;
    }
    return std::nullopt;
}

}  // namespace

int ExtractExcelSstText(std::span<const uint8_t> file, std::string* text) {
    CompoundFile cf;
    if (!cf.Open(file)) return 0;
    const auto stream = cf.ReadRootStream("Workbook");
    if (!stream) return 0;
    const auto record = FindSstRecord(*stream);
    if (!record) return 0;
    SstReader reader(*stream, *record);
    uint64_t unique = 0;
    if (reader.Empty() || !reader.Read(SST_UNIQUE_COUNT, nullptr) || !reader.ReadU(4, &unique)) return 0;
    // Each string must lie wholly inside the table's records; the first that does not ends the reading, and a
    // string costs at least three bytes, so the count read cannot make the loop outlast the data.
    for (uint64_t i = 0; i < unique; ++i) {
        uint64_t cch = 0, flags = 0, runs = 0, extLength = 0;
        if (!reader.ReadU(2, &cch) || !reader.ReadU(1, &flags)) break;
        if ((flags & FLAG_RICH_ST) && !reader.ReadU(2, &runs)) break;
        if ((flags & FLAG_EXT_ST) && !reader.ReadU(4, &extLength)) break;
        std::string piece;
        if (!reader.ReadChars(cch, uint8_t(flags), &piece)) break;
        if (!reader.Read(4 * runs + extLength, nullptr)) break;
        text->append(piece);
    }
    return 1;
}
