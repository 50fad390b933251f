// Compound-file header, allocation tables, directory and streams.
#include "app/office/compound_file.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "deepscan/formats/compound_file_layout.h"
#include "platform/bytes.h"

namespace {

uint32_t EntryU32(const std::vector<uint8_t>& dir, uint32_t entry, size_t field) {
    return Le32(dir.data() + uint64_t(entry) * CFB_ENTRY_BYTES + field);
}

}  // namespace

// Keeps only a view of the buffer, which NextSector and ReadChain read through later, so the bytes
// must stay alive and unchanged while this object is used. Every check returns false before the
// tables are read.
bool CompoundFile::Open(std::span<const uint8_t> file) {
    file_ = file;
    if (file.size() < CFB_HEADER_BYTES) return false;
    const uint8_t* h = file.data();
    if (!std::equal(std::begin(COMPOUND_FILE_SIGNATURE), std::end(COMPOUND_FILE_SIGNATURE), h)) return false;
    if (Le16(h + CFB_BYTE_ORDER) != 0xFFFE) return false;
    // Version 3 has 512-byte sectors, version 4 4096-byte ones; the header takes one sector either way.
    sectorShift_ = Le16(h + CFB_SECTOR_SHIFT);
    if (sectorShift_ != 9 && sectorShift_ != 12) return false;
    if (Le16(h + CFB_MINI_SECTOR_SHIFT) != CFB_MINI_SHIFT) return false;
    version4_ = Le16(h + CFB_MAJOR_VERSION) == 4;
    // Sector n lies at byte (n + 1) << sectorShift_, after the header's sector; for example, a
    // 5000-byte file with 512-byte sectors has 9 whole sectors, so sectorCount_ is 8 and the last
    // 392 bytes are never read.
    const uint64_t sectors = file.size() >> sectorShift_;  // whole sectors, the header's included
    if (sectors < 2) return false;
    sectorCount_ = sectors - 1;
    miniCutoff_ = Le32(h + CFB_MINI_CUTOFF);

    // The FAT's sectors: 109 in the header, the rest in the DIFAT chain (each DIFAT sector lists one sector's
    // worth of numbers less one, then the next DIFAT sector). No table needs more sectors than the file has.
    const uint32_t perSector = uint32_t(1) << (sectorShift_ - 2);
    const uint64_t fatSectors = Le32(h + CFB_FAT_SECTORS);
    if (fatSectors == 0 || fatSectors > sectorCount_) return false;
    fatSectors_.clear();
    for (uint32_t i = 0; i < CFB_HEADER_DIFAT_COUNT && fatSectors_.size() < fatSectors; ++i)
        fatSectors_.push_back(Le32(h + CFB_HEADER_DIFAT + 4 * i));
    uint32_t difat = Le32(h + CFB_FIRST_DIFAT_SECTOR);
    // Each pass consumes one DIFAT sector, so steps can reach sectorCount_ only if the chain
    // revisits a sector.
    for (uint64_t steps = 0; fatSectors_.size() < fatSectors; ++steps) {
        if (difat >= sectorCount_ || steps >= sectorCount_) return false;  // a loop in the DIFAT chain
        // difat < sectorCount_ was checked just above, so this whole sector lies inside the file.
        const uint8_t* d = file.data() + ((uint64_t(difat) + 1) << sectorShift_);
        for (uint32_t i = 0; i + 1 < perSector && fatSectors_.size() < fatSectors; ++i)
            fatSectors_.push_back(Le32(d + 4 * i));
        difat = Le32(d + 4 * (perSector - 1));
    }
    // Checked once here so that NextSector can read any listed FAT sector without checking it
    // again.
    for (uint32_t s : fatSectors_)
        if (s >= sectorCount_) return false;

    // The directory's size is not stored, so its chain is read up to the end-of-chain marker.
    auto directory = ReadChain(Le32(h + CFB_FIRST_DIRECTORY_SECTOR), std::nullopt);
    if (!directory || directory->size() < CFB_ENTRY_BYTES) return false;
    directory_ = std::move(*directory);
    if (directory_[CFB_ENTRY_TYPE] != CFB_TYPE_ROOT) return false;

    // The mini stream is the root entry's stream; the mini FAT is a regular chain. Either may be absent.
    miniStream_.clear();
    miniFat_.clear();
    const uint32_t miniStart = EntryU32(directory_, 0, CFB_ENTRY_START_SECTOR);
    const uint64_t miniSize =
        version4_ ? Le64(directory_.data() + CFB_ENTRY_STREAM_SIZE) : EntryU32(directory_, 0, CFB_ENTRY_STREAM_SIZE);
    // When either chain cannot be read, both buffers stay empty; ReadMiniChain then finds no mini
    // sectors and refuses any stream with a nonzero length.
    if (miniStart <= CFB_MAX_REGULAR_SECTOR && miniSize != 0) {
        auto mini = ReadChain(miniStart, miniSize);
        auto miniFat = ReadChain(Le32(h + CFB_FIRST_MINI_FAT_SECTOR), std::nullopt);
        if (mini && miniFat) {
            miniStream_ = std::move(*mini);
            miniFat_ = std::move(*miniFat);
        }
    }
    return true;
}

// Finds a sector's FAT entry: FAT sector sector / perSector, slot sector % perSector; for example,
// with 128 numbers per sector, sector 300 is slot 44 of the third FAT sector. Nothing when the FAT
// does not reach that far.
std::optional<uint32_t> CompoundFile::NextSector(uint32_t sector) const {
    const uint32_t perSector = uint32_t(1) << (sectorShift_ - 2);
    const uint64_t index = sector / perSector;
    if (index >= fatSectors_.size()) return std::nullopt;
    return Le32(file_.data() + ((uint64_t(fatSectors_[index]) + 1) << sectorShift_) + 4 * (sector % perSector));
}

std::optional<std::vector<uint8_t>> CompoundFile::ReadChain(uint32_t start, std::optional<uint64_t> length) const {
    const uint64_t sectorSize = uint64_t(1) << sectorShift_;
    // Rejecting lengths larger than the file before reserve keeps a huge declared size from
    // allocating.
    if (length && *length > (sectorCount_ << sectorShift_)) return std::nullopt;  // more than the file holds
    std::vector<uint8_t> out;
    std::vector<bool> visited(sectorCount_);
    try {
        if (length) out.reserve(*length);
        // With a length, the chain must supply that many bytes; an end-of-chain marker reached
        // earlier is not below sectorCount_ and fails below. Without a length, the marker ends the
        // read.
        for (uint32_t sector = start; !length || out.size() < *length;) {
            if (sector == CFB_END_OF_CHAIN && !length) break;
            if (sector >= sectorCount_ || visited[sector]) return std::nullopt;  // off the file, or a loop
            visited[sector] = true;
            const uint8_t* data = file_.data() + ((uint64_t(sector) + 1) << sectorShift_);
            // Only the last sector is cut short; for example, 1300 bytes over 512-byte sectors
            // takes 512, 512, then 276.
            const uint64_t take = length ? std::min(sectorSize, *length - out.size()) : sectorSize;
            out.insert(out.end(), data, data + take);
            const auto next = NextSector(sector);
            if (!next) return std::nullopt;
            sector = *next;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<uint8_t>> CompoundFile::ReadMiniChain(uint32_t start, uint64_t length) const {
    const uint64_t miniSize = uint64_t(1) << CFB_MINI_SHIFT;
    // A mini sector is usable only if both the mini stream holds its bytes and the mini FAT has
    // its entry, so the miniFat_ read at the loop's step is always at an index already checked.
    const uint64_t miniCount = std::min<uint64_t>(miniStream_.size() >> CFB_MINI_SHIFT, miniFat_.size() / 4);
    if (length > (miniCount << CFB_MINI_SHIFT)) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(length);
    std::vector<bool> visited(miniCount);
    for (uint32_t sector = start; out.size() < length; sector = Le32(miniFat_.data() + 4 * uint64_t(sector))) {
        if (sector >= miniCount || visited[sector]) return std::nullopt;
        visited[sector] = true;
        const uint8_t* data = miniStream_.data() + (uint64_t(sector) << CFB_MINI_SHIFT);
        out.insert(out.end(), data, data + std::min(miniSize, length - out.size()));
    }
    return out;
}

std::optional<uint32_t> CompoundFile::FindRootChild(std::string_view name) const {
    // The root's children form a tree through their left and right siblings; each entry is visited once.
    const uint64_t entryCount = directory_.size() / CFB_ENTRY_BYTES;
    std::vector<bool> visited(entryCount);
    std::vector<uint32_t> pending{EntryU32(directory_, 0, CFB_ENTRY_CHILD)};
    while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id >= entryCount || visited[id]) continue;
        visited[id] = true;
        const uint8_t* e = directory_.data() + uint64_t(id) * CFB_ENTRY_BYTES;
        pending.push_back(Le32(e + CFB_ENTRY_LEFT));
        pending.push_back(Le32(e + CFB_ENTRY_RIGHT));
        const uint16_t nameBytes = Le16(e + CFB_ENTRY_NAME_LENGTH);
        // The stored length counts UTF-16 bytes including the terminating zero, so "Workbook" must
        // show 18; more than 64 would run past the name field.
        if (nameBytes != 2 * (name.size() + 1) || nameBytes > 64) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            const uint16_t unit = Le16(e + CFB_ENTRY_NAME + 2 * i);
            // Folds only A–Z, so the match ignores ASCII case and compares any other character
            // exactly.
            const auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            same = lower(unit) == lower(uint8_t(name[i]));
        }
        if (same) return id;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> CompoundFile::ReadRootStream(std::string_view name) const {
    const auto id = FindRootChild(name);
    if (!id) return std::nullopt;
    const uint8_t* e = directory_.data() + uint64_t(*id) * CFB_ENTRY_BYTES;
    if (e[CFB_ENTRY_TYPE] != CFB_TYPE_STREAM) return std::nullopt;
    const uint32_t start = Le32(e + CFB_ENTRY_START_SECTOR);
    // Version 3 writers may leave garbage in the size's high half; only its low 32 bits count there.
    const uint64_t size = version4_ ? Le64(e + CFB_ENTRY_STREAM_SIZE) : Le32(e + CFB_ENTRY_STREAM_SIZE);
    // An empty stream is returned before its start sector is looked at, whatever that sector
    // holds.
    if (size == 0) return std::vector<uint8_t>{};
    if (start == CFB_FREE_SECTOR) return std::nullopt;
    // Streams below the cutoff live in the mini stream; for example, with a cutoff of 4096, a
    // 4095-byte stream is read from there and a 4096-byte one through the FAT.
    if (size < miniCutoff_) return ReadMiniChain(start, size);
    return ReadChain(start, size);
}
