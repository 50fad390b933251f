// "Format recovery properties": the unformat options, asked before an Unformat Quick scan starts.
#pragma once

#include <QDialog>

#include "engine/scan_options.h"

class QComboBox;
class CMyBitmapButton;

class DlgFormatAttr : public QDialog {
    Q_OBJECT
  public:
    explicit DlgFormatAttr(QWidget* parent = nullptr);

    // The options of the chosen texts; valid once the dialog has closed with OK.
    FormatAttrOptions Options() const { return options_; }

    QComboBox* FileSystemList() const { return fsList_; }      // 1023
    QComboBox* ClusterList() const { return clusterList_; }    // 1025
    QComboBox* CopyList() const { return copyList_; }          // 1035
    CMyBitmapButton* OkButton() const { return ok_; }          // 1091
    CMyBitmapButton* CancelButton() const { return cancel_; }  // 1092

    void accept() override;

  private:
    QComboBox* fsList_;
    QComboBox* clusterList_;
    QComboBox* copyList_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
    FormatAttrOptions options_;
};
