// The look the wizard's dialogs share: the dialog background, the label and edit colours, and the pill buttons.
#pragma once

#include <QString>

#include "app/widgets/artwork.h"

class QDialog;
class QWidget;
class CMyBitmapButton;

// Background RGB(220,221,222), the dialog font, the window icon and the title.
void PrepareDialog(QDialog* dialog, const QString& title);
// Text in LABEL_TEXT_COLOR.
void SetLabelColor(QWidget* widget);
// Text of edits and lists in EDIT_TEXT_COLOR.
void SetEditColor(QWidget* widget);
// A pill button with a glyph and a caption, its face the dialog background, sized to its picture.
CMyBitmapButton* MakePillButton(QWidget* parent, Art art, const QString& caption, int width = 112, int height = 38);
