// The arithmetic of the scan range dialog: two sliders of 0..100 over a device, shown in whole gibibytes.
//
// One slider step is a hundredth of the device, rounded up; a slider position names the sector position x step
// (at most the last sector), shown as that sector's byte offset in whole gibibytes. OK turns the two gibibyte
// values back into sectors so that the end slider at its maximum gives the last sector.
#pragma once

#include <cstdint>

#include "engine/scan_options.h"

constexpr int RANGE_SLIDER_MAX = 100;

struct RangeScale {
    uint64_t totalSectors = 0;
    uint64_t bytesPerSector = 0;
    uint64_t lastSector = 0;
    uint64_t step = 0;
    // False for a device of 0 sectors or without a sector size: the sliders then stay unset and OK gives the
    // whole device (0..0 when it is empty), never a division by zero.
    bool valid = false;
};

RangeScale MakeRangeScale(uint64_t totalSectors, uint64_t bytesPerSector);
// The sector of a slider position (clamped to 0..RANGE_SLIDER_MAX), at most the last sector.
uint64_t SectorAtPosition(const RangeScale& scale, int position);
// The byte offset of that sector in whole gibibytes, rounded down.
uint64_t GigabytesAtPosition(const RangeScale& scale, int position);
// The range OK stores for the two gibibyte values; the ends are ordered and never past the last sector.
ScanRangeOptions RangeFromGigabytes(const RangeScale& scale, uint64_t startGb, uint64_t endGb);
