/*
 * Shows one checkable row for each entry of g_fileTypeTable, in table order, with each box
 * starting from that entry's checked flag. On OK, accept writes each row's state back to the entry
 * with the same index, clears the list and closes. Cancel goes to reject, which leaves the table
 * as it was. Matching rows to entries by index depends on the rows never being sorted or
 * reordered.
 */
#include "app/dlg_file_types.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/colors.h"
#include "app/dialog_look.h"
#include "app/widgets/my_bitmap_button.h"
#include "deepscan/file_type_table.h"

CDlgFileTypes::CDlgFileTypes(QWidget* parent) : QDialog(parent) {
    PrepareDialog(this, QStringLiteral("File Types Select"));
    auto* caption = new QLabel(QStringLiteral("Depth scanning,find lost files by type"), this);
    SetLabelColor(caption);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);

    list_ = new QTreeWidget(this);
    list_->setColumnCount(1);
    list_->setHeaderLabels({QStringLiteral("File Type")});
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->header()->setStretchLastSection(true);
    list_->setMinimumSize(380, 330);
    QPalette pal = list_->palette();
    pal.setColor(QPalette::Text, LABEL_TEXT_COLOR);
    list_->setPalette(pal);
    for (const FileTypeEntry& row : g_fileTypeTable) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, QString::fromUtf8(row.description.data(), qsizetype(row.description.size())));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // The flag is read with load(), so the box reflects the table's choice at the moment the
        // dialog is built.
        item->setCheckState(0, row.checked.load() ? Qt::Checked : Qt::Unchecked);
    }

    ok_ = MakePillButton(this, Art::OK, QStringLiteral("OK"));
    cancel_ = MakePillButton(this, Art::CANCEL, QStringLiteral("Cancel"));
    connect(ok_, &QAbstractButton::clicked, this, &CDlgFileTypes::accept);
    connect(cancel_, &QAbstractButton::clicked, this, &CDlgFileTypes::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(16, 14, 16, 12);
    box->setSpacing(10);
    box->addWidget(caption);
    box->addWidget(list_);
    box->addLayout(buttons);
}

void CDlgFileTypes::accept() {
    // The loop is bounded by both counts, so a table whose size differs from the number of rows is
    // never indexed past either end. Surplus rows or entries are ignored.
    for (int i = 0; i < list_->topLevelItemCount() && size_t(i) < g_fileTypeTable.size(); ++i)
        g_fileTypeTable[size_t(i)].checked = list_->topLevelItem(i)->checkState(0) == Qt::Checked ? 1 : 0;
    // The rows are dropped only after their states have been copied out, so the list is empty if
    // the dialog is shown again.
    list_->clear();
    QDialog::accept();
}
