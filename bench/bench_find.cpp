// Find File over a results tree of a million files: how long the walk takes to list the files matching a name, a
// size span and a date span, each alone, all three together and none (every file); then the same name search
// over a tree in which grafted folders show a fifth of the files a second time. Prints times; asserts nothing.
//
//   bench_find [files]    (default 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/find_file.h"
#include "bench/bench_volume.h"
#include "engine/scan_context.h"

namespace {

constexpr uint32_t FILES_PER_FOLDER = 1000;
const char* const EXTENSIONS[] = {".jpg", ".JPG", ".docx", ".txt", ".mp4", ".pdf", ".dll", ".png"};

// Root, two volume nodes, folders of FILES_PER_FOLDER files each under them, half a level deeper.
uint32_t BuildTree(ResultsStore& store, ScanContext& ctx, uint32_t files, bool grafts) {
    FileRecord rec;
    rec.kind = KIND_RESULTS_ROOT;
    rec.name = "Drive C:";
    const uint32_t root = store.AddTopLevel(rec);
    rec.kind = KIND_FS_VOLUME;
    rec.name = "NTFS";
    const uint32_t volumes[] = {InsertResultRecord(store, ctx, root, rec, false).node,
                                InsertResultRecord(store, ctx, root, rec, false).node};
    uint64_t state = 7;
    FileRecord f;
    f.kind = KIND_FILE;
    uint32_t folder = 0, parent = 0;
    std::vector<uint32_t> folders;
    for (uint32_t i = 0; i < files; ++i) {
        if (i % FILES_PER_FOLDER == 0) {
            rec.kind = KIND_FOLDER;
            rec.name = "Folder " + std::to_string(i / FILES_PER_FOLDER);
            rec.start = folders.size() + 16;
            const uint32_t n = uint32_t(folders.size());
            parent = n % 2 ? folders.back() : volumes[n / 2 % 2];
            folder = InsertResultRecord(store, ctx, parent, rec, false).node;
            folders.push_back(folder);
        }
        const uint64_t r = Next(state);
        f.name = "Document " + std::to_string(r % 10000000) + EXTENSIONS[(r >> 24) % 8];
        f.size = Next(state) % (uint64_t(1) << 30);
        f.modifyTime = CivilTimeToPackedTime(1995 + int(r % 30), 1 + int(r >> 8) % 12, 1 + int(r >> 12) % 28,
                                             int(r >> 16) % 24, int(r >> 20) % 60, int(r >> 26) % 60);
        f.createTime = f.accessTime = f.modifyTime;
        InsertResultRecord(store, ctx, folder, f, false);
    }
    if (grafts) {
        // A lost-folder node per fifth folder, showing that folder's files (as a rebuilt tree's graft does).
        rec.kind = KIND_FOLDER;
        rec.name = "Lost";
        rec.start = 1;
        const uint32_t lost = InsertResultRecord(store, ctx, volumes[0], rec, false).node;
        for (size_t k = 0; k < folders.size(); k += 5) {
            rec.name = "Found " + std::to_string(k);
            rec.start = 2;
            const uint32_t copy = InsertResultRecord(store, ctx, lost, rec, false).node;
            GraftSubtree(ctx, folders[k], copy, store, folders.size() + 32);
        }
    }
    return root;
}

void Run(const ResultsStore& store, uint32_t root, const char* what, const FindCriteria& c) {
    std::vector<FileRef> hits;
    const auto t = std::chrono::steady_clock::now();
    SearchResultsTree(store, c, root, &hits);
    std::printf("%-44s %9zu hits  %.3f s\n", what, hits.size(), Seconds(t));
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t files = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;

    FindCriteria byName;
    byName.useName = true;
    byName.name = LowerNameText(NormalizeFindName("*.JPG"));
    FindCriteria byPart;
    byPart.useName = true;
    byPart.name = LowerNameText("ENT 12");
    FindCriteria bySize;
    bySize.useMinSize = bySize.useMaxSize = true;
    bySize.minSize = 100 * 1024;
    bySize.maxSize = 200 * 1024 * 1024;
    FindCriteria byDate;
    byDate.useStartTime = byDate.useEndTime = true;
    byDate.startTime = CivilTimeToPackedTime(2010, 1, 1, 0, 0, 0);
    byDate.endTime = CivilTimeToPackedTime(2012, 12, 31, 23, 59, 59);
    FindCriteria all = byName;
    all.useMinSize = all.useMaxSize = all.useStartTime = all.useEndTime = true;
    all.minSize = bySize.minSize;
    all.maxSize = bySize.maxSize;
    all.startTime = byDate.startTime;
    all.endTime = byDate.endTime;

    for (bool grafts : {false, true}) {
        ScanContext ctx;
        ResultsStore store;
        auto t = std::chrono::steady_clock::now();
        const uint32_t root = BuildTree(store, ctx, files, grafts);
        std::printf("\ntree of %llu files in %llu nodes%s, built in %.3f s\n",
                    static_cast<unsigned long long>(store.FileTotal()),
                    static_cast<unsigned long long>(store.NodeCount()),
                    grafts ? " (a fifth of the folders shown twice through grafts)" : "", Seconds(t));
        Run(store, root, "name \"*.JPG\"", byName);
        Run(store, root, "name part \"ENT 12\"", byPart);
        Run(store, root, "size 100 KB .. 200 MB", bySize);
        Run(store, root, "modified 2010-01-01 .. 2012-12-31", byDate);
        Run(store, root, "name, size and date together", all);
        Run(store, root, "no criterion (every file)", FindCriteria{});
    }
    return 0;
}
