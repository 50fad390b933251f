#include "app/kavro_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include "app/colors.h"
#include "app/core/results_file.h"
#include "app/core/target_check.h"
#include "app/dialog_units.h"
#include "app/dlg_file_types.h"
#include "app/dlg_format_attr.h"
#include "app/dlg_scan_progress.h"
#include "app/dlg_start.h"
#include "app/find_file_dlg.h"
#include "app/help_window.h"
#include "app/preview_page.h"
#include "app/qt_ui_port.h"
#include "app/recover_dialogs.h"
#include "app/scan_partition.h"
#include "app/scan_result.h"
#include "app/show_drv_list.h"
#include "app/widgets/artwork.h"
#include "app/widgets/my_bitmap_button.h"
#include "app/wizard_texts.h"
#include "engine/volume/volume_state.h"

namespace {

// The window's template: 450 x 340 dialog units.
constexpr int CLIENT_W = 450, CLIENT_H = 340;
const QSize PILL(140, 44);

QString Q(const char* text) {
    return QString::fromUtf8(text);
}

CMyBitmapButton* Pill(QWidget* parent, Art art, const QString& caption, const QRect& place, bool hasDisabled) {
    auto* b = new CMyBitmapButton(parent);
    qreal dpr = parent->devicePixelRatioF();
    b->SetImages(ArtPixmap(art, ArtState::NORMAL, PILL, dpr), ArtPixmap(art, ArtState::HOT, PILL, dpr),
                 hasDisabled ? ArtPixmap(art, ArtState::DISABLED, PILL, dpr) : QPixmap());
    b->SetCaptionPlacement(CMyBitmapButton::Caption::RIGHT, PillGlyphWidth(PILL));
    b->setText(caption);
    QFont f = DialogFont();
    f.setBold(true);
    f.setPixelSize(12);
    b->setFont(f);
    b->move(place.topLeft());
    b->SizeToContent();
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

CMyBitmapButton* Round(QWidget* parent, Art art, const QString& caption, const QRect& place, bool hasDisabled) {
    auto* b = new CMyBitmapButton(parent);
    QSize size(30, 30);
    qreal dpr = parent->devicePixelRatioF();
    b->SetImages(ArtPixmap(art, ArtState::NORMAL, size, dpr), ArtPixmap(art, ArtState::HOT, size, dpr),
                 hasDisabled ? ArtPixmap(art, ArtState::DISABLED, size, dpr) : QPixmap());
    b->setText(caption);
    QFont f = DialogFont();
    f.setBold(true);
    b->setFont(f);
    b->move(place.topLeft());
    b->SizeToContent();
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel* Link(QWidget* parent, const QString& text, const QRect& place) {
    auto* l = new QLabel(parent);
    l->setText(
        QStringLiteral("<a href=\"kavro:help\" style=\"color: rgb(0,50,100);\">%1</a>").arg(text.toHtmlEscaped()));
    l->setGeometry(place);
    return l;
}

}  // namespace

CKavroDlg::CKavroDlg(ScanContext& ctx, ResultsStore& store, UiPort& prompts, UiPort& workerPort,
                     WorkerThread& scanThread, QtUiPort* qtPort, QWidget* parent)
    : QDialog(parent),
      ctx_(ctx),
      store_(store),
      prompts_(prompts),
      workerPort_(workerPort),
      scanThread_(scanThread),
      qtPort_(qtPort),
      recovery_(ctx, store, prompts, workerPort) {
    // The recovery's dialogs run as the wizard's other modal dialogs do.
    recovery_.SetDialogRunner([this](QDialog& dialog) { return runDialog_(dialog); });
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(Q(texts::APP_TITLE) + Q(texts::HOME_PAGE));
    setWindowIcon(AppIcon());
    setFont(DialogFont());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, PAGE_BACK_COLOR);
    setPalette(pal);
    stepText_ = Q(texts::STEP0);
    BuildControls();
    PushTexts();
    SetStepControls(StepControls::STEP0);
    ShowStepPage();
    initialClient_ = previousClient_ = rect();
    setMinimumSize(initialClient_.width() / 2, initialClient_.height() / 2);
}

CKavroDlg::~CKavroDlg() = default;

void CKavroDlg::BuildControls() {
    DialogUnits du(font());
    resize(du.Size(CLIENT_W, CLIENT_H));

    banner_ = new CMyBitmapButton(this);
    QRect bannerRect = du.Rect(5, 0, 255, 50);
    banner_->SetImages(ArtPixmap(Art::BANNER, ArtState::NORMAL, bannerRect.size(), devicePixelRatioF()));
    banner_->SetCaptionPlacement(CMyBitmapButton::Caption::NONE);
    banner_->setGeometry(bannerRect);  // the banner keeps its template size
    banner_->setFocusPolicy(Qt::NoFocus);

    search_ = Round(this, Art::SEARCH, QStringLiteral("Search"), du.Rect(300, 10, 25, 25), true);
    help_ = Round(this, Art::HELP, QStringLiteral("help"), du.Rect(380, 10, 25, 25), false);
    home_ = Round(this, Art::HOME, QStringLiteral("Home"), du.Rect(415, 10, 25, 25), false);
    search_->setEnabled(false);

    stepLabel_ = new QLabel(this);
    stepLabel_->setGeometry(du.Rect(0, 60, 400, 45));
    stepLabel_->setFont(ArialFont12());
    stepLabel_->setWordWrap(true);
    stepLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    stepLabel_->setContentsMargins(10, 0, 0, 0);
    stepLabel_->setTextFormat(Qt::PlainText);
    QPalette lp = stepLabel_->palette();
    lp.setColor(QPalette::WindowText, LABEL_TEXT_COLOR);
    stepLabel_->setPalette(lp);

    waitLine_ = new QLabel(Q(texts::WAIT_TEMPLATE), this);
    // Wider than the template's 100 units, which cut "Loading hard drives..........." short.
    waitLine_->setGeometry(du.Rect(50, 50, 200, 10));
    waitLine_->setPalette(lp);
    QFont waitFont = font();
    waitFont.setBold(true);
    waitLine_->setFont(waitFont);
    waitLine_->hide();  // empty until the drive list loads

    pages_ = new QStackedWidget(this);
    pages_->setGeometry(du.Rect(0, 110, 440, 180));

    back_ = Pill(this, Art::BACK, QStringLiteral("Back"), du.Rect(10, 292, 80, 45), false);
    next_ = Pill(this, Art::NEXT, QStringLiteral("Next"), du.Rect(95, 292, 80, 45), false);
    preview_ = Pill(this, Art::PREVIEW, QStringLiteral("Preview"), du.Rect(95, 292, 80, 45), false);
    findPartition_ =
        Pill(this, Art::FIND_PARTITION, QStringLiteral("Find\nPartition"), du.Rect(180, 292, 80, 45), true);
    export_ = Pill(this, Art::EXPORT, QStringLiteral("Export"), du.Rect(180, 292, 80, 45), true);
    rescan_ = Pill(this, Art::RESCAN, QStringLiteral("Other\nMode"), du.Rect(265, 292, 80, 45), false);
    startRecover_ = Pill(this, Art::START_RECOVER, QStringLiteral("Start Recover"), du.Rect(350, 292, 80, 45), false);
    import_ = Pill(this, Art::IMPORT, QStringLiteral("Import scan results"), du.Rect(350, 292, 80, 45), true);

    byTypeCheck_ = new QCheckBox(Q(texts::BY_TYPE_CHECK), this);
    byTypeCheck_->setGeometry(du.Rect(180, 295, 260, 10).adjusted(0, 0, 0, 8));
    byTypeCheck_->setFont(ArialFont12());
    byTypeCheck_->setPalette(lp);

    QRect homeRect = du.Rect(0, 325, 120, 10).adjusted(10, 0, 10, 4);
    homeLink_ = Link(this, Q(texts::HOME_PAGE), homeRect);
    supportLink_ = new QLabel(this);
    supportLink_->setGeometry(du.Rect(120, 325, 120, 10).adjusted(0, 0, 0, 4));
    supportLink_->setPalette(lp);
    sourceLine_ = new QLabel(this);
    sourceLine_->setGeometry(du.Rect(240, 325, 205, 10).adjusted(0, 0, 0, 4));
    sourceLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sourceLine_->setPalette(lp);
    QFont italic = font();
    italic.setItalic(true);
    sourceLine_->setFont(italic);

    connect(next_, &QAbstractButton::clicked, this, &CKavroDlg::OnNext);
    connect(back_, &QAbstractButton::clicked, this, &CKavroDlg::OnBack);
    connect(rescan_, &QAbstractButton::clicked, this, &CKavroDlg::OnRescan);
    connect(findPartition_, &QAbstractButton::clicked, this, &CKavroDlg::OnFindPartitions);
    connect(preview_, &QAbstractButton::clicked, this, &CKavroDlg::OnPreview);
    connect(home_, &QAbstractButton::clicked, this, &CKavroDlg::OnHome);
    connect(homeLink_, &QLabel::linkActivated, this, &CKavroDlg::OnHome);
    connect(help_, &QAbstractButton::clicked, this, &CKavroDlg::OnHelpButton);
    connect(search_, &QAbstractButton::clicked, this, &CKavroDlg::OnSearch);
    connect(startRecover_, &QAbstractButton::clicked, this, &CKavroDlg::OnStartRecover);
    connect(export_, &QAbstractButton::clicked, this, &CKavroDlg::OnExportScanResults);
    connect(import_, &QAbstractButton::clicked, this, &CKavroDlg::OnImportScanResults);
    connect(byTypeCheck_, &QAbstractButton::clicked, this, [this](bool checked) {
        if (checked && RefuseUnbuilt(Feature::FREE_SPACE_BY_TYPE)) byTypeCheck_->setChecked(false);
    });

    startPage_ = new DlgStart(ctx_, pages_);
    pages_->addWidget(startPage_);
    // The mode buttons post their request, as a posted message would: it runs after the click has finished.
    connect(startPage_, &DlgStart::wizardNext, this, &CKavroDlg::OnNext, Qt::QueuedConnection);
}

void CKavroDlg::SetSourceText(const QString& text) {
    sourceLine_->setText(text);
    sourceLine_->setToolTip(text);
}

void CKavroDlg::SetSupportAddress(const QString& address) {
    supportLink_->setText(address);
}

QWidget* CKavroDlg::Control(int id) const {
    switch (id) {
        case ID_HOME:
            return home_;
        case ID_NEXT:
            return next_;
        case ID_BACK:
            return back_;
        case ID_STEP_TEXT:
            return stepLabel_;
        case ID_PLACEHOLDER:
            return pages_;
        case ID_START_RECOVER:
            return startRecover_;
        case ID_RESCAN:
            return rescan_;
        case ID_SEARCH:
            return search_;
        case ID_HELP:
            return help_;
        case ID_BANNER:
            return banner_;
        case ID_SUPPORT_LINK:
            return supportLink_;
        case ID_HOME_LINK:
            return homeLink_;
        case ID_WAIT_LINE:
            return waitLine_;
        case ID_PREVIEW:
            return preview_;
        case ID_FIND_PARTITION:
            return findPartition_;
        case ID_BY_TYPE_CHECK:
            return byTypeCheck_;
        case ID_IMPORT:
            return import_;
        case ID_EXPORT:
            return export_;
        case ID_SOURCE_LINE:
            return sourceLine_;
        default:
            return nullptr;
    }
}

// ---- step texts and the control table ------------------------------------------------------------------------

QString CKavroDlg::StepTextFor(int step, bool imported) const {
    if (step == 0) return Q(texts::STEP0);
    if (step == 2) return Q(imported ? texts::STEP2_IMPORT : texts::STEP2_SCAN);
    if (ctx_.g_scanMode == SCAN_MODE_UNFORMAT) return Q(texts::STEP1_UNFORMAT);
    switch (ctx_.g_scanSubmode) {
        case SUBMODE_FULL_SCAN:
            return Q(texts::STEP1_FULL_SCAN);
        case SUBMODE_RECOVER_PARTITION:
            return Q(texts::STEP1_RECOVER_PARTITION);
        case SUBMODE_UNDELETE:
            return Q(texts::STEP1_UNDELETE);
        default:
            return {};
    }
}

void CKavroDlg::SetStepControls(StepControls c) {
    bool step1 = c == StepControls::STEP1_AFTER_NEXT || c == StepControls::STEP1_AFTER_BACK;
    bool step2 = c == StepControls::STEP2_AFTER_SCAN || c == StepControls::STEP2_AFTER_IMPORT;
    bool drive = ctx_.g_scanMode == SCAN_MODE_DRIVE;
    bool partitionMode = drive && ctx_.g_scanSubmode == SUBMODE_RECOVER_PARTITION;
    bool undeleteMode = drive && ctx_.g_scanSubmode == SUBMODE_UNDELETE;
    back_->setVisible(step1 || c == StepControls::STEP2_AFTER_SCAN);
    // Next waits for a partition search only in Recover Partition; an unformat scan that follows one keeps
    // its Next, though the submode is left over.
    next_->setVisible(c == StepControls::STEP1_AFTER_BACK || (c == StepControls::STEP1_AFTER_NEXT && !partitionMode));
    findPartition_->setVisible(step1 && partitionMode);
    byTypeCheck_->setVisible(step1 && undeleteMode);
    startRecover_->setVisible(step2);
    rescan_->setVisible(step2);
    preview_->setVisible(step2);
    export_->setVisible(c == StepControls::STEP2_AFTER_SCAN);
    import_->setVisible(c == StepControls::STEP0);
    EnableBuiltButtons(step2);
}

// The buttons of features not built yet stay disabled; Search is enabled only at the results step.
void CKavroDlg::EnableBuiltButtons(bool resultsStep) {
    search_->setEnabled(resultsStep && features_.Has(Feature::SEARCH));
    preview_->setEnabled(features_.Has(Feature::PREVIEW));
    export_->setEnabled(features_.Has(Feature::EXPORT));
    import_->setEnabled(features_.Has(Feature::IMPORT));
}

void CKavroDlg::SetFeatures(const FeatureSet& features) {
    features_ = features;
    EnableBuiltButtons(wizardStep_ == 2);
}

// A mode that is not built yet says so at once instead of running a scan that finds nothing.
bool CKavroDlg::RefuseUnbuilt(Feature feature) {
    if (features_.Has(feature)) return false;
    prompts_.ShowMessage(NotAvailableMessage(feature));
    return true;
}

void CKavroDlg::PushTexts() {
    stepLabel_->setText(stepText_);
    waitLine_->setText(waitText_);
    byTypeCheck_->setChecked(scanFreeSpaceByType_);
}

void CKavroDlg::ShowWait(const char* text, bool hideBanner) {
    stepText_.clear();
    waitText_ = Q(text);
    if (hideBanner) banner_->hide();
    waitLine_->show();
    PushTexts();
    repaint();
}

void CKavroDlg::EndWait(bool showBanner) {
    waitText_.clear();
    waitLine_->hide();
    if (showBanner) banner_->show();
    PushTexts();
}

// ---- pages ---------------------------------------------------------------------------------------------------

void CKavroDlg::LeaveStepPage() {
    switch (wizardStep_) {
        case 0:
            startPage_->hide();
            break;
        case 1:
            if (driveList_) {
                driveList_->ClearDriveList();
                pages_->removeWidget(driveList_);
                delete driveList_;
            }
            break;
        case 2:
            if (resultsPage_) {
                resultsPage_->ResetResults();
                pages_->removeWidget(resultsPage_);
                delete resultsPage_;
            }
            break;
        default:
            break;
    }
}

void CKavroDlg::ShowStepPage() {
    QWidget* page = nullptr;
    switch (wizardStep_) {
        case 0:
            page = startPage_;
            break;
        case 1:
            driveList_ = new ShowDrvList(pages_);
            // Enter in the list goes on as Next does, where Next is offered. Queued: Next replaces the page whose
            // list is still handling the key.
            connect(driveList_, &ShowDrvList::entered, this, &CKavroDlg::OnDriveListEnter, Qt::QueuedConnection);
            page = driveList_;
            break;
        case 2:
            resultsPage_ = new ScanResult(ctx_, store_, prompts_, pages_);
            page = resultsPage_;
            break;
        default:
            return;
    }
    if (pages_->indexOf(page) < 0) pages_->addWidget(page);
    pages_->setCurrentWidget(page);
    page->show();
    // The keyboard starts where the step's choice is made: on the first mode, or in the drive list.
    if (wizardStep_ == 0) startPage_->FocusFirstMode();
    if (wizardStep_ == 1) driveList_->List()->setFocus(Qt::OtherFocusReason);
}

void CKavroDlg::OnDriveListEnter() {
    if (wizardStep_ == 1 && !next_->isHidden()) OnNext();
}

void CKavroDlg::FillDriveList() {
    if (!driveList_) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<DriveRow> rows;
    if (lister_) lister_->ListDrives(ctx_, &rows);
    driveList_->SetRows(rows);
    QString source = lister_ ? QString::fromStdString(lister_->SourceText()) : QString();
    if (!source.isEmpty()) SetSourceText(source);
    driveList_->SetEmptyText(source.isEmpty() ? QStringLiteral("No drive can be listed.") : source);
    QApplication::restoreOverrideCursor();
}

void CKavroDlg::ResetCurrentVolume() {
    ResetVolume(ctx_);
}

// ---- Next ----------------------------------------------------------------------------------------------------

void CKavroDlg::OnNext() {
    if (scanInProgress_) return;
    // Choosing the source comes first, so that a refused Next at step 2 changes nothing.
    if (wizardStep_ == 1) {
        std::vector<int> selected = driveList_ ? driveList_->SelectedRows() : std::vector<int>{};
        if (selected.size() != 1) {
            prompts_.ShowMessage(texts::SELECT_DRIVE);
            return;
        }
        const DriveRow& row = driveList_->Row(selected[0]);
        chosenRow_ = row;
        if (ctx_.g_scanMode == SCAN_MODE_DRIVE) {
            ctx_.g_currentDrive = row.drive;
            driveSnapshot_.clear();
            noteRows_.assign(size_t(driveList_->RowCount()), DriveRow{});
            for (int i = 0; i < driveList_->RowCount(); ++i) {
                driveSnapshot_.push_back(driveList_->Row(i).drive);
                if (!driveList_->Row(i).note.empty()) noteRows_[size_t(i)] = driveList_->Row(i);
            }
        } else {
            ctx_.g_deviceIndex = row.deviceIndex;
        }
    }
    if (wizardStep_ == 0 && ctx_.g_scanMode == SCAN_MODE_NONE) {
        prompts_.ShowMessage(texts::SELECT_WAY);
        return;
    }
    if (wizardStep_ >= 2) return;
    if (wizardStep_ == 0 && ((ctx_.g_scanMode == SCAN_MODE_DRIVE && ctx_.g_scanSubmode == SUBMODE_FULL_SCAN &&
                              RefuseUnbuilt(Feature::FULL_SCAN)) ||
                             (ctx_.g_scanMode == SCAN_MODE_UNFORMAT && RefuseUnbuilt(Feature::UNFORMAT_QUICK)))) {
        ctx_.g_scanMode = SCAN_MODE_NONE;  // the start page stays, and every mode button works again
        return;
    }

    import_->hide();
    if (wizardStep_ == 1 && ctx_.g_scanMode == SCAN_MODE_DRIVE && ctx_.g_scanSubmode == SUBMODE_UNDELETE)
        scanFreeSpaceByType_ = byTypeCheck_->isChecked();
    if (wizardStep_ == 0) {
        ShowWait(texts::LOADING_DRIVES, true);
    } else {
        stepText_.clear();
        EndWait(true);
        repaint();
    }

    LeaveStepPage();
    ++wizardStep_;
    SetStepControls(wizardStep_ == 1 ? StepControls::STEP1_AFTER_NEXT : StepControls::STEP2_AFTER_SCAN);
    ShowStepPage();

    if (wizardStep_ == 1) {
        ShowWait(texts::LOADING_DRIVES, true);
        FillDriveList();
        EndWait(true);
        repaint();
    } else if (!StartScan()) {
        return;  // the unformat options were cancelled: an empty results step, without a step text
    }
    stepText_ = StepTextFor(wizardStep_, false);
    PushTexts();
}

void CKavroDlg::RunFileTypes() {
    CDlgFileTypes dialog(this);
    runDialog_(dialog);  // OK and Cancel both go on with the scan
}

bool CKavroDlg::StartScan() {
    resultsSaved_ = false;
    ScanJob job;
    // A row that Kavro cannot read in this mode gives nothing but its note: it is said, and stands above the empty
    // results, instead of a scan that would end with nothing found. An image that cannot be read is not even asked
    // the unformat options.
    const std::string note = chosenRow_.note;
    const auto sayNote = [&] {
        const std::string line = chosenRow_.warning.empty() ? note : note + "\n" + chosenRow_.warning;
        prompts_.ShowMessage(line);
        if (resultsPage_) {
            resultsPage_->FillFileList();
            resultsPage_->SetIncompleteReason(line);
        }
        return true;
    };
    if (chosenRow_.unreadable) return sayNote();
    if (ctx_.g_scanMode == SCAN_MODE_UNFORMAT) {
        DlgFormatAttr options(this);
        if (runDialog_(options) != QDialog::Accepted) return false;
        job.formatOptions = options.Options();
    }
    if (NoteEndsScan(chosenRow_, ctx_.g_scanMode, ctx_.g_scanSubmode, job.formatOptions.fsType)) return sayNote();
    // The row's warnings (an image that ends before its volume does, a partition that cannot be used) are the
    // worker's to put first in its last status line.
    job.warning = chosenRow_.warning;
    ctx_.g_scanState = WORKER_RUNNING;
    job.mode = ctx_.g_scanMode;
    ctx_.g_scanPhase = PHASE_IDLE;
    if (ctx_.g_scanMode == SCAN_MODE_DRIVE) {
        if (ctx_.g_scanSubmode == SUBMODE_UNDELETE) {
            job.byType = scanFreeSpaceByType_;
            if (job.byType) RunFileTypes();
        } else if (ctx_.g_scanSubmode == SUBMODE_FULL_SCAN || ctx_.g_scanSubmode == SUBMODE_RECOVER_PARTITION) {
            job.byType = true;
            RunFileTypes();
        }
    }
    // The counters the progress dialog shows start from nothing for each scan.
    ctx_.g_foundCount = 0;
    ctx_.g_unitCount = 0;
    ctx_.g_unitsLeft = 0;
    ctx_.g_statusText.Set({});
    scanIncomplete_.Set({});
    job.incomplete = &scanIncomplete_;
    job.volumeLabel = chosenRow_.label;
    if (qtPort_) qtPort_->Reopen();

    // The seam of the scan worker: its body runs on its own thread with the worker's port.
    bool started = false;
    if (scanWorker_) {
        ScanWorkerProc worker = scanWorker_;
        ScanContext* ctx = &ctx_;
        UiPort* port = &workerPort_;
        started = scanThread_.Start([worker, ctx, port, job] {
            worker(*ctx, *port, job);
            ctx->g_scanState = WORKER_STOP;
        });
    }
    if (!started) ctx_.g_scanState = WORKER_STOP;

    scanInProgress_ = true;
    if (resultsPage_) resultsPage_->BeginWorker();
    {
        DlgScanProgress dialog(ctx_, started ? &scanThread_ : nullptr, prompts_, this, progressTickMs_);
        dialog.ShowIncompleteFrom(&scanIncomplete_);
        progress_ = &dialog;
        runDialog_(dialog);
        progress_ = nullptr;
    }
    // The dialog returns before its worker has ended only when the whole program is quitting.
    if (scanThread_.Exists()) StopAndJoinWorkers();
    scanInProgress_ = false;
    if (resultsPage_) {
        resultsPage_->FillFileList();
        // A Full Scan of a volume Kavro does not read found its files by content: its note says why they have no
        // names, above why the sweep is incomplete when it is.
        std::string line = scanIncomplete_.Get();
        if (!note.empty() && ctx_.g_scanMode == SCAN_MODE_DRIVE && ctx_.g_scanSubmode == SUBMODE_FULL_SCAN)
            line = line.empty() ? note : note + "\n" + line;
        resultsPage_->SetIncompleteReason(line);
    }
    if (quitAfterScan_) QTimer::singleShot(0, this, [this] { QDialog::reject(); });
    return true;
}

// ---- Back and Rescan -----------------------------------------------------------------------------------------

void CKavroDlg::OnBack() {
    if (wizardStep_ == 0 || scanInProgress_) return;

    if (wizardStep_ == 2) {
        if (!prompts_.AskYesNo(texts::RESCAN_QUESTION)) return;
        ctx_.g_deviceIndex = 0;
    }
    if (wizardStep_ == 1 && ctx_.g_scanMode == SCAN_MODE_DRIVE) {
        driveSnapshot_.clear();
        ResetCurrentVolume();
    }
    LeaveStepPage();
    if (wizardStep_ == 1) {
        ctx_.g_scanMode = SCAN_MODE_NONE;
        banner_->show();
        stepText_.clear();
        EndWait(true);
        repaint();
    }
    --wizardStep_;
    SetStepControls(wizardStep_ == 0 ? StepControls::STEP0 : StepControls::STEP1_AFTER_BACK);
    ShowStepPage();
    if (wizardStep_ == 1) {
        if (ctx_.g_scanMode == SCAN_MODE_DRIVE && !driveSnapshot_.empty()) {
            std::vector<DriveRow> rows = RowsFromSnapshot(driveSnapshot_);
            for (size_t i = 0; i < rows.size() && i < noteRows_.size(); ++i)
                if (!noteRows_[i].note.empty()) rows[i] = noteRows_[i];
            driveList_->SetRows(rows);
        } else {
            ShowWait(texts::LOADING_DRIVES_BACK, false);
            FillDriveList();
            EndWait(false);
        }
    }
    stepText_ = StepTextFor(wizardStep_, false);
    PushTexts();
}

void CKavroDlg::OnRescan() {
    if (wizardStep_ == 0 || scanInProgress_) return;

    findPartition_->hide();
    byTypeCheck_->hide();
    if (wizardStep_ == 2 && ctx_.g_importMode == 0) {
        if (!prompts_.AskYesNo(texts::RESCAN_QUESTION)) return;
        ctx_.g_deviceIndex = 0;
    }
    ctx_.g_importMode = 0;
    LeaveStepPage();
    wizardStep_ = 0;
    SetStepControls(StepControls::STEP0);
    ShowStepPage();
    stepText_ = Q(texts::STEP0);
    waitText_.clear();
    waitLine_->hide();
    banner_->show();
    if (ctx_.g_scanMode == SCAN_MODE_DRIVE) {
        driveSnapshot_.clear();
        ResetCurrentVolume();
    }
    ctx_.g_scanMode = SCAN_MODE_NONE;  // the submode stays; every mode button sets it again
    PushTexts();
}

// ---- Find Partition ------------------------------------------------------------------------------------------

void CKavroDlg::OnFindPartitions() {
    if (wizardStep_ != 1 || ctx_.g_scanMode != SCAN_MODE_DRIVE || !driveList_ || scanInProgress_) return;
    std::vector<int> selected = driveList_->SelectedRows();
    // An image that cannot be read is not searched: its row says why.
    if (selected.size() == 1 && driveList_->Row(selected[0]).unreadable) {
        prompts_.ShowMessage(driveList_->Row(selected[0]).note);
        return;
    }
    if (selected.size() != 1 || driveList_->Row(selected[0]).drive.partition.fsType != FS_WHOLE_DISK) {
        prompts_.ShowMessage(texts::SELECT_HARD_DRIVE);
        return;
    }
    if (RefuseUnbuilt(Feature::PARTITION_SEARCH)) return;
    int rowIndex = selected[0];
    const int firstFound = driveList_->RowCount();  // the search appends the partitions it finds from here
    int chosen = -1;
    DriveRecord disk = driveList_->Row(rowIndex).drive;
    ctx_.g_scanState = WORKER_RUNNING;
    ctx_.g_scanPhase = PHASE_IDLE;
    ctx_.g_foundCount = 0;
    ctx_.g_unitCount = 0;
    ctx_.g_unitsLeft = 0;
    if (qtPort_) qtPort_->Reopen();

    FoundPartitionFeed found;
    bool started = false;
    if (partitionSearch_) {
        PartitionSearchProc search = partitionSearch_;
        ScanContext* ctx = &ctx_;
        UiPort* port = &workerPort_;
        FoundPartitionFeed* feed = &found;
        started = scanThread_.Start([search, ctx, port, disk, feed] {
            search(*ctx, *port, disk, *feed);
            ctx->g_scanState = WORKER_STOP;
        });
    }
    if (!started) ctx_.g_scanState = WORKER_STOP;
    scanInProgress_ = true;
    {
        QPointer<ShowDrvList> list = driveList_;
        ScanPartition dialog(
            ctx_, started ? &scanThread_ : nullptr, found,
            [list](const DriveRow& row) {
                if (list) list->AppendRow(row);
            },
            this, progressTickMs_);
        searchDialog_ = &dialog;
        runDialog_(dialog);
        searchDialog_ = nullptr;
        chosen = dialog.ChosenRow();
    }
    if (scanThread_.Exists()) StopAndJoinWorkers();
    scanInProgress_ = false;
    if (driveList_ && rowIndex < driveList_->RowCount()) driveList_->Row(rowIndex).drive.searched = 1;
    next_->show();
    if (quitAfterScan_) {
        QTimer::singleShot(0, this, [this] { QDialog::reject(); });
        return;
    }
    if (!driveList_) return;
    driveList_->List()->setFocus(Qt::OtherFocusReason);
    // A partition chosen by Enter in the search's list is scanned, as Next scans the row chosen in the drive
    // list. Queued, as a click on Next would come.
    if (chosen >= 0 && firstFound + chosen < driveList_->RowCount()) {
        driveList_->SelectRow(firstFound + chosen);
        QTimer::singleShot(0, this, [this] { OnDriveListEnter(); });
    }
}

// ---- the other buttons ---------------------------------------------------------------------------------------

void CKavroDlg::OnPreview() {
    if (!resultsPage_ || !resultsPage_->LastClicked()) return;
    // The last clicked file row: the preview page restores its volume and shows it; the row is then cleared.
    const FileRef file = *resultsPage_->LastClicked();
    const ListedFile record = store_.File(file);
    if (record && record->size != 0) resultsPage_->PreviewFile(file);
    resultsPage_->ClearLastClicked();
}

void CKavroDlg::OnHome() {
    ShowHelp(this);
}

void CKavroDlg::OnHelpButton() {
    ShowHelp(this);
}

void CKavroDlg::OnStartRecover() {
    if (wizardStep_ != 2 || !resultsPage_ || scanInProgress_ || recovery_.Running()) return;
    recovery_.SetTickMs(progressTickMs_);
    if (qtPort_) qtPort_->Reopen();
    // The recovery restores volumes on its worker: a preview read still running is abandoned, so that no file
    // asked for next restores its volume meanwhile.
    resultsPage_->PreviewPage()->CancelRead();
    recovery_.OnStartRecover(this, *resultsPage_);
    if (quitAfterScan_) QTimer::singleShot(0, this, [this] { QDialog::reject(); });
}

// Find File: the dialog's criteria, then every matching file of the whole tree in the list. A search with hits
// puts the page in search mode (flat rows, checked on their own, recovered into the target folder itself); one
// without leaves an empty list and the page out of it.
void CKavroDlg::OnSearch() {
    if (wizardStep_ != 2 || !resultsPage_ || scanInProgress_ || recovery_.Running()) return;
    CFindFileDlg dialog(prompts_, this);
    if (runDialog_(dialog) != QDialog::Accepted) return;
    FindCriteria criteria = dialog.GetFindCriteria();
    criteria.name = LowerNameText(criteria.name);
    resultsPage_->ClearFileList();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<FileRef> hits;
    SearchResultsTree(store_, criteria, store_.ChildAt(0, 0), &hits);
    if (!hits.empty()) resultsPage_->ShowSearchResults(hits);
    QApplication::restoreOverrideCursor();
}

// ---- export and import of scan results -----------------------------------------------------------------------

namespace {

// The message of a failed export or import, with what went wrong on a line of its own.
std::string OutcomeText(const ResultsFileOutcome& outcome) {
    return outcome.detail.empty() ? outcome.message : outcome.message + "\n" + outcome.detail;
}

QString ChooseResultsFile(QWidget* owner, bool forExport) {
    // The dialog asks before it names an existing file; the export refuses an existing file all the same.
    return forExport
               ? QFileDialog::getSaveFileName(owner)
               : QFileDialog::getOpenFileName(owner, QString(), QString(), QString(), nullptr, QFileDialog::ReadOnly);
}

}  // namespace

void CKavroDlg::OnExportScanResults() {
    if (wizardStep_ != 2 || !resultsPage_ || scanInProgress_ || recovery_.Running()) return;
    const uint8_t index = ctx_.g_deviceIndex;
    if (index < 1 || index > SLOT_COUNT || !ctx_.g_devices[index - 1].Valid()) return;
    const QString path = chooseFile_ ? chooseFile_(true) : ChooseResultsFile(this, true);
    if (path.isEmpty()) return;
    // The folder is checked as a recovery's target is: refused on a disk being read, asked about where its disk
    // cannot be traced.
    const std::string file = QFile::encodeName(path).toStdString();
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const TargetFolderCheck check =
        CheckTargetFolder(folder, DevicesBeingRead(ctx_, store_), recovery_.Host(), TargetUse::EXPORT);
    if (!check.refusal.empty()) {
        prompts_.ShowMessage(check.refusal);
        return;
    }
    if (!check.question.empty() && !prompts_.AskYesNo(check.question)) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const ResultsFileOutcome outcome =
        ExportScanResults(ctx_, store_, resultsPage_->RootNode(), file, recovery_.Host());
    QApplication::restoreOverrideCursor();
    if (!outcome.ok) {
        prompts_.ShowMessage(OutcomeText(outcome));
        return;
    }
    resultsSaved_ = true;
    if (exportTip_ && !prompts_.AskYesNo(results_texts::EXPORT_SUCCESS)) exportTip_ = 0;
}

void CKavroDlg::OnImportScanResults() {
    if (wizardStep_ != 0 || scanInProgress_ || recovery_.Running()) return;
    const QString path = chooseFile_ ? chooseFile_(false) : ChooseResultsFile(this, false);
    if (path.isEmpty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ScanResultsImport import;
    ResultsFileOutcome outcome = import.Open(QFile::encodeName(path).toStdString());
    if (outcome.ok) outcome = import.LoadSourceDevice(ctx_, catalogSource_());
    if (!outcome.ok) {
        QApplication::restoreOverrideCursor();
        prompts_.ShowMessage(OutcomeText(outcome));
        return;
    }

    // The source device is open again and the scan mode is the file's: straight to the results step.
    ctx_.g_importMode = 1;
    LeaveStepPage();
    wizardStep_ = 2;
    SetStepControls(StepControls::STEP2_AFTER_IMPORT);
    back_->hide();
    stepText_ = StepTextFor(2, true);
    waitText_ = Q(texts::LOADING_RESULTS);
    banner_->hide();
    waitLine_->show();
    PushTexts();
    ShowStepPage();  // the results root is "Import Results:"
    repaint();
    emit importLoading();

    if (resultsPage_) {
        resultsPage_->BeginWorker();
        outcome = import.LoadRecords(ctx_, store_, resultsPage_->RootNode());
        resultsPage_->FillFileList();
    }
    EndWait(true);
    QApplication::restoreOverrideCursor();
    if (!outcome.ok) prompts_.ShowMessage(OutcomeText(outcome));
}

void CKavroDlg::ShowAbout() {
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("About Kavro Zodevura"));
    box.setIconPixmap(AppIcon().pixmap(64, 64));
    box.setText(QStringLiteral("<b>Kavro data recovery software 2.64</b>"));
    box.setInformativeText(
        QStringLiteral("Finds deleted and lost files on NTFS, FAT32 and exFAT volumes, and "
                       "copies them to a folder you choose. Disks are only ever read."));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void CKavroDlg::contextMenuEvent(QContextMenuEvent* event) {
    // The window manager's system menu cannot take an item, so the About entry lives in the window's own menu.
    QMenu menu(this);
    QAction* about = menu.addAction(Q(texts::ABOUT_ITEM));
    if (menu.exec(event->globalPos()) == about) ShowAbout();
}

void CKavroDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;  // Enter does nothing
    QDialog::keyPressEvent(event);
}

// ---- ending --------------------------------------------------------------------------------------------------

void CKavroDlg::StopAndJoinWorkers() {
    // A preview read is never waited for: it holds its own copy of what it reads.
    if (resultsPage_) resultsPage_->PreviewPage()->CancelRead();
    if (qtPort_) qtPort_->Shutdown();
    ctx_.Resume();
    ctx_.RequestScanStop();
    ctx_.RequestRecoverStop();
    scanThread_.Join();
    recovery_.StopAndJoin();
}

void CKavroDlg::reject() {
    // Closing the window while a worker runs stops the worker; the window closes once it has ended.
    if (scanInProgress_) {
        quitAfterScan_ = true;
        if (progress_) progress_->OnCancel();
        if (auto* search = qobject_cast<ScanPartition*>(searchDialog_)) search->OnCancel();
        return;
    }
    if (RecoverShow* recovering = recovery_.ProgressDialog()) {
        // The recovery stops before its next file; the window closes once its worker has ended.
        quitAfterScan_ = true;
        recovering->StopAndCloseWhenEnded();
        return;
    }
    // Results on screen that no file holds would be lost: asked first, in words of closing (Back and Rescan ask
    // about rescanning).
    if (ResultsAtStake() && !prompts_.AskYesNo(texts::CLOSE_QUESTION)) return;
    QDialog::reject();
}

bool CKavroDlg::ResultsAtStake() const {
    return wizardStep_ == 2 && resultsPage_ && ctx_.g_importMode == 0 && !resultsSaved_ && store_.FileTotal() > 0;
}

// ---- layout --------------------------------------------------------------------------------------------------

int CKavroDlg::AnchorControl(QWidget* control, int type, int cx, int cy) {
    int ow = previousClient_.width(), oh = previousClient_.height();
    if (!control || ow == 0 || oh == 0) return -1;
    QRect r = control->geometry();
    // Edges as left, top, right and bottom, the last two exclusive.
    int L = r.left(), T = r.top(), R = r.right() + 1, B = r.bottom() + 1;
    int left = 0, top = 0, right = 0, bottom = 0;
    switch (type) {
        case 0:
            left = L;
            top = T * cy / oh;
            right = left + (R - L);
            bottom = top + (B - T);
            break;
        case 1:
            right = cx - (ow - R);
            bottom = B * cy / oh;
            left = right - (R - L);
            top = bottom - (B - T);
            break;
        case 3:
            right = R * cx / ow;
            bottom = cy - (oh - B);
            left = right - (R - L);
            top = bottom - (B - T);
            break;
        case 9:
            left = L * cx / ow;
            top = T * cy / oh;
            right = R * cx / ow;
            bottom = B * cy / oh;
            break;
        default:
            return -1;
    }
    control->setGeometry(left, top, right - left, bottom - top);
    return 0;
}

void CKavroDlg::resizeEvent(QResizeEvent* event) {
    int cx = event->size().width(), cy = event->size().height();
    // Below half the first size nothing moves, and the previous rectangle stays.
    if (!initialClient_.isValid() || cx < initialClient_.width() / 2 || cy < initialClient_.height() / 2 ||
        (windowState() & Qt::WindowMinimized))
        return QDialog::resizeEvent(event);
    struct Anchor {
        QWidget* control;
        int type;
    };
    const Anchor anchors[] = {
        {waitLine_, 9},    {byTypeCheck_, 3}, {home_, 1},          {search_, 1},  {startRecover_, 1},
        {rescan_, 3},      {next_, 3},        {findPartition_, 3}, {preview_, 3}, {back_, 3},
        {supportLink_, 3}, {homeLink_, 3},    {help_, 1},          {import_, 1},  {export_, 3},
        {stepLabel_, 9},   {banner_, 0},      {sourceLine_, 3},    {pages_, 9},
    };
    for (const Anchor& a : anchors) AnchorControl(a.control, a.type, cx, cy);
    previousClient_ = QRect(0, 0, cx, cy);
    QDialog::resizeEvent(event);
}
