// A whole disk image swept by the Full Scan in FOUND_SLOT, with its lost volumes finished, and helpers to look at
// the volume nodes it made.
#pragma once

#include <string>
#include <vector>

#include "deepscan/fullscan/full_scan.h"
#include "deepscan/fullscan/lost_volume_finish.h"

// Sets up the scan state, inserts a raw-volume node under a fresh results root and runs
// FullScanDrive, all inside the constructor, so a test only reads the tree afterwards.
struct SweptDisk {
    ScanContext ctx;
    ResultsStore tree;
    uint32_t top = 0;

    // Sweeps from sector 0, with the largest uint64_t value as the last sector.
    explicit SweptDisk(const std::string& path, const FullScanOptions& options = {})
        : SweptDisk(Device::Open(path), 0, ~uint64_t(0), options) {}
    // Sectors first..last of device (last inclusive).
    SweptDisk(std::shared_ptr<Device> device, uint64_t first, uint64_t last, const FullScanOptions& options = {}) {
        // Installed before FullScanDrive runs, so the sweep sees the hooks.
        InstallLostVolumeHooks();
        ResetScanContext(ctx);
        DeviceRecord record;
        record.handle = device;
        record.size = device->Size();
        ctx.g_devices[FOUND_SLOT] = record;
        PartitionEntry part;
        part.fsType = FS_WHOLE_DISK;
        // Truncates to whole sectors: a 1,000,100-byte device gives 1953 sectors, and its last 164
        // bytes are outside the partition.
        part.sectorCount = device->Size() / 512;
        ctx.g_partitions[FOUND_SLOT] = part;
        ctx.g_bootSectors[FOUND_SLOT] = std::array<uint8_t, 512>{};
        ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_FULL_SCAN;
        ctx.g_scanState = WORKER_RUNNING;
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        top = tree.AddTopLevel(root);
        FileRecord scan;
        scan.kind = KIND_RAW_VOLUME;
        scan.deviceIndex = FOUND_DEVICE_INDEX;
        scan.name = "according-to-type(HDD)";
        // This scan node is the first child of top, which is why VolumeNames and Volume start at
        // child 1.
        const uint32_t node = InsertResultRecord(tree, ctx, top, scan, true).node;
        FullScanDrive(tree, ctx, FOUND_SLOT, first, last, node, options);
    }
    // The tree is cleared with ctx before the context is released.
    ~SweptDisk() {
        tree.Clear(ctx);
        ReleaseScanContext(ctx);
    }

    std::vector<std::string> VolumeNames() const {
        std::vector<std::string> out;
        for (uint32_t i = 1; i < tree.ChildCount(top); ++i) out.push_back(tree.Record(tree.ChildAt(top, i))->name);
        return out;
    }
    // The first child whose name starts with prefix wins (rfind at position 0 is a prefix test); 0
    // means no match.
    uint32_t Volume(const std::string& prefix) const {
        for (uint32_t i = 1; i < tree.ChildCount(top); ++i)
            if (tree.Record(tree.ChildAt(top, i))->name.rfind(prefix, 0) == 0) return tree.ChildAt(top, i);
        return 0;
    }
    // Exact name match among all child nodes, from index 0; 0 when absent.
    uint32_t Folder(uint32_t node, const std::string& name) const {
        for (uint32_t i = 0; i < tree.ChildCount(node); ++i)
            if (tree.Record(tree.ChildAt(node, i))->name == name) return tree.ChildAt(node, i);
        return 0;
    }
    // Looks at the node's file list, not at its child nodes.
    bool HasFile(uint32_t node, const std::string& name) const {
        for (uint32_t i = 0; i < tree.FileCount(node); ++i)
            if (tree.File(node, i)->name == name) return true;
        return false;
    }
};
