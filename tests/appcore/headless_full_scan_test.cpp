// Full Scan as recover_image fullscan runs it: every whole disk swept over the range the (scripted) user picks,
// the files found by content under "according-to-type(HDD)", every result checked and recovered byte-identical:
// deleted pictures and Office 97-2003 documents (LibreOffice's layout) included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/core/headless.h"
#include "app/core/scripted_ui_port.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::vector<std::string>> ManifestLines(const std::string& manifest) {
    std::vector<std::vector<std::string>> out;
    const std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath(manifest));
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(text, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        out.push_back(std::move(f));
    }
    return out;
}

// The files a Full Scan must recover byte-identical, as (name, SHA-256) pairs to match the recovered files by:
// carving.manifest names each by its start sector; a disk's own manifest lists its deleted files, matched by
// their extension (the pass names files by the type it recognised).
std::multimap<std::string, std::string> Expected(const std::string& image, bool bySector) {
    std::multimap<std::string, std::string> out;
    if (bySector) {
        for (const auto& f : ManifestLines("carving.manifest"))
            if (f.size() == 7 && f[0] == image) out.emplace(f[5], f[4]);
    } else {
        for (const auto& f : ManifestLines(image.substr(0, image.rfind('.')) + ".manifest"))
            if (f.size() == 5 && f[1] == "deleted" && f[4] == "intact")
                out.emplace(f[0].substr(f[0].rfind('.') + 1), f[3]);
    }
    return out;
}

struct FullScanCase {
    const char* image;
    bool bySector;       // matched by start sector (carving.manifest), else by extension (the disk's manifest)
    size_t atLeast;      // exact copies wanted; 0: every expected file
    const char* folder;  // a group folder that must be there
};

TEST(HeadlessFullScan, RecoversWhatTheSweepFindsByTypeByteIdentical) {
    const FullScanCase cases[] = {
        {"carve_ntfs.img", true, 25, "Photos,pictures,images jpg"},
        {"carve_fat32.img", true, 25, "Photos,pictures,images jpg"},
        // Deleted pictures and LibreOffice's doc, xls and ppt on NTFS and FAT32 (-s 2) partitions of one disk.
        {"fullscan_disk.img", false, 0, "Office97-2003 doc"},
    };
    for (const FullScanCase& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string out = MakeTempDir();
        ScriptedUiPort ui;
        std::vector<HeadlessRow> rows;
        std::string error;
        HeadlessOptions options;
        options.submode = SUBMODE_FULL_SCAN;
        ASSERT_TRUE(RunHeadlessDriveScan(LoadImageCatalog({FixturePath(c.image)}), out, options, ui, &rows, &error))
            << error;
        ASSERT_EQ(rows.size(), 1u);  // the whole disk only
        EXPECT_EQ(rows[0].failed, 0u);
        EXPECT_EQ(rows[0].recovered, rows[0].found);
        EXPECT_EQ(ui.Count("range "), 1u);    // the range was asked through the port
        EXPECT_EQ(ui.Count("message "), 0u);  // a complete sweep says nothing
        const fs::path node = fs::path(out) / rows[0].label / "according-to-type(HDD)";
        ASSERT_TRUE(fs::exists(node));
        std::multimap<std::string, std::string> expected = Expected(c.image, c.bySector);
        ASSERT_FALSE(expected.empty());
        const size_t wanted = c.atLeast ? c.atLeast : expected.size();
        size_t exact = 0;
        for (const auto& e : fs::recursive_directory_iterator(node)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            const std::string key = c.bySector ? name.substr(0, name.find('.')) : name.substr(name.rfind('.') + 1);
            const std::string hash = Sha256OfFile(e.path());
            auto [from, to] = expected.equal_range(key);
            auto it = std::find_if(from, to, [&hash](const auto& kv) { return kv.second == hash; });
            if (it == to) continue;
            expected.erase(it);
            ++exact;
        }
        EXPECT_GE(exact, wanted);
        if (!c.atLeast) {
            for (const auto& [key, hash] : expected) ADD_FAILURE() << "no exact ." << key << " for " << hash;
        }
        EXPECT_TRUE(fs::exists(node / c.folder));
        fs::remove_all(out);
    }
}

}  // namespace
