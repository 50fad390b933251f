#include "app/widgets/my_bitmap_button.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/colors.h"

namespace {
constexpr int CAPTION_GAP = 2;
}

CMyBitmapButton::CMyBitmapButton(QWidget* parent)
    : QAbstractButton(parent), textColor_(LABEL_TEXT_COLOR), hoverColor_(EDIT_TEXT_COLOR) {
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void CMyBitmapButton::SetImages(const QPixmap& normal, const QPixmap& hot, const QPixmap& disabled) {
    normal_ = normal;
    hot_ = hot;
    disabled_ = disabled;
    update();
}

void CMyBitmapButton::SetCaptionPlacement(Caption placement, int glyphWidth) {
    caption_ = placement;
    glyphWidth_ = glyphWidth;
    update();
}

void CMyBitmapButton::SetFaceColor(const QColor& color) {
    face_ = color;
    update();
}

QSize CMyBitmapButton::sizeHint() const {
    QSize picture = normal_.isNull() ? QSize(0, 0) : normal_.deviceIndependentSize().toSize();
    if (caption_ != Caption::BELOW || text().isEmpty()) return picture.expandedTo(QSize(8, 8));
    // A caption wraps rather than widen the button much past its picture.
    QFontMetrics fm(font());
    int wrapWidth = qMax(picture.width() + 36, fm.horizontalAdvance(QStringLiteral("Search")) + 4);
    QRect textBox = fm.boundingRect(QRect(0, 0, wrapWidth, 200), Qt::AlignHCenter | Qt::TextWordWrap, text());
    return QSize(qMax(picture.width(), textBox.width() + 4), picture.height() + CAPTION_GAP + textBox.height());
}

void CMyBitmapButton::SizeToContent() {
    resize(sizeHint());
}

const QPixmap& CMyBitmapButton::PictureForState() const {
    if (!isEnabled() && !disabled_.isNull()) return disabled_;
    if ((hover_ || hasFocus()) && isEnabled() && !hot_.isNull()) return hot_;
    return normal_;
}

void CMyBitmapButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (face_.isValid()) p.fillRect(rect(), face_);
    const QPixmap& pic = PictureForState();
    QSize picSize = pic.isNull() ? QSize(0, 0) : pic.deviceIndependentSize().toSize();
    // A pressed button sinks by one pixel.
    QPoint shift = isDown() ? QPoint(1, 1) : QPoint(0, 0);
    QRect picRect;
    if (caption_ == Caption::BELOW)
        picRect = QRect(QPoint((width() - picSize.width()) / 2, 0) + shift, picSize);
    else
        picRect = QRect(QPoint((width() - picSize.width()) / 2, (height() - picSize.height()) / 2) + shift, picSize);
    if (!isEnabled() && disabled_.isNull()) p.setOpacity(0.45);
    if (!pic.isNull()) p.drawPixmap(picRect, pic);
    p.setOpacity(1.0);
    if (hasFocus() && isEnabled()) {
        // The focus frame: round the whole tile of a button with its caption below, round the picture of a pill.
        const QRectF frame = caption_ == Caption::BELOW ? QRectF(rect()).adjusted(1, 1, -1, -1)
                                                        : QRectF(picRect).adjusted(-1, -1, 1, 1) & QRectF(rect());
        p.setPen(QPen(LABEL_TEXT_COLOR, 2, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    if (caption_ == Caption::NONE || text().isEmpty()) return;
    p.setFont(font());
    p.setPen(isEnabled() ? CurrentTextColor() : QColor(130, 130, 150));
    if (caption_ == Caption::BELOW) {
        QRect textRect(0, picRect.bottom() + 1 + CAPTION_GAP, width(), height() - picRect.bottom() - 1 - CAPTION_GAP);
        p.drawText(textRect.translated(shift), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text());
    } else {
        QRect textRect = picRect.adjusted(glyphWidth_, 0, -6, -2);
        p.drawText(textRect, Qt::AlignCenter | Qt::TextWordWrap, text());
    }
}

void CMyBitmapButton::SetHover(bool hover) {
    if (hover == hover_) return;
    hover_ = hover;
    update();
    emit hoverChanged(hover);
}

void CMyBitmapButton::enterEvent(QEnterEvent* event) {
    SetHover(true);
    QAbstractButton::enterEvent(event);
}

void CMyBitmapButton::leaveEvent(QEvent* event) {
    SetHover(false);
    QAbstractButton::leaveEvent(event);
}

void CMyBitmapButton::mouseMoveEvent(QMouseEvent* event) {
    SetHover(rect().contains(event->position().toPoint()));
    QAbstractButton::mouseMoveEvent(event);
}

void CMyBitmapButton::hideEvent(QHideEvent* event) {
    // A hidden button has no cursor over it: no leave event comes once it (or its page) is hidden, so the hot
    // look and the description it raised would otherwise still stand when it shows again.
    SetHover(false);
    QAbstractButton::hideEvent(event);
}

void CMyBitmapButton::mouseDoubleClickEvent(QMouseEvent* event) {
    // The base class would treat the double click as a second press and click again; the button reports it
    // once, as a double click, like a button with the notify style.
    if (event->button() == Qt::LeftButton && isEnabled()) {
        emit doubleClicked();
        event->accept();
        return;
    }
    QAbstractButton::mouseDoubleClickEvent(event);
}
