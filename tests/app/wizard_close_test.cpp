// Leaving the results of Undelete Quick on preview_fat32.img (mkfs.vfat and mtools): Esc and the close box ask
// first, in a question of their own (closing loses the results), while results that no file holds are shown, and
// close at once otherwise; Back keeps its own question; and nothing the window does waits for a device read of
// the preview or the hex view, however long the disk takes over it.
//
// With KAVRO_SCREENSHOT_DIR set (a real display, e.g. under xvfb-run), the close box's question is saved there.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "app/core/background_read.h"
#include "app/dlg_start.h"
#include "app/gui_prompts.h"
#include "app/hex_view.h"
#include "app/scan_result.h"
#include "app/wizard_texts.h"
#include "gui_test_support.h"
#include "preview_test_support.h"
#include "tests/support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// The wizard at step 3 with the results of Undelete Quick on preview_fat32.img.
struct ResultsWizard : ImageWizardFixture {
    ResultsWizard() : ImageWizardFixture(FixturePath("preview_fat32.img")) {
        wizard->show();
        wizard->StartPage()->OnUndeleteQuick();
        RunPosted();
        EXPECT_TRUE(ScanRow("C:(FAT32)"));
        EXPECT_EQ(wizard->WizardStep(), 2);
        EXPECT_GT(store.FileTotal(), 0u);
        prompts.ClearLog();
    }
    // The file named name anywhere in the results.
    FileRef File(const std::string& name) const {
        std::optional<FileRef> found;
        std::function<void(uint32_t)> walk = [&](uint32_t node) {
            for (uint32_t k = 0; k < store.FileCount(node); ++k)
                if (store.File(node, k)->name == name) found = store.RefOf(node, k);
            for (uint32_t i = 0; i < store.ChildCount(node); ++i) walk(store.ChildAt(node, i));
        };
        walk(0);
        EXPECT_TRUE(found) << name;
        return found.value_or(FileRef{});
    }
    PreView& Preview() const { return *wizard->ResultsPage()->PreviewPage(); }
    // The scanned disk (an image of the volume itself).
    const Device& Disk() const { return *ctx.g_currentDrive->device.handle; }
    // From now on every read of the disk takes seconds, as on a failing disk the kernel retries.
    void StallTheDisk() const { Disk().InjectReadDelay(0, Disk().Size(), std::chrono::seconds(3)); }
    // Until reads reads of the disk are stalled.
    void WaitForStalledReads(uint64_t reads) const {
        while (Disk().DelayedReads() < reads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

void PressEscape(QWidget& w) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &press);
}

TEST(WizardClose, EscAndTheCloseBoxAskFirstWhileResultsWouldBeLost) {
    const std::string question = std::string("yesno ") + texts::CLOSE_QUESTION;
    EXPECT_STREQ(texts::CLOSE_QUESTION, "Close Kavro? The scan results have not been exported and will be lost.");
    {
        // Shown and not exported: both ask whether to close and lose them; No keeps the results, Yes closes. Back
        // asks its own question, and No there keeps the results too.
        ResultsWizard f;
        f.wizard->OnBack();
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("yesno ") + texts::RESCAN_QUESTION});
        EXPECT_EQ(f.wizard->WizardStep(), 2);
        f.prompts.ClearLog();
        PressEscape(*f.wizard);
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{question});
        EXPECT_TRUE(f.wizard->isVisible());
        EXPECT_EQ(f.wizard->WizardStep(), 2);
        f.prompts.ClearLog();
        EXPECT_FALSE(f.wizard->close());
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{question});
        EXPECT_TRUE(f.wizard->isVisible());
        f.prompts.QueueYesNo(true);
        EXPECT_TRUE(f.wizard->close());
        EXPECT_FALSE(f.wizard->isVisible());
    }
    {
        // Exported: a results file holds them, so the window closes at once.
        ResultsWizard f;
        const std::string saved = MakeTempDir() + "/results.kvr";
        f.wizard->SetFileChooser([&](bool) { return QString::fromStdString(saved); });
        f.wizard->OnExportScanResults();
        f.prompts.ClearLog();
        PressEscape(*f.wizard);
        EXPECT_TRUE(f.prompts.Log().empty()) << f.prompts.Log().front();
        EXPECT_FALSE(f.wizard->isVisible());
    }
    {
        // No results: the start page, the drive list, and a results step whose scan found nothing.
        WizardFixture f;
        f.wizard->SetScanWorker([](ScanContext&, UiPort&, const ScanJob&) {});
        f.wizard->show();
        const auto closesAtOnce = [&](const char* where) {
            f.prompts.ClearLog();
            EXPECT_TRUE(f.wizard->close()) << where;
            EXPECT_TRUE(f.prompts.Log().empty()) << where;
            f.wizard->show();
        };
        closesAtOnce("start page");
        f.wizard->StartPage()->OnUndeleteQuick();
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        closesAtOnce("drive list");
        f.wizard->DriveListPage()->SelectRow(1);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        closesAtOnce("results step without results");
    }
}

// The close box's question as the user gets it: a message box over the wizard with Yes and No; No (here, Esc in
// the box) keeps the window and its results.
TEST(WizardClose, TheCloseBoxAsksInAMessageBox) {
    ImageWizardFixture f(FixturePath("preview_fat32.img"));
    GuiPrompts prompts;
    CKavroDlg wizard(f.ctx, f.store, prompts, f.workerPort, f.scanThread);
    prompts.SetOwner(&wizard);
    wizard.SetDriveLister(&f.images);
    ResultsStore* results = &f.store;
    wizard.SetScanWorker(
        [results](ScanContext& c, UiPort& port, const ScanJob& job) { ScanThreadProc(*results, c, port, job); });
    wizard.SetProgressTickMs(0);
    wizard.SetDialogRunner(DriveDialog);
    wizard.show();
    wizard.StartPage()->OnUndeleteQuick();
    RunPosted();
    ShowDrvList* drives = wizard.DriveListPage();
    for (int r = 0; r < drives->RowCount(); ++r)
        if (drives->Row(r).label == "C:(FAT32)") drives->SelectRow(r);
    wizard.OnNext();
    ASSERT_EQ(wizard.WizardStep(), 2);
    QString asked;
    QMessageBox::StandardButtons buttons;
    // Runs inside the message box's own loop, once it has been drawn.
    QTimer::singleShot(300, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        asked = box->text();
        buttons = box->standardButtons();
        if (const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR")) {
            // The box over the middle of the window, where it opens.
            QPixmap shot = wizard.grab();
            const QPixmap question = box->grab();
            QPainter painter(&shot);
            painter.drawPixmap((shot.width() - question.width()) / 2, (shot.height() - question.height()) / 2,
                               question);
            painter.end();
            shot.save(QString::fromUtf8(dir) + "/close_box_question.png");
        }
        box->reject();
    });
    EXPECT_FALSE(wizard.close());
    EXPECT_EQ(asked.toStdString(), texts::CLOSE_QUESTION);
    EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(wizard.isVisible());
    EXPECT_EQ(wizard.WizardStep(), 2);
    wizard.StopAndJoinWorkers();
}

// How soon the window must answer with a read stalled for 3 s. Sanitized builds run several times slower, on CI
// machines shared by many jobs: there the bound is looser, still far below the stall it must not wait for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kAnswerMs = 1000;
#else
constexpr long kAnswerMs = 100;
#endif

// A preview read and a hex page read stalled on the disk: Back, Rescan and the close box answer at once (within
// 100 ms, measured here), and the hex view's page is not read on this thread. The stalled reads end on their own.
TEST(WizardClose, BackRescanAndTheCloseBoxDoNotWaitForAStalledPreviewRead) {
    struct Case {
        const char* what;
        std::function<void(ResultsWizard&)> act;
        std::function<bool(ResultsWizard&)> done;
    } cases[] = {
        {"Back", [](ResultsWizard& f) { f.wizard->OnBack(); },
         [](ResultsWizard& f) { return f.wizard->WizardStep() == 1; }},
        {"Rescan", [](ResultsWizard& f) { f.wizard->OnRescan(); },
         [](ResultsWizard& f) { return f.wizard->WizardStep() == 0; }},
        {"close box",
         [](ResultsWizard& f) {
             f.wizard->close();
             f.wizard->StopAndJoinWorkers();  // what the program does next, before it ends
         },
         [](ResultsWizard& f) { return !f.wizard->isVisible(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultsWizard f;
        PreView& preview = f.Preview();
        CListCtrlHex& hex = *preview.HexView();
        f.wizard->ResultsPage()->PreviewFile(f.File("One_MiB_plus.bin"));
        WaitForPreview(preview);
        ASSERT_TRUE(hex.ListMode());
        ASSERT_GT(hex.List()->topLevelItemCount(), 0);

        f.StallTheDisk();
        const uint64_t read = f.Disk().BytesRead();
        const QString top = hex.List()->topLevelItem(0)->text(0);
        hex.ScrollTo(CListCtrlHex::SB_PAGEDOWN);
        f.WaitForStalledReads(1);
        EXPECT_TRUE(hex.PageLoading()) << "the page is read off this thread";
        EXPECT_EQ(f.Disk().BytesRead(), read);
        hex.PollPage();
        EXPECT_EQ(hex.List()->topLevelItem(0)->text(0), top) << "the rows change once the page has arrived";

        f.wizard->ResultsPage()->PreviewFile(f.File("Halves.jpg"));
        f.WaitForStalledReads(2);
        EXPECT_TRUE(preview.ReadRunning());

        f.prompts.QueueYesNo(true);
        const Clock::time_point start = Clock::now();
        c.act(f);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_TRUE(c.done(f));
        EXPECT_LT(took.count(), kAnswerMs) << "ms to answer with a read stalled";
    }
    // The stalled reads were abandoned: each ends after the device read under way.
    JoinReadThreads();
    EXPECT_EQ(ReadThreadCount(), 0u);
}

}  // namespace
