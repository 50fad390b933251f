// NTFS data as Windows disks hold it, end to end through the headless driver in every mode that reads NTFS files:
// compressed files (LZNT1 units, sparse units, units stored raw, a last unit cut by the size, live and deleted),
// and files whose runs continue in extension records reached through an attribute list. Every file of the
// manifest comes back byte-identical; none fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/core/headless.h"
#include "engine/records.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

enum class Mode { UNDELETE, RECOVER_PARTITION, FULL_SCAN, UNFORMAT };

bool RunMode(HeadlessRun& run, const std::string& image, Mode mode) {
    const DeviceCatalog catalog = LoadImageCatalog({FixturePath(image)});
    switch (mode) {
        case Mode::UNDELETE:
            return run.DriveScan(catalog, {.submode = uint8_t(SUBMODE_UNDELETE)});
        case Mode::RECOVER_PARTITION:
            return run.DriveScan(catalog, {.submode = uint8_t(SUBMODE_RECOVER_PARTITION)});
        case Mode::FULL_SCAN:
            return run.DriveScan(catalog, {.submode = uint8_t(SUBMODE_FULL_SCAN)});
        case Mode::UNFORMAT:
            return run.Unformat(catalog);
    }
    return false;
}

// Every manifest file found under its own file name anywhere in the output, each copy with the manifest's hash;
// the problem rows that name a manifest file.
void ExpectManifestBack(const HeadlessRun& run, const std::string& manifest, const std::string& except = "") {
    std::map<std::string, std::vector<fs::path>> byName;
    for (const auto& e : fs::recursive_directory_iterator(run.out))
        if (e.is_regular_file()) byName[e.path().filename().string()].push_back(e.path());
    for (const ManifestEntry& e : LoadManifest(manifest)) {
        if (e.path == except) continue;
        const std::string name = fs::path(e.path).filename().string();
        SCOPED_TRACE(e.path);
        ASSERT_FALSE(byName[name].empty()) << "not recovered";
        for (const fs::path& p : byName[name]) EXPECT_EQ(Sha256OfFile(p.string()), e.sha256) << p;
        EXPECT_TRUE(byName[name + ".incomplete"].empty());
        for (const HeadlessRow& row : run.rows)
            for (const std::string& line : row.problemRows)
                EXPECT_EQ(line.find("/" + name + " "), std::string::npos) << line;
    }
}

}  // namespace

TEST(HeadlessNtfsData, CompressedFilesComeBackWholeInEveryMode) {
    for (const Mode mode : {Mode::UNDELETE, Mode::FULL_SCAN, Mode::UNFORMAT}) {
        SCOPED_TRACE(int(mode));
        HeadlessRun run;
        ASSERT_TRUE(RunMode(run, "ntfs_compressed.img", mode)) << run.error;
        ExpectManifestBack(run, "ntfs_compressed.manifest");
        fs::remove_all(run.out);
    }
}

// A compression unit whose clusters no longer hold LZNT1 (here: its first chunk header zeroed, as when the
// cluster was reused) fails its file with the cause, in every mode; the units before it are kept as
// ".incomplete", and nothing is written under the file's name. The other files are untouched.
TEST(HeadlessNtfsData, ACompressionUnitThatDoesNotDecompressFailsItsFileAndKeepsWhatCameBefore) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/damaged.img";
    fs::copy_file(FixturePath("ntfs_compressed.img"), image);
    {
        // Packed/report.txt (record 66): istat lists its second unit's compressed data at clusters 366 to 370.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(366 * 4096);
        f.write("\0\0", 2);
    }
    for (const Mode mode : {Mode::UNDELETE, Mode::FULL_SCAN, Mode::UNFORMAT}) {
        SCOPED_TRACE(int(mode));
        HeadlessRun run;
        const DeviceCatalog catalog = LoadImageCatalog({image});
        ASSERT_TRUE(mode == Mode::UNFORMAT
                        ? run.Unformat(catalog)
                        : run.DriveScan(catalog, {.submode = uint8_t(mode == Mode::UNDELETE ? SUBMODE_UNDELETE
                                                                                            : SUBMODE_FULL_SCAN)}))
            << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        EXPECT_EQ(run.rows[0].failed, 1u);
        ASSERT_EQ(run.rows[0].problemRows.size(), 1u);
        EXPECT_NE(run.rows[0].problemRows[0].find(
                      "/Packed/report.txt Error (compression unit 1 does not decompress: its clusters are damaged or "
                      "hold other data now)"),
                  std::string::npos)
            << run.rows[0].problemRows[0];
        fs::path kept, plain;
        for (const auto& e : fs::recursive_directory_iterator(run.out)) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(name, "report.txt");
            if (name == "report.txt.incomplete") kept = e.path();
            if (name == "report_plain.txt") plain = e.path();
        }
        ASSERT_FALSE(kept.empty());
        ASSERT_FALSE(plain.empty());
        // The first unit, whole and right.
        ASSERT_EQ(fs::file_size(kept), 65536u);
        std::ifstream a(kept, std::ios::binary), b(plain, std::ios::binary);
        std::string x(65536, '\0'), y(65536, '\0');
        a.read(x.data(), 65536);
        b.read(y.data(), 65536);
        EXPECT_TRUE(x == y);
        ExpectManifestBack(run, "ntfs_compressed.manifest", "Packed/report.txt");
        fs::remove_all(run.out);
    }
    fs::remove_all(dir);
}

// ntfs_attrlist.img: big_live.bin and the deleted big_gone.bin were written into one-cluster holes, so their runs
// fill their base records and go on in extension records their attribute lists name. ntfs-3g took the deleted
// file's name out of its extension record and the last entry out of its list, but the extension records still
// name its base record: it is listed without a name (its record's number) in a folder of lost files, not dropped,
// and its runs are joined whole.
TEST(HeadlessNtfsData, FilesWhoseRunsContinueInExtensionRecordsAreReadWhole) {
    std::map<std::string, std::string> hashOf;
    for (const ManifestEntry& e : LoadManifest("ntfs_attrlist.manifest")) hashOf[e.path] = e.sha256;
    for (const Mode mode : {Mode::UNDELETE, Mode::UNFORMAT, Mode::FULL_SCAN}) {
        SCOPED_TRACE(int(mode));
        HeadlessRun run;
        ASSERT_TRUE(RunMode(run, "ntfs_attrlist.img", mode)) << run.error;
        std::map<std::string, std::vector<fs::path>> byName;
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file()) byName[e.path().filename().string()].push_back(e.path());
        ASSERT_EQ(byName["big_live.bin"].size(), 1u);
        EXPECT_EQ(Sha256OfFile(byName["big_live.bin"][0].string()), hashOf["big_live.bin"]);
        ASSERT_EQ(byName["ScanFile2731"].size(), 1u);
        EXPECT_EQ(byName["ScanFile2731"][0].parent_path().filename(), "Lost Files Scanned by Kavro recovery");
        EXPECT_EQ(Sha256OfFile(byName["ScanFile2731"][0].string()), hashOf["big_gone.bin"]);
        for (const HeadlessRow& row : run.rows)
            for (const std::string& line : row.problemRows) EXPECT_EQ(line.find("/big_"), std::string::npos) << line;
        fs::remove_all(run.out);
    }
}

// ntfs_mftlist.img: the $MFT itself grew into one-cluster holes until its runs went on in an extension record that
// its attribute list names (and its name with them). The MFT is walked whole: the last files made, whose records lie
// in that later piece, come back, live and deleted.
TEST(HeadlessNtfsData, AnMftWhoseRunsContinueInAnExtensionRecordIsWalkedWhole) {
    for (const Mode mode : {Mode::UNDELETE, Mode::UNFORMAT, Mode::RECOVER_PARTITION, Mode::FULL_SCAN}) {
        SCOPED_TRACE(int(mode));
        HeadlessRun run;
        ASSERT_TRUE(RunMode(run, "ntfs_mftlist.img", mode)) << run.error;
        ExpectManifestBack(run, "ntfs_mftlist.manifest");
        fs::remove_all(run.out);
    }
}

// The deleted file's extension record 66 taken by another file (its base reference now names record 70): the file
// fails with that cause, and nothing is written under its name.
TEST(HeadlessNtfsData, AFileWhoseExtensionRecordWasReusedFailsWithThatCause) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/reused.img";
    fs::copy_file(FixturePath("ntfs_attrlist.img"), image);
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        char boot[512];
        f.read(boot, 512);
        uint64_t mftCluster = 0;
        for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | uint8_t(boot[0x30 + i]);
        f.seekp(std::streamoff(mftCluster * 4096 + 66 * 1024 + 0x20));
        const char reference[8] = {70, 0, 0, 0, 0, 0, 2, 0};
        f.write(reference, 8);
    }
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}), {.submode = uint8_t(SUBMODE_UNDELETE)})) << run.error;
    ASSERT_EQ(run.rows.size(), 1u);
    size_t found = 0;
    for (const std::string& line : run.rows[0].problemRows)
        found += line.find("/ScanFile2731 Error (its data continued in MFT record 66, which now holds another file)") !=
                 std::string::npos;
    EXPECT_EQ(found, 1u);
    for (const auto& e : fs::recursive_directory_iterator(run.out)) EXPECT_NE(e.path().filename(), "ScanFile2731");
    fs::remove_all(run.out);
    fs::remove_all(dir);
}

namespace {

// Sets flag on the first unnamed $DATA of MFT record n of an image of ntfs_compressed.img's layout (4 KiB
// clusters, 1 KiB records), its update sequence undone and done again, as Windows leaves an encrypted file's
// record.
void SetDataFlag(const std::string& image, uint64_t n, uint16_t flag) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    char boot[512];
    f.read(boot, 512);
    uint64_t mftCluster = 0;
    for (int i = 7; i >= 0; --i) mftCluster = mftCluster << 8 | uint8_t(boot[0x30 + i]);
    const std::streamoff at = std::streamoff(mftCluster * 4096 + n * 1024);
    std::vector<uint8_t> r(1024);
    f.seekg(at);
    f.read(reinterpret_cast<char*>(r.data()), 1024);
    const auto le16 = [&](size_t o) { return uint16_t(r[o] | r[o + 1] << 8); };
    const auto le32 = [&](size_t o) { return uint32_t(le16(o) | uint32_t(le16(o + 2)) << 16); };
    const size_t usa = le16(0x04);
    for (size_t s = 1; s * 512 <= 1024; ++s) std::copy_n(&r[usa + 2 * s], 2, &r[s * 512 - 2]);  // undone
    for (size_t a = le16(0x14); a + 16 <= 1024 && le32(a) != 0xFFFFFFFF; a += le32(a + 4)) {
        if (le32(a) == 0x80 && r[a + 9] == 0) {
            r[a + 0x0C] |= uint8_t(flag);
            r[a + 0x0D] |= uint8_t(flag >> 8);
            break;
        }
        if (le32(a + 4) == 0) break;
    }
    for (size_t s = 1; s * 512 <= 1024; ++s) {  // done again
        std::copy_n(&r[s * 512 - 2], 2, &r[usa + 2 * s]);
        std::copy_n(&r[usa], 2, &r[s * 512 - 2]);
    }
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(r.data()), 1024);
}

}  // namespace

// An encrypted (EFS) file's clusters hold cipher text whose key is not on the volume: the file fails with that
// cause in every mode, resident or not, and nothing is written under its name. Neither mkntfs nor ntfs-3g makes
// one, so the attribute flag is set on records of a copy: Plain/random_plain.bin (record 79, non-resident) and
// Packed/tiny.txt (record 68, resident).
TEST(HeadlessNtfsData, AnEncryptedFileFailsWithItsCause) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/efs.img";
    fs::copy_file(FixturePath("ntfs_compressed.img"), image);
    SetDataFlag(image, 79, 0x4000);
    SetDataFlag(image, 68, 0x4000);
    for (const Mode mode : {Mode::UNDELETE, Mode::FULL_SCAN, Mode::UNFORMAT}) {
        SCOPED_TRACE(int(mode));
        HeadlessRun run;
        const DeviceCatalog catalog = LoadImageCatalog({image});
        ASSERT_TRUE(mode == Mode::UNFORMAT
                        ? run.Unformat(catalog)
                        : run.DriveScan(catalog, {.submode = uint8_t(mode == Mode::UNDELETE ? SUBMODE_UNDELETE
                                                                                            : SUBMODE_FULL_SCAN)}))
            << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        EXPECT_EQ(run.rows[0].failed, 2u);
        for (const char* name : {"/Plain/random_plain.bin", "/Packed/tiny.txt"}) {
            size_t found = 0;
            for (const std::string& line : run.rows[0].problemRows)
                found += line.find(std::string(name) +
                                   " Error (the file is encrypted (EFS): its key is not on the "
                                   "volume)") != std::string::npos;
            EXPECT_EQ(found, 1u) << name;
        }
        for (const auto& e : fs::recursive_directory_iterator(run.out)) {
            EXPECT_NE(e.path().filename(), "random_plain.bin");
            EXPECT_NE(e.path().filename(), "tiny.txt");
        }
        fs::remove_all(run.out);
    }
    fs::remove_all(dir);
}
