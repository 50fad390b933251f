/*
 * A draggable bar that sits between two parts of its parent widget and reports how far the user
 * moved it. The constructor picks the orientation from the shape of the given rectangle and sets
 * both range ends to the bar's own middle, so the bar cannot move until SetRange widens the range.
 * A left press takes the middle as both start and track. Each move shows a TrackLine in the parent
 * at the clamped position, and the release moves the bar there and emits moved with the signed
 * distance. All positions are parent coordinates along the axis the bar moves on.
 */
#include "app/widgets/splitter_control.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

// The tracking line: two one-pixel lines of RGB(200,200,200) either side of the tracking position.
class TrackLine : public QWidget {
  public:
    TrackLine(QWidget* parent, bool vertical) : QWidget(parent), vertical_(vertical) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QColor(200, 200, 200));
        // Within the 3-pixel strip, rows or columns 0 and 2 are drawn and the middle one, the
        // tracking position itself, stays clear.
        if (vertical_) {
            p.drawLine(0, 0, 0, height());
            p.drawLine(2, 0, 2, height());
        } else {
            p.drawLine(0, 0, width(), 0);
            p.drawLine(0, 2, width(), 2);
        }
    }

  private:
    bool vertical_;
};

}  // namespace

CSplitterControl::CSplitterControl(QWidget* parent, const QRect& rect) : QWidget(parent) {
    // A rectangle at least as wide as it is tall gives a horizontal bar, which moves up and down,
    // and its height becomes THICKNESS.
    orientation_ = rect.width() >= rect.height() ? HORIZONTAL : VERTICAL;
    QRect r = rect;
    if (orientation_ == HORIZONTAL)
        r.setHeight(THICKNESS);
    else
        r.setWidth(THICKNESS);
    setGeometry(r);
    setCursor(orientation_ == VERTICAL ? Qt::SplitHCursor : Qt::SplitVCursor);
    minimum_ = maximum_ = Middle();
}

void CSplitterControl::SetRange(int minimum, int maximum) {
    minimum_ = minimum;
    // A maximum below the minimum collapses to the minimum, so qBound always gets a valid range.
    maximum_ = qMax(minimum, maximum);
}

int CSplitterControl::Middle() const {
    QRect g = geometry();
    // The centre on the moving axis: a horizontal bar at top 100 that is 6 high has its middle at
    // 103.
    return orientation_ == VERTICAL ? g.left() + g.width() / 2 : g.top() + g.height() / 2;
}

void CSplitterControl::MoveBarTo(int x, int y) {
    QRect g = geometry();
    if (orientation_ == VERTICAL)
        g.moveLeft(x - g.width() / 2);
    else
        g.moveTop(y - g.height() / 2);
    setGeometry(g);
}

void CSplitterControl::ShowTrackLine(int at) {
    if (!parentWidget()) return;
    // Created once, as a child of the parent rather than of the bar, and reused for every drag.
    if (!trackLine_) trackLine_ = new TrackLine(parentWidget(), orientation_ == VERTICAL);
    QRect g = geometry();
    if (orientation_ == VERTICAL)
        trackLine_->setGeometry(at - 1, g.top(), 3, g.height());
    else
        trackLine_->setGeometry(g.left(), at - 1, g.width(), 3);
    trackLine_->show();
    trackLine_->raise();
}

void CSplitterControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    start_ = track_ = Middle();
    ShowTrackLine(track_);
}

void CSplitterControl::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !parentWidget()) return QWidget::mouseMoveEvent(event);
    QPoint inParent = mapToParent(event->position().toPoint());
    int along = orientation_ == VERTICAL ? inParent.x() : inParent.y();
    // With range 80..130, a cursor at 140 tracks 130.
    track_ = qBound(minimum_, along, maximum_);
    ShowTrackLine(track_);
}

void CSplitterControl::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    dragging_ = false;
    if (trackLine_) trackLine_->hide();
    // A bar without a parent moves nothing and says nothing.
    if (!parentWidget()) return;
    // Only the coordinate on the moving axis is read, so passing track_ twice suits both
    // orientations. A press at 103 and a track of 130 emit moved(27).
    MoveBarTo(track_, track_);
    emit moved(track_ - start_);
}

void CSplitterControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRect r = rect();
    // A 3-D frame, then a light face one pixel inside it.
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(palette().color(QPalette::Dark));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    p.setPen(QColor(200, 200, 200));
    p.setBrush(QColor(200, 220, 220));
    p.drawRect(r.adjusted(1, 1, -2, -2));
}
