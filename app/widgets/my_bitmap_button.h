// The image button of the wizard and its dialogs: a picture for the normal, hot (under the cursor) and disabled
// states, a caption in the label colour that turns to the hover colour under the cursor. With the keyboard focus
// it shows its hot picture inside a frame, so that the keyboard shows where it is; Space clicks it.
//
// It tells whoever listens when the cursor enters or leaves it (hoverChanged) and reports a double click
// (doubleClicked) besides the click; a double click does not click the button a second time.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>

class CMyBitmapButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Caption {
        BELOW,  // under the picture (mode tiles, round buttons)
        RIGHT,  // over the picture, right of its glyph (pills)
        NONE,   // the picture says it all (the banner)
    };

    explicit CMyBitmapButton(QWidget* parent = nullptr);

    void SetImages(const QPixmap& normal, const QPixmap& hot = {}, const QPixmap& disabled = {});
    void SetCaptionPlacement(Caption placement, int glyphWidth = 0);
    void SetFaceColor(const QColor& color);  // invalid colour: transparent over the parent's background
    void SetTextColor(const QColor& color) {
        textColor_ = color;
        update();
    }
    void SetHoverColor(const QColor& color) {
        hoverColor_ = color;
        update();
    }
    QColor CurrentTextColor() const { return hover_ ? hoverColor_ : textColor_; }

    // The text a page shows while the cursor is over the button.
    void SetDescription(const QString& text) { description_ = text; }
    QString Description() const { return description_; }
    bool Hover() const { return hover_; }

    // Resizes the button to its picture and caption, keeping its top-left corner.
    void SizeToContent();
    QSize sizeHint() const override;

  signals:
    void hoverChanged(bool hovered);
    void doubleClicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void SetHover(bool hover);
    const QPixmap& PictureForState() const;

    QPixmap normal_, hot_, disabled_;
    Caption caption_ = Caption::BELOW;
    int glyphWidth_ = 0;
    QColor face_;
    QColor textColor_;
    QColor hoverColor_;
    QString description_;
    bool hover_ = false;
};
