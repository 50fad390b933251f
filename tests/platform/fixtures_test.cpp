// The committed fixture images and their manifests agree with what their scripts made: every manifest line is
// well formed, every image unpacks to its size, and the disks' partition lines point at the volumes they copy.
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Image sizes in FIXTURES are in whole MiB (1 << 20 = 1048576 bytes), except the disks, which are
// given as 512-byte sector counts.
constexpr uint64_t MIB = uint64_t(1) << 20;
// ManifestLinesAreWellFormed requires a row's hash to equal this string exactly when its size
// column is "0".
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// files and deleted count only data rows, not '#' lines; the disk and pattern images list no
// files, so both are 0 for them.
struct Fixture {
    const char* name;  // NAME.img and NAME.manifest
    uint64_t imageBytes;
    size_t files;    // manifest rows, live and deleted
    size_t deleted;  // of which deleted
};

// Every loop over this table checks all eleven images, e.g. mbr_disk must be 235520 * 512 =
// 120586240 bytes.
const Fixture FIXTURES[] = {
    {"ntfs", 40 * MIB, 1544, 18},        {"ntfs_64k", 32 * MIB, 10, 0},   {"fat32", 40 * MIB, 93, 15},
    {"fat32_4k", 260 * MIB, 20, 8},      {"exfat", 32 * MIB, 344, 12},    {"mbr_disk", 235520 * 512ull, 0, 0},
    {"ebr_disk", 16 * MIB, 0, 0},        {"pattern", 2 * MIB, 0, 0},      {"gpt_disk", 235520 * 512ull, 0, 0},
    {"gpt_far", 8474624 * 512ull, 0, 0}, {"fat32_cand", 40 * MIB, 10, 6},
};

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, sep)) out.push_back(part);
    if (!line.empty() && line.back() == sep) out.emplace_back();
    return out;
}

// A manifest that cannot be opened gives no lines, which the ASSERT_FALSE in
// ManifestLinesAreWellFormed then reports.
std::vector<std::string> ManifestLines(const std::string& name) {
    std::ifstream in(FixtureSourcePath(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Uppercase hex digits fail, so the hash column must be exactly 64 lowercase characters.
bool IsLowerHex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The "#partition" lines of a disk manifest: number, start sector, sector count, type, then a note.
struct PartitionLine {
    uint64_t number = 0, start = 0, count = 0;
    std::string type, note;
};

// rfind(prefix, 0) == 0 is a prefix test. A "#partition" line with the wrong field count is
// reported and skipped, so f[1] to f[5] are only read when all six fields exist.
std::vector<PartitionLine> PartitionLines(const std::string& manifest) {
    std::vector<PartitionLine> out;
    for (const std::string& line : ManifestLines(manifest)) {
        if (line.rfind("#partition\t", 0) != 0) continue;
        const std::vector<std::string> f = Split(line, '\t');
        EXPECT_EQ(f.size(), 6u) << line;
        if (f.size() != 6) continue;
        out.push_back({std::stoull(f[1]), std::stoull(f[2]), std::stoull(f[3]), f[4], f[5]});
    }
    return out;
}

// Returns an empty vector on any short read, whether past the end or from a file that did not
// open. Callers assert a size of 512 before comparing contents.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> buf(length);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(length));
    if (size_t(in.gcount()) != length) buf.clear();
    return buf;
}

TEST(Fixtures, ImagesUnpackToTheirSize) {
    for (const Fixture& f : FIXTURES) {
        const std::string image = FixturePath(std::string(f.name) + ".img");
        std::error_code ec;
        // With an error code, file_size returns (uintmax_t)-1 instead of throwing, so a missing
        // image fails here with the reason attached.
        EXPECT_EQ(std::filesystem::file_size(image, ec), f.imageBytes) << image << " " << ec.message();
    }
}

TEST(Fixtures, ManifestLinesAreWellFormed) {
    for (const Fixture& f : FIXTURES) {
        const std::string manifest = std::string(f.name) + ".manifest";
        SCOPED_TRACE(manifest);
        const std::vector<std::string> lines = ManifestLines(manifest);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("# " + std::string(f.name) + ".img:", 0), 0u) << "a header names the image";

        size_t rows = 0, deleted = 0;
        std::set<std::string> paths;
        for (const std::string& line : lines) {
            // Blank and '#' lines (header, partition lines) are neither checked nor counted toward
            // rows.
            if (line.empty() || line[0] == '#') continue;
            SCOPED_TRACE(line);
            const std::vector<std::string> cell = Split(line, '\t');
            // Five columns: path, live/deleted, decimal size, SHA-256, intact/damaged.
            ASSERT_EQ(cell.size(), 5u);
            const std::string& path = cell[0];
            EXPECT_FALSE(path.empty());
            EXPECT_NE(path.front(), '/');
            EXPECT_NE(path.back(), '/');
            EXPECT_EQ(path.find("//"), std::string::npos);
            EXPECT_TRUE(paths.insert(path).second) << "listed twice";
            EXPECT_TRUE(cell[1] == "live" || cell[1] == "deleted");
            ASSERT_FALSE(cell[2].empty());
            EXPECT_EQ(cell[2].find_first_not_of("0123456789"), std::string::npos);
            EXPECT_TRUE(IsLowerHex64(cell[3]));
            // Size and hash must agree both ways: "0" with any other hash fails, and so does a
            // nonzero size with the empty hash.
            EXPECT_EQ(cell[2] == "0", cell[3] == EMPTY_SHA256) << "only an empty file has the empty hash";
            EXPECT_TRUE(cell[4] == "intact" || cell[4] == "damaged");
            if (cell[1] == "live") {
                EXPECT_EQ(cell[4], "intact") << "a live file's data is where it is";
            }
            ++rows;
            // The bool comparison adds 1 for each deleted row.
            deleted += cell[1] == "deleted";
        }
        EXPECT_EQ(rows, f.files);
        EXPECT_EQ(deleted, f.deleted);

        // The shared loader reads the same rows.
        const std::vector<ManifestEntry> loaded = LoadManifest(manifest);
        // Only count and membership are compared; fields other than the path are not checked
        // against the raw rows.
        ASSERT_EQ(loaded.size(), rows);
        for (const ManifestEntry& e : loaded) EXPECT_TRUE(paths.count(e.path)) << e.path;
    }
}

TEST(Fixtures, DeletedIntactFilesExistOnEveryVolumeWithDeletions) {
    // Each of these volumes must hold deleted files of both kinds.
    for (const char* manifest : {"ntfs.manifest", "fat32.manifest", "fat32_4k.manifest", "exfat.manifest"}) {
        size_t intact = 0, damaged = 0;
        for (const ManifestEntry& e : LoadManifest(manifest)) {
            if (!e.deleted) continue;
            (e.intact ? intact : damaged) += 1;
        }
        EXPECT_GT(intact, 0u) << manifest;
        EXPECT_GT(damaged, 0u) << manifest << ": the fragmented file reuses deleted fillers' clusters";
    }
}

TEST(Fixtures, MbrDiskPartitionsHoldTheVolumeImages) {
    const std::vector<PartitionLine> parts = PartitionLines("mbr_disk.manifest");
    ASSERT_EQ(parts.size(), 3u);
    const std::string disk = FixturePath("mbr_disk.img");
    const uint64_t diskBytes = std::filesystem::file_size(disk);
    for (const PartitionLine& p : parts) {
        SCOPED_TRACE(p.note);
        // 2048 sectors * 512 bytes = 1 MiB.
        EXPECT_EQ(p.start % 2048, 0u) << "1 MiB aligned";
        ASSERT_LE((p.start + p.count) * 512, diskBytes);
        // The note starts with the volume's manifest name, e.g. "fat32.manifest…" gives
        // "fat32.img", so each partition is compared with the standalone image it was copied from.
        const std::string volume = FixturePath(p.note.substr(0, p.note.find(".manifest")) + ".img");
        ASSERT_EQ(std::filesystem::file_size(volume), p.count * 512);
        // Samples the first, middle and last sector of the partition rather than reading it whole.
        for (uint64_t sector : {uint64_t(0), p.count / 2, p.count - 1}) {
            const std::vector<uint8_t> inDisk = ReadAt(disk, (p.start + sector) * 512, 512);
            ASSERT_EQ(inDisk.size(), 512u);
            EXPECT_EQ(inDisk, ReadAt(volume, sector * 512, 512)) << "sector " << sector;
        }
        EXPECT_FALSE(LoadManifest(p.note).empty());
    }
    // The table's own bytes say the same: the MBR's four entries at 0x1BE.
    const std::vector<uint8_t> mbr = ReadAt(disk, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    for (size_t i = 0; i < parts.size(); ++i) {
        // Slot i of the table is taken to describe parts[i], so the manifest lists partitions in
        // table order.
        const uint8_t* e = &mbr[0x1BE + 16 * i];
        // The start LBA is little-endian at bytes 8 to 11. Casting e[11] to uint32_t keeps a high
        // bit from shifting into the sign of an int.
        const uint32_t start = e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24;
        EXPECT_EQ(start, parts[i].start);
        // The type column is hex text; stoul with base 16 accepts the "0x" prefix, e.g. "0x07"
        // gives 7.
        EXPECT_EQ(std::stoul(parts[i].type, nullptr, 16), e[4]);
    }
}

TEST(Fixtures, EbrDiskListsThreePrimariesAnExtendedAndTwoLogicals) {
    const std::vector<PartitionLine> parts = PartitionLines("ebr_disk.manifest");
    ASSERT_EQ(parts.size(), 6u);
    const uint64_t diskSectors = std::filesystem::file_size(FixturePath("ebr_disk.img")) / 512;
    size_t logical = 0;
    for (const PartitionLine& p : parts) {
        EXPECT_GT(p.start, 0u);
        EXPECT_LE(p.start + p.count, diskSectors);
        // Counts notes that begin with "logical".
        logical += p.note.rfind("logical", 0) == 0;
    }
    EXPECT_EQ(logical, 2u);
    // The fourth partition line is the extended container.
    EXPECT_EQ(parts[3].type, "0x05");
}

TEST(Fixtures, PatternSectorsCarryTheirNumber) {
    const std::string image = FixturePath("pattern.img");
    // 4095 is the last sector of the 2 MiB image (4096 sectors).
    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(777), uint64_t(4095)}) {
        const std::vector<uint8_t> s = ReadAt(image, n * 512, 512);
        ASSERT_EQ(s.size(), 512u);
        uint64_t stamped = 0;
        // The first 8 bytes hold the sector number little-endian, so they are read from byte 7
        // down to byte 0.
        for (int i = 7; i >= 0; --i) stamped = stamped << 8 | s[i];
        EXPECT_EQ(stamped, n);
        char text[32];
        // "|sector " plus a 10-digit zero-padded number is 18 characters, the span compared at
        // bytes 8 to 25.
        std::snprintf(text, sizeof text, "|sector %010llu", static_cast<unsigned long long>(n));
        EXPECT_EQ(std::string(s.begin() + 8, s.begin() + 8 + 18), text);
    }
}

}  // namespace
