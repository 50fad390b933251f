// Installs a fixture image, or one partition of a fixture disk, into a scan-context slot as the current volume.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/layout/boot_sector.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/root_record.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "tests/support/fixtures.h"

// Opens path and installs [firstSector, firstSector + sectorCount) of it into slot (the whole image when
// sectorCount is 0), with the boot sector's own sector size. Returns the device; null on failure.
inline std::shared_ptr<Device> InstallImage(ScanContext& ctx, int slot, const std::string& path, uint8_t fsType,
                                            uint64_t firstSector = 0, uint64_t sectorCount = 0) {
    auto dev = Device::Open(path);
    if (!dev) return nullptr;
    std::array<uint8_t, 512> boot{};
    if (!dev->ReadExact(boot.data(), 512, firstSector * 512)) return nullptr;
    uint32_t bps = 512;
    if (fsType == FS_EXFAT) {
        const uint8_t shift = ReadLe(boot.data(), EXFAT_BYTES_PER_SECTOR_SHIFT);
        if (shift >= 9 && shift <= 12) bps = 1u << shift;
    } else if (ReadLe(boot.data(), BPB_BYTES_PER_SECTOR)) {
        bps = ReadLe(boot.data(), BPB_BYTES_PER_SECTOR);
    }
    DeviceRecord& rec = ctx.g_devices[slot];
    rec = DeviceRecord{};
    rec.handle = dev;
    rec.size = dev->Size();
    rec.geometry.bytesPerSector = bps;
    rec.path = path;
    PartitionEntry entry;
    entry.fsType = fsType;
    entry.firstSector = firstSector * 512 / bps;
    entry.sectorCount = sectorCount ? sectorCount : dev->Size() / bps;
    ctx.g_partitions[slot] = entry;
    ctx.g_bootSectors[slot] = boot;
    return dev;
}

// A volume of a fixture image prepared for a tree build: current volume, drive scan, worker running.
struct FixtureTree {
    ScanContext ctx;
    ResultsStore tree;
    std::shared_ptr<Device> dev;
    FileRecord root;
    uint32_t rootNode = 0;
    int slot = 2;

    bool Open(const std::string& path, uint8_t fsType) {
        dev = InstallImage(ctx, slot, path, fsType);
        if (!dev) return false;
        ctx.g_deviceIndex = uint8_t(slot + 1);
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanState = WORKER_RUNNING;
        if (MakeRootRecord(ctx, slot, &root) != 0) return false;
        rootNode = tree.AddTopLevel(root);
        return rootNode != 0;
    }

    // Every file in the tree by its path from the root node ("Docs/kept.txt"); a path seen twice keeps the first.
    struct Listed {
        std::string path;
        ListedFile record;
        uint32_t node;  // its folder
    };
    std::vector<Listed> Files() const {
        std::vector<Listed> out;
        std::function<void(uint32_t, const std::string&)> walk = [&](uint32_t node, const std::string& prefix) {
            for (uint32_t i = 0, n = tree.FileCount(node); i < n; ++i) {
                const ListedFile f = tree.File(node, i);
                out.push_back({prefix + f->name, f, node});
            }
            for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) {
                const uint32_t child = tree.ChildAt(node, i);
                walk(child, prefix + tree.Record(child)->name + "/");
            }
        };
        walk(rootNode, "");
        return out;
    }
    // Folder nodes by path.
    std::map<std::string, uint32_t> Folders() const {
        std::map<std::string, uint32_t> out;
        std::function<void(uint32_t, const std::string&)> walk = [&](uint32_t node, const std::string& prefix) {
            for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) {
                const uint32_t child = tree.ChildAt(node, i);
                const std::string path = prefix + tree.Record(child)->name;
                out.emplace(path, child);
                walk(child, path + "/");
            }
        };
        walk(rootNode, "");
        return out;
    }
};
