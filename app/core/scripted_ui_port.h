// A UiPort that answers from a script instead of asking anybody: for tests and the headless driver.
//
// Each kind of question has a queue of answers; when its queue is empty the default answer is given: the whole
// range, rename to a free name (never overwrite), No. Every question is logged, in order, as one line ("range
// 1000000x512", "rename a.txt", "yesno <text>", "message <text>", "lowspace"), so a test can check what was asked.
// Safe to call from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/ui_port.h"

class ScriptedUiPort : public UiPort {
  public:
    bool AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) override;
    RenameAnswer AskRenameOrOverwrite(const std::string& name, const std::string& folder) override;
    void WarnLowDiskSpace() override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;

    // Next answers. A range answer of nullopt means Cancel.
    void QueueRange(std::optional<ScanRangeOptions> answer);
    void QueueRename(RenameAnswer answer);
    void QueueYesNo(bool yes);

    std::vector<std::string> Log() const;
    // Lines of the log that start with prefix.
    size_t Count(const std::string& prefix) const;
    void ClearLog();

  private:
    mutable std::mutex mutex_;
    std::deque<std::optional<ScanRangeOptions>> ranges_;
    std::deque<RenameAnswer> renames_;
    std::deque<bool> yesNo_;
    std::vector<std::string> log_;
    unsigned renameCounter_ = 0;
};

// The default range answer: every sector of the device, 0 .. total - 1 (0 .. 0 for an empty device).
ScanRangeOptions WholeRange(uint64_t totalSectors);
