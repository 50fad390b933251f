// Read-ahead for the recovery: while one file is read and written, the device is asked for the next files' data
// (Device::WillNeed), so their reads find it in the page cache instead of each waiting for the disk in turn. The
// files are still copied one by one in the order of the walk: names, renames and result rows stay as they are, and
// nothing is read into the program ahead of its writer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/records.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

// How far ahead of the file being copied the next files' data is asked for.
constexpr uint64_t READ_AHEAD_BYTES = 32ull << 20;

// Runs of a device to be asked for, gathered into one ask while they lie next to one another (a gap of up to
// HINT_GAP_BYTES between them is asked for too): the files of a folder, and files found by content, mostly lie in
// a row (or in a few rows side by side, as a file system that spreads its writes placed them), and one call for
// many of them costs less than one each.
class DeviceHints {
  public:
    DeviceHints() = default;
    DeviceHints(const DeviceHints&) = delete;
    DeviceHints& operator=(const DeviceHints&) = delete;
    // Adds [offset, offset + length) of device to a row it lies next to, or as a row of its own; when HINT_ROWS
    // rows are held, the oldest is asked for first. A run of another device has all rows asked for first.
    void Add(const std::shared_ptr<const Device>& device, uint64_t offset, uint64_t length);
    // Asks for every row gathered (Device::WillNeed). What is gathered when the hints are destroyed is dropped:
    // the walk left before those files.
    void Send();
    // Bytes of the rows gathered.
    uint64_t Gathered() const;

  private:
    struct Row {
        uint64_t start = 0, end = 0;
    };
    static constexpr size_t HINT_ROWS = 4;
    std::shared_ptr<const Device> device_;
    std::array<Row, HINT_ROWS> rows_{};  // the oldest first
    size_t count_ = 0;
};

// Bytes between two runs that are asked for with them rather than cost a call of their own.
constexpr uint64_t HINT_GAP_BYTES = 64 << 10;
// What a read-ahead window gathers before it asks: a few files' worth, far less than it looks ahead.
constexpr uint64_t HINT_BATCH_BYTES = 1 << 20;

// Asks the device of the current slot for up to budget bytes of file's data, from its start, run by run (the runs
// the recovery's reader would read, as ListFileSectors gives them), through hints when given (gathered there) or
// else at once. Returns the bytes asked for; 0 for a file of another volume, one whose runs cannot be listed, and
// an empty one.
uint64_t HintFileData(ScanContext& ctx, const FileRecord& file, uint64_t budget, DeviceHints* hints = nullptr);

// The read-ahead over one list of files (a folder's), copied in index order. Before(k) is called before file k is
// copied: it asks for file k's data when nothing was asked for it yet, then for the files after it until about
// READ_AHEAD_BYTES are asked for beyond file k. fileAt(i) gives file i, or an empty one for one that will not be
// copied. The files' runs that lie in a row are asked for together: the asks for the files beyond file k wait until
// HINT_BATCH_BYTES are gathered (or the list ends); one for file k itself goes out at once.
class ReadAheadWindow {
  public:
    ReadAheadWindow(ScanContext& ctx, uint32_t count, std::function<ListedFile(uint32_t)> fileAt)
        : ctx_(ctx), count_(count), fileAt_(std::move(fileAt)) {}
    void Before(uint32_t k);

  private:
    ScanContext& ctx_;
    uint32_t count_;
    std::function<ListedFile(uint32_t)> fileAt_;
    uint32_t next_ = 0;           // the first file not asked for yet
    uint64_t askedTo_ = 0;        // bytes asked for the files before next_, summed from the first
    std::vector<uint64_t> ends_;  // askedTo_ after each file asked for, by index
    DeviceHints hints_;
};
