// The Start Recover button of the results step: the target folder, the free-space check, the recovery worker
// and the dialog that shows it until it has ended.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "app/core/recovery.h"
#include "app/core/ui_port.h"
#include "app/core/worker_thread.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "platform/backing_storage.h"

class QDialog;
class QWidget;
class RecoverShow;
class ScanResult;

class RecoverFlow {
  public:
    // prompts asks the GUI thread's questions; workerPort is what the worker asks through (the Qt port).
    RecoverFlow(ScanContext& ctx, ResultsStore& store, UiPort& prompts, UiPort& workerPort);
    ~RecoverFlow();
    RecoverFlow(const RecoverFlow&) = delete;
    RecoverFlow& operator=(const RecoverFlow&) = delete;

    // Seams for tests: how a modal dialog runs (exec unless set), the progress dialog's tick, what Browse
    // chooses, and the writers.
    void SetDialogRunner(std::function<int(QDialog&)> run) { run_ = std::move(run); }
    void SetTickMs(int ms) { tickMs_ = ms; }
    void SetFolderChooser(std::function<QString(QWidget*)> chooser) { chooser_ = std::move(chooser); }
    void SetWriterChooser(WriterChooser chooser) { chooseWriter_ = std::move(chooser); }
    // Where the host's block devices are looked up, to refuse a folder on the disk being read.
    void SetHostPaths(HostPaths host) { host_ = std::move(host); }
    const HostPaths& Host() const { return host_; }

    // Asks for the target folder ("Set Dir for Zodevura", showing the size of the checked files). A folder on
    // the disk being read is refused at OK with a message naming the disk, and the dialog stays open. The folder
    // with a closing '/', or empty after Cancel or OK without a folder.
    std::string ChooseTargetFolder(QWidget* parent, uint64_t checkedTotal);

    // The button: choose the folder; "You should set the folder for recovering files!" without one (or when it
    // is relative or cannot be opened); nothing when its free space cannot be told; "Not enough free Space" when
    // the checked total is larger than that (an equal total passes); else start the worker over the page's
    // checked files and show "Recovering Now" until the worker has ended and the user closes it.
    void OnStartRecover(QWidget* parent, const ScanResult& page);

    const std::string& TargetFolder() const { return targetFolder_; }
    RecoveryProgress& Progress() { return progress_; }
    WorkerThread& Worker() { return worker_; }
    // The progress dialog while it is open.
    RecoverShow* ProgressDialog() const { return show_; }
    bool Running() const { return show_ != nullptr; }

    // The program is ending: the worker is asked to stop, the dialog closes once it has ended, and the worker is
    // joined. The caller has first released a worker that may wait for an answer (QtUiPort::Shutdown).
    void StopAndJoin();

  private:
    struct Job;

    ScanContext& ctx_;
    ResultsStore& store_;
    UiPort& prompts_;
    UiPort& workerPort_;
    std::function<int(QDialog&)> run_;
    std::function<QString(QWidget*)> chooser_;
    WriterChooser chooseWriter_ = ChooseWriter;
    HostPaths host_;
    int tickMs_ = 1000;
    std::string targetFolder_;
    RecoveryProgress progress_;
    WorkerThread worker_;
    std::unique_ptr<Job> job_;
    RecoverShow* show_ = nullptr;
};
