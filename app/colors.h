// The colours every window of the wizard shares.
#pragma once

#include <QColor>

inline const QColor PAGE_BACK_COLOR(180, 180, 220);    // pages and lists
inline const QColor DIALOG_BACK_COLOR(220, 221, 222);  // dialogs and the faces of their buttons
inline const QColor LABEL_TEXT_COLOR(0, 50, 100);
inline const QColor EDIT_TEXT_COLOR(90, 210, 110);  // edits, and button text under the cursor
