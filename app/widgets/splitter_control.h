// A draggable bar between two panes. While the left button is held the bar shows a tracking line that follows
// the cursor within the limits the parent sets; on release the bar moves to the line and reports how far.
#pragma once

#include <QPointer>
#include <QWidget>

class CSplitterControl : public QWidget {
    Q_OBJECT
  public:
    enum Orientation {
        VERTICAL = 1,    // a vertical bar, dragged left and right
        HORIZONTAL = 2,  // a horizontal bar, dragged up and down
    };
    static constexpr int THICKNESS = 5;

    // Places the bar over rect of the parent: horizontal when rect is at least as wide as it is tall, and made
    // THICKNESS pixels thick. The limits start at the bar's middle along its axis.
    CSplitterControl(QWidget* parent, const QRect& rect);

    Orientation BarOrientation() const { return orientation_; }
    void SetRange(int minimum, int maximum);
    int Minimum() const { return minimum_; }
    int Maximum() const { return maximum_; }
    bool Dragging() const { return dragging_; }
    // Moves the bar so that its middle along its axis lies at x (vertical) or y (horizontal), in the parent's
    // coordinates.
    void MoveBarTo(int x, int y);

  signals:
    void moved(int delta);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int Middle() const;  // the bar's middle along its axis, parent coordinates
    void ShowTrackLine(int at);

    Orientation orientation_ = VERTICAL;
    bool dragging_ = false;
    int minimum_ = 0;
    int maximum_ = 0;
    int start_ = 0;  // the middle where the drag began
    int track_ = 0;  // where the tracking line stands
    QPointer<QWidget> trackLine_;
};
