#include "deepscan/formats/compound_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "deepscan/formats/compound_file_layout.h"
#include "deepscan/identify.h"
#include "platform/bytes.h"

namespace {

class CompoundReader {
  public:
    CompoundReader(std::span<const uint8_t> header, uint64_t limit, const CompoundPieceReader& read)
        : header_(header), limit_(limit), read_(read) {}

    bool Init() {
        if (header_.size() < CFB_HEADER_BYTES ||
            std::memcmp(header_.data(), COMPOUND_FILE_SIGNATURE, sizeof COMPOUND_FILE_SIGNATURE) != 0)
            return false;
        const uint16_t shift = Le16(header_.data() + CFB_SECTOR_SHIFT);
        if (shift != 9 && shift != 12) return false;
        sectorBytes_ = uint64_t(1) << shift;
        perSector_ = uint32_t(sectorBytes_ / 4);
        fatSectors_ = Le32(header_.data() + CFB_FAT_SECTORS);
        // Every FAT sector is a sector of the file: more of them than the limit holds is not a file.
        return fatSectors_ != 0 && fatSectors_ <= limit_ / sectorBytes_;
    }

    uint64_t SectorBytes() const { return sectorBytes_; }
    uint32_t PerSector() const { return perSector_; }
    uint32_t FatSectors() const { return fatSectors_; }
    uint32_t DirectorySector() const { return Le32(header_.data() + CFB_FIRST_DIRECTORY_SECTOR); }

    // Sector n of the file (it follows the header's sector) into out.
    bool ReadSector(uint32_t n, std::vector<uint8_t>* out) {
        if (n >= CFB_MAX_REGULAR_SECTOR) return false;
        const uint64_t at = (uint64_t(n) + 1) * sectorBytes_;
        if (at >= limit_ || limit_ - at < sectorBytes_) return false;
        out->resize(size_t(sectorBytes_));
        return read_(at, std::span<uint8_t>(out->data(), out->size()));
    }

    // The sector number of FAT sector k: from the header's list, then from the DIFAT chain (each DIFAT sector holds
    // perSector - 1 numbers and the next DIFAT sector's).
    bool FatSectorNumber(uint32_t k, uint32_t* number) {
        if (k < CFB_HEADER_DIFAT_COUNT) {
            *number = Le32(header_.data() + CFB_HEADER_DIFAT + 4 * uint64_t(k));
            return *number < CFB_MAX_REGULAR_SECTOR;
        }
        const uint32_t each = perSector_ - 1;
        const uint32_t hop = (k - CFB_HEADER_DIFAT_COUNT) / each;
        if (hop >= COMPOUND_MAX_DIFAT_SECTORS) return false;
        if (difatHop_ != hop) {
            difatHop_ = CFB_NO_ENTRY;
            uint32_t sector = Le32(header_.data() + CFB_FIRST_DIFAT_SECTOR);
            for (uint32_t h = 0; h <= hop; ++h) {
                if (!ReadSector(sector, &difat_)) return false;
                if (h < hop) sector = Le32(difat_.data() + 4 * uint64_t(each));
            }
            difatHop_ = hop;
        }
        *number = Le32(difat_.data() + 4 * uint64_t((k - CFB_HEADER_DIFAT_COUNT) % each));
        return *number < CFB_MAX_REGULAR_SECTOR;
    }

    // FAT sector k's entries.
    const std::vector<uint8_t>* FatSector(uint32_t k) {
        if (fatIndex_ == k) return &fat_;
        uint32_t number = 0;
        if (k >= fatSectors_ || reads_ >= COMPOUND_MAX_FAT_READS || !FatSectorNumber(k, &number)) return nullptr;
        ++reads_;
        fatIndex_ = CFB_NO_ENTRY;
        if (!ReadSector(number, &fat_)) return nullptr;
        // A FAT sector marks itself as one (FD FF FF FF) when it covers its own number.
        if (number / perSector_ == k && Le32(fat_.data() + 4 * uint64_t(number % perSector_)) != 0xFFFFFFFD)
            return nullptr;
        fatIndex_ = k;
        return &fat_;
    }

    // The FAT entry of sector n: the next sector of its chain.
    bool Next(uint32_t n, uint32_t* next) {
        const std::vector<uint8_t>* fat = FatSector(n / perSector_);
        if (!fat) return false;
        *next = Le32(fat->data() + 4 * uint64_t(n % perSector_));
        return true;
    }

  private:
    std::span<const uint8_t> header_;
    uint64_t limit_;
    const CompoundPieceReader& read_;
    uint64_t sectorBytes_ = 0;
    uint32_t perSector_ = 0;
    uint32_t fatSectors_ = 0;
    std::vector<uint8_t> fat_, difat_;
    uint32_t fatIndex_ = CFB_NO_ENTRY, difatHop_ = CFB_NO_ENTRY;
    uint32_t reads_ = 0;
};

// The highest sector the FAT does not mark free, from the last FAT sector back.
bool HighestUsedSector(CompoundReader& r, uint64_t* highest) {
    for (uint32_t k = r.FatSectors(); k-- > 0;) {
        const std::vector<uint8_t>* fat = r.FatSector(k);
        if (!fat) return false;
        for (uint32_t j = r.PerSector(); j-- > 0;) {
            if (Le32(fat->data() + 4 * uint64_t(j)) != CFB_FREE_SECTOR) {
                *highest = uint64_t(k) * r.PerSector() + j;
                return true;
            }
        }
    }
    return false;
}

bool NameIs(const uint8_t* entry, std::string_view name) {
    const uint16_t bytes = Le16(entry + CFB_ENTRY_NAME_LENGTH);
    if (bytes != 2 * (name.size() + 1)) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const uint16_t c = Le16(entry + 2 * i);
        if (c > 0x7F || std::tolower(c) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// The application whose stream is a child of the root storage: doc, ppt or xls. Streams further down belong to
// embedded objects (a sheet inside a letter) and do not name the file.
FileTypeCode ApplicationOf(CompoundReader& r) {
    std::vector<uint8_t> entries, sector;
    uint32_t s = r.DirectorySector();
    for (uint32_t n = 0; n < COMPOUND_MAX_DIRECTORY_SECTORS && s < CFB_MAX_REGULAR_SECTOR; ++n) {
        if (!r.ReadSector(s, &sector)) break;
        entries.insert(entries.end(), sector.begin(), sector.end());
        if (!r.Next(s, &s)) break;
    }
    const size_t count = entries.size() / CFB_ENTRY_BYTES;
    if (count == 0 || entries[CFB_ENTRY_TYPE] != CFB_TYPE_ROOT) return FILE_TYPE_UNKNOWN;
    // The root's children are a tree of left and right siblings below its child entry.
    bool word = false, slides = false, sheet = false;
    std::vector<bool> seen(count);
    std::vector<uint32_t> pending{Le32(entries.data() + CFB_ENTRY_CHILD)};
    while (!pending.empty()) {
        const uint32_t i = pending.back();
        pending.pop_back();
        if (i >= count || seen[i]) continue;
        seen[i] = true;
        const uint8_t* e = entries.data() + i * CFB_ENTRY_BYTES;
        if (e[CFB_ENTRY_TYPE] == CFB_TYPE_STREAM) {
            word = word || NameIs(e, "WordDocument");
            slides = slides || NameIs(e, "PowerPoint Document");
            sheet = sheet || NameIs(e, "Workbook") || NameIs(e, "Book");
        }
        pending.push_back(Le32(e + CFB_ENTRY_LEFT));
        pending.push_back(Le32(e + CFB_ENTRY_RIGHT));
    }
    if (word) return MakeFileTypeCode("doc");
    if (slides) return MakeFileTypeCode("ppt");
    if (sheet) return MakeFileTypeCode("xls");
    return FILE_TYPE_UNKNOWN;
}

}  // namespace

CompoundFileExtent MeasureCompoundFile(std::span<const uint8_t> header, uint64_t limit,
                                       const CompoundPieceReader& read) {
    CompoundFileExtent out;
    CompoundReader r(header, limit, read);
    if (!r.Init()) return out;
    uint64_t highest = 0;
    // The directory lies inside the file.
    if (!HighestUsedSector(r, &highest) || r.DirectorySector() > highest) return out;
    const uint64_t size = (highest + 2) * r.SectorBytes();
    if (size > limit) return out;
    out.size = size;
    out.code = ApplicationOf(r);
    return out;
}
