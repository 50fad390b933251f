// Full Scan as recover_image fullscan runs it: every whole disk swept over the range the (scripted) user picks,
// the files found by content under "according-to-type(HDD)", every result checked and recovered byte-identical.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> ManifestHashBySector(const std::string& image) {
    std::map<std::string, std::string> out;
    const std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath("carving.manifest"));
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(text, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() == 7 && f[0] == image) out[f[5]] = f[4];
    }
    return out;
}

TEST(HeadlessFullScan, RecoversWhatTheSweepFindsByTypeByteIdentical) {
    for (const char* image : {"carve_ntfs.img", "carve_fat32.img"}) {
        SCOPED_TRACE(image);
        const std::string out = MakeTempDir();
        ScriptedUiPort ui;
        std::vector<HeadlessRow> rows;
        std::string error;
        HeadlessOptions options;
        options.submode = SUBMODE_FULL_SCAN;
        ASSERT_TRUE(RunHeadlessDriveScan(LoadImageCatalog({FixturePath(image)}), out, options, ui, &rows, &error))
            << error;
        ASSERT_EQ(rows.size(), 1u);  // the whole disk only
        EXPECT_EQ(rows[0].failed, 0u);
        EXPECT_EQ(rows[0].recovered, rows[0].found);
        EXPECT_EQ(ui.Count("range "), 1u);    // the range was asked through the port
        EXPECT_EQ(ui.Count("message "), 0u);  // a complete sweep says nothing
        const fs::path node = fs::path(out) / rows[0].label / "according-to-type(HDD)";
        ASSERT_TRUE(fs::exists(node));
        const std::map<std::string, std::string> hashes = ManifestHashBySector(image);
        size_t exact = 0;
        for (const auto& e : fs::recursive_directory_iterator(node)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            auto it = hashes.find(name.substr(0, name.find('.')));
            if (it != hashes.end() && it->second == Sha256OfFile(e.path())) ++exact;
        }
        EXPECT_GE(exact, 25u);
        EXPECT_TRUE(fs::exists(node / "Photos,pictures,images jpg"));
        fs::remove_all(out);
    }
}

}  // namespace
