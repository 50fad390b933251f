// The three dialogs of a recovery: the target folder ("Set Dir for Zodevura"), the rename-or-overwrite question
// of a name clash ("Rename"), and the progress of the recovery worker ("Recovering Now").
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>
#include <string>

#include "app/core/recovery.h"
#include "app/core/target_check.h"
#include "app/core/ui_port.h"
#include "app/core/worker_thread.h"
#include "engine/scan_context.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class CMyBitmapButton;

namespace recover_texts {
inline constexpr const char* NO_FOLDER = "You should set the folder for recovering files!";
inline constexpr const char* CLASH_TEMPLATE =
    "The Current File Name Has Exist,Do you want to Rename or Cover the File?";
inline constexpr const char* CLASH_SUFFIX = "has existed already,Rename or Cover the File?";
inline constexpr const char* RENAME_PREFIX = "Rename-";
inline constexpr const char* SELECT_RENAME_OR_COVER = "Please Select Rename or Cover";
inline constexpr const char* RENAME_AGAIN = "Please Rename again!";
inline constexpr const char* PROGRESS_FORMAT = "%u files have recovered success!\n";
inline constexpr const char* FAILED_FORMAT = "\n%u files failed";
inline constexpr const char* FAILED_ONLY = "Show only the files that failed, with why";
inline constexpr const char* ALL_DONE = "\nAll Done!";
inline constexpr const char* STILL_RECOVERING =
    "Still recovering,please wait,if you do not want to go on,please click the Cancel button";
inline constexpr const char* ARE_YOU_SURE = "Are you sure?";
}  // namespace recover_texts

// The free space shown for a folder: FormatSizeText of the free bytes of the file system that holds it (statvfs),
// up to 2^48 bytes; empty when the folder cannot be opened or asked.
QString FreeSpaceText(const QString& folder);

// "Set Dir for Zodevura": the target folder, the free space where it lies and the size to be recovered.
class DlgSaveDir : public QDialog {
    Q_OBJECT
  public:
    explicit DlgSaveDir(QWidget* parent = nullptr);

    // The texts the dialog shows: the folder, the free space and the size of the checked files.
    void SetTexts(const QString& folder, const QString& freeSpace, const QString& filesSize);
    // What Browse runs; returns the chosen folder, empty when cancelled. A Qt directory dialog unless set.
    void SetFolderChooser(std::function<QString(QWidget*)> chooser) { chooser_ = std::move(chooser); }
    // What OK asks of a folder before it closes: a refusal is shown through prompts, and the dialog stays open for
    // another folder; a question (the folder's disk cannot be traced) is asked, and No keeps the dialog open.
    void SetFolderCheck(std::function<TargetFolderCheck(const QString&)> check, UiPort& prompts) {
        check_ = std::move(check);
        prompts_ = &prompts;
    }

    // Browse: the folder becomes the chosen one (empty when cancelled); the free space follows a folder that
    // can be asked and keeps its text otherwise.
    void OnBrowse();
    // OK: reads the texts back and closes, unless the folder check refuses the folder.
    void accept() override;

    // The texts as read back by OK.
    QString Folder() const { return folder_; }
    QString FreeSpace() const { return freeSpace_; }
    QString FilesSize() const { return filesSize_; }

    QLineEdit* FolderEdit() const { return folderEdit_; }      // 1046
    QLineEdit* FreeSpaceEdit() const { return freeEdit_; }     // 1048
    QLineEdit* FilesSizeEdit() const { return sizeEdit_; }     // 1050
    CMyBitmapButton* BrowseButton() const { return browse_; }  // 1044
    CMyBitmapButton* OkButton() const { return ok_; }          // 1100
    CMyBitmapButton* CancelButton() const { return cancel_; }  // 1101

  protected:
    // Enter is OK, wherever the focus is; Esc is CANCEL.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString folder_, freeSpace_, filesSize_;
    std::function<QString(QWidget*)> chooser_;
    std::function<TargetFolderCheck(const QString&)> check_;
    UiPort* prompts_ = nullptr;
    QLineEdit* folderEdit_;
    QLineEdit* freeEdit_;
    QLineEdit* sizeEdit_;
    CMyBitmapButton* browse_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
};

// "Rename": a target file's name is taken. The user covers (overwrites) the file or writes under a new name,
// and may keep the answer for later clashes.
class RecoverFileRename : public QDialog {
    Q_OBJECT
  public:
    // prompts shows this dialog's own messages.
    RecoverFileRename(UiPort& prompts, QWidget* parent = nullptr);

    // The clash message becomes name + "has existed already,Rename or Cover the File?" and the proposed new name
    // "Rename-" + name.
    void SetFileName(const std::string& name);
    // The folder in which a new name must be free.
    void SetFolder(const std::string& folder) { folder_ = folder; }

    // The two boxes act as a pair: once one is chosen exactly one stays checked.
    void OnCover();
    void OnRename();
    // OK: refused without a choice ("Please Select Rename or Cover") and for a new name that is taken in the
    // folder ("Please Rename again!").
    void accept() override;

    // The answer after the dialog has ended: SKIP unless it ended with OK.
    RenameAnswer Answer() const;

    QString Message() const;
    QString NewName() const;
    bool AlwaysAnswer() const { return alwaysAnswer_; }
    bool CoverFile() const { return coverFile_; }
    bool RenameFile() const { return renameFile_; }

    QLabel* MessageLabel() const { return message_; }          // 1074
    QLineEdit* NewNameEdit() const { return newName_; }        // 1071
    QCheckBox* AlwaysBox() const { return always_; }           // 1068
    QCheckBox* RenameBox() const { return renameBox_; }        // 1069
    QCheckBox* CoverBox() const { return coverBox_; }          // 1070
    CMyBitmapButton* OkButton() const { return ok_; }          // 1102
    CMyBitmapButton* CancelButton() const { return cancel_; }  // 1103

  private:
    void ShowChoice();

    UiPort& prompts_;
    std::string folder_;
    bool alwaysAnswer_ = false;
    bool coverFile_ = false;
    bool renameFile_ = false;
    QLabel* message_;
    QLineEdit* newName_;
    QCheckBox* always_;
    QCheckBox* renameBox_;
    QCheckBox* coverBox_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
};

// Runs RecoverFileRename for a clash and gives its answer: what the GUI thread's port does when the recovery
// worker asks.
RenameAnswer AskRecoverFileRename(UiPort& prompts, QWidget* parent, const std::string& name, const std::string& folder,
                                  const std::function<int(QDialog&)>& run = {});

// "Recovering Now": once a tick, the count and size of the files written so far, the count of the files that
// failed when any did, and a row per file. Once a file has failed, a check box narrows the list to the rows of
// the failed files with their causes. It closes only once its worker has ended: OK is refused while the worker
// runs, and Cancel (after "Are you sure?") asks the worker to stop.
class RecoverShow : public QDialog {
    Q_OBJECT
  public:
    // worker: the recovery worker, already started (null or not started: no worker). prompts asks this dialog's
    // own questions. tickMs 0 starts no timer: the caller calls Tick() itself.
    RecoverShow(ScanContext& ctx, RecoveryProgress& progress, WorkerThread* worker, UiPort& prompts,
                QWidget* parent = nullptr, int tickMs = 1000);

    void Tick();
    void OnOK();
    void OnCancel();
    // The program is ending: asks the worker to stop and closes once it has ended, without asking.
    void StopAndCloseWhenEnded();

    bool WorkerEnded() const { return workerEnded_; }
    bool Closed() const { return closed_; }
    uint32_t TimerTicks() const { return timerTicks_; }
    QString ProgressText() const;

    QLabel* ProgressLabel() const { return text_; }            // 1075
    QListWidget* List() const { return list_; }                // 1079
    QCheckBox* FailedOnlyBox() const { return failedOnly_; }   // shown once a file has failed
    CMyBitmapButton* OkButton() const { return ok_; }          // 1089
    CMyBitmapButton* CancelButton() const { return cancel_; }  // 1090

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }
    void done(int result) override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void Finish(int result);
    // "%u files have recovered success!\n" and the size text of the bytes written, then "\n%u files failed" when
    // any did, and the further candidate files written when there are any.
    QString CountsText() const;
    // Hides the rows of recovered files while the failed-only box is checked.
    void ShowFailedOnly(bool only);

    ScanContext& ctx_;
    RecoveryProgress& progress_;
    WorkerThread* worker_;
    UiPort& prompts_;
    QTimer timer_;
    bool started_ = false;  // a worker was started for this dialog
    uint32_t timerTicks_ = 0;
    bool workerEnded_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool quitWhenEnded_ = false;
    bool asking_ = false;
    size_t rowsShown_ = 0;
    QLabel* text_;
    QListWidget* list_;
    QCheckBox* failedOnly_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
};
