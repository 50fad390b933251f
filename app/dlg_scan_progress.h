// "Scan Files": the modal dialog the wizard shows while the scan worker runs. Once a second it reads the shared
// counters and shows the progress, the found count and the elapsed time; it closes only after the worker has
// ended, whatever the user presses. Enter (the pause button) pauses and resumes; Escape, the stop button and the
// window's close box stop the scan.
#pragma once

#include <QDialog>
#include <QTimer>

#include "app/core/ui_port.h"
#include "app/core/worker_thread.h"
#include "engine/scan_context.h"

class QLabel;
class QProgressBar;
class CMyBitmapButton;

class DlgScanProgress : public QDialog {
    Q_OBJECT
  public:
    // worker may be null (no worker exists). prompts asks this dialog's own questions. tickMs 0 starts no timer:
    // the caller calls Tick() itself.
    DlgScanProgress(ScanContext& ctx, WorkerThread* worker, UiPort& prompts, QWidget* parent = nullptr,
                    int tickMs = 1000);

    // A Full Scan's worker leaves in reason why its sweep is incomplete; once it has, the status line shows that
    // line to the end, as the scan's final status. reason must outlive the dialog.
    void ShowIncompleteFrom(const ::StatusText* reason) { incomplete_ = reason; }

    // One tick of the timer.
    void Tick();
    // The pause button: pause, or resume when paused.
    void OnOK();
    // The stop button.
    void OnCancel();

    bool Paused() const { return paused_; }
    bool Finished() const { return finished_; }
    uint32_t TickCount() const { return tick_; }

    QLabel* FoundText() const { return found_; }             // 1018
    QLabel* PercentText() const { return percent_; }         // 1019
    QLabel* ElapsedText() const { return elapsed_; }         // 1020
    QLabel* StatusText() const { return status_; }           // 1042
    QLabel* PhaseText() const { return phase_; }             // 1142
    QProgressBar* Bar() const { return bar_; }               // 1021
    CMyBitmapButton* PauseButton() const { return pause_; }  // 1096
    CMyBitmapButton* StopButton() const { return stop_; }    // 1097

    void done(int result) override;
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool WorkerEnded() const;
    void Finish(int result);
    void ShowPauseImages(bool paused);
    void SetStatus(const QString& text);

    ScanContext& ctx_;
    WorkerThread* worker_;
    UiPort& prompts_;
    QTimer timer_;
    uint32_t tick_ = 0;
    uint32_t foundShown_ = 0;
    int32_t lastPhase_ = PHASE_IDLE;
    bool paused_ = false;
    bool finished_ = false;
    bool asking_ = false;  // one of this dialog's message boxes is open
    bool gaveUp_ = false;  // the cluster size was given up on; the message is shown once
    const ::StatusText* incomplete_ = nullptr;
    bool wrapsStatus_ = false;  // the status line wraps (a reason longer than the line)

    QLabel* status_;
    QLabel* found_;
    QLabel* percent_;
    QLabel* elapsed_;
    QLabel* phase_;
    QProgressBar* bar_;
    CMyBitmapButton* pause_;
    CMyBitmapButton* stop_;
};
