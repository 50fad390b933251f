// The questions a worker asks the user.
//
// A worker never touches a widget: whatever it must ask goes through this interface. The GUI implements it by
// running the dialog on the GUI thread while the worker waits (a blocking queued call); tests and the headless
// driver use ScriptedUiPort. Every method may be called from any thread; each returns the "cancel" answer when
// the program is shutting down, so a worker waiting for an answer can always finish.
#pragma once

#include <cstdint>
#include <string>

#include "engine/scan_options.h"

enum class RenameChoice {
    SKIP,       // the dialog was cancelled: the file is not written
    OVERWRITE,  // "Cover the file"
    RENAME,     // "Rename File " with newName
};

struct RenameAnswer {
    RenameChoice choice = RenameChoice::SKIP;
    std::string newName;  // RENAME only
    bool always = false;  // "Always select this answer"
};

class UiPort {
  public:
    virtual ~UiPort() = default;

    // The scan range dialog over a device of totalSectors sectors of bytesPerSector bytes. True (OK) with *range
    // filled in; false (Cancel) leaves *range as it was.
    virtual bool AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) = 0;
    // A target file named name exists in folder: overwrite it, write under a new name, or skip the file.
    virtual RenameAnswer AskRenameOrOverwrite(const std::string& name, const std::string& folder) = 0;
    // The target has no room for the next file ("Warning:not enough disk space!!!!").
    virtual void WarnLowDiskSpace() = 0;
    // A message box with OK only.
    virtual void ShowMessage(const std::string& text) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
};
