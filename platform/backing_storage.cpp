#include "platform/backing_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/device.h"

namespace fs = std::filesystem;

namespace {

// Devices and files one walk may visit: far more than any real stack of partitions, loops and mappings, and a
// bound on a sysfs tree that points in circles.
constexpr size_t MAX_WALK_STEPS = 64;

std::string FirstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

// "8:17" as sysfs and the mount table write a device number.
std::optional<dev_t> ParseDeviceNumber(const std::string& text) {
    unsigned majorNumber = 0, minorNumber = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> majorNumber >> colon >> minorNumber) || colon != ':') return std::nullopt;
    return makedev(majorNumber, minorNumber);
}

std::string DeviceNumberText(dev_t dev) {
    return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The mount table writes a blank, a tab, a newline and a backslash in a path as \040, \011, \012 and \134.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// One line of the mount table, as far as the walk needs it.
struct MountLine {
    std::string type;          // "ext4", "btrfs", "overlay", "fuse.sshfs"
    std::string source;        // "/dev/sdb1", "/images/disk.img", "tank/data", "tmpfs"
    std::string superOptions;  // "rw,lowerdir=...,upperdir=...,workdir=..."
};

// The line of the mount whose ID is mountId (0: unknown), else the first whose device number is dev. btrfs gives
// each subvolume a device number of its own that the table does not show, so the ID is asked first.
std::optional<MountLine> FindMount(uint64_t mountId, dev_t dev, const std::string& mountInfo) {
    std::ifstream in(mountInfo);
    const std::string wantedId = std::to_string(mountId);
    const std::string wantedNumber = DeviceNumberText(dev);
    std::optional<MountLine> byNumber;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // id, parent id, MAJ:MIN, root, mount point, options, optional fields..., "-", type, source, options
        if (f.size() < 7) continue;
        const auto dash = std::find(f.begin() + 6, f.end(), "-");
        if (dash == f.end() || f.end() - dash < 3) continue;
        MountLine m{UnescapeMountField(*(dash + 1)), UnescapeMountField(*(dash + 2)),
                    dash + 3 < f.end() ? UnescapeMountField(*(dash + 3)) : std::string()};
        if (mountId != 0 && f[0] == wantedId) return m;
        if (!byNumber && f[2] == wantedNumber) byNumber = std::move(m);
    }
    return byNumber;
}

// The mount ID of the mount that holds path; 0 when the kernel does not tell it.
uint64_t MountIdOf(const std::string& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return 0;
    return stx.stx_mnt_id;
}

// File systems that lie on no disk of this machine: in memory, or on another machine.
bool OnNoDisk(const std::string& type) {
    static constexpr const char* TYPES[] = {
        "tmpfs",       "ramfs",     "nfs",        "nfs4",       "cifs",        "smb3",
        "smbfs",       "ncpfs",     "ceph",       "afs",        "9p",          "lustre",
        "glusterfs",   "virtiofs",  "davfs",      "fuse.sshfs", "fuse.davfs2", "fuse.glusterfs",
        "fuse.rclone", "fuse.s3fs", "fuse.cephfs"};
    return std::find(std::begin(TYPES), std::end(TYPES), type) != std::end(TYPES);
}

// The value of key in a mount's option list ("upperdir" in "rw,lowerdir=/a,upperdir=/b"); empty when absent.
std::string MountOption(const std::string& options, const std::string& key) {
    std::istringstream in(options);
    for (std::string option; std::getline(in, option, ',');)
        if (option.rfind(key + "=", 0) == 0) return option.substr(key.size() + 1);
    return {};
}

class StorageWalk {
  public:
    StorageWalk(const HostPaths& host, BackingStorage& out) : host_(host), out_(out) {}

    // The file system that holds path (its device number dev), and all that stands under it.
    void FileSystem(dev_t dev, const std::string& path) {
        if (SysDir(dev)) {
            Block(dev, true);
            return;
        }
        if (!Step()) return Untraced("its storage is stacked deeper than can be followed");
        const std::optional<MountLine> mount = FindMount(MountIdOf(path), dev, host_.mountInfo);
        if (!mount) return Untraced("its file system (device " + DeviceNumberText(dev) + ") is not in the mount table");
        if (OnNoDisk(mount->type)) return;
        if (mount->type == "overlay") {
            // What is written into an overlay is written into its upper folder.
            const std::string upper = MountOption(mount->superOptions, "upperdir");
            struct stat st {};
            if (upper.empty() || ::stat(upper.c_str(), &st) != 0)
                return Untraced("an overlay whose upper folder is not found");
            return FileSystem(st.st_dev, upper);
        }
        if (mount->type == "btrfs" && BtrfsDevices(mount->source)) return;
        struct stat st {};
        if (!mount->source.empty() && mount->source.front() == '/' && ::stat(mount->source.c_str(), &st) == 0) {
            if (S_ISBLK(st.st_mode)) return Block(st.st_rdev, true);
            if (S_ISREG(st.st_mode)) return File(st, mount->source, true);
        }
        Untraced(mount->type + " mounted from " + mount->source);
    }

    // A block device: a partition adds its whole disk, a loop device its backing file; deep also follows the
    // slaves of a mapping and the file systems that hold backing files.
    void Block(dev_t dev, bool deep) {
        if (std::find(out_.blocks.begin(), out_.blocks.end(), dev) != out_.blocks.end() || !Step()) return;
        out_.blocks.push_back(dev);
        const std::optional<fs::path> dir = SysDir(dev);
        if (!dir) return;
        std::error_code ec;
        if (fs::exists(*dir / "partition", ec))
            if (std::optional<dev_t> disk = ParseDeviceNumber(FirstLine(dir->parent_path() / "dev")))
                Block(*disk, deep);
        const std::string backing = FirstLine(*dir / "loop" / "backing_file");
        struct stat st {};
        // A backing file deleted since it was attached reads "path (deleted)" and is found no more.
        if (!backing.empty() && ::stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode)) File(st, backing, deep);
        if (!deep) return;
        for (const auto& slave : fs::directory_iterator(*dir / "slaves", ec))
            if (std::optional<dev_t> under = ParseDeviceNumber(FirstLine(slave.path() / "dev"))) Block(*under, deep);
    }

  private:
    void File(const struct stat& st, const std::string& path, bool deep) {
        const FileIdentity id{st.st_dev, st.st_ino};
        if (std::find(out_.files.begin(), out_.files.end(), id) != out_.files.end() || !Step()) return;
        out_.files.push_back(id);
        // What is written into the file is written to the file system that holds it.
        if (deep) FileSystem(st.st_dev, path);
    }

    // A btrfs volume stands on every device sysfs lists for it: the one the mount table names (its canonical
    // name, as "loop1" or "dm-0") is looked up among fs/btrfs/<fsid>/devices. False when it is not listed.
    bool BtrfsDevices(const std::string& source) {
        if (source.empty() || source.front() != '/') return false;
        std::error_code ec;
        const std::string name = fs::weakly_canonical(source, ec).filename().string();
        if (ec || name.empty()) return false;
        for (const auto& volume : fs::directory_iterator(fs::path(host_.sysRoot) / "fs" / "btrfs", ec)) {
            const fs::path devices = volume.path() / "devices";
            if (!fs::exists(devices / name, ec)) continue;
            bool any = false;
            for (const auto& device : fs::directory_iterator(devices, ec))
                if (std::optional<dev_t> dev = ParseDeviceNumber(FirstLine(device.path() / "dev"))) {
                    Block(*dev, true);
                    any = true;
                }
            if (any) return true;
        }
        return false;
    }

    void Untraced(const std::string& why) {
        if (out_.untraced.empty()) out_.untraced = why;
    }

    std::optional<fs::path> SysDir(dev_t dev) const {
        std::error_code ec;
        fs::path dir = fs::canonical(fs::path(host_.sysRoot) / "dev" / "block" / DeviceNumberText(dev), ec);
        if (ec) return std::nullopt;
        return dir;
    }

    bool Step() { return ++steps_ <= MAX_WALK_STEPS; }

    const HostPaths& host_;
    BackingStorage& out_;
    size_t steps_ = 0;
};

}  // namespace

bool BackingStorage::Meets(const BackingStorage& other) const {
    for (dev_t b : blocks)
        if (std::find(other.blocks.begin(), other.blocks.end(), b) != other.blocks.end()) return true;
    for (const FileIdentity& f : files)
        if (std::find(other.files.begin(), other.files.end(), f) != other.files.end()) return true;
    return false;
}

BackingStorage StorageUnderFolder(const std::string& folder, const HostPaths& host) {
    BackingStorage out;
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    if (ec) return out;
    struct stat st {};
    // A folder not made yet would be made in the nearest folder above it that exists.
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return out;
        if (!at.has_relative_path()) return out;
        at = at.parent_path();
    }
    StorageWalk(host, out).FileSystem(st.st_dev, at.string());
    return out;
}

BackingStorage StorageReadBy(const Device& device, const HostPaths& host) {
    BackingStorage out;
    const Device* root = &device;
    while (root->Base()) root = root->Base().get();
    struct stat st {};
    if (root->source() == Device::Source::MEMORY || ::fstat(root->Descriptor(), &st) != 0) return out;
    if (S_ISREG(st.st_mode)) out.files.push_back({st.st_dev, st.st_ino});
    if (S_ISBLK(st.st_mode)) return StorageReadByBlock(st.st_rdev, host);
    return out;
}

BackingStorage StorageReadByBlock(dev_t dev, const HostPaths& host) {
    BackingStorage out;
    StorageWalk(host, out).Block(dev, false);
    return out;
}
