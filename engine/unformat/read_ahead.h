// Sequential sector reads through a 1 MiB buffer, for the unformat searches: a sector outside the chunk read last
// starts a new chunk there (1 MiB of whole sectors, or fewer at the end of the search range).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/records.h"

class SectorReadAhead {
  public:
    static constexpr uint64_t CHUNK_BYTES = 1u << 20;

    // Reads from device, sectors below rangeEnd (absolute). bytesPerSector must be the device's, not 0.
    SectorReadAhead(const DeviceRecord& device, uint32_t bytesPerSector, uint64_t rangeEnd);

    // The sector's bytes (bytesPerSector of them), or null when its chunk could not be read (a failed seek or
    // read, a sector past the range, or no memory for the buffer).
    const uint8_t* Sector(uint64_t sector);

  private:
    const DeviceRecord& device_;
    uint32_t bps_;
    uint64_t rangeEnd_;
    std::vector<uint8_t> buffer_;
    uint64_t first_ = 0;
    uint64_t count_ = 0;
};
