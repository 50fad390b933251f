// A reader of compound files (the container of Office 97-2003 documents), over the whole file in memory.
//
// Streams are read as the file's allocation tables chain their sectors: the FAT (its sectors listed by the
// header and the DIFAT chain) for regular streams, the mini FAT over the root entry's mini stream for streams
// below the cutoff (4096 bytes). Streams are looked up by name among the root storage's children, wherever their
// directory entries lie. Every chain visits a sector at most once (a chain that loops is damaged) and every
// sector must lie inside the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

class CompoundFile {
  public:
    // Reads the header, the FAT sector list, the directory and the mini stream; false when the file is not a
    // compound file or one of these is damaged.
    bool Open(std::span<const uint8_t> file);

    // The bytes of the stream named name (ASCII, compared without case) directly under the root storage;
    // nothing when there is none or its sectors cannot be read.
    std::optional<std::vector<uint8_t>> ReadRootStream(std::string_view name) const;

  private:
    std::optional<uint32_t> NextSector(uint32_t sector) const;
    // The sectors of a FAT chain copied one after another, length bytes of them (all, up to the chain's end,
    // when length is nullopt); nothing when the chain is damaged or too short.
    std::optional<std::vector<uint8_t>> ReadChain(uint32_t start, std::optional<uint64_t> length) const;
    std::optional<std::vector<uint8_t>> ReadMiniChain(uint32_t start, uint64_t length) const;
    std::optional<uint32_t> FindRootChild(std::string_view name) const;

    std::span<const uint8_t> file_;
    uint32_t sectorShift_ = 9;
    uint64_t sectorCount_ = 0;  // whole sectors after the header
    uint64_t miniCutoff_ = 4096;
    bool version4_ = false;
    std::vector<uint32_t> fatSectors_;
    std::vector<uint8_t> directory_;
    std::vector<uint8_t> miniFat_;
    std::vector<uint8_t> miniStream_;
};
