// The results page's file list over one folder of a million files: how long the list takes to fill, to sort by
// each column (both ways), to answer the roles painting asks of its cells, to check the whole folder and to total
// it, with the heap blocks (operator new) each step takes. Prints times and counts; asserts nothing.
//
//   bench_file_list [files]    (default 1000000; runs offscreen)
#include <QApplication>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/core/result_checks.h"
#include "app/file_list_model.h"
#include "app/results_tree_model.h"
#include "bench/bench_volume.h"
#include "engine/scan_context.h"

namespace {

std::atomic<uint64_t> g_news{0};
uint64_t g_newsAtMark = 0;

// Starts a step: its time and its heap blocks count from here.
BenchClock::time_point Mark() {
    g_newsAtMark = g_news.load(std::memory_order_relaxed);
    return BenchClock::now();
}

// Heap blocks taken since the step began.
unsigned long long News() {
    return (unsigned long long)(g_news.load(std::memory_order_relaxed) - g_newsAtMark);
}

}  // namespace

// Counts the C++ heap blocks taken: a record copied out of the store with a long name takes one.
void* operator new(size_t size) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const uint32_t files = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;

    ScanContext ctx;
    ResultsStore store;
    FileRecord rootRecord;
    rootRecord.kind = KIND_RESULTS_ROOT;
    rootRecord.name = "Drive C:";
    const uint32_t root = store.AddTopLevel(rootRecord);
    FileRecord folderRecord;
    folderRecord.kind = KIND_FOLDER;
    folderRecord.name = "big";
    const uint32_t folder = InsertResultRecord(store, ctx, root, folderRecord, false).node;

    auto t = Mark();
    uint64_t state = 42;
    FileRecord f;
    f.kind = KIND_FILE;
    for (uint32_t i = 0; i < files; ++i) {
        uint64_t r = Next(state);
        f.name = "IMG_" + std::to_string(r % 100000000) + (r & 1 ? ".jpg" : ".JPG");
        f.size = Next(state) % (uint64_t(1) << 32);
        // Every sixteenth date could not be read.
        f.modifyTime = (r >> 8) % 16 == 0 ? PackedTime::Invalid() : PackedTime{};
        if ((r >> 8) % 16) {
            f.modifyTime.year = int32_t(80 + r % 45);
            f.modifyTime.month = uint8_t(1 + (r >> 12) % 12);
            f.modifyTime.day = uint8_t(1 + (r >> 16) % 28);
            f.modifyTime.hour = uint8_t((r >> 20) % 24);
        }
        f.createTime = f.accessTime = f.modifyTime;
        InsertResultRecord(store, ctx, folder, f, false);
    }
    std::printf("store of %u files built in %.3f s\n", store.FileCount(folder), Seconds(t));

    ResultsTreeModel tree(store);
    FileListModel list(store, &tree);
    t = Mark();
    list.ShowFolder(folder);
    std::printf("fill list: %d rows in %.3f s, %llu news\n", list.rowCount(), Seconds(t), News());

    struct Sort {
        int column;
        Qt::SortOrder order;
        const char* what;
    };
    const Sort sorts[] = {
        {FileListModel::COL_NAME, Qt::AscendingOrder, "name ascending"},
        {FileListModel::COL_NAME, Qt::DescendingOrder, "name descending"},
        {FileListModel::COL_SIZE, Qt::AscendingOrder, "size ascending"},
        {FileListModel::COL_SIZE, Qt::DescendingOrder, "size descending"},
        {FileListModel::COL_MODIFY_TIME, Qt::AscendingOrder, "modify time ascending"},
        {FileListModel::COL_MODIFY_TIME, Qt::DescendingOrder, "modify time descending"},
    };
    for (const Sort& s : sorts) {
        t = Mark();
        list.sort(s.column, s.order);
        std::printf("sort by %-24s %.3f s, %llu news\n", s.what, Seconds(t), News());
    }

    // The same with the page's view attached and shown: the reset and the view's layout of a million rows.
    QTreeView view;
    view.setUniformRowHeights(true);
    view.setRootIsDecorated(false);
    view.setModel(&list);
    view.resize(800, 400);
    view.show();
    QCoreApplication::processEvents();
    t = Mark();
    list.ShowFolder(folder);
    view.scrollToBottom();
    QCoreApplication::processEvents();
    std::printf("fill list with its view shown: %.3f s\n", Seconds(t));
    t = Mark();
    view.sortByColumn(FileListModel::COL_NAME, Qt::AscendingOrder);
    QCoreApplication::processEvents();
    std::printf("sort by name with its view shown: %.3f s\n", Seconds(t));

    t = Mark();
    for (int r = 0; r < 60; ++r)
        for (int c = 0; c < FileListModel::COLUMN_COUNT; ++c) list.data(list.index(r, c));
    std::printf("texts of one screen (60 rows): %.6f s\n", Seconds(t));

    // What painting asks of every cell (the item delegate's roles), over many rows: the cost of reading a record.
    const int painted = std::min(list.rowCount(), 100000);
    const int roles[] = {Qt::FontRole,       Qt::TextAlignmentRole, Qt::ForegroundRole, Qt::CheckStateRole,
                         Qt::DecorationRole, Qt::DisplayRole,       Qt::BackgroundRole};
    t = Mark();
    for (int r = 0; r < painted; ++r)
        for (int c = 0; c < FileListModel::COLUMN_COUNT; ++c)
            for (int role : roles) list.data(list.index(r, c), role);
    std::printf("cells painted (%d rows, every column): %.3f s, %llu news\n", painted, Seconds(t), News());

    t = Mark();
    tree.SetNodeCheck(folder, true);
    std::printf("check the folder: %.3f s\n", Seconds(t));
    t = Mark();
    CheckedTotals totals = SumCheckedInTree(store);
    std::printf("checked totals: %llu files, %llu bytes, largest %llu, in %.3f s, %llu news\n",
                (unsigned long long)totals.files, (unsigned long long)totals.total, (unsigned long long)totals.largest,
                Seconds(t), News());
    return 0;
}
