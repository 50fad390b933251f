// Carves the free space of a FAT32 image by file types and writes every file found, timing each phase; the peer
// comparison is bench/bench_carving.sh, which makes the image and runs PhotoRec on it in the same run.
//
//   bench_carving IMAGE OUTDIR
//
// Prints one line: files, failed, bytes, carve_ms, write_ms, bytes_read.
#include <cstdio>

#include "bench/bench_volume.h"
#include "deepscan/carving.h"
#include "engine/ntfs/raw_range.h"
#include "engine/results/results_store.h"

int main(int argc, char** argv) {
    ScanContext ctx;
    BenchVolume volume = OpenBenchVolume(argc, argv, FS_FAT32, ctx);
    if (!volume.device) return argc == 3 ? 1 : 2;
    const OutputDir& out = *volume.out;

    const auto t0 = BenchClock::now();
    ResultsStore tree;
    FileRecord root;
    root.kind = KIND_RESULTS_ROOT;
    root.name = "root";
    const uint32_t top = tree.AddTopLevel(root);
    FileRecord raw;
    raw.kind = KIND_FOLDER;
    raw.name = "RAW FILES";
    const uint32_t folder = InsertResultRecord(tree, ctx, top, raw, false).node;
    const uint64_t sectors = ctx.g_partitions[volume.slot]->sectorCount;
    if (CarveVolumeByType(tree, ctx, volume.slot, 0, sectors - 1, folder) != 0) {
        std::fprintf(stderr, "the carving pass failed\n");
        return 1;
    }
    const auto t1 = BenchClock::now();

    uint64_t files = 0, failed = 0, bytes = 0;
    for (uint32_t i = 0; i < tree.ChildCount(folder); ++i) {
        const uint32_t group = tree.ChildAt(folder, i);
        std::optional<OutputDir> dir = out.MakeFolder(tree.Record(group)->name);
        if (!dir) continue;
        for (uint32_t j = 0; j < tree.FileCount(group); ++j) {
            const ListedFile f = tree.File(group, j);
            OutputFile file = dir->CreateNew(f->name);
            uint64_t written = 0;
            if (!file.IsOpen() || WriteRawRangeFile(ctx, file, *f, &written) != WriteOutcome::COMPLETE ||
                !file.Close()) {
                ++failed;
                continue;
            }
            ++files;
            bytes += f->size;
        }
    }
    const auto t2 = BenchClock::now();
    std::printf("files=%llu failed=%llu bytes=%llu carve_ms=%.1f write_ms=%.1f bytes_read=%llu\n",
                (unsigned long long)files, (unsigned long long)failed, (unsigned long long)bytes, Milliseconds(t0, t1),
                Milliseconds(t1, t2), (unsigned long long)volume.device->BytesRead());
    return 0;
}
