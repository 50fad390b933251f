// "Set Properties for Scanning": the sector range of a scan, chosen on two sliders in gigabytes.
#pragma once

#include <QDialog>

#include "app/core/scan_range.h"

class QLabel;
class QLineEdit;
class QSlider;
class CMyBitmapButton;

class DlgRawpage : public QDialog {
    Q_OBJECT
  public:
    DlgRawpage(uint64_t totalSectors, uint64_t bytesPerSector, QWidget* parent = nullptr);

    // The range of the two positions; valid once the dialog has closed with OK.
    ScanRangeOptions Range() const { return range_; }
    const RangeScale& Scale() const { return scale_; }

    QSlider* StartSlider() const { return start_; }      // 1059
    QSlider* EndSlider() const { return end_; }          // 1057
    QLineEdit* StartEdit() const { return startEdit_; }  // 1028
    QLineEdit* EndEdit() const { return endEdit_; }      // 1030
    QLabel* SizeText() const { return sizeText_; }       // 1060
    CMyBitmapButton* OkButton() const { return ok_; }

    void accept() override;

  private:
    void OnSliderMoved(QSlider* moved);
    void ShowPositions();

    RangeScale scale_;
    uint64_t startGb_ = 0;
    uint64_t endGb_ = 0;
    ScanRangeOptions range_;
    bool syncing_ = false;
    QSlider* start_;
    QSlider* end_;
    QLineEdit* startEdit_;
    QLineEdit* endEdit_;
    QLabel* sizeText_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
};
