/*
 * Fills and sizes the drive list page. The constructor styles a three-column DriveListView.
 * AppendRow and SetRows add each DriveRow to rows_ and a matching item to the list, and
 * ClearDriveList empties both, so a row's position in the list is its index in rows_; SelectedRows
 * and Row rely on that. A centred note over the viewport shows only while rows_ is empty and the
 * note has text. On each resize the list keeps its share of the page and its three columns are
 * re-split 2:1:2.
 */
#include "app/show_drv_list.h"

#include <QHeaderView>
#include <QLabel>
#include <QResizeEvent>
#include <QTreeWidget>

#include "app/colors.h"
#include "app/dialog_units.h"
#include "app/widgets/artwork.h"
#include "app/widgets/drive_list_view.h"

namespace {
constexpr int PAGE_W = 376, PAGE_H = 201;  // the page's template, dialog units
constexpr int LARGE_ICON = 32;             // rows are as tall as large icons
}  // namespace

ShowDrvList::ShowDrvList(QWidget* parent) : QWidget(parent) {
    QFont pageFont(QStringLiteral("Arial"));
    pageFont.setPixelSize(15);
    setFont(pageFont);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, PAGE_BACK_COLOR);
    setPalette(pal);

    DialogUnits du(DialogFont());
    // The template's dialog units are turned into pixels for the page's starting size, and the
    // list then covers the whole page.
    resize(du.Size(PAGE_W, PAGE_H));
    list_ = new DriveListView(this);
    list_->setGeometry(rect());
    connect(list_, &DriveListView::entered, this, &ShowDrvList::entered);
    list_->setColumnCount(3);
    list_->setHeaderLabels(
        {QStringLiteral("File Name"), QStringLiteral("Partition Size"), QStringLiteral("Partition Describle")});
    list_->setHeaderHidden(true);  // the list never shows its headings
    list_->setRootIsDecorated(false);
    list_->setIconSize(QSize(LARGE_ICON, LARGE_ICON));
    list_->setUniformRowHeights(true);
    list_->setFrameShape(QFrame::StyledPanel);
    QPalette lp = list_->palette();
    lp.setColor(QPalette::Base, PAGE_BACK_COLOR);
    lp.setColor(QPalette::Text, LABEL_TEXT_COLOR);
    lp.setColor(QPalette::Highlight, QColor(0, 50, 100));
    lp.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    // The selection stays visible while the list has no focus.
    lp.setColor(QPalette::Inactive, QPalette::Highlight, QColor(0, 50, 100));
    lp.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(255, 255, 255));
    list_->setPalette(lp);

    // The note is a child of the list's viewport, so it lies over the rows and moves with the
    // list.
    emptyNote_ = new QLabel(list_->viewport());
    emptyNote_->setWordWrap(true);
    emptyNote_->setAlignment(Qt::AlignCenter);
    QPalette np = emptyNote_->palette();
    np.setColor(QPalette::WindowText, LABEL_TEXT_COLOR);
    emptyNote_->setPalette(np);
    emptyNote_->hide();
    // Taken after the resize above, so later resizes scale the list from the template size.
    previousClient_ = rect();
}

QTreeWidget* ShowDrvList::List() const {
    return list_;
}

void ShowDrvList::AddItem(const DriveRow& row) {
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(row.label));
    item->setText(1, QString::fromStdString(row.sizeText).trimmed());
    item->setText(2, QString::fromStdString(row.describe));
    item->setIcon(0, DriveIcon());
    if (!row.note.empty())
        for (int c = 0; c < 3; ++c) item->setToolTip(c, QString::fromStdString(row.note));
    // The text background of the rows, over the list's own background.
    for (int c = 0; c < 3; ++c) item->setBackground(c, DIALOG_BACK_COLOR);
    // Width -1 leaves the width to the view; height 38 gives each row 3 pixels above and below a
    // 32-pixel icon.
    item->setSizeHint(0, QSize(-1, LARGE_ICON + 6));
}

void ShowDrvList::SetRows(const std::vector<DriveRow>& rows) {
    // Replaces every row: rows_ and the items are emptied together before the new rows go in,
    // keeping both in step.
    ClearDriveList();
    for (const DriveRow& row : rows) AppendRow(row);
}

void ShowDrvList::AppendRow(const DriveRow& row) {
    rows_.push_back(row);
    AddItem(row);
    UpdateEmptyNote();
}

void ShowDrvList::ClearDriveList() {
    list_->clear();
    rows_.clear();
    UpdateEmptyNote();
}

void ShowDrvList::SetEmptyText(const QString& text) {
    emptyNote_->setText(text);
    UpdateEmptyNote();
}

void ShowDrvList::UpdateEmptyNote() {
    // Inset 20 pixels on each side of the viewport; it is re-placed on every row change and resize
    // because the viewport's size may have changed.
    emptyNote_->setGeometry(list_->viewport()->rect().adjusted(20, 20, -20, -20));
    // Shown only for an empty list with non-empty text, so an empty text hides it even when there
    // are no rows.
    emptyNote_->setVisible(rows_.empty() && !emptyNote_->text().isEmpty());
}

std::vector<int> ShowDrvList::SelectedRows() const {
    std::vector<int> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (list_->topLevelItem(i)->isSelected()) out.push_back(i);
    return out;
}

void ShowDrvList::SelectRow(int row) {
    list_->clearSelection();
    // An out-of-range row gives no item, so the call then only clears the selection.
    if (QTreeWidgetItem* item = list_->topLevelItem(row)) {
        item->setSelected(true);
        list_->setCurrentItem(item);
    }
}

void ShowDrvList::resizeEvent(QResizeEvent* event) {
    int cx = event->size().width(), cy = event->size().height();
    int ow = previousClient_.width(), oh = previousClient_.height();
    // Skipped while the previous size is empty, since it would be divided by.
    if (ow > 0 && oh > 0) {
        QRect r = list_->geometry();
        // Each edge scales by the page's growth; right and bottom are scaled as exclusive edges
        // (+1, then -1) so a list that filled the page still fills it. For 376 to 752 pixels wide,
        // left 0 stays 0 and right 375 becomes 751.
        list_->setGeometry(QRect(QPoint(r.left() * cx / ow, r.top() * cy / oh),
                                 QPoint((r.right() + 1) * cx / ow - 1, (r.bottom() + 1) * cy / oh - 1)));
    }
    previousClient_ = QRect(0, 0, cx, cy);
    // The columns take 2/5, 1/5 and 2/5 of the list's width, and keep those shares as the page grows.
    int w = list_->width() - 2 * list_->frameWidth();
    list_->setColumnWidth(0, 2 * w / 5);
    list_->setColumnWidth(1, w / 5);
    // The last column takes the rounding remainder so the three add up to w: w = 503 gives 201,
    // 100 and 202.
    list_->setColumnWidth(2, w - 2 * w / 5 - w / 5);
    UpdateEmptyNote();
    QWidget::resizeEvent(event);
}
