/*
 * Keeps a file's device sectors as runs that each store a running end index; Append joins a piece
 * to the last run when it continues it, and At binary-searches those ends to map a file sector to
 * its device sector.
 */
#include "engine/sector_runs.h"

#include <algorithm>

void SectorRuns::Append(uint64_t first, uint64_t count) {
    if (count == 0) return;
    if (!runs_.empty()) {
        Run& last = runs_.back();
        // A run's length is its end minus the previous end: with {first 100, end 8}, Append(108,
        // 4) joins it and the end becomes 12.
        const uint64_t lastCount = last.end - (runs_.size() > 1 ? runs_[runs_.size() - 2].end : 0);
        const bool follows = first == HOLE_SECTOR ? last.first == HOLE_SECTOR
                                                  : last.first != HOLE_SECTOR && last.first + lastCount == first;
        if (follows) {
            last.end += count;
            return;
        }
    }
    runs_.push_back({first, Size() + count});
}

uint64_t SectorRuns::At(uint64_t index) const {
    const auto it =
        std::upper_bound(runs_.begin(), runs_.end(), index, [](uint64_t v, const Run& r) { return v < r.end; });
    if (it == runs_.end() || it->first == HOLE_SECTOR) return HOLE_SECTOR;
    const uint64_t start = it == runs_.begin() ? 0 : std::prev(it)->end;
    return it->first + (index - start);
}
