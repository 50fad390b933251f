// Find File, offscreen: the dialog's OK (the name, the time kind, sizes that would not fit refused while the dialog
// stays open), its whole local days in UTC, and the search on the results page of a real scan: search mode, the
// question on leaving it, the checked rows' totals and Start Recover bringing back exactly those rows.
#include "app/find_file_dlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QTreeView>
#include <filesystem>
#include <map>
#include <set>

#include "app/core/scan_worker.h"
#include "app/dlg_start.h"
#include "app/file_list_model.h"
#include "app/recover_dialogs.h"
#include "app/results_tree_model.h"
#include "app/scan_result.h"
#include "app/widgets/my_bitmap_button.h"
#include "gui_test_support.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

PackedTime At(int year, int month, int day, int hour, int minute, int second) {
    return CivilTimeToPackedTime(year, month, day, hour, minute, second);
}

// Runs f with the process's local zone set to tz, then puts the old zone back.
template <class F>
void InZone(const char* tz, F f) {
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    tzset();
    f();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(FindFileDialog, OkTakesTheNameTheTimeKindAndWholeKilobytes) {
    TestApp();
    ScriptedUiPort prompts;
    const struct {
        const char* combo;
        int32_t kind;
    } kinds[] = {{"Access Time", 1}, {"Create Time", 3}, {"Modify Time", 2}, {"Access", 2}, {"", 2}};
    for (const auto& k : kinds) {
        CFindFileDlg dialog(prompts);
        EXPECT_EQ(dialog.TimeKindBox()->currentText(), "Modify Time");
        EXPECT_EQ(dialog.TimeKindBox()->itemText(0), "Access Time");  // the box sorts its entries
        dialog.NameEdit()->setText(QStringLiteral("*.txt"));
        dialog.NameCheck()->setChecked(true);
        dialog.TimeKindBox()->setCurrentText(QString::fromLatin1(k.combo));
        dialog.MinCheck()->setChecked(true);
        dialog.MinEdit()->setText(QStringLiteral("1"));
        dialog.MaxEdit()->setText(QStringLiteral("18014398509481983"));
        dialog.show();
        dialog.OkButton()->click();
        ASSERT_EQ(dialog.result(), QDialog::Accepted) << k.combo;
        const FindCriteria c = dialog.GetFindCriteria();
        EXPECT_EQ(c.name, ".txt");
        EXPECT_TRUE(c.useName);
        EXPECT_EQ(c.timeKind, k.kind) << k.combo;
        EXPECT_TRUE(c.useMinSize);
        EXPECT_EQ(c.minSize, 1024u);
        EXPECT_FALSE(c.useMaxSize);
        EXPECT_EQ(c.maxSize, UINT64_MAX - 1023);  // the largest count of kilobytes, without wrapping
    }
    EXPECT_TRUE(prompts.Log().empty());
}

TEST(FindFileDialog, ASizeThatIsNotACountThatFitsKeepsTheDialogOpen) {
    TestApp();
    const struct {
        const char* min;
        const char* max;
        const char* message;
    } cases[] = {
        {"18014398509481984", "0", "message Please enter an integer between 0 and 18014398509481983."},
        {"0", "99999999999999999999", "message Please enter an integer between 0 and 18014398509481983."},
        {"abc", "0", "message Please enter an integer."},
        {"0", "", "message Please enter an integer."},
        {"-5", "0", "message Please enter an integer."},
    };
    for (const auto& c : cases) {
        ScriptedUiPort prompts;
        CFindFileDlg dialog(prompts);
        dialog.show();
        // setText passes by the edit's validator, as a paste of a long number would past a careless one.
        dialog.MinEdit()->setText(QString::fromLatin1(c.min));
        dialog.MaxEdit()->setText(QString::fromLatin1(c.max));
        dialog.OkButton()->click();
        EXPECT_TRUE(dialog.isVisible()) << c.min << " / " << c.max;
        EXPECT_EQ(dialog.result(), 0);
        EXPECT_EQ(prompts.Log(), std::vector<std::string>{c.message});
        // Mended, OK goes through.
        dialog.MinEdit()->setText(QStringLiteral("2"));
        dialog.MaxEdit()->setText(QStringLiteral("3"));
        dialog.OkButton()->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.GetFindCriteria().maxSize, 3072u);
    }
    // Typing cannot put in what would wrap.
    ScriptedUiPort prompts;
    CFindFileDlg dialog(prompts);
    QString big = QStringLiteral("18014398509481984");
    int pos = 0;
    EXPECT_EQ(dialog.MinEdit()->validator()->validate(big, pos), QValidator::Invalid);
    QString ok = QStringLiteral("18014398509481983");
    EXPECT_EQ(dialog.MinEdit()->validator()->validate(ok, pos), QValidator::Acceptable);
}

TEST(FindFileDialog, DatesAreWholeLocalDaysConvertedOnceToUtc) {
    TestApp();
    PackedTime invalid;
    DateTimeToPackedTime(QDateTime(), &invalid);
    EXPECT_EQ(invalid, PackedTime::Invalid());
    DateTimeToPackedTime(QDateTime(QDate(1500, 1, 1), QTime(0, 0), Qt::UTC), &invalid);
    EXPECT_EQ(invalid.year, -1901);

    const struct {
        const char* tz;
        PackedTime start;
        PackedTime end;
        PackedTime after;  // one second past the end
    } zones[] = {
        {"UTC0", At(2024, 5, 10, 0, 0, 0), At(2024, 5, 12, 23, 59, 59), At(2024, 5, 13, 0, 0, 0)},
        // Two hours east of UTC: the local day starts at 22:00 UTC the day before.
        {"XST-2", At(2024, 5, 9, 22, 0, 0), At(2024, 5, 12, 21, 59, 59), At(2024, 5, 12, 22, 0, 0)},
        // Five hours west: the local day ends at 04:59:59 UTC the next day.
        {"YST5", At(2024, 5, 10, 5, 0, 0), At(2024, 5, 13, 4, 59, 59), At(2024, 5, 13, 5, 0, 0)},
    };
    for (const auto& z : zones) {
        InZone(z.tz, [&] {
            ScriptedUiPort prompts;
            CFindFileDlg dialog(prompts);
            dialog.StartCheck()->setChecked(true);
            dialog.EndCheck()->setChecked(true);
            dialog.StartDate()->setDate(QDate(2024, 5, 10));
            dialog.EndDate()->setDate(QDate(2024, 5, 12));
            dialog.OkButton()->click();
            ASSERT_EQ(dialog.result(), QDialog::Accepted);
            const FindCriteria c = dialog.GetFindCriteria();
            EXPECT_TRUE(c.useStartTime && c.useEndTime);
            EXPECT_EQ(c.startTime, z.start) << z.tz;
            EXPECT_EQ(c.endTime, z.end) << z.tz;
            // A file stamped (UTC) in the last second of the span passes, one second later it does not.
            FileRecord f;
            f.kind = KIND_FILE;
            f.modifyTime = z.end;
            EXPECT_TRUE(FileMatches(c, f)) << z.tz;
            f.modifyTime = z.after;
            EXPECT_FALSE(FileMatches(c, f)) << z.tz;
        });
    }
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(tolower(uint8_t(c)));
    return s;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(FindFileWizard, SearchModeTotalsAndRecoveryOfTheCheckedRows) {
    ImageWizardFixture f(FixturePath("fat32.img"));
    std::string findName;  // what the next Find File dialog is given
    f.onOtherDialog = [&](QDialog& d) {
        if (auto* find = qobject_cast<CFindFileDlg*>(&d)) {
            find->NameCheck()->setChecked(true);
            find->NameEdit()->setText(QString::fromStdString(findName));
            find->OkButton()->click();
            return find->result();
        }
        return DriveDialog(d);
    };
    auto* search = static_cast<CMyBitmapButton*>(f.wizard->Control(CKavroDlg::ID_SEARCH));

    f.wizard->StartPage()->OnUndeleteQuick();
    RunPosted();
    ASSERT_TRUE(f.ScanRow("C:(FAT32)"));
    ASSERT_EQ(f.wizard->WizardStep(), 2);
    ScanResult* page = f.wizard->ResultsPage();
    FileListModel* list = page->ListModel();

    // A search that finds nothing: an empty list, out of search mode.
    findName = "no such name anywhere";
    search->setEnabled(true);  // whatever else decides when Search may be pressed
    search->click();
    ASSERT_EQ(f.dialogsRun.back(), "CFindFileDlg");
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_FALSE(page->ShowsSearchResults());

    // "*.TXT": every live .txt file of the manifest, from every folder, and nothing that lacks ".txt".
    findName = "*.TXT";
    search->click();
    ASSERT_TRUE(page->ShowsSearchResults());
    // FAT32 shows a name without a long name as its padded 8.3 form ("KEPT    .TXT"): rows are matched to the
    // manifest by their lower-case name without blanks.
    auto key = [](std::string name) {
        std::string k;
        for (char c : name)
            if (c != ' ') k += char(tolower(uint8_t(c)));
        return k;
    };
    std::map<std::string, int> rowOf;
    std::set<uint32_t> records;  // the stored files the rows show
    for (int r = 0; r < list->rowCount(); ++r) {
        const std::optional<FileRecord> rec = list->RecordOf(r);
        ASSERT_TRUE(rec);
        EXPECT_NE(Lower(rec->name).find(".txt"), std::string::npos) << rec->name;
        EXPECT_FALSE(list->IsFolderRow(r));
        EXPECT_EQ(list->data(list->index(r, 0), Qt::CheckStateRole), Qt::Unchecked);
        EXPECT_TRUE(records.insert(f.store.File(list->FileOf(r)).Id()).second) << rec->name << " listed twice";
        rowOf[key(rec->name)] = r;
    }
    std::map<std::string, ManifestEntry> live;
    for (const ManifestEntry& e : LoadManifest("fat32.manifest")) {
        // FAT32 trees do not list empty files.
        if (e.deleted || e.size == 0 || Lower(BaseName(e.path)).find(".txt") == std::string::npos) continue;
        live[key(BaseName(e.path))] = e;
        EXPECT_TRUE(rowOf.count(key(BaseName(e.path)))) << e.path << " not listed";
    }
    ASSERT_TRUE(live.count("kept.txt") && live.count("short.txt"));

    // Two checked rows: they are the totals and exactly what Start Recover writes, into the target itself.
    const std::vector<std::string> chosen = {"kept.txt", "short.txt"};
    for (const std::string& name : chosen)
        ASSERT_TRUE(list->setData(list->index(rowOf[name], 0), Qt::Checked, Qt::CheckStateRole));
    const CheckedTotals totals = page->GetCheckedTotals();
    EXPECT_EQ(totals.files, 2u);
    EXPECT_EQ(totals.total, live["kept.txt"].size + live["short.txt"].size);
    EXPECT_EQ(totals.largest, std::max(live["kept.txt"].size, live["short.txt"].size));

    f.StartRecover();
    EXPECT_EQ(f.wizard->Recovery().Progress().recoveredFiles.load(), 2u);
    std::map<std::string, std::string> written;  // by key
    for (const auto& e : fs::recursive_directory_iterator(f.target)) {
        EXPECT_EQ(e.path().parent_path(), fs::path(f.target)) << "search rows go into the target itself";
        if (e.is_regular_file()) written[key(e.path().filename().string())] = Sha256OfFile(e.path());
    }
    EXPECT_EQ(written.size(), 2u);
    for (const std::string& name : chosen) EXPECT_EQ(written[name], live[name].sha256) << name;

    // Leaving search mode asks; No keeps the rows and their checks, Yes lists the folder chosen.
    ResultsTreeModel* tree = page->TreeModel();
    const QModelIndex root = tree->IndexOf(page->RootNode());
    const QModelIndex volume = tree->index(0, 0, root);
    ASSERT_TRUE(volume.isValid());
    const QModelIndex folder = tree->index(0, 0, volume);
    ASSERT_TRUE(folder.isValid());
    const int rows = list->rowCount();
    f.prompts.ClearLog();
    f.prompts.QueueYesNo(false);
    page->Tree()->setCurrentIndex(folder);
    EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{"yesno Are you sure to give up the search results?"});
    EXPECT_TRUE(page->ShowsSearchResults());
    EXPECT_EQ(list->rowCount(), rows);
    EXPECT_EQ(page->GetCheckedTotals().files, 2u);
    f.prompts.QueueYesNo(true);
    page->Tree()->setCurrentIndex(root);
    EXPECT_FALSE(page->ShowsSearchResults());
    EXPECT_EQ(list->ShownFolder(), page->RootNode());
}

}  // namespace
