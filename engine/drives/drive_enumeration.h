// Drive enumeration: fills the slot tables from the device catalog and makes the rows of the drive list.
//
// Physical disks (the catalog's disks) take slots 26 upward and are listed as "Hard drive %d" in Full Scan and
// Recover Partition; volumes (the catalog's volumes) take the letters C upward (slots 2..25) and are listed by
// their file system, "%c:(NTFS)", "%c:(FAT32)", "%c:(ExFat)", or "%c:(RAW)" in Full Scan, in every mode but
// Recover Partition. A volume whose file system Kavro does not read is listed under the name libblkid gives it
// ("%c:(FAT16)", "%c:(ext4)") in those modes, Undelete and Unformat included, so that choosing it can say why it
// gives nothing; only a volume in which nothing is found stays out of them. Where Undelete and Unformat list no
// volume of a disk at all, the disk itself gets a row that says so; an image that cannot be read at all gets one in
// every mode. The rows are plain records; the drive-list page shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan_context.h"
#include "platform/device_catalog.h"

// Largest size a row's size text shows; a larger stated size leaves the text empty.
constexpr uint64_t DRIVE_SIZE_TEXT_LIMIT = uint64_t(1) << 48;

struct DriveListRow {
    std::string label;        // column 0: "Hard drive 0", "C:(NTFS)" ...
    std::string sizeText;     // column 1: FormatSizeText of sizeBytes
    std::string describe;     // column 2: "Hard drive %d" again for a disk, empty for a volume
    DriveRecord drive;        // the row's item data in scan mode 4
    int slot = -1;            // the slot the device sits in
    uint8_t deviceIndex = 0;  // slot + 1: the item data of the other scan modes
    uint64_t sizeBytes = 0;
    bool wholeDisk = false;
    // A volume whose file system Kavro does not read: the name libblkid gives it ("FAT16", "ext4"). Its record is
    // a raw volume's (FS_RAW).
    std::string foreignFs;
    // A disk of which Undelete and Unformat list no volume (a wiped partition table, volumes without any file
    // system found): a row that names the disk and scans nothing. Its record is the whole disk's.
    bool noVolume = false;
    // Lines said beside the row's scan, which goes on: a volume that runs past the end of an image cut short
    // ("the image ends 1 sector before the end of E:"), a partition of the row's disk that cannot be used.
    std::vector<std::string> warnings;
    // An image that cannot be read as a disk at all (shorter than one sector): a row, in every mode, that names the
    // image and says why ("e.img: the image is shorter than one sector (511 bytes)"), and scans nothing.
    std::string unreadable;
};

struct DriveEnumeration {
    std::vector<DriveListRow> rows;  // disks first, then volumes C to Z
    // There were disks to list and none could be opened (not root, not in group disk): the wizard says so
    // instead of showing an empty list.
    bool noReadAccess = false;
    std::vector<std::string> errors;  // disks that could not be opened, with the reason; they are skipped
};

// The slot record of an opened device: its size and geometry (the sector size the device reports), kind, disk
// number and path. An empty record for no device.
DeviceRecord DeviceRecordOf(const std::shared_ptr<const Device>& device, uint32_t kind, uint32_t diskNumber,
                            std::string path);

// Releases the previous enumeration (every slot's device, partition entry and boot-sector copy; the current
// volume), then lists the catalog's devices for the context's scan mode and submode. A GPT entry that libblkid
// passes over is listed only when the boot sector at its start proves a volume (or libblkid names a file system
// there); such an entry that is not, and a data partition in which nothing is found, is named in a warning of
// every row of its disk, as is a partition that starts after the end of an image cut short.
DriveEnumeration EnumerateDrives(ScanContext& ctx, const DeviceCatalog& catalog);
// The same over the catalog the environment gives (KAVRO_DISK_IMAGES, else /sys/block).
DriveEnumeration EnumerateDrives(ScanContext& ctx);

// Classifies the volume in slot, stores its partition entry and boot-sector copy, and appends its row when this
// mode lists it. 0 (listed, or left out by the mode's rules), -1 (no usable device, or a volume in which neither
// Kavro's boot-sector tests nor libblkid find a file system, outside Full Scan).
int32_t AddVolumeToDriveList(ScanContext& ctx, int slot, std::vector<DriveListRow>* rows);

// The line of a volume that runs past the end of its disk, an image cut short: "the image ends 1 sector before the
// end of E:", the volume named as its row is.
std::string ImageEndsLine(uint64_t missingSectors, const std::string& volume);

// The name of a file system Kavro does not read that libblkid finds on the device: vfat's version ("FAT12",
// "FAT16"), else libblkid's type ("ext4", "xfs" ...). Empty when it finds none, or finds NTFS, exFAT or FAT32 (a
// boot sector of those that Kavro's tests refuse is damaged, not foreign).
std::string ForeignFileSystemName(const Device& device, uint32_t bytesPerSector);
