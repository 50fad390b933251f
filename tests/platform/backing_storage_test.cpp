/*
 * Checks how StorageUnderFolder traces a folder down to the block devices and image files beneath
 * it, and whether Meets finds that this storage overlaps what a reader uses. A reader's side comes
 * from StorageReadByBlock for a device number, or from StorageReadBy for an opened image or a
 * window on it. Each case builds a fresh FakeSysfs and lays device nodes, loop backings,
 * device-mapper slaves, btrfs device lists or mounts under the real device number of a temporary
 * folder. Both sides then see the same view through sys.Host(). Folders on devices sysfs does not
 * know are followed through the mount table, and untraced tells why a local one could not be.
 */
#include "platform/backing_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/device.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// The disks and images of the cases below; the folder asked about is a real one, whose device number the fake
// sysfs maps to the device each case puts under it.
constexpr const char* SDB = "8:9016";
constexpr const char* SDB1 = "8:9017";
constexpr const char* SDB2 = "8:9018";
constexpr const char* SDA = "8:9000";
constexpr const char* LOOP7 = "7:9007";
constexpr const char* DM0 = "253:9000";

// Parses "major:minor" into a dev_t; a part that fails to parse stays 0.
dev_t Dev(const char* number) {
    unsigned a = 0, b = 0;
    std::sscanf(number, "%u:%u", &a, &b);
    return makedev(a, b);
}

TEST(BackingStorage, AFolderIsTracedDownToTheDisksAndImagesUnderIt) {
    const std::string folder = MakeTempDir();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    const std::string here = FakeSysfs::NumberOf(folder);
    // None of the made-up numbers may equal the folder's real one, or a case could match by
    // accident.
    for (const char* n : {SDB, SDB1, SDB2, SDA, LOOP7, DM0}) ASSERT_NE(here, n);
    const std::string images = MakeTempDir();
    const std::string image = images + "/disk.img", other = images + "/other.img";
    WriteWholeFile(image, std::vector<uint8_t>(4096));
    WriteWholeFile(other, std::vector<uint8_t>(4096));
    const std::shared_ptr<Device> imageDevice = Device::Open(image);
    ASSERT_TRUE(imageDevice);
    // A 1024-byte window at offset 512 still reads from the image file, so the reader's storage
    // lists just that one file.
    const BackingStorage readingImage = StorageReadBy(*Device::Window(imageDevice, 512, 1024));
    ASSERT_EQ(readingImage.files.size(), 1u);

    struct Case {
        const char* why;
        std::function<void(FakeSysfs&)> lay;  // puts a device under the folder's number
        std::function<BackingStorage(const FakeSysfs&)> read;
        bool meets;
    };
    // Builds a reader side for a block device number, resolved against the same fake sysfs as the
    // folder.
    const auto disk = [](const char* n) {
        return [n](const FakeSysfs& s) { return StorageReadByBlock(Dev(n), s.Host()); };
    };
    const auto theImage = [&](const FakeSysfs&) { return readingImage; };
    const auto partitionOfSdb = [&](FakeSysfs& s) {
        s.Node("pci0/block/sdb", SDB);
        // The folder's own number is laid as sdb1, a child of sdb.
        s.Node("pci0/block/sdb/sdb1", here);
    };
    const Case cases[] = {
        {"a partition of the disk being read", partitionOfSdb, disk(SDB), true},
        {"a partition of another disk", partitionOfSdb, disk(SDA), false},
        {"a loop device over the image being read",
         [&](FakeSysfs& s) {
             s.Node("virtual/block/loop7", here);
             s.Backing("virtual/block/loop7", image);
         },
         theImage, true},
        {"a partition of a loop device over the image being read (the image mounted)",
         [&](FakeSysfs& s) {
             s.Node("virtual/block/loop7", LOOP7);
             s.Node("virtual/block/loop7/loop7p1", here);
             s.Backing("virtual/block/loop7", image);
         },
         theImage, true},
        {"a loop device over another image",
         [&](FakeSysfs& s) {
             s.Node("virtual/block/loop7", here);
             s.Backing("virtual/block/loop7", other);
         },
         theImage, false},
        {"a second loop device over the file behind the loop device being read",
         [&](FakeSysfs& s) {
             s.Node("virtual/block/loop7", LOOP7);
             s.Backing("virtual/block/loop7", image);
             s.Node("virtual/block/loop8", here);
             s.Backing("virtual/block/loop8", image);
         },
         disk(LOOP7), true},
        {"a device-mapper volume over a partition of the disk being read",
         [&](FakeSysfs& s) {
             s.Node("pci0/block/sdb", SDB);
             s.Node("pci0/block/sdb/sdb2", SDB2);
             s.Node("virtual/block/dm-0", here);
             s.Slave("virtual/block/dm-0", "pci0/block/sdb/sdb2");
         },
         disk(SDB), true},
        {"reading one partition refuses the others of its disk",
         [&](FakeSysfs& s) {
             s.Node("pci0/block/sdb", SDB);
             s.Node("pci0/block/sdb/sdb1", SDB1);
             s.Node("pci0/block/sdb/sdb2", here);
         },
         disk(SDB1), true},
        {"a FUSE mount of the image file itself", [&](FakeSysfs& s) { s.Mount(here, "fuse", image); }, theImage, true},
        {"a file system on no device", [&](FakeSysfs& s) { s.Mount(here, "tmpfs", "tmpfs"); }, theImage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeSysfs sys;
        c.lay(sys);
        const BackingStorage under = StorageUnderFolder(folder, sys.Host());
        EXPECT_EQ(under.Meets(c.read(sys)), c.meets);
        // A folder not made yet is judged by the folder it would be made in.
        EXPECT_EQ(StorageUnderFolder(folder + "/not/made/yet", sys.Host()).Meets(c.read(sys)), c.meets);
    }
}

// A file system whose number sysfs does not know is found in the mount table by the folder's mount ID (btrfs shows
// another number there than its folders have), else by its number, and followed to its disks: btrfs to every
// device sysfs lists for it, an overlay to its upper folder. A local one that cannot be followed is untraced and
// says why; a network file system or tmpfs lies on no disk.
TEST(BackingStorage, AFolderOnAnAnonymousDeviceIsTracedThroughTheMountTableOrSaysWhyNot) {
    const std::string folder = MakeTempDir();
    const std::string here = FakeSysfs::NumberOf(folder);
    const uint64_t mountId = FakeSysfs::MountIdOf(folder);
    if (mountId == 0) GTEST_SKIP() << "statx gives no mount ID on this kernel";
    const std::string upper = "/sys";  // a real folder on another file system than the test folder's
    ASSERT_NE(FakeSysfs::NumberOf(upper), here);
    const std::string images = MakeTempDir();
    const std::string image = images + "/disk.img";
    WriteWholeFile(image, std::vector<uint8_t>(4096));
    const BackingStorage readingImage = StorageReadBy(*Device::Open(image));

    struct Case {
        const char* why;
        std::function<void(FakeSysfs&)> lay;
        bool meets;
        const char* untraced;  // what the reason names; null: traced, or on no disk
    };
    const auto loopOverImage = [&](FakeSysfs& s) {
        s.Node("virtual/block/loop7", LOOP7);
        s.Backing("virtual/block/loop7", image);
    };
    const Case cases[] = {
        {"btrfs on a loop device over the image, its mount showing another number than the folder's",
         [&](FakeSysfs& s) {
             loopOverImage(s);
             s.BtrfsDevice("5dfa3e45", "virtual/block/loop7");
             // The mount shows 0:9040, not the folder's number, so only the mount ID can tie the
             // folder to this btrfs.
             s.MountWithId(mountId, "0:9040", "btrfs", "/dev/loop7", "rw,subvolid=5,subvol=/");
         },
         true, nullptr},
        {"btrfs on two devices, mounted from the one that is not over the image",
         [&](FakeSysfs& s) {
             loopOverImage(s);
             s.Node("pci0/block/sdb", SDB);
             s.Node("pci0/block/sdb/sdb1", SDB1);
             s.BtrfsDevice("5dfa3e45", "pci0/block/sdb/sdb1");
             s.BtrfsDevice("5dfa3e45", "virtual/block/loop7");
             // The mount names sdb1, yet the storage meets because every device listed for the
             // btrfs is followed, loop7 among them.
             s.MountWithId(mountId, "0:9040", "btrfs", "/dev/sdb1");
         },
         true, nullptr},
        {"btrfs on another disk",
         [&](FakeSysfs& s) {
             s.Node("pci0/block/sdb", SDB);
             s.Node("pci0/block/sdb/sdb1", SDB1);
             s.BtrfsDevice("5dfa3e45", "pci0/block/sdb/sdb1");
             s.Mount(here, "btrfs", "/dev/sdb1");
         },
         false, nullptr},
        {"btrfs whose devices sysfs does not list",
         [&](FakeSysfs& s) { s.MountWithId(mountId, "0:9040", "btrfs", "/dev/no-such-disk-9"); }, false,
         "btrfs mounted from /dev/no-such-disk-9"},
        {"an overlay writes into its upper folder, on a loop device over the image",
         [&](FakeSysfs& s) {
             // loop7 takes the number of /sys, where the upper folder lies, so following the upper
             // folder reaches the image.
             s.Node("virtual/block/loop7", FakeSysfs::NumberOf(upper));
             s.Backing("virtual/block/loop7", image);
             s.Mount(here, "overlay", "overlay", "rw,lowerdir=/l,upperdir=" + upper + ",workdir=/w");
         },
         true, nullptr},
        {"an overlay without an upper folder",
         [&](FakeSysfs& s) { s.Mount(here, "overlay", "overlay", "ro,lowerdir=/l"); }, false, "overlay"},
        {"a ZFS dataset", [&](FakeSysfs& s) { s.Mount(here, "zfs", "tank/data"); }, false,
         "zfs mounted from tank/data"},
        {"a FUSE mount of no file", [&](FakeSysfs& s) { s.Mount(here, "fuse.gvfsd-fuse", "gvfsd-fuse"); }, false,
         "fuse.gvfsd-fuse mounted from gvfsd-fuse"},
        {"a file system the mount table does not list", [](FakeSysfs&) {}, false, "not in the mount table"},
        {"a network file system", [&](FakeSysfs& s) { s.Mount(here, "nfs4", "server:/export"); }, false, nullptr},
        {"tmpfs", [&](FakeSysfs& s) { s.Mount(here, "tmpfs", "tmpfs"); }, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeSysfs sys;
        c.lay(sys);
        const BackingStorage under = StorageUnderFolder(folder + "/not/made/yet", sys.Host());
        EXPECT_EQ(under.Meets(readingImage), c.meets);
        // The reason need only contain the expected words; an empty reason means traced, or on no
        // disk.
        if (c.untraced)
            EXPECT_NE(under.untraced.find(c.untraced), std::string::npos) << under.untraced;
        else
            EXPECT_EQ(under.untraced, "");
    }
}

// A sysfs whose links go round in circles ends the walk: a loop device backed by a file on itself.
TEST(BackingStorage, ACircularSysfsEndsTheWalk) {
    const std::string folder = MakeTempDir();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    FakeSysfs sys;
    // The loop device is the folder's own device, and it is backed by a file inside that same
    // folder.
    sys.Node("virtual/block/loop7", FakeSysfs::NumberOf(folder));
    const std::string file = folder + "/self.img";
    WriteWholeFile(file, std::vector<uint8_t>(512));
    sys.Backing("virtual/block/loop7", file);
    const BackingStorage under = StorageUnderFolder(folder, sys.Host());
    // The walk records the one block device and the one file, then stops rather than going round
    // again.
    EXPECT_EQ(under.blocks.size(), 1u);
    EXPECT_EQ(under.files.size(), 1u);
}

}  // namespace
