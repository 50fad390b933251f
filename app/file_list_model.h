// The file list of the results page: the sub-folders and files of one folder (or the rows of a search), five
// columns, check boxes in the first.
//
// A row keeps only what names it (a folder's node id, or a file's FileRef) and, for a search, its own check; the
// texts are made in data() from the store. A folder of a million files therefore costs twelve bytes a row.
//
// The list remembers the folder it shows: a file row's check is that folder's bit in the store, whatever the tree
// has selected since. A folder row's check is that folder's check in the tree, and setting it does what a click
// on the folder in the tree does. A search's rows are checked on their own (they are not the tree's bits).
//
// Sorting reorders the rows with a stable sort: names byte by byte, sizes as numbers, times field by field with
// a date that could not be read after every real one; equal keys keep their order, and descending is the
// ascending order reversed key for key.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <optional>
#include <vector>

#include "app/core/find_file.h"  // ComparePackedTime
#include "app/core/result_checks.h"
#include "engine/results/results_store.h"

class ResultsTreeModel;

class FileListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { COL_NAME, COL_MODIFY_TIME, COL_SIZE, COL_CREATE_TIME, COL_ACCESS_TIME, COLUMN_COUNT };

    // tree, when given, is where folder checks go and where file checks are announced.
    explicit FileListModel(ResultsStore& store, ResultsTreeModel* tree = nullptr, QObject* parent = nullptr);

    // Shows the sub-folders (in tree order) and then the files of node (entry 0 first). False, and the list
    // keeps what it showed, for a node that is not a folder or root (a volume node holds no files).
    bool ShowFolder(uint32_t node);
    // Shows the files of a search, unchecked.
    void ShowSearchResults(const std::vector<FileRef>& files);
    void Clear();

    // The folder the rows belong to; 0 while the list shows nothing or a search.
    uint32_t ShownFolder() const { return shownFolder_; }
    bool ShowsSearchResults() const { return search_; }

    bool IsFolderRow(int row) const;
    uint32_t FolderOf(int row) const;  // a folder row's node; 0 for a file row
    FileRef FileOf(int row) const;     // a file row's file; {0, 0} for a folder row
    std::optional<FileRecord> RecordOf(int row) const;
    // The row that shows file now (sorting moves rows); -1 when none does.
    int RowOfFile(FileRef file) const;
    // A search's checked rows, in row order.
    std::vector<FileRef> CheckedSearchRows() const;
    // The checked files of a search (none while a folder is shown).
    CheckedTotals CheckedSearchTotals() const;

    int SortColumn() const { return sortColumn_; }
    Qt::SortOrder SortOrder() const { return sortOrder_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  private:
    struct Row {
        uint32_t node = 0;  // folder row: the folder; file row: the node whose list holds the file
        uint32_t slot = 0;  // file row: the file's slot in that list
        uint8_t flags = 0;
    };
    static constexpr uint8_t ROW_FOLDER = 1;
    static constexpr uint8_t ROW_CHECKED = 2;  // a search row's own check

    void OnTreeChecks();
    // Sorts the rows; returns the order: new row i was row perm[i].
    std::vector<uint32_t> SortRows(int column, Qt::SortOrder order);
    const Row* RowAt(int row) const;

    ResultsStore& store_;
    ResultsTreeModel* tree_;
    std::vector<Row> rows_;
    uint32_t shownFolder_ = 0;
    bool search_ = false;
    int sortColumn_ = -1;  // none chosen yet
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    QIcon folderIcon_;
    QIcon fileIcon_;
};

// "%u-%u-%u %u:%u:%u": year + 1900, month, day, hour, minute, second, unpadded, the year as an unsigned number
// (a date that could not be read shows 4294967295-255-255 255:255:255).
QString PackedTimeText(const PackedTime& t);
