// The drive list page (wizard step 2): one row per disk, volume or found partition the user can scan. Tab reaches
// the list, the arrow keys choose a row, and Enter asks the wizard to go on (entered), as Next does.
#pragma once

#include <QRect>
#include <QWidget>
#include <vector>

#include "app/core/drive_rows.h"

class QLabel;
class QTreeWidget;
class DriveListView;

class ShowDrvList : public QWidget {
    Q_OBJECT
  public:
    explicit ShowDrvList(QWidget* parent = nullptr);

    void SetRows(const std::vector<DriveRow>& rows);
    void AppendRow(const DriveRow& row);
    // Frees every row and empties the list.
    void ClearDriveList();
    // The text shown over an empty list (why nothing is listed).
    void SetEmptyText(const QString& text);

    int RowCount() const { return int(rows_.size()); }
    const DriveRow& Row(int i) const { return rows_[size_t(i)]; }
    DriveRow& Row(int i) { return rows_[size_t(i)]; }
    // The selected rows' positions, in list order.
    std::vector<int> SelectedRows() const;
    void SelectRow(int row);
    QTreeWidget* List() const;  // 1010

  signals:
    // Enter was pressed in the list.
    void entered();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void AddItem(const DriveRow& row);
    void UpdateEmptyNote();

    DriveListView* list_;
    QLabel* emptyNote_;
    std::vector<DriveRow> rows_;
    QRect previousClient_;
};
