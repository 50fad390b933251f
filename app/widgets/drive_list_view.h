// The list of the drive list page and of the partition-search dialog, as the keyboard reaches it: Tab gives it
// the focus without choosing a row, the first arrow key chooses the first row (and the next ones move the
// choice), and Enter reports the choice (entered) to whoever goes on from it.
#pragma once

#include <QTreeWidget>

class DriveListView : public QTreeWidget {
    Q_OBJECT
  public:
    explicit DriveListView(QWidget* parent = nullptr);

  signals:
    // Enter or Return was pressed in the list.
    void entered();

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
