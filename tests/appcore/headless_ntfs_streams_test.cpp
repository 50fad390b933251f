// Named NTFS streams end to end through the headless driver: each file's named $DATA stream comes back as a file of
// its own beside it, "file:stream", byte-identical, live and deleted alike, in Undelete, Unformat and Full Scan (which
// reads the records it found on the disk again for their streams).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/core/headless.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

TEST(HeadlessNtfsStreams, EachNamedStreamComesBackBesideItsFile) {
    struct Case {
        const char* what;
        uint8_t submode;  // SUBMODE_NONE: Unformat
    };
    for (const Case& c : {Case{"undelete", uint8_t(SUBMODE_UNDELETE)}, Case{"unformat", SUBMODE_NONE},
                          Case{"full scan", uint8_t(SUBMODE_FULL_SCAN)}}) {
        SCOPED_TRACE(c.what);
        HeadlessRun run;
        const DeviceCatalog catalog = LoadImageCatalog({FixturePath("ntfs_streams.img")});
        ASSERT_TRUE(c.submode == SUBMODE_NONE ? run.Unformat(catalog) : run.DriveScan(catalog, {.submode = c.submode}))
            << run.error;
        std::map<std::string, fs::path> docs;  // by name, the files written into Docs
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file() && e.path().parent_path().filename() == "Docs")
                docs[e.path().filename().string()] = e.path();
        size_t streams = 0;
        for (const ManifestEntry& e : LoadManifest("ntfs_streams.manifest")) {
            SCOPED_TRACE(e.path);
            const std::string name = fs::path(e.path).filename().string();
            streams += name.find(':') != std::string::npos;
            ASSERT_TRUE(docs.count(name)) << "not recovered";
            EXPECT_EQ(Sha256OfFile(docs[name].string()), e.sha256);
        }
        EXPECT_EQ(streams, 6u);
        EXPECT_EQ(docs.size(), 12u);
        for (const HeadlessRow& row : run.rows) EXPECT_EQ(row.failed, 0u) << row.label;
        fs::remove_all(run.out);
    }
}
