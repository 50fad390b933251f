/*
 * Asks for the unformat options through three drop-down lists filled from the FORMAT_*_ITEMS
 * arrays. Each list is sorted and starts with its FORMAT_*_DEFAULT text selected. On OK, accept
 * passes the three selected texts to FormatAttrFromTexts and keeps the result for Options().
 * Cancel goes to reject, which leaves options_ as it was constructed.
 */
#include "app/dlg_format_attr.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/format_options.h"
#include "app/dialog_look.h"
#include "app/widgets/my_bitmap_button.h"

namespace {

// A drop-down list that keeps its items sorted, as a sorted combo box does, with one of them selected.
template <size_t N>
QComboBox* SortedList(QWidget* parent, const std::array<std::string_view, N>& items, std::string_view selected) {
    QStringList texts;
    for (std::string_view s : items) texts << QString::fromUtf8(s.data(), qsizetype(s.size()));
    // The order ignores case, so upper and lower case initials interleave: "b" sorts before "C".
    std::sort(texts.begin(), texts.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    auto* list = new QComboBox(parent);
    list->addItems(texts);
    // If the default text is not among the items, findText returns -1 and nothing is selected.
    // accept would then pass an empty text for that list.
    list->setCurrentIndex(list->findText(QString::fromUtf8(selected.data(), qsizetype(selected.size()))));
    SetEditColor(list);
    return list;
}

QLabel* Label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    SetLabelColor(l);
    return l;
}

}  // namespace

DlgFormatAttr::DlgFormatAttr(QWidget* parent) : QDialog(parent) {
    PrepareDialog(this, QStringLiteral("Format recovery properties"));
    fsList_ = SortedList(this, FORMAT_FS_ITEMS, FORMAT_FS_DEFAULT);
    clusterList_ = SortedList(this, FORMAT_CLUSTER_ITEMS, FORMAT_CLUSTER_DEFAULT);
    copyList_ = SortedList(this, FORMAT_COPY_ITEMS, FORMAT_COPY_DEFAULT);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(10);
    grid->addWidget(Label(QStringLiteral("File System"), this), 0, 0);
    grid->addWidget(fsList_, 0, 1);
    grid->addWidget(Label(QStringLiteral("Cluser Size"), this), 1, 0);
    grid->addWidget(clusterList_, 1, 1);
    grid->addWidget(Label(QStringLiteral("FAT/MFT Choose"), this), 2, 0);
    grid->addWidget(copyList_, 2, 1);
    grid->setColumnMinimumWidth(1, 190);

    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"));
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("Cancel"));
    connect(ok_, &QAbstractButton::clicked, this, &DlgFormatAttr::accept);
    connect(cancel_, &QAbstractButton::clicked, this, &DlgFormatAttr::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(20, 18, 20, 14);
    box->setSpacing(16);
    box->addLayout(grid);
    box->addLayout(buttons);
    // The dialog is fixed at the layout's preferred size and cannot be resized.
    setFixedSize(sizeHint());
}

void DlgFormatAttr::accept() {
    options_ = FormatAttrFromTexts(fsList_->currentText().toStdString(), clusterList_->currentText().toStdString(),
                                   copyList_->currentText().toStdString());
    // options_ is filled before QDialog::accept closes the dialog, so Options() holds the chosen
    // values once exec returns Accepted.
    QDialog::accept();
}
