#include "app/recover_flow.h"

#include <QDialog>

#include "app/core/target_check.h"
#include "app/recover_dialogs.h"
#include "app/scan_result.h"
#include "engine/conversions.h"
#include "platform/safe_output.h"

// What the worker reads, alive until it has been joined.
struct RecoverFlow::Job {
    Job(OutputDir dir, ScanContext& ctx, ResultsStore& store, UiPort& ui, const std::string& path,
        RecoveryProgress& progress)
        : target(std::move(dir)), job{ctx, store, ui, target, path, progress, false, {}, ChooseWriter} {}
    OutputDir target;
    RecoveryJob job;
};

RecoverFlow::RecoverFlow(ScanContext& ctx, ResultsStore& store, UiPort& prompts, UiPort& workerPort)
    : ctx_(ctx), store_(store), prompts_(prompts), workerPort_(workerPort) {}

RecoverFlow::~RecoverFlow() {
    StopAndJoin();
}

std::string RecoverFlow::ChooseTargetFolder(QWidget* parent, uint64_t checkedTotal) {
    DlgSaveDir dialog(parent);
    dialog.SetTexts(QString(), QString(), QString::fromStdString(FormatSizeText(checkedTotal)));
    if (chooser_) dialog.SetFolderChooser(chooser_);
    dialog.SetFolderCheck(
        [this](const QString& folder) {
            return CheckTargetFolder(folder.toStdString(), DevicesBeingRead(ctx_, store_), host_);
        },
        prompts_);
    const int result = run_ ? run_(dialog) : dialog.exec();
    std::string folder = result == QDialog::Accepted ? dialog.Folder().toStdString() : std::string();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

void RecoverFlow::OnStartRecover(QWidget* parent, const ScanResult& page) {
    // One recovery at a time: the dialog of the last one closed only after its worker had ended.
    if (show_ || (worker_.Exists() && !worker_.Ended())) return;
    worker_.Join();

    const CheckedTotals totals = page.GetCheckedTotals();
    targetFolder_.clear();
    targetFolder_ = ChooseTargetFolder(parent, totals.total);
    std::optional<OutputDir> dir;
    // Only an absolute folder names one place: a relative one would put the files wherever the program was
    // started from.
    if (!targetFolder_.empty() && targetFolder_.front() == '/') dir = OutputDir::Open(targetFolder_);
    if (!dir) {
        prompts_.ShowMessage(recover_texts::NO_FOLDER);
        return;
    }
    std::optional<uint64_t> free = dir->FreeBytes();
    if (!free) return;
    // The same rule as the writers': each file wants its size and 10 MiB beside it.
    if (const std::string refusal = TargetSpaceRefusal(totals.total, *free); !refusal.empty()) {
        prompts_.ShowMessage(refusal);
        return;
    }

    progress_.Reset();
    ctx_.g_statusText.Set({});
    job_ = std::make_unique<Job>(std::move(*dir), ctx_, store_, workerPort_, targetFolder_, progress_);
    job_->job.chooseWriter = chooseWriter_;
    job_->job.searchResults = page.ShowsSearchResults();
    if (job_->job.searchResults) job_->job.searchRows = page.CheckedSearchRows();

    ctx_.g_recoverState = WORKER_RUNNING;
    RecoveryJob* job = &job_->job;
    const bool started = worker_.Start([job] { RecoverThreadProc(*job); });
    if (!started) ctx_.g_recoverState = WORKER_IDLE;
    {
        RecoverShow dialog(ctx_, progress_, started ? &worker_ : nullptr, prompts_, parent, tickMs_);
        show_ = &dialog;
        if (run_)
            run_(dialog);
        else
            dialog.exec();
        show_ = nullptr;
    }
    // The dialog closes after its worker has ended, unless the program is ending: then the worker may be
    // waiting for an answer from this thread, and is joined by StopAndJoin once the port has let it go.
    if (worker_.Exists() && worker_.Ended()) worker_.Join();
    if (worker_.Exists()) {
        ctx_.Resume();
        ctx_.RequestRecoverStop();
        return;
    }
    job_.reset();
}

void RecoverFlow::StopAndJoin() {
    if (worker_.Exists() && !worker_.Ended()) {
        ctx_.Resume();
        ctx_.RequestRecoverStop();
    }
    if (show_) show_->StopAndCloseWhenEnded();
    worker_.Join();
    job_.reset();
    // An open dialog sees the end now rather than at its next tick, and closes.
    if (show_) show_->Tick();
    if (ctx_.g_recoverState.load() != WORKER_IDLE) ctx_.g_recoverState = WORKER_IDLE;
}
