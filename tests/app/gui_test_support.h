// Shared pieces of the wizard tests: a drive lister fed by the test, and a wizard wired to
// scripted prompts.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/drive_rows.h"
#include "app/core/scripted_ui_port.h"
#include "app/core/worker_thread.h"
#include "app/dlg_scan_progress.h"
#include "app/kavro_dlg.h"
#include "app/scan_partition.h"
#include "engine/scan_context.h"
#include "qt_test_app.h"

// A drive lister that hands out the rows a test gives it, and counts its calls.
class FakeLister : public DriveLister {
  public:
    std::vector<DriveRow> rows;
    int calls = 0;
    int ListDrives(ScanContext&, std::vector<DriveRow>* out) override {
        ++calls;
        *out = rows;
        return 0;
    }
};

inline DriveRow MakeRow(const char* label, uint8_t fsType, uint64_t sectors, uint8_t deviceIndex) {
    DriveRow r;
    r.label = label;
    r.drive.partition.fsType = fsType;
    r.drive.partition.sectorCount = sectors;
    r.drive.device.geometry.bytesPerSector = 512;
    r.deviceIndex = deviceIndex;
    r.sizeBytes = sectors * 512;
    r.sizeText = "1 MB";
    return r;
}

// Ticks a polling dialog until it has closed (its worker has ended); accepts any other dialog.
inline int DriveDialog(QDialog& d) {
    if (auto* p = qobject_cast<DlgScanProgress*>(&d)) {
        while (!p->Finished()) {
            p->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p->result();
    }
    if (auto* s = qobject_cast<ScanPartition*>(&d)) {
        while (!s->Finished()) {
            s->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return s->result();
    }
    d.accept();
    return d.result();
}

// A wizard over its own context, with scripted prompts and a fake lister of three rows.
struct WizardFixture {
    ScanContext ctx;
    ResultsStore store;
    ScriptedUiPort prompts;
    ScriptedUiPort workerPort;
    WorkerThread scanThread;
    FakeLister lister;
    std::unique_ptr<CKavroDlg> wizard;
    std::vector<std::string> dialogsRun;    // class names, in order
    std::function<int(QDialog&)> onDialog;  // instead of DriveDialog, when set

    WizardFixture() {
        TestApp();
        ResetScanContext(ctx);
        lister.rows = {MakeRow("Hard drive 0", FS_WHOLE_DISK, 204800, 27), MakeRow("C:(NTFS)", FS_NTFS, 65536, 3),
                       MakeRow("D:(FAT32)", FS_FAT32, 65536, 4)};
        wizard = std::make_unique<CKavroDlg>(ctx, store, prompts, workerPort, scanThread);
        wizard->SetDriveLister(&lister);
        wizard->SetProgressTickMs(0);
        // The flows are tested as they will run once every mode is built; the messages of the modes that are
        // not built yet are tested with the built set.
        wizard->SetFeatures(FeatureSet::All());
        wizard->SetDialogRunner([this](QDialog& d) {
            dialogsRun.push_back(d.metaObject()->className());
            return onDialog ? onDialog(d) : DriveDialog(d);
        });
    }
    ~WizardFixture() {
        wizard->StopAndJoinWorkers();
        wizard.reset();
    }
    bool Shown(int id) const { return !wizard->Control(id)->isHidden(); }
};
