// The copy of a file from a sparse image: the stretches of the file that lie in the image's holes (never written,
// read as zeros) stay holes in the copy instead of being written as zeros, and the copy is still the file, byte for
// byte and to its last byte: a file that ends in a hole, one that is nothing but a hole, one with no hole, a deleted
// one, and the same volume at 5 GiB on a disk (device positions past 32 bits).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t KIB = 1024;

// Random bytes (a fixed seed) and zeros, in turn: pieces of {bytes, random?}.
std::vector<uint8_t> Pieces(std::initializer_list<std::pair<uint64_t, bool>> pieces, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out;
    for (const auto& [bytes, noise] : pieces)
        for (uint64_t i = 0; i < bytes; ++i) out.push_back(noise ? uint8_t(random() | 1) : 0);
    return out;
}

// Whether the image holds the volume v at byte at.
bool VolumeIs(const fs::path& image, uint64_t at, const std::vector<uint8_t>& v) {
    std::vector<uint8_t> read(v.size());
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && pread(fd, read.data(), read.size(), off_t(at)) == ssize_t(read.size());
    if (fd >= 0) close(fd);
    return got && read == v;
}

uint64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : ~uint64_t(0);
}

TEST(HeadlessSparseCopy, AFilesStretchesInTheImagesHolesStayHolesAndTheCopyIsTheFile) {
    if (std::system("command -v mkfs.vfat >/dev/null && command -v mcopy >/dev/null && command -v mdel >/dev/null") !=
        0)
        GTEST_SKIP() << "mkfs.vfat and mtools are needed";
    const fs::path dir = MakeTempDir();
    struct File {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t holes;  // at least this many of its bytes lie in the image's holes
        bool deleted;    // deleted by mdel before the image is made
    };
    const File files[] = {
        {"inner.bin", Pieces({{100 * KIB, true}, {512 * KIB, false}, {100 * KIB, true}}, 1), 448 * KIB, false},
        {"tail.bin", Pieces({{100 * KIB, true}, {640 * KIB, false}}, 2), 576 * KIB, false},
        {"zeros.bin", Pieces({{1024 * KIB, false}}, 3), 960 * KIB, false},
        {"dense.bin", Pieces({{700 * KIB + 123, true}}, 4), 0, false},
        {"gone.bin", Pieces({{64 * KIB + 3, true}, {400 * KIB, false}, {60 * KIB, true}}, 5), 320 * KIB, true},
    };
    // A 40 MiB FAT32 volume of 512-byte clusters; mcopy writes each file's zeros as data, the sparse copies below make
    // them holes of the image.
    const fs::path volume = dir / "volume.img";
    std::string names;
    for (const File& f : files) {
        WriteWholeFile((dir / f.name).string(), f.bytes);
        names += " '" + (dir / f.name).string() + "'";
    }
    ASSERT_TRUE(WriteWholeFile(volume.string(), {}));
    ASSERT_EQ(truncate(volume.c_str(), 40 << 20), 0);
    ASSERT_EQ(std::system(("mkfs.vfat -F 32 -s 1 '" + volume.string() + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i '" + volume.string() + "'" + names + " :: 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mdel -i '" + volume.string() + "' ::/gone.bin").c_str()), 0);
    const std::vector<uint8_t> v = ReadWholeFile(volume.string());
    ASSERT_EQ(v.size(), 40u << 20);

    constexpr uint64_t FIVE_GIB = 5ull << 30;
    const struct {
        const char* what;
        uint64_t at, bytes;
        uint8_t partitionType;  // of the MBR before the volume; 0: none
    } images[] = {
        {"the bare volume", 0, v.size(), 0},
        {"the volume at 5 GiB on an MBR disk", FIVE_GIB, FIVE_GIB + v.size() + (1 << 20), 0x0C},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.what);
        const fs::path path = dir / "image.img";
        ASSERT_TRUE(WriteSparseDisk(path.string(), v, image.at, image.bytes, image.partitionType));
        HeadlessRun run;
        ASSERT_TRUE(run.DriveScan(LoadImageCatalog({path.string()}))) << run.error;
        ASSERT_EQ(run.rows.size(), 1u);
        const HeadlessRow& row = run.rows[0];
        EXPECT_EQ(row.failed, 0u) << (row.problemRows.empty() ? "" : row.problemRows[0]);
        // Every file written, by its hash (the deleted one under whatever name its entry kept).
        std::map<std::string, std::string> written;  // sha256 -> path
        for (const auto& e : fs::recursive_directory_iterator(run.out))
            if (e.is_regular_file()) written[Sha256OfFile(e.path().string())] = e.path().string();
        for (const File& f : files) {
            SCOPED_TRACE(f.name);
            const auto it = written.find(Sha256Hex(f.bytes.data(), f.bytes.size()));
            ASSERT_NE(it, written.end()) << "not written whole";
            if (!f.deleted) EXPECT_EQ(fs::path(it->second).filename(), f.name);
            // The copy is sparse where the image is: what it holds on disk is at most its bytes less the holes.
            if (f.holes != 0) EXPECT_LE(AllocatedBytes(it->second), f.bytes.size() - f.holes + 64 * KIB);
        }
        EXPECT_TRUE(VolumeIs(path, image.at, v)) << "the image was changed";
        fs::remove_all(run.out);
        fs::remove(path);
    }
    fs::remove_all(dir);
}

}  // namespace
