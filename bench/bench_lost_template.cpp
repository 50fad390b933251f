// The Full Scan's finishing steps with a small found volume as the exFAT rebuild's template. The disk: a found NTFS
// volume of 4 MiB (the head of NTFS_IMAGE at sector 2048, its boot sector saying 8,191 sectors) and, at sector
// 16384, EXFAT_IMAGE with both boot sectors zeroed, so that its directory runs are claimed by no found volume and
// the exFAT search runs with the NTFS volume as its template. (tests/deepscan/fullscan/lost_volume_disk_test.cpp
// checks the same disk's outcome; this measures its time.)
//
//   bench_lost_template NTFS_IMAGE EXFAT_IMAGE WORK_DIR
//
// e.g. bench_lost_template build/fixtures/ntfs.img build/fixtures/exfat.img /tmp/kavro-bench-template
// Prints the whole scan's time, the finishing steps' time (claims, rebuilds and trees), and the exFAT search's time
// with the NTFS volume as template at 4 MiB and at larger sizes over the same runs.
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/bench_volume.h"
#include "deepscan/fullscan/full_scan.h"
#include "deepscan/fullscan/lost_volume_finish.h"
#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "engine/results/results_store.h"

namespace {

constexpr uint64_t DISK_BYTES = 48ull << 20;
constexpr uint64_t NTFS_FIRST = 2048, NTFS_BYTES = 4ull << 20, EXFAT_FIRST = 16384;

bool MakeDisk(const std::string& ntfs, const std::string& exfat, const std::string& path) {
    std::vector<char> disk(DISK_BYTES, 0);
    auto lay = [&](const std::string& from, uint64_t sector, uint64_t most) {
        std::ifstream in(from, std::ios::binary);
        if (!in) return false;
        in.read(disk.data() + sector * 512, std::streamsize(std::min(most, DISK_BYTES - sector * 512)));
        return in.gcount() > 0;
    };
    if (!lay(ntfs, NTFS_FIRST, NTFS_BYTES) || !lay(exfat, EXFAT_FIRST, DISK_BYTES)) return false;
    PutLe64(reinterpret_cast<uint8_t*>(disk.data()) + NTFS_FIRST * 512 + 0x28, NTFS_BYTES / 512 - 1);
    for (uint64_t s : {EXFAT_FIRST, EXFAT_FIRST + 12}) std::fill_n(disk.data() + s * 512, 512, 0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(disk.data(), std::streamsize(disk.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s NTFS_IMAGE EXFAT_IMAGE WORK_DIR\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[3]) + "/template_disk.img";
    if (!MakeDisk(argv[1], argv[2], path)) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
    }

    InstallLostVolumeHooks();
    ScanContext ctx;
    ResetScanContext(ctx);
    std::string error;
    auto device = Device::Open(path, &error);
    if (!device) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    DeviceRecord record;
    record.handle = device;
    record.size = device->Size();
    record.geometry.bytesPerSector = 512;
    ctx.g_devices[FOUND_SLOT] = record;
    PartitionEntry part;
    part.fsType = FS_WHOLE_DISK;
    part.sectorCount = device->Size() / 512;
    ctx.g_partitions[FOUND_SLOT] = part;
    ctx.g_bootSectors[FOUND_SLOT] = std::array<uint8_t, 512>{};
    ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = SUBMODE_FULL_SCAN;
    ctx.g_scanState = WORKER_RUNNING;
    ResultsStore tree;
    FileRecord root;
    root.kind = KIND_RESULTS_ROOT;
    root.name = "root";
    const uint32_t top = tree.AddTopLevel(root);
    FileRecord scan;
    scan.kind = KIND_RAW_VOLUME;
    scan.deviceIndex = FOUND_DEVICE_INDEX;
    scan.name = "according-to-type(HDD)";
    const uint32_t node = InsertResultRecord(tree, ctx, top, scan, true).node;

    FoundRecords seen;
    BenchClock::time_point swept;
    FullScanOptions options;
    options.inspect = [&](const FoundRecords& found) {
        swept = BenchClock::now();
        seen = found;
    };
    const auto start = BenchClock::now();
    const uint64_t result = FullScanDrive(tree, ctx, FOUND_SLOT, 0, ~uint64_t(0), node, options);
    const auto end = BenchClock::now();
    std::printf("full scan: result %s, %u volume nodes, %zu exFAT runs found, scan %.1f ms, finishing %.1f ms\n",
                result == 0 ? "0" : "all ones", tree.ChildCount(top) - 1, seen.exfatRuns.size(),
                Milliseconds(start, end), Milliseconds(swept, end));

    const LostVolume* templ = nullptr;
    for (const LostVolume& v : seen.volumes)
        if (v.kind == LOST_NTFS_FOUND && v.drive.partition.firstSector == NTFS_FIRST) templ = &v;
    if (!templ) {
        std::fprintf(stderr, "the NTFS template was not found\n");
        return 1;
    }
    std::vector<uint32_t> list(seen.exfatRuns.size());
    std::iota(list.begin(), list.end(), 0u);
    static const char* const OUTCOMES[] = {"built", "nothing", "read failed", "stopped"};
    for (uint64_t sectors : {NTFS_BYTES / 512 - 1, uint64_t(16384), uint64_t(32768), DISK_BYTES / 512 - NTFS_FIRST}) {
        DriveRecord drive = templ->drive;
        drive.partition.sectorCount = sectors;
        LostVolume out;
        const auto a = BenchClock::now();
        const ExfatRebuild got = RebuildLostExfatVolume(&out, seen, list, drive, {});
        const auto b = BenchClock::now();
        std::printf("exFAT search, template of %llu sectors: %s, %.3f ms\n", static_cast<unsigned long long>(sectors),
                    OUTCOMES[int(got)], Milliseconds(a, b));
    }
    tree.Clear(ctx);
    ReleaseScanContext(ctx);
    return 0;
}
