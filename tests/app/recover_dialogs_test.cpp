// The recovery dialogs: the folder dialog's texts and Browse, the rename-or-overwrite rules, and the progress
// dialog's counts, "All Done!" and the refusal to close while its worker runs.
#include "app/recover_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <atomic>
#include <fstream>

#include "app/widgets/my_bitmap_button.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"

namespace {

TEST(DlgSaveDir, ShowsItsTextsAndBrowseSetsTheFolderAndItsFreeSpace) {
    TestApp();
    DlgSaveDir d;
    EXPECT_EQ(d.windowTitle(), "Set Dir for Zodevura");
    d.SetTexts({}, "old", "      1.50 KB");
    EXPECT_EQ(d.FilesSizeEdit()->text(), "      1.50 KB");

    const QString dir = QString::fromStdString(MakeTempDir());
    d.SetFolderChooser([&](QWidget*) { return dir; });
    d.BrowseButton()->click();
    EXPECT_EQ(d.FolderEdit()->text(), dir);
    EXPECT_EQ(d.FreeSpaceEdit()->text(), FreeSpaceText(dir));
    EXPECT_NE(d.FreeSpaceEdit()->text(), "old");
    EXPECT_FALSE(d.FreeSpaceEdit()->text().isEmpty());

    // Cancelled: no folder, and the free space keeps what it showed.
    const QString shown = d.FreeSpaceEdit()->text();
    d.SetFolderChooser([](QWidget*) { return QString(); });
    d.OnBrowse();
    EXPECT_EQ(d.FolderEdit()->text(), "");
    EXPECT_EQ(d.FreeSpaceEdit()->text(), shown);

    // A typed folder is what OK reads back.
    d.FolderEdit()->setText("/typed/here");
    d.OkButton()->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.Folder(), "/typed/here");
}

TEST(RecoverFileRename, TextsAndTheRulesOfItsChoices) {
    TestApp();
    ScriptedUiPort prompts;
    const std::string folder = MakeTempDir() + "/";
    std::ofstream(folder + "Rename-a.txt") << "taken";

    RecoverFileRename d(prompts);
    d.SetFileName("a.txt");
    d.SetFolder(folder);
    EXPECT_EQ(d.windowTitle(), "Rename");
    EXPECT_EQ(d.Message(), "a.txthas existed already,Rename or Cover the File?");
    EXPECT_EQ(d.NewName(), "Rename-a.txt");
    EXPECT_EQ(d.RenameBox()->text(), "Rename File ");
    EXPECT_EQ(d.CoverBox()->text(), "Cover the file");
    EXPECT_EQ(d.AlwaysBox()->text(), "Always select this answer");

    // OK without a choice is refused.
    d.OkButton()->click();
    EXPECT_EQ(prompts.Log(), std::vector<std::string>{"message Please Select Rename or Cover"});
    EXPECT_NE(d.result(), QDialog::Accepted);

    // The boxes are a pair: choosing one unchecks the other; clicking the checked one keeps it.
    d.CoverBox()->click();
    EXPECT_TRUE(d.CoverFile());
    d.RenameBox()->click();
    EXPECT_TRUE(d.RenameFile());
    EXPECT_FALSE(d.CoverFile());
    EXPECT_FALSE(d.CoverBox()->isChecked());
    d.RenameBox()->click();
    EXPECT_TRUE(d.RenameBox()->isChecked());
    EXPECT_TRUE(d.RenameFile());

    // A new name that is taken in the folder is refused; a free one is the answer.
    prompts.ClearLog();
    d.OkButton()->click();
    EXPECT_EQ(prompts.Log(), std::vector<std::string>{"message Please Rename again!"});
    EXPECT_NE(d.result(), QDialog::Accepted);
    d.NewNameEdit()->setText("b.txt");
    d.AlwaysBox()->click();
    d.OkButton()->click();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    RenameAnswer a = d.Answer();
    EXPECT_EQ(a.choice, RenameChoice::RENAME);
    EXPECT_EQ(a.newName, "b.txt");
    EXPECT_TRUE(a.always);
}

TEST(RecoverFileRename, CoverAndCancelAnswers) {
    TestApp();
    ScriptedUiPort prompts;
    RenameAnswer cover = AskRecoverFileRename(prompts, nullptr, "x", MakeTempDir(), [](QDialog& d) {
        auto& r = static_cast<RecoverFileRename&>(d);
        r.CoverBox()->click();
        r.OkButton()->click();
        return r.result();
    });
    EXPECT_EQ(cover.choice, RenameChoice::OVERWRITE);
    EXPECT_FALSE(cover.always);
    // CANCEL (as Esc) skips the file.
    RenameAnswer skip = AskRecoverFileRename(prompts, nullptr, "x", MakeTempDir(), [](QDialog& d) {
        auto& r = static_cast<RecoverFileRename&>(d);
        r.CoverBox()->click();
        r.CancelButton()->click();
        return r.result();
    });
    EXPECT_EQ(skip.choice, RenameChoice::SKIP);
}

// A worker that waits until the test lets it go.
struct HeldWorker {
    WorkerThread thread;
    std::atomic<bool> release{false};
    void Start(RecoveryProgress& progress) {
        thread.Start([this, &progress] {
            for (int i = 0; i < 3; ++i) {
                progress.AddRow("/t/f" + std::to_string(i) + " OK");
                progress.recoveredBytes += 512;
                progress.recoveredFiles++;
            }
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    void Finish() {
        release = true;
        while (!thread.Ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(RecoverShow, CountsSizeTextAndAllDoneAndNoWayOutWhileTheWorkerRuns) {
    TestApp();
    ScanContext ctx;
    ScriptedUiPort prompts;
    RecoveryProgress progress;
    HeldWorker worker;
    ctx.g_recoverState = WORKER_RUNNING;
    worker.Start(progress);
    while (progress.RowCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    RecoverShow d(ctx, progress, &worker.thread, prompts, nullptr, 0);
    EXPECT_EQ(d.windowTitle(), "Recovering Now");
    d.Tick();
    EXPECT_EQ(d.ProgressText(), "3 files have recovered success!\n      1.50 KB");
    EXPECT_EQ(d.List()->count(), 3);
    EXPECT_EQ(d.List()->item(2)->text(), "/t/f2 OK");

    // OK is refused while the worker runs.
    d.OkButton()->click();
    EXPECT_EQ(prompts.Count("message Still recovering,please wait,if you do not want to go on,please click the "
                            "Cancel button"),
              1u);
    EXPECT_FALSE(d.Closed());

    // Cancel, then No: nothing. Cancel, then Yes: the worker is asked to stop; the dialog stays.
    prompts.QueueYesNo(false);
    d.CancelButton()->click();
    EXPECT_EQ(ctx.g_recoverState.load(), WORKER_RUNNING);
    prompts.QueueYesNo(true);
    d.CancelButton()->click();
    EXPECT_EQ(ctx.g_recoverState.load(), WORKER_STOP);
    EXPECT_FALSE(d.Closed());
    EXPECT_EQ(prompts.Count("yesno Are you sure?"), 2u);
    d.OkButton()->click();
    EXPECT_FALSE(d.Closed());  // stopping is not ended

    worker.Finish();
    d.Tick();
    EXPECT_EQ(d.ProgressText(), "3 files have recovered success!\n      1.50 KB\nAll Done!");
    EXPECT_TRUE(d.WorkerEnded());
    EXPECT_EQ(ctx.g_recoverState.load(), WORKER_IDLE);
    EXPECT_FALSE(worker.thread.Exists());  // joined
    d.OkButton()->click();
    EXPECT_TRUE(d.Closed());
    EXPECT_EQ(d.result(), QDialog::Accepted);

    // A second recovery starts from nothing: OK is refused again until its own worker has ended.
    progress.Reset();
    ctx.g_recoverState = WORKER_RUNNING;
    HeldWorker second;
    second.Start(progress);
    RecoverShow again(ctx, progress, &second.thread, prompts, nullptr, 0);
    EXPECT_EQ(again.TimerTicks(), 0u);
    prompts.ClearLog();
    again.OkButton()->click();
    EXPECT_EQ(prompts.Count("message Still"), 1u);
    EXPECT_FALSE(again.Closed());
    second.Finish();
    again.Tick();
    EXPECT_TRUE(again.ProgressText().endsWith("\nAll Done!"));
    prompts.QueueYesNo(true);
    again.CancelButton()->click();  // after the end, a confirmed Cancel closes it
    EXPECT_TRUE(again.Closed());
    EXPECT_EQ(again.result(), QDialog::Rejected);
}

// A recovery whose worker has already run `body` (which fills the progress) and ended.
struct EndedRecovery {
    ScanContext ctx;
    ScriptedUiPort prompts;
    RecoveryProgress progress;
    WorkerThread worker;

    bool Run(std::function<void(RecoveryProgress&)> body) {
        TestApp();
        ctx.g_recoverState = WORKER_RUNNING;
        if (!worker.Start([this, body] { body(progress); })) return false;
        while (!worker.Ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
};

TEST(RecoverShow, FailedFilesAreCountedAndTheirRowsCanBeShownAlone) {
    EndedRecovery r;
    ASSERT_TRUE(r.Run([](RecoveryProgress& progress) {
        for (int i = 0; i < 4; ++i) {
            if (i % 2) {
                progress.AddRow("/t/f" + std::to_string(i) + " Error (unreadable sector 2048) \n", true);
                progress.failedFiles++;
            } else {
                progress.AddRow("/t/f" + std::to_string(i) + " OK");
                progress.recoveredBytes += 512;
                progress.recoveredFiles++;
            }
        }
    }));
    RecoverShow d(r.ctx, r.progress, &r.worker, r.prompts, nullptr, 0);
    EXPECT_TRUE(d.FailedOnlyBox()->isHidden());
    d.Tick();
    // The success text stays as it is; the failures are counted below it.
    EXPECT_EQ(d.ProgressText().toStdString(), "2 files have recovered success!\n1024 BYTE\n2 files failed\nAll Done!");
    ASSERT_FALSE(d.FailedOnlyBox()->isHidden());
    const auto shown = [&d] {
        std::vector<std::string> rows;
        for (int i = 0; i < d.List()->count(); ++i)
            if (!d.List()->item(i)->isHidden()) rows.push_back(d.List()->item(i)->text().toStdString());
        return rows;
    };
    EXPECT_EQ(shown().size(), 4u);
    d.FailedOnlyBox()->setChecked(true);
    EXPECT_EQ(shown(), (std::vector<std::string>{"/t/f1 Error (unreadable sector 2048)",
                                                 "/t/f3 Error (unreadable sector 2048)"}));
    d.FailedOnlyBox()->setChecked(false);
    EXPECT_EQ(shown().size(), 4u);
    d.OkButton()->click();
    EXPECT_TRUE(d.Closed());
}

// The further candidate files the FAT32 writer wrote beside the files they may be are counted under the rest, so
// what the folder holds is what the dialog says.
TEST(RecoverShow, FurtherCandidatesAreCounted) {
    EndedRecovery r;
    ASSERT_TRUE(r.Run([](RecoveryProgress& progress) {
        progress.AddRow("/t/notes.txt OK");
        progress.recoveredBytes += 1024;
        progress.recoveredFiles++;
        progress.AddRow("/t/page.html Error (unreadable sector 2048) \n", true);
        progress.failedFiles++;
        progress.candidateFiles += 3;
    }));
    RecoverShow d(r.ctx, r.progress, &r.worker, r.prompts, nullptr, 0);
    d.Tick();
    EXPECT_EQ(d.ProgressText().toStdString(),
              "1 files have recovered success!\n1024 BYTE\n1 files failed\n3 further candidates written as "
              "Candidate(k)<name> beside the files they may be\nAll Done!");
    // The dialog keeps its size: the line wraps inside it rather than run past its edge, and every line shows.
    d.show();
    QCoreApplication::processEvents();
    const QLabel* text = d.ProgressLabel();
    const bool shown = text->wordWrap()
                           ? text->heightForWidth(text->width()) <= text->height()
                           : text->sizeHint().width() <= text->width() && text->sizeHint().height() <= text->height();
    EXPECT_TRUE(shown) << "the text is cut: " << text->width() << "x" << text->height();
    if (const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR"))
        d.grab().save(QString::fromUtf8(dir) + QStringLiteral("/recover_show_candidates.png"));
    d.OkButton()->click();
    EXPECT_TRUE(d.Closed());
}

TEST(RecoverShow, WithoutAWorkerOkClosesAndCancelDoesNot) {
    TestApp();
    ScanContext ctx;
    ScriptedUiPort prompts;
    RecoveryProgress progress;
    RecoverShow d(ctx, progress, nullptr, prompts, nullptr, 0);
    d.Tick();
    EXPECT_EQ(d.ProgressText(), "");
    prompts.QueueYesNo(true);
    d.CancelButton()->click();
    EXPECT_FALSE(d.Closed());
    d.OkButton()->click();
    EXPECT_TRUE(d.Closed());
}

}  // namespace
