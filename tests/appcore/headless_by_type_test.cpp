// Undelete Quick with "Scan free space by file types", as recover_image undelete --by-type runs it: a second node
// "RAW" whose "RAW FILES" folder holds the files found by content, recovered beside the named tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/core/headless.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

TEST(HeadlessByType, AddsTheRawFilesTreeAndRecoversIt) {
    struct Case {
        const char* image;
        const char* row;
    };
    for (const Case& c : {Case{"carve_fat32.img", "C:(FAT32)"}, Case{"carve_exfat.img", "C:(ExFat)"}}) {
        SCOPED_TRACE(c.image);
        const std::string image = FixturePath(c.image);
        for (bool byType : {false, true}) {
            HeadlessRun run;
            ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.byType = byType})) << run.error;
            ASSERT_EQ(run.rows.size(), 1u);
            EXPECT_EQ(run.rows[0].label, c.row);
            EXPECT_EQ(run.rows[0].failed, 0u);
            const fs::path raw = fs::path(run.out) / c.row / "RAW" / "RAW FILES";
            EXPECT_EQ(fs::exists(raw), byType);
            if (!byType) {
                fs::remove_all(run.out);
                continue;
            }
            // Every recovered found file matches a deleted file of the manifest that starts at its sector.
            std::map<std::string, std::string> hashBySector;
            for (const std::string& line : [&] {
                     std::vector<std::string> lines;
                     const std::vector<uint8_t> text = ReadWholeFile(FixtureSourcePath("carving.manifest"));
                     std::string s(text.begin(), text.end());
                     for (size_t at = 0, end; at < s.size(); at = end + 1) {
                         end = s.find('\n', at);
                         if (end == std::string::npos) end = s.size();
                         lines.push_back(s.substr(at, end - at));
                     }
                     return lines;
                 }()) {
                std::vector<std::string> f;
                size_t p = 0;
                for (size_t q; (q = line.find('\t', p)) != std::string::npos; p = q + 1)
                    f.push_back(line.substr(p, q - p));
                f.push_back(line.substr(p));
                if (f.size() == 7 && f[0] == c.image) hashBySector[f[5]] = f[4];
            }
            size_t files = 0, exact = 0;
            for (const auto& e : fs::recursive_directory_iterator(raw)) {
                if (!e.is_regular_file()) continue;
                ++files;
                const std::string name = e.path().filename().string();
                auto it = hashBySector.find(name.substr(0, name.find('.')));
                if (it != hashBySector.end() && it->second == Sha256OfFile(e.path())) ++exact;
            }
            EXPECT_GE(exact, 30u);
            EXPECT_GE(files, exact);
            EXPECT_TRUE(fs::exists(raw / "Photos,pictures,images jpg"));
            fs::remove_all(run.out);
        }
    }
}

TEST(HeadlessByType, APassThatCouldNotSearchAsItShouldSaysWhyAndFails) {
    struct Case {
        const char* name;
        std::string image;
        uint64_t unreadableFrom, unreadableSectors;  // in the image's 512-byte sectors
        const char* line;
    };
    const Case cases[] = {
        {"both FATs damaged", CopyFixtureLosingMap("carve_fat32.img"), 0, 0,
         "Incomplete: the volume's allocation map (both copies of its FAT) could not be read, so every cluster was "
         "searched, in use or free."},
        // carving.manifest: garbage.bin, deleted, starts at sector 1170.
        {"unreadable free space", FixturePath("carve_fat32.img"), 1170, 8,
         "Incomplete: 8 unreadable sectors were skipped (the first at sector 1170)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.image.empty());
        DeviceCatalog catalog = LoadImageCatalog({c.image});
        ASSERT_EQ(catalog.disks.size(), 1u);
        if (c.unreadableSectors)
            catalog.disks[0].device->InjectReadError(c.unreadableFrom * 512, c.unreadableSectors * 512);
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(catalog, {.byType = true})) << run.error;
        ASSERT_NO_FATAL_FAILURE(run.ExpectOneIncompleteRow(c.line));
        EXPECT_GT(run.rows[0].found, 30u);
        fs::remove_all(run.out);
    }
}

}  // namespace
