/*
 * Builds the three recovery dialogs from the shared look helpers and routes their buttons through
 * overridden accept and reject logic. DlgSaveDir keeps the folder, free-space and size texts,
 * refreshes the free space after Browse, and on OK runs an optional folder check whose refusal or
 * question goes through a UiPort. RecoverFileRename keeps the rename and cover choice as two flags
 * mirrored into check boxes, and checks that a new name is free in the target folder before
 * closing; AskRecoverFileRename runs it and returns its RenameAnswer. RecoverShow polls
 * RecoveryProgress on a timer, adds rows as they arrive, and closes only through Finish.
 */
#include "app/recover_dialogs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/colors.h"
#include "app/dialog_look.h"
#include "app/widgets/my_bitmap_button.h"
#include "engine/conversions.h"
#include "platform/safe_output.h"

namespace {

// Upper bound passed to FormatSizeText for free space: 1 << 48 is 2^48 bytes, 256 TiB.
constexpr uint64_t FREE_SPACE_LIMIT = uint64_t(1) << 48;

QLabel* Label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    SetLabelColor(l);
    return l;
}

QLineEdit* Edit(QWidget* parent, bool readOnly) {
    auto* e = new QLineEdit(parent);
    SetEditColor(e);
    e->setReadOnly(readOnly);
    return e;
}

QCheckBox* Box(const QString& text, QWidget* parent) {
    auto* b = new QCheckBox(text, parent);
    SetLabelColor(b);
    return b;
}

// Both the main Return key and the keypad Enter count as Enter.
bool IsEnter(const QKeyEvent* e) {
    return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
}

}  // namespace

QString FreeSpaceText(const QString& folder) {
    // Any step that fails gives an empty string: an empty folder, a folder that cannot be opened,
    // unknown free bytes, or FormatSizeText returning nonzero. OnBrowse treats empty as "keep the
    // old text".
    if (folder.isEmpty()) return {};
    std::optional<OutputDir> dir = OutputDir::Open(folder.toStdString());
    if (!dir) return {};
    std::optional<uint64_t> free = dir->FreeBytes();
    std::string text;
    if (!free || FormatSizeText(&text, *free, FREE_SPACE_LIMIT) != 0) return {};
    return QString::fromStdString(text);
}

// ---- DlgSaveDir ------------------------------------------------------------------------------------------------

DlgSaveDir::DlgSaveDir(QWidget* parent) : QDialog(parent) {
    PrepareDialog(this, QStringLiteral("Set Dir for Zodevura"));
    // A title bar with no close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    folderEdit_ = Edit(this, false);
    folderEdit_->setMinimumWidth(300);
    freeEdit_ = Edit(this, true);
    sizeEdit_ = Edit(this, true);
    browse_ = MakePillButton(this, Art::EXPORT, QStringLiteral("Browse"), 112);
    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"));
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("CANCEL"));
    connect(browse_, &QAbstractButton::clicked, this, &DlgSaveDir::OnBrowse);
    connect(ok_, &QAbstractButton::clicked, this, &DlgSaveDir::accept);
    connect(cancel_, &QAbstractButton::clicked, this, &DlgSaveDir::reject);
    // Default chooser; SetFolderChooser replaces it.
    chooser_ = [](QWidget* owner) {
        return QFileDialog::getExistingDirectory(owner, QString(), QString(), QFileDialog::ShowDirsOnly);
    };

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->addWidget(Label(QStringLiteral("DIR to Save File"), this), 0, 0);
    grid->addWidget(folderEdit_, 0, 1, 1, 2);
    grid->addWidget(browse_, 0, 3);
    grid->addWidget(Label(QStringLiteral("Left Space"), this), 1, 0);
    grid->addWidget(freeEdit_, 1, 1);
    grid->addWidget(Label(QStringLiteral("Files Size"), this), 2, 0);
    grid->addWidget(sizeEdit_, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    // The OK/CANCEL row spans rows 1–2 and columns 2–3, beside the free-space and size fields.
    grid->addLayout(buttons, 1, 2, 2, 2, Qt::AlignRight | Qt::AlignBottom);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(18, 16, 18, 14);
    box->addLayout(grid);
    // The size is fixed from the layout's hint, so the dialog cannot be resized.
    setFixedSize(sizeHint());
}

void DlgSaveDir::SetTexts(const QString& folder, const QString& freeSpace, const QString& filesSize) {
    folder_ = folder;
    freeSpace_ = freeSpace;
    filesSize_ = filesSize;
    folderEdit_->setText(folder_);
    freeEdit_->setText(freeSpace_);
    sizeEdit_->setText(filesSize_);
}

void DlgSaveDir::OnBrowse() {
    // A cancelled chooser, or no chooser at all, gives an empty folder, and this clears the edit.
    folder_ = chooser_ ? chooser_(this) : QString();
    folderEdit_->setText(folder_);
    QString free = FreeSpaceText(folder_);
    // The free space is replaced only when it can be read. For an empty or unreadable folder the
    // previous text stays.
    if (!free.isEmpty()) {
        freeSpace_ = free;
        freeEdit_->setText(freeSpace_);
    }
}

void DlgSaveDir::accept() {
    // The edits are read back before the check, so Folder() reports the typed text even when the
    // check keeps the dialog open.
    folder_ = folderEdit_->text();
    freeSpace_ = freeEdit_->text();
    filesSize_ = sizeEdit_->text();
    // The check runs only when both a check and prompts were set and a folder is given. An empty
    // folder closes the dialog unchecked.
    if (check_ && prompts_ && !folder_.isEmpty()) {
        const TargetFolderCheck check = check_(folder_);
        if (!check.refusal.empty()) {
            prompts_->ShowMessage(check.refusal);
            return;
        }
        // A No answer returns without accepting, so the dialog stays open for another folder.
        if (!check.question.empty() && !prompts_->AskYesNo(check.question)) return;
    }
    QDialog::accept();
}

void DlgSaveDir::keyPressEvent(QKeyEvent* event) {
    // Enter goes through OK's click so the same accept path runs. Accepting the event keeps
    // QDialog's default-button handling from acting a second time.
    if (IsEnter(event)) {
        event->accept();
        ok_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- RecoverFileRename -----------------------------------------------------------------------------------------

RecoverFileRename::RecoverFileRename(UiPort& prompts, QWidget* parent) : QDialog(parent), prompts_(prompts) {
    PrepareDialog(this, QStringLiteral("Rename"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    message_ = Label(QString::fromUtf8(recover_texts::CLASH_TEMPLATE), this);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setMinimumWidth(380);
    newName_ = Edit(this, false);
    always_ = Box(QStringLiteral("Always select this answer"), this);
    renameBox_ = Box(QStringLiteral("Rename File "), this);
    coverBox_ = Box(QStringLiteral("Cover the file"), this);
    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"));
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("CANCEL"));
    connect(renameBox_, &QAbstractButton::clicked, this, &RecoverFileRename::OnRename);
    connect(coverBox_, &QAbstractButton::clicked, this, &RecoverFileRename::OnCover);
    // alwaysAnswer_ follows the box as it toggles; accept reads the box once more.
    connect(always_, &QAbstractButton::toggled, this, [this](bool on) { alwaysAnswer_ = on; });
    connect(ok_, &QAbstractButton::clicked, this, &RecoverFileRename::accept);
    // CANCEL ends the dialog as Esc does: the file is skipped.
    connect(cancel_, &QAbstractButton::clicked, this, &RecoverFileRename::reject);

    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(Label(QStringLiteral("The new name"), this));
    nameRow->addWidget(newName_, 1);
    auto* choices = new QHBoxLayout;
    choices->addWidget(renameBox_);
    choices->addWidget(coverBox_);
    choices->addStretch();
    auto* left = new QVBoxLayout;
    left->addWidget(always_);
    left->addStretch();
    left->addLayout(choices);
    auto* right = new QVBoxLayout;
    right->addWidget(ok_);
    right->addWidget(cancel_);
    auto* lower = new QHBoxLayout;
    lower->addLayout(left, 1);
    lower->addLayout(right);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(16, 14, 16, 12);
    box->setSpacing(10);
    box->addWidget(message_);
    box->addLayout(nameRow);
    box->addLayout(lower);
    setFixedSize(sizeHint());
}

void RecoverFileRename::SetFileName(const std::string& name) {
    // No blank between the name and the rest of the message: the text is the program's own.
    message_->setText(QString::fromStdString(name) + QString::fromUtf8(recover_texts::CLASH_SUFFIX));
    // For example, "a.jpg" is proposed as "Rename-a.jpg".
    newName_->setText(QString::fromUtf8(recover_texts::RENAME_PREFIX) + QString::fromStdString(name));
}

void RecoverFileRename::ShowChoice() {
    // Only the pair is refreshed: a name already typed stays as typed.
    renameBox_->setChecked(renameFile_);
    coverBox_->setChecked(coverFile_);
}

// Clicking an already checked box makes Qt uncheck it; the flags stay unchanged and ShowChoice
// checks it again. The same holds for OnRename, so once a choice is made exactly one box stays
// checked.
void RecoverFileRename::OnCover() {
    if (!coverFile_) {
        renameFile_ = false;
        coverFile_ = true;
    }
    ShowChoice();
}

void RecoverFileRename::OnRename() {
    if (!renameFile_) {
        coverFile_ = false;
        renameFile_ = true;
    }
    ShowChoice();
}

QString RecoverFileRename::Message() const {
    return message_->text();
}
QString RecoverFileRename::NewName() const {
    return newName_->text();
}

void RecoverFileRename::accept() {
    alwaysAnswer_ = always_->isChecked();
    // With neither box chosen, the message is shown and the dialog stays open.
    if (!coverFile_ && !renameFile_) {
        prompts_.ShowMessage(recover_texts::SELECT_RENAME_OR_COVER);
        return;
    }
    if (renameFile_) {
        // The new name must be free in the folder the file goes into; an empty name never is.
        const std::string name = newName_->text().toStdString();
        bool taken = name.empty();
        if (!taken) {
            // A folder that cannot be opened leaves the name counted as free. Any entry Probe
            // finds, whatever its kind, makes the name taken.
            if (std::optional<OutputDir> dir = OutputDir::Open(folder_))
                taken = dir->Probe(name) != OutputDir::Entry::NONE;
        }
        if (taken) {
            prompts_.ShowMessage(recover_texts::RENAME_AGAIN);
            return;
        }
    }
    QDialog::accept();
}

RenameAnswer RecoverFileRename::Answer() const {
    RenameAnswer a;
    // Cancel, Esc or any other result than Accepted gives a default-constructed RenameAnswer, with
    // always left unset.
    if (result() != QDialog::Accepted) return a;
    a.always = alwaysAnswer_;
    // The pair logic never sets both flags, so checking RENAME first decides nothing beyond order.
    if (renameFile_) {
        a.choice = RenameChoice::RENAME;
        a.newName = newName_->text().toStdString();
    } else if (coverFile_) {
        a.choice = RenameChoice::OVERWRITE;
    }
    return a;
}

RenameAnswer AskRecoverFileRename(UiPort& prompts, QWidget* parent, const std::string& name, const std::string& folder,
                                  const std::function<int(QDialog&)>& run) {
    RecoverFileRename dialog(prompts, parent);
    dialog.SetFileName(name);
    dialog.SetFolder(folder);
    // A supplied run drives the dialog in place of the modal exec. Its return value is ignored,
    // because Answer() reads the dialog's own result.
    if (run)
        run(dialog);
    else
        dialog.exec();
    return dialog.Answer();
}

// ---- RecoverShow -----------------------------------------------------------------------------------------------

RecoverShow::RecoverShow(ScanContext& ctx, RecoveryProgress& progress, WorkerThread* worker, UiPort& prompts,
                         QWidget* parent, int tickMs)
    : QDialog(parent), ctx_(ctx), progress_(progress), worker_(worker), prompts_(prompts) {
    PrepareDialog(this, QStringLiteral("Recovering Now"));
    // No close box: the dialog ends after its worker.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // With no worker, or one that does not exist yet, started_ is false: Tick does nothing and the
    // timer is never started.
    started_ = worker_ && worker_->Exists();

    text_ = Label(QString(), this);
    text_->setAlignment(Qt::AlignCenter);
    text_->setTextFormat(Qt::PlainText);
    // The candidates' line is wider than the list: it wraps within the dialog's width.
    text_->setWordWrap(true);
    // Six lines: recovered, size, failed, the further candidates (two lines), "All Done!" (or the stop's line).
    text_->setMinimumHeight(std::max(72, text_->fontMetrics().lineSpacing() * 6));
    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setMinimumSize(420, 130);
    list_->setToolTip(QStringLiteral("File Name"));
    SetLabelColor(list_);
    failedOnly_ = new QCheckBox(QString::fromUtf8(recover_texts::FAILED_ONLY), this);
    SetLabelColor(failedOnly_);
    // Hidden until a file fails, with its room kept so that the dialog's fixed size holds it.
    QSizePolicy keep = failedOnly_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    failedOnly_->setSizePolicy(keep);
    failedOnly_->hide();
    connect(failedOnly_, &QCheckBox::toggled, this, &RecoverShow::ShowFailedOnly);
    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"));
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("CANCEL"));
    connect(ok_, &QAbstractButton::clicked, this, &RecoverShow::OnOK);
    connect(cancel_, &QAbstractButton::clicked, this, &RecoverShow::OnCancel);

    auto* left = new QVBoxLayout;
    left->addWidget(text_);
    left->addWidget(list_, 1);
    left->addWidget(failedOnly_);
    auto* right = new QVBoxLayout;
    right->addStretch();
    right->addWidget(ok_);
    right->addWidget(cancel_);
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(16, 14, 16, 12);
    box->setSpacing(12);
    box->addLayout(left, 1);
    box->addLayout(right);
    setFixedSize(sizeHint());

    timer_.setInterval(tickMs);
    connect(&timer_, &QTimer::timeout, this, &RecoverShow::Tick);
    if (started_) {
        // The counts from the start, rather than an empty line until the first tick.
        text_->setText(CountsText());
        // With tickMs 0 no timer runs, and the caller has to call Tick itself.
        if (tickMs > 0) timer_.start();
    }
}

QString RecoverShow::CountsText() const {
    // For example, 3 recovered and 2 failed gives "3 files have recovered success!\n" + size text
    // + "\n2 files failed". A zero count of failed files or of candidates adds no line.
    QString text = QString::asprintf(recover_texts::PROGRESS_FORMAT, unsigned(progress_.recoveredFiles.load())) +
                   QString::fromStdString(FormatSizeText(progress_.recoveredBytes.load()));
    if (const uint32_t failed = progress_.failedFiles.load())
        text += QString::asprintf(recover_texts::FAILED_FORMAT, unsigned(failed));
    if (const uint32_t candidates = progress_.candidateFiles.load())
        text += "\n" + QString::asprintf(CANDIDATES_WRITTEN_FORMAT, unsigned(candidates));
    return text;
}

void RecoverShow::ShowFailedOnly(bool only) {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        // A row whose UserRole flag is true is a failure. While only is set, every other row is
        // hidden, and clearing it shows them all.
        item->setHidden(only && !item->data(Qt::UserRole).toBool());
    }
    list_->scrollToBottom();
}

QString RecoverShow::ProgressText() const {
    return text_->text();
}

void RecoverShow::Tick() {
    // Once the end has been handled, later ticks do nothing, so timerTicks_ counts only ticks that
    // polled.
    if (!started_ || workerEnded_) return;
    ++timerTicks_;
    // Whether the worker has ended is read first: the counters and rows read after it are then final.
    const bool ended = worker_->Ended();
    QString text = CountsText();
    std::vector<bool> problems;
    // Only rows after those already listed are fetched; problems[i] flags row i as a failure.
    std::vector<std::string> rows = progress_.RowsFrom(rowsShown_, &problems);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string& row = rows[i];
        // Counted per row, so the next tick starts after the last row added.
        ++rowsShown_;
        // A row's text ends in a line break; the list shows one line per file.
        while (!row.empty() && (row.back() == '\n' || row.back() == ' ')) row.pop_back();
        auto* item = new QListWidgetItem(QString::fromStdString(row), list_);
        item->setData(Qt::UserRole, bool(problems[i]));
        item->setHidden(failedOnly_->isChecked() && !problems[i]);
        // The box first appears with the first failed row and is never hidden again.
        if (problems[i]) failedOnly_->show();
    }
    if (rowsShown_ > 0) list_->scrollToBottom();
    if (ended) {
        // A recovery that a stop or a full target ended says so, with the files it did not try, instead of
        // "All Done!".
        const uint32_t untried = progress_.untriedFiles.load();
        // A stop comes first, then untried files left without a stop (a full target), and only
        // otherwise "All Done!".
        if (progress_.stopped.load())
            text += "\n" + QString::fromStdString(StoppedLine(untried));
        else if (untried > 0)
            text += "\n" + QString::fromStdString(FullTargetLine(untried));
        else
            text += QString::fromUtf8(recover_texts::ALL_DONE);
        worker_->Join();  // it has ended: the join returns at once
        timer_.stop();
        workerEnded_ = true;
        // Resetting the shared state lets OK pass and lets another recovery start.
        ctx_.g_recoverState = WORKER_IDLE;
    }
    text_->setText(text);
    // Set by StopAndCloseWhenEnded. The dialog closes as Rejected after the final text is set.
    if (ended && quitWhenEnded_) Finish(QDialog::Rejected);
}

void RecoverShow::OnOK() {
    // Ignored once closed, or while its own message or question is still open, so repeated presses
    // do not stack prompts.
    if (closed_ || asking_) return;
    // There is no way out while the worker runs (no poll limit): a worker left running could meet a second
    // recovery started beside it.
    if (ctx_.g_recoverState.load() == WORKER_RUNNING || (started_ && !workerEnded_)) {
        asking_ = true;
        prompts_.ShowMessage(recover_texts::STILL_RECOVERING);
        asking_ = false;
        return;
    }
    Finish(QDialog::Accepted);
}

void RecoverShow::OnCancel() {
    if (closed_ || asking_) return;
    asking_ = true;
    // The worker waits (before its next file, or its next run of clusters) while the question stands: nothing
    // more is written that the user may be about to stop.
    const bool pausing = ctx_.g_recoverState.load() == WORKER_RUNNING && !ctx_.Paused();
    // Pauses only if running and not already paused, so the Resume below undoes only its own
    // pause.
    if (pausing) ctx_.Pause();
    const bool yes = prompts_.AskYesNo(recover_texts::ARE_YOU_SURE);
    asking_ = false;
    // Read after the answer, because the worker may have ended while the question stood.
    const uint8_t state = ctx_.g_recoverState.load();
    // The stop is asked before the pause ends, so the worker wakes to it and starts no further file.
    if (yes && state == WORKER_RUNNING) ctx_.RequestRecoverStop();
    if (pausing) ctx_.Resume();
    if (!yes) return;
    if (state == WORKER_RUNNING) return;  // the timer then shows the line a stopped recovery ends with
    // Closes only when no stop is pending and Tick has already seen this dialog's worker end.
    // Otherwise the dialog stays open and Tick finishes the work.
    if (state == WORKER_STOP || !started_ || !workerEnded_) return;
    Finish(QDialog::Rejected);
}

void RecoverShow::StopAndCloseWhenEnded() {
    quitWhenEnded_ = true;
    if (ctx_.g_recoverState.load() == WORKER_RUNNING) ctx_.RequestRecoverStop();
    // With no worker, or one already ended, the dialog closes at once; otherwise Tick closes it
    // after the end.
    if (!started_ || workerEnded_) Finish(QDialog::Rejected);
}

void RecoverShow::Finish(int result) {
    if (closed_) return;
    // Joins only a worker that has ended, so Finish never blocks the GUI thread.
    if (started_ && worker_->Exists() && worker_->Ended()) worker_->Join();
    timer_.stop();
    if (started_ && workerEnded_) ctx_.g_recoverState = WORKER_IDLE;
    // closing_ lets the overridden done pass this close through to QDialog.
    closing_ = true;
    closed_ = true;
    QDialog::done(result);
}

void RecoverShow::done(int result) {
    // Nothing but OK and Cancel (through their rules) closes the dialog.
    if (!closing_) return;
    QDialog::done(result);
}

void RecoverShow::closeEvent(QCloseEvent* event) {
    // Once finished, the close proceeds normally.
    if (closed_) return QDialog::closeEvent(event);
    // Closing the window is treated as Cancel, with its question and its rules.
    event->ignore();
    OnCancel();
}

void RecoverShow::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        OnOK();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}
