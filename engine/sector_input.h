// Sector input: every read of a disk or volume goes through these three operations.
#pragma once

#include <cstdint>
#include <string>

#include "engine/records.h"
#include "engine/sector_runs.h"

struct ScanContext;

// SeekDevice's failure value. Positions are whole 64-bit offsets, so no position can be mistaken for it.
constexpr uint64_t SEEK_FAILED = ~uint64_t(0);

// SEEK_FAILED when the device is invalid or position is not below its size; otherwise position itself. Reads are
// positioned (pread), so this only checks: the read that follows passes the same position.
uint64_t SeekDevice(const DeviceRecord& device, uint64_t position);

// Reads length bytes at position into buffer. Non-zero on success; 0 when the device is invalid, a pointer is
// null, the range leaves the device, or fewer than length bytes could be read. A length that is not a multiple
// of the sector size is read as whole sectors and cut.
int ReadDeviceSectors(void* buffer, uint32_t length, uint32_t* bytesRead, uint64_t position,
                      const DeviceRecord& device);

// ReadDeviceSectors for a small read that the same thread is likely to make again at once (a file's MFT record, read
// for the check of its clusters, its copy and its runs; a candidate cluster's head, read by the check and the
// copy): the last read of up to REPEATED_READ_MAX_BYTES that succeeded on this thread is kept and given again for
// the same device, position and length, without a system call. A device closed since never matches.
constexpr uint32_t REPEATED_READ_MAX_BYTES = 4096;
int ReadDeviceSectorsRepeated(void* buffer, uint32_t length, uint32_t* bytesRead, uint64_t position,
                              const DeviceRecord& device);

// The holes of a device (an image file's never-written stretches, which read as zeros: Device::NextData), for a
// reader that asks about positions mostly in increasing order: the device is asked once per stretch of data or
// hole passed, not once per question.
class DeviceHoles {
  public:
    explicit DeviceHoles(const DeviceRecord& device) : device_(device) {}
    // True when every byte of [position, position + length) lies in a hole of the device, so that reading it
    // would give length zeros. False for a range the device does not wholly hold (a read there fails).
    bool IsHole(uint64_t position, uint64_t length);
    // The end of the hole at position: the first byte at or after it that may hold data (position itself when
    // it may hold data; the device's end when nothing follows).
    uint64_t HoleEnd(uint64_t position);
    // The end of the stretch that may hold data from position on: the first byte after it that lies in a hole, or
    // the device's end (position itself when it lies in a hole or past the end).
    uint64_t DataEnd(uint64_t position);

  private:
    const DeviceRecord& device_;
    // The last answer: [from_, start_) is a hole, [start_, end_) may hold data.
    uint64_t from_ = 1, start_ = 0, end_ = 0;
};

// The cause of a failed file for its result row when sector (of device) could not be read: "(unreadable sector N)",
// or "(sector N lies past the image's end)" when the device ends before it (an image cut short, a partition that
// runs past its disk).
std::string UnreadableSectorCause(const DeviceRecord& device, uint64_t sector);

// ReadSectorList result codes.
enum SectorListResult : int {
    SECTOR_LIST_OK = 0,
    SECTOR_LIST_BAD_ARGUMENTS = 1,
    SECTOR_LIST_NO_MEMORY = 2,
    SECTOR_LIST_SEEK_FAILED = 3,
    SECTOR_LIST_READ_FAILED = 4,
    SECTOR_LIST_FINAL_SEEK_FAILED = 5,
    SECTOR_LIST_FINAL_READ_FAILED = 6,
};

// Reads the sectors of a list, in list order, into out, joining consecutive sectors into runs of at most maxRun
// (2048 when 0, fewer when the device reads fewer at once). Each entry takes one sector of room in the output:
// HOLE_SECTOR reads as zeros; an entry beyond the device's end is zero-filled too, so later sectors stay at their
// offsets, but it is a read failure (the device does not hold that sector). An unreadable run is retried sector by
// sector; unreadable sectors stay zero and the result is a read failure.
// Stops early, with 0, when the output is full or the recovery worker is told to stop (ctx may be null).
int ReadSectorList(ScanContext* ctx, uint8_t* out, int32_t outLength, uint32_t count, const uint64_t* sectors,
                   const DeviceRecord& device, uint32_t maxRun);
