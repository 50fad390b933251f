#include "app/scan_result.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QTreeWidget>
#include <cstdio>

#include "app/colors.h"
#include "app/dialog_units.h"
#include "app/core/result_checks.h"
#include "app/widgets/artwork.h"
#include "engine/conversions.h"

std::string ResultsRootLabel(const ScanContext& ctx) {
    if (ctx.g_importMode) return "Import Results:";
    char buf[32];
    uint8_t index = ctx.g_deviceIndex;
    if (index >= 1 && index <= 26) {
        std::snprintf(buf, sizeof buf, "Drive %c:", char(index + 64));
        return buf;
    }
    if (index >= 27 && index <= 54) {
        std::snprintf(buf, sizeof buf, "Partition %d:", index - 27);
        return buf;
    }
    switch (ctx.g_scanSubmode) {
        case SUBMODE_RECOVER_PARTITION: return "Recover Partition";
        case SUBMODE_FULL_SCAN: return "Advance Deep Scan Drive";
        case SUBMODE_UNDELETE: return "Undelete Drive";
        default: return "Partition";
    }
}

ScanResult::ScanResult(ScanContext& ctx, ResultsStore& store, UiPort&, QWidget* parent)
    : QWidget(parent), ctx_(ctx), store_(store) {
    setFont(DialogFont());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, PAGE_BACK_COLOR);
    setPalette(pal);
    root_ = EnsureResultsRoot(store_, ResultsRootLabel(ctx_));

    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    list_ = new QTreeWidget(this);
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("File Name"), QStringLiteral("Last Modify Time"),
                            QStringLiteral("File Size"), QStringLiteral("Create Time"),
                            QStringLiteral("Last Access Time")});
    for (QTreeWidget* w : {tree_, list_}) {
        QPalette p = w->palette();
        p.setColor(QPalette::Text, LABEL_TEXT_COLOR);
        w->setPalette(p);
    }
    FillFileList();
}

void ScanResult::BeginWorker() {
    tree_->clear();
    list_->clear();
}

void ScanResult::FillFileList() {
    tree_->clear();
    list_->clear();
    // The nodes, breadth first, up to a bound: this frame only shows what the scan found.
    constexpr int MAX_ITEMS = 2000;
    int items = 0;
    std::vector<std::pair<uint32_t, QTreeWidgetItem*>> queue;
    for (uint32_t i = 0, n = store_.ChildCount(0); i < n; ++i) {
        uint32_t node = store_.ChildAt(0, i);
        auto* item = new QTreeWidgetItem(tree_);
        const FileRecord* r = store_.Record(node);
        item->setText(0, QString::fromStdString(r ? r->name : std::string()));
        item->setIcon(0, DriveIcon());
        queue.emplace_back(node, item);
    }
    for (size_t q = 0; q < queue.size() && items < MAX_ITEMS; ++q) {
        auto [node, parentItem] = queue[q];
        for (uint32_t i = 0, n = store_.ChildCount(node); i < n && items < MAX_ITEMS; ++i, ++items) {
            uint32_t child = store_.ChildAt(node, i);
            auto* item = new QTreeWidgetItem(parentItem);
            const FileRecord* r = store_.Record(child);
            item->setText(0, QString::fromStdString(r ? r->name : std::string()));
            queue.emplace_back(child, item);
        }
    }
    if (QTreeWidgetItem* top = tree_->topLevelItem(0)) {
        top->setExpanded(true);
        tree_->setCurrentItem(top);
    }
    // The files of the root, as the list shows a folder's.
    for (uint32_t e = 0, n = store_.FileCount(root_); e < n && e < uint32_t(MAX_ITEMS); ++e) {
        const FileRecord* f = store_.File(root_, e);
        if (!f || f->kind != KIND_FILE) continue;
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::fromStdString(f->name));
        item->setText(2, QString::fromStdString(FormatSizeText(f->size)).trimmed());
    }
}

void ScanResult::ResetResults() {
    lastClicked_.reset();
    list_->clear();
    tree_->clear();
    if (store_.Valid(root_)) {
        DeleteResultSubtree(ctx_, root_, store_);
        DeleteResultItem(ctx_, root_, store_, false);
    }
}

void ScanResult::resizeEvent(QResizeEvent* event) {
    // The tree takes a quarter of the width, the list the rest, with a gap for the splitter bar between them.
    int w = event->size().width(), h = event->size().height();
    int treeW = w / 4;
    tree_->setGeometry(0, 0, treeW, h);
    list_->setGeometry(treeW + 5, 0, w - treeW - 5, h);
    int lw = list_->viewport()->width();
    list_->setColumnWidth(0, lw / 2);
    for (int c = 1; c < 5; ++c) list_->setColumnWidth(c, lw / 8);
    QWidget::resizeEvent(event);
}
