// The splitter bar's drag, and the partition-search dialog that keeps what the search found.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>

#include "app/scan_partition.h"
#include "app/widgets/splitter_control.h"
#include "gui_test_support.h"

// Builds a vertical bar (taller than wide) and a horizontal one in a 400x300 parent, limits the
// vertical bar's middle to 10..390, and drags it by press, a move with the left button held, and
// release. Each drag checks where the bar's middle lands and that moved reports the distance from
// that drag's own start.
TEST(SplitterControl, DragStopsAtTheLimitsAndReportsTheDelta) {
    TestApp();
    QWidget parent;
    parent.resize(400, 300);
    CSplitterControl bar(&parent, QRect(100, 0, 5, 300));
    EXPECT_EQ(bar.BarOrientation(), CSplitterControl::VERTICAL);
    CSplitterControl across(&parent, QRect(0, 150, 400, 5));
    EXPECT_EQ(across.BarOrientation(), CSplitterControl::HORIZONTAL);
    bar.SetRange(10, 390);
    parent.show();
    std::vector<int> deltas;
    QObject::connect(&bar, &CSplitterControl::moved, [&](int d) { deltas.push_back(d); });

    struct Drag {
        int toX;      // in the parent
        int movedTo;  // the bar's middle afterwards
    };
    // From a middle of 102 (left 100 plus 5/2), dragging to 200 lands at 200 with a delta of 98;
    // 395 is held at 390 and -50 at 10; the last drag, from 10 to 10, reports 0.
    const Drag drags[] = {{200, 200}, {395, 390}, {-50, 10}, {10, 10}};
    for (const Drag& d : drags) {
        int start = bar.geometry().left() + bar.width() / 2;
        QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(2, 20));
        // The move is built by hand so its buttons state has the left button held; the target
        // point goes from parent to bar coordinates and on to global ones.
        QMouseEvent move(QEvent::MouseMove, QPointF(bar.mapFromParent(QPoint(d.toX, 40))),
                         bar.mapToGlobal(bar.mapFromParent(QPoint(d.toX, 40))).toPointF(), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&bar, &move);
        QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(2, 20));
        EXPECT_EQ(bar.geometry().left() + bar.width() / 2, d.movedTo);
        ASSERT_FALSE(deltas.empty());
        EXPECT_EQ(deltas.back(), d.movedTo - start);
    }
    // Releasing without moving reports 0.
    QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(2, 20));
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(2, 20));
    EXPECT_EQ(deltas.back(), 0);
}

// A worker feeds one found row, leaves 150 of 200 units, spins until stopped, then feeds a second
// row and marks itself stopped. Tick shows the count, the percentage and the bar, and hands new
// rows to the drive-list callback; after cancel and close the dialog stays unfinished until the
// worker has ended, then is accepted with the state idle and the found count cleared.
TEST(ScanPartitionDialog, FoundRowsReachTheDriveListAndStopWaitsForTheWorker) {
    TestApp();
    ScanContext ctx;
    WorkerThread thread;
    FoundPartitionFeed feed;
    std::vector<std::string> driveList;
    std::atomic<bool> release{false};
    ctx.g_scanState = WORKER_RUNNING;
    thread.Start([&] {
        feed.Append(MakeRow("NTFS 0", FS_NTFS, 4096, 0));
        ctx.g_foundCount = 1;
        ctx.g_unitCount = 200;
        ctx.g_unitsLeft = 150;
        while (ctx.KeepScanning() && !release) std::this_thread::yield();
        feed.Append(MakeRow("FAT32 1", FS_FAT32, 4096, 0));  // found in its last moments
        ctx.g_scanState = WORKER_STOP;
    });
    while (feed.Size() == 0 || ctx.g_unitsLeft != 150) std::this_thread::yield();
    ScanPartition d(
        ctx, &thread, feed, [&](const DriveRow& r) { driveList.push_back(r.label); }, nullptr, 0);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Find lost or deleted partitions"));
    d.Tick();
    EXPECT_EQ(d.FoundText()->text(), QStringLiteral(" 1 Partitions have been found!"));
    EXPECT_EQ(d.PercentText()->text(), QStringLiteral("25.00%"));
    // 50 of 200 units done is 25%, and a quarter of the 20-step range is 5.
    EXPECT_EQ(d.Bar()->value(), 5);  // a range of 0 to 20
    EXPECT_EQ(driveList, std::vector<std::string>{"NTFS 0"});
    d.OnCancel();
    d.close();
    EXPECT_FALSE(d.Finished()) << "open until the worker has ended";
    // Ticking until Finished lets the dialog pick up the row the worker adds after the stop
    // request; yield gives the worker time to end.
    while (!d.Finished()) {
        d.Tick();
        std::this_thread::yield();
    }
    EXPECT_EQ(driveList, (std::vector<std::string>{"NTFS 0", "FAT32 1"}));
    EXPECT_EQ(d.List()->topLevelItemCount(), 2);
    EXPECT_EQ(ctx.g_scanState, WORKER_IDLE);
    EXPECT_EQ(ctx.g_foundCount, 0u);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}
