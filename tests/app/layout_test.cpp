// The wizard window's layout when resized, and its look: the page colour, the label colour, the banner and the
// artwork of the mode buttons.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QResizeEvent>
#include <map>
#include <set>

#include "app/dlg_start.h"
#include "app/widgets/my_bitmap_button.h"
#include "gui_test_support.h"

namespace {

struct Anchored {
    int id;
    int type;
};

// The anchor of each control: 0 keeps its left edge and size, 1 its distance from the right edge, 3 its
// distance from the bottom edge, 9 scales.
const Anchored ANCHORS[] = {
    {CKavroDlg::ID_WAIT_LINE, 9}, {CKavroDlg::ID_BY_TYPE_CHECK, 3},  {CKavroDlg::ID_HOME, 1},
    {CKavroDlg::ID_SEARCH, 1},    {CKavroDlg::ID_START_RECOVER, 1},  {CKavroDlg::ID_RESCAN, 3},
    {CKavroDlg::ID_NEXT, 3},      {CKavroDlg::ID_FIND_PARTITION, 3}, {CKavroDlg::ID_PREVIEW, 3},
    {CKavroDlg::ID_BACK, 3},      {CKavroDlg::ID_SUPPORT_LINK, 3},   {CKavroDlg::ID_HOME_LINK, 3},
    {CKavroDlg::ID_HELP, 1},      {CKavroDlg::ID_IMPORT, 1},         {CKavroDlg::ID_EXPORT, 3},
    {CKavroDlg::ID_STEP_TEXT, 9}, {CKavroDlg::ID_BANNER, 0},         {CKavroDlg::ID_PLACEHOLDER, 9},
};

void ResizeTo(CKavroDlg& w, QSize size) {
    w.resize(size);
    RunPosted();
}

}  // namespace

TEST(WizardLayout, TwiceTheSizeKeepsTheAnchors) {
    WizardFixture f;
    CKavroDlg& w = *f.wizard;
    w.show();
    RunPosted();
    QSize old = w.size();
    ASSERT_EQ(old, w.InitialClient().size());
    std::map<int, QRect> before;
    for (const Anchored& a : ANCHORS) before[a.id] = w.Control(a.id)->geometry();
    ResizeTo(w, old * 2);
    ASSERT_EQ(w.size(), old * 2);
    for (const Anchored& a : ANCHORS) {
        QRect b = before[a.id], n = w.Control(a.id)->geometry();
        SCOPED_TRACE(a.id);
        switch (a.type) {
            case 0:
                EXPECT_EQ(n.left(), b.left());
                EXPECT_EQ(n.size(), b.size());
                EXPECT_EQ(n.top(), b.top() * 2);
                break;
            case 1:
                EXPECT_EQ(w.width() - n.right(), old.width() - b.right());
                EXPECT_EQ(n.size(), b.size());
                EXPECT_EQ(n.bottom() + 1, (b.bottom() + 1) * 2);
                break;
            case 3:
                EXPECT_EQ(w.height() - n.bottom(), old.height() - b.bottom());
                EXPECT_EQ(n.size(), b.size());
                EXPECT_EQ(n.right() + 1, (b.right() + 1) * 2);
                break;
            case 9:
                EXPECT_EQ(n, QRect(b.topLeft() * 2, b.size() * 2));
                break;
        }
    }
    // The page fills the placeholder.
    EXPECT_EQ(w.StartPage()->size(), w.Control(CKavroDlg::ID_PLACEHOLDER)->size());
}

TEST(WizardLayout, CannotShrinkBelowHalf) {
    WizardFixture f;
    CKavroDlg& w = *f.wizard;
    w.show();
    RunPosted();
    QSize first = w.InitialClient().size();
    ResizeTo(w, first / 4);
    EXPECT_GE(w.width(), first.width() / 2);
    EXPECT_GE(w.height(), first.height() / 2);
    // A resize below half that reaches the window anyway moves nothing.
    ResizeTo(w, first);
    std::map<int, QRect> before;
    for (const Anchored& a : ANCHORS) before[a.id] = w.Control(a.id)->geometry();
    QResizeEvent tooSmall(first / 3, first);
    QApplication::sendEvent(&w, &tooSmall);
    for (const Anchored& a : ANCHORS) EXPECT_EQ(w.Control(a.id)->geometry(), before[a.id]) << a.id;
}

TEST(WizardLook, ColoursBannerAndArtwork) {
    WizardFixture f;
    CKavroDlg& w = *f.wizard;
    w.show();
    RunPosted();
    QImage shot = w.grab().toImage();
    // The page colour behind everything.
    EXPECT_EQ(QColor(shot.pixel(w.width() - 3, 100)), QColor(180, 180, 220));
    EXPECT_EQ(QColor(shot.pixel(w.StartPage()->geometry().left() + 4, w.StartPage()->geometry().top() + 4)),
              QColor(180, 180, 220));
    // The step text is drawn in the label colour.
    QRect step = w.Control(CKavroDlg::ID_STEP_TEXT)->geometry();
    bool labelColour = false;
    for (int y = step.top(); y <= step.bottom() && !labelColour; ++y)
        for (int x = step.left(); x <= step.right() && !labelColour; ++x)
            labelColour = QColor(shot.pixel(x, y)) == QColor(0, 50, 100);
    EXPECT_TRUE(labelColour);
    // The banner and each mode button show a picture, not a blank face.
    auto colours = [&](const QRect& r) {
        std::set<QRgb> seen;
        for (int y = r.top(); y <= r.bottom(); y += 2)
            for (int x = r.left(); x <= r.right(); x += 2) seen.insert(shot.pixel(x, y));
        return seen.size();
    };
    EXPECT_GT(colours(w.Control(CKavroDlg::ID_BANNER)->geometry()), 50u);
    for (int id :
         {DlgStart::ID_UNDELETE, DlgStart::ID_UNFORMAT, DlgStart::ID_FULL_SCAN, DlgStart::ID_RECOVER_PARTITION}) {
        CMyBitmapButton* b = w.StartPage()->Button(id);
        QRect r(b->mapTo(&w, QPoint(0, 0)), b->size());
        EXPECT_GT(colours(r), 50u) << id;
        EXPECT_EQ(b->CurrentTextColor(), QColor(0, 50, 100));
    }
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor(180, 180, 220));
}
