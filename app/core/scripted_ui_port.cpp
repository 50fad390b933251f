/*
 * Answers a worker's questions from a separate queue for each kind of question, all under one
 * mutex, so tests can script a run and read it back. Each Ask or Warn call first appends one line
 * to log_ and then answers. The Ask calls take the front of their queue, which the Queue calls
 * fill, and when that queue is empty they give a default: the whole range, a numbered rename, or
 * No. Log, Count and ClearLog read or reset that same log under the same lock.
 */
#include "app/core/scripted_ui_port.h"

ScanRangeOptions WholeRange(uint64_t totalSectors) {
    ScanRangeOptions r;
    r.firstSector = 0;
    // Zero sectors would wrap to all ones when 1 is subtracted, so they give 0..0. A device of
    // 1000 sectors gives 0..999.
    r.endSector = totalSectors > 0 ? totalSectors - 1 : 0;
    return r;
}

bool ScriptedUiPort::AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("range " + std::to_string(totalSectors) + "x" + std::to_string(bytesPerSector));
    // The default is built even when a queued answer replaces it. A queued nullopt overwrites it
    // and makes the check below return false, which is how a Cancel is scripted.
    std::optional<ScanRangeOptions> answer = WholeRange(totalSectors);
    if (!ranges_.empty()) {
        answer = ranges_.front();
        ranges_.pop_front();
    }
    if (!answer) return false;
    // A null range pointer still reports OK: the answer is simply dropped.
    if (range) *range = *answer;
    return true;
}

RenameAnswer ScriptedUiPort::AskRenameOrOverwrite(const std::string& name, const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("rename " + name);
    if (!renames_.empty()) {
        RenameAnswer a = renames_.front();
        renames_.pop_front();
        return a;
    }
    RenameAnswer a;
    a.choice = RenameChoice::RENAME;
    // The counter is shared by every name and is not reset by ClearLog. The first default rename
    // of a.txt gives "(1)a.txt", and the next default rename of any file gives "(2)" plus its
    // name.
    a.newName = "(" + std::to_string(++renameCounter_) + ")" + name;
    return a;
}

void ScriptedUiPort::WarnLowDiskSpace() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("lowspace");
}

void ScriptedUiPort::ShowMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("message " + text);
}

bool ScriptedUiPort::AskYesNo(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("yesno " + text);
    if (yesNo_.empty()) return false;
    bool yes = yesNo_.front();
    yesNo_.pop_front();
    return yes;
}

void ScriptedUiPort::QueueRange(std::optional<ScanRangeOptions> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back(answer);
}

void ScriptedUiPort::QueueRename(RenameAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    renames_.push_back(std::move(answer));
}

void ScriptedUiPort::QueueYesNo(bool yes) {
    std::lock_guard<std::mutex> lock(mutex_);
    yesNo_.push_back(yes);
}

std::vector<std::string> ScriptedUiPort::Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned, so the caller can read it after the lock is released.
    return log_;
}

size_t ScriptedUiPort::Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : log_)
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

void ScriptedUiPort::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}
