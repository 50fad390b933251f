#include "platform/device_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/blkid_probe.h"
#include "platform/bytes.h"
#include "platform/partition_table.h"

namespace fs = std::filesystem;

namespace {

std::string ReadSysfsLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\t')) line.pop_back();
    size_t b = line.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : line.substr(b);
}

uint64_t ReadSysfsNumber(const fs::path& p) {
    std::string s = ReadSysfsLine(p);
    return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

// Lists the volumes of an opened disk from its own partition table, or the disk itself when it holds a file
// system directly: one with a boot sector, or, on a disk without a partition table, any file system libblkid
// names (a USB stick formatted ext4 or FAT16 as a whole), so that its row can say what it holds.
void AddTableVolumes(DeviceCatalog& cat, const CatalogDisk& disk) {
    const Device& d = *disk.device;
    const uint32_t bps = d.SectorSize();
    std::vector<uint8_t> first(bps);
    if (!d.ReadExact(first.data(), bps, 0)) return;
    const auto addWholeDisk = [&] {
        CatalogVolume v;
        v.diskNumber = disk.number;
        v.sectorCount = d.Size() / bps;
        v.wholeDisk = true;
        v.device = disk.device;
        v.name = "disk" + std::to_string(disk.number);
        cat.volumes.push_back(std::move(v));
    };
    if (LooksLikeFileSystemBootSector(first.data())) {
        addWholeDisk();
        return;
    }
    const std::vector<RawPartition> table = ReadPartitionTable(d);
    if (table.empty() && ProbeFileSystem(d, bps)) {
        addWholeDisk();
        return;
    }
    // A GPT partition is named by its entry's number, as the kernel names sda3; MBR partitions are counted. A
    // partition that runs past the end of an image cut short is read as far as the image goes.
    const uint64_t diskSectors = d.Size() / bps;
    int n = 0;
    for (const RawPartition& p : table) {
        CatalogVolume v;
        v.diskNumber = disk.number;
        v.firstSector = p.firstSector;
        v.sectorCount = p.sectorCount;
        v.mbrType = p.Type();
        v.unconfirmed = p.unconfirmed;
        v.dataType = p.dataType;
        uint64_t end = 0, offset = 0, length = 0;
        if (!CheckedAdd(p.firstSector, p.sectorCount, &end)) end = UINT64_MAX;
        v.missingSectors = end > diskSectors ? end - std::max(p.firstSector, diskSectors) : 0;
        if (!CheckedMul(p.firstSector, bps, &offset)) offset = UINT64_MAX;
        if (!CheckedMul(p.sectorCount, bps, &length)) length = UINT64_MAX;
        v.device = Device::Window(disk.device, offset, length);
        ++n;
        v.partitionNumber = p.gptNumber ? p.gptNumber : uint32_t(n);
        v.name = "disk" + std::to_string(disk.number) + "p" + std::to_string(v.partitionNumber);
        cat.volumes.push_back(std::move(v));
    }
}

// An image has no sector size of its own; one that holds a file system directly is read with the sector size
// that file system declares (a 4Kn volume image says 4096), so its structures line up. The declared size counts
// only when the volume it describes then fits in the image. 0 when it says nothing usable.
uint32_t DeclaredSectorSize(const Device& d) {
    uint8_t s[512];
    if (!d.ReadExact(s, sizeof s, 0) || !LooksLikeFileSystemBootSector(s)) return 0;
    uint32_t size = 0;
    uint64_t sectors = 0;
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) {
        size = s[0x6C] >= 9 && s[0x6C] <= 12 ? 1u << s[0x6C] : 0;
        sectors = Le64(s + 0x48);
    } else if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
        size = Le16(s + 0x0B);
        sectors = Le64(s + 0x28);
    } else {
        size = Le16(s + 0x0B);
        sectors = Le16(s + 0x13) ? Le16(s + 0x13) : Le32(s + 0x20);
    }
    if (size < 512 || size > 4096 || (size & (size - 1)) != 0) return 0;
    uint64_t bytes = 0;
    return sectors && CheckedMul(sectors, size, &bytes) && bytes <= d.Size() ? size : 0;
}

}  // namespace

std::vector<std::string> SplitPathList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

DeviceCatalog LoadImageCatalog(const std::vector<std::string>& images) {
    DeviceCatalog cat;
    cat.fromImages = true;
    for (const std::string& path : images) {
        std::string error;
        std::shared_ptr<Device> dev = Device::Open(path, &error);
        if (!dev) {
            cat.errors.push_back(error);
            continue;
        }
        // Not even a boot sector's room: no disk to read, said rather than listed as an empty disk.
        if (dev->Size() < dev->SectorSize()) {
            const std::string why = path + ": the image is shorter than one sector (" + std::to_string(dev->Size()) +
                                    (dev->Size() == 1 ? " byte)" : " bytes)");
            cat.errors.push_back(why);
            cat.refused.push_back({path, dev->Size(), why});
            continue;
        }
        // A disk image states its sector size by what it holds: a file system's boot sector, else the GPT or the
        // boot sectors of its partitions (a disk of 4,096-byte sectors copied to a file).
        uint32_t declared = DeclaredSectorSize(*dev);
        if (!declared && dev->source() == Device::Source::IMAGE_FILE) declared = TableSectorSize(*dev);
        if (declared && declared != dev->SectorSize()) dev = Device::Window(dev, 0, dev->Size(), declared);
        CatalogDisk disk;
        disk.number = uint32_t(cat.disks.size());
        disk.path = path;
        disk.device = std::move(dev);
        cat.disks.push_back(disk);
        AddTableVolumes(cat, cat.disks.back());
    }
    cat.noReadAccess = !images.empty() && cat.disks.empty() && cat.refused.empty();
    return cat;
}

DeviceCatalog LoadBlockCatalog(const std::string& sysRoot, const std::string& devRoot) {
    DeviceCatalog cat;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysRoot, ec)) {
        std::string name = entry.path().filename().string();
        // RAM disks and compressed swap hold nothing to recover; an empty loop device has size 0.
        if (name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) continue;
        if (ReadSysfsNumber(entry.path() / "size") == 0) continue;
        names.push_back(name);
    }
    // Real disks first, then loop devices: snaps attach dozens of loop devices, and with them first the 28 disk
    // slots would hold nothing else.
    const auto isLoop = [](const std::string& name) { return name.rfind("loop", 0) == 0; };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return isLoop(a) != isLoop(b) ? isLoop(b) : a < b; });
    size_t listed = 0;
    for (const std::string& name : names) {
        ++listed;
        fs::path sys = fs::path(sysRoot) / name;
        std::string path = devRoot + "/" + name;
        std::string error;
        std::shared_ptr<Device> dev = Device::Open(path, &error);
        if (!dev) {
            cat.errors.push_back(error);
            continue;
        }
        CatalogDisk disk;
        disk.number = uint32_t(cat.disks.size());
        disk.path = path;
        disk.device = dev;
        disk.removable = ReadSysfsNumber(sys / "removable") != 0;
        disk.sysfsName = name;
        disk.sysfsSerial = ReadSysfsLine(sys / "device" / "serial");
        if (disk.sysfsSerial.empty()) disk.sysfsSerial = ReadSysfsLine(sys / "serial");
        cat.disks.push_back(disk);

        // Partitions are the subfolders that carry a "partition" file; start and size are in 512-byte units.
        std::vector<std::pair<uint64_t, std::string>> parts;
        for (const auto& sub : fs::directory_iterator(sys, ec))
            if (fs::exists(sub.path() / "partition"))
                parts.emplace_back(ReadSysfsNumber(sub.path() / "start"), sub.path().filename().string());
        std::sort(parts.begin(), parts.end());
        if (parts.empty()) {
            AddTableVolumes(cat, cat.disks.back());
            continue;
        }
        const uint32_t bps = dev->SectorSize();
        std::vector<RawPartition> table = ReadPartitionTable(*dev);
        for (const auto& [start512, partName] : parts) {
            uint64_t size512 = ReadSysfsNumber(sys / partName / "size");
            CatalogVolume v;
            v.diskNumber = disk.number;
            v.firstSector = start512 * 512 / bps;
            v.sectorCount = size512 * 512 / bps;
            for (const RawPartition& p : table)
                if (p.firstSector == v.firstSector) v.mbrType = p.Type();
            if (IsExtendedType(v.mbrType) || size512 <= 2) continue;  // the extended container itself
            v.device = Device::Window(dev, start512 * 512, size512 * 512);
            v.name = partName;
            v.partitionNumber = uint32_t(ReadSysfsNumber(sys / partName / "partition"));
            cat.volumes.push_back(std::move(v));
        }
    }
    cat.noReadAccess = listed > 0 && cat.disks.empty();
    return cat;
}

DeviceCatalog LoadDeviceCatalog() {
    const char* images = std::getenv(DISK_IMAGES_VARIABLE);
    if (images && *images) return LoadImageCatalog(SplitPathList(images));
    return LoadBlockCatalog();
}
