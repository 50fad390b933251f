#include "app/find_file_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QValidator>

#include "app/colors.h"
#include "app/dialog_look.h"
#include "app/dialog_units.h"
#include "app/widgets/my_bitmap_button.h"

namespace {

// The template: 215 x 120 dialog units.
constexpr int TEMPLATE_W = 215, TEMPLATE_H = 120;

// The messages the class library's exchange of a number field gives.
const char* NOT_A_NUMBER = "Please enter an integer.";

QString RangeMessage() {
    return QStringLiteral("Please enter an integer between 0 and %1.").arg(qulonglong(MAX_FIND_KILOBYTES));
}

// Typing is held to digits, and to a count whose bytes fit 64 bits; a pasted or programmatic text is checked
// again by OK.
class KilobyteValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        const QString t = input.trimmed();
        if (t.isEmpty()) return Intermediate;
        return ParseKilobytes(t.toStdString()) ? Acceptable : Invalid;
    }
};

QCheckBox* Check(const QString& text, const QRect& place, QWidget* parent) {
    auto* b = new QCheckBox(text, parent);
    b->setGeometry(place);
    return b;
}

QLabel* Static(const QString& text, const QRect& place, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(place);
    return l;
}

QLineEdit* SizeEdit(const QRect& place, QWidget* parent) {
    auto* e = new QLineEdit(QStringLiteral("0"), parent);
    e->setGeometry(place);
    e->setValidator(new KilobyteValidator(e));
    return e;
}

QDateEdit* DatePicker(const QRect& place, const QDate& date, QWidget* parent) {
    auto* d = new QDateEdit(date, parent);
    d->setCalendarPopup(true);
    d->setDisplayFormat(QStringLiteral("yyyy/M/d"));
    d->setGeometry(place);
    return d;
}

}  // namespace

void DateTimeToPackedTime(const QDateTime& value, PackedTime* out) {
    if (!out) return;
    if (!value.isValid()) {
        *out = PackedTime::Invalid();
        return;
    }
    const QDate d = value.date();
    const QTime t = value.time();
    *out = CivilTimeToPackedTime(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
}

QDateTime LocalDayStartUtc(const QDate& start) {
    return QDateTime(start, QTime(0, 0, 0), Qt::LocalTime).toUTC();
}

QDateTime LocalDayEndUtc(const QDate& end) {
    return QDateTime(end, QTime(23, 59, 59), Qt::LocalTime).toUTC();
}

CFindFileDlg::CFindFileDlg(UiPort& prompts, QWidget* parent) : QDialog(parent), prompts_(prompts) {
    PrepareDialog(this, QStringLiteral("Find File"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Both dates start at the moment the dialog is made; the search takes whole days of them.
    startValue_ = endValue_ = QDateTime::currentDateTime();
    // The template is laid out in a font of 10 points, larger than the wizard's other dialogs: its units are
    // measured on that size, while the controls keep the dialog font.
    QFont templateFont = font();
    templateFont.setPixelSize(13);
    const DialogUnits du(templateFont);
    setFixedSize(du.Size(TEMPLATE_W, TEMPLATE_H));

    nameCheck_ = Check(QStringLiteral("File Name"), du.Rect(10, 15, 50, 10), this);
    nameEdit_ = new QLineEdit(this);
    nameEdit_->setGeometry(du.Rect(65, 10, 135, 15));
    SetEditColor(nameEdit_);
    Static(QStringLiteral("What time"), du.Rect(10, 25, 45, 10), this);
    timeKind_ = new QComboBox(this);
    timeKind_->setEditable(true);
    timeKind_->setInsertPolicy(QComboBox::InsertAlphabetically);
    timeKind_->setGeometry(du.Rect(10, 35, 50, 13));
    startCheck_ = Check(QStringLiteral("Start Time"), du.Rect(60, 30, 50, 10), this);
    startDate_ = DatePicker(du.Rect(110, 25, 90, 15), startValue_.date(), this);
    endCheck_ = Check(QStringLiteral("End Time"), du.Rect(60, 40, 50, 10), this);
    endDate_ = DatePicker(du.Rect(110, 40, 90, 15), endValue_.date(), this);
    minCheck_ = Check(QStringLiteral("Min File Size"), du.Rect(10, 60, 60, 10), this);
    minEdit_ = SizeEdit(du.Rect(75, 60, 60, 15), this);
    Static(QStringLiteral("KB"), du.Rect(140, 60, 10, 10), this);
    maxCheck_ = Check(QStringLiteral("Max File Size"), du.Rect(10, 75, 60, 10), this);
    maxEdit_ = SizeEdit(du.Rect(75, 75, 60, 15), this);
    Static(QStringLiteral("KB"), du.Rect(140, 75, 10, 10), this);

    const QRect okPlace = du.Rect(85, 95, 50, 20);
    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"), okPlace.width(), okPlace.height());
    ok_->move(okPlace.topLeft());
    const QRect cancelPlace = du.Rect(145, 95, 50, 20);
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("CANCEL"), cancelPlace.width(), cancelPlace.height());
    cancel_->move(cancelPlace.topLeft());
    connect(ok_, &QAbstractButton::clicked, this, &CFindFileDlg::OnOK);
    // CANCEL ends the dialog as Esc and the close box do.
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);

    // The box sorts its entries; the text starts at "Modify Time".
    for (const char* kind : {"Modify Time", "Create Time", "Access Time"}) {
        const QString text = QString::fromLatin1(kind);
        int at = 0;
        while (at < timeKind_->count() && timeKind_->itemText(at) < text) ++at;
        timeKind_->insertItem(at, text);
    }
    comboText_ = QStringLiteral("Modify Time");
    timeKind_->setCurrentText(comboText_);
    timeKind_->lineEdit()->setCursorPosition(0);
    nameEdit_->setFocus();
}

QWidget* CFindFileDlg::Control(int id) const {
    switch (id) {
        case ID_NAME_CHECK:
            return nameCheck_;
        case ID_NAME:
            return nameEdit_;
        case ID_TIME_KIND:
            return timeKind_;
        case ID_START_CHECK:
            return startCheck_;
        case ID_START_DATE:
            return startDate_;
        case ID_END_CHECK:
            return endCheck_;
        case ID_END_DATE:
            return endDate_;
        case ID_MIN_CHECK:
            return minCheck_;
        case ID_MIN_SIZE:
            return minEdit_;
        case ID_MAX_CHECK:
            return maxCheck_;
        case ID_MAX_SIZE:
            return maxEdit_;
        case ID_OK:
            return ok_;
        case ID_CANCEL:
            return cancel_;
        default:
            return nullptr;
    }
}

bool CFindFileDlg::ReadKilobytes(QLineEdit* edit, uint64_t* out) {
    const std::string text = edit->text().toStdString();
    if (std::optional<uint64_t> kb = ParseKilobytes(text)) {
        *out = *kb;
        return true;
    }
    // Digits that only overflow get the range; anything else is not a number at all.
    const QString trimmed = edit->text().trimmed();
    bool digits = !trimmed.isEmpty();
    for (QChar c : trimmed) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    prompts_.ShowMessage(digits ? RangeMessage().toStdString() : std::string(NOT_A_NUMBER));
    edit->setFocus();
    edit->selectAll();
    return false;
}

void CFindFileDlg::OnOK() {
    // Every field is read, checked or not, as the dialog's data exchange does; a bad size keeps the dialog open.
    uint64_t maxKb = 0, minKb = 0;
    if (!ReadKilobytes(maxEdit_, &maxKb) || !ReadKilobytes(minEdit_, &minKb)) return;
    maxKilobytes_ = maxKb;
    minKilobytes_ = minKb;
    useName_ = nameCheck_->isChecked();
    useMax_ = maxCheck_->isChecked();
    useMin_ = minCheck_->isChecked();
    useStart_ = startCheck_->isChecked();
    useEnd_ = endCheck_->isChecked();
    startValue_.setDate(startDate_->date());
    endValue_.setDate(endDate_->date());
    comboText_ = timeKind_->currentText();
    name_ = QString::fromStdString(NormalizeFindName(nameEdit_->text().toStdString()));
    QDialog::accept();
}

FindCriteria CFindFileDlg::GetFindCriteria() const {
    FindCriteria c;
    c.useName = useName_;
    c.useMaxSize = useMax_;
    c.useMinSize = useMin_;
    c.useStartTime = useStart_;
    c.useEndTime = useEnd_;
    // OK refused any count whose bytes would not fit.
    c.maxSize = maxKilobytes_ * 1024;
    c.minSize = minKilobytes_ * 1024;
    c.name = name_.toStdString();
    // Whole local days, converted to UTC here and only here: the files' times stay as stored.
    DateTimeToPackedTime(LocalDayStartUtc(startValue_.date()), &c.startTime);
    DateTimeToPackedTime(LocalDayEndUtc(endValue_.date()), &c.endTime);
    c.timeKind = TimeKindOfComboText(comboText_.toStdString());
    return c;
}

void CFindFileDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        OnOK();
        return;
    }
    QDialog::keyPressEvent(event);
}
