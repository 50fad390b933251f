// What a file writer or reader reports: the file is whole, the user stopped it, or it could not be copied.
//
// A stopped or failed file is never counted or shown as recovered; functions with a fixed numeric return
// convention convert from this at their boundary, in one line.
#pragma once

#include <cstdint>

enum class WriteOutcome : uint8_t {
    COMPLETE,  // every byte of the file's size was written (or read)
    STOPPED,   // the recovery worker was told to stop; the output holds what was written so far
    FAILED,    // a read, a write or the file's own structure failed; the output may be partial
    // Copied, but from clusters the volume holds in use now: they belong to other files, so the output is not
    // (or not only) this file's data. The target's failure note says how many of its clusters.
    OVERWRITTEN,
};

// The room a target must have beyond a file's own size before a writer starts on it, and what the user is shown
// when it has not.
constexpr uint64_t FREE_SPACE_MARGIN = 0xA00000;  // 10 MiB
constexpr const char* LOW_SPACE_WARNING = "Warning:not enough disk space!!!!";

inline const char* WriteOutcomeName(WriteOutcome o) {
    switch (o) {
        case WriteOutcome::COMPLETE:
            return "complete";
        case WriteOutcome::STOPPED:
            return "stopped";
        case WriteOutcome::FAILED:
            return "failed";
        case WriteOutcome::OVERWRITTEN:
            return "overwritten";
    }
    return "failed";
}
