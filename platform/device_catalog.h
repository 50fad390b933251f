// The device catalog: which physical disks and volumes this machine offers for reading.
//
// When KAVRO_DISK_IMAGES is set (image paths separated by ':'), those images are the physical disks, in that
// order; otherwise the machine's whole block devices from /sys/block, in sorted order, loop devices last. Volumes
// are the partitions of those disks (from sysfs for block devices; for image files from the GPT of a disk whose
// MBR is the protective one, else from the MBR and its extended chain) and any disk that holds a file system
// directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"

struct CatalogDisk {
    uint32_t number = 0;  // position in the catalog, from 0
    std::string path;     // the image file or /dev node
    std::shared_ptr<Device> device;
    bool removable = false;
    std::string sysfsName;    // "sda" for block devices, empty for images
    std::string sysfsSerial;  // the serial that sysfs gives, when it gives one
};

struct CatalogVolume {
    uint32_t diskNumber = 0;
    uint64_t firstSector = 0;  // on the disk, in the disk's sectors
    uint64_t sectorCount = 0;
    uint8_t mbrType = 0;     // the partition type of its MBR entry; 0 for a GPT entry, a bare file system or unknown
    bool wholeDisk = false;  // the disk itself holds the file system
    std::shared_ptr<Device> device;  // a window over the disk: the partition, as far as the disk holds it
    std::string name;                // "sda1", "disk0p2", ... (a GPT partition by its entry's number)
    uint32_t partitionNumber = 0;    // the number in that name: the GPT entry's, or the MBR partition's count
    // Sectors of the partition that lie past the end of a disk image cut short (its device holds the rest; all of
    // them when the partition starts after the image's end).
    uint64_t missingSectors = 0;
    // A GPT entry that libblkid passes over (RawPartition::unconfirmed): a volume only when the boot sector at its
    // start proves it.
    bool unconfirmed = false;
    bool dataType = false;  // a GPT entry whose type says it holds a data volume
};

// An image that opens but holds no disk to read: shorter than one sector.
struct RefusedImage {
    std::string path;
    uint64_t size = 0;  // bytes
    std::string why;    // "e.img: the image is shorter than one sector (511 bytes)", also in errors
};

struct DeviceCatalog {
    std::vector<CatalogDisk> disks;
    std::vector<CatalogVolume> volumes;
    // Disks that were listed but could not be opened or read, with the reason; they are skipped.
    std::vector<std::string> errors;
    // The images among them that opened: the drive list shows each with its reason.
    std::vector<RefusedImage> refused;
    // True when there were disks to list and none of them could be opened (no root, not in group disk).
    bool noReadAccess = false;
    // True when the disks are images named by KAVRO_DISK_IMAGES or given by the caller.
    bool fromImages = false;
};

constexpr const char* DISK_IMAGES_VARIABLE = "KAVRO_DISK_IMAGES";

// The catalog as the environment sets it.
DeviceCatalog LoadDeviceCatalog();
// The catalog over these image files, as KAVRO_DISK_IMAGES would give it.
DeviceCatalog LoadImageCatalog(const std::vector<std::string>& images);
// The catalog of the machine's block devices under sysRoot ("/sys/block") and devRoot ("/dev"): real disks in
// sorted order, then loop devices.
DeviceCatalog LoadBlockCatalog(const std::string& sysRoot = "/sys/block", const std::string& devRoot = "/dev");
// Splits a ':'-separated list, dropping empty parts.
std::vector<std::string> SplitPathList(const std::string& list);
