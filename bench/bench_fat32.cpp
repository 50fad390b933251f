// Builds the FAT32 tree of an image and recovers every live file, timing each phase; the peer comparison is
// bench/bench_fat32.sh, which makes the image and runs tsk_recover on it in the same run.
//
//   bench_fat32 IMAGE OUTDIR
//
// Prints one line: files, bytes, tree_ms, recover_ms, bytes_read.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bench/bench_volume.h"
#include "engine/fat/fat32_file.h"
#include "engine/fat/fat32_tree.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/root_record.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/safe_output.h"

int main(int argc, char** argv) {
    ScanContext ctx;
    BenchVolume volume = OpenBenchVolume(argc, argv, FS_FAT32, ctx);
    // A null device returns 1 when exactly two arguments were given and 2 otherwise, so a wrong
    // argument count is told apart from a failed open.
    if (!volume.device) return argc == 3 ? 1 : 2;
    const int slot = volume.slot;
    const std::shared_ptr<Device>& dev = volume.device;
    const OutputDir* out = &*volume.out;

    const auto t0 = BenchClock::now();
    FileRecord root;
    // The tree hangs under the root record made here. If either step fails, the run ends with 1
    // before any time is printed.
    if (MakeRootRecord(ctx, slot, &root) != 0) return 1;
    ResultsStore tree;
    const uint32_t rootNode = tree.AddTopLevel(root);
    if (BuildFat32Tree(ctx, slot, tree, root, rootNode) != 0) return 1;
    const auto t1 = BenchClock::now();

    uint64_t files = 0, bytes = 0, failed = 0;
    // The lambda is held in std::function so it can call itself for each subfolder. A node's files
    // are written before its subfolders are entered.
    std::function<void(uint32_t, const OutputDir&)> recover = [&](uint32_t node, const OutputDir& dir) {
        for (uint32_t i = 0, n = tree.FileCount(node); i < n; ++i) {
            const ListedFile f = tree.File(node, i);
            // Files that are not live are skipped without counting as failed.
            if (f->state != STATE_LIVE) continue;
            OutputFile file = dir.CreateNew(f->name);
            // A failed open, an incomplete write or a failed close each counts the file as failed.
            // Because of short-circuit order, Close runs only after a complete write.
            if (!file.IsOpen() || RecoverFat32File(ctx, file, dir, *f) != WriteOutcome::COMPLETE || !file.Close()) {
                ++failed;
                continue;
            }
            ++files;
            bytes += f->size;
        }
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) {
            const uint32_t child = tree.ChildAt(node, i);
            const FileRecord* r = tree.Record(child);
            // Skips folders that are not live and the folder named LOST FILES. A folder that
            // MakeFolder cannot create drops its whole subtree without adding to failed.
            if (r->state != STATE_LIVE || r->name == "LOST FILES") continue;
            if (auto sub = dir.MakeFolder(r->name)) recover(child, *sub);
        }
    };
    recover(rootNode, *out);
    const auto t2 = BenchClock::now();
    std::printf("files=%llu failed=%llu bytes=%llu tree_ms=%.1f recover_ms=%.1f bytes_read=%llu\n",
                (unsigned long long)files, (unsigned long long)failed, (unsigned long long)bytes, Milliseconds(t0, t1),
                Milliseconds(t1, t2), (unsigned long long)dev->BytesRead());
    // Any failed file makes the exit status 1, though the line is still printed.
    return failed ? 1 : 0;
}
