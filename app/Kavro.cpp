#include "app/Kavro.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cstdlib>

#include "app/core/background_read.h"
#include "app/core/drive_lister.h"
#include "app/core/find_partition_worker.h"
#include "app/core/scan_worker.h"
#include "app/file_icon_cache.h"
#include "app/kavro_application.h"
#include "app/kavro_dlg.h"
#include "app/qt_ui_port.h"
#include "app/recover_dialogs.h"
#include "app/wizard_texts.h"
#include "platform/device_catalog.h"

CKavroApp* theApp = nullptr;

namespace {

int g_quitPipe[2] = {-1, -1};

void OnQuitSignal(int) {
    char byte = 1;
    if (g_quitPipe[1] >= 0) (void)!write(g_quitPipe[1], &byte, 1);
}

}  // namespace

QString DiskSourceText() {
    const char* images = std::getenv(DISK_IMAGES_VARIABLE);
    if (!images || !*images) return QStringLiteral("Showing this computer's disks");
    QStringList names;
    for (const std::string& path : SplitPathList(images)) names << QFileInfo(QString::fromStdString(path)).fileName();
    const char* demo = std::getenv("KAVRO_DEMO_DISK");
    if (demo && *demo == '1')
        return QStringLiteral("Demo disk %1 (this computer's disks cannot be read)")
            .arg(names.join(QStringLiteral(", ")));
    return QStringLiteral("Showing disk images: %1").arg(names.join(QStringLiteral(", ")));
}

CKavroApp::CKavroApp() {
    theApp = this;
    // The context's device records start invalid and its status text empty.
    ResetScanContext(ctx_);
}

CKavroApp::~CKavroApp() {
    ExitInstance();
    if (quitNotifier_) {
        // The pipe stays for a later application object; the signals end the process again as by default.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        quitNotifier_.reset();
    }
    wizard_.reset();
    if (theApp == this) theApp = nullptr;
}

bool CKavroApp::InitInstance() {
    // The process keeps the priority it was started with: a scan at real-time priority would starve the desktop
    // and the disk's own driver, and a refused priority change is no reason to end without a word.
    QCoreApplication::setOrganizationName(QStringLiteral("Kavro Zodevura"));
    QCoreApplication::setApplicationName(QStringLiteral("Kavro"));
    ResetScanContext(ctx_);
    CreateIconCache();

    portContext_ = std::make_unique<QObject>();
    workerPort_ = std::make_unique<QtUiPort>(prompts_, portContext_.get());
    wizard_ = std::make_unique<CKavroDlg>(ctx_, results_, prompts_, *workerPort_, scanThread_, workerPort_.get());
    prompts_.SetOwner(wizard_.get());
    // A name clash during a recovery is asked with the rename-or-overwrite dialog.
    prompts_.SetRenameDialog([this](QWidget* parent, const std::string& name, const std::string& folder) {
        return AskRecoverFileRename(prompts_, parent, name, folder);
    });
    wizard_->SetSupportAddress(QString::fromStdString(SupportAddress()));
    wizard_->SetSourceText(DiskSourceText());
    if (!lister_) lister_ = std::make_unique<EnumeratingDriveLister>();
    wizard_->SetDriveLister(lister_.get());
    ResultsStore* results = &results_;
    wizard_->SetScanWorker(
        [results](ScanContext& ctx, UiPort& port, const ScanJob& job) { ScanThreadProc(*results, ctx, port, job); });
    wizard_->SetPartitionSearch([](ScanContext& ctx, UiPort& port, const DriveRecord& disk, FoundPartitionFeed& found) {
        FindPartitionThreadProc(ctx, port, disk, found);
    });
    InstallQuitSignals();
    return true;
}

void CKavroApp::InstallQuitSignals() {
    // SIGTERM and SIGINT end the program the way closing the window does, through the event loop, so that a
    // running worker is stopped and joined before anything is released.
    if (g_quitPipe[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitPipe) != 0) return;
    quitNotifier_ = std::make_unique<QSocketNotifier>(g_quitPipe[0], QSocketNotifier::Read);
    QObject::connect(quitNotifier_.get(), &QSocketNotifier::activated, [] {
        char byte;
        (void)!read(g_quitPipe[0], &byte, 1);
        // exit(), not quit(): quit() first asks every window to close, and the progress dialog refuses while
        // its worker runs. exit() ends every event loop; the wizard then stops and joins the worker.
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

int CKavroApp::Run() {
    if (!wizard_ && !InitInstance()) return 1;
    wizard_->show();
    wizard_->exec();
    return ExitInstance();
}

int CKavroApp::ExitInstance() {
    if (released_) return 0;
    // A worker still running (the program was told to quit during a scan) is stopped and joined first: it may
    // be reading a device that is about to be closed.
    if (wizard_) wizard_->StopAndJoinWorkers();
    if (workerPort_) workerPort_->Shutdown();
    ctx_.Resume();
    ctx_.RequestScanStop();
    ctx_.RequestRecoverStop();
    scanThread_.Join();
    results_.Clear(ctx_);
    ReleaseScanContext(ctx_);
    // The window has closed: a preview read that was abandoned in the middle of a slow device read ends now.
    JoinReadThreads();
    released_ = true;
    return 0;
}

void CKavroApp::SetDriveLister(std::unique_ptr<DriveLister> lister) {
    lister_ = std::move(lister);
    if (wizard_) wizard_->SetDriveLister(lister_.get());
}

void CKavroApp::SetScanWorker(ScanWorkerProc worker) {
    if (wizard_) wizard_->SetScanWorker(std::move(worker));
}

void CKavroApp::SetPartitionSearch(PartitionSearchProc search) {
    if (wizard_) wizard_->SetPartitionSearch(std::move(search));
}
