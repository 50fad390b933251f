// The scripted UI port, the worker thread's ended flag, and the drive rows rebuilt from a snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/core/drive_rows.h"
#include "app/core/scripted_ui_port.h"
#include "app/core/worker_thread.h"
#include "engine/conversions.h"
#include "tests/support/fixtures.h"

// Queued answers are used first, in the order queued and one per question; once a queue is empty
// the port answers by default, and every question or notice is logged with its arguments,
// whichever answered it.
TEST(ScriptedUiPort, AnswersFromItsQueuesThenByDefault) {
    ScriptedUiPort port;
    port.QueueRange(ScanRangeOptions{10, 20});
    // A queued nullopt acts as the user cancelling the range dialog.
    port.QueueRange(std::nullopt);
    port.QueueYesNo(true);
    ScanRangeOptions r{1, 1};
    EXPECT_TRUE(port.AskScanRange(1000, 512, &r));
    EXPECT_EQ(r, (ScanRangeOptions{10, 20}));
    EXPECT_FALSE(port.AskScanRange(1000, 512, &r));  // Cancel leaves the range alone
    EXPECT_EQ(r, (ScanRangeOptions{10, 20}));
    // With the range queue empty, the default spans sectors 0 to 999 of the 1000-sector device,
    // the last being the count minus one.
    EXPECT_TRUE(port.AskScanRange(1000, 512, &r));  // default: the whole device
    EXPECT_EQ(r, (ScanRangeOptions{0, 999}));
    EXPECT_TRUE(port.AskYesNo("q1"));
    // The yes/no queue held one answer, so q2 takes the default, false.
    EXPECT_FALSE(port.AskYesNo("q2"));
    RenameAnswer a = port.AskRenameOrOverwrite("a.txt", "/out");
    EXPECT_EQ(a.choice, RenameChoice::RENAME);  // never overwrite by default
    EXPECT_NE(a.newName, "a.txt");
    port.WarnLowDiskSpace();
    port.ShowMessage("hello");
    // Each entry names the kind and its arguments, e.g. "range 1000x512" from the sector count and
    // the sector size.
    std::vector<std::string> want = {"range 1000x512", "range 1000x512", "range 1000x512", "yesno q1",
                                     "yesno q2",       "rename a.txt",   "lowspace",       "message hello"};
    EXPECT_EQ(port.Log(), want);
    EXPECT_EQ(port.Count("range"), 3u);
}

// The body blocks on the condition variable, so Ended can be checked while it is still running.
TEST(WorkerThread, EndedOnlyAfterTheBodyReturns) {
    WorkerThread worker;
    EXPECT_TRUE(worker.Ended());
    EXPECT_FALSE(worker.Exists());
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    ASSERT_TRUE(worker.Start([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate lets the body go on even when notify_all ran before the wait began.
        cv.wait(lock, [&] { return release; });
    }));
    EXPECT_FALSE(worker.Ended());
    // A second Start is refused while the first body runs.
    EXPECT_FALSE(worker.Start([] {}));  // one worker at a time
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    worker.Join();
    EXPECT_TRUE(worker.Ended());
    EXPECT_FALSE(worker.Exists());
    // After Join the same worker can be started again.
    EXPECT_TRUE(worker.Start([] {}));
}

TEST(DriveRows, SnapshotLabelsAndSizes) {
    auto entry = [](uint8_t fs, uint64_t first, uint64_t count) {
        DriveRecord d;
        d.device.geometry.bytesPerSector = 512;
        d.partition.fsType = fs;
        d.partition.firstSector = first;
        d.partition.sectorCount = count;
        // Set to 1 so the check below shows that the rows clear it to 0.
        d.searched = 1;
        return d;
    };
    std::vector<DriveRecord> snapshot = {entry(FS_WHOLE_DISK, 0, 204800), entry(FS_NTFS, 2048, 65536),
                                         entry(0x0C, 67584, 65536),       entry(FS_EXFAT, 133120, 65536),
                                         entry(FS_RAW, 0, 100),           entry(0x83, 0, 1)};
    // FAT12 and FAT16 share their partition types: the row is named for the width the cluster count gives.
    for (const char* image : {"fat16.img", "fat12.img"}) {
        const std::vector<uint8_t> bytes = ReadWholeFile(FixturePath(image));
        ASSERT_GE(bytes.size(), 512u);
        // The sector count is the image's size in 512-byte units.
        DriveRecord d = entry(FS_FAT16, 0, bytes.size() / 512);
        // Boot-sector bytes from offset 0x0B fill bootParams; the cluster count worked out from
        // them names the row FAT12 or FAT16.
        std::copy_n(bytes.begin() + 0x0B, d.bootParams.size(), d.bootParams.begin());
        snapshot.push_back(d);
    }
    std::vector<DriveRow> rows = RowsFromSnapshot(snapshot);
    ASSERT_EQ(rows.size(), 8u);
    // The type 0x83 entry gets an empty label.
    const char* labels[] = {"Hard Drive 0",    "NTFS 0", "FAT32 1", "EXFAT 2",
                            "Raw Partition 1", "",       "FAT16 3", "FAT12 4"};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, labels[i]);
        EXPECT_EQ(rows[i].drive.searched, 0u);
    }
    // 65536 sectors × 512 = 33,554,432 bytes.
    EXPECT_EQ(rows[1].sizeText, FormatSizeText(uint64_t(65536) * 512));
    // The start is 2048 × 512 = 1,048,576 bytes.
    EXPECT_EQ(rows[1].describe, "Partition Start From " + FormatSizeText(uint64_t(2048) * 512));
}
