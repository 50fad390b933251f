// What storage stands under a folder, and what storage a device reads: so that a target folder on a disk being
// read is refused before anything is written there.
//
// A file system is found by the device number of its folder (st_dev) in sysfs (/sys/dev/block/MAJ:MIN), and
// walked down from there: a partition stands on its whole disk, a loop device on its backing file (and that file
// on the file system that holds it), a device-mapper or md device on its slaves. A file system whose number sysfs
// does not know (btrfs and ZFS give anonymous numbers, as do FUSE and overlay mounts) is looked up in the mount
// table by the mount ID of the folder (statx), else by that number: btrfs stands on the devices sysfs lists for
// it (fs/btrfs/<fsid>/devices), an overlay writes into its upper folder, and a mount from an image file or a block
// device stands on that. Network file systems and tmpfs lie on no disk. Anything else is not traced, and says so:
// the check that uses it fails closed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Device;

// Where the host's facts about its block devices are read; tests point these at fake trees.
struct HostPaths {
    std::string sysRoot = "/sys";                    // holds dev/block/MAJ:MIN
    std::string mountInfo = "/proc/self/mountinfo";  // for file systems sysfs does not know by their number
};

// An image file, as the kernel tells files apart: the device it lies on and its inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct BackingStorage {
    std::vector<dev_t> blocks;        // block devices: partitions, whole disks, loop, device-mapper and md devices
    std::vector<FileIdentity> files;  // image files
    // Why a local file system under the folder could not be traced to its disks ("zfs mounted from tank/data");
    // empty when all of it was traced, or lies on no disk.
    std::string untraced;

    bool Empty() const { return blocks.empty() && files.empty(); }
    // True when the two have a block device or a file in common.
    bool Meets(const BackingStorage& other) const;
};

// Everything that stands under the file system holding folder: its block device and every device and image file
// below that. While folder does not exist yet, the nearest folder above it that does is asked (where it would be
// made). Empty for a file system on no block device or file (tmpfs, a network file system); untraced says why
// when a local file system's disks cannot be found.
BackingStorage StorageUnderFolder(const std::string& folder, const HostPaths& host = {});
// What reading device reads: an image file; or a block device, with its whole disk when it is a partition, and the
// backing file of a loop device. Empty for a device in memory.
BackingStorage StorageReadBy(const Device& device, const HostPaths& host = {});
// The same for the block device numbered dev.
BackingStorage StorageReadByBlock(dev_t dev, const HostPaths& host = {});
