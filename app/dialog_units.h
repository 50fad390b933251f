// Dialog units to pixels. A window's layout is given in dialog units of its font: a horizontal unit is a quarter
// of the font's average character width, a vertical unit an eighth of its height, so the layout follows the font.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font) {
        QFontMetrics fm(font);
        // The average width over the 52 letters, rounded half up, as the dialog manager measures it.
        int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        baseX_ = (letters / 26 + 1) / 2;
        baseY_ = fm.height();
        if (baseX_ <= 0) baseX_ = 6;
        if (baseY_ <= 0) baseY_ = 13;
    }
    int X(int du) const { return du * baseX_ / 4; }
    int Y(int du) const { return du * baseY_ / 8; }
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }
    QSize Size(int w, int h) const { return QSize(X(w), Y(h)); }

  private:
    int baseX_ = 6;
    int baseY_ = 13;
};

// The font the windows are laid out in ("MS Shell Dlg" 8 on the original): a sans serif of 11 pixels.
inline QFont DialogFont() {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(11);
    return f;
}

// "Arial " of height 12: the step text, the start page's description and the check box.
inline QFont ArialFont12() {
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(12);
    return f;
}
