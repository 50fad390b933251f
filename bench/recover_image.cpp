// recover_image: the headless driver. Runs the same scan and recovery procedures as the wizard, over disk images,
// with a scripted user: the whole range is scanned, and on a name clash the file is renamed, never overwritten.
// MODE undelete scans every row that Undelete Quick lists; unformat every row that Unformat Quick lists as a
// formatted volume whose old file system is --fs (without it: "Same As Now") and whose old cluster size is
// --cluster-size (without it: "NOT SURE", so the scan derives the cluster size itself rather than assume the
// dialog's 8 KB); partition runs Recover Partition Quick over every disk; fullscan Full Scan over every whole disk.
// The usage below, which --help prints, is also the README's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/core/availability.h"
#include "app/core/headless.h"
#include "app/core/recovery.h"
#include "app/core/scripted_ui_port.h"
#include "engine/records.h"
#include "engine/write_outcome.h"

namespace {

constexpr int EXIT_BAD = 2;

constexpr const char* USAGE_LINE =
    "usage: recover_image MODE IMAGE... OUTDIR [--fs ntfs|fat32|fat16|exfat] [--cluster-size BYTES]\n"
    "       [--by-type] [--untraced-outdir] [--copy-threads N]\n";

constexpr const char* HELP = R"(
Runs a Kavro scan over disk images as the wizard's Quick modes run it, checks every file it finds and copies
it into OUTDIR (made when missing; a name already taken gets a new one, nothing is overwritten). The images
are only read.

Modes:
  undelete   the volumes Undelete lists: their files, deleted ones included
  unformat   the formatted volumes Unformat lists: the files of the volume that was there before
  partition  searches each disk for lost partitions and recovers the files of every one it finds
  fullscan   sweeps each whole disk: lost volumes rebuilt from their pieces, and files found by content

Options:
  --fs FS                unformat: the old file system, ntfs, fat32, fat16 (FAT12 too) or exfat
                         (default: the one on the volume now)
  --cluster-size BYTES   unformat: the old cluster size, 512 to 131072 (default: the scan derives it)
  --by-type              undelete: also scan each volume's free space by file types
  --untraced-outdir      write into an OUTDIR whose disk cannot be traced (a ZFS dataset, a FUSE mount
                         of no file): without it such an OUTDIR is refused, since it may lie on an image
                         being read; network file systems and tmpfs lie on no disk and need no option
  --copy-threads N       copy the files of a folder with N threads side by side, 1 to 4 (default: picked
                         by the CPUs free to this process); names, rows and bytes are those of one thread
  -h, --help             print this and exit

Output: one line per volume or disk (partition: first "search DISK: partitions=N seconds=S" and a line
per partition found), then "found=N recovered=M failed=K bytes=B seconds=S". A volume line may be
followed by "C further candidates written as Candidate(k)<name> beside the files they may be". A file
that did not come back whole is a row on stderr with its cause; a scan whose result is partial or empty
prints one line saying why. Each file wants its size and 10 MiB more free in OUTDIR: the first one that
finds less (or whose write finds no room) ends the run. It prints "Warning:not enough disk space!!!!"
once, and the files not tried are counted failed in one row on stderr.

Exit status:
  0  every file found was recovered
  1  a file failed, a volume could not be scanned, or a scan's result is partial or empty
  2  bad arguments, an image it cannot read, or an OUTDIR it cannot write into, that lies on an image
     it reads (a file system mounted from it, btrfs included), or whose disk cannot be traced (without
     --untraced-outdir); nothing is written then
)";

int Usage(const std::string& why) {
    std::fprintf(stderr, "recover_image: %s\n%s", why.c_str(), USAGE_LINE);
    return EXIT_BAD;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string fs;
    HeadlessOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s%s", USAGE_LINE, HELP);
            return 0;
        }
        if (a == "--by-type") {
            options.byType = true;
        } else if (a == UNTRACED_TARGET_OPTION) {
            options.allowUntracedTarget = true;
        } else if (a == "--fs") {
            if (++i >= argc) return Usage("--fs needs ntfs, fat32, fat16 or exfat");
            fs = argv[i];
            if (fs != "ntfs" && fs != "fat32" && fs != "fat16" && fs != "exfat")
                return Usage("--fs takes ntfs, fat32, fat16 or exfat");
            options.format.fsType = fs == "ntfs"    ? FS_NTFS
                                    : fs == "fat32" ? FS_FAT32
                                    : fs == "fat16" ? FS_FAT16
                                                    : FS_EXFAT;
        } else if (a == "--cluster-size") {
            if (++i >= argc) return Usage("--cluster-size needs a size in bytes");
            const std::string n = argv[i];
            const unsigned long bytes =
                n.find_first_not_of("0123456789") == std::string::npos && n.size() < 8 ? std::stoul(n) : 0;
            // The sizes of the dialog's list: 512 B (one sector) to 128 KB (256 sectors).
            if (bytes < 512 || bytes > 131072 || (bytes & (bytes - 1)) != 0)
                return Usage("--cluster-size takes 512, 1024, ... 131072");
            options.format.sectorsPerCluster = uint16_t(bytes / 512);
        } else if (a == "--copy-threads") {
            const std::string n = ++i < argc ? argv[i] : "";
            if (n.size() != 1 || n[0] < '1' || n[0] > '4') return Usage("--copy-threads takes 1, 2, 3 or 4");
            options.copyThreads = unsigned(n[0] - '0');
        } else if (a.rfind("--", 0) == 0) {
            return Usage("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 3) return Usage("a mode, at least one image and an output folder are needed");
    const std::string mode = positional.front();
    const std::string outDir = positional.back();
    const std::vector<std::string> images(positional.begin() + 1, positional.end() - 1);
    const FeatureSet built = FeatureSet::Built();
    if (mode == "fullscan" && !built.Has(Feature::FULL_SCAN)) {
        std::fprintf(stderr, "recover_image: %s\n", NotAvailableMessage(Feature::FULL_SCAN).c_str());
        return EXIT_BAD;
    }
    if (mode == "partition")
        options.submode = 6;  // Recover Partition Quick
    else if (mode == "fullscan")
        options.submode = 5;  // Full Scan of every whole disk
    else if (mode != "undelete" && mode != "unformat")
        return Usage("unknown mode " + mode);
    if (options.byType && !built.Has(Feature::FREE_SPACE_BY_TYPE)) {
        std::fprintf(stderr, "recover_image: %s\n", NotAvailableMessage(Feature::FREE_SPACE_BY_TYPE).c_str());
        return EXIT_BAD;
    }

    DeviceCatalog catalog = LoadImageCatalog(images);
    if (!catalog.errors.empty()) {
        std::fprintf(stderr, "recover_image: %s\n", catalog.errors.front().c_str());
        return EXIT_BAD;
    }
    const auto started = std::chrono::steady_clock::now();
    ScriptedUiPort ui;
    std::vector<HeadlessRow> rows;
    std::vector<HeadlessSearch> searches;
    std::string error;
    const bool ran = mode == "unformat" ? RunHeadlessUnformat(catalog, outDir, options, ui, &rows, &error)
                                        : RunHeadlessDriveScan(catalog, outDir, options, ui, &rows, &error, &searches);
    if (!ran) {
        std::fprintf(stderr, "recover_image: %s\n", error.c_str());
        return EXIT_BAD;
    }
    for (const HeadlessSearch& search : searches) {
        std::printf("search %s: partitions=%zu seconds=%.3f\n", search.disk.c_str(), search.partitions.size(),
                    search.seconds);
        for (const std::string& partition : search.partitions) std::printf("  %s\n", partition.c_str());
    }
    // A scan that could not read everything, ended early or could not rebuild the old volume says so; so does a
    // recovery that filled OUTDIR.
    for (const std::string& line : ui.Log()) {
        if (line.rfind("message ", 0) == 0) std::printf("%s\n", line.c_str() + 8);
        if (line == "lowspace") std::printf("%s\n", LOW_SPACE_WARNING);
    }
    uint64_t found = 0, recovered = 0, failed = 0, bytes = 0;
    std::vector<std::string> warned;  // a disk's line is said once, before the first of its rows
    for (const HeadlessRow& row : rows) {
        // A row that could not be scanned says why, in the wizard's words.
        if (!row.note.empty()) std::printf("%s\n", row.note.c_str());
        for (size_t from = 0; from < row.warning.size();) {
            const size_t end = std::min(row.warning.find('\n', from), row.warning.size());
            const std::string line = row.warning.substr(from, end - from);
            if (std::find(warned.begin(), warned.end(), line) == warned.end()) {
                std::printf("%s\n", line.c_str());
                warned.push_back(line);
            }
            from = end + 1;
        }
        for (const std::string& line : row.problemRows) std::fprintf(stderr, "%s", line.c_str());
        std::printf("%s found=%llu recovered=%u failed=%u bytes=%llu\n", row.label.c_str(),
                    (unsigned long long)row.found, row.recovered, row.failed, (unsigned long long)row.bytes);
        // Files the folder holds beyond the recovered ones and the failed ones' kept remains.
        if (row.candidates != 0) {
            std::printf(CANDIDATES_WRITTEN_FORMAT, unsigned(row.candidates));
            std::printf("\n");
        }
        found += row.found;
        recovered += row.recovered;
        failed += row.failed;
        bytes += row.bytes;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("found=%llu recovered=%llu failed=%llu bytes=%llu seconds=%.3f\n", (unsigned long long)found,
                (unsigned long long)recovered, (unsigned long long)failed, (unsigned long long)bytes, seconds);
    return HeadlessExitStatus(rows);
}
