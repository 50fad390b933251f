// The start page: each mode button moves the wizard to the drive list once, with its mode, and hovering shows
// the mode's description.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QTest>

#include "app/dlg_start.h"
#include "app/widgets/my_bitmap_button.h"
#include "app/wizard_texts.h"
#include "gui_test_support.h"

namespace {

// One mode button: its id, the mode and submode it should set, and the text shown while it is
// hovered.
struct ModeCase {
    int id;
    uint8_t mode;
    uint8_t submode;  // SUBMODE_NONE: the submode is left as it was
    const char* description;
};

// The four mode buttons, in the order the tests walk them.
const ModeCase MODES[] = {
    {DlgStart::ID_UNDELETE, SCAN_MODE_DRIVE, SUBMODE_UNDELETE, texts::UNDELETE_DESCRIPTION},
    {DlgStart::ID_UNFORMAT, SCAN_MODE_UNFORMAT, SUBMODE_NONE, texts::UNFORMAT_DESCRIPTION},
    {DlgStart::ID_FULL_SCAN, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN, texts::FULL_SCAN_DESCRIPTION},
    {DlgStart::ID_RECOVER_PARTITION, SCAN_MODE_DRIVE, SUBMODE_RECOVER_PARTITION, texts::RECOVER_PARTITION_DESCRIPTION},
};

// Sends an enter or leave event straight to the widget without moving the real cursor. The enter
// event carries (5, 5) as its local and scene positions and that point mapped to global as its
// global position.
void Hover(QWidget* w, bool in) {
    if (in) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(w, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(w, &leave);
    }
}

}  // namespace

// Four buttons times three ways of clicking gives twelve runs in one wizard. Each run is returned
// to the start page with Back before the next.
TEST(StartPage, ClickAndDoubleClickEachMoveOnOnce) {
    WizardFixture f;
    f.wizard->show();
    for (const ModeCase& m : MODES) {
        for (int kind = 0; kind < 3; ++kind) {
            f.prompts.ClearLog();
            const int listings = f.lister.calls;
            // Set before every press, so the unformat case, whose table submode is SUBMODE_NONE,
            // can show that its press leaves the submode as it was.
            f.ctx.g_scanSubmode = SUBMODE_UNDELETE;
            CMyBitmapButton* button = f.wizard->StartPage()->Button(m.id);
            QPoint c = button->rect().center();
            if (kind == 0) {
                QTest::mouseClick(button, Qt::LeftButton, {}, c);
            } else if (kind == 1) {
                QTest::mouseDClick(button, Qt::LeftButton, {}, c);
            } else {
                // The whole sequence of a real double click: press, release, double click, release.
                QTest::mousePress(button, Qt::LeftButton, {}, c);
                QTest::mouseRelease(button, Qt::LeftButton, {}, c);
                QTest::mouseDClick(button, Qt::LeftButton, {}, c);
            }
            // Called twice, so that events posted while the first call runs are also handled
            // before the checks.
            RunPosted();
            RunPosted();
            EXPECT_EQ(f.wizard->WizardStep(), 1) << m.id << " kind " << kind;
            EXPECT_EQ(f.ctx.g_scanMode, m.mode);
            // Unformat expects the SUBMODE_UNDELETE set above; every other button expects its own
            // submode.
            EXPECT_EQ(f.ctx.g_scanSubmode, m.submode == SUBMODE_NONE ? uint8_t(SUBMODE_UNDELETE) : m.submode);
            EXPECT_EQ(f.lister.calls, listings + 1) << "the drive list is filled once";
            // A second Next on step 1 with no drive chosen would log a message, so a zero count
            // shows that the double click moved on only once.
            EXPECT_EQ(f.prompts.Count("message"), 0u) << "a second Next would have asked for a drive";
            // Back to step 0 resets the mode to SCAN_MODE_NONE, readying the next run.
            f.wizard->OnBack();
            ASSERT_EQ(f.wizard->WizardStep(), 0);
            EXPECT_EQ(f.ctx.g_scanMode, SCAN_MODE_NONE);
        }
    }
}

TEST(StartPage, HoverShowsEachDescription) {
    WizardFixture f;
    f.wizard->show();
    DlgStart* page = f.wizard->StartPage();
    EXPECT_EQ(page->Description()->text(), QString::fromUtf8(texts::START_DEFAULT));
    CMyBitmapButton* previous = nullptr;
    for (const ModeCase& m : MODES) {
        CMyBitmapButton* b = page->Button(m.id);
        // Straight from one button onto the next.
        if (previous) Hover(previous, false);
        Hover(b, true);
        EXPECT_EQ(page->Description()->text(), QString::fromUtf8(m.description)) << m.id;
        EXPECT_EQ(page->ShownButton(), m.id);
        EXPECT_EQ(b->CurrentTextColor(), QColor(90, 210, 110)) << "hovered text colour";
        previous = b;
    }
    Hover(previous, false);
    // Once a hover has ended, the default text is START_DEFAULT_AFTER_HOVER, not the START_DEFAULT
    // shown at first.
    EXPECT_EQ(page->Description()->text(), QString::fromUtf8(texts::START_DEFAULT_AFTER_HOVER));
    EXPECT_EQ(page->ShownButton(), 0);
    EXPECT_EQ(previous->CurrentTextColor(), QColor(0, 50, 100));
}

// Going from 600x300 to 450x240 scales x by 0.75 and y by 0.8. A centre at x 300 should move to
// 225, and one at y 150 to 120, each within 2 px, while sizes stay unchanged.
TEST(StartPage, ShrinkingKeepsButtonSizesAndMovesCentresInProportion) {
    TestApp();
    ScanContext ctx;
    DlgStart page(ctx);
    page.resize(600, 300);
    page.show();
    RunPosted();
    std::vector<QRect> before;
    for (const ModeCase& m : MODES) before.push_back(page.Button(m.id)->geometry());
    page.resize(450, 240);
    RunPosted();
    for (size_t i = 0; i < std::size(MODES); ++i) {
        QRect now = page.Button(MODES[i].id)->geometry();
        EXPECT_EQ(now.size(), before[i].size());
        // QRect::right() is left() + width() - 1, so adding 1 gives the true midpoint before it is
        // scaled by the width ratio.
        int oldCx = (before[i].left() + before[i].right() + 1) / 2;
        EXPECT_NEAR(now.center().x(), oldCx * 450 / 600, 2);
        int oldCy = (before[i].top() + before[i].bottom() + 1) / 2;
        EXPECT_NEAR(now.center().y(), oldCy * 240 / 300, 2);
    }
}

TEST(StartPage, ReturningToTheStartPageShowsNoStaleHover) {
    // The cursor is over a mode button when it is clicked; the page hides without a leave event.
    WizardFixture f;
    f.wizard->show();
    CMyBitmapButton* b = f.wizard->StartPage()->Button(DlgStart::ID_FULL_SCAN);
    Hover(b, true);
    // click() fires the button without any mouse movement, so no leave event ever reaches it.
    b->click();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    f.wizard->OnBack();
    // After Back, the button's hover flag, its text colour and the page's shown button must be
    // back to their idle values.
    EXPECT_FALSE(b->Hover());
    EXPECT_EQ(b->CurrentTextColor(), QColor(0, 50, 100));
    EXPECT_EQ(f.wizard->StartPage()->ShownButton(), 0);
    EXPECT_EQ(f.wizard->StartPage()->Description()->text(), QString::fromUtf8(texts::START_DEFAULT_AFTER_HOVER));
}
