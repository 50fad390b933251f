#include "platform/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/device_catalog.h"
#include "tests/support/fixtures.h"

namespace {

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
        auto catalog = LoadImageCatalog({path, path});
        auto flags = DescriptorFlagsFor(path);
        ASSERT_EQ(flags.size(), 3u);  // one per Open, none for the window
        for (int f : flags) {
            EXPECT_EQ(f & O_ACCMODE, O_RDONLY);
            EXPECT_TRUE(f & O_CLOEXEC);
        }
    }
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
    EXPECT_EQ(dev->ReadAt(buf.data(), 2048, 7 * 512), 512);
    EXPECT_EQ(dev->ReadAt(buf.data(), 2048, 8 * 512), 0);

    auto window = Device::Window(dev, 2 * 512, 3 * 512);
    EXPECT_EQ(window->Size(), 3u * 512);
    EXPECT_EQ(window->ReadAt(buf.data(), 2048, 0), 3 * 512);
    uint64_t first;
    std::memcpy(&first, buf.data(), 8);
    EXPECT_EQ(first, 2u);
    auto past = Device::Window(dev, 6 * 512, 100 * 512);
    EXPECT_EQ(past->Size(), 2u * 512);
}

TEST(Device, InjectedErrorsFailOnlyTheirRange) {
    auto dev = Device::FromMemory(std::vector<uint8_t>(8 * 512, 0xAB));
    dev->InjectReadError(3 * 512, 512);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(dev->ReadExact(buf.data(), 512, 2 * 512));
    EXPECT_EQ(dev->ReadAt(buf.data(), 512, 3 * 512), -1);
    auto window = Device::Window(dev, 2 * 512, 4 * 512);
    EXPECT_EQ(window->ReadAt(buf.data(), 512, 512), -1);
    EXPECT_TRUE(window->ReadExact(buf.data(), 512, 0));
}

TEST(Device, RefusesWhatIsNeitherImageNorBlockDevice) {
    std::string error;
    EXPECT_FALSE(Device::Open("/nonexistent/image", &error));
    EXPECT_NE(error.find("/nonexistent/image"), std::string::npos);
    EXPECT_FALSE(Device::Open(MakeTempDir(), &error));
    // A FIFO is refused at once; a blocking open would wait for a writer that never comes.
    const std::string fifo = MakeTempDir() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Device::Open(fifo, &error));
    EXPECT_NE(error.find("not an image file"), std::string::npos);
}

}  // namespace
