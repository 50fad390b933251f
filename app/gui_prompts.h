// The UiPort of the GUI thread: each question is its dialog, run modally over the active window.
//
// The wizard and its dialogs ask their own questions through it (tests hand them a ScriptedUiPort instead), and
// QtUiPort forwards a worker's questions to it on the GUI thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/ui_port.h"

class GuiPrompts : public UiPort {
  public:
    explicit GuiPrompts(QWidget* owner = nullptr) : owner_(owner) {}

    void SetOwner(QWidget* owner) { owner_ = owner; }
    // The rename-or-overwrite dialog belongs to the recovery dialogs; until one is set the file is skipped.
    void SetRenameDialog(std::function<RenameAnswer(QWidget*, const std::string&, const std::string&)> dialog) {
        renameDialog_ = std::move(dialog);
    }

    bool AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) override;
    RenameAnswer AskRenameOrOverwrite(const std::string& name, const std::string& folder) override;
    void WarnLowDiskSpace() override;
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text) override;

    // Closes the dialog a question has open, as Cancel (No), so that the program can end.
    void CloseOpenDialog();

  private:
    QWidget* Parent() const;
    int Run(QDialog* dialog);

    QPointer<QWidget> owner_;
    QPointer<QDialog> open_;
    std::function<RenameAnswer(QWidget*, const std::string&, const std::string&)> renameDialog_;
};
