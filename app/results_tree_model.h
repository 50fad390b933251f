// The results tree as an item model: one item per root, volume and folder of the results store, keyed by node
// id, one column with the name and a check box.
//
// The store is the truth. A folder's check box shows Checked when everything below it is checked, Unchecked when
// nothing is, PartiallyChecked otherwise; the model works that out in data() and forgets it at every change.
// Setting a check (a click on an item, or on a folder's row in the file list) goes through SetNodeCheck, which
// changes the store and tells the views about the item, the items above it and the items below it.
//
// While a worker fills the store the model is frozen (it shows no rows and reads nothing); Thaw() resets it once
// the worker has ended.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <unordered_map>

#include "app/core/result_checks.h"
#include "engine/results/results_store.h"

class ResultsTreeModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    explicit ResultsTreeModel(ResultsStore& store, QObject* parent = nullptr);

    ResultsStore& Store() const { return store_; }

    // Shows nothing until Thaw(): the store may change under a worker.
    void Freeze();
    // Resets the model over the store as it now is.
    void Thaw();
    bool Frozen() const { return frozen_; }

    uint32_t NodeOf(const QModelIndex& index) const;
    QModelIndex IndexOf(uint32_t node) const;

    // Checks or unchecks a node with its subtree and updates the nodes above it.
    void SetNodeCheck(uint32_t node, bool checked);
    // A file bit of folder changed in the store: folder and the nodes above it may show another state.
    void FileChecksChanged(uint32_t folder);
    CheckLevel LevelOf(uint32_t node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

  signals:
    // The check states at node, above it and (when subtree) below it have changed.
    void checksChanged(uint32_t node, bool subtree);

  private:
    void AnnounceChecks(uint32_t node, bool subtree);

    ResultsStore& store_;
    bool frozen_ = false;
    QIcon folderIcon_;
    QIcon driveIcon_;
    // Levels worked out since the last change.
    mutable std::unordered_map<uint32_t, CheckLevel> levels_;
};
