// The Start Recover button: no folder, a folder that cannot hold the checked files, and a recovery that runs to
// "All Done!" with the checked files (and only those) in the folder.
#include "app/recover_flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/gui_prompts.h"
#include "app/recover_dialogs.h"
#include "app/results_tree_model.h"
#include "app/scan_result.h"
#include "app/widgets/my_bitmap_button.h"
#include "engine/conversions.h"
#include "gui_test_support.h"
#include "results_test_support.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/fixtures.h"
#include "tests/support/real_btrfs.h"

namespace fs = std::filesystem;

namespace {

FileRecord FoundFile(const std::string& name, uint64_t size) {
    FileRecord r = ResultRecord(KIND_FILE, name, size);
    r.deviceIndex = FOUND_DEVICE_INDEX;
    return r;
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scripted port whose Yes/No question first runs whileAsking, as the question stands.
struct AskingPort : ScriptedUiPort {
    std::function<void()> whileAsking;
    bool AskYesNo(const std::string& text) override {
        if (whileAsking) whileAsking();
        return ScriptedUiPort::AskYesNo(text);
    }
};

// Saves a picture of the progress dialog, with box (when given) drawn over its middle, as name in
// KAVRO_SCREENSHOT_DIR, when that is set (a real display, e.g. under xvfb-run).
void SaveScreenshot(QWidget& dialog, QWidget* box, const QString& name) {
    const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR");
    if (!dir) return;
    QPixmap shot = dialog.grab();
    if (box) {
        const QPixmap over = box->grab();
        QPainter painter(&shot);
        painter.drawPixmap((shot.width() - over.width()) / 2, (shot.height() - over.height()) / 2, over);
    }
    shot.save(QString::fromUtf8(dir) + "/" + name);
}

// A page over root / a.txt, big.bin (unchecked), sub / b.txt; writers that write "<name>:" and then x up to the
// size.
struct Flow {
    bool app = (TestApp(), true);
    ScanContext ctx;
    ResultsStore store;
    AskingPort prompts;
    ScriptedUiPort workerPort;
    std::unique_ptr<ScanResult> page;
    RecoverFlow flow{ctx, store, prompts, workerPort};
    uint32_t root = 0, sub = 0;
    std::string target = MakeTempDir();
    QString folderAnswer = QString::fromStdString(target);  // typed into the folder dialog; empty: Cancel
    std::vector<std::string> dialogs;
    QString finalText;
    bool abandonProgress = false;                // the progress dialog's loop ends at once, as when the program exits
    std::function<void(DlgSaveDir&)> onSaveDir;  // what the user does in the folder dialog, when not the above
    std::function<void(RecoverShow&)> whileRunning;  // what the user does in the progress dialog at each tick
    std::function<void(RecoverShow&)> onEnded;       // and once its worker has ended, before OK

    Flow() {
        ctx.g_scanMode = SCAN_MODE_RAW_RANGE;
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_partitions[FOUND_SLOT] = PartitionEntry{};
        page = std::make_unique<ScanResult>(ctx, store, prompts);
        root = page->RootNode();
        page->BeginWorker();
        InsertResultRecord(store, ctx, root, FoundFile("a.txt", 10), false);
        InsertResultRecord(store, ctx, root, FoundFile("big.bin", 1u << 20), false);
        sub = AddFolder(store, ctx, root, "sub");
        InsertResultRecord(store, ctx, sub, FoundFile("b.txt", 1500), false);
        page->FillFileList();

        flow.SetTickMs(0);
        flow.SetWriterChooser([](ScanContext&, const FileRecord& file, UiPort&) -> FileWriter {
            return [file](OutputFile& out, const OutputDir&, uint32_t&) {
                std::string data = file.name + ":";
                data.resize(file.size, 'x');
                return out.Write(data.data(), data.size()) ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
            };
        });
        flow.SetDialogRunner([this](QDialog& d) {
            dialogs.push_back(d.metaObject()->className());
            if (auto* save = qobject_cast<DlgSaveDir*>(&d)) {
                EXPECT_EQ(save->FilesSizeEdit()->text().toStdString(), FormatSizeText(page->GetCheckedTotals().total));
                if (onSaveDir) {
                    onSaveDir(*save);
                } else if (folderAnswer.isEmpty()) {
                    save->CancelButton()->click();
                } else {
                    save->FolderEdit()->setText(folderAnswer);
                    save->OkButton()->click();
                }
                return save->result();
            }
            auto* show = qobject_cast<RecoverShow*>(&d);
            if (!show) return 0;
            if (abandonProgress) return 0;
            while (!show->WorkerEnded()) {
                show->Tick();
                if (whileRunning && !show->WorkerEnded()) whileRunning(*show);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            finalText = show->ProgressText();
            if (onEnded) onEnded(*show);
            show->OkButton()->click();
            EXPECT_TRUE(show->Closed());
            return show->result();
        });
    }
    void Check(uint32_t node, const std::string& fileName) {
        for (uint32_t e = 0; e < store.FileCount(node); ++e)
            if (store.File(node, e)->name == fileName) SetFileCheck(store, node, e, true);
        page->TreeModel()->FileChecksChanged(node);
    }
};

TEST(StartRecover, WithoutAFolderNothingStarts) {
    // A relative folder names no place of its own (the files would land wherever the program was started): "out",
    // which exists under the working folder, is refused like a missing one, and nothing is written into it.
    const std::string work = MakeTempDir();
    fs::create_directory(fs::path(work) / "out");
    struct WorkingFolder {
        fs::path before = fs::current_path();
        explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
        ~WorkingFolder() { fs::current_path(before); }
    } inWork(work);
    for (const char* answer : {"", "/no/such/folder/here", "out", "./out"}) {
        SCOPED_TRACE(answer);
        Flow f;
        f.folderAnswer = answer;
        f.Check(f.root, "a.txt");
        f.flow.OnStartRecover(nullptr, *f.page);
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{"message You should set the folder for recovering files!"});
        EXPECT_EQ(f.dialogs, std::vector<std::string>{"DlgSaveDir"});
        EXPECT_FALSE(f.flow.Worker().Exists());
        EXPECT_EQ(f.ctx.g_recoverState.load(), WORKER_IDLE);
        EXPECT_TRUE(fs::is_empty(fs::path(work) / "out"));
    }
}

TEST(StartRecover, MoreThanTheFreeSpaceIsRefused) {
    Flow f;
    // Two checked files whose sizes add up past any disk (the sum saturates instead of wrapping to a small one).
    InsertResultRecord(f.store, f.ctx, f.sub, FoundFile("huge1", uint64_t(1) << 63), false);
    InsertResultRecord(f.store, f.ctx, f.sub, FoundFile("huge2", uint64_t(1) << 63), false);
    f.page->FillFileList();
    f.Check(f.sub, "huge1");
    f.Check(f.sub, "huge2");
    EXPECT_EQ(f.page->GetCheckedTotals().total, UINT64_MAX);
    f.flow.OnStartRecover(nullptr, *f.page);
    const std::vector<std::string> log = f.prompts.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("message Not enough free Space\nThe checked files need ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(" and 10 MiB must stay free beside them; the target has "), std::string::npos) << log[0];
    EXPECT_FALSE(f.flow.Worker().Exists());
    EXPECT_TRUE(fs::is_empty(f.target));
}

// A target folder on the disk being read (here on a file system mounted from the image the scan reads) is refused
// at OK with a message that names the disk, before anything is written; the folder dialog stays open, and a folder
// on another disk is then taken.
TEST(StartRecover, AFolderOnTheDiskBeingReadIsRefusedAndTheFolderDialogStaysOpen) {
    Flow f;
    const std::string images = MakeTempDir();
    const std::string image = images + "/disk.img", other = images + "/other.img";
    WriteWholeFile(image, std::vector<uint8_t>(64 * 512));
    WriteWholeFile(other, std::vector<uint8_t>(64 * 512));
    f.ctx.g_currentDrive = DriveRecord{};
    f.ctx.g_currentDrive->device.handle = Device::Window(Device::Open(image), 512, 32 * 512);
    f.Check(f.root, "a.txt");
    f.flow.SetHostPaths(FakeSysfs::LoopMountOf(f.target, image).Host());
    const FakeSysfs elsewhere = FakeSysfs::LoopMountOf(f.target, other);
    int oks = 0;
    f.onSaveDir = [&](DlgSaveDir& save) {
        save.FolderEdit()->setText(QString::fromStdString(f.target));
        save.OkButton()->click();
        ++oks;
        EXPECT_EQ(save.result(), QDialog::Rejected) << "the dialog closed";
        EXPECT_EQ(f.prompts.Log(),
                  std::vector<std::string>{"message The folder " + f.target + " is on the disk being read (" + image +
                                           "). Recovering into it would overwrite the files being "
                                           "recovered: please choose a folder on another disk."});
        EXPECT_TRUE(fs::is_empty(f.target));
        // The user picks a folder on another disk.
        f.flow.SetHostPaths(elsewhere.Host());
        save.OkButton()->click();
        ++oks;
    };
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_EQ(oks, 2);
    EXPECT_EQ(f.dialogs, (std::vector<std::string>{"DlgSaveDir", "RecoverShow"}));
    EXPECT_EQ(f.prompts.Count("message"), 1u);
    EXPECT_EQ(ReadText(fs::path(f.target) / "a.txt"), "a.txt:xxxx");
}

// With KAVRO_SCREENSHOT_DIR set, the question or message ask puts over the folder dialog, as the program shows it
// (a real message box), is saved there as name.
void SaveBoxOverDialog(QWidget& dialog, const std::function<void(GuiPrompts&)>& ask, const char* name) {
    const char* dir = std::getenv("KAVRO_SCREENSHOT_DIR");
    if (!dir) return;
    dialog.show();
    QCoreApplication::processEvents();
    GuiPrompts gui(&dialog);
    QTimer::singleShot(300, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        const QPixmap under = dialog.grab(), over = box->grab();
        QPixmap shot(std::max(under.width(), over.width()) + 40, under.height() + over.height() + 40);
        shot.fill(Qt::darkGray);
        QPainter painter(&shot);
        painter.drawPixmap(20, 10, under);
        painter.drawPixmap(20, under.height() + 30, over);
        painter.end();
        shot.save(QString::fromUtf8(dir) + "/" + name);
        box->reject();
    });
    ask(gui);
    dialog.hide();
}

// A target folder whose disk cannot be traced (a ZFS dataset here) may lie on the disk being read: OK asks, naming
// why; No keeps the folder dialog open and writes nothing, Yes recovers there.
TEST(StartRecover, AFolderWhoseDiskCannotBeTracedIsAskedAbout) {
    Flow f;
    const std::string image = MakeTempDir() + "/disk.img";
    WriteWholeFile(image, std::vector<uint8_t>(64 * 512));
    f.ctx.g_currentDrive = DriveRecord{};
    f.ctx.g_currentDrive->device.handle = Device::Open(image);
    f.Check(f.root, "a.txt");
    FakeSysfs zfs;
    zfs.Mount(FakeSysfs::NumberOf(f.target), "zfs", "tank/data");
    f.flow.SetHostPaths(zfs.Host());
    const std::string question = "yesno Kavro cannot tell which disk the folder " + f.target +
                                 " is on (zfs mounted from tank/data). If it is the disk being read, writing into it "
                                 "would overwrite the files being recovered. Write into it anyway?";
    f.onSaveDir = [&](DlgSaveDir& save) {
        save.FolderEdit()->setText(QString::fromStdString(f.target));
        f.prompts.QueueYesNo(false);
        save.OkButton()->click();
        EXPECT_EQ(save.result(), QDialog::Rejected) << "the dialog closed";
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{question});
        EXPECT_TRUE(fs::is_empty(f.target));
        SaveBoxOverDialog(
            save, [&](GuiPrompts& gui) { gui.AskYesNo(question.substr(6)); }, "untraced_target_question.png");
        f.prompts.QueueYesNo(true);
        save.OkButton()->click();
    };
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_EQ(f.dialogs, (std::vector<std::string>{"DlgSaveDir", "RecoverShow"}));
    EXPECT_EQ(f.prompts.Count("yesno"), 2u);
    EXPECT_EQ(ReadText(fs::path(f.target) / "a.txt"), "a.txt:xxxx");
}

// The real case where root and the tools allow: the scan reads an image that holds a btrfs volume, attached as a
// loop device at its offset and mounted; a folder inside that volume is refused, naming the image.
TEST(StartRecover, AFolderOnABtrfsVolumeOfTheImageBeingReadIsRefused) {
    RealBtrfs btrfs;
    if (!btrfs.skip.empty()) GTEST_SKIP() << btrfs.skip;
    Flow f;
    const std::string target = btrfs.mnt + "/target";
    fs::create_directory(target);
    f.ctx.g_currentDrive = DriveRecord{};
    f.ctx.g_currentDrive->device.handle = Device::Open(btrfs.image);
    f.Check(f.root, "a.txt");
    const std::string refusal = "The folder " + target + " is on the disk being read (" + btrfs.image +
                                "). Recovering into it would overwrite the files being recovered: please choose a "
                                "folder on another disk.";
    f.onSaveDir = [&](DlgSaveDir& save) {
        save.FolderEdit()->setText(QString::fromStdString(target));
        save.OkButton()->click();
        EXPECT_EQ(save.result(), QDialog::Rejected) << "the dialog closed";
        EXPECT_EQ(f.prompts.Log(), std::vector<std::string>{"message " + refusal});
        SaveBoxOverDialog(
            save, [&](GuiPrompts& gui) { gui.ShowMessage(refusal); }, "btrfs_target_refused.png");
        save.CancelButton()->click();
    };
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_FALSE(f.flow.Worker().Exists());
    EXPECT_TRUE(fs::is_empty(target));
}

TEST(StartRecover, RecoversTheCheckedFilesToAllDone) {
    Flow f;
    f.Check(f.root, "a.txt");
    f.Check(f.sub, "b.txt");
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_EQ(f.dialogs, (std::vector<std::string>{"DlgSaveDir", "RecoverShow"}));
    EXPECT_TRUE(f.prompts.Log().empty());
    EXPECT_EQ(f.flow.TargetFolder(), f.target + "/");
    EXPECT_EQ(f.finalText, "2 files have recovered success!\n      1.47 KB\nAll Done!");
    EXPECT_EQ(ReadText(fs::path(f.target) / "a.txt"), "a.txt:xxxx");
    std::string b = ReadText(fs::path(f.target) / "sub" / "b.txt");
    EXPECT_EQ(b.size(), 1500u);
    EXPECT_EQ(b.substr(0, 6), "b.txt:");
    EXPECT_FALSE(fs::exists(fs::path(f.target) / "big.bin"));
    EXPECT_EQ(f.ctx.g_recoverState.load(), WORKER_IDLE);
    EXPECT_FALSE(f.flow.Worker().Exists());
    EXPECT_FALSE(f.flow.Running());

    // A second run into the same folder: the worker asks about each clash (the scripted answer renames).
    f.dialogs.clear();
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_EQ(f.workerPort.Count("rename"), 2u);
    EXPECT_EQ(f.finalText, "2 files have recovered success!\n      1.47 KB\nAll Done!");
}

// The target fills up during the recovery (its writes fail with ENOSPC, here from /dev/full): the worker warns
// once, the file that found no room is a row, the files not tried are one row, and the dialog's counts add up to
// the checked files before the line that says the target is full, in place of "All Done!".
TEST(StartRecover, AFullTargetEndsTheRecoveryWithTheWarningAndOneRowForTheFilesNotTried) {
    Flow f;
    for (int i = 0; i < 20; ++i)
        InsertResultRecord(f.store, f.ctx, f.sub, FoundFile("m" + std::to_string(i), 100), false);
    f.page->FillFileList();
    f.Check(f.root, "a.txt");
    for (int i = 0; i < 20; ++i) f.Check(f.sub, "m" + std::to_string(i));
    std::atomic<int> writes{0};
    f.flow.SetWriterChooser([&writes](ScanContext&, const FileRecord& file, UiPort&) -> FileWriter {
        return [&writes, file](OutputFile& out, const OutputDir&, uint32_t&) {
            const std::string data(file.size, 'x');
            if (++writes > 6) {
                const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                ::dup2(full, out.Descriptor());
                ::close(full);
            }
            return out.Write(data.data(), data.size()) ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
        };
    });
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_EQ(writes.load(), 7);
    EXPECT_EQ(f.workerPort.Log(), std::vector<std::string>{"lowspace"});
    EXPECT_EQ(
        f.finalText.toStdString(),
        "6 files have recovered success!\n510 BYTE\n15 files failed\nThe target is full: 14 files were not tried");
    const std::vector<std::string> problems = f.flow.Progress().ProblemRows();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find(" Error " + ErrnoReason(ENOSPC) + " \n"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[1], "14 further files were not tried: the target is full \n");
}

// Cancel during a recovery: while "Are you sure?" stands the worker starts no further file, and Yes ends the
// recovery with the line that says it stopped and how many checked files were not tried, in place of "All Done!";
// the files not tried are one row, and the counts add up to the checked files.
TEST(StartRecover, CancelPausesTheWorkerWhileAskingAndAStoppedRecoveryEndsWithTheFilesNotTried) {
    Flow f;
    constexpr uint32_t FILES = 3000;
    for (uint32_t i = 0; i < FILES; ++i)
        InsertResultRecord(f.store, f.ctx, f.sub, FoundFile("m" + std::to_string(i), 10), false);
    f.page->FillFileList();
    for (uint32_t e = 0; e < f.store.FileCount(f.sub); ++e)
        if (f.store.File(f.sub, e)->name != "b.txt") SetFileCheck(f.store, f.sub, e, true);
    f.page->TreeModel()->FileChecksChanged(f.sub);
    std::atomic<uint32_t> writes{0};
    f.flow.SetWriterChooser([&writes](ScanContext&, const FileRecord& file, UiPort&) -> FileWriter {
        return [&writes, file](OutputFile& out, const OutputDir&, uint32_t&) {
            ++writes;
            const std::string data(file.size, 'x');
            return out.Write(data.data(), data.size()) ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
        };
    });
    bool asked = false;
    int64_t writtenWhileAsked = -1;
    f.prompts.whileAsking = [&] {
        const uint32_t before = writes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writtenWhileAsked = int64_t(writes.load()) - before;
    };
    f.whileRunning = [&](RecoverShow& show) {
        if (asked || writes.load() < 20) return;
        asked = true;
        f.prompts.QueueYesNo(true);
        show.CancelButton()->click();
    };
    f.onEnded = [](RecoverShow& show) { SaveScreenshot(show, nullptr, "recovery_stopped.png"); };
    f.flow.OnStartRecover(nullptr, *f.page);
    ASSERT_TRUE(asked);
    EXPECT_LE(writtenWhileAsked, 1) << "files were written while the question stood";
    const RecoveryProgress& progress = f.flow.Progress();
    const uint32_t recovered = progress.recoveredFiles.load(), failed = progress.failedFiles.load();
    EXPECT_EQ(recovered, writes.load());
    EXPECT_EQ(recovered + failed, FILES);
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(progress.ProblemRows(), std::vector<std::string>{UntriedRow(failed, true)});
    EXPECT_EQ(f.finalText.toStdString(), std::to_string(recovered) + " files have recovered success!\n" +
                                             FormatSizeText(uint64_t(recovered) * 10) + "\n" + std::to_string(failed) +
                                             " files failed\n" + StoppedLine(failed));
}

// A target that fills slowly: a file is refused for its size and the 10 MiB kept free (its writer notes that the
// target has no room), as every later one would be. The worker warns once, and the recovery ends with one row for
// the files not tried; the user sees one "Warning:not enough disk space!!!!" over the progress dialog.
TEST(StartRecover, ATargetThatFillsSlowlyWarnsOnce) {
    Flow f;
    for (int i = 0; i < 200; ++i)
        InsertResultRecord(f.store, f.ctx, f.sub, FoundFile("m" + std::to_string(i), 100), false);
    f.page->FillFileList();
    for (uint32_t e = 0; e < f.store.FileCount(f.sub); ++e)
        if (f.store.File(f.sub, e)->name != "b.txt") SetFileCheck(f.store, f.sub, e, true);
    f.page->TreeModel()->FileChecksChanged(f.sub);
    std::atomic<int> writes{0};
    f.flow.SetWriterChooser([&writes](ScanContext&, const FileRecord& file, UiPort&) -> FileWriter {
        return [&writes, file](OutputFile& out, const OutputDir&, uint32_t&) {
            if (++writes > 6) {
                // As the FAT32 and exFAT writers refuse a file once the target has less than its size and 10 MiB.
                out.NoteNoRoom("(the target has 10487808 bytes free, less than the file's size and 10 MiB)");
                return WriteOutcome::FAILED;
            }
            const std::string data(file.size, 'x');
            return out.Write(data.data(), data.size()) ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
        };
    });
    bool shown = false;
    // The worker may end before a tick sees its warning: the box is shown once the dialog has its final text.
    f.onEnded = [&](RecoverShow& show) {
        if (f.workerPort.Count("lowspace") == 0) return;
        shown = true;
        // What the wizard's port shows on the GUI thread when the worker warns.
        GuiPrompts gui(&show);
        QTimer::singleShot(300, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                EXPECT_EQ(box->text().toStdString(), LOW_SPACE_WARNING);
                SaveScreenshot(show, box, "target_fills_slowly.png");
                box->accept();
            }
        });
        gui.WarnLowDiskSpace();
    };
    f.flow.OnStartRecover(nullptr, *f.page);
    EXPECT_EQ(writes.load(), 7);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(shown);
    EXPECT_EQ(f.workerPort.Log(), std::vector<std::string>{"lowspace"});
    const std::vector<std::string> problems = f.flow.Progress().ProblemRows();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find(" Error (the target has 10487808 bytes free"), std::string::npos) << problems[0];
    EXPECT_EQ(problems[1], "193 further files were not tried: the target is full \n");
    EXPECT_TRUE(f.finalText.endsWith("\nThe target is full: 193 files were not tried")) << f.finalText.toStdString();
}

TEST(StartRecover, TheProgramEndingDuringARecoveryLeavesTheWorkerToStopAndJoin) {
    Flow f;
    f.Check(f.root, "a.txt");
    f.Check(f.sub, "b.txt");
    std::atomic<int> writes{0};
    f.flow.SetWriterChooser([&writes](ScanContext& ctx, const FileRecord&, UiPort&) -> FileWriter {
        return [&writes, &ctx](OutputFile&, const OutputDir&, uint32_t&) {
            ++writes;
            while (ctx.KeepRecovering()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return WriteOutcome::STOPPED;
        };
    });
    f.abandonProgress = true;
    f.flow.OnStartRecover(nullptr, *f.page);
    // The button has returned without joining: the worker may wait for this thread. It was asked to stop.
    EXPECT_EQ(f.ctx.g_recoverState.load(), WORKER_STOP);
    f.flow.StopAndJoin();
    EXPECT_FALSE(f.flow.Worker().Exists());
    EXPECT_LE(writes.load(), 1);
    EXPECT_EQ(f.flow.Progress().recoveredFiles.load(), 0u);
    EXPECT_EQ(f.ctx.g_recoverState.load(), WORKER_IDLE);
}

}  // namespace
