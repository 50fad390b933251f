/*
 * Runs the modal window of the partition search. The constructor lays out the bar, counters, note,
 * Stop button and list in dialog units, and a timer calls Tick. Tick polls the shared scan
 * context, copies newly found partitions from the feed into the list and the addRow callback, and
 * moves the bar. Stop, Escape, the close box, reject, done and Enter on a chosen row all lead to
 * OnCancel, which only asks the worker to stop. The window closes only through Finish, which joins
 * the worker first; Finish is reached from Tick once the scan state has left running and the
 * worker has ended, or from OnCancel when there is no worker.
 */
#include "app/scan_partition.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTreeWidget>

#include "app/colors.h"
#include "app/dialog_look.h"
#include "app/dialog_units.h"
#include "app/widgets/artwork.h"
#include "app/widgets/drive_list_view.h"
#include "app/widgets/my_bitmap_button.h"

ScanPartition::ScanPartition(ScanContext& ctx, WorkerThread* worker, FoundPartitionFeed& found,
                             std::function<void(const DriveRow&)> addRow, QWidget* parent, int tickMs)
    : QDialog(parent), ctx_(ctx), worker_(worker), feed_(found), addRow_(std::move(addRow)) {
    PrepareDialog(this, QStringLiteral("Find lost or deleted partitions"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Template 165: 349 x 188 dialog units of a 10-point font.
    QFont f = DialogFont();
    f.setPixelSize(13);
    setFont(f);
    DialogUnits du(f);
    // The template's controls touch its edges; a margin of MARGIN units goes round them.
    constexpr int MARGIN = 5;
    setFixedSize(du.Size(349 + 2 * MARGIN, 188 + 2 * MARGIN));
    auto at = [&](int x, int y, int w, int h) { return du.Rect(x + MARGIN, y + MARGIN, w, h); };

    bar_ = new QProgressBar(this);
    QRect barSlot = at(2, 54, 342, 22);
    // The bar is 18 pixels high, centred in its slot's height and as wide as the slot.
    bar_->setGeometry(barSlot.left(), barSlot.center().y() - 9, barSlot.width(), 18);
    // Twenty steps; Tick maps the share of units done onto them.
    bar_->setRange(0, 20);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    QPalette bp = bar_->palette();
    bp.setColor(QPalette::Highlight, QColor(38, 150, 70));
    bar_->setPalette(bp);
    found_ = new QLabel(this);
    found_->setGeometry(at(7, 7, 144, 14));
    found_->setAlignment(Qt::AlignCenter);
    SetLabelColor(found_);
    percent_ = new QLabel(this);
    percent_->setGeometry(at(161, 7, 35, 14));
    SetLabelColor(percent_);
    auto* note = new QLabel(
        QStringLiteral("Scanning the Disk,if you think the partitions have been found,you may click the Stop Button"),
        this);
    note->setGeometry(at(2, 29, 342, 23));
    note->setWordWrap(true);
    SetLabelColor(note);
    QRect stopRect = at(287, 6, 50, 20);
    stop_ = MakePillButton(this, Art::STOP, QStringLiteral("Stop"), 96, 36);
    // The pill button keeps its own size and is aligned to its slot's right edge.
    stop_->move(stopRect.right() - stop_->width(), stopRect.top());
    connect(stop_, &QAbstractButton::clicked, this, &ScanPartition::OnCancel);

    list_ = new DriveListView(this);
    list_->setGeometry(at(0, 76, 344, 112));
    connect(list_, &DriveListView::entered, this, [this] {
        const QList<QTreeWidgetItem*> chosen = list_->selectedItems();
        if (chosen.isEmpty() || finished_) return;  // Enter without a chosen partition does nothing
        // Rows are appended in the order the feed gives them, so the top-level index is the order
        // found.
        chosen_ = list_->indexOfTopLevelItem(chosen.front());
        OnCancel();
    });
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("File Name"), QStringLiteral("Size"), QStringLiteral("Describle")});
    list_->setIconSize(QSize(32, 32));
    QPalette lp = list_->palette();
    lp.setColor(QPalette::Base, PAGE_BACK_COLOR);
    lp.setColor(QPalette::Text, LABEL_TEXT_COLOR);
    list_->setPalette(lp);
    // The list is not shown yet, so its width is taken from its place, less its frame.
    int w = list_->width() - 2 * list_->frameWidth();
    // One fifth each for name and size, three fifths for the description: a 500-pixel width gives
    // 100, 100 and 300.
    list_->setColumnWidth(0, w / 5);
    list_->setColumnWidth(1, w / 5);
    list_->setColumnWidth(2, 3 * w / 5);

    list_->setFocus();

    timer_.setInterval(tickMs);
    connect(&timer_, &QTimer::timeout, this, &ScanPartition::Tick);
    // With 0 the interval is set but the timer never starts, so Tick runs only when called
    // directly.
    if (tickMs > 0) timer_.start();
}

QTreeWidget* ScanPartition::List() const {
    return list_;
}

void ScanPartition::TakeFoundRows() {
    // From(taken_) yields the rows after those already taken; taken_ grows once per row, so each
    // row is added to the list and to addRow_ exactly once.
    for (const DriveRow& row : feed_.From(taken_)) {
        ++taken_;
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::fromStdString(row.label));
        item->setText(1, QString::fromStdString(row.sizeText).trimmed());
        item->setText(2, QString::fromStdString(row.describe));
        item->setIcon(0, DriveIcon());
        for (int c = 0; c < 3; ++c) item->setBackground(c, DIALOG_BACK_COLOR);
        if (addRow_) addRow_(row);
    }
}

void ScanPartition::Tick() {
    if (finished_) return;
    int lower = bar_->minimum(), upper = bar_->maximum(), pos = bar_->value();
    found_->setText(QString::asprintf(" %d Partitions have been found!", int(uint32_t(ctx_.g_foundCount.load()))));
    TakeFoundRows();
    if (ctx_.g_scanState.load() != WORKER_RUNNING) {
        // The scan has left running but its thread has not finished: a later tick closes the
        // dialog rather than closing over a live worker.
        if (worker_ && worker_->Exists() && !worker_->Ended()) return;
        TakeFoundRows();  // what the worker added in its last moments
        ctx_.g_scanState = WORKER_IDLE;
        ctx_.g_unitCount = 0;
        ctx_.g_foundCount = 0;
        ctx_.g_unitsLeft = 0;
        Finish(QDialog::Accepted);
        return;
    }
    uint64_t unitCount = ctx_.g_unitCount.load(), unitsLeft = ctx_.g_unitsLeft.load();
    // Nothing moves until at least one unit is done and the counters agree; 1000 units with 250
    // left gives f = 0.75 and a target of 15 of 20 steps, shown as 75.00%.
    if (upper == 0 || upper < pos || unitCount == 0 || unitsLeft > unitCount || unitCount - unitsLeft == 0) return;
    double f = double(unitCount - unitsLeft) / double(unitCount);
    int target = int(double(upper - lower) * f);
    // The bar only moves forward and never past its range.
    if (target > pos) bar_->setValue(qMin(target, upper - lower));
    percent_->setText(QString::asprintf("%.2f%%", f * 100.0));
}

void ScanPartition::OnCancel() {
    if (finished_) return;
    // The dialog stays open here; Tick closes it once the worker has ended. Without a worker there
    // is nothing to wait for, so the counters are cleared and it closes at once as rejected.
    ctx_.Resume();
    ctx_.RequestScanStop();
    if (!worker_ || !worker_->Exists()) {
        ctx_.g_scanState = WORKER_IDLE;
        ctx_.g_unitCount = 0;
        ctx_.g_foundCount = 0;
        ctx_.g_unitsLeft = 0;
        Finish(QDialog::Rejected);
    }
}

void ScanPartition::Finish(int result) {
    if (worker_ && worker_->Exists()) worker_->Join();
    timer_.stop();
    // finished_ is set before closing so that done(), closeEvent and OnCancel let the close
    // through instead of turning it into another stop request.
    finished_ = true;
    QDialog::done(result);
}

void ScanPartition::done(int result) {
    // Until Finish has run, any request to close becomes a stop request.
    if (!finished_) {
        OnCancel();
        return;
    }
    QDialog::done(result);
}

void ScanPartition::reject() {
    OnCancel();
}

void ScanPartition::closeEvent(QCloseEvent* event) {
    if (finished_) return QDialog::closeEvent(event);
    OnCancel();
    // Ignoring the event keeps the window open until the search has ended.
    event->ignore();
}

void ScanPartition::keyPressEvent(QKeyEvent* event) {
    // Enter does nothing but in the list, which takes it itself.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
    if (event->key() == Qt::Key_Escape) return OnCancel();
    QDialog::keyPressEvent(event);
}
