// Volumes formatted over an older one of another cluster size: the old folders the format left behind are found
// as orphan folders ("DIR n"), whose entries name clusters of the old geometry. Read in the new geometry their files
// would be other files' bytes; every mode that walks the new volume fails them with their cause, pointing to
// Unformat, and never writes a file under a name of the old volume with bytes not its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/core/headless.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

struct OldFolderCase {
    const char* image;
    const char* mode;
    HeadlessOptions options;
};

const OldFolderCase CASES[] = {
    {"exfat_unformat_c4k", "undelete", {}},
    {"exfat_unformat_c4k", "undelete --by-type", {.byType = true}},
    {"exfat_unformat_c4k", "partition", {.submode = SUBMODE_RECOVER_PARTITION}},
    {"exfat_unformat_c4k", "fullscan", {.submode = SUBMODE_FULL_SCAN}},
    {"exfat_unformat_c1m", "undelete", {}},
    {"exfat_unformat_c1m", "fullscan", {.submode = SUBMODE_FULL_SCAN}},
    // A FAT32 folder names its own cluster in its "." entry: an old one is not taken for an orphan of the new
    // geometry in the first place.
    {"fat32_unformat_s16", "undelete", {}},
};

TEST(HeadlessOldFolders, FilesOfAnOlderGeometryAreFailedPointingToUnformat) {
    for (const OldFolderCase& c : CASES) {
        SCOPED_TRACE(std::string(c.image) + " " + c.mode);
        std::map<std::string, std::string> byName;  // a file's name (without its folder) -> its hash
        for (const ManifestEntry& e : LoadManifest(std::string(c.image) + ".manifest"))
            byName[fs::path(e.path).filename().string()] = e.sha256;
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath(std::string(c.image) + ".img")}), c.options))
            << run.error;
        size_t oldRows = 0;
        for (const HeadlessRow& row : run.rows)
            for (const std::string& p : row.problemRows)
                oldRows += p.find("its folder belongs to an older volume") != std::string::npos &&
                           p.find("Unformat reads the old volume") != std::string::npos;
        size_t wrong = 0;
        for (const auto& f : fs::recursive_directory_iterator(run.out)) {
            if (!f.is_regular_file()) continue;
            const auto it = byName.find(f.path().filename().string());
            if (it != byName.end() && Sha256OfFile(f.path()) != it->second) {
                ++wrong;
                ADD_FAILURE() << f.path() << " holds other bytes than its name's file";
            }
        }
        EXPECT_EQ(wrong, 0u);
        if (std::string(c.image).starts_with("exfat")) EXPECT_GT(oldRows, 10u);
        fs::remove_all(run.out);
    }
}

}  // namespace
