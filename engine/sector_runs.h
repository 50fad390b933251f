// The device sectors that hold a file, in file order, kept as runs of consecutive sectors: the list grows with the
// file's fragments, not with its size (a 32 GiB file in one piece is one run).
#pragma once

#include <cstdint>
#include <vector>

// A sector number that stands for a sparse hole: it reads as zeros.
constexpr uint64_t HOLE_SECTOR = ~uint64_t(0);

class SectorRuns {
  public:
    struct Run {
        uint64_t first = 0;  // the run's first device sector; HOLE_SECTOR for a sparse run (it reads as zeros)
        uint64_t end = 0;    // the file's sectors listed up to the run's end: the run holds end - (previous end)
    };

    // Appends count sectors from first on (count sparse ones for HOLE_SECTOR), joined to the last run when they
    // follow it. Throws std::bad_alloc when the list cannot grow.
    void Append(uint64_t first, uint64_t count);
    void Clear() { runs_.clear(); }

    // The file's sectors listed.
    uint64_t Size() const { return runs_.empty() ? 0 : runs_.back().end; }
    bool Empty() const { return runs_.empty(); }
    // The device sector of the file's sector index (below Size()); HOLE_SECTOR for a sparse one.
    uint64_t At(uint64_t index) const;
    const std::vector<Run>& Runs() const { return runs_; }

  private:
    std::vector<Run> runs_;
};
