// "Find File": the criteria of a search of the scan results: a part of the name, a span of days on one of the
// three times, and a smallest and a largest size in kilobytes.
//
// Days and time zones: the date pickers show local calendar days. The start day counts from its 00:00:00 and the
// end day to its 23:59:59, local time; both bounds are then converted once, to UTC, when the criteria are taken
// (GetFindCriteria), with the zone rules in force on those dates. The files' times are compared as stored,
// never converted: NTFS stores UTC, and the tree keeps it so.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QIcon>
#include <QString>

#include "app/core/find_file.h"
#include "app/core/ui_port.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QKeyEvent;
class QLineEdit;
class CMyBitmapButton;

// A date value as a PackedTime, its fields as they stand (no zone change); an invalid value, or one no system
// time can hold, gives 0xFF in every byte field and the year -1901.
void DateTimeToPackedTime(const QDateTime& value, PackedTime* out);
// The bounds of a span of local calendar days, in UTC: from start's 00:00:00 to end's 23:59:59.
QDateTime LocalDayStartUtc(const QDate& start);
QDateTime LocalDayEndUtc(const QDate& end);

class CFindFileDlg : public QDialog {
    Q_OBJECT
  public:
    enum ControlId {
        ID_NAME_CHECK = 1154,
        ID_NAME = 1081,
        ID_TIME_KIND = 1153,
        ID_START_CHECK = 1147,
        ID_START_DATE = 1146,
        ID_END_CHECK = 1148,
        ID_END_DATE = 1149,
        ID_MIN_CHECK = 1150,
        ID_MIN_SIZE = 1113,
        ID_MAX_CHECK = 1151,
        ID_MAX_SIZE = 1152,
        ID_OK = 1093,
        ID_CANCEL = 1094,
    };

    // prompts shows the dialog's own messages (a size that is not a number).
    explicit CFindFileDlg(UiPort& prompts, QWidget* parent = nullptr);

    // OK or Enter: the controls are read; a size edit that does not hold a count of kilobytes that fits keeps the
    // dialog open with a message. The name "*.*" becomes "." and "*.x" becomes ".x"; then the dialog ends.
    void OnOK();
    void accept() override { OnOK(); }

    // After OK: the criteria, the name not yet lower case (the caller lowers it).
    FindCriteria GetFindCriteria() const;

    QWidget* Control(int id) const;
    QCheckBox* NameCheck() const { return nameCheck_; }
    QLineEdit* NameEdit() const { return nameEdit_; }
    QComboBox* TimeKindBox() const { return timeKind_; }
    QCheckBox* StartCheck() const { return startCheck_; }
    QDateEdit* StartDate() const { return startDate_; }
    QCheckBox* EndCheck() const { return endCheck_; }
    QDateEdit* EndDate() const { return endDate_; }
    QCheckBox* MinCheck() const { return minCheck_; }
    QLineEdit* MinEdit() const { return minEdit_; }
    QCheckBox* MaxCheck() const { return maxCheck_; }
    QLineEdit* MaxEdit() const { return maxEdit_; }
    CMyBitmapButton* OkButton() const { return ok_; }
    CMyBitmapButton* CancelButton() const { return cancel_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Reads one size edit; false (with the message shown and the edit focused) when it does not hold a count.
    bool ReadKilobytes(QLineEdit* edit, uint64_t* out);

    UiPort& prompts_;
    // The exchanged values.
    bool caseSensitive_ = false;  // hidden "Case sensitive", "Full file name match", "Including file folders":
    bool fullNameMatch_ = false;  // exchanged, used by no search
    bool includeFolders_ = false;
    QString name_;
    bool useMax_ = false, useMin_ = false, useStart_ = false, useEnd_ = false, useName_ = false;
    uint64_t maxKilobytes_ = 0;
    uint64_t minKilobytes_ = 0;
    QDateTime startValue_;
    QDateTime endValue_;
    QString comboText_;

    QCheckBox* nameCheck_;
    QLineEdit* nameEdit_;
    QComboBox* timeKind_;
    QCheckBox* startCheck_;
    QDateEdit* startDate_;
    QCheckBox* endCheck_;
    QDateEdit* endDate_;
    QCheckBox* minCheck_;
    QLineEdit* minEdit_;
    QCheckBox* maxCheck_;
    QLineEdit* maxEdit_;
    CMyBitmapButton* ok_;
    CMyBitmapButton* cancel_;
};
