// The 12 GiB sparse disk: NTFS, FAT32 and exFAT partitions with files in every GiB of the disk, in the bands where a
// position's low 32 bits have bit 31 set too, and an NTFS MFT 2.5 GiB into its volume. Every file, live and
// deleted, comes back byte-identical at its path, and the image is not changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/core/headless.h"
#include "tests/support/fixtures.h"
#include "tests/support/headless_run.h"

namespace {

// What identifies the sparse image cheaply: its size, modification time and allocated blocks, and the hash of the
// ranges that hold data (a few MiB of its 12 GiB); a write anywhere changes one of them.
std::string SparseImageDigest(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return "unreadable";
    std::string text = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_blocks);
    std::vector<uint8_t> data;
    for (off_t pos = 0; pos < st.st_size;) {
        const off_t start = ::lseek(fd, pos, SEEK_DATA);
        if (start < 0) break;
        const off_t end = ::lseek(fd, start, SEEK_HOLE);
        const size_t at = data.size();
        data.resize(at + size_t(end - start));
        if (::pread(fd, data.data() + at, size_t(end - start), start) != end - start) break;
        text += "/" + std::to_string(start);
        pos = end;
    }
    ::close(fd);
    return text + "/" + Sha256Hex(data.data(), data.size());
}

TEST(HeadlessUndelete, ALargeDiskRecoversEveryFileInEveryGiB) {
    const std::string image = FixturePath("big_disk.img");
    const std::string before = SparseImageDigest(image);
    HeadlessRun run;
    ASSERT_TRUE(run.DriveScan(LoadImageCatalog({image}))) << run.error;
    const std::string roots[] = {"C:(NTFS)/NTFS/ROOT/", "D:(FAT32)/FAT32/ROOT/", "E:(ExFat)/EXFAT/ROOT/"};
    ASSERT_EQ(run.rows.size(), 3u);
    size_t checked = 0;
    for (const ManifestEntry& e : LoadManifest("big_disk.manifest")) {
        const size_t part = size_t(e.path[0] - '1');
        ASSERT_LT(part, 3u) << e.path;
        if (e.size == 0) continue;  // the emptied fillers: FAT32 and exFAT trees do not list empty files
        EXPECT_EQ(Sha256OfFile(run.out + "/" + roots[part] + e.path.substr(2)), e.sha256)
            << e.path << (e.deleted ? " (deleted)" : "");
        ++checked;
    }
    EXPECT_EQ(checked, 36u);
    for (const HeadlessRow& row : run.rows) EXPECT_EQ(row.failed, 0u) << row.label;
    EXPECT_EQ(SparseImageDigest(image), before) << "the image was changed";
    std::filesystem::remove_all(run.out);
}

}  // namespace
