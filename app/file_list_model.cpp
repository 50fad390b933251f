#include "app/file_list_model.h"

#include <QApplication>
#include <QStyle>
#include <algorithm>
#include <numeric>
#include <string_view>

#include "app/colors.h"
#include "app/file_icon_cache.h"
#include "app/results_tree_model.h"
#include "engine/conversions.h"

QString PackedTimeText(const PackedTime& t) {
    // The year is shown as the unsigned 32-bit value of year + 1900, so an unreadable date cannot overflow.
    const uint32_t year = uint32_t(t.year) + 1900u;
    return QString::asprintf("%u-%u-%u %u:%u:%u", year, unsigned(t.month), unsigned(t.day), unsigned(t.hour),
                             unsigned(t.minute), unsigned(t.second));
}

FileListModel::FileListModel(ResultsStore& store, ResultsTreeModel* tree, QObject* parent)
    : QAbstractTableModel(parent), store_(store), tree_(tree) {
    folderIcon_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    fileIcon_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    if (tree_) connect(tree_, &ResultsTreeModel::checksChanged, this, [this] { OnTreeChecks(); });
}

bool FileListModel::ShowFolder(uint32_t node) {
    const FileRecord* record = store_.Record(node);
    if (!record || record->kind == KIND_FILE || record->kind == KIND_FS_VOLUME || record->kind == KIND_RAW_VOLUME)
        return false;
    beginResetModel();
    rows_.clear();
    shownFolder_ = node;
    search_ = false;
    const uint32_t children = store_.ChildCount(node);
    const uint32_t files = store_.FileCount(node);
    rows_.reserve(size_t(children) + files);
    for (uint32_t i = 0; i < children; ++i) rows_.push_back(Row{store_.ChildAt(node, i), 0, ROW_FOLDER});
    // Every entry keeps its place in the list (its check bit is its position); only files get a row.
    for (uint32_t e = 0; e < files; ++e)
        if (store_.FileWithoutName(node, e).kind == KIND_FILE) rows_.push_back(Row{node, files - 1 - e, 0});
    // A sort the user chose stays in force: the header shows it, so the rows follow it.
    if (sortColumn_ >= 0) SortRows(sortColumn_, sortOrder_);
    endResetModel();
    return true;
}

void FileListModel::ShowSearchResults(const std::vector<FileRef>& files) {
    beginResetModel();
    rows_.clear();
    shownFolder_ = 0;
    search_ = true;
    rows_.reserve(files.size());
    for (const FileRef& f : files)
        if (store_.EntryOf(f) != UINT32_MAX) rows_.push_back(Row{f.node, f.slot, 0});
    if (sortColumn_ >= 0) SortRows(sortColumn_, sortOrder_);
    endResetModel();
}

void FileListModel::Clear() {
    beginResetModel();
    rows_.clear();
    std::vector<Row>().swap(rows_);
    shownFolder_ = 0;
    search_ = false;
    endResetModel();
}

const FileListModel::Row* FileListModel::RowAt(int row) const {
    return row >= 0 && size_t(row) < rows_.size() ? &rows_[size_t(row)] : nullptr;
}

bool FileListModel::IsFolderRow(int row) const {
    const Row* r = RowAt(row);
    return r && (r->flags & ROW_FOLDER);
}

uint32_t FileListModel::FolderOf(int row) const {
    const Row* r = RowAt(row);
    return r && (r->flags & ROW_FOLDER) ? r->node : 0;
}

FileRef FileListModel::FileOf(int row) const {
    const Row* r = RowAt(row);
    return r && !(r->flags & ROW_FOLDER) ? FileRef{r->node, r->slot} : FileRef{};
}

std::optional<FileRecord> FileListModel::RecordOf(int row) const {
    const Row* r = RowAt(row);
    if (!r) return std::nullopt;
    if (r->flags & ROW_FOLDER) {
        const FileRecord* folder = store_.Record(r->node);
        return folder ? std::optional<FileRecord>(*folder) : std::nullopt;
    }
    const ListedFile file = store_.File(FileRef{r->node, r->slot});
    return file ? std::optional<FileRecord>(*file) : std::nullopt;
}

int FileListModel::RowOfFile(FileRef file) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (!(rows_[i].flags & ROW_FOLDER) && rows_[i].node == file.node && rows_[i].slot == file.slot) return int(i);
    return -1;
}

std::vector<FileRef> FileListModel::CheckedSearchRows() const {
    std::vector<FileRef> out;
    if (!search_) return out;
    for (const Row& r : rows_)
        if (r.flags & ROW_CHECKED) out.push_back(FileRef{r.node, r.slot});
    return out;
}

CheckedTotals FileListModel::CheckedSearchTotals() const {
    std::vector<FileRef> rows = CheckedSearchRows();
    return SumCheckedRows(store_, rows);
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A list longer than int cannot be shown whole; a folder holds at most 2^30 files.
    return parent.isValid() ? 0 : int(std::min<size_t>(rows_.size(), size_t(INT32_MAX)));
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
        case COL_NAME:
            return QStringLiteral("File Name");
        case COL_MODIFY_TIME:
            return QStringLiteral("Last Modify Time");
        case COL_SIZE:
            return QStringLiteral("File Size");
        case COL_CREATE_TIME:
            return QStringLiteral("Create Time");
        case COL_ACCESS_TIME:
            return QStringLiteral("Last Access Time");
        default:
            return {};
    }
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.model() != this) return {};
    const Row* r = RowAt(index.row());
    if (!r) return {};
    const bool folder = r->flags & ROW_FOLDER;
    // A folder's record is read where it lies. A file's is read field by field as each role needs it: painting asks
    // a cell for several roles, each a call of its own, so no call copies a record out of the store whole.
    const FileRecord* folderRecord = folder ? store_.Record(r->node) : nullptr;
    const uint32_t entry = folder ? 0 : store_.EntryOf(FileRef{r->node, r->slot});  // the file's position, found once
    if (folder ? !folderRecord : entry == UINT32_MAX) return {};
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole: {
            if (column == COL_NAME) {
                const std::string_view name =
                    folder ? std::string_view(folderRecord->name) : store_.FileName(r->node, entry);
                return QString::fromUtf8(name.data(), qsizetype(name.size()));
            }
            if (folder) return {};  // a folder's row shows its name only
            const FileRecord fields = store_.FileWithoutName(r->node, entry);
            switch (column) {
                case COL_MODIFY_TIME:
                    return PackedTimeText(fields.modifyTime);
                case COL_SIZE:
                    return QString::fromStdString(FormatSizeText(fields.size));
                case COL_CREATE_TIME:
                    return PackedTimeText(fields.createTime);
                case COL_ACCESS_TIME:
                    return PackedTimeText(fields.accessTime);
                default:
                    return {};
            }
        }
        case Qt::DecorationRole:
            if (column != COL_NAME) return {};
            return folder ? folderIcon_ : FileIconForName(store_.FileName(r->node, entry));
        case Qt::ForegroundRole:
            return LABEL_TEXT_COLOR;
        case Qt::TextAlignmentRole:
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::CheckStateRole: {
            if (column != COL_NAME) return {};
            if (folder) {
                CheckLevel level = tree_ ? tree_->LevelOf(r->node) : SubtreeCheckLevel(store_, r->node);
                return level == CheckLevel::FULL      ? Qt::Checked
                       : level == CheckLevel::PARTIAL ? Qt::PartiallyChecked
                                                      : Qt::Unchecked;
            }
            if (search_) return (r->flags & ROW_CHECKED) ? Qt::Checked : Qt::Unchecked;
            return store_.CheckBit(r->node, entry) ? Qt::Checked : Qt::Unchecked;
        }
        default:
            return {};
    }
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != COL_NAME) return false;
    if (size_t(index.row()) >= rows_.size()) return false;
    Row& r = rows_[size_t(index.row())];
    const bool checked = value.value<Qt::CheckState>() != Qt::Unchecked;
    if (r.flags & ROW_FOLDER) {
        // The same as a click on the folder in the tree: its subtree, its own files, the folders above.
        if (tree_) {
            tree_->SetNodeCheck(r.node, checked);  // the tree's announcement refreshes these rows
        } else {
            ::SetNodeCheck(store_, r.node, checked);
            OnTreeChecks();
        }
        return true;
    }
    if (search_) {
        r.flags = checked ? uint8_t(r.flags | ROW_CHECKED) : uint8_t(r.flags & ~ROW_CHECKED);
        emit dataChanged(index, index, {Qt::CheckStateRole});
        return true;
    }
    // The bit of the folder this row belongs to, not of whatever the tree has selected now.
    const uint32_t entry = store_.EntryOf(FileRef{r.node, r.slot});
    if (entry == UINT32_MAX) return false;
    SetFileCheck(store_, r.node, entry, checked);
    if (tree_)
        tree_->FileChecksChanged(r.node);
    else
        OnTreeChecks();
    return true;
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || size_t(index.row()) >= rows_.size()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == COL_NAME) f |= Qt::ItemIsUserCheckable;
    return f;
}

void FileListModel::OnTreeChecks() {
    // Any check in the tree may change any row's box (a folder row, or the shown folder itself).
    if (rows_.empty()) return;
    emit dataChanged(index(0, COL_NAME), index(rowCount() - 1, COL_NAME), {Qt::CheckStateRole});
}

namespace {

// Sort keys sit side by side with their row numbers, so that a million-row sort compares memory it has just
// read instead of chasing a pointer to each record.
struct NumberKey {
    uint64_t hi;
    uint64_t lo;
    uint32_t row;
    bool operator<(const NumberKey& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};

// A name's first eight bytes, big-endian (zero-padded), then the whole name: the prefixes order like memcmp,
// so the whole names are compared only when the prefixes are equal.
struct NameKey {
    uint64_t prefix;
    std::string_view name;
    uint32_t row;
    bool operator<(const NameKey& o) const { return prefix != o.prefix ? prefix < o.prefix : name < o.name; }
};

uint64_t NamePrefix(std::string_view name) {
    uint64_t p = 0;
    for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < name.size() ? uint8_t(name[i]) : 0u);
    return p;
}

// The fields of a time in the order ComparePackedTime compares them; the year as an unsigned number.
NumberKey TimeKey(const PackedTime& t, uint32_t row) {
    uint64_t hi = (uint64_t(uint32_t(t.year)) << 32) | (uint64_t(t.month) << 24) | (uint64_t(t.day) << 16) |
                  (uint64_t(t.hour) << 8) | t.minute;
    return NumberKey{hi, t.second, row};
}

// Equal keys are equivalent (each key is a strict weak ordering) and the sort is stable, so ties keep their
// order both ways; descending compares the other way round rather than reversing the ascending result.
template <class Key>
std::vector<uint32_t> StableOrder(std::vector<Key>& keys, Qt::SortOrder order) {
    if (order == Qt::AscendingOrder)
        std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a < b; });
    else
        std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return b < a; });
    std::vector<uint32_t> perm(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) perm[i] = keys[i].row;
    return perm;
}

}  // namespace

std::vector<uint32_t> FileListModel::SortRows(int column, Qt::SortOrder order) {
    const size_t n = rows_.size();
    if (column < 0 || column >= COLUMN_COUNT) {
        std::vector<uint32_t> same(n);
        std::iota(same.begin(), same.end(), 0u);
        return same;
    }
    // The keys of sizes and times need no name: a file's record is read without it, a folder's where it lies.
    const FileRecord none;
    FileRecord fields;
    auto fieldsOf = [&](size_t i) -> const FileRecord& {
        const Row& r = rows_[i];
        if (r.flags & ROW_FOLDER) {
            const FileRecord* folder = store_.Record(r.node);
            return folder ? *folder : none;
        }
        fields = store_.FileWithoutName(FileRef{r.node, r.slot});
        return fields;
    };
    // The name in the store, not a copy: the keys point into it while they are sorted.
    auto nameOf = [&](size_t i) -> std::string_view {
        const Row& r = rows_[i];
        if (!(r.flags & ROW_FOLDER)) return store_.FileName(FileRef{r.node, r.slot});
        const FileRecord* folder = store_.Record(r.node);
        return folder ? std::string_view(folder->name) : std::string_view();
    };
    std::vector<uint32_t> perm;
    if (column == COL_NAME) {
        // Names compare as unsigned bytes (std::string_view compares as memcmp does): UTF-8 sorts by code point.
        std::vector<NameKey> keys(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string_view name = nameOf(i);
            keys[i] = NameKey{NamePrefix(name), name, uint32_t(i)};
        }
        perm = StableOrder(keys, order);
    } else {
        std::vector<NumberKey> keys(n);
        for (size_t i = 0; i < n; ++i) {
            const FileRecord& r = fieldsOf(i);
            switch (column) {
                case COL_SIZE:
                    keys[i] = NumberKey{r.size, 0, uint32_t(i)};
                    break;
                case COL_MODIFY_TIME:
                    keys[i] = TimeKey(r.modifyTime, uint32_t(i));
                    break;
                case COL_CREATE_TIME:
                    keys[i] = TimeKey(r.createTime, uint32_t(i));
                    break;
                default:
                    keys[i] = TimeKey(r.accessTime, uint32_t(i));
                    break;
            }
        }
        perm = StableOrder(keys, order);
    }
    std::vector<Row> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = rows_[perm[i]];
    rows_.swap(sorted);
    return perm;
}

void FileListModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= COLUMN_COUNT) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    sortColumn_ = column;
    sortOrder_ = order;
    const std::vector<uint32_t> perm = SortRows(column, order);
    // Persistent indexes (the view's selection and current row) follow their rows.
    std::vector<uint32_t> newRowOf(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) newRowOf[perm[i]] = uint32_t(i);
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList to;
    to.reserve(persistent.size());
    for (const QModelIndex& i : persistent) {
        size_t old = size_t(i.row());
        to.append(old < newRowOf.size() ? index(int(newRowOf[old]), i.column()) : QModelIndex());
    }
    changePersistentIndexList(persistent, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
