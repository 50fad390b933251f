/*
 * Presents the results store to Qt views as a one-column tree. Each index carries the store's node
 * id as its internal id, and node 0 stands for the invisible top. Rows, parents and names are read
 * straight from the store on each call. Check levels are worked out per node on first request and
 * kept in levels_ until the next change or reset. While frozen_ is set, every query answers empty,
 * so views touch nothing; Freeze and Thaw wrap the switch in a model reset so views drop their
 * indexes first.
 */
#include "app/results_tree_model.h"

#include <QApplication>
#include <QStyle>
#include <vector>

#include "app/colors.h"
#include "app/widgets/artwork.h"

ResultsTreeModel::ResultsTreeModel(ResultsStore& store, QObject* parent) : QAbstractItemModel(parent), store_(store) {
    folderIcon_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    driveIcon_ = DriveIcon();
}

void ResultsTreeModel::Freeze() {
    // A second Freeze would reset views that already show nothing, so it returns early; Thaw
    // always resets, since the store may have changed meanwhile.
    if (frozen_) return;
    beginResetModel();
    frozen_ = true;
    levels_.clear();
    endResetModel();
}

void ResultsTreeModel::Thaw() {
    beginResetModel();
    frozen_ = false;
    levels_.clear();
    endResetModel();
}

uint32_t ResultsTreeModel::NodeOf(const QModelIndex& index) const {
    // Zero means no node: invalid indexes, indexes of another model and every index while frozen
    // map to it, and index() uses it as the parent of top-level rows.
    if (frozen_ || !index.isValid() || index.model() != this) return 0;
    return uint32_t(index.internalId());
}

QModelIndex ResultsTreeModel::IndexOf(uint32_t node) const {
    if (frozen_ || !store_.Valid(node)) return {};
    // The row comes from the store, so this index matches the one index() builds under the node's
    // parent.
    return createIndex(int(store_.Row(node)), 0, quintptr(node));
}

QModelIndex ResultsTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (frozen_ || row < 0 || column != 0 || (parent.isValid() && parent.column() != 0)) return {};
    // ChildAt answers 0 for a row past the last child, which becomes an invalid index.
    uint32_t node = store_.ChildAt(NodeOf(parent), uint32_t(row));
    return node ? createIndex(row, column, quintptr(node)) : QModelIndex();
}

QModelIndex ResultsTreeModel::parent(const QModelIndex& child) const {
    uint32_t p = store_.Parent(NodeOf(child));
    return p ? createIndex(int(store_.Row(p)), 0, quintptr(p)) : QModelIndex();
}

int ResultsTreeModel::rowCount(const QModelIndex& parent) const {
    if (frozen_ || (parent.isValid() && parent.column() != 0)) return 0;
    if (parent.isValid() && !NodeOf(parent)) return 0;
    // A child count beyond int cannot be shown; the store's counts are 32-bit and never come near it.
    uint32_t n = store_.ChildCount(NodeOf(parent));
    return n > uint32_t(INT32_MAX) ? INT32_MAX : int(n);
}

int ResultsTreeModel::columnCount(const QModelIndex& parent) const {
    return 1;
}

bool ResultsTreeModel::hasChildren(const QModelIndex& parent) const {
    return rowCount(parent) > 0;
}

CheckLevel ResultsTreeModel::LevelOf(uint32_t node) const {
    auto it = levels_.find(node);
    if (it != levels_.end()) return it->second;
    // Worked out once per node from the store and remembered; AnnounceChecks and the resets clear
    // the map, so a level never outlives a change.
    CheckLevel level = SubtreeCheckLevel(store_, node);
    levels_.emplace(node, level);
    return level;
}

QVariant ResultsTreeModel::data(const QModelIndex& index, int role) const {
    uint32_t node = NodeOf(index);
    const FileRecord* record = store_.Record(node);
    if (!record) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return QString::fromStdString(record->name);
        case Qt::DecorationRole:
            return record->kind == KIND_FOLDER ? folderIcon_ : driveIcon_;
        case Qt::ForegroundRole:
            return LABEL_TEXT_COLOR;
        case Qt::CheckStateRole:
            switch (LevelOf(node)) {
                case CheckLevel::NONE:
                    return Qt::Unchecked;
                case CheckLevel::PARTIAL:
                    return Qt::PartiallyChecked;
                case CheckLevel::FULL:
                    return Qt::Checked;
            }
            return {};
        default:
            return {};
    }
}

bool ResultsTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    uint32_t node = NodeOf(index);
    if (role != Qt::CheckStateRole || !node) return false;
    // A click on a partly checked folder checks all of it, as the view's check box asks.
    SetNodeCheck(node, value.value<Qt::CheckState>() != Qt::Unchecked);
    return true;
}

Qt::ItemFlags ResultsTreeModel::flags(const QModelIndex& index) const {
    // Only items that map to a node can be checked or selected; everything else, including every
    // index while frozen, is inert.
    if (!NodeOf(index)) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

void ResultsTreeModel::SetNodeCheck(uint32_t node, bool checked) {
    if (frozen_ || !store_.Valid(node)) return;
    ::SetNodeCheck(store_, node, checked);
    AnnounceChecks(node, true);
}

void ResultsTreeModel::FileChecksChanged(uint32_t folder) {
    if (frozen_ || !store_.Valid(folder)) return;
    AnnounceChecks(folder, false);
}

void ResultsTreeModel::AnnounceChecks(uint32_t node, bool subtree) {
    // Every cached level may be stale, since a change below a folder can change each folder above
    // it.
    levels_.clear();
    const QList<int> roles{Qt::CheckStateRole};
    // Walks from node up through its parents until the store answers 0, with one dataChanged per
    // item, so each ancestor's check box repaints.
    for (uint32_t n = node; n; n = store_.Parent(n)) {
        QModelIndex i = IndexOf(n);
        emit dataChanged(i, i, roles);
    }
    if (subtree) {
        // Depth-first over the subtree with an explicit stack; each node with children gets one
        // dataChanged covering all its child rows (a folder with 3 children emits rows 0 to 2 at
        // once), then its children are visited.
        std::vector<uint32_t> stack{node};
        while (!stack.empty()) {
            uint32_t n = stack.back();
            stack.pop_back();
            uint32_t count = store_.ChildCount(n);
            if (count == 0) continue;
            QModelIndex parentIndex = IndexOf(n);
            emit dataChanged(index(0, 0, parentIndex), index(int(count - 1), 0, parentIndex), roles);
            for (uint32_t i = 0; i < count; ++i) stack.push_back(store_.ChildAt(n, i));
        }
    }
    emit checksChanged(node, subtree);
}
