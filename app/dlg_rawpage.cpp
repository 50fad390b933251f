/*
 * Lets the user pick a scan range with two sliders, start and end. Their positions are turned into
 * gigabytes through a scale built once from the sector count and sector size. Each move of a
 * slider keeps the two ends ordered, then refreshes both read-only edits and the cached startGb_
 * and endGb_. accept turns those cached values back into a range with RangeFromGigabytes. When the
 * scale is not valid, the sliders are disabled and their signals are never connected.
 */
#include "app/dlg_rawpage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QVBoxLayout>

#include "app/dialog_look.h"
#include "app/widgets/my_bitmap_button.h"
#include "engine/conversions.h"

namespace {

QLabel* Label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    SetLabelColor(l);
    return l;
}

}  // namespace

DlgRawpage::DlgRawpage(uint64_t totalSectors, uint64_t bytesPerSector, QWidget* parent)
    : QDialog(parent), scale_(MakeRangeScale(totalSectors, bytesPerSector)) {
    PrepareDialog(this, QStringLiteral("Set Properties for Scanning"));
    sizeText_ = Label(QStringLiteral("Drive Size:"), this);
    start_ = new QSlider(Qt::Horizontal, this);
    end_ = new QSlider(Qt::Horizontal, this);
    startEdit_ = new QLineEdit(this);
    endEdit_ = new QLineEdit(this);
    for (QLineEdit* e : {startEdit_, endEdit_}) {
        e->setReadOnly(true);
        e->setAlignment(Qt::AlignRight);
        e->setFixedWidth(80);
        SetEditColor(e);
    }
    for (QSlider* s : {start_, end_}) {
        s->setMinimumWidth(260);
        s->setTickPosition(QSlider::TicksBelow);
        s->setTickInterval(10);
    }

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(12);
    grid->addWidget(Label(QStringLiteral("Start Drive Position"), this), 0, 0);
    grid->addWidget(start_, 0, 1);
    grid->addWidget(startEdit_, 0, 2);
    grid->addWidget(Label(QStringLiteral("G"), this), 0, 3);
    grid->addWidget(Label(QStringLiteral("End Drive Posision"), this), 1, 0);
    grid->addWidget(end_, 1, 1);
    grid->addWidget(endEdit_, 1, 2);
    grid->addWidget(Label(QStringLiteral("G"), this), 1, 3);

    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"));
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("Cancel"));
    connect(ok_, &QAbstractButton::clicked, this, &DlgRawpage::accept);
    connect(cancel_, &QAbstractButton::clicked, this, &DlgRawpage::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(20, 16, 20, 14);
    box->setSpacing(14);
    box->addWidget(sizeText_);
    box->addLayout(grid);
    box->addLayout(buttons);

    // A device without sectors or without a sector size leaves the sliders unset: there is nothing to divide by.
    if (scale_.valid) {
        uint64_t bytes = 0;
        // If the product does not fit in 64 bits, the size shown is the largest value rather than
        // a small wrapped one.
        if (__builtin_mul_overflow(totalSectors, bytesPerSector, &bytes)) bytes = UINT64_MAX;
        sizeText_->setText(QStringLiteral("Drive Size:") + QString::fromStdString(FormatSizeText(bytes)));
        start_->setRange(0, RANGE_SLIDER_MAX);
        end_->setRange(0, RANGE_SLIDER_MAX);
        // The two sliders start at the two ends of their common range, 0 and RANGE_SLIDER_MAX.
        end_->setValue(RANGE_SLIDER_MAX);
        // This runs before the signals are connected, so the setValue calls above fill the edits
        // here rather than through OnSliderMoved.
        ShowPositions();
        connect(start_, &QSlider::valueChanged, this, [this] { OnSliderMoved(start_); });
        connect(end_, &QSlider::valueChanged, this, [this] { OnSliderMoved(end_); });
    } else {
        start_->setEnabled(false);
        end_->setEnabled(false);
    }
    setFixedSize(sizeHint());
}

void DlgRawpage::ShowPositions() {
    startGb_ = GigabytesAtPosition(scale_, start_->value());
    endGb_ = GigabytesAtPosition(scale_, end_->value());
    startEdit_->setText(QString::number(startGb_));
    endEdit_->setText(QString::number(endGb_));
}

void DlgRawpage::OnSliderMoved(QSlider* moved) {
    // The guard stops recursion: the setValue below emits valueChanged on the other slider, which
    // re-enters here and returns at once.
    if (syncing_) return;
    syncing_ = true;
    // The two ends stay ordered: the slider that was not moved follows the one that was.
    if (moved == start_ && start_->value() > end_->value()) end_->setValue(start_->value());
    if (moved == end_ && end_->value() < start_->value()) start_->setValue(end_->value());
    syncing_ = false;
    // Both values are shown again, so an edit never shows a position its slider has left.
    ShowPositions();
}

void DlgRawpage::accept() {
    // Converts the gigabyte values cached by the last ShowPositions, not the slider positions read
    // at this moment.
    range_ = RangeFromGigabytes(scale_, startGb_, endGb_);
    QDialog::accept();
}
