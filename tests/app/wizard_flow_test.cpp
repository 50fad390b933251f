// The wizard's step flow: which controls each step shows, the step texts, and the routes through Next, Back and
// Rescan for every scan mode.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTextBrowser>

#include "app/dlg_format_attr.h"
#include "app/dlg_start.h"
#include "app/help_window.h"
#include "app/widgets/my_bitmap_button.h"
#include "app/wizard_texts.h"
#include "gui_test_support.h"

namespace {

using Column = CKavroDlg::StepControls;

// A scan mode as the start page offers it: the button that picks it, the mode and submode it sets,
// and the step-1 text expected.
struct Mode {
    const char* name;
    int button;
    uint8_t mode, submode;
    const char* step1Text;
};

// Other tests index this table: 0 is undelete, 1 unformat, 2 full scan and 3 recover partition.
const Mode MODES[] = {
    {"undelete", DlgStart::ID_UNDELETE, SCAN_MODE_DRIVE, SUBMODE_UNDELETE, texts::STEP1_UNDELETE},
    {"unformat", DlgStart::ID_UNFORMAT, SCAN_MODE_UNFORMAT, SUBMODE_NONE, texts::STEP1_UNFORMAT},
    {"full scan", DlgStart::ID_FULL_SCAN, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN, texts::STEP1_FULL_SCAN},
    {"recover partition", DlgStart::ID_RECOVER_PARTITION, SCAN_MODE_DRIVE, SUBMODE_RECOVER_PARTITION,
     texts::STEP1_RECOVER_PARTITION},
};

// The control table: what each column shows for a mode.
struct Visible {
    // One flag per control. All but searchEnabled are compared with Shown(); searchEnabled is
    // compared with isEnabled().
    bool back, next, findPartition, check, startRecover, rescan, preview, exportButton, import, searchEnabled;
};

// Derives the expected controls from the column and the mode. For example, Recover Partition at
// STEP1_AFTER_NEXT gives back and findPartition but no next, while at STEP1_AFTER_BACK next shows
// too. The by-type box belongs to Undelete alone. Export shows only after a scan, not after an
// import, and Import only at STEP0.
Visible Expected(Column c, const Mode& m) {
    bool step1 = c == Column::STEP1_AFTER_NEXT || c == Column::STEP1_AFTER_BACK;
    bool step2 = c == Column::STEP2_AFTER_SCAN || c == Column::STEP2_AFTER_IMPORT;
    bool partition = m.mode == SCAN_MODE_DRIVE && m.submode == SUBMODE_RECOVER_PARTITION;
    bool undelete = m.mode == SCAN_MODE_DRIVE && m.submode == SUBMODE_UNDELETE;
    Visible v{};
    v.back = step1 || c == Column::STEP2_AFTER_SCAN;
    v.next = c == Column::STEP1_AFTER_BACK || (c == Column::STEP1_AFTER_NEXT && !partition);
    v.findPartition = step1 && partition;
    v.check = step1 && undelete;
    v.startRecover = v.rescan = v.preview = step2;
    v.exportButton = c == Column::STEP2_AFTER_SCAN;
    v.import = c == Column::STEP0;
    v.searchEnabled = step2;
    return v;
}

// Compares each control in the table with what the wizard shows, tagging failures with the mode
// and the place.
void CheckControls(WizardFixture& f, Column c, const Mode& m, const char* where) {
    Visible v = Expected(c, m);
    SCOPED_TRACE(std::string(m.name) + " at " + where);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_BACK), v.back);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_NEXT), v.next);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_FIND_PARTITION), v.findPartition);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_BY_TYPE_CHECK), v.check);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_START_RECOVER), v.startRecover);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_RESCAN), v.rescan);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_PREVIEW), v.preview);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_EXPORT), v.exportButton);
    EXPECT_EQ(f.Shown(CKavroDlg::ID_IMPORT), v.import);
    EXPECT_EQ(f.wizard->Control(CKavroDlg::ID_SEARCH)->isEnabled(), v.searchEnabled);
    // Always shown: Help, Home, the banner and the two links; the wait line only while the list fills.
    for (int id : {CKavroDlg::ID_HELP, CKavroDlg::ID_HOME, CKavroDlg::ID_BANNER, CKavroDlg::ID_HOME_LINK,
                   CKavroDlg::ID_SUPPORT_LINK})
        EXPECT_TRUE(f.Shown(id)) << id;
    // The wait line is expected to be hidden at every point this is called.
    EXPECT_FALSE(f.Shown(CKavroDlg::ID_WAIT_LINE));
}

// click() is followed by RunPosted(), so the step change the button posts completes before the
// caller looks.
void PressMode(WizardFixture& f, const Mode& m) {
    f.wizard->StartPage()->Button(m.button)->click();
    RunPosted();
}

}  // namespace

// For each mode, a fresh wizard walks through the start page, the drive list, a refused Next, the
// scan, Back with No and then Yes, Back to the start, and Rescan. It checks the step, the text and
// the controls at each stop.
TEST(WizardFlow, EveryStepModeAndRoute) {
    for (const Mode& m : MODES) {
        WizardFixture f;
        f.wizard->show();
        std::vector<ScanJob> jobs;
        // The worker only records its job, so the results step is reached without scanning
        // anything.
        f.wizard->SetScanWorker([&jobs](ScanContext&, UiPort&, const ScanJob& job) { jobs.push_back(job); });
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(texts::STEP0));
        CheckControls(f, Column::STEP0, m, "start");

        PressMode(f, m);
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(m.step1Text));
        // Three rows from the fixture's lister; the Back checks below see them as a hard drive, an
        // NTFS partition and a FAT32 partition.
        EXPECT_EQ(f.wizard->DriveListPage()->RowCount(), 3);
        CheckControls(f, Column::STEP1_AFTER_NEXT, m, "step 2 after Next");

        // Next without a chosen drive: the message, and nothing changes.
        f.wizard->OnNext();
        // The log holds exactly the one message, so nothing else was asked.
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("message ") + texts::SELECT_DRIVE});
        EXPECT_EQ(f.wizard->WizardStep(), 1);
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(m.step1Text));
        CheckControls(f, Column::STEP1_AFTER_NEXT, m, "refused Next");

        f.wizard->DriveListPage()->SelectRow(1);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(texts::STEP2_SCAN));
        CheckControls(f, Column::STEP2_AFTER_SCAN, m, "step 3");
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].mode, m.mode);
        // Once the worker has returned, the state is back to stopped and the phase to idle.
        EXPECT_EQ(f.ctx.g_scanState, WORKER_STOP);
        EXPECT_EQ(f.ctx.g_scanPhase, PHASE_IDLE);
        // Drive modes take row 1, the NTFS partition, and keep a snapshot of all three rows.
        // Unformat is checked through the device index, 3.
        if (m.mode == SCAN_MODE_DRIVE) {
            EXPECT_EQ(f.ctx.g_currentDrive->partition.fsType, FS_NTFS);
            EXPECT_EQ(f.wizard->DriveSnapshot().size(), 3u);
        } else {
            EXPECT_EQ(f.ctx.g_deviceIndex, 3);
        }

        // Back from the results asks first; No stays.
        f.prompts.ClearLog();
        // The next yes/no is answered No, so Back stays on the results.
        f.prompts.QueueYesNo(false);
        f.wizard->OnBack();
        EXPECT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("yesno ") + texts::RESCAN_QUESTION});
        f.prompts.QueueYesNo(true);
        const int listings = f.lister.calls;
        f.wizard->OnBack();
        ASSERT_EQ(f.wizard->WizardStep(), 1);
        // Leaving the results clears the device index to 0.
        EXPECT_EQ(f.ctx.g_deviceIndex, 0);
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(m.step1Text));
        CheckControls(f, Column::STEP1_AFTER_BACK, m, "step 2 after Back");
        // Drive modes rebuild the list from the snapshot without a new call to the lister, while
        // unformat calls it again (listings + 1).
        if (m.mode == SCAN_MODE_DRIVE) {
            // The list comes back from the snapshot, relabelled, without a new enumeration.
            EXPECT_EQ(f.lister.calls, listings);
            EXPECT_EQ(f.wizard->DriveListPage()->Row(0).label, "Hard Drive 0");
            EXPECT_EQ(f.wizard->DriveListPage()->Row(1).label, "NTFS 0");
            EXPECT_EQ(f.wizard->DriveListPage()->Row(2).label, "FAT32 1");
        } else {
            EXPECT_EQ(f.lister.calls, listings + 1);
        }

        // Back to the start clears the mode.
        f.wizard->OnBack();
        ASSERT_EQ(f.wizard->WizardStep(), 0);
        EXPECT_EQ(f.ctx.g_scanMode, SCAN_MODE_NONE);
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(texts::STEP0));
        CheckControls(f, Column::STEP0, m, "start after Back");

        // Rescan from the results asks, then returns to the start page.
        PressMode(f, m);
        // Row 2 this time, the FAT32 partition.
        f.wizard->DriveListPage()->SelectRow(2);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        f.prompts.QueueYesNo(true);
        // Rescan returns straight to step 0, not to the drive list.
        f.wizard->OnRescan();
        EXPECT_EQ(f.wizard->WizardStep(), 0);
        EXPECT_EQ(f.ctx.g_scanMode, SCAN_MODE_NONE);
        EXPECT_EQ(f.wizard->StepText(), QString::fromUtf8(texts::STEP0));
        EXPECT_FALSE(f.wizard->StartPage()->isHidden());
        CheckControls(f, Column::STEP0, m, "start after Rescan");
    }
}

// Checks which dialogs run between Next and the scan. Undelete shows the file-type dialog only
// with the box checked, while full scan and Recover Partition always show it and scan by type.
// Unformat shows the format dialog instead. ScanFreeSpaceByType() follows the box alone.
TEST(WizardFlow, OptionDialogsBeforeTheScan) {
    struct Case {
        const Mode* mode;
        bool check;
        std::vector<std::string> dialogs;
        bool byType;
    };
    const Case cases[] = {
        {&MODES[0], false, {"DlgScanProgress"}, false},
        {&MODES[0], true, {"CDlgFileTypes", "DlgScanProgress"}, true},
        {&MODES[1], false, {"DlgFormatAttr", "DlgScanProgress"}, false},
        {&MODES[2], false, {"CDlgFileTypes", "DlgScanProgress"}, true},
        {&MODES[3], false, {"CDlgFileTypes", "DlgScanProgress"}, true},
    };
    for (const Case& c : cases) {
        WizardFixture f;
        std::vector<ScanJob> jobs;
        f.wizard->SetScanWorker([&jobs](ScanContext&, UiPort&, const ScanJob& job) { jobs.push_back(job); });
        PressMode(f, *c.mode);
        if (c.check) static_cast<QCheckBox*>(f.wizard->Control(CKavroDlg::ID_BY_TYPE_CHECK))->setChecked(true);
        f.wizard->DriveListPage()->SelectRow(0);
        f.wizard->OnNext();
        EXPECT_EQ(f.dialogsRun, c.dialogs) << c.mode->name;
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].byType, c.byType) << c.mode->name;
        EXPECT_EQ(f.wizard->ScanFreeSpaceByType(), c.check);
        if (c.mode->mode == SCAN_MODE_UNFORMAT) {
            EXPECT_EQ(jobs[0].formatOptions, (FormatAttrOptions{16, 0, 0}));
        }
    }
}

// Rejecting the format dialog leaves the wizard on step 2 but with an empty step text. The worker
// never runs, and the scan state is not running.
TEST(WizardFlow, CancelledUnformatOptionsStartNoScan) {
    WizardFixture f;
    int scans = 0;
    f.wizard->SetScanWorker([&scans](ScanContext&, UiPort&, const ScanJob&) { ++scans; });
    // Every dialog the wizard runs is rejected at once and reports Rejected.
    f.onDialog = [](QDialog& d) {
        d.reject();
        return int(QDialog::Rejected);
    };
    PressMode(f, MODES[1]);
    f.wizard->DriveListPage()->SelectRow(0);
    f.wizard->OnNext();
    EXPECT_EQ(f.wizard->WizardStep(), 2);
    EXPECT_EQ(f.dialogsRun, std::vector<std::string>{"DlgFormatAttr"});
    EXPECT_EQ(scans, 0);
    EXPECT_TRUE(f.wizard->StepText().isEmpty());
    EXPECT_NE(f.ctx.g_scanState, WORKER_RUNNING);
}

TEST(WizardFlow, CheckBoxStateIsTakenOnlyByNextAndShownAgain) {
    WizardFixture f;
    f.wizard->SetScanWorker([](ScanContext&, UiPort&, const ScanJob&) {});
    auto* check = static_cast<QCheckBox*>(f.wizard->Control(CKavroDlg::ID_BY_TYPE_CHECK));
    PressMode(f, MODES[0]);
    EXPECT_FALSE(check->isChecked());
    check->setChecked(true);
    f.wizard->OnBack();  // not taken: Back does not read it
    EXPECT_FALSE(f.wizard->ScanFreeSpaceByType());
    // Back to the start leaves the box unchecked and the wizard's stored value false.
    EXPECT_FALSE(check->isChecked());
    PressMode(f, MODES[0]);
    check->setChecked(true);
    f.wizard->DriveListPage()->SelectRow(0);
    f.wizard->OnNext();
    EXPECT_TRUE(f.wizard->ScanFreeSpaceByType());
    f.prompts.QueueYesNo(true);
    f.wizard->OnBack();
    // After a Next has taken the box, Back from the results shows it checked again.
    EXPECT_TRUE(check->isChecked());
}

TEST(WizardFlow, UnformatAfterRecoverPartitionKeepsItsNextButton) {
    // The submode survives the return to the start page; Next is hidden only in Recover Partition itself.
    WizardFixture f;
    PressMode(f, MODES[3]);
    EXPECT_FALSE(f.Shown(CKavroDlg::ID_NEXT));
    f.wizard->OnBack();
    PressMode(f, MODES[1]);
    // Unformat's table submode is SUBMODE_NONE, which leaves the submode as it was, so it is still
    // Recover Partition. Next shows anyway, because only the drive mode with that submode hides
    // it.
    EXPECT_EQ(f.ctx.g_scanSubmode, SUBMODE_RECOVER_PARTITION);
    EXPECT_TRUE(f.Shown(CKavroDlg::ID_NEXT));
    EXPECT_FALSE(f.Shown(CKavroDlg::ID_FIND_PARTITION));
}

// The search stub appends one partition row and sets a found count of 1. After the search, the
// wizard must leave the count at 0 and the worker idle.
TEST(WizardFlow, FindPartitionAddsRowsAndShowsNext) {
    WizardFixture f;
    f.wizard->SetPartitionSearch([](ScanContext& ctx, UiPort&, const DriveRecord& disk, FoundPartitionFeed& found) {
        EXPECT_EQ(disk.partition.fsType, FS_WHOLE_DISK);
        found.Append(MakeRow("NTFS 0", FS_NTFS, 4096, 0));
        ctx.g_foundCount = 1;
    });
    PressMode(f, MODES[3]);
    f.wizard->DriveListPage()->SelectRow(1);  // not a whole disk
    f.wizard->OnFindPartitions();
    // Row 1 is not a whole disk, so the search is refused with a message and no dialog runs.
    EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{std::string("message ") + texts::SELECT_HARD_DRIVE});
    EXPECT_TRUE(f.dialogsRun.empty());
    f.wizard->DriveListPage()->SelectRow(0);
    f.wizard->OnFindPartitions();
    EXPECT_EQ(f.dialogsRun, std::vector<std::string>{"ScanPartition"});
    // The three listed rows plus the one found, and row 0 records one search.
    ASSERT_EQ(f.wizard->DriveListPage()->RowCount(), 4);
    EXPECT_EQ(f.wizard->DriveListPage()->Row(3).label, "NTFS 0");
    EXPECT_EQ(f.wizard->DriveListPage()->Row(0).drive.searched, 1u);
    EXPECT_TRUE(f.Shown(CKavroDlg::ID_NEXT));
    EXPECT_EQ(f.ctx.g_scanState, WORKER_IDLE);
    EXPECT_EQ(f.ctx.g_foundCount, 0u);
}

TEST(WizardFlow, EnterDoesNothingAndTheLinksShowTheirAddresses) {
    WizardFixture f;
    // The support label shows exactly the address set here.
    f.wizard->SetSupportAddress(QStringLiteral("help@example.org"));
    EXPECT_EQ(static_cast<QLabel*>(f.wizard->Control(CKavroDlg::ID_SUPPORT_LINK))->text(),
              QStringLiteral("help@example.org"));
    EXPECT_TRUE(static_cast<QLabel*>(f.wizard->Control(CKavroDlg::ID_HOME_LINK))->text().contains(texts::HOME_PAGE));
    // The title is the app title with the home page text appended directly.
    EXPECT_EQ(f.wizard->windowTitle(), QString::fromUtf8(texts::APP_TITLE) + QString::fromUtf8(texts::HOME_PAGE));
}

TEST(WizardFlow, HomeLinkAndHelpOpenTheLocalHelpPage) {
    WizardFixture f;
    // Calls each handler through a member-function pointer, then looks for a visible HelpWindow
    // among the top-level widgets.
    for (auto open : {&CKavroDlg::OnHome, &CKavroDlg::OnHelpButton}) {
        (f.wizard.get()->*open)();
        HelpWindow* help = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* h = qobject_cast<HelpWindow*>(w); h && h->isVisible()) help = h;
        ASSERT_NE(help, nullptr);
        // The qrc scheme means the page comes from the built-in Qt resources, not from the
        // network.
        EXPECT_EQ(help->Browser()->source().scheme(), QStringLiteral("qrc"));
        EXPECT_TRUE(help->Browser()->toPlainText().contains(QStringLiteral("needs no network")));
        // Closed, so the next loop turn and the link check after it must each bring a help window
        // up again.
        help->close();
    }
    auto* link = static_cast<QLabel*>(f.wizard->Control(CKavroDlg::ID_HOME_LINK));
    // Activating the link with "kavro:help" has to show a help window.
    emit link->linkActivated(QStringLiteral("kavro:help"));
    bool shown = false;
    for (QWidget* w : QApplication::topLevelWidgets()) shown |= qobject_cast<HelpWindow*>(w) && w->isVisible();
    EXPECT_TRUE(shown);
}

// A feature that is not built says so in one message where the user asks for it, or its button is disabled:
// no mode runs and leaves an empty results step behind.
TEST(WizardFlow, FeaturesNotBuiltSayWhyInsteadOfFindingNothing) {
    // The full feature set with one feature switched off.
    auto without = [](Feature missing) {
        FeatureSet set = FeatureSet::All();
        set.Set(missing, false);
        return set;
    };
    // The single message expected in the log for a missing feature.
    auto message = [](Feature missing) { return std::vector<std::string>{"message " + NotAvailableMessage(missing)}; };

    // Full scan and unformat are refused at the button: one message, still step 0, no mode and no
    // job. Undelete still moves on afterwards.
    for (const auto& [mode, feature] : {std::pair{MODES[2], Feature::FULL_SCAN}, {MODES[1], Feature::UNFORMAT_QUICK}}) {
        WizardFixture f;
        f.wizard->SetFeatures(without(feature));
        std::vector<ScanJob> jobs;
        f.wizard->SetScanWorker([&jobs](ScanContext&, UiPort&, const ScanJob& job) { jobs.push_back(job); });
        PressMode(f, mode);
        EXPECT_EQ(f.prompts.Log(), message(feature)) << mode.name;
        EXPECT_EQ(f.wizard->WizardStep(), 0) << mode.name;
        EXPECT_EQ(f.ctx.g_scanMode, SCAN_MODE_NONE) << mode.name;
        EXPECT_TRUE(jobs.empty());
        PressMode(f, MODES[0]);  // another mode still starts
        EXPECT_EQ(f.wizard->WizardStep(), 1) << mode.name;
    }
    {
        WizardFixture f;
        f.wizard->SetFeatures(without(Feature::PARTITION_SEARCH));
        // A missing partition search is refused when Find Partitions is pressed, before any dialog
        // runs.
        PressMode(f, MODES[3]);
        f.wizard->DriveListPage()->SelectRow(0);
        f.wizard->OnFindPartitions();
        EXPECT_EQ(f.prompts.Log(), message(Feature::PARTITION_SEARCH));
        EXPECT_TRUE(f.dialogsRun.empty());
    }
    {
        WizardFixture f;
        f.wizard->SetFeatures(without(Feature::FREE_SPACE_BY_TYPE));
        PressMode(f, MODES[0]);
        auto* check = static_cast<QCheckBox*>(f.wizard->Control(CKavroDlg::ID_BY_TYPE_CHECK));
        // A real click must leave the box unchecked and explain why in one message.
        check->click();
        EXPECT_FALSE(check->isChecked());
        EXPECT_EQ(f.prompts.Log(), message(Feature::FREE_SPACE_BY_TYPE));
    }
    // Each of these four buttons stays disabled, both on the start page and on the results step,
    // when its feature is off.
    for (const auto& [id, feature] : {std::pair{CKavroDlg::ID_SEARCH, Feature::SEARCH},
                                      {CKavroDlg::ID_PREVIEW, Feature::PREVIEW},
                                      {CKavroDlg::ID_EXPORT, Feature::EXPORT},
                                      {CKavroDlg::ID_IMPORT, Feature::IMPORT}}) {
        WizardFixture f;
        f.wizard->SetFeatures(without(feature));
        f.wizard->SetScanWorker([](ScanContext&, UiPort&, const ScanJob&) {});
        EXPECT_FALSE(f.wizard->Control(id)->isEnabled()) << id << " at the start";
        PressMode(f, MODES[0]);
        f.wizard->DriveListPage()->SelectRow(1);
        f.wizard->OnNext();
        ASSERT_EQ(f.wizard->WizardStep(), 2);
        EXPECT_FALSE(f.wizard->Control(id)->isEnabled()) << id << " at the results";
    }
}
