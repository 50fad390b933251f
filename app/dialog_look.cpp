/*
 * Gives Qt widgets the wizard's shared look. Each helper copies a widget's palette or font,
 * changes a few entries and sets it back, so every entry it does not touch keeps its inherited
 * value.
 */
#include "app/dialog_look.h"

#include <QDialog>
#include <QPalette>

#include "app/colors.h"
#include "app/dialog_units.h"
#include "app/widgets/my_bitmap_button.h"

void PrepareDialog(QDialog* dialog, const QString& title) {
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, DIALOG_BACK_COLOR);
    dialog->setPalette(pal);
    // Without auto-fill, the Window colour set above is not painted behind the dialog's children.
    dialog->setAutoFillBackground(true);
    dialog->setFont(DialogFont());
    dialog->setWindowTitle(title);
    dialog->setWindowIcon(AppIcon());
}

void SetLabelColor(QWidget* widget) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, LABEL_TEXT_COLOR);
    pal.setColor(QPalette::Text, LABEL_TEXT_COLOR);
    widget->setPalette(pal);
}

void SetEditColor(QWidget* widget) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Text, EDIT_TEXT_COLOR);
    pal.setColor(QPalette::ButtonText, EDIT_TEXT_COLOR);
    widget->setPalette(pal);
    // The light green reads poorly in a thin face.
    QFont f = widget->font();
    f.setBold(true);
    widget->setFont(f);
}

CMyBitmapButton* MakePillButton(QWidget* parent, Art art, const QString& caption, int width, int height) {
    auto* b = new CMyBitmapButton(parent);
    QSize size(width, height);
    // A null parent renders the three pictures at device pixel ratio 1.
    qreal dpr = parent ? parent->devicePixelRatioF() : 1.0;
    b->SetImages(ArtPixmap(art, ArtState::NORMAL, size, dpr), ArtPixmap(art, ArtState::HOT, size, dpr),
                 ArtPixmap(art, ArtState::DISABLED, size, dpr));
    b->SetCaptionPlacement(CMyBitmapButton::Caption::RIGHT, PillGlyphWidth(size));
    b->setText(caption);
    QFont f = DialogFont();
    f.setBold(true);
    b->setFont(f);
    // This is called after the pictures, caption placement, text and bold font are all set, so it
    // sizes the button with every one of them in place.
    b->SizeToContent();
    return b;
}
