// libblkid, util-linux's prober, over our read-only devices: it reads GPTs as the kernel does, and names the file
// system a volume holds by its superblock. Only blkid_probe.cpp includes libblkid's header; everything above the
// platform layer sees the types below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Device;

// One used entry of a GPT.
struct GptEntry {
    uint32_t number = 0;       // the entry's place in the table, from 1: the kernel calls it sdX<number>
    uint64_t firstSector = 0;  // in the sectors the table was read with
    uint64_t sectorCount = 0;
    std::string typeGuid;  // the partition type GUID, lower case: "ebd0a0a2-b9e5-4433-87c0-68b99b26599c"
};

// The GPT of a disk read in sectors of bytesPerSector (512 to 4096): the primary header at LBA 1 or, when it is
// damaged, the backup one at the disk's last LBA, each with its entries proven by their CRCs. As for the kernel,
// LBA 0 must hold the protective MBR. nullopt when the disk has no valid GPT or libblkid could not be set up over
// the device; entries that do not lie inside the device are left out, the others come in table order.
std::optional<std::vector<GptEntry>> ProbeGpt(const Device& device, uint32_t bytesPerSector);

// A file system libblkid found by its superblock.
struct FoundFileSystem {
    std::string type;     // libblkid's TYPE: "vfat", "ext4", "xfs", "btrfs", "ntfs" ...
    std::string version;  // its VERSION where the prober gives one: "FAT12" or "FAT16" for vfat, "1.0" for ext4
};

// The file system at the start of a volume read in sectors of bytesPerSector (512 to 4096). Only probers of file
// systems are asked (not swap, RAID members or encrypted containers). nullopt when none is found, when two probers
// claim the volume (libblkid's safe probe refuses to choose), or when libblkid could not be set up over the device.
std::optional<FoundFileSystem> ProbeFileSystem(const Device& device, uint32_t bytesPerSector);
