// "Find lost or deleted partitions": the modal dialog shown while the partition search runs. It lists the
// partitions found so far (and hands each to the drive list), shows the progress, and closes only after the
// search worker has ended. Its list has the keyboard focus; Enter on a chosen partition stops the search, as Stop
// does, and leaves that partition as the one to scan next (ChosenRow), as Next would scan it from the drive list.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>

#include "app/core/found_partitions.h"
#include "app/core/worker_thread.h"
#include "engine/scan_context.h"

class QLabel;
class QProgressBar;
class QTreeWidget;
class CMyBitmapButton;
class DriveListView;

class ScanPartition : public QDialog {
    Q_OBJECT
  public:
    // addRow receives each partition found, for the drive list. tickMs 0 starts no timer.
    ScanPartition(ScanContext& ctx, WorkerThread* worker, FoundPartitionFeed& found,
                  std::function<void(const DriveRow&)> addRow, QWidget* parent = nullptr, int tickMs = 1000);

    void Tick();
    void OnCancel();
    bool Finished() const { return finished_; }
    // The row of the list (in the order found) chosen by Enter; -1 when none was.
    int ChosenRow() const { return chosen_; }

    QLabel* FoundText() const { return found_; }           // 1087
    QLabel* PercentText() const { return percent_; }       // 1144
    QProgressBar* Bar() const { return bar_; }             // 1088
    QTreeWidget* List() const;                             // 1159
    CMyBitmapButton* StopButton() const { return stop_; }  // 1095

    void done(int result) override;
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void TakeFoundRows();
    void Finish(int result);

    ScanContext& ctx_;
    WorkerThread* worker_;
    FoundPartitionFeed& feed_;
    std::function<void(const DriveRow&)> addRow_;
    size_t taken_ = 0;
    QTimer timer_;
    bool finished_ = false;
    int chosen_ = -1;

    QProgressBar* bar_;
    QLabel* found_;
    QLabel* percent_;
    DriveListView* list_;
    CMyBitmapButton* stop_;
};
