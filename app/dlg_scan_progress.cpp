/*
 * Drives the scan's progress dialog from a timer. Each Tick reads the counters the worker shares
 * through the ScanContext and updates the bar, the found count, the percentage and the elapsed
 * count. When no cluster size has been found after long enough, it asks the user and, later, gives
 * up. The pause and stop buttons, Enter, Escape, reject, done and the close box all become OnOK or
 * OnCancel, which pause, resume or request a stop through the context. Only Finish ends the
 * dialog: Tick calls it once the worker has ended, and OnCancel calls it when there is no worker
 * to wait for.
 */
#include "app/dlg_scan_progress.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/colors.h"
#include "app/dialog_look.h"
#include "app/widgets/my_bitmap_button.h"
#include "app/wizard_texts.h"

namespace {

constexpr uint32_t QUESTION_TICKS = 1200;  // ask about the cluster size every 20 minutes without one
constexpr uint32_t GIVE_UP_TICKS = 4800;   // and give up after 80

// Every label of the dialog takes the shared label colour through this helper.
QLabel* Text(QWidget* parent, const QString& text = {}) {
    auto* l = new QLabel(text, parent);
    SetLabelColor(l);
    return l;
}

}  // namespace

DlgScanProgress::DlgScanProgress(ScanContext& ctx, WorkerThread* worker, UiPort& prompts, QWidget* parent, int tickMs)
    : QDialog(parent), ctx_(ctx), worker_(worker), prompts_(prompts) {
    PrepareDialog(this, QStringLiteral("Scan Files"));
    // No close box: the dialog ends when its worker does.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    status_ = Text(this, QString::fromUtf8(texts::VERIFYING_CLUSTER));
    status_->setMinimumWidth(440);
    // Plain text, so that a file name or a reason from the worker shown here is never read as rich
    // text.
    status_->setTextFormat(Qt::PlainText);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(18);
    QPalette bp = bar_->palette();
    bp.setColor(QPalette::Highlight, QColor(38, 150, 70));
    bar_->setPalette(bp);
    found_ = Text(this);
    percent_ = Text(this);
    elapsed_ = Text(this);
    QFont bold = found_->font();
    bold.setBold(true);
    percent_->setFont(bold);
    percent_->setAlignment(Qt::AlignCenter);
    elapsed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    phase_ = Text(this);
    phase_->setWordWrap(true);
    phase_->setMinimumHeight(44);
    phase_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    pause_ = MakePillButton(this, Art::PAUSE, QStringLiteral("TimeOut"), 124);
    stop_ = MakePillButton(this, Art::STOP, QStringLiteral("Stop Scanning"), 150);
    connect(pause_, &QAbstractButton::clicked, this, &DlgScanProgress::OnOK);
    connect(stop_, &QAbstractButton::clicked, this, &DlgScanProgress::OnCancel);

    auto* counts = new QHBoxLayout;
    counts->addWidget(found_, 3);
    counts->addWidget(percent_, 1);
    counts->addWidget(elapsed_, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(pause_);
    buttons->addWidget(stop_);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(18, 16, 18, 12);
    box->setSpacing(10);
    box->addWidget(status_);
    box->addWidget(bar_);
    box->addLayout(counts);
    box->addWidget(phase_);
    box->addLayout(buttons);
    // Fixed to the size the finished layout asks for; SetStatus may later grow only its height.
    setFixedSize(sizeHint());

    timer_.setInterval(tickMs);
    connect(&timer_, &QTimer::timeout, this, &DlgScanProgress::Tick);
    // With tickMs 0 the interval is set but the timer never starts, so Tick runs only when the
    // caller calls it.
    if (tickMs > 0) timer_.start();
}

bool DlgScanProgress::WorkerEnded() const {
    // A null worker, or one that no longer exists, counts as ended, so Tick can finish the dialog
    // without one.
    return !worker_ || !worker_->Exists() || worker_->Ended();
}

void DlgScanProgress::Tick() {
    // A paused scan stands still, and so does its clock; a tick that comes while one of this dialog's own message
    // boxes is open waits for the answer instead of raising another.
    if (paused_ || finished_ || asking_) return;

    int lower = bar_->minimum(), upper = bar_->maximum();
    bool wrapped = false;
    // When the bar stands at its full span (100 for the range 0..100), it restarts at 0 and the
    // tick count below is reset to 0, so the progress readout waits for the next tick.
    if (bar_->value() == upper - lower) {
        bar_->setValue(lower);
        wrapped = true;
    }
    if (ctx_.g_scanMode == SCAN_MODE_DRIVE) {
        int32_t phase = ctx_.g_scanPhase.load();
        // The phase line is rewritten only when the phase changes, and only the by-type phase sets
        // any text; lastPhase_ starts at PHASE_IDLE.
        if (phase != lastPhase_) {
            lastPhase_ = phase;
            if (phase == PHASE_BY_TYPE) phase_->setText(QString::fromUtf8(texts::BY_TYPE_PHASE));
        }
    }
    ++tick_;
    foundShown_ = uint32_t(ctx_.g_foundCount.load());
    if (wrapped) tick_ = 0;

    uint64_t unitCount = ctx_.g_unitCount.load();
    // Asked at ticks 1200, 2400, 3600 and 4800 while the unit count is still zero; a yes requests
    // the stop, and asking_ keeps ticks that arrive while the box is open from acting.
    if (tick_ != 0 && tick_ % QUESTION_TICKS == 0 && unitCount == 0) {
        asking_ = true;
        bool yes = prompts_.AskYesNo(texts::STILL_VERIFY);
        asking_ = false;
        if (yes) ctx_.RequestScanStop();
    }
    bool stopping = false;
    // Comes one tick after the last question, at tick 4801; gaveUp_ keeps the message to a single
    // showing even though tick_ goes on past the limit.
    if (tick_ > GIVE_UP_TICKS && ctx_.g_unitCount.load() == 0 && !gaveUp_) {
        gaveUp_ = true;
        asking_ = true;
        prompts_.ShowMessage(texts::NO_CLUSTER_SIZE);
        asking_ = false;
        ctx_.RequestScanStop();
        stopping = true;
    }
    // Once a stop is requested or the worker leaves the running state, the counters are blanked
    // and the dialog waits, tick after tick, until the worker has ended; it then finishes as
    // Accepted, whether the scan ran to its end or was stopped.
    if (stopping || ctx_.g_scanState.load() != WORKER_RUNNING) {
        if (!WorkerEnded()) {
            found_->clear();
            percent_->clear();
            elapsed_->clear();
            std::string st = ctx_.g_statusText.Get();
            SetStatus(st == texts::BUILDING_FOLDERS ? QString::fromUtf8(texts::BUILDING_FOLDERS) : QString());
            return;
        }
        SetStatus({});
        found_->clear();
        percent_->clear();
        elapsed_->clear();
        Finish(QDialog::Accepted);
        return;
    }

    // Progress, once some units are done of a known count.
    unitCount = ctx_.g_unitCount.load();
    uint64_t unitsLeft = ctx_.g_unitsLeft.load();
    // The two counters are loaded separately, so a left count above the total is taken as a read
    // that is not yet consistent; no units done, or a tick count just reset, also show the
    // verifying text.
    if (unitCount == 0 || unitsLeft > unitCount || unitCount - unitsLeft == 0 || tick_ == 0) {
        SetStatus(QString::fromUtf8(texts::VERIFYING_CLUSTER));
        return;
    }
    std::string st = ctx_.g_statusText.Get();
    if (st == texts::BUILDING_FOLDERS)
        SetStatus(QString::fromUtf8(texts::BUILDING_FOLDERS));
    else
        SetStatus(QString::fromUtf8(texts::CURRENT_FOUND) + QString::fromStdString(st));
    double f = double(unitCount - unitsLeft) / double(unitCount);
    // The bar only moves forward: with 250 of 1000 units done, f is 0.25 and target is 25, which
    // is set only when the bar is below it and never goes past 100.
    int target = int(f * double(upper - lower));
    if (bar_->value() < target) bar_->setValue(qMin(target, upper - lower));
    found_->setText(QString::asprintf(texts::FOUND_COUNT_FORMAT, foundShown_));
    // With no units left, the building-folders status replaces the found-file line set above.
    if (unitsLeft == 0 && unitCount > 0) SetStatus(QString::fromUtf8(texts::BUILDING_FOLDERS));
    percent_->setText(QString::asprintf("%.2f%%", f * 100.0));
    // The elapsed figure is the tick count, which is seconds at the default one-second interval.
    elapsed_->setText(QString::asprintf(texts::ELAPSED_FORMAT, tick_));
}

void DlgScanProgress::SetStatus(const QString& text) {
    // A non-empty reason from the worker overrides whatever text the caller passes, on every call.
    const std::string reason = incomplete_ ? incomplete_->Get() : std::string();
    if (reason.empty()) {
        status_->setText(text);
        return;
    }
    status_->setText(QString::fromStdString(reason));
    if (!wrapsStatus_) {
        // The reason may be longer than the line: the line wraps and the dialog grows to hold it, once.
        wrapsStatus_ = true;
        status_->setWordWrap(true);
        // The height is recomputed for the current width so that the wrapped lines fit; the width
        // stays as it was.
        setFixedSize(width(), layout()->totalHeightForWidth(width()));
    }
}

void DlgScanProgress::ShowPauseImages(bool paused) {
    // Each time the state flips, the images are drawn anew at the button's current size and the
    // screen's pixel ratio.
    QSize size = pause_->size();
    qreal dpr = devicePixelRatioF();
    Art art = paused ? Art::RESUME : Art::PAUSE;
    pause_->SetImages(ArtPixmap(art, ArtState::NORMAL, size, dpr), ArtPixmap(art, ArtState::HOT, size, dpr),
                      ArtPixmap(art, ArtState::DISABLED, size, dpr));
    pause_->setText(paused ? QStringLiteral("Resume") : QStringLiteral("TimeOut"));
}

void DlgScanProgress::OnOK() {
    if (finished_) return;
    if (!paused_) {
        // The worker waits at its next check; it holds no lock of ours while it waits.
        ctx_.Pause();
        paused_ = true;
    } else {
        ctx_.Resume();
        paused_ = false;
    }
    ShowPauseImages(paused_);
}

void DlgScanProgress::OnCancel() {
    if (finished_) return;
    // Resume first, so that a paused worker can see the stop.
    ctx_.Resume();
    if (paused_) {
        paused_ = false;
        ShowPauseImages(false);
    }
    ctx_.RequestScanStop();
    // With a worker, the dialog stays open until Tick sees that it has ended; without one there is
    // nothing to wait for, so the dialog closes at once as Rejected.
    if (!worker_ || !worker_->Exists()) Finish(QDialog::Rejected);
}

void DlgScanProgress::Finish(int result) {
    if (worker_ && worker_->Exists()) worker_->Join();  // it has ended: the join returns at once
    ctx_.g_scanPhase = PHASE_IDLE;
    timer_.stop();
    // Set before QDialog::done, so that done, reject and closeEvent let later requests through
    // instead of turning them into stops.
    finished_ = true;
    QDialog::done(result);
}

void DlgScanProgress::done(int result) {
    // Nothing closes the dialog while its worker runs: a request to close is a request to stop.
    if (!finished_) {
        OnCancel();
        return;
    }
    QDialog::done(result);
}

void DlgScanProgress::reject() {
    OnCancel();
}

void DlgScanProgress::closeEvent(QCloseEvent* event) {
    if (finished_) return QDialog::closeEvent(event);
    OnCancel();
    event->ignore();
}

void DlgScanProgress::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape are taken here, ahead of QDialog's default-button and reject handling, so
    // that they pause or stop the scan.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        OnOK();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        OnCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}
