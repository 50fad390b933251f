// Damaged and crafted exFAT entry sets, end to end as the headless driver runs them: a folder whose set claims
// clusters that are not its own keeps to its own, and a folder reached through several entry sets has its files
// written once. In every mode the counts add up (found = recovered + failed), every live file comes back at its
// own path byte-identical, and nothing is written twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"
#include "engine/records.h"
#include "tests/support/exfat_cases.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

enum class Mode { UNDELETE, BY_TYPE, UNFORMAT, PARTITION, FULL_SCAN };

const char* Name(Mode m) {
    switch (m) {
        case Mode::UNDELETE:
            return "undelete";
        case Mode::BY_TYPE:
            return "undelete --by-type";
        case Mode::UNFORMAT:
            return "unformat --fs exfat";
        case Mode::PARTITION:
            return "partition";
        case Mode::FULL_SCAN:
            return "fullscan";
    }
    return "";
}

bool RunMode(Mode mode, const std::string& image, const std::string& out, std::vector<HeadlessRow>* rows) {
    ScriptedUiPort ui;
    std::string error;
    HeadlessOptions options;
    options.byType = mode == Mode::BY_TYPE;
    if (mode == Mode::PARTITION) options.submode = SUBMODE_RECOVER_PARTITION;
    if (mode == Mode::FULL_SCAN) options.submode = SUBMODE_FULL_SCAN;
    if (mode == Mode::UNFORMAT) {
        options.format.fsType = FS_EXFAT;
        return RunHeadlessUnformat(LoadImageCatalog({image}), out, options, ui, rows, &error);
    }
    return RunHeadlessDriveScan(LoadImageCatalog({image}), out, options, ui, rows, &error);
}

// The folder that stands for the volume's root: the one named ROOT, at whatever depth the mode puts it.
std::string RootFolder(const std::string& out) {
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_directory() && e.path().filename() == "ROOT") return e.path().string();
    return {};
}

TEST(HeadlessExfatCases, FoldersKeepTheirOwnClustersAndEachFileIsWrittenOnce) {
    const std::vector<Mode> everyMode = {Mode::UNDELETE, Mode::BY_TYPE, Mode::UNFORMAT, Mode::PARTITION,
                                         Mode::FULL_SCAN};
    const std::vector<ExfatCase> cases = ExfatCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const ExfatCase& c = cases[i];
        SCOPED_TRACE(c.why);
        const std::string image = PatchedFixture("exfat.img", c.pokes, c.resum);
        ASSERT_FALSE(image.empty());
        // The sweeps cost most: every mode runs over the last case, which reaches one folder 30 ways.
        const std::vector<Mode> modes =
            i + 1 == cases.size() ? everyMode : std::vector<Mode>{Mode::UNDELETE, Mode::UNFORMAT, Mode::PARTITION};
        for (Mode mode : modes) {
            SCOPED_TRACE(Name(mode));
            const std::string out = MakeTempDir();
            std::vector<HeadlessRow> rows;
            ASSERT_TRUE(RunMode(mode, image, out, &rows));
            ASSERT_EQ(rows.size(), 1u);
            const HeadlessRow& row = rows[0];
            EXPECT_EQ(row.found, uint64_t(row.recovered) + row.failed);
            // Only the files whose clusters belong to other files now fail: the fillers deleted before the
            // fragmented file was written into them, and the renamed file's old name (its clusters are the new
            // name's). A mode that lists none of them recovers all.
            EXPECT_LE(row.failed, 6u);
            EXPECT_EQ(OverwrittenRows(row), row.failed);
            EXPECT_EQ(row.problemRows.size(), row.failed);
            EXPECT_EQ(HeadlessExitStatus(rows), row.failed ? EXIT_SOME_FAILED : EXIT_ALL_RECOVERED);
            if (c.found) {
                EXPECT_EQ(row.found, c.found);
            }
            size_t written = 0;
            std::map<std::string, size_t> byHash;
            for (const auto& e : fs::recursive_directory_iterator(out))
                if (e.is_regular_file() && e.path().extension() != ".overwritten") {
                    ++written;
                    ++byHash[Sha256OfFile(e.path())];
                }
            EXPECT_EQ(written, row.recovered) << "a file was written more than once";

            // Live files at their own paths, deleted ones anywhere (an orphan's folder is "DIR n").
            const std::string root = RootFolder(out);
            ASSERT_FALSE(root.empty());
            std::vector<std::string> missing;
            for (const ManifestEntry& e : LoadManifest("exfat.manifest")) {
                if (e.size == 0 || (e.deleted && !e.intact)) continue;
                bool lost = false;
                for (const std::string& prefix : c.lost) lost |= e.path.rfind(prefix, 0) == 0;
                if (lost) continue;
                if (e.deleted ? !byHash.count(e.sha256) : Sha256OfFile(root + "/" + e.path) != e.sha256)
                    missing.push_back(e.path);
            }
            EXPECT_TRUE(missing.empty()) << missing.size()
                                         << " files not back, the first: " << (missing.empty() ? "" : missing.front());
            fs::remove_all(out);
        }
        fs::remove_all(fs::path(image).parent_path());
    }
}

}  // namespace
