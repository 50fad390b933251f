// The wizard window: the step flow of the three steps (scan mode, drive, results), the buttons around the page,
// and the layout that keeps them in place when the window is resized.
//
// Every handler runs on the GUI thread. While a worker runs, the GUI thread sits in the worker's modal dialog,
// so no button of the wizard can be pressed then.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <functional>
#include <vector>

#include "app/core/availability.h"
#include "app/core/drive_rows.h"
#include "app/core/found_partitions.h"
#include "app/core/scan_job.h"
#include "app/core/ui_port.h"
#include "app/core/worker_thread.h"
#include "app/recover_flow.h"
#include "app/scan_result.h"
#include "app/show_drv_list.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "platform/device_catalog.h"

class QCheckBox;
class QLabel;
class QStackedWidget;
class CMyBitmapButton;
class DlgStart;
class DlgScanProgress;
class QtUiPort;

class CKavroDlg : public QDialog {
    Q_OBJECT
  public:
    enum ControlId {
        ID_HOME = 1002,
        ID_NEXT = 1013,
        ID_BACK = 1014,
        ID_STEP_TEXT = 1016,
        ID_PLACEHOLDER = 1017,
        ID_START_RECOVER = 1043,
        ID_RESCAN = 1051,
        ID_SEARCH = 1085,
        ID_HELP = 1112,
        ID_BANNER = 1120,
        ID_SUPPORT_LINK = 1129,
        ID_HOME_LINK = 1132,
        ID_WAIT_LINE = 1133,
        ID_PREVIEW = 1134,
        ID_FIND_PARTITION = 1143,
        ID_BY_TYPE_CHECK = 1154,
        ID_IMPORT = 1157,
        ID_EXPORT = 1158,
        ID_SOURCE_LINE = 9001,  // ours: which disks the list shows
    };

    // The columns of the control table: which controls a step shows.
    enum class StepControls { STEP0, STEP1_AFTER_NEXT, STEP1_AFTER_BACK, STEP2_AFTER_SCAN, STEP2_AFTER_IMPORT };

    // prompts asks the wizard's own questions (GUI thread); workerPort is what workers get; qtPort, when the
    // worker port is one, is shut down to free a worker waiting for an answer when the program ends.
    // store is the results tree the scan fills and the results page shows.
    CKavroDlg(ScanContext& ctx, ResultsStore& store, UiPort& prompts, UiPort& workerPort, WorkerThread& scanThread,
              QtUiPort* qtPort = nullptr, QWidget* parent = nullptr);
    ~CKavroDlg() override;

    // Seams: where the drive rows come from, and the bodies of the scan and partition-search workers.
    void SetDriveLister(DriveLister* lister) { lister_ = lister; }
    void SetScanWorker(ScanWorkerProc worker) { scanWorker_ = std::move(worker); }
    void SetPartitionSearch(PartitionSearchProc search) { partitionSearch_ = std::move(search); }
    // The progress dialogs' timer period; 1000 ms unless a test wants it faster (0: no timer).
    void SetProgressTickMs(int ms) { progressTickMs_ = ms; }
    // Runs the wizard's modal dialogs (option dialogs and progress dialogs); exec() unless a test drives them.
    void SetDialogRunner(std::function<int(QDialog&)> runner) { runDialog_ = std::move(runner); }
    // Asks for the scan-results file: a new file to export into (forExport), or one to import; empty: cancelled.
    // A file dialog unless a test answers.
    void SetFileChooser(std::function<QString(bool forExport)> chooser) { chooseFile_ = std::move(chooser); }
    // Where an import looks for its source device: the catalog the environment gives, unless a test sets one.
    void SetCatalogSource(std::function<DeviceCatalog()> source) { catalogSource_ = std::move(source); }
    // The features taken as built (tests of the flows that are not built yet mark them all built).
    void SetFeatures(const FeatureSet& features);
    // The line that says which disks are shown.
    void SetSourceText(const QString& text);
    // The support address of the link under the page.
    void SetSupportAddress(const QString& address);

    QWidget* Control(int id) const;
    int WizardStep() const { return wizardStep_; }
    QString StepText() const { return stepText_; }
    QString WaitText() const { return waitText_; }
    bool ScanFreeSpaceByType() const { return scanFreeSpaceByType_; }
    const std::vector<DriveRecord>& DriveSnapshot() const { return driveSnapshot_; }
    DlgStart* StartPage() const { return startPage_; }
    ShowDrvList* DriveListPage() const { return driveList_; }
    ScanResult* ResultsPage() const { return resultsPage_; }
    RecoverFlow& Recovery() { return recovery_; }
    DlgScanProgress* ProgressDialog() const { return progress_; }
    bool ScanInProgress() const { return scanInProgress_; }
    QRect InitialClient() const { return initialClient_; }

    void OnNext();
    void OnBack();
    void OnRescan();
    void OnFindPartitions();
    void OnPreview();
    void OnHome();
    void OnHelpButton();
    void OnSearch();
    void OnStartRecover();
    void OnExportScanResults();
    void OnImportScanResults();
    // Enter in the drive list: Next, where the step offers it.
    void OnDriveListEnter();
    // Moves a control as the window resizes over the previous client rectangle (types 0, 1, 3, 9); returns 0,
    // or -1 when nothing can move.
    int AnchorControl(QWidget* control, int type, int cx, int cy);
    // Asks every worker to stop, frees one that waits for an answer, and waits for it to end. A preview read is
    // abandoned, never waited for.
    void StopAndJoinWorkers();
    // Esc and the close box. While a worker runs it is stopped and the window closes once it has ended. Results
    // shown that were neither exported nor imported are asked for first (closing loses them); No keeps the window.
    void reject() override;
    // The results step shows files that no results file holds.
    bool ResultsAtStake() const;

  signals:
    // An import has reopened its source and shows step 3 with the wait line; its records load next.
    void importLoading();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void BuildControls();
    void SetStepControls(StepControls column);
    bool RefuseUnbuilt(Feature feature);
    void EnableBuiltButtons(bool resultsStep);
    QString StepTextFor(int step, bool imported) const;
    void PushTexts();
    void LeaveStepPage();
    void ShowStepPage();
    void FillDriveList();
    void ShowWait(const char* text, bool hideBanner);
    void EndWait(bool showBanner);
    bool StartScan();
    void RunFileTypes();
    void ResetCurrentVolume();
    void ShowAbout();

    ScanContext& ctx_;
    ResultsStore& store_;
    UiPort& prompts_;
    UiPort& workerPort_;
    WorkerThread& scanThread_;
    QtUiPort* qtPort_;
    DriveLister* lister_ = nullptr;
    ScanWorkerProc scanWorker_;
    PartitionSearchProc partitionSearch_;
    int progressTickMs_ = 1000;
    std::function<int(QDialog&)> runDialog_ = [](QDialog& dialog) { return dialog.exec(); };
    std::function<QString(bool)> chooseFile_;
    std::function<DeviceCatalog()> catalogSource_ = [] { return LoadDeviceCatalog(); };

    RecoverFlow recovery_;  // Start Recover: the target folder, the recovery worker and its dialog
    int wizardStep_ = 0;
    int exportTip_ = 1;
    DlgStart* startPage_ = nullptr;
    QPointer<ShowDrvList> driveList_;
    QPointer<ScanResult> resultsPage_;
    QRect initialClient_;
    QRect previousClient_;
    std::vector<DriveRecord> driveSnapshot_;
    // The rows of the snapshot that carry a note, as they were listed: the rows rebuilt after Back keep their
    // label and note, so that choosing one again says the same.
    std::vector<DriveRow> noteRows_;
    DriveRow chosenRow_;  // the row chosen for the scan (its note, said when the scan can give nothing else)
    QString stepText_;
    QString waitText_;
    bool scanFreeSpaceByType_ = false;
    FeatureSet features_ = FeatureSet::Built();
    bool scanInProgress_ = false;
    StatusText scanIncomplete_;  // why the last Full Scan is incomplete, from its worker
    bool quitAfterScan_ = false;
    bool resultsSaved_ = false;  // the results shown were exported
    DlgScanProgress* progress_ = nullptr;
    QDialog* searchDialog_ = nullptr;

    QStackedWidget* pages_ = nullptr;  // 1017
    QLabel* stepLabel_ = nullptr;      // 1016
    QLabel* waitLine_ = nullptr;       // 1133
    QLabel* supportLink_ = nullptr;    // 1129
    QLabel* homeLink_ = nullptr;       // 1132
    QLabel* sourceLine_ = nullptr;
    QCheckBox* byTypeCheck_ = nullptr;  // 1154
    CMyBitmapButton* help_ = nullptr;
    CMyBitmapButton* back_ = nullptr;
    CMyBitmapButton* search_ = nullptr;
    CMyBitmapButton* home_ = nullptr;
    CMyBitmapButton* next_ = nullptr;
    CMyBitmapButton* preview_ = nullptr;
    CMyBitmapButton* startRecover_ = nullptr;
    CMyBitmapButton* rescan_ = nullptr;
    CMyBitmapButton* banner_ = nullptr;
    CMyBitmapButton* findPartition_ = nullptr;
    CMyBitmapButton* export_ = nullptr;
    CMyBitmapButton* import_ = nullptr;
};
