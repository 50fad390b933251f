/*
 * Paints all of the wizard's artwork with QPainter at run time, with no image files. ArtPixmap
 * picks the piece for an Art: the banner, a mode tile, a round top-row button, or by default a
 * pill. Each piece draws its own frame, shadow and gradients, and then its symbol through
 * PaintGlyph, which dispatches to glyph painters. Every glyph scales from the width of a square
 * box. Hot states switch to the green palette, and disabled art is painted as normal and then
 * washed out. AppIcon and DriveIcon build multi-size icons from the same helpers.
 */
#include "app/widgets/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

namespace {

// The palette of the artwork: the wizard's label navy and hover green, and the lavender of its pages.
const QColor NAVY(0, 50, 100);
const QColor NAVY_LIGHT(40, 92, 160);
const QColor GREEN(90, 210, 110);
const QColor GREEN_DARK(38, 150, 70);
const QColor LAVENDER(180, 180, 220);
const QColor PAPER(250, 251, 255);

// Blends a towards b by t per channel, alpha included. t = 0 gives a and t = 1 gives b, so
// Mix(face, white, 0.6) lies 60% of the way to white.
QColor Mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

QImage Greyed(const QImage& in) {
    // Converted to non-premultiplied ARGB32 so the per-pixel edits below read and write straight
    // colour values.
    QImage out = in.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            QRgb p = line[x];
            int g = qGray(p);
            // Grey 0 maps to 150 and grey 255 to 240, squeezing every shade into pale greys.
            g = 150 + g * 90 / 255;  // washed out, so it reads as "not available"
            // Blue is raised by 8 (capped at 255) for a cool tint, and alpha drops to 3/5, so 255
            // becomes 153.
            line[x] = qRgba(g, g, qMin(255, g + 8), qAlpha(p) * 3 / 5);
        }
    }
    return out;
}

// ---- glyphs, each drawn into a square box --------------------------------------------------------------------

void ArrowGlyph(QPainter& p, const QRectF& b, const QColor& c, bool right) {
    QPainterPath path;
    // Only the box's width scales the shape, so the box must be square. The shaft runs from 0.18
    // to 0.52 of it at half-height 0.10, and the head runs to 0.84 at half-height 0.28. The left
    // arrow mirrors those distances from the right edge.
    qreal s = b.width();
    qreal cy = b.center().y();
    if (right) {
        path.moveTo(b.left() + 0.18 * s, cy - 0.10 * s);
        path.lineTo(b.left() + 0.52 * s, cy - 0.10 * s);
        path.lineTo(b.left() + 0.52 * s, cy - 0.28 * s);
        path.lineTo(b.left() + 0.84 * s, cy);
        path.lineTo(b.left() + 0.52 * s, cy + 0.28 * s);
        path.lineTo(b.left() + 0.52 * s, cy + 0.10 * s);
        path.lineTo(b.left() + 0.18 * s, cy + 0.10 * s);
    } else {
        path.moveTo(b.right() - 0.18 * s, cy - 0.10 * s);
        path.lineTo(b.right() - 0.52 * s, cy - 0.10 * s);
        path.lineTo(b.right() - 0.52 * s, cy - 0.28 * s);
        path.lineTo(b.right() - 0.84 * s, cy);
        path.lineTo(b.right() - 0.52 * s, cy + 0.28 * s);
        path.lineTo(b.right() - 0.52 * s, cy + 0.10 * s);
        path.lineTo(b.right() - 0.18 * s, cy + 0.10 * s);
    }
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(path);
}

// A circular arrow: an arc of `span` degrees from `start`, with a head at its end.
void CircleArrow(QPainter& p, const QRectF& circle, qreal start, qreal span, const QColor& c, qreal width) {
    QPen pen(c, width, Qt::SolidLine, Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt takes arc angles in sixteenths of a degree, counter-clockwise from three o'clock; a
    // negative span runs clockwise.
    p.drawArc(circle, int(start * 16), int(span * 16));
    qreal end = qDegreesToRadians(start + span);
    QPointF centre = circle.center();
    qreal r = circle.width() / 2;
    // Minus sin because screen y grows downward while the angles turn counter-clockwise.
    QPointF tip(centre.x() + r * qCos(end), centre.y() - r * qSin(end));
    // The head points along the arc's direction of travel.
    qreal dir = span > 0 ? 1 : -1;
    // (-sin, -cos) is the derivative of (cos, -sin) in the angle; dir flips it for clockwise arcs
    // so the head points forward. RefreshGlyph, for example, ends at 100 + 250 = 350 degrees.
    QPointF tangent(-qSin(end) * dir, -qCos(end) * dir);
    QPointF normal(qCos(end), -qSin(end));
    // The head reaches 2.1 stroke widths past the tip and spreads 0.9 of that on each side of the
    // arc.
    qreal h = width * 2.1;
    QPolygonF head;
    head << tip + tangent * h << tip + normal * h * 0.9 << tip - normal * h * 0.9;
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(head);
}

void MagnifierGlyph(QPainter& p, const QRectF& b, const QColor& c, const QColor& glass) {
    qreal s = b.width();
    // The lens covers 0.12 to 0.64 of the box; the handle starts at 0.58, inside the lens rim, and
    // runs diagonally to 0.86.
    QRectF lens(b.left() + 0.12 * s, b.top() + 0.12 * s, 0.52 * s, 0.52 * s);
    p.setPen(QPen(c, 0.11 * s, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(glass);
    p.drawEllipse(lens);
    p.drawLine(QPointF(b.left() + 0.58 * s, b.top() + 0.58 * s), QPointF(b.left() + 0.86 * s, b.top() + 0.86 * s));
}

void HouseGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    QPainterPath roof;
    roof.moveTo(b.left() + 0.10 * s, b.top() + 0.50 * s);
    roof.lineTo(b.center().x(), b.top() + 0.14 * s);
    roof.lineTo(b.right() - 0.10 * s, b.top() + 0.50 * s);
    p.setPen(QPen(c, 0.10 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roof);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath body;
    body.addRect(QRectF(b.left() + 0.24 * s, b.top() + 0.46 * s, 0.52 * s, 0.40 * s));
    QPainterPath door;
    door.addRect(QRectF(b.left() + 0.43 * s, b.top() + 0.62 * s, 0.14 * s, 0.24 * s));
    // The door is cut out of the body, so it shows the background instead of being painted over.
    p.drawPath(body.subtracted(door));
}

void QuestionGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    // The glyph's size follows the box height (78%), but never drops below 6 pixels.
    f.setPixelSize(qMax(6, int(b.height() * 0.78)));
    p.setFont(f);
    p.setPen(c);
    p.drawText(b, Qt::AlignCenter, QStringLiteral("?"));
}

void RefreshGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    // The ring is inset 22% on each side, leaving room for the arrowhead to stick out.
    QRectF circle = b.adjusted(0.22 * s, 0.22 * s, -0.22 * s, -0.22 * s);
    CircleArrow(p, circle, 100, 250, c, 0.10 * s);
}

void EyeGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    QPainterPath eye;
    QPointF l(b.left() + 0.10 * s, b.center().y()), r(b.right() - 0.10 * s, b.center().y());
    eye.moveTo(l);
    // Two quadratic curves, bent toward control points 0.12 from the top and bottom, make an
    // almond between the two side points.
    eye.quadTo(QPointF(b.center().x(), b.top() + 0.12 * s), r);
    eye.quadTo(QPointF(b.center().x(), b.bottom() - 0.12 * s), l);
    p.setPen(QPen(c, 0.08 * s));
    p.setBrush(Qt::NoBrush);
    p.drawPath(eye);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(b.center(), 0.14 * s, 0.14 * s);
}

void TrayGlyph(QPainter& p, const QRectF& b, const QColor& c, int arrow) {
    // arrow: +1 into the tray (down), -1 out of it (up)
    qreal s = b.width();
    QPainterPath tray;
    tray.moveTo(b.left() + 0.14 * s, b.top() + 0.56 * s);
    tray.lineTo(b.left() + 0.14 * s, b.top() + 0.84 * s);
    tray.lineTo(b.right() - 0.14 * s, b.top() + 0.84 * s);
    tray.lineTo(b.right() - 0.14 * s, b.top() + 0.56 * s);
    p.setPen(QPen(c, 0.09 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tray);
    qreal x = b.center().x();
    qreal top = b.top() + 0.12 * s, bottom = b.top() + 0.66 * s;
    // The shaft stops short of the tip (0.12 s for the down arrow, 0.14 s for the up arrow) so its
    // round cap stays inside the triangle, whose base lies 0.20 s from the tip.
    p.drawLine(QPointF(x, top + (arrow > 0 ? 0 : 0.14 * s)), QPointF(x, bottom - (arrow > 0 ? 0.12 * s : 0)));
    QPolygonF head;
    if (arrow > 0)
        head << QPointF(x - 0.17 * s, bottom - 0.20 * s) << QPointF(x + 0.17 * s, bottom - 0.20 * s)
             << QPointF(x, bottom);
    else
        head << QPointF(x - 0.17 * s, top + 0.20 * s) << QPointF(x + 0.17 * s, top + 0.20 * s) << QPointF(x, top);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(head);
}

void PlatterGlyph(QPainter& p, const QRectF& circle, const QColor& rim, const QColor& face) {
    // The gradient's focal point sits up and to the left of the centre, so the highlight falls
    // there.
    QRadialGradient g(circle.center(), circle.width() / 2,
                      circle.center() - QPointF(circle.width() * 0.15, circle.width() * 0.2));
    g.setColorAt(0, Mix(face, Qt::white, 0.6));
    g.setColorAt(1, face);
    p.setPen(QPen(rim, qMax(1.0, circle.width() * 0.05)));
    p.setBrush(g);
    p.drawEllipse(circle);
    p.setPen(QPen(Mix(face, rim, 0.35), qMax(0.8, circle.width() * 0.02)));
    p.setBrush(Qt::NoBrush);
    // Two grooves at 72% and 50% of the diameter: a width of 40 gives an inset of 5.6 per side, so
    // the outer groove is 28.8 across.
    for (qreal k : {0.72, 0.50}) {
        qreal d = circle.width() * (1 - k) / 2;
        p.drawEllipse(circle.adjusted(d, d, -d, -d));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(rim);
    p.drawEllipse(circle.center(), circle.width() * 0.09, circle.width() * 0.09);
}

void FindPartitionGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    QRectF disk(b.left() + 0.06 * s, b.top() + 0.06 * s, 0.62 * s, 0.62 * s);
    p.setPen(QPen(c, 0.07 * s));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(disk);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // A filled wedge from twelve o'clock, 100 degrees clockwise.
    p.drawPie(disk, 90 * 16, -100 * 16);
    QRectF lens(b.left() + 0.46 * s, b.top() + 0.46 * s, 0.30 * s, 0.30 * s);
    p.setPen(QPen(c, 0.08 * s, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::white);
    p.drawEllipse(lens);
    p.drawLine(QPointF(b.left() + 0.72 * s, b.top() + 0.72 * s), QPointF(b.left() + 0.92 * s, b.top() + 0.92 * s));
}

void DocumentGlyph(QPainter& p, const QRectF& b, const QColor& c, bool arrowIn) {
    qreal s = b.width();
    QPainterPath page;
    qreal l = b.left() + 0.22 * s, t = b.top() + 0.10 * s, r = b.right() - 0.22 * s, bo = b.bottom() - 0.10 * s;
    page.moveTo(l, t);
    page.lineTo(r - 0.16 * s, t);
    page.lineTo(r, t + 0.16 * s);
    page.lineTo(r, bo);
    page.lineTo(l, bo);
    page.closeSubpath();
    p.setPen(QPen(c, 0.07 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(page);
    // The arrow's box starts 0.12 s left of the box, so the arrow crosses the page's left edge
    // into it.
    if (arrowIn) ArrowGlyph(p, QRectF(b.left() - 0.12 * s, b.top() + 0.22 * s, 0.62 * s, 0.62 * s), c, true);
}

void PauseGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(b.left() + 0.26 * s, b.top() + 0.22 * s, 0.16 * s, 0.56 * s), 0.04 * s, 0.04 * s);
    p.drawRoundedRect(QRectF(b.left() + 0.58 * s, b.top() + 0.22 * s, 0.16 * s, 0.56 * s), 0.04 * s, 0.04 * s);
}

void PlayGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    QPolygonF tri;
    tri << QPointF(b.left() + 0.32 * s, b.top() + 0.20 * s) << QPointF(b.left() + 0.80 * s, b.center().y())
        << QPointF(b.left() + 0.32 * s, b.bottom() - 0.20 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(tri);
}

void StopGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(b.adjusted(0.26 * s, 0.26 * s, -0.26 * s, -0.26 * s), 0.06 * s, 0.06 * s);
}

void CheckGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    QPainterPath tick;
    tick.moveTo(b.left() + 0.22 * s, b.top() + 0.52 * s);
    tick.lineTo(b.left() + 0.42 * s, b.top() + 0.72 * s);
    tick.lineTo(b.left() + 0.80 * s, b.top() + 0.30 * s);
    p.setPen(QPen(c, 0.12 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

void CrossGlyph(QPainter& p, const QRectF& b, const QColor& c) {
    qreal s = b.width();
    p.setPen(QPen(c, 0.12 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(b.left() + 0.28 * s, b.top() + 0.28 * s), QPointF(b.right() - 0.28 * s, b.bottom() - 0.28 * s));
    p.drawLine(QPointF(b.right() - 0.28 * s, b.top() + 0.28 * s), QPointF(b.left() + 0.28 * s, b.bottom() - 0.28 * s));
}

// Draws only the inner symbol, in colour c. Arts with no symbol here, such as the banner and the
// mode tiles, reach default and draw nothing. HOME and SEARCH are drawn in a smaller box.
void PaintGlyph(QPainter& p, Art art, const QRectF& b, const QColor& c) {
    switch (art) {
        case Art::BACK:
            ArrowGlyph(p, b, c, false);
            break;
        case Art::NEXT:
            ArrowGlyph(p, b, c, true);
            break;
        case Art::RESCAN:
            RefreshGlyph(p, b, c);
            break;
        case Art::PREVIEW:
            EyeGlyph(p, b, c);
            break;
        case Art::FIND_PARTITION:
            FindPartitionGlyph(p, b, c);
            break;
        case Art::START_RECOVER:
            // START_RECOVER points into the tray and EXPORT points out of it.
            TrayGlyph(p, b, c, +1);
            break;
        case Art::EXPORT:
            TrayGlyph(p, b, c, -1);
            break;
        case Art::IMPORT:
            DocumentGlyph(p, b, c, true);
            break;
        case Art::PAUSE:
            PauseGlyph(p, b, c);
            break;
        case Art::RESUME:
            PlayGlyph(p, b, c);
            break;
        case Art::STOP:
            StopGlyph(p, b, c);
            break;
        case Art::OK:
            CheckGlyph(p, b, c);
            break;
        case Art::CANCEL:
            CrossGlyph(p, b, c);
            break;
        case Art::HELP:
            QuestionGlyph(p, b, c);
            break;
        case Art::HOME:
            HouseGlyph(p, b.adjusted(b.width() * 0.08, b.width() * 0.05, -b.width() * 0.08, -b.width() * 0.1), c);
            break;
        case Art::SEARCH:
            MagnifierGlyph(p, b.adjusted(b.width() * 0.06, b.width() * 0.06, -b.width() * 0.06, -b.width() * 0.06), c,
                           Qt::transparent);
            break;
        default:
            break;
    }
}

// ---- the pieces ----------------------------------------------------------------------------------------------

// A pill: a rounded bar with a round glyph badge at its left end.
void PaintPill(QPainter& p, Art art, ArtState state, const QSizeF& size) {
    // The half-pixel inset puts 1-pixel lines on pixel centres, so antialiasing does not smear
    // them over two pixels.
    QRectF r(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    // A soft shadow under the bar.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 30, 70, 40));
    // Half the height rounds the ends fully, capped at 14 pixels for tall pills.
    qreal radius = qMin(r.height() / 2, 14.0);
    p.drawRoundedRect(r.adjusted(1.5, 2.5, -0.5, 0), radius, radius);
    // The bar leaves 1.5 pixels at the right and 2 at the bottom, where the shadow drawn beneath
    // shows.
    QRectF bar = r.adjusted(0, 0, -1.5, -2);
    QLinearGradient face(bar.topLeft(), bar.bottomLeft());
    bool hot = state == ArtState::HOT;
    face.setColorAt(0, hot ? QColor(255, 255, 255) : QColor(252, 252, 255));
    face.setColorAt(0.5, hot ? QColor(236, 248, 240) : QColor(232, 233, 247));
    face.setColorAt(1, hot ? QColor(205, 236, 214) : QColor(204, 205, 232));
    p.setBrush(face);
    p.setPen(QPen(hot ? GREEN_DARK : QColor(120, 122, 178), 1.2));
    p.drawRoundedRect(bar, radius, radius);
    // A gloss line along the top.
    p.setPen(QPen(QColor(255, 255, 255, 200), 1.0));
    p.drawLine(QPointF(bar.left() + radius, bar.top() + 1.5), QPointF(bar.right() - radius, bar.top() + 1.5));

    // Badge diameter is the bar height less 10, at most 40. For a 36-pixel pill, r is 35 high, bar
    // is 33, d is 23 and the radius is 14.
    qreal d = qMin(bar.height() - 10.0, 40.0);
    // The badge's left margin equals its top and bottom margin plus 2, which centres it in the
    // bar's rounded end.
    QRectF badge(bar.left() + (bar.height() - d) / 2 + 2, bar.center().y() - d / 2, d, d);
    QLinearGradient bg(badge.topLeft(), badge.bottomLeft());
    // Green for the forward arts, red for STOP and CANCEL, light navy for the rest; the hot state
    // lightens the colour by 15%.
    bool go = art == Art::NEXT || art == Art::START_RECOVER || art == Art::OK || art == Art::RESUME;
    QColor base = go ? GREEN_DARK : (art == Art::STOP || art == Art::CANCEL ? QColor(196, 64, 64) : NAVY_LIGHT);
    if (hot) base = base.lighter(115);
    bg.setColorAt(0, Mix(base, Qt::white, 0.25));
    bg.setColorAt(1, base.darker(120));
    p.setPen(QPen(base.darker(140), 1.0));
    p.setBrush(bg);
    p.drawEllipse(badge);
    // The glyph takes the badge less 18% on each side.
    PaintGlyph(p, art, badge.adjusted(d * 0.18, d * 0.18, -d * 0.18, -d * 0.18), Qt::white);
}

// A round glyph button of the top row.
void PaintRound(QPainter& p, Art art, ArtState state, const QSizeF& size) {
    // The disc is 3 pixels smaller than the shorter side, which leaves room for the shadow offset
    // 0.8 right and 1.6 down. It is centred horizontally and sits 1 pixel from the top.
    qreal d = qMin(size.width(), size.height()) - 3;
    QRectF c((size.width() - d) / 2, 1, d, d);
    bool hot = state == ArtState::HOT;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 30, 70, 45));
    p.drawEllipse(c.translated(0.8, 1.6));
    QLinearGradient g(c.topLeft(), c.bottomLeft());
    QColor base = hot ? GREEN_DARK : NAVY_LIGHT;
    g.setColorAt(0, Mix(base, Qt::white, 0.35));
    g.setColorAt(1, base.darker(125));
    p.setPen(QPen(hot ? GREEN : base.darker(150), hot ? 1.6 : 1.0));
    p.setBrush(g);
    p.drawEllipse(c);
    PaintGlyph(p, art, c.adjusted(d * 0.2, d * 0.2, -d * 0.2, -d * 0.2), Qt::white);
}

void UndeleteTile(QPainter& p, const QRectF& b, bool hot) {
    qreal s = b.width();
    // A page with a folded corner and text lines...
    QRectF pg(b.left() + 0.20 * s, b.top() + 0.10 * s, 0.50 * s, 0.64 * s);
    QPainterPath page;
    page.moveTo(pg.topLeft());
    page.lineTo(pg.right() - 0.14 * s, pg.top());
    page.lineTo(pg.right(), pg.top() + 0.14 * s);
    page.lineTo(pg.bottomRight());
    page.lineTo(pg.bottomLeft());
    page.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 20, 60, 40));
    // The shadow is the same page outline offset down-right at low alpha.
    p.drawPath(page.translated(0.02 * s, 0.025 * s));
    p.setPen(QPen(NAVY, 0.025 * s));
    p.setBrush(PAPER);
    p.drawPath(page);
    QPainterPath fold;
    fold.moveTo(pg.right() - 0.14 * s, pg.top());
    fold.lineTo(pg.right() - 0.14 * s, pg.top() + 0.14 * s);
    fold.lineTo(pg.right(), pg.top() + 0.14 * s);
    p.setBrush(QColor(210, 212, 236));
    p.drawPath(fold);
    p.setPen(QPen(QColor(150, 160, 200), 0.03 * s, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 4; ++i) {
        qreal y = pg.top() + 0.24 * s + i * 0.09 * s;
        // The last text line is shorter, like the end of a paragraph.
        p.drawLine(QPointF(pg.left() + 0.08 * s, y), QPointF(pg.right() - (i == 3 ? 0.22 : 0.08) * s, y));
    }
    // ...and the green arrow that brings it back.
    QRectF ring(b.left() + 0.46 * s, b.top() + 0.46 * s, 0.40 * s, 0.40 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(hot ? QColor(255, 255, 255) : QColor(246, 250, 246));
    // A pale disc 0.05 s larger than the ring separates the arrow from the page beneath it.
    p.drawEllipse(ring.adjusted(-0.05 * s, -0.05 * s, 0.05 * s, 0.05 * s));
    // Starts at 200 degrees and turns 290 clockwise.
    CircleArrow(p, ring.adjusted(0.07 * s, 0.07 * s, -0.07 * s, -0.07 * s), 200, -290, hot ? GREEN : GREEN_DARK,
                0.055 * s);
}

void UnformatTile(QPainter& p, const QRectF& b, bool hot) {
    qreal s = b.width();
    // A drive case seen from above with its platter...
    QRectF box(b.left() + 0.14 * s, b.top() + 0.12 * s, 0.60 * s, 0.72 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 20, 60, 45));
    p.drawRoundedRect(box.translated(0.02 * s, 0.025 * s), 0.06 * s, 0.06 * s);
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, QColor(96, 118, 170));
    g.setColorAt(1, QColor(22, 48, 98));
    p.setPen(QPen(NAVY, 0.02 * s));
    p.setBrush(g);
    p.drawRoundedRect(box, 0.06 * s, 0.06 * s);
    QRectF platter(box.left() + 0.06 * s, box.top() + 0.06 * s, 0.48 * s, 0.48 * s);
    PlatterGlyph(p, platter, QColor(20, 40, 80), QColor(200, 206, 226));
    // the head arm
    p.setPen(QPen(QColor(230, 232, 240), 0.035 * s, Qt::SolidLine, Qt::RoundCap));
    // The arm runs from near the case's lower-right corner to just below and right of the
    // platter's hub.
    p.drawLine(QPointF(box.right() - 0.08 * s, box.bottom() - 0.08 * s),
               QPointF(platter.center().x() + 0.05 * s, platter.center().y() + 0.12 * s));
    // ...and a green arrow turning the format back.
    QRectF ring(b.left() + 0.50 * s, b.top() + 0.50 * s, 0.38 * s, 0.38 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(hot ? QColor(255, 255, 255) : QColor(246, 250, 246));
    p.drawEllipse(ring);
    // Starts at 60 degrees and turns 280 counter-clockwise.
    CircleArrow(p, ring.adjusted(0.07 * s, 0.07 * s, -0.07 * s, -0.07 * s), 60, 280, hot ? GREEN : GREEN_DARK,
                0.05 * s);
}

void FullScanTile(QPainter& p, const QRectF& b, bool hot) {
    qreal s = b.width();
    QRectF platter(b.left() + 0.08 * s, b.top() + 0.08 * s, 0.64 * s, 0.64 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 20, 60, 40));
    p.drawEllipse(platter.translated(0.02 * s, 0.025 * s));
    PlatterGlyph(p, platter, NAVY, QColor(176, 186, 222));
    // A scan sweep over the platter.
    QConicalGradient sweep(platter.center(), 30);
    sweep.setColorAt(0, QColor(90, 210, 110, hot ? 190 : 150));
    sweep.setColorAt(0.25, QColor(90, 210, 110, 0));
    sweep.setColorAt(1, QColor(90, 210, 110, 0));
    p.setBrush(sweep);
    p.drawPie(platter.adjusted(0.03 * s, 0.03 * s, -0.03 * s, -0.03 * s), 30 * 16, -90 * 16);
    // The magnifier.
    QRectF lens(b.left() + 0.44 * s, b.top() + 0.44 * s, 0.32 * s, 0.32 * s);
    p.setPen(QPen(hot ? GREEN_DARK : NAVY, 0.07 * s, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(lens);
    p.setPen(QPen(hot ? GREEN_DARK : NAVY, 0.10 * s, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(lens.right() - 0.02 * s, lens.bottom() - 0.02 * s),
               QPointF(b.left() + 0.92 * s, b.top() + 0.92 * s));
    p.setPen(QPen(QColor(255, 255, 255, 220), 0.025 * s, Qt::SolidLine, Qt::RoundCap));
    // A short white arc of 70 degrees, from 100 degrees, on the lens's upper left.
    p.drawArc(lens.adjusted(0.06 * s, 0.06 * s, -0.06 * s, -0.06 * s), 100 * 16, 70 * 16);
}

void PartitionTile(QPainter& p, const QRectF& b, bool hot) {
    qreal s = b.width();
    QRectF disk(b.left() + 0.10 * s, b.top() + 0.12 * s, 0.68 * s, 0.68 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 20, 60, 40));
    p.drawEllipse(disk.translated(0.02 * s, 0.025 * s));
    // Three partitions of the disk...
    struct Slice {
        int start, span;
        QColor c;
    };
    // Start and span are in degrees: the three slices cover 90 to 240, 240 to 360 and 0 to 40,
    // leaving 40 to 90 open.
    const Slice slices[] = {
        {90, 150, QColor(70, 100, 170)}, {240, 120, QColor(120, 140, 200)}, {0, 40, QColor(160, 170, 220)}};
    p.setPen(QPen(PAPER, 0.02 * s));
    for (const Slice& sl : slices) {
        p.setBrush(sl.c);
        p.drawPie(disk, sl.start * 16, sl.span * 16);
    }
    // ...and the lost one, pulled out and found again in green.
    QPointF out(qCos(qDegreesToRadians(65.0)) * 0.09 * s, -qSin(qDegreesToRadians(65.0)) * 0.09 * s);
    QLinearGradient g(disk.topRight(), disk.center());
    g.setColorAt(0, hot ? GREEN : QColor(120, 220, 140));
    g.setColorAt(1, GREEN_DARK);
    p.setBrush(g);
    p.setPen(QPen(PAPER, 0.025 * s));
    // The green slice is the same 40-to-90 wedge, drawn at the moved position.
    p.drawPie(disk.translated(out), 40 * 16, 50 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(PAPER);
    // The hub is a paper-coloured disc with a navy dot, drawn over the slices' points.
    p.drawEllipse(disk.center(), 0.09 * s, 0.09 * s);
    p.setBrush(NAVY);
    p.drawEllipse(disk.center(), 0.04 * s, 0.04 * s);
    // A small check mark on the recovered slice.
    QRectF badge(b.left() + 0.62 * s, b.top() + 0.60 * s, 0.28 * s, 0.28 * s);
    p.setBrush(hot ? GREEN : GREEN_DARK);
    p.setPen(QPen(PAPER, 0.025 * s));
    p.drawEllipse(badge);
    CheckGlyph(p, badge, Qt::white);
}

void PaintModeTile(QPainter& p, Art art, ArtState state, const QSizeF& size) {
    bool hot = state == ArtState::HOT;
    // The tile leaves 3 pixels for its shadow, which is offset 1.2 right and 2 down.
    QRectF tile(1, 1, size.width() - 3, size.height() - 3);
    qreal radius = size.width() * 0.16;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 30, 70, hot ? 60 : 45));
    p.drawRoundedRect(tile.translated(1.2, 2.0), radius, radius);
    QLinearGradient face(tile.topLeft(), tile.bottomLeft());
    face.setColorAt(0, hot ? QColor(255, 255, 255) : QColor(246, 246, 253));
    face.setColorAt(1, hot ? QColor(214, 240, 222) : QColor(206, 206, 238));
    p.setBrush(face);
    p.setPen(QPen(hot ? GREEN_DARK : QColor(128, 128, 184), hot ? 2.0 : 1.2));
    p.drawRoundedRect(tile, radius, radius);
    p.setPen(QPen(QColor(255, 255, 255, 210), 1.0));
    p.setBrush(Qt::NoBrush);
    // An inner white outline 1.5 pixels in, with the radius reduced to match.
    p.drawRoundedRect(tile.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, radius - 1.5);
    // The pictures use the tile less 12% of the width on each side; for a 100-pixel tile, b is 73
    // across.
    qreal inset = size.width() * 0.12;
    QRectF b = tile.adjusted(inset, inset, -inset, -inset);
    switch (art) {
        case Art::MODE_UNDELETE:
            UndeleteTile(p, b, hot);
            break;
        case Art::MODE_UNFORMAT:
            UnformatTile(p, b, hot);
            break;
        case Art::MODE_FULL_SCAN:
            FullScanTile(p, b, hot);
            break;
        case Art::MODE_RECOVER_PARTITION:
            PartitionTile(p, b, hot);
            break;
        default:
            break;
    }
}

void PaintLogoMark(QPainter& p, const QRectF& b) {
    qreal s = b.width();
    QRectF platter = b.adjusted(0.06 * s, 0.06 * s, -0.06 * s, -0.06 * s);
    QLinearGradient g(platter.topLeft(), platter.bottomRight());
    g.setColorAt(0, QColor(60, 104, 176));
    g.setColorAt(1, QColor(0, 40, 88));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(platter);
    p.setPen(QPen(QColor(255, 255, 255, 70), qMax(1.0, 0.025 * s)));
    p.setBrush(Qt::NoBrush);
    // Two faint rings, 0.18 s and 0.30 s in from the platter's edge.
    for (qreal k : {0.18, 0.30}) p.drawEllipse(platter.adjusted(k * s, k * s, -k * s, -k * s));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(platter.center(), 0.07 * s, 0.07 * s);
    // The arrow circles just inside the full box, outside the platter, from 140 degrees and 250
    // clockwise; its stroke is never thinner than 1.5 pixels.
    CircleArrow(p, b.adjusted(0.01 * s, 0.01 * s, -0.01 * s, -0.01 * s), 140, -250, GREEN, qMax(1.5, 0.075 * s));
}

void PaintBanner(QPainter& p, const QSizeF& size) {
    qreal h = size.height();
    // Every measure derives from the banner's height h; the mark is a 0.8 h square near the left.
    QRectF mark(h * 0.08, h * 0.1, h * 0.8, h * 0.8);
    PaintLogoMark(p, mark);
    qreal x = mark.right() + h * 0.18;
    QFont word(QStringLiteral("DejaVu Sans"));
    word.setBold(true);
    word.setPixelSize(int(h * 0.46));
    word.setLetterSpacing(QFont::PercentageSpacing, 96);
    p.setFont(word);
    QFontMetricsF fm(word);
    // The wordmark's baseline is at 0.56 h; the tag line sits 0.26 h below it.
    qreal base = h * 0.56;
    p.setPen(NAVY);
    p.drawText(QPointF(x, base), QStringLiteral("Kavro"));
    // The wordmark's measured width places the underline and the version text after it.
    qreal wordWidth = fm.horizontalAdvance(QStringLiteral("Kavro"));
    QFont tag(QStringLiteral("DejaVu Sans"));
    tag.setPixelSize(qMax(8, int(h * 0.155)));
    tag.setLetterSpacing(QFont::AbsoluteSpacing, h * 0.02);
    p.setFont(tag);
    p.setPen(QColor(50, 70, 130));
    p.drawText(QPointF(x + 2, base + h * 0.26), QStringLiteral("DATA RECOVERY WIZARD"));
    // The green underline under the wordmark, and the version at its end.
    p.setPen(Qt::NoPen);
    // The underline's gradient fades from green to clear over 1.9 times the wordmark's width.
    QLinearGradient line(QPointF(x, 0), QPointF(x + wordWidth * 1.9, 0));
    line.setColorAt(0, GREEN);
    line.setColorAt(1, QColor(90, 210, 110, 0));
    p.setBrush(line);
    p.drawRoundedRect(QRectF(x + 2, base + h * 0.07, wordWidth * 1.9, h * 0.035), 1, 1);
    QFont ver(QStringLiteral("DejaVu Sans"));
    ver.setPixelSize(qMax(8, int(h * 0.15)));
    ver.setBold(true);
    p.setFont(ver);
    p.setPen(GREEN_DARK);
    // The version text starts 0.1 h past the wordmark's end, 0.25 h above its baseline.
    p.drawText(QPointF(x + wordWidth + h * 0.1, base - h * 0.25), QStringLiteral("2.64"));
}

}  // namespace

// Estimates the width, from the height alone, from the pill's left edge to the end of its badge,
// plus 4 pixels. For height 36, d = 24, so (36 - 2 - 24) / 2 + 2 + 24 + 4 = 35.
int PillGlyphWidth(QSize size) {
    qreal d = qMin(size.height() - 12.0, 40.0);
    return int((size.height() - 2 - d) / 2 + 2 + d + 4);
}

QPixmap ArtPixmap(Art art, ArtState state, QSize size, qreal devicePixelRatio) {
    // The image holds size times devicePixelRatio device pixels, while setDevicePixelRatio lets
    // the painters below work in logical units of size.
    QImage img(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(devicePixelRatio);
    img.fill(Qt::transparent);
    {
        // The painter lives in its own block, so it ends before the image is greyed or turned into
        // a pixmap.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // Disabled art is painted in the normal state and washed out afterwards by Greyed.
        ArtState drawn = state == ArtState::DISABLED ? ArtState::NORMAL : state;
        QSizeF s(size);
        switch (art) {
            case Art::BANNER:
                PaintBanner(p, s);
                break;
            case Art::MODE_UNDELETE:
            case Art::MODE_UNFORMAT:
            case Art::MODE_FULL_SCAN:
            case Art::MODE_RECOVER_PARTITION:
                PaintModeTile(p, art, drawn, s);
                break;
            case Art::HELP:
            case Art::HOME:
            case Art::SEARCH:
                PaintRound(p, art, drawn, s);
                break;
            default:
                // Every art not listed above, such as BACK, NEXT, OK and STOP, becomes a pill.
                PaintPill(p, art, drawn, s);
                break;
        }
    }
    if (state == ArtState::DISABLED) img = Greyed(img);
    return QPixmap::fromImage(img);
}

QIcon AppIcon() {
    QIcon icon;
    // One image per listed side, so QIcon can pick the nearest size for each use.
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF tile(0.5, 0.5, side - 1.0, side - 1.0);
        QLinearGradient g(tile.topLeft(), tile.bottomLeft());
        g.setColorAt(0, QColor(236, 236, 252));
        g.setColorAt(1, LAVENDER);
        // The outline widens with the side, never below 1 pixel.
        p.setPen(QPen(QColor(110, 110, 170), qMax(1.0, side / 48.0)));
        p.setBrush(g);
        p.drawRoundedRect(tile, side * 0.2, side * 0.2);
        PaintLogoMark(p, tile.adjusted(side * 0.1, side * 0.1, -side * 0.1, -side * 0.1));
        // Painting ends before the image is copied into the icon.
        p.end();
        icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}

QIcon DriveIcon() {
    // A disk drive seen from the front: a metal case with a darker label band and a green activity light.
    QIcon icon;
    for (int side : {16, 24, 32, 48}) {
        QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        qreal s = side;
        QRectF box(0.05 * s, 0.22 * s, 0.90 * s, 0.58 * s);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 30, 70, 50));
        p.drawRoundedRect(box.translated(0.02 * s, 0.04 * s), 0.1 * s, 0.1 * s);
        QLinearGradient g(box.topLeft(), box.bottomLeft());
        g.setColorAt(0, QColor(240, 242, 250));
        g.setColorAt(0.5, QColor(200, 204, 224));
        g.setColorAt(1, QColor(150, 156, 190));
        p.setPen(QPen(NAVY, qMax(1.0, s / 24)));
        p.setBrush(g);
        p.drawRoundedRect(box, 0.1 * s, 0.1 * s);
        // The band starts 0.32 s into the case and spans 0.52 s; the green light is centred on the
        // band's height, 0.14 s from the case's right edge.
        QRectF band(box.left() + 0.08 * s, box.top() + 0.32 * s, 0.52 * s, 0.14 * s);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(60, 80, 130));
        p.drawRoundedRect(band, 0.03 * s, 0.03 * s);
        p.setBrush(GREEN);
        p.drawEllipse(QPointF(box.right() - 0.14 * s, band.center().y()), 0.06 * s, 0.06 * s);
        p.end();
        icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}
