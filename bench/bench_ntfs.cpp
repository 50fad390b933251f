// Builds the NTFS tree of an image and recovers every file it lists, live and deleted, into OUTDIR (one folder per
// tree folder), timing each phase. The peer comparison is bench/bench_ntfs.sh, which runs The Sleuth Kit's
// fls -r and tsk_recover -e on the same image in the same run.
//
//   bench_ntfs IMAGE OUTDIR
//
// Prints one line: files, complete, failed, bytes, tree_ms, recover_ms, bytes_read.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/bench_volume.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/safe_output.h"

namespace {

struct Counts {
    uint64_t files = 0, complete = 0, failed = 0, bytes = 0;
};

// Writes the files of node into dir, then each child folder into a folder of its own. Names that clash (a deleted
// file and a live one of the same name) get a number.
void RecoverFolder(ScanContext& ctx, const ResultsStore& tree, uint32_t node, const OutputDir& dir, Counts* c) {
    for (uint32_t e = 0; e < tree.FileCount(node); ++e) {
        const ListedFile f = tree.File(node, e);
        std::string name = f->name;
        for (int n = 1; dir.Probe(name) != OutputDir::Entry::NONE; ++n) name = f->name + "." + std::to_string(n);
        OutputFile out = dir.CreateNew(name);
        uint64_t written = 0;
        const WriteOutcome o = WriteNtfsFile(ctx, out, *f, &written);
        out.Close();
        ++c->files;
        c->bytes += written;
        (o == WriteOutcome::COMPLETE ? c->complete : c->failed) += 1;
    }
    for (uint32_t row = 0; row < tree.ChildCount(node); ++row) {
        const uint32_t child = tree.ChildAt(node, row);
        auto sub = dir.MakeFolder(tree.Record(child)->name);
        if (sub) RecoverFolder(ctx, tree, child, *sub, c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ScanContext ctx;
    BenchVolume volume = OpenBenchVolume(argc, argv, FS_NTFS, ctx);
    if (!volume.device) return argc == 3 ? 1 : 2;
    const int slot = volume.slot;
    const std::shared_ptr<Device>& dev = volume.device;
    const OutputDir* out = &*volume.out;

    ResultsStore tree;
    FileRecord root;
    root.name = "ROOT";
    root.kind = KIND_NTFS_ROOT;
    root.deviceIndex = slot + 1;
    const uint32_t rootNode = tree.AddTopLevel(root);

    const auto t0 = BenchClock::now();
    BuildNtfsTree(tree, ctx, slot, rootNode);
    const auto t1 = BenchClock::now();
    ctx.g_recoverState = WORKER_RUNNING;
    Counts c;
    RecoverFolder(ctx, tree, rootNode, *out, &c);
    const auto t2 = BenchClock::now();
    std::printf("files=%llu complete=%llu failed=%llu bytes=%llu tree_ms=%.1f recover_ms=%.1f bytes_read=%llu\n",
                (unsigned long long)c.files, (unsigned long long)c.complete, (unsigned long long)c.failed,
                (unsigned long long)c.bytes, Milliseconds(t0, t1), Milliseconds(t1, t2),
                (unsigned long long)dev->BytesRead());
    return 0;
}
