/*
 * Converts between the range dialog's slider positions, whole gibibytes and sectors.
 * MakeRangeScale fixes the step once per device, the position functions use it for display, and
 * RangeFromGigabytes maps chosen values back to sectors. An invalid scale short-circuits each
 * function before any division.
 */
#include "app/core/scan_range.h"

#include <algorithm>

#include "app/core/scripted_ui_port.h"

namespace {

constexpr unsigned GIB_SHIFT = 30;
constexpr uint64_t GIB_MASK = (uint64_t(1) << GIB_SHIFT) - 1;

// sector x bytes per sector, saturated at the largest value (a device this large cannot exist, but the
// numbers come from a device query and must not wrap).
uint64_t ByteOffset(uint64_t sector, uint64_t bytesPerSector) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(sector, bytesPerSector, &bytes)) return UINT64_MAX;
    return bytes;
}

}  // namespace

RangeScale MakeRangeScale(uint64_t totalSectors, uint64_t bytesPerSector) {
    RangeScale s;
    s.totalSectors = totalSectors;
    s.bytesPerSector = bytesPerSector;
    if (totalSectors == 0 || bytesPerSector == 0) return s;
    s.lastSector = totalSectors - 1;
    // This is lastSector/100 rounded down, plus one. For example, 1000 sectors give lastSector 999
    // and step 10, so position 100 names sector 1000, which the cap turns into 999.
    s.step = (s.lastSector - s.lastSector % RANGE_SLIDER_MAX) / RANGE_SLIDER_MAX + 1;
    s.valid = true;
    return s;
}

uint64_t SectorAtPosition(const RangeScale& scale, int position) {
    if (!scale.valid) return 0;
    uint64_t pos = uint64_t(std::clamp(position, 0, RANGE_SLIDER_MAX));
    uint64_t sector = 0;
    if (__builtin_mul_overflow(pos, scale.step, &sector)) return scale.lastSector;
    return std::min(sector, scale.lastSector);
}

uint64_t GigabytesAtPosition(const RangeScale& scale, int position) {
    if (!scale.valid) return 0;
    return ByteOffset(SectorAtPosition(scale, position), scale.bytesPerSector) >> GIB_SHIFT;
}

ScanRangeOptions RangeFromGigabytes(const RangeScale& scale, uint64_t startGb, uint64_t endGb) {
    if (!scale.valid) return WholeRange(scale.totalSectors);
    uint64_t lastBytes = ByteOffset(scale.lastSector, scale.bytesPerSector);
    uint64_t maxGb = lastBytes >> GIB_SHIFT;
    startGb = std::min(startGb, maxGb);
    endGb = std::min(std::max(endGb, startGb), maxGb);
    ScanRangeOptions r;
    r.firstSector = (startGb << GIB_SHIFT) / scale.bytesPerSector;
    // Adding the last sector's offset within its gibibyte makes the largest end value land exactly
    // on lastBytes, so the division yields the last sector.
    r.endSector = ((endGb << GIB_SHIFT) + (lastBytes & GIB_MASK)) / scale.bytesPerSector;
    r.endSector = std::min(r.endSector, scale.lastSector);
    r.firstSector = std::min(r.firstSector, r.endSector);
    return r;
}
