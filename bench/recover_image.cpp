// recover_image: the headless driver. Runs the same scan and recovery procedures as the wizard, over disk images,
// with a scripted user: the whole range is scanned, and on a name clash the file is renamed, never overwritten.
//
//   recover_image MODE IMAGE... OUTDIR [--fs ntfs|fat32|exfat] [--cluster-size BYTES] [--by-type]
//
// MODE undelete scans every row that Undelete Quick lists (with --by-type also its free space by file types, into
// a "RAW" node). MODE unformat scans every row that Unformat Quick
// lists as a formatted volume whose old file system is --fs (without it: "Same As Now", the file system on the
// volume now) and whose old cluster size is --cluster-size (512 to 131072 bytes, as the unformat dialog offers;
// without it: "NOT SURE", so the scan derives the cluster size itself rather than assume the dialog's 8 KB).
// MODE partition searches each disk for partitions (one line "search DISK: partitions=N seconds=S", then one per
// partition) and scans and recovers every partition found, as Recover Partition Quick does. A mode or --by-type
// that is not built yet says so. MODE fullscan sweeps every whole disk (Full Scan), checks every result and
// recovers it. A sweep or by-type pass that skipped unreadable sectors, ended early or lost a volume's allocation
// map prints one line "Incomplete: ...", an Unformat that cannot rebuild the old volume one line "the old <fs>
// volume could not be rebuilt: <reason>". A volume whose file system Kavro does not read, and a disk on which
// undelete or unformat find no volume, print one line that says so instead of being scanned. OUTDIR is created when
// it does not exist. Prints one line per row and a last line "found=N recovered=M failed=K bytes=B seconds=S"; the
// files that did not come back whole are listed on stderr, one result row each. Exit status: 0 when every found
// file was recovered, 1 when any file failed, a row could not be scanned, or a scan said its result is partial or
// empty, 2 for bad arguments, an image it cannot read, or an OUTDIR it cannot write into.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/core/availability.h"
#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"
#include "engine/records.h"

namespace {

constexpr int EXIT_BAD = 2;

int Usage(const std::string& why) {
    std::fprintf(stderr, "recover_image: %s\n", why.c_str());
    std::fprintf(stderr,
                 "usage: recover_image MODE IMAGE... OUTDIR [--fs ntfs|fat32|exfat] [--cluster-size BYTES] "
                 "[--by-type]\n");
    return EXIT_BAD;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string fs;
    HeadlessOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--by-type") {
            options.byType = true;
        } else if (a == "--fs") {
            if (++i >= argc) return Usage("--fs needs ntfs, fat32 or exfat");
            fs = argv[i];
            if (fs != "ntfs" && fs != "fat32" && fs != "exfat") return Usage("--fs takes ntfs, fat32 or exfat");
            options.format.fsType = fs == "ntfs" ? FS_NTFS : fs == "fat32" ? FS_FAT32 : FS_EXFAT;
        } else if (a == "--cluster-size") {
            if (++i >= argc) return Usage("--cluster-size needs a size in bytes");
            const std::string n = argv[i];
            const unsigned long bytes =
                n.find_first_not_of("0123456789") == std::string::npos && n.size() < 8 ? std::stoul(n) : 0;
            // The sizes of the dialog's list: 512 B (one sector) to 128 KB (256 sectors).
            if (bytes < 512 || bytes > 131072 || (bytes & (bytes - 1)) != 0)
                return Usage("--cluster-size takes 512, 1024, ... 131072");
            options.format.sectorsPerCluster = uint16_t(bytes / 512);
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
    // A scan that could not read everything, ended early or could not rebuild the old volume says so.
    for (const std::string& line : ui.Log())
        if (line.rfind("message ", 0) == 0) std::printf("%s\n", line.c_str() + 8);
    uint64_t found = 0, recovered = 0, failed = 0, bytes = 0;
    for (const HeadlessRow& row : rows) {
        // A row that could not be scanned says why, in the wizard's words.
        if (!row.note.empty()) std::printf("%s\n", row.note.c_str());
        for (const std::string& line : row.problemRows) std::fprintf(stderr, "%s", line.c_str());
        std::printf("%s found=%llu recovered=%u failed=%u bytes=%llu\n", row.label.c_str(),
                    (unsigned long long)row.found, row.recovered, row.failed, (unsigned long long)row.bytes);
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
