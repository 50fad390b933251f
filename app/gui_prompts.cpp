/*
 * Answers each UiPort question with a modal dialog built on the stack. The dialog is parented to
 * the current modal widget, the active window or the owner, and Run records it while it runs so
 * that CloseOpenDialog can reject it.
 */
#include "app/gui_prompts.h"

#include <QApplication>
#include <QMessageBox>

#include "app/dlg_rawpage.h"
#include "app/wizard_texts.h"
#include "engine/write_outcome.h"

// Prefers the topmost modal dialog, so a message raised from inside another dialog stacks above
// it; owner_ may itself be null.
QWidget* GuiPrompts::Parent() const {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    return owner_;
}

int GuiPrompts::Run(QDialog* dialog) {
    // Held only while exec runs, so CloseOpenDialog finds a dialog only during a question.
    open_ = dialog;
    int result = dialog->exec();
    open_ = nullptr;
    return result;
}

bool GuiPrompts::AskScanRange(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range) {
    DlgRawpage dialog(totalSectors, bytesPerSector, Parent());
    if (Run(&dialog) != QDialog::Accepted) return false;
    // range may be null; acceptance alone is then reported.
    if (range) *range = dialog.Range();
    return true;
}

RenameAnswer GuiPrompts::AskRenameOrOverwrite(const std::string& name, const std::string& folder) {
    if (!renameDialog_) return RenameAnswer{};
    return renameDialog_(Parent(), name, folder);
}

void GuiPrompts::WarnLowDiskSpace() {
    ShowMessage(LOW_SPACE_WARNING);
}

void GuiPrompts::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(texts::APP_TITLE), QString::fromStdString(text),
                    QMessageBox::Ok, Parent());
    Run(&box);
}

bool GuiPrompts::AskYesNo(const std::string& text) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(texts::APP_TITLE), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, Parent());
    // No is both the default and the Escape button, so Enter and Esc answer false.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return Run(&box) == QMessageBox::Yes;
}

void GuiPrompts::CloseOpenDialog() {
    if (open_) open_->reject();
}
