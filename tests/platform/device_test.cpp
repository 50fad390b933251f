/*
 * Tests how Device reads image files: descriptors opened read-only and close-on-exec, reads cut
 * off at the end and inside windows, injected read errors, hole lookup with NextData, direct reads
 * that must match buffered ones, and refusal of paths that are not images. The helpers build
 * pattern images whose words name their own sector, build sparse images, and read descriptor flags
 * from /proc/self. The sparse and direct-read tests skip when the temporary folder's file system
 * keeps no holes or takes no direct reads.
 */
#include "platform/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/device_catalog.h"
#include "tests/support/fixtures.h"

namespace {

// Each 8-byte word of sector s holds s, so the first word of any read shows which sector it came
// from: a window starting at byte 1024 reads 2 first.
std::string MakeImage(uint64_t sectors) {
    std::string path = MakeTempDir() + "/pattern.img";
    std::vector<uint8_t> data(sectors * 512);
    for (uint64_t s = 0; s < sectors; ++s)
        for (int i = 0; i < 512; i += 8) std::memcpy(&data[s * 512 + i], &s, 8);
    WriteWholeFile(path, data);
    return path;
}

// Every descriptor this process holds that names path; its access mode comes from /proc/self/fdinfo.
std::vector<int> DescriptorFlagsFor(const std::string& path) {
    std::vector<int> flags;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not add a terminating zero, so one byte is kept free and set below before
        // the comparison.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (path != target) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string key;
        while (info >> key)
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                // fdinfo prints the open flags in octal, hence base 8. O_ACCMODE and O_CLOEXEC are
                // then tested against the parsed value.
                flags.push_back(std::stoi(octal, nullptr, 8));
            }
    }
    closedir(dir);
    return flags;
}

TEST(Device, OpensImagesReadOnlyAndClosesOnce) {
    std::string path = MakeImage(16);
    {
        auto dev = Device::Open(path);
        ASSERT_TRUE(dev);
        auto window = Device::Window(dev, 1024, 4096);
        // The same path twice gives two more descriptors, which with dev makes the three counted
        // below.
        auto catalog = LoadImageCatalog({path, path});
        auto flags = DescriptorFlagsFor(path);
        ASSERT_EQ(flags.size(), 3u);  // one per Open, none for the window
        // A direct read opens one more beside it, read-only too, where the file system takes O_DIRECT.
        uint8_t byte = 0;
        EXPECT_EQ(window->ReadDirectAt(&byte, 1, 0), 1);
        flags = DescriptorFlagsFor(path);
        // The fourth descriptor is allowed only when the device reports a nonzero direct
        // alignment, that is, when O_DIRECT is taken.
        EXPECT_TRUE(flags.size() == 3u || (flags.size() == 4u && dev->DirectAlignment() != 0)) << flags.size();
        for (int f : flags) {
            EXPECT_EQ(f & O_ACCMODE, O_RDONLY);
            EXPECT_TRUE(f & O_CLOEXEC);
        }
    }
    // Once dev, window and catalog leave scope, no descriptor for the path may remain.
    EXPECT_TRUE(DescriptorFlagsFor(path).empty());
}

TEST(Device, ReadsClampAtTheEndAndWindowsStayInside) {
    auto dev = Device::Open(MakeImage(8));
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->Size(), 8u * 512);
    EXPECT_EQ(dev->SectorSize(), 512u);
    EXPECT_EQ(dev->Geometry().tracksPerCylinder, 255u);
    EXPECT_EQ(dev->Geometry().sectorsPerTrack, 63u);
    std::vector<uint8_t> buf(2048);
    // The image has 8 sectors, so 2048 bytes asked at sector 7 give only the 512 left, and a read
    // at the end gives 0.
    EXPECT_EQ(dev->ReadAt(buf.data(), 2048, 7 * 512), 512);
    EXPECT_EQ(dev->ReadAt(buf.data(), 2048, 8 * 512), 0);

    auto window = Device::Window(dev, 2 * 512, 3 * 512);
    EXPECT_EQ(window->Size(), 3u * 512);
    EXPECT_EQ(window->ReadAt(buf.data(), 2048, 0), 3 * 512);
    uint64_t first;
    std::memcpy(&first, buf.data(), 8);
    // The window starts at byte 1024, which is sector 2, so its first word is 2.
    EXPECT_EQ(first, 2u);
    auto past = Device::Window(dev, 6 * 512, 100 * 512);
    // Six sectors in, only 2 of the requested 100 exist; the window is cut to them.
    EXPECT_EQ(past->Size(), 2u * 512);
}

TEST(Device, InjectedErrorsFailOnlyTheirRange) {
    auto dev = Device::FromMemory(std::vector<uint8_t>(8 * 512, 0xAB));
    // Only reads that touch sector 3 fail; sector 2 just before it still reads.
    dev->InjectReadError(3 * 512, 512);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(dev->ReadExact(buf.data(), 512, 2 * 512));
    EXPECT_EQ(dev->ReadAt(buf.data(), 512, 3 * 512), -1);
    auto window = Device::Window(dev, 2 * 512, 4 * 512);
    // Window offset 512 is base byte 3*512, so the base's fault shows through the window.
    EXPECT_EQ(window->ReadAt(buf.data(), 512, 512), -1);
    EXPECT_TRUE(window->ReadExact(buf.data(), 512, 0));
}

// A sparse image of 2 MiB: 4 KiB of data at 64 KiB and at 1 MiB, holes elsewhere. Empty when the file system
// keeps no holes.
std::string MakeSparseImage() {
    const std::string path = MakeTempDir() + "/sparse.img";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    const std::vector<uint8_t> data(4096, 0x5A);
    bool ok = ::ftruncate(fd, 2 << 20) == 0 && ::pwrite(fd, data.data(), 4096, 64 << 10) == 4096 &&
              ::pwrite(fd, data.data(), 4096, 1 << 20) == 4096;
    // SEEK_DATA from 0 landing on 64 KiB proves the leading hole was kept; otherwise the test gets
    // an empty path and skips.
    ok = ok && ::lseek(fd, 0, SEEK_DATA) == (64 << 10);
    ::close(fd);
    return ok ? path : std::string();
}

TEST(Device, NextDataTellsTheHolesOfImageFilesOnly) {
    const std::string path = MakeSparseImage();
    if (path.empty()) GTEST_SKIP() << "the temporary folder's file system keeps no holes";
    constexpr uint64_t K = 1024, M = K * K;
    auto file = Device::Open(path);
    auto faulty = Device::Open(path);
    ASSERT_TRUE(file && faulty);
    // The fault at 256 KiB lies inside a hole. The cases expect NextData to report it as the data
    // start, so that scanning reaches it and fails there.
    faulty->InjectReadError(256 * K, 512);
    // The flag starts true, so the cancellable device is already stopped.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    struct Case {
        std::shared_ptr<const Device> device;
        uint64_t offset, start, end;
        const char* why;
    } cases[] = {
        {file, 0, 64 * K, 68 * K, "a hole, then the first data"},
        {file, 66 * K, 66 * K, 68 * K, "inside data"},
        {file, 68 * K, M, M + 4 * K, "the hole between"},
        {file, M + 4 * K, 2 * M, 2 * M, "a hole up to the end"},
        {file, 2 * M, 2 * M, 2 * M, "at the end"},
        {Device::Window(file, 32 * K, M), 0, 32 * K, 36 * K, "a window: in its own offsets"},
        {Device::Window(file, 32 * K, M), 36 * K, M - 32 * K, M - 28 * K, "a window: the base's data near its end"},
        {Device::Window(file, 66 * K, 512 * K), 2 * K, 512 * K, 512 * K, "a window ending in a hole"},
        {faulty, 68 * K, 256 * K, M + 4 * K, "an injected fault is read, to fail as it would"},
        {Device::Window(faulty, 0, 2 * M), 68 * K, 256 * K, M + 4 * K, "so is one below a window"},
        {Device::Cancellable(file, stop), 0, 0, 2 * M, "a stopped device: every read fails"},
        {Device::FromMemory(std::vector<uint8_t>(8192)), 100, 100, 8192, "memory: no holes"},
    };
    for (const Case& c : cases) {
        // Extent gives the next run of data at or after offset. At the end, start and end both
        // equal the size; for memory both bounds cover the rest.
        const Device::Extent x = c.device->NextData(c.offset);
        EXPECT_EQ(x.start, c.start) << c.why;
        EXPECT_EQ(x.end, c.end) << c.why;
    }
}

// Reads past the page cache give the bytes a buffered read gives, at every offset, length and buffer address:
// aligned reads go direct, the rest (an unaligned start, buffer or tail, the image's last part block) buffered,
// and a fault fails them as it fails ReadAt.
TEST(Device, DirectReadsGiveWhatBufferedReadsGive) {
    constexpr uint64_t K = 1024, G = K * K * K;
    // 8192 sectors plus 3: the image does not end on a multiple of 4096.
    const std::string odd = MakeImage(8192 + 3);
    // Sparse, 5 GiB, with patterned data on both sides of 4 GiB.
    const std::string sparse = MakeTempDir() + "/over4g.img";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> data(1 << 20);
        for (size_t i = 0; i < data.size(); i += 8) {
            // Each word holds its own file offset, so bytes read on either side of 4 GiB can be
            // checked by value.
            const uint64_t v = 4 * G - 512 * K + i;
            std::memcpy(&data[i], &v, 8);
        }
        ASSERT_EQ(::ftruncate(fd, off_t(5 * G)), 0);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off_t(4 * G - 512 * K)), ssize_t(data.size()));
        ::close(fd);
    }
    auto small = Device::Open(odd);
    auto big = Device::Open(sparse);
    ASSERT_TRUE(small && big);
    const uint32_t align = small->DirectAlignment();
    if (align == 0) GTEST_SKIP() << "the temporary folder's file system takes no direct reads";
    // Byte 512 is aligned only for an alignment of 512; 64 KiB is a multiple of any smaller
    // power-of-two alignment.
    EXPECT_EQ(Device::Window(small, 512, 4096)->DirectAlignment(), align == 512 ? 512u : 0u);
    EXPECT_EQ(Device::Window(small, 64 * K, 4096)->DirectAlignment(), align);
    EXPECT_EQ(Device::FromMemory(std::vector<uint8_t>(4096))->DirectAlignment(), 0u);
    auto faulty = Device::Open(odd);
    ASSERT_TRUE(faulty);
    faulty->InjectReadError(1000 * 512, 512);
    struct Case {
        std::shared_ptr<const Device> device;
        uint64_t offset, length;
        size_t bufferShift;
        const char* why;
    } cases[] = {
        {small, 0, 1 << 20, 0, "aligned"},
        {small, 4096, 3 * 1024 * 1024, 0, "up to the end, its unaligned tail"},
        {small, 8192 * 512, 4096, 0, "the tail alone"},
        {small, 512, 64 * K, 0, "an unaligned offset"},
        {small, 64 * K, 64 * K, 512, "an unaligned buffer"},
        {small, 64 * K, 64 * K + 100, 0, "an unaligned length"},
        {Device::Window(small, 64 * K, 512 * K), 4096, 1 << 20, 0, "a window, cut at its end"},
        {big, 4 * G - 512 * K, 1 << 20, 0, "across 4 GiB"},
        {big, 4 * G - 4 * K, 8 * K, 0, "a small one across 4 GiB"},
        {big, 5 * G - 8 * K, 64 * K, 0, "a hole at the end"},
        {faulty, 0, 1 << 20, 0, "a fault fails the read"},
        {faulty, 0, 999 * 512, 0, "and not the sectors before it"},
    };
    // Room for the longest case length plus the largest buffer shift.
    const size_t most = (4 << 20) + 512;
    // aligned_alloc wants a size that is a whole number of its alignment.
    void* raw = std::aligned_alloc(65536, (2 * most + 65535) / 65536 * 65536);
    ASSERT_TRUE(raw);
    std::unique_ptr<uint8_t, decltype(&std::free)> hold(static_cast<uint8_t*>(raw), &std::free);
    uint8_t* direct = hold.get();
    std::vector<uint8_t> buffered(most);
    for (const Case& c : cases) {
        // Fresh 0xEE filler makes any byte the direct read skipped fail the memcmp.
        std::memset(direct, 0xEE, 2 * most);
        const ssize_t want = c.device->ReadAt(buffered.data(), size_t(c.length), c.offset);
        // A bufferShift of 512 leaves the buffer off the alignment, which forces the buffered
        // path.
        const ssize_t got = c.device->ReadDirectAt(direct + c.bufferShift, size_t(c.length), c.offset);
        ASSERT_EQ(got, want) << c.why;
        if (want > 0) EXPECT_EQ(std::memcmp(direct + c.bufferShift, buffered.data(), size_t(want)), 0) << c.why;
    }
    // After all the cases, including the faulty ones, the small device still reports direct reads
    // as possible.
    EXPECT_GT(small->DirectAlignment(), 0u) << "no read refused";
}

TEST(Device, RefusesWhatIsNeitherImageNorBlockDevice) {
    std::string error;
    EXPECT_FALSE(Device::Open("/nonexistent/image", &error));
    EXPECT_NE(error.find("/nonexistent/image"), std::string::npos);
    EXPECT_FALSE(Device::Open(MakeTempDir(), &error));
    // A FIFO is refused at once; a blocking open would wait for a writer that never comes.
    const std::string fifo = MakeTempDir() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Open must refuse the FIFO at once; this line would hang if it opened the pipe with blocking.
    EXPECT_FALSE(Device::Open(fifo, &error));
    EXPECT_NE(error.find("not an image file"), std::string::npos);
}

}  // namespace
