/*
 * Serves sectors from a buffer filled a chunk at a time; a sector outside the chunk held starts a
 * new read there, so sequential requests reach the device once per chunk.
 */
#include "engine/unformat/read_ahead.h"

#include <algorithm>
#include <new>

#include "engine/sector_input.h"
#include "platform/bytes.h"

SectorReadAhead::SectorReadAhead(const DeviceRecord& device, uint32_t bytesPerSector, uint64_t rangeEnd)
    : device_(device), bps_(bytesPerSector), rangeEnd_(rangeEnd) {}

const uint8_t* SectorReadAhead::Sector(uint64_t sector) {
    if (bps_ == 0 || sector >= rangeEnd_) return nullptr;
    if (count_ != 0 && sector >= first_ && sector - first_ < count_) return buffer_.data() + (sector - first_) * bps_;
    const uint64_t perChunk = std::max<uint64_t>(1, CHUNK_BYTES / bps_);
    // Example: 512-byte sectors give 2048 sectors per chunk, but only 100 are read when 100 remain
    // before rangeEnd_.
    const uint64_t count = std::min(perChunk, rangeEnd_ - sector);
    uint64_t position;
    if (!CheckedMul(sector, bps_, &position)) return nullptr;
    try {
        buffer_.resize(perChunk * bps_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Cleared before the read so a failed read leaves no false hits on the partly overwritten
    // buffer.
    count_ = 0;
    uint32_t got = 0;
    if (SeekDevice(device_, position) == SEEK_FAILED ||
        !ReadDeviceSectors(buffer_.data(), uint32_t(count * bps_), &got, position, device_))
        return nullptr;
    first_ = sector;
    count_ = count;
    return buffer_.data();
}
