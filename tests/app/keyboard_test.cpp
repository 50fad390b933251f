// The wizard by the keyboard alone (QTest::keyClick on whatever has the focus), offscreen: each scan mode over
// mbr_disk.img (an sfdisk MBR with NTFS, FAT32 and exFAT volumes made by mkntfs, mkfs.vfat and mkfs.exfat) from
// the start page (the focus shown on a mode, Enter) through the drive list (Tab, the arrow keys, Enter), the
// option dialogs and the partition search to the results; Enter on a partition the search has found; Enter in
// the target folder dialog. Every dialog runs its own modal loop, as in the program: the option dialogs are
// answered from the keyboard, the progress dialogs close themselves once their worker has ended.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

#include "app/core/find_partition_worker.h"
#include "app/dlg_file_types.h"
#include "app/dlg_format_attr.h"
#include "app/dlg_start.h"
#include "app/recover_dialogs.h"
#include "app/scan_partition.h"
#include "app/wizard_texts.h"
#include "gui_test_support.h"

namespace {

// A key pressed where the keyboard is in window: on its focus widget.
void Press(QWidget* window, Qt::Key key) {
    QWidget* target = window->focusWidget();
    QTest::keyClick(target ? target : window, key);
}

// Tab until target has the focus; false once a whole round of the focus chain has not reached it.
bool TabTo(QWidget* window, QWidget* target) {
    for (int i = 0; i < 30 && window->focusWidget() != target; ++i) Press(window, Qt::Key_Tab);
    return window->focusWidget() == target;
}

// Down until the drive-list row labelled label is the chosen one.
bool ArrowTo(QWidget* window, ShowDrvList* drives, const std::string& label) {
    for (int i = 0; i <= drives->RowCount(); ++i) {
        const std::vector<int> chosen = drives->SelectedRows();
        if (chosen.size() == 1 && drives->Row(chosen[0]).label == label) return true;
        Press(window, Qt::Key_Down);
    }
    return false;
}

// Runs the wizard's dialogs as the program does (exec). An option dialog is answered from the keyboard: Tab to
// its OK, Space. Returns the dialog's result; a dialog the keys did not close is rejected, as a failure.
int RunByKeyboard(QDialog& d) {
    CMyBitmapButton* ok = nullptr;
    if (auto* options = qobject_cast<DlgFormatAttr*>(&d)) ok = options->OkButton();
    if (auto* types = qobject_cast<CDlgFileTypes*>(&d)) ok = types->OkButton();
    if (ok)
        QTimer::singleShot(0, &d, [&d, ok] {
            EXPECT_TRUE(TabTo(&d, ok)) << d.metaObject()->className();
            Press(&d, Qt::Key_Space);
            if (d.isVisible()) {
                ADD_FAILURE() << d.metaObject()->className() << " stayed open";
                d.reject();
            }
        });
    return d.exec();
}

struct KeyboardWizard : ImageWizardFixture {
    explicit KeyboardWizard(const std::string& image) : ImageWizardFixture(image) {
        wizard->SetPartitionSearch([](ScanContext& ctx, UiPort& port, const DriveRecord& disk,
                                      FoundPartitionFeed& found) { FindPartitionThreadProc(ctx, port, disk, found); });
        wizard->SetProgressTickMs(5);
        onDialog = RunByKeyboard;
        wizard->show();
        wizard->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(wizard.get()));
    }
    void Press(Qt::Key key) { ::Press(wizard.get(), key); }
    bool TabTo(QWidget* target) { return ::TabTo(wizard.get(), target); }
    QWidget* Focus() const { return wizard->focusWidget(); }
};

TEST(Keyboard, EachModeScansFromTheStartPageToTheResultsByTheKeyboardAlone) {
    struct Case {
        const char* mode;
        int button;
        const char* row;
        const char* foundRow;  // the row the partition search lists, scanned instead of row; null: none
        std::vector<std::string> dialogs;
    } cases[] = {
        {"Undelete Quick", DlgStart::ID_UNDELETE, "D:(FAT32)", nullptr, {"DlgScanProgress"}},
        {"Unformat Quick", DlgStart::ID_UNFORMAT, "D:(FAT32)", nullptr, {"DlgFormatAttr", "DlgScanProgress"}},
        {"Full Scan", DlgStart::ID_FULL_SCAN, "D:(FAT32)", nullptr, {"CDlgFileTypes", "DlgScanProgress"}},
        {"Recover Partition Quick",
         DlgStart::ID_RECOVER_PARTITION,
         "Hard drive 0",
         "FAT32 1",
         {"ScanPartition", "CDlgFileTypes", "DlgScanProgress"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        KeyboardWizard f(FixturePath("mbr_disk.img"));
        DlgStart* start = f.wizard->StartPage();
        CMyBitmapButton* mode = start->Button(c.button);

        // The start page: the focus is on the first mode and shows on the button; Tab moves it, Enter starts.
        ASSERT_EQ(f.Focus(), start->Button(DlgStart::ID_UNDELETE));
        const QImage focused = start->Button(DlgStart::ID_UNDELETE)->grab().toImage();
        Press(f.wizard.get(), Qt::Key_Tab);
        EXPECT_NE(start->Button(DlgStart::ID_UNDELETE)->grab().toImage(), focused) << "the focus does not show";
        ASSERT_TRUE(f.TabTo(mode));
        f.Press(Qt::Key_Return);
        RunPosted();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        ShowDrvList* drives = f.wizard->DriveListPage();
        ASSERT_EQ(f.Focus(), drives->List()) << "the drive list has the focus";

        // The drive list: Enter with no row chosen says so, as Next does; the arrows choose the row.
        f.prompts.ClearLog();
        f.Press(Qt::Key_Return);
        RunPosted();
        if (c.foundRow) {
            EXPECT_TRUE(f.prompts.Log().empty()) << "Next is not offered before the search";
        } else {
            EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("message ") + texts::SELECT_DRIVE});
        }
        EXPECT_EQ(f.wizard->WizardStep(), 1);
        f.prompts.ClearLog();
        ASSERT_TRUE(ArrowTo(f.wizard.get(), drives, c.row));
        if (c.foundRow) {
            // Find Partition by Tab and Space; the search's dialog closes once the search ends, and the focus is
            // back in the drive list, which lists what it found.
            ASSERT_TRUE(f.TabTo(f.wizard->Control(CKavroDlg::ID_FIND_PARTITION)));
            f.Press(Qt::Key_Space);
            ASSERT_EQ(f.Focus(), drives->List());
            ASSERT_TRUE(ArrowTo(f.wizard.get(), drives, c.foundRow));
        }
        f.Press(Qt::Key_Return);
        RunPosted();

        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(f.dialogsRun, c.dialogs);
        EXPECT_GT(f.store.FileTotal(), 10u) << "the scan found nothing";
        EXPECT_TRUE(f.prompts.Log().empty()) << f.prompts.Log().front();
    }
}

// Enter on a partition in the search's list stops the search and scans that partition, as Next scans the row
// chosen in the drive list; Enter before one is chosen does nothing.
TEST(Keyboard, EnterOnAFoundPartitionStopsTheSearchAndScansIt) {
    WizardFixture f;
    f.wizard->SetPartitionSearch([](ScanContext& ctx, UiPort&, const DriveRecord&, FoundPartitionFeed& found) {
        found.Append(MakeRow("NTFS 0", FS_NTFS, 4096, 0));
        found.Append(MakeRow("FAT32 1", FS_FAT32, 8192, 0));
        ctx.g_foundCount = 2;
        for (int i = 0; i < 60000 && ctx.KeepScanning(); ++i)  // until Stop, at most a minute
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    uint8_t scannedFs = 0;
    f.wizard->SetScanWorker([&scannedFs](ScanContext& ctx, UiPort&, const ScanJob&) {
        scannedFs = ctx.g_currentDrive ? ctx.g_currentDrive->partition.fsType : 0;
    });
    f.wizard->SetProgressTickMs(5);
    bool enterAloneKeptItOpen = false;
    f.onDialog = [&](QDialog& d) {
        if (auto* search = qobject_cast<ScanPartition*>(&d)) {
            QTimer::singleShot(0, search, [&, search] {
                EXPECT_EQ(search->focusWidget(), search->List()) << "the found partitions have the focus";
                while (search->List()->topLevelItemCount() < 2) {
                    search->Tick();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                Press(search, Qt::Key_Return);
                enterAloneKeptItOpen = search->isVisible();
                Press(search, Qt::Key_Down);
                Press(search, Qt::Key_Down);
                Press(search, Qt::Key_Return);
            });
        }
        return RunByKeyboard(d);
    };
    f.wizard->show();
    f.wizard->StartPage()->OnRecoverPartitionQuick();
    RunPosted();
    ASSERT_EQ(f.wizard->WizardStep(), 1);
    f.wizard->DriveListPage()->SelectRow(0);
    f.wizard->OnFindPartitions();
    EXPECT_TRUE(enterAloneKeptItOpen);
    RunPosted();
    EXPECT_EQ(f.wizard->WizardStep(), 2);
    EXPECT_EQ(scannedFs, FS_FAT32);
    EXPECT_EQ(f.dialogsRun, (std::vector<std::string>{"ScanPartition", "CDlgFileTypes", "DlgScanProgress"}));
}

// The target folder dialog: a folder typed, then Enter, is OK with that folder.
TEST(Keyboard, EnterInTheTargetFolderDialogIsOk) {
    TestApp();
    DlgSaveDir dialog;
    dialog.SetTexts(QString(), QStringLiteral("1.00 GB"), QStringLiteral("2.00 KB"));
    const QString folder = QString::fromStdString(MakeTempDir());
    QTimer::singleShot(0, &dialog, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        EXPECT_EQ(dialog.focusWidget(), dialog.FolderEdit());
        QTest::keyClicks(dialog.focusWidget(), folder);
        Press(&dialog, Qt::Key_Return);
        if (dialog.isVisible()) dialog.reject();  // Enter did not close it
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.Folder(), folder);
}

}  // namespace
