// Deleted FAT32 files on volumes of more than 65,536 clusters, through every mode that reads the volume's folders
// (Undelete, Unformat with the old file system FAT32, Recover Partition, Full Scan), as recover_image runs them. A
// deleted file's first cluster lost its high word, so it may lie at several candidate clusters: the folder holds
// exactly the files the run counts (the recovered ones, the failed ones' kept remains and the further candidates),
// no file written is all zeros, and a folder deleted from the root keeps its name. Names longer than 255 bytes
// keep their extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/core/headless.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"
#include "tests/support/manifest_check.h"

namespace fs = std::filesystem;

namespace {

struct ModeCase {
    const char* name;
    bool unformat;
    uint8_t submode;
};

const ModeCase MODES[] = {
    {"undelete", false, SUBMODE_UNDELETE},
    {"unformat --fs fat32", true, 0},
    {"partition", false, SUBMODE_RECOVER_PARTITION},
    {"fullscan", false, SUBMODE_FULL_SCAN},
};

struct ImageCase {
    const char* image;
    const char* manifest;
    uint32_t candidates;          // further candidate files the run writes
    const char* underRoot;        // a file of a folder deleted from the root, where it must come back
    const char* zerosOriginal;    // the one file allowed to come back as zeros: its original was all zeros
    const char* candidateFile;    // a candidate written: from a free cluster that holds the text of...
    const char* candidateSource;  // ...this deleted file
};

const ImageCase IMAGES[] = {
    {"fat32_cand.img", "fat32_cand.manifest", 1, "Gone/Sub/Deep page.htm", nullptr, "Candidate(1)Meeting notes.txt",
     "Later text.txt"},
    // Filler/ballast.bin was written as zeros; the rest of the deleted text files' candidates are its clusters.
    {"fat32.img", "fat32.manifest", 0, "LastParent/LastChild/child_one.txt", "#allast.bin", nullptr, nullptr},
};

bool AllZeros(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(HeadlessCandidates, TheFolderHoldsWhatTheRunCountsAndNoFileOfZeros) {
    for (const ImageCase& c : IMAGES) {
        std::map<std::string, ManifestEntry> manifest;
        for (const ManifestEntry& e : LoadManifest(c.manifest)) manifest.emplace(e.path, e);
        for (const ModeCase& m : MODES) {
            SCOPED_TRACE(std::string(c.image) + " " + m.name);
            HeadlessRun run;
            HeadlessOptions options;
            options.submode = m.submode;
            options.format.fsType = m.unformat ? FS_FAT32 : 0;
            const DeviceCatalog catalog = LoadImageCatalog({FixturePath(c.image)});
            ASSERT_TRUE(m.unformat ? run.Unformat(catalog, options) : run.DriveScan(catalog, options)) << run.error;
            ASSERT_EQ(run.rows.size(), 1u);
            const HeadlessRow& row = run.rows[0];
            EXPECT_EQ(row.candidates, c.candidates);
            size_t kept = 0;
            for (const std::string& problem : row.problemRows) kept += problem.find(" kept as ") != std::string::npos;

            std::vector<fs::path> files;
            std::map<std::string, std::string> byHash;
            size_t candidateFiles = 0;
            for (const auto& e : fs::recursive_directory_iterator(run.out)) {
                if (!e.is_regular_file()) continue;
                files.push_back(e.path());
                const std::string name = e.path().filename().string();
                candidateFiles += name.rfind("Candidate(", 0) == 0;
                const std::vector<uint8_t> bytes = ReadWholeFile(e.path());
                EXPECT_TRUE(!AllZeros(bytes) || (c.zerosOriginal && name.rfind(c.zerosOriginal, 0) == 0))
                    << e.path() << " holds nothing but zeros";
                byHash.emplace(Sha256OfFile(e.path()), e.path().string());
            }
            EXPECT_EQ(files.size(), size_t(row.recovered) + kept + row.candidates);
            EXPECT_EQ(candidateFiles, row.candidates);
            EXPECT_EQ(CheckRecovered(c.manifest, byHash).missing, std::vector<std::string>());

            // The deleted root folder's files come back under its own name, not in "LOST FILES/DIR n".
            const std::string underRoot = "/ROOT/" + std::string(c.underRoot);
            bool named = false;
            for (const fs::path& p : files) {
                const std::string s = p.string();
                EXPECT_EQ(s.find("/LOST FILES/"), std::string::npos) << s;
                if (s.size() >= underRoot.size() &&
                    s.compare(s.size() - underRoot.size(), underRoot.size(), underRoot) == 0) {
                    named = true;
                    EXPECT_EQ(Sha256OfFile(p), manifest.at(c.underRoot).sha256);
                }
            }
            EXPECT_TRUE(named) << c.underRoot;

            if (c.candidateFile) {
                // The candidate holds the other deleted file's text from its start.
                const auto it = std::find_if(files.begin(), files.end(),
                                             [&](const fs::path& p) { return p.filename() == c.candidateFile; });
                ASSERT_NE(it, files.end());
                const ManifestEntry& source = manifest.at(c.candidateSource);
                const std::vector<uint8_t> bytes = ReadWholeFile(*it);
                ASSERT_GE(bytes.size(), source.size);
                EXPECT_EQ(Sha256Hex(bytes.data(), source.size), source.sha256);
            }
        }
    }
}

// Names of 362 bytes of UTF-8 (124 UTF-16 units on FAT32) that differ only in their last character before the
// extension come back under two names that Linux can hold, each with its extension and its own bytes.
TEST(HeadlessCandidates, NamesLongerThan255BytesKeepTheirExtensionAndStayApart) {
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({FixturePath("fat32_cand.img")}))) << run.error;
    std::map<std::string, std::string> hashToName;
    const fs::path folder = fs::path(run.out) / "C:(FAT32)" / "FAT32" / "ROOT" / "Long Names";
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
        EXPECT_EQ(name.find('('), std::string::npos) << "no rename was needed: " << name;
        hashToName.emplace(Sha256OfFile(e.path()), name);
    }
    std::set<std::string> wanted;
    for (const ManifestEntry& e : LoadManifest("fat32_cand.manifest"))
        if (e.path.rfind("Long Names/", 0) == 0) wanted.insert(e.sha256);
    ASSERT_EQ(wanted.size(), 2u);
    ASSERT_EQ(hashToName.size(), 2u);
    for (const std::string& sha : wanted) EXPECT_EQ(hashToName.count(sha), 1u);
}

}  // namespace
