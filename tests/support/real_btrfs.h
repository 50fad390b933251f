// A real btrfs volume inside an image file, for the tests that must see the kernel's own numbers: the image holds
// it at an offset of 1 MiB, attached there as a loop device (as a disk's partition is, on a machine that makes no
// partition nodes) and mounted. Needs root, losetup, mkfs.btrfs and a kernel with btrfs: skip says why not.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/fixtures.h"

struct RealBtrfs {
    std::string dir = MakeTempDir();
    std::string image = dir + "/disk.img";
    std::string mnt = dir + "/mnt";
    std::string loop;
    std::string skip;  // why there is no volume; empty when it is mounted at mnt

    RealBtrfs() {
        if (::geteuid() != 0) {
            skip = "needs root to attach a loop device and mount btrfs";
            return;
        }
        if (std::system("command -v mkfs.btrfs >/dev/null && command -v losetup >/dev/null") != 0) {
            skip = "mkfs.btrfs or losetup is not installed";
            return;
        }
        std::ifstream known("/proc/filesystems");
        const std::string all((std::istreambuf_iterator<char>(known)), {});
        if (all.find("\tbtrfs\n") == std::string::npos && std::system("modprobe btrfs 2>/dev/null") != 0) {
            skip = "the kernel has no btrfs";
            return;
        }
        constexpr uint64_t OFFSET = 1 << 20, BYTES = 120ull << 20;  // mkfs.btrfs wants 114 MiB at least
        std::filesystem::create_directory(mnt);
        std::ofstream(image).close();
        if (::truncate(image.c_str(), off_t(OFFSET + BYTES)) != 0) {
            skip = "the image could not be made";
            return;
        }
        const std::string loopFile = dir + "/loop";
        if (std::system(("losetup -f --show -o " + std::to_string(OFFSET) + " --sizelimit " + std::to_string(BYTES) +
                         " " + image + " > " + loopFile + " 2>/dev/null")
                            .c_str()) != 0) {
            skip = "no loop device could be attached";
            return;
        }
        std::ifstream(loopFile) >> loop;
        if (std::system(("mkfs.btrfs -q -f -K " + loop + " >/dev/null 2>&1 && mount -t btrfs " + loop + " " + mnt +
                         " 2>/dev/null")
                            .c_str()) != 0) {
            skip = "btrfs could not be made or mounted on " + loop;
            Detach();
        }
    }
    ~RealBtrfs() {
        if (skip.empty()) std::system(("umount " + mnt).c_str());
        Detach();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    RealBtrfs(const RealBtrfs&) = delete;
    RealBtrfs& operator=(const RealBtrfs&) = delete;

  private:
    void Detach() {
        if (!loop.empty()) std::system(("losetup -d " + loop).c_str());
        loop.clear();
    }
};
