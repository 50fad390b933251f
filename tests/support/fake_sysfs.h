// A fake sysfs and mount table for the tests that trace a folder down to the disks under it, without root: the
// kernel's layout (devices/<path> holds each block device's "dev", a partition's folder lies inside its disk's,
// dev/block/MAJ:MIN links to it), with any device put under the device number of a real test folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/backing_storage.h"
#include "tests/support/fixtures.h"

struct FakeSysfs {
    std::string root = MakeTempDir();

    // A block device at devices/<path> numbered "MAJ:MIN"; a partition when its parent folder is not "block".
    void Node(const std::string& path, const std::string& number) const {
        namespace fs = std::filesystem;
        const fs::path dir = fs::path(root) / "devices" / path;
        Write(dir / "dev", number);
        if (fs::path(path).parent_path().filename() != "block") Write(dir / "partition", "1");
        fs::create_directories(fs::path(root) / "dev" / "block");
        fs::create_symlink("../../devices/" + path, fs::path(root) / "dev" / "block" / number);
    }
    // The loop device at devices/<loop> reads file.
    void Backing(const std::string& loop, const std::string& file) const {
        Write(std::filesystem::path(root) / "devices" / loop / "loop" / "backing_file", file);
    }
    // The mapping at devices/<mapping> stands on the device at devices/<under>.
    void Slave(const std::string& mapping, const std::string& under) const {
        namespace fs = std::filesystem;
        fs::create_directories(fs::path(root) / "devices" / mapping / "slaves");
        fs::create_symlink(fs::path(root) / "devices" / under,
                           fs::path(root) / "devices" / mapping / "slaves" / fs::path(under).filename());
    }
    // A line of the mount table: the file system numbered "MAJ:MIN" of type, mounted from source. Its mount ID is
    // one no real mount has, so the line is found by its number.
    void Mount(const std::string& number, const std::string& type, const std::string& source,
               const std::string& options = "rw") const {
        MountWithId(999999, number, type, source, options);
    }
    // The same line with mount ID id: found by a folder's mount ID (MountIdOf) whatever number it shows.
    void MountWithId(uint64_t id, const std::string& number, const std::string& type, const std::string& source,
                     const std::string& options = "rw") const {
        std::ofstream(root + "/mountinfo", std::ios::app)
            << id << " 28 " << number << " / /mnt/x rw,relatime shared:1 - " << type << " " << source << " " << options
            << "\n";
    }
    // The btrfs volume fsid stands on the block device at devices/<path>, as fs/btrfs/<fsid>/devices lists it.
    void BtrfsDevice(const std::string& fsid, const std::string& path) const {
        namespace fs = std::filesystem;
        const fs::path devices = fs::path(root) / "fs" / "btrfs" / fsid / "devices";
        fs::create_directories(devices);
        fs::create_symlink(fs::path(root) / "devices" / path, devices / fs::path(path).filename());
    }
    HostPaths Host() const { return {root, root + "/mountinfo"}; }

    // "MAJ:MIN" of the file system that holds path (or, while it does not exist, the nearest folder above it).
    static std::string NumberOf(std::string path) {
        struct stat st {};
        while (::stat(path.c_str(), &st) != 0)
            if (path.size() <= 1 || (path = std::filesystem::path(path).parent_path().string()).empty()) return {};
        return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    }
    // The mount ID of the mount that holds path (statx); 0 when the kernel does not tell it.
    static uint64_t MountIdOf(const std::string& path) {
        struct statx stx {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return 0;
        return stx.stx_mnt_id;
    }
    // The file system of folder put on a loop device that reads image, as `mount -o loop image` would.
    static FakeSysfs LoopMountOf(const std::string& folder, const std::string& image) {
        FakeSysfs sys;
        sys.Node("virtual/block/loop7", NumberOf(folder));
        sys.Backing("virtual/block/loop7", image);
        return sys;
    }

  private:
    static void Write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    }
};
