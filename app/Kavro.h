// The application object: owns the shared scan context, the worker threads and the ports through which they
// ask the user, starts the wizard and releases everything when it closes.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "app/core/drive_rows.h"
#include "app/core/found_partitions.h"
#include "app/core/scan_job.h"
#include "app/core/worker_thread.h"
#include "app/gui_prompts.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"

class CKavroDlg;
class QtUiPort;
class QSocketNotifier;

class CKavroApp {
  public:
    CKavroApp();
    ~CKavroApp();
    CKavroApp(const CKavroApp&) = delete;
    CKavroApp& operator=(const CKavroApp&) = delete;

    // Prepares the process and creates the wizard (not yet shown). False when start-up failed; the reason has
    // then been shown and written to stderr.
    bool InitInstance();
    // Runs the wizard until it closes, then ExitInstance. Returns the process's exit status.
    int Run();
    // Stops and joins any worker, then releases every device and table of the context. Runs once.
    int ExitInstance();

    ScanContext& Context() { return ctx_; }
    ResultsStore& Results() { return results_; }
    CKavroDlg* Wizard() const { return wizard_.get(); }
    GuiPrompts& Prompts() { return prompts_; }
    QtUiPort& WorkerPort() { return *workerPort_; }
    WorkerThread& ScanThread() { return scanThread_; }
    bool Released() const { return released_; }

    // The seams a later part of the program (or a test) fills in.
    void SetDriveLister(std::unique_ptr<DriveLister> lister);
    void SetScanWorker(ScanWorkerProc worker);
    void SetPartitionSearch(PartitionSearchProc search);

  private:
    void InstallQuitSignals();

    ScanContext ctx_;
    ResultsStore results_;
    WorkerThread scanThread_;
    GuiPrompts prompts_;
    std::unique_ptr<QtUiPort> workerPort_;
    std::unique_ptr<QObject> portContext_;
    std::unique_ptr<DriveLister> lister_;
    std::unique_ptr<CKavroDlg> wizard_;
    std::unique_ptr<QSocketNotifier> quitNotifier_;
    bool released_ = false;
};

// The one application object, while it exists.
extern CKavroApp* theApp;

// Which disks the drive list shows, as the window says it: the images KAVRO_DISK_IMAGES names (and whether they
// are the shipped demo disk), or this machine's disks.
QString DiskSourceText();
