// The partitions a partition search has found so far: appended by the search worker, read by the GUI's timer.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "app/core/drive_rows.h"
#include "app/core/ui_port.h"

class FoundPartitionFeed {
  public:
    void Append(DriveRow row) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(std::move(row));
    }
    // The rows from index first on (copies), for a reader that has already taken the first ones.
    std::vector<DriveRow> From(size_t first) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first >= rows_.size()) return {};
        return std::vector<DriveRow>(rows_.begin() + std::ptrdiff_t(first), rows_.end());
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DriveRow> rows_;
};

// The partition-search worker's body: searches the whole disk of `disk`, appends each partition it finds to
// `found`, checks ctx.KeepScanning() as it goes. The caller sets g_scanState to WORKER_STOP after it returns.
using PartitionSearchProc =
    std::function<void(ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found)>;
