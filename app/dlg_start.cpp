/*
 * Builds the start page from four picture buttons placed on a dialog-unit template and a framed
 * description label, and ties them to the scan context. A click, double-click or Enter on a mode
 * writes the scan mode, and for the drive modes the submode, into the ScanContext, then emits
 * wizardNext unless that mode was already set. Hovering over a button puts its description in the
 * label. On each resize, LayoutButtons moves every control in proportion to the previous page
 * size, which previousClient_ carries from one resize to the next.
 */
#include "app/dlg_start.h"

#include <QKeyEvent>
#include <QResizeEvent>

#include "app/colors.h"
#include "app/dialog_units.h"
#include "app/widgets/artwork.h"
#include "app/widgets/my_bitmap_button.h"
#include "app/wizard_texts.h"

namespace {

// The page's template: 375 x 200 dialog units.
constexpr int PAGE_W = 375, PAGE_H = 200;
// Side length in pixels of the images drawn for each mode button; it does not follow the dialog
// units.
constexpr int TILE_PX = 84;

CMyBitmapButton* ModeButton(QWidget* page, Art art, const char* name, const char* description, const DialogUnits& du,
                            int x) {
    auto* b = new CMyBitmapButton(page);
    QSize tile(TILE_PX, TILE_PX);
    qreal dpr = page->devicePixelRatioF();
    b->SetImages(ArtPixmap(art, ArtState::NORMAL, tile, dpr), ArtPixmap(art, ArtState::HOT, tile, dpr),
                 ArtPixmap(art, ArtState::DISABLED, tile, dpr));
    b->setText(QString::fromUtf8(name));
    QFont f = DialogFont();
    f.setBold(true);
    f.setPixelSize(12);
    b->setFont(f);
    b->SetDescription(QString::fromUtf8(description));
    // Placed in a 60 by 80 unit slot at x; SizeToContent then fits it to its picture and caption,
    // and the constructor later gives all four the same size.
    b->setGeometry(du.Rect(x, 20, 60, 80));
    b->SizeToContent();
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace

DlgStart::DlgStart(ScanContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
    setFont(DialogFont());
    DialogUnits du(font());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, PAGE_BACK_COLOR);
    setPalette(pal);

    undelete_ = ModeButton(this, Art::MODE_UNDELETE, texts::UNDELETE_NAME, texts::UNDELETE_DESCRIPTION, du, 15);
    unformat_ = ModeButton(this, Art::MODE_UNFORMAT, texts::UNFORMAT_NAME, texts::UNFORMAT_DESCRIPTION, du, 100);
    fullScan_ = ModeButton(this, Art::MODE_FULL_SCAN, texts::FULL_SCAN_NAME, texts::FULL_SCAN_DESCRIPTION, du, 185);
    recoverPartition_ = ModeButton(this, Art::MODE_RECOVER_PARTITION, texts::RECOVER_PARTITION_NAME,
                                   texts::RECOVER_PARTITION_DESCRIPTION, du, 270);
    // Sized to the largest picture and caption of the four, and centred on its place of the template, so that
    // the four stand evenly spaced and aligned whatever their captions (one wraps to two lines).
    QSize common;
    for (CMyBitmapButton* b : {undelete_, unformat_, fullScan_, recoverPartition_})
        common = common.expandedTo(b->size());
    for (CMyBitmapButton* b : {undelete_, unformat_, fullScan_, recoverPartition_}) {
        // The slot's centre in pixels: with du.X(60) at 90 and a common width of 100, a button at
        // x 30 has its centre at 75 and moves to a left edge of 25.
        int centre = b->x() + du.X(60) / 2;
        b->setGeometry(centre - common.width() / 2, b->y(), common.width(), common.height());
    }

    description_ = new QLabel(QString::fromUtf8(texts::START_DEFAULT), this);
    description_->setObjectName(QStringLiteral("description"));
    description_->setGeometry(du.Rect(64, 112, 200, 70));
    description_->setFont(ArialFont12());
    description_->setWordWrap(true);
    description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    description_->setMargin(6);
    description_->setFrameShape(QFrame::Box);
    description_->setStyleSheet(
        QStringLiteral("QLabel#description { color: rgb(0,50,100); background: rgb(196,196,232);"
                       " border: 1px solid rgb(128,128,184); border-radius: 6px; }"));

    // The click and double-click signals reach the same slot; a second call finds the mode already
    // set and emits no further step.
    connect(undelete_, &QAbstractButton::clicked, this, &DlgStart::OnUndeleteQuick);
    connect(undelete_, &CMyBitmapButton::doubleClicked, this, &DlgStart::OnUndeleteQuick);
    connect(unformat_, &QAbstractButton::clicked, this, &DlgStart::OnUnformatQuick);
    connect(unformat_, &CMyBitmapButton::doubleClicked, this, &DlgStart::OnUnformatQuick);
    connect(fullScan_, &QAbstractButton::clicked, this, &DlgStart::OnFullScan);
    connect(fullScan_, &CMyBitmapButton::doubleClicked, this, &DlgStart::OnFullScan);
    connect(recoverPartition_, &QAbstractButton::clicked, this, &DlgStart::OnRecoverPartitionQuick);
    connect(recoverPartition_, &CMyBitmapButton::doubleClicked, this, &DlgStart::OnRecoverPartitionQuick);
    for (CMyBitmapButton* b : {undelete_, unformat_, fullScan_, recoverPartition_})
        connect(b, &CMyBitmapButton::hoverChanged, this, &DlgStart::OnButtonHover);

    resize(du.Size(PAGE_W, PAGE_H));
    // Recorded after the resize, so a later resize event at this same size scales every edge by
    // one and moves nothing.
    previousClient_ = rect();
}

// Maps each button id to its button; any other id gives nullptr.
CMyBitmapButton* DlgStart::Button(int id) const {
    switch (id) {
        case ID_UNDELETE:
            return undelete_;
        case ID_FULL_SCAN:
            return fullScan_;
        case ID_UNFORMAT:
            return unformat_;
        case ID_RECOVER_PARTITION:
            return recoverPartition_;
        default:
            return nullptr;
    }
}

void DlgStart::DriveMode(uint8_t submode) {
    // The submode is stored on every call, even when the drive mode is already set and no step is
    // emitted, so a later choice of another drive mode changes only the submode.
    ctx_.g_scanSubmode = submode;
    if (ctx_.g_scanMode == SCAN_MODE_DRIVE) return;
    ctx_.g_scanMode = SCAN_MODE_DRIVE;
    emit wizardNext();
}

void DlgStart::OnUndeleteQuick() {
    DriveMode(SUBMODE_UNDELETE);
}
void DlgStart::OnFullScan() {
    DriveMode(SUBMODE_FULL_SCAN);
}
void DlgStart::OnRecoverPartitionQuick() {
    DriveMode(SUBMODE_RECOVER_PARTITION);
}

void DlgStart::OnUnformatQuick() {
    // Unformat has no submode; choosing it again while it is the current mode does nothing.
    if (ctx_.g_scanMode == SCAN_MODE_UNFORMAT) return;
    ctx_.g_scanMode = SCAN_MODE_UNFORMAT;
    emit wizardNext();
}

void DlgStart::FocusFirstMode() {
    undelete_->setFocus(Qt::TabFocusReason);
}

void DlgStart::keyPressEvent(QKeyEvent* event) {
    // Enter starts the mode that has the focus, as a click does (a button takes only Space itself).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        for (CMyBitmapButton* b : {undelete_, unformat_, fullScan_, recoverPartition_})
            if (b == focusWidget() && b->isVisible()) {
                event->accept();
                b->click();
                return;
            }
    }
    QWidget::keyPressEvent(event);
}

void DlgStart::OnButtonHover() {
    struct Candidate {
        int id;
        CMyBitmapButton* button;
    };
    // Checked in this order and the first hovered button wins, so if two report hover at once,
    // Recover Partition takes precedence.
    const Candidate order[] = {{ID_RECOVER_PARTITION, recoverPartition_},
                               {ID_UNDELETE, undelete_},
                               {ID_UNFORMAT, unformat_},
                               {ID_FULL_SCAN, fullScan_}};
    int hovered = 0;
    CMyBitmapButton* button = nullptr;
    for (const Candidate& c : order)
        if (c.button->Hover()) {
            hovered = c.id;
            button = c.button;
            break;
        }
    // The text changes only when the hovered button changes. With none hovered the id is 0, so
    // leaving all buttons shows the after-hover default, while the first START_DEFAULT stays until
    // some button has been hovered.
    if (hovered == shownButton_) return;
    description_->setText(button ? button->Description() : QString::fromUtf8(texts::START_DEFAULT_AFTER_HOVER));
    shownButton_ = hovered;
}

int DlgStart::LayoutButtons(QWidget* control, int type, int cx, int cy) {
    int ow = previousClient_.width(), oh = previousClient_.height();
    // With no control, or a previous width or height of zero, there is nothing to scale by, and -1
    // is returned.
    if (!control || ow == 0 || oh == 0) return -1;
    QRect r = control->geometry();
    // Edges scale by the new size over the old with integer division: a left edge of 100 on a page
    // going from 600 to 900 pixels wide becomes 150. Right and bottom are scaled one past the edge
    // and then stepped back.
    int l = r.left() * cx / ow, t = r.top() * cy / oh;
    int rr = (r.right() + 1) * cx / ow, b = (r.bottom() + 1) * cy / oh;
    // Any type other than 9 takes the centred path below.
    if (type == 9) {
        control->setGeometry(QRect(QPoint(l, t), QPoint(rr - 1, b - 1)));
        return 0;
    }
    // type 4: the same size around the centre of the scaled rectangle.
    int w = r.width(), h = r.height();
    int mx = (l + rr) / 2, my = (t + b) / 2;
    control->setGeometry(mx - w / 2, my - h / 2, w, h);
    return 0;
}

void DlgStart::resizeEvent(QResizeEvent* event) {
    int cx = event->size().width(), cy = event->size().height();
    for (CMyBitmapButton* b : {undelete_, unformat_, fullScan_, recoverPartition_}) LayoutButtons(b, 4, cx, cy);
    LayoutButtons(description_, 9, cx, cy);
    // Updated only after every control has moved, because each call scales from the old size.
    previousClient_ = QRect(0, 0, cx, cy);
    QWidget::resizeEvent(event);
}
