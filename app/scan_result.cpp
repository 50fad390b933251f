/*
 * Builds the results page: a folder tree over ResultsTreeModel, a sortable file list over
 * FileListModel, a preview pane, an optional line saying why a scan is incomplete, and two
 * splitter bars. Layout places all of them from two split fractions, so they follow resizes. The
 * current tree item decides which folder the list shows; a click in the list previews a file, and
 * a double click opens a folder through the tree. Around a worker that fills the shared store,
 * BeginWorker clears the views and freezes the tree, then FillFileList thaws it and shows the root
 * again. Search results can replace the list, and leaving them is confirmed first.
 */
#include "app/scan_result.h"

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>

#include "app/colors.h"
#include "app/dialog_units.h"
#include "app/file_list_model.h"
#include "app/preview_page.h"
#include "app/results_tree_model.h"
#include "app/widgets/splitter_control.h"

namespace {

// The page's first layout, in the units of its 410 x 291 template: the tree's right edge at 100 and the list's
// bottom edge at 162.
constexpr double FIRST_SPLIT_X = 100.0 / 410.0;
constexpr double FIRST_SPLIT_Y = 162.0 / 291.0;
constexpr int BAR_LIMIT = 10;   // a bar stays this far from the page's edges
constexpr int LINE_MARGIN = 4;  // around the incomplete-scan line

const char* GIVE_UP_SEARCH = "Are you sure to give up the search results?";

// Tells the page when a mouse release toggled a row's check box, so that the click that follows is not taken
// for a click on the row.
class CheckClickDelegate : public QStyledItemDelegate {
  public:
    CheckClickDelegate(QObject* parent, std::function<void(bool)> onCheckClick)
        : QStyledItemDelegate(parent), onCheckClick_(std::move(onCheckClick)) {}

  protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        // A press clears the flag, so a flag left by an earlier release cannot swallow this click.
        if (event->type() == QEvent::MouseButtonPress) onCheckClick_(false);
        bool handled = QStyledItemDelegate::editorEvent(event, model, option, index);
        // The base delegate handles a release only when it toggled the check box; the flag is then
        // read and cleared by the click and double-click handlers.
        if (handled && event->type() == QEvent::MouseButtonRelease) onCheckClick_(true);
        return handled;
    }

  private:
    std::function<void(bool)> onCheckClick_;
};

void SetTextColors(QWidget* w) {
    QPalette p = w->palette();
    // Both roles are set because views paint their items with Text and labels paint with
    // WindowText.
    p.setColor(QPalette::Text, LABEL_TEXT_COLOR);
    p.setColor(QPalette::WindowText, LABEL_TEXT_COLOR);
    w->setPalette(p);
}

}  // namespace

std::string ResultsRootLabel(const ScanContext& ctx) {
    // Import mode wins over every other label.
    if (ctx.g_importMode) return "Import Results:";
    char buf[32];
    const uint8_t index = ctx.g_deviceIndex;
    // Indexes 1 to 26 map to a letter by adding 64: index 3 gives 'C', so "Drive C:".
    if (index >= 1 && index <= 26) {
        std::snprintf(buf, sizeof buf, "Drive %c:", char(index + 64));
        return buf;
    }
    if (index >= 27 && index <= 54) {
        // Indexes 27 to 54 count partitions from 0: index 28 gives "Partition 1:".
        std::snprintf(buf, sizeof buf, "Partition %d:", index - 27);
        return buf;
    }
    // Any other index is labelled by the scan's submode.
    switch (ctx.g_scanSubmode) {
        case SUBMODE_RECOVER_PARTITION:
            return "Recover Partition";
        case SUBMODE_FULL_SCAN:
            return "Advance Deep Scan Drive";
        case SUBMODE_UNDELETE:
            return "Undelete Drive";
        default:
            return "Partition";
    }
}

ScanResult::ScanResult(ScanContext& ctx, ResultsStore& store, UiPort& prompts, QWidget* parent)
    : QWidget(parent), ctx_(ctx), store_(store), prompts_(prompts), splitX_(FIRST_SPLIT_X), splitY_(FIRST_SPLIT_Y) {
    setFont(DialogFont());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, PAGE_BACK_COLOR);
    setPalette(pal);

    // The root node is created or found in the store under this label before either model reads
    // it.
    root_ = EnsureResultsRoot(store_, ResultsRootLabel(ctx_));
    treeModel_ = new ResultsTreeModel(store_, this);
    listModel_ = new FileListModel(store_, treeModel_, this);

    tree_ = new QTreeView(this);
    tree_->setHeaderHidden(true);
    tree_->setModel(treeModel_);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setUniformRowHeights(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Deep names scroll sideways rather than being cut short.
    tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tree_->header()->setStretchLastSection(false);
    SetTextColors(tree_);

    list_ = new QTreeView(this);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setModel(listModel_);
    // The delegate's flag lets OnListClicked tell a check-box toggle from a click on the row.
    list_->setItemDelegate(new CheckClickDelegate(list_, [this](bool on) { checkClick_ = on; }));
    list_->header()->setSectionsClickable(true);
    list_->header()->setSortIndicatorShown(true);
    list_->header()->setStretchLastSection(false);
    // No column is sorted until the user clicks a heading.
    list_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    list_->setSortingEnabled(true);
    SetTextColors(list_);

    preview_ = new QFrame(this);
    preview_->setFrameShape(QFrame::StyledPanel);
    preview_->setAutoFillBackground(true);
    QPalette pp = preview_->palette();
    pp.setColor(QPalette::Window, Qt::white);
    preview_->setPalette(pp);
    auto* previewBox = new QVBoxLayout(preview_);
    previewBox->setContentsMargins(0, 0, 0, 0);
    previewPage_ = new PreView(ctx_, store_, prompts_, preview_);
    previewBox->addWidget(previewPage_);
    // Previews go through this signal, so PreviewFile only records the file and emits.
    connect(this, &ScanResult::previewRequested, previewPage_, &PreView::PreviewFile);

    incomplete_ = new QLabel(this);
    incomplete_->setTextFormat(Qt::PlainText);
    incomplete_->setWordWrap(true);
    incomplete_->setContentsMargins(LINE_MARGIN, LINE_MARGIN, LINE_MARGIN, LINE_MARGIN);
    SetTextColors(incomplete_);
    QFont bold = incomplete_->font();
    bold.setBold(true);
    incomplete_->setFont(bold);
    incomplete_->hide();

    // These rectangles are first places only; Layout sets the bars' real geometry and drag ranges.
    vertBar_ = new CSplitterControl(this, QRect(100, 0, CSplitterControl::THICKNESS, 100));
    horzBar_ = new CSplitterControl(this, QRect(105, 162, 100, CSplitterControl::THICKNESS));
    connect(vertBar_, &CSplitterControl::moved, this, &ScanResult::OnVertSplitterMoved);
    connect(horzBar_, &CSplitterControl::moved, this, &ScanResult::OnHorzSplitterMoved);

    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { OnTreeCurrentChanged(current); });
    connect(list_, &QAbstractItemView::clicked, this, &ScanResult::OnListClicked);
    connect(list_, &QAbstractItemView::doubleClicked, this, &ScanResult::OnListDoubleClicked);

    QModelIndex rootIndex = treeModel_->IndexOf(root_);
    // Setting the current index fires currentChanged, and OnTreeCurrentChanged fills the list with
    // the root folder.
    tree_->setCurrentIndex(rootIndex);
    resize(820, 480);
}

ScanResult::~ScanResult() = default;

void ScanResult::BeginWorker() {
    // The preview, the remembered files and the list are let go before the tree is frozen, so no
    // view keeps reading a store the worker is about to change.
    SetIncompleteReason({});
    previewPage_->Reset();
    lastClicked_.reset();
    previewed_.reset();
    listModel_->Clear();
    treeModel_->Freeze();
}

void ScanResult::FillFileList() {
    treeModel_->Thaw();
    // If the root has been removed, the first top-level node takes its place.
    root_ = store_.Valid(root_) ? root_ : store_.ChildAt(0, 0);
    QModelIndex rootIndex = treeModel_->IndexOf(root_);
    tree_->expand(rootIndex);
    // Selecting the root fills the list (the tree's current item was reset with the model).
    tree_->setCurrentIndex(rootIndex);
    // Whatever the selection handler did, for instance keeping search results after No, the list
    // ends on the root folder.
    if (listModel_->ShownFolder() != root_ || listModel_->ShowsSearchResults()) FillFileList(root_);
}

void ScanResult::FillFileList(uint32_t node) {
    listModel_->ShowFolder(node);
}

void ScanResult::ClearFileList() {
    listModel_->Clear();
}

void ScanResult::ResetResults() {
    BeginWorker();  // the views let go of the store while it is emptied
    // Only a root still in the store is emptied: its subtree and its own item are deleted, and its
    // check is cleared.
    if (store_.Valid(root_)) {
        DeleteResultSubtree(ctx_, root_, store_);
        DeleteResultItem(ctx_, root_, store_, false);
        store_.SetChecked(root_, false);
    }
    // Thawing resets the tree over the emptied store.
    treeModel_->Thaw();
}

void ScanResult::SetIncompleteReason(const std::string& reason) {
    incomplete_->setText(QString::fromStdString(reason));
    // Layout runs at once because the line, when shown, takes height from the top of the page.
    incomplete_->setVisible(!reason.empty());
    Layout();
}

CheckedTotals ScanResult::GetCheckedTotals() const {
    // Search results, when shown, are what gets counted; a frozen tree gives zero totals because
    // the store may be changing under a worker.
    if (listModel_->ShowsSearchResults()) return listModel_->CheckedSearchTotals();
    if (treeModel_->Frozen()) return {};
    return SumCheckedInTree(store_);
}

bool ScanResult::ShowsSearchResults() const {
    return listModel_->ShowsSearchResults();
}

void ScanResult::ShowSearchResults(const std::vector<FileRef>& files) {
    listModel_->ShowSearchResults(files);
}

std::vector<FileRef> ScanResult::CheckedSearchRows() const {
    return listModel_->CheckedSearchRows();
}

void ScanResult::PreviewFile(FileRef file) {
    previewed_ = file;
    emit previewRequested(file);
}

void ScanResult::OnListClicked(const QModelIndex& index) {
    if (checkClick_) {
        // The click toggled the row's check box: the model has done what the check means; no preview.
        checkClick_ = false;
        return;
    }
    // A row without a record is ignored and leaves the last clicked file as it was.
    const std::optional<FileRecord> record = listModel_->RecordOf(index.row());
    if (!record) return;
    // Folder rows and anything that is not a file forget the last clicked file.
    if (listModel_->IsFolderRow(index.row()) || record->kind != KIND_FILE) {
        lastClicked_.reset();
        return;
    }
    FileRef file = listModel_->FileOf(index.row());
    lastClicked_ = file;
    // A zero-size file is remembered but not previewed.
    if (record->size != 0) PreviewFile(file);
}

void ScanResult::OnListDoubleClicked(const QModelIndex& index) {
    if (checkClick_) {
        checkClick_ = false;
        return;
    }
    // FolderOf gives 0 for rows that are not folders, so a double click on a file does nothing
    // here.
    uint32_t folder = listModel_->FolderOf(index.row());
    if (!folder) return;
    // Selecting the folder's item in the tree lists it.
    QModelIndex item = treeModel_->IndexOf(folder);
    // The parent is expanded so the item can be shown; the change of current item then fills the
    // list through OnTreeCurrentChanged.
    tree_->expand(item.parent());
    tree_->setCurrentIndex(item);
    tree_->scrollTo(item);
}

void ScanResult::OnTreeCurrentChanged(const QModelIndex& current) {
    uint32_t node = treeModel_->NodeOf(current);
    // askingSearch_ stops a change of current item made while the question is open from asking
    // again.
    if (!node || askingSearch_) return;
    if (listModel_->ShowsSearchResults()) {
        askingSearch_ = true;
        bool giveUp = prompts_.AskYesNo(GIVE_UP_SEARCH);
        askingSearch_ = false;
        // No keeps the search in the list; the tree's selection has moved all the same.
        if (!giveUp) return;
    }
    FillFileList(node);
}

void ScanResult::Layout() {
    const int w = width(), h = height();
    // A page not yet sized has nothing to place.
    if (w <= 0 || h <= 0) return;
    const int bar = CSplitterControl::THICKNESS;
    // The incomplete-scan line, when shown, takes the top of the page; the tree, the list and the preview share
    // the rest as before.
    int top = 0;
    if (!incomplete_->isHidden()) {
        top = incomplete_->heightForWidth(w);
        incomplete_->setGeometry(0, 0, w, top);
    }
    // Each bar is held at least BAR_LIMIT from the edges, and the upper bound never drops below
    // the lower one, so a very narrow page puts the bar at BAR_LIMIT. At 820 by 480 without the
    // line, the first fractions give x of about 200 and y of 267.
    int x = qBound(BAR_LIMIT, int(splitX_ * w), qMax(BAR_LIMIT, w - BAR_LIMIT - bar));
    int y = qBound(top + BAR_LIMIT, top + int(splitY_ * (h - top)), qMax(top + BAR_LIMIT, h - BAR_LIMIT - bar));
    tree_->setGeometry(0, top, x, h - top);
    vertBar_->setGeometry(x, top, bar, h - top);
    // The list, the horizontal bar and the preview share the column right of the vertical bar,
    // stacked top to bottom.
    const int right = x + bar, rw = qMax(0, w - right);
    list_->setGeometry(right, top, rw, y - top);
    horzBar_->setGeometry(right, y, rw, bar);
    preview_->setGeometry(right, y + bar, rw, qMax(0, h - y - bar));
    // The drag ranges follow the page, so a bar cannot be dragged into the margins.
    vertBar_->SetRange(BAR_LIMIT, w - BAR_LIMIT);
    horzBar_->SetRange(top + BAR_LIMIT, h - BAR_LIMIT);
}

void ScanResult::SetColumnWidths() {
    // An eighth of the list's width for each of the four columns after the name, but never less than a long
    // date or size needs; the name takes the rest (half the width when the others fit in their eighths). Set
    // once, when the page is first shown.
    const int w = list_->viewport()->width() - list_->verticalScrollBar()->sizeHint().width();
    if (w <= 0) return;
    const QFontMetrics fm(list_->font());
    const int pad = 2 * fm.horizontalAdvance(QLatin1Char('M'));
    const int timeMin = fm.horizontalAdvance(QStringLiteral("2000-12-31 23:59:59")) + pad;
    const int sizeMin = fm.horizontalAdvance(QStringLiteral("    999.99 MB")) + pad;
    int others = 0;
    for (int c = FileListModel::COL_MODIFY_TIME; c < FileListModel::COLUMN_COUNT; ++c) {
        int width = qMax(w / 8, c == FileListModel::COL_SIZE ? sizeMin : timeMin);
        list_->setColumnWidth(c, width);
        others += width;
    }
    // The name column never gets less than a third of the width, even when the other columns take
    // more than their eighths; with w = 800 and four columns of 100, the name gets 400.
    list_->setColumnWidth(FileListModel::COL_NAME, qMax(w / 3, w - others));
    columnsSet_ = true;
}

void ScanResult::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Layout();
    // The viewport width means something only once the page is visible; until then showEvent sets
    // the columns.
    if (!columnsSet_ && isVisible()) SetColumnWidths();
}

void ScanResult::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Layout();
    if (!columnsSet_) SetColumnWidths();
}

void ScanResult::OnVertSplitterMoved(int delta) {
    // A drag of delta pixels moves the split by that share of the width: 41 pixels on an 820-wide
    // page adds 0.05.
    if (width() > 0) splitX_ += double(delta) / width();
    Layout();
}

void ScanResult::OnHorzSplitterMoved(int delta) {
    // The vertical split is a fraction of the height below the incomplete-scan line, the same way
    // Layout applies it.
    const int top = incomplete_->isHidden() ? 0 : incomplete_->height();
    if (height() > top) splitY_ += double(delta) / (height() - top);
    Layout();
}
