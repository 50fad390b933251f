// Kavro's own artwork, painted with QPainter at whatever size and pixel ratio a button asks for: the banner, the
// four scan-mode tiles, the glyph buttons of the wizard and its dialogs, and the window icon.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

enum class Art {
    BANNER,
    MODE_UNDELETE,
    MODE_UNFORMAT,
    MODE_FULL_SCAN,
    MODE_RECOVER_PARTITION,
    // Round glyphs for the small buttons of the top row.
    HELP,
    HOME,
    SEARCH,
    // Pills with a glyph on their left; the button writes its caption on the rest.
    BACK,
    NEXT,
    RESCAN,
    PREVIEW,
    FIND_PARTITION,
    START_RECOVER,
    EXPORT,
    IMPORT,
    PAUSE,
    RESUME,
    STOP,
    OK,
    CANCEL,
};

enum class ArtState { NORMAL, HOT, DISABLED };

// The picture of art in a state, size in device-independent pixels.
QPixmap ArtPixmap(Art art, ArtState state, QSize size, qreal devicePixelRatio = 1.0);
// The width, in device-independent pixels, of a pill's glyph part (where the caption must not go).
int PillGlyphWidth(QSize size);
// The window icon, at the usual sizes.
QIcon AppIcon();
// The icon of a drive row.
QIcon DriveIcon();
