// recover_image: the headless driver. Runs the same scan and recovery procedures as the wizard, over disk images,
// with a scripted user: the whole range is scanned, and on a name clash the file is renamed, never overwritten.
//
//   recover_image MODE IMAGE... OUTDIR [--fs ntfs|fat32|exfat] [--by-type]
//
// MODE undelete scans every row that Undelete Quick lists (with --by-type also its free space by file types, into
// a "RAW" node); unformat, fullscan and partition are not built yet.
// Prints one line per row and a last line "found=N recovered=M failed=K bytes=B seconds=S"; files that did not
// come back whole are named on stderr. Exit status 0 when it ran, 2 for bad arguments or an image it cannot read.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"

namespace {

constexpr int EXIT_BAD = 2;

int Usage(const std::string& why) {
    std::fprintf(stderr, "recover_image: %s\n", why.c_str());
    std::fprintf(stderr, "usage: recover_image MODE IMAGE... OUTDIR [--fs ntfs|fat32|exfat] [--by-type]\n");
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
    if (mode == "unformat" || mode == "fullscan" || mode == "partition") {
        std::fprintf(stderr, "recover_image: mode %s is not built yet\n", mode.c_str());
        return EXIT_BAD;
    }
    if (mode != "undelete") return Usage("unknown mode " + mode);

    DeviceCatalog catalog = LoadImageCatalog(images);
    if (!catalog.errors.empty()) {
        std::fprintf(stderr, "recover_image: %s\n", catalog.errors.front().c_str());
        return EXIT_BAD;
    }
    const auto started = std::chrono::steady_clock::now();
    ScriptedUiPort ui;
    std::vector<HeadlessRow> rows;
    std::string error;
    if (!RunHeadlessDriveScan(catalog, outDir, options, ui, &rows, &error)) {
        std::fprintf(stderr, "recover_image: %s\n", error.c_str());
        return EXIT_BAD;
    }
    uint64_t found = 0, recovered = 0, failed = 0, bytes = 0;
    for (const HeadlessRow& row : rows) {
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
    return 0;
}
