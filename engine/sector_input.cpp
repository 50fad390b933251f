#include "engine/sector_input.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/scan_context.h"

uint64_t SeekDevice(const DeviceRecord& device, uint64_t position) {
    if (!device.Valid() || position >= device.size) return SEEK_FAILED;
    return position;
}

int ReadDeviceSectors(void* buffer, uint32_t length, uint32_t* bytesRead, uint64_t position,
                      const DeviceRecord& device) {
    if (!device.Valid() || !buffer || !bytesRead) return 0;
    *bytesRead = 0;
    if (position >= device.size || length > device.size - position) return 0;
    const uint32_t bps = device.BytesPerSector();
    if (bps == 0 || length % bps == 0) {
        ssize_t n = device.handle->ReadAt(buffer, length, position);
        if (n < 0) return 0;
        *bytesRead = uint32_t(n);
        return uint32_t(n) == length ? 1 : 0;
    }
    // Read whole sectors and hand over only what was asked for. The rounded length may pass the device's end
    // when the device is not a whole number of sectors long; ReadAt then delivers less, which is fine as long as
    // the bytes asked for arrived.
    uint64_t whole = (uint64_t(length) / bps + 1) * bps;
    std::unique_ptr<uint8_t[]> temp(new (std::nothrow) uint8_t[whole]());
    if (!temp) return 0;
    ssize_t n = device.handle->ReadAt(temp.get(), whole, position);
    if (n < 0 || uint64_t(n) < length) return 0;
    std::memcpy(buffer, temp.get(), length);
    *bytesRead = length;
    return 1;
}

namespace {

struct RepeatedRead {
    std::weak_ptr<const Device> device;
    uint64_t position = 0;
    uint32_t length = 0;  // 0: nothing kept
    uint8_t bytes[REPEATED_READ_MAX_BYTES];
};
thread_local RepeatedRead t_lastRead;

}  // namespace

int ReadDeviceSectorsRepeated(void* buffer, uint32_t length, uint32_t* bytesRead, uint64_t position,
                              const DeviceRecord& device) {
    RepeatedRead& last = t_lastRead;
    // The kept bytes are given only where this record lets the read be made at all: two records of one device may
    // differ in size.
    if (length != 0 && length == last.length && position == last.position && device.Valid() && bytesRead && buffer &&
        position < device.size && length <= device.size - position && !last.device.owner_before(device.handle) &&
        !device.handle.owner_before(last.device) && !last.device.expired()) {
        std::memcpy(buffer, last.bytes, length);
        *bytesRead = length;
        return 1;
    }
    const int rc = ReadDeviceSectors(buffer, length, bytesRead, position, device);
    if (rc && length <= REPEATED_READ_MAX_BYTES && *bytesRead == length) {
        last.device = device.handle;
        last.position = position;
        last.length = length;
        std::memcpy(last.bytes, buffer, length);
    } else {
        last.length = 0;
    }
    return rc;
}

uint64_t DeviceHoles::HoleEnd(uint64_t position) {
    if (!device_.Valid()) return position;
    const uint64_t size = std::min(device_.size, device_.handle->Size());
    if (position >= size) return position;
    if (position < from_ || position >= end_) {
        const Device::Extent x = device_.handle->NextData(position);
        from_ = position;
        start_ = std::min(x.start, size);
        end_ = std::clamp(x.end, start_, size);
    }
    return std::max(position, start_);
}

uint64_t DeviceHoles::DataEnd(uint64_t position) {
    if (HoleEnd(position) != position || position >= end_) return position;
    return end_;
}

bool DeviceHoles::IsHole(uint64_t position, uint64_t length) {
    if (!device_.Valid() || length == 0) return false;
    const uint64_t size = std::min(device_.size, device_.handle->Size());
    if (position >= size || length > size - position) return false;
    return HoleEnd(position) - position >= length;
}

namespace {

struct ListReader {
    const DeviceRecord& device;
    uint8_t* out;
    uint64_t outLength;
    uint64_t offset = 0;
    std::unique_ptr<uint8_t[]> staging;  // not cleared: see ReadRun
    uint32_t bps;

    // Copies n bytes (or zeros when data is null) to the output; false once the output is full.
    bool Emit(const uint8_t* data, uint64_t n) {
        uint64_t room = outLength - offset;
        uint64_t take = std::min(room, n);
        if (data)
            std::memcpy(out + offset, data, take);
        else
            std::memset(out + offset, 0, take);
        offset += take;
        return offset < outLength;
    }

    // Reads a run of sectors and copies it out. Returns 0, or the failure code; *full when the output filled.
    int ReadRun(uint64_t first, uint64_t length, bool final, bool* full) {
        const uint64_t bytes = length * bps;
        const uint64_t position = first * bps;
        int rc = 0;
        uint32_t got = 0;
        // Every byte of the run is read or cleared: a whole read fills it, a failed one is read again sector by
        // sector, each sector that fails cleared.
        if (SeekDevice(device, position) == SEEK_FAILED) {
            rc = final ? SECTOR_LIST_FINAL_SEEK_FAILED : SECTOR_LIST_SEEK_FAILED;
            std::memset(staging.get(), 0, bytes);
        } else if (!ReadDeviceSectors(staging.get(), uint32_t(bytes), &got, position, device)) {
            // One unreadable sector costs that sector: read the run again sector by sector.
            rc = final ? SECTOR_LIST_FINAL_READ_FAILED : SECTOR_LIST_READ_FAILED;
            for (uint64_t i = 0; i < length; ++i) {
                uint8_t* dst = staging.get() + i * bps;
                if (!ReadDeviceSectors(dst, bps, &got, position + i * bps, device)) std::memset(dst, 0, bps);
            }
        }
        *full = !Emit(staging.get(), bytes);
        return rc;
    }
};

}  // namespace

int ReadSectorList(ScanContext* ctx, uint8_t* out, int32_t outLength, uint32_t count, const uint64_t* sectors,
                   const DeviceRecord& device, uint32_t maxRun) {
    const uint32_t bps = device.BytesPerSector();
    if (bps == 0 || !device.Valid() || count == 0 || !out || !sectors || outLength <= 0)
        return SECTOR_LIST_BAD_ARGUMENTS;
    uint64_t runLimit = maxRun ? maxRun : DEFAULT_SECTORS_PER_READ;
    if (device.sectorsPerRead && device.sectorsPerRead < runLimit) runLimit = device.sectorsPerRead;

    ListReader reader{device, out, uint64_t(outLength), 0, {}, bps};
    try {
        reader.staging = std::make_unique_for_overwrite<uint8_t[]>(size_t(runLimit * bps));
    } catch (const std::bad_alloc&) {
        return SECTOR_LIST_NO_MEMORY;
    }
    const uint64_t deviceSectors = device.size / bps;

    int result = SECTOR_LIST_OK;
    uint64_t runFirst = 0, runLength = 0;
    bool full = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (ctx && ctx->g_recoverState.load() == WORKER_STOP) return result;
        const uint64_t s = sectors[i];
        const bool readable = s != HOLE_SECTOR && s < deviceSectors;
        if (readable && runLength && s == runFirst + runLength && runLength < runLimit) {
            ++runLength;
            continue;
        }
        if (runLength) {
            int rc = reader.ReadRun(runFirst, runLength, false, &full);
            if (rc && !result) result = rc;
            runLength = 0;
            if (full) return result;
        }
        if (readable) {
            runFirst = s;
            runLength = 1;
            continue;
        }
        // A hole or an entry past the device's end keeps its room, zero-filled, so later sectors stay in place.
        // A hole reads as zeros; a sector the device does not hold is a sector that could not be read.
        if (s != HOLE_SECTOR && !result)
            result = i + 1 == count ? SECTOR_LIST_FINAL_READ_FAILED : SECTOR_LIST_READ_FAILED;
        if (!reader.Emit(nullptr, bps)) return result;
    }
    if (runLength) {
        int rc = reader.ReadRun(runFirst, runLength, true, &full);
        if (rc && !result) result = rc;
    }
    return result;
}

std::string UnreadableSectorCause(const DeviceRecord& device, uint64_t sector) {
    const uint32_t bps = device.BytesPerSector();
    const bool past = bps != 0 && device.Valid() && sector >= device.handle->Size() / bps;
    return past ? "(sector " + std::to_string(sector) + " lies past the image's end)"
                : "(unreadable sector " + std::to_string(sector) + ")";
}
