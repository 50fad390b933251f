// "File Types Select": which file types the content scans look for. OK stores the check boxes into the
// process-wide file-type table; Cancel keeps the choices as they were.
#pragma once

#include <QDialog>

class QTreeWidget;
class CMyBitmapButton;

class CDlgFileTypes : public QDialog {
    Q_OBJECT
  public:
    explicit CDlgFileTypes(QWidget* parent = nullptr);

    QTreeWidget* TypeList() const { return list_; }  // 1156
    CMyBitmapButton* OkButton() const { return ok_; }
    CMyBitmapButton* CancelButton() const { return cancel_; }

    void accept() override;

  private:
    QTreeWidget* list_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
};
