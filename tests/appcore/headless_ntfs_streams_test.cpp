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

// ntfs_liststream.img: big.bin's runs fill its base record, so ntfs-3g put its two named streams (one of 60
// clusters, one resident) into an extension record its attribute list names. Both come back beside it.
TEST(HeadlessNtfsStreams, AStreamInAnExtensionRecordComesBackBesideItsFile) {
    for (const uint8_t submode : {uint8_t(SUBMODE_UNDELETE), uint8_t(SUBMODE_NONE), uint8_t(SUBMODE_FULL_SCAN)}) {
        SCOPED_TRACE(int(submode));
        HeadlessRun run;
        const DeviceCatalog catalog = LoadImageCatalog({FixturePath("ntfs_liststream.img")});
        ASSERT_TRUE(submode == SUBMODE_NONE ? run.Unformat(catalog) : run.DriveScan(catalog, {.submode = submode}))
            << run.error;
        std::map<std::string, std::vector<fs::path>> byName;
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file()) byName[e.path().filename().string()].push_back(e.path());
        for (const ManifestEntry& e : LoadManifest("ntfs_liststream.manifest")) {
            SCOPED_TRACE(e.path);
            ASSERT_EQ(byName[e.path].size(), 1u) << "not recovered";
            EXPECT_EQ(Sha256OfFile(byName[e.path][0].string()), e.sha256);
        }
        // The deleted fillers' clusters went to big.bin: they fail; nothing of big.bin does.
        for (const HeadlessRow& row : run.rows)
            for (const std::string& line : row.problemRows) EXPECT_EQ(line.find("/big.bin"), std::string::npos) << line;
        fs::remove_all(run.out);
    }
}
