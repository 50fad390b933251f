#include "app/widgets/drive_list_view.h"

#include <QKeyEvent>

DriveListView::DriveListView(QWidget* parent) : QTreeWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The chosen row looks the same with and without the focus, so the frame shows where the keyboard is.
    setStyleSheet(
        QStringLiteral("DriveListView { border: 2px solid rgb(128,128,184); }"
                       " DriveListView:focus { border: 2px solid rgb(0,50,100); }"));
}

void DriveListView::focusInEvent(QFocusEvent* event) {
    QTreeWidget::focusInEvent(event);
    // The view makes the first row current, unchosen, when it gets the focus from the keyboard; the first Down
    // would then choose the second row. With nothing chosen yet there is no current row, and the first arrow key
    // chooses the first one.
    if (selectedItems().isEmpty() && selectionModel())
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void DriveListView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit entered();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}
