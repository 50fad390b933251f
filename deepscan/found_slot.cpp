#include "deepscan/found_slot.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "deepscan/carving.h"
#include "deepscan/fullscan/full_scan.h"
#include "deepscan/fullscan/lost_volume_finish.h"
#include "deepscan/identify.h"
#include "engine/exfat/exfat_file.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/fat/dir_walker.h"
#include "engine/fat/fat32_file.h"
#include "engine/fat/fat32_tree.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/boot_sector.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/raw_range.h"
#include "engine/ntfs/tree_builder.h"
#include "engine/volume/root_record.h"
#include "engine/volume/slot_view.h"
#include "engine/volume/volume_record.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t(0);

std::mutex g_carverMutex;
// The content carving of this layer, unless a caller sets another.
FreeSpaceCarver g_carver = [](ResultsStore& tree, ScanContext& ctx, int slot, uint64_t first, uint64_t end,
                              uint32_t folderNode) {
    CarveReport report;
    CarveVolumeByType(tree, ctx, slot, first, end, folderNode, &report);
    return report;
};
bool g_carverIsOwn = true;  // g_carver is this layer's, which can share its read with the orphan pass

FreeSpaceCarver Carver(bool* own = nullptr) {
    std::lock_guard<std::mutex> lock(g_carverMutex);
    if (own) *own = g_carverIsOwn;
    return g_carver;
}

// The by-type pass run inside a FAT32 or exFAT folder walk, in its orphan pass's place of reading: one read of the
// free space serves both. The files found wait here until the walk has listed its tree and the "RAW" node is
// made after it, so that the tree comes out as the two passes one after the other made it.
struct SharedFreeSpaceRead {
    bool ran = false;
    std::vector<CarvedFile> files;
    CarveReport report;
    uint64_t partitionBytes = 0;
    std::shared_ptr<AllocTable> table;  // the pass's allocation map, which the RAW volume keeps

    // Runs the pass over the whole of FOUND_SLOT's volume, keeping the heads of the free clusters the orphan pass
    // looks at. The walk's allocation table, counters and phase are as they were after it.
    bool Run(ScanContext& ctx, FreeClusterHeads& heads) {
        const bool exfat = ctx.g_partitions[FOUND_SLOT] && ctx.g_partitions[FOUND_SLOT]->fsType == FS_EXFAT;
        const uint64_t sectors = ctx.g_partitions[FOUND_SLOT] ? ctx.g_partitions[FOUND_SLOT]->sectorCount : 0;
        const uint64_t need = FolderHeadBytes(ctx.g_devices[FOUND_SLOT].BytesPerSector());
        bool read = false;
        const auto tap = [&](std::span<const uint8_t> bytes, std::span<const CarveRun> runs, uint64_t unitBytes) {
            read = true;
            if (unitBytes == 0) return;
            uint64_t at = 0;  // the run's first byte in bytes
            for (const CarveRun& run : runs) {
                // The units whose first byte lies in the run, with all the bytes the orphan pass tests.
                uint64_t unit = run.unit + (run.offset ? 1 : 0);
                for (uint64_t pos = run.offset ? unitBytes - run.offset : 0; pos < run.bytes && run.bytes - pos >= need;
                     pos += unitBytes, ++unit) {
                    if (at + pos + need > bytes.size()) break;
                    const std::span<const uint8_t> head = bytes.subspan(size_t(at + pos), size_t(need));
                    if (unit >= heads.read.size()) heads.read.resize(size_t(unit) + 1);
                    heads.read[size_t(unit)] = true;
                    if (MayStartFolder(head, exfat)) heads.heads[unit].assign(head.begin(), head.end());
                }
                at += run.bytes;
            }
        };
        const auto record = [this](const CarvedFile& found) {
            try {
                files.push_back(found);
            } catch (const std::bad_alloc&) {
                return false;
            }
            return true;
        };
        const std::shared_ptr<AllocTable> walkTable = ctx.g_allocTable;
        const uint64_t unitCount = ctx.g_unitCount, unitsLeft = ctx.g_unitsLeft;
        const int32_t phase = ctx.g_scanPhase;
        ctx.g_scanPhase = PHASE_BY_TYPE;
        const uint64_t rc =
            CarveFreeSpace(ctx, FOUND_SLOT, 0, sectors ? sectors - 1 : 0, record, tap, &report, &partitionBytes);
        table = ctx.g_allocTable;
        ctx.g_allocTable = walkTable;
        ctx.g_unitCount = unitCount;
        ctx.g_unitsLeft = unitsLeft;
        ctx.g_scanPhase = phase;
        // A pass that could not start read nothing: the orphan pass reads, and the by-type pass runs after it.
        ran = rc == 0 || read;
        if (!ran) {
            files.clear();
            heads.read.clear();
            heads.heads.clear();
        }
        return ran;
    }
};

// A volume node's record: device index 54, start and size of the chosen partition.
FileRecord VolumeNodeRecord(const ScanContext& ctx, const char* name, uint8_t kind) {
    FileRecord r;
    r.deviceIndex = FOUND_DEVICE_INDEX;
    r.kind = kind;
    r.state = STATE_LIVE;
    r.start = ctx.g_currentDrive->partition.firstSector;
    uint64_t bytes = 0;
    r.size = CheckedMul(ctx.g_currentDrive->partition.sectorCount, ctx.g_currentDrive->device.BytesPerSector(), &bytes)
                 ? bytes
                 : 0;
    r.name = name;
    return r;
}

std::shared_ptr<VolumeRecord> NewVolume(const ScanContext& ctx) {
    auto volume = std::make_shared<VolumeRecord>();
    ResetVolumeRecord(volume.get());
    volume->drive = *ctx.g_currentDrive;
    return volume;
}

uint32_t RootNode(const ResultsStore& tree) {
    return tree.ChildAt(0, 0);
}

// The line of a volume whose tree could not be read: the user is told why it lists nothing, and where to go on.
std::string UnreadTreeLine(const ScanContext& ctx, uint8_t fs, const char* why) {
    FatLayout layout;
    const char* name = fs == FS_NTFS    ? "NTFS"
                       : fs == FS_EXFAT ? "exFAT"
                       : IsFat16Type(fs)
                           ? (SlotFatLayout(ctx, FOUND_SLOT, &layout) && layout.width == 12 ? "FAT12" : "FAT16")
                           : "FAT32";
    return std::string("the ") + name + " volume's folders could not be read: " + why +
           "; Full Scan finds its files by content.";
}

// Joins the lines of one scan's report, one per line.
void AddLine(std::string* lines, const std::string& line) {
    if (!lines || line.empty()) return;
    if (!lines->empty()) *lines += '\n';
    *lines += line;
}

}  // namespace

void SetFreeSpaceCarver(FreeSpaceCarver carver) {
    std::lock_guard<std::mutex> lock(g_carverMutex);
    g_carver = std::move(carver);
    g_carverIsOwn = false;
}

const char* ChosenPartitionNodeName(uint8_t fsType) {
    if (fsType == FS_NTFS) return "NTFS";
    if (fsType == FS_EXFAT) return "EXFAT";
    return "FAT32";
}

uint64_t BuildSlotNode(ResultsStore& tree, ScanContext& ctx, uint32_t node, uint8_t kind, CarveReport* carveReport,
                       std::string* unread) {
    if (unread) unread->clear();
    if (!ctx.g_currentDrive || ctx.g_scanMode != SCAN_MODE_DRIVE) return ALL_ONES;
    FillFoundSlot(ctx);
    const PartitionEntry& part = *ctx.g_partitions[FOUND_SLOT];
    uint64_t volumeBytes = 0;
    if (!CheckedMul(ctx.g_devices[FOUND_SLOT].BytesPerSector(), part.sectorCount, &volumeBytes)) volumeBytes = 0;
    const uint32_t parent = node ? node : RootNode(tree);

    if (kind == KIND_FS_VOLUME) {
        const uint8_t fs = part.fsType;
        if (fs != FS_NTFS && !IsFatType(fs) && fs != FS_EXFAT) return 0;  // raw: an empty node
        FileRecord root;
        // A found volume's FAT may be the part that is lost: a file system formatted over it writes its own FATs
        // there (mkfs.vfat's cover the head of mkfs.exfat's). A root whose chain the FAT no longer holds is then
        // read as its first cluster, which names the folders and files the walk reaches without that FAT.
        auto fail = [&](const char* why) {
            if (unread && ctx.KeepScanning()) *unread = UnreadTreeLine(ctx, fs, why);
            return ALL_ONES;
        };
        if (MakeRootRecord(ctx, FOUND_SLOT, &root) != 0 && (root.size == 0 || root.start < 2))
            return fail("its root folder could not be read");
        if (root.size > volumeBytes) root.size = 0;
        InsertedItem rootItem = InsertResultRecord(tree, ctx, parent, root, true);
        if (!rootItem) return fail("not enough memory");
        if (fs == FS_NTFS) {
            // Every NTFS volume lists its own system files ($MFT first): a tree without a file is an MFT that
            // could not be found or read.
            const uint64_t before = tree.FileTotal();
            BuildNtfsTreeEntry(tree, ctx, FOUND_SLOT, rootItem.node);
            if (tree.FileTotal() == before) return fail("its MFT could not be read");
            return 0;
        }
        const int64_t built = fs == FS_EXFAT ? BuildExfatTree(ctx, FOUND_SLOT, tree, root, rootItem.node)
                                             : BuildFat32Tree(ctx, FOUND_SLOT, tree, root, rootItem.node);
        if (built == 0) return 0;
        // The builders load the allocation table before they walk: without it they leave none.
        if (!ctx.g_allocTable)
            return fail(fs == FS_EXFAT ? "its allocation table (FAT) could not be read"
                                       : "neither copy of its allocation table (FAT) could be read");
        return fail("its root folder could not be read");
    }

    FreeSpaceCarver carver = Carver();
    if (!carver) return 0;
    FileRecord folder;
    folder.kind = KIND_FOLDER;
    folder.state = STATE_LIVE;
    folder.deviceIndex = FOUND_DEVICE_INDEX;
    folder.name = "RAW FILES";
    InsertedItem folderItem = InsertResultRecord(tree, ctx, parent, folder, true);
    if (!folderItem) return ALL_ONES;
    const CarveReport report =
        carver(tree, ctx, FOUND_SLOT, 0, part.sectorCount ? part.sectorCount - 1 : 0, folderItem.node);
    if (carveReport) *carveReport = report;
    return 0;
}

namespace {

// Whether the volume node's tree holds a file other than the file system's own: NTFS's metadata files ($MFT,
// $LogFile, ... in the root, and those under $Extend) and exFAT's allocation bitmap, up-case table and label, which
// a freshly formatted volume holds and no user wrote.
bool HoldsAFileOfItsUser(const ResultsStore& tree, uint32_t volumeNode, uint8_t fs) {
    struct Place {
        uint32_t node;
        bool systemFolder;  // the volume's root folder, or an NTFS metadata folder ($Extend, $RmMetadata ...)
    };
    std::vector<Place> pending;
    for (uint32_t i = 0, n = tree.ChildCount(volumeNode); i < n; ++i)
        pending.push_back({tree.ChildAt(volumeNode, i), true});
    while (!pending.empty()) {
        const Place at = pending.back();
        pending.pop_back();
        for (uint32_t k = 0, files = tree.FileCount(at.node); k < files; ++k) {
            const std::string_view name = tree.FileName(tree.RefOf(at.node, k));
            const bool own =
                at.systemFolder &&
                ((fs == FS_NTFS && name.starts_with("$")) ||
                 (fs == FS_EXFAT && (name == "Bit Map File" || name == "CHAR Map File" || name == "Volume")));
            if (!own) return true;
        }
        for (uint32_t i = 0, n = tree.ChildCount(at.node); i < n; ++i) {
            const uint32_t child = tree.ChildAt(at.node, i);
            const FileRecord* r = tree.Record(child);
            pending.push_back({child, at.systemFolder && fs == FS_NTFS && r && r->name.starts_with("$")});
        }
    }
    return false;
}

}  // namespace

uint64_t ScanChosenPartition(ResultsStore& tree, ScanContext& ctx, bool byType, std::string* incomplete) {
    if (incomplete) incomplete->clear();
    if (!ctx.g_currentDrive || ctx.g_scanMode != SCAN_MODE_DRIVE) return ALL_ONES;
    InstallLostVolumeHooks();  // the sweep's end rebuilds the lost volumes and lists their trees
    const uint8_t fs = ctx.g_currentDrive->partition.fsType;
    // A whole disk is swept by Full Scan, over all of it.
    if (fs == FS_WHOLE_DISK) {
        FullScanReport report;
        const uint64_t rc = RunFullScan(tree, ctx, {}, &report);
        if (incomplete && rc == 0) *incomplete = report.IncompleteReason();
        return rc;
    }
    const uint32_t root = RootNode(tree);

    ctx.g_scanPhase = PHASE_IDLE;
    std::shared_ptr<VolumeRecord> volume = NewVolume(ctx);
    InsertedItem item = InsertResultRecord(
        tree, ctx, root, VolumeNodeRecord(ctx, ChosenPartitionNodeName(fs), KIND_FS_VOLUME), true, volume);
    if (!item) return ALL_ONES;
    ctx.g_scanPhase = fs == FS_NTFS ? PHASE_NTFS : fs == FS_EXFAT ? PHASE_EXFAT : PHASE_FAT32;
    // The by-type pass of a FAT32 or exFAT volume reads the free space once, for the walk's orphan pass too.
    bool ownCarver = false;
    const bool carving = ctx.g_scanSubmode != SUBMODE_RECOVER_PARTITION && byType && Carver(&ownCarver);
    SharedFreeSpaceRead shared;
    if (carving && ownCarver && (IsFat32Type(fs) || fs == FS_EXFAT))
        ctx.g_freeSpacePass = [&shared, &ctx](FreeClusterHeads& heads) { return shared.Run(ctx, heads); };
    // A volume whose tree could not be read says why, before anything the by-type pass adds.
    std::string unread;
    BuildSlotNode(tree, ctx, item.node, KIND_FS_VOLUME, nullptr, &unread);
    ctx.g_freeSpacePass = nullptr;
    AddLine(incomplete, unread);
    ctx.g_scanPhase = PHASE_IDLE;
    SaveVolume(ctx, volume.get());

    // A volume (listed, or found by the partition search) that holds no file at all, live or deleted, or none but
    // the file system's own, says so: most often it was formatted, and a list that shows nothing of the user's does
    // not point to the modes that look for what it held before.
    const auto sayIfEmpty = [&] {
        if ((ctx.g_scanSubmode == SUBMODE_UNDELETE || ctx.g_scanSubmode == SUBMODE_RECOVER_PARTITION) &&
            unread.empty() && !HoldsAFileOfItsUser(tree, item.node, fs))
            AddLine(incomplete,
                    tree.FileTotal() == 0
                        ? "No file, live or deleted, was found on the volume; if it was formatted, Unformat "
                          "or Full Scan can look for the files it held before."
                        : "No file but the file system's own was found on the volume; if it was "
                          "formatted, Unformat or Full Scan can look for the files it held before.");
        return 0;
    };
    if (!carving) return sayIfEmpty();
    std::shared_ptr<VolumeRecord> rawVolume = NewVolume(ctx);
    InsertedItem raw =
        InsertResultRecord(tree, ctx, root, VolumeNodeRecord(ctx, "RAW", KIND_RAW_VOLUME), true, rawVolume);
    if (!raw) return 0;
    ctx.g_scanPhase = PHASE_BY_TYPE;
    CarveReport carved;
    if (shared.ran) {
        // What the shared read found, listed now as the by-type pass lists it.
        carved = shared.report;
        FileRecord folder;
        folder.kind = KIND_FOLDER;
        folder.state = STATE_LIVE;
        folder.deviceIndex = FOUND_DEVICE_INDEX;
        folder.name = "RAW FILES";
        const InsertedItem folderItem = InsertResultRecord(tree, ctx, raw.node, folder, true);
        TypeGroupFolders groups(tree, ctx, FOUND_SLOT, folderItem.node, shared.partitionBytes);
        for (const CarvedFile& found : shared.files)
            if (!folderItem || !groups.Add(found)) {
                carved.notRun = true;
                break;
            }
        ctx.g_allocTable = std::move(shared.table);
        if (ctx.g_scanState == WORKER_RUNNING) ctx.g_unitsLeft = 0;
    } else {
        BuildSlotNode(tree, ctx, raw.node, KIND_RAW_VOLUME, &carved);
    }
    AddLine(incomplete, carved.IncompleteReason());
    ctx.g_scanPhase = PHASE_IDLE;
    SaveVolume(ctx, rawVolume.get());
    return sayIfEmpty();
}

const char* FullScanNodeName(uint8_t fsType) {
    switch (fsType) {
        case FS_WHOLE_DISK:
            return "according-to-type(HDD)";
        case FS_NTFS:
            return "according-to-type(RAW Ntfs)";
        case FS_EXFAT:
            return "according-to-type(RAW Exfat)";
        case FS_FAT32:
            return "according-to-type(RAW FAT32)";
        default:
            return "according-to-type(RAW)";
    }
}

uint64_t RunFullScan(ResultsStore& tree, ScanContext& ctx, const ScanRangeAsker& askRange, FullScanReport* report) {
    if (!ctx.g_currentDrive || ctx.g_scanMode != SCAN_MODE_DRIVE) return ALL_ONES;
    InstallLostVolumeHooks();  // the sweep's end rebuilds the lost volumes and lists their trees
    const uint8_t fs = ctx.g_currentDrive->partition.fsType;
    const uint8_t kind = fs == FS_NTFS || fs == FS_EXFAT || fs == FS_FAT32 ? KIND_FS_VOLUME : KIND_RAW_VOLUME;
    std::shared_ptr<VolumeRecord> volume = NewVolume(ctx);
    ctx.g_scanPhase = PHASE_IDLE;
    const InsertedItem item =
        InsertResultRecord(tree, ctx, RootNode(tree), VolumeNodeRecord(ctx, FullScanNodeName(fs), kind), true, volume);
    if (!item) return ALL_ONES;

    // The range: the whole volume unless the user picks one (asked on the user-interface side, never from here).
    const uint64_t sectors = ctx.g_currentDrive->partition.sectorCount;
    uint64_t first = 0, last = sectors;
    if (sectors > 0 && askRange) {
        ScanRangeOptions range;
        if (askRange(sectors, ctx.g_currentDrive->device.BytesPerSector(), &range)) {
            first = range.firstSector;
            last = range.endSector;
        }
    }
    FillFoundSlot(ctx);
    FullScanReport local;
    FullScanReport& out = report ? *report : local;
    // A sweep that could not start, or did not cover all, says why.
    FullScanDrive(tree, ctx, FOUND_SLOT, first, last, item.node, {}, &out);
    const std::string reason = out.IncompleteReason();
    if (!reason.empty()) ctx.g_statusText.Set(reason);
    SaveVolume(ctx, volume.get());
    return 0;
}

namespace {

bool FoundSlotReady(const ScanContext& ctx, const FileRecord& file) {
    return ctx.g_currentDrive && file.deviceIndex == FOUND_DEVICE_INDEX && ctx.g_scanMode == SCAN_MODE_DRIVE &&
           ViewSlot(ctx, FOUND_SLOT).Complete();
}

}  // namespace

WriteOutcome RecoverFoundFile(ScanContext& ctx, const FileRecord& file, OutputFile& target, const OutputDir& folder,
                              const FileDataHooks& hooks) {
    if (!FoundSlotReady(ctx, file)) return WriteOutcome::FAILED;
    uint64_t written = 0;
    if (file.state == STATE_FOUND_BY_TYPE) return WriteRawRangeFile(ctx, target, file, &written);
    const uint8_t fs = ctx.g_currentDrive->partition.fsType;
    if (fs == FS_NTFS) return WriteNtfsFile(ctx, target, file, &written);
    if (fs == FS_EXFAT) return RecoverExfatFile(ctx, target, folder, file, hooks);
    if (IsFatType(fs)) return RecoverFat32File(ctx, target, folder, file, hooks);
    return WriteOutcome::FAILED;
}

namespace {

// The preview reads a deleted FAT32 file from the first candidate cluster whose content matches its name.
const FileDataHooks& PreviewHooks() {
    static const FileDataHooks hooks = [] {
        FileDataHooks h;
        h.detector = ContentTypeDetector();
        return h;
    }();
    return hooks;
}

}  // namespace

WriteOutcome ReadFoundFile(ScanContext& ctx, const FileRecord& file, std::vector<uint8_t>* out) {
    if (!FoundSlotReady(ctx, file) || !out) return WriteOutcome::FAILED;
    // The size is the disk's word: nothing is allocated for more than a preview reads, nor for more than the
    // volume (and the device under it) can hold.
    const SlotView v = ViewSlot(ctx, FOUND_SLOT);
    uint64_t volumeBytes;
    if (!CheckedMul(v.partition->sectorCount, v.device->BytesPerSector(), &volumeBytes)) volumeBytes = UINT64_MAX;
    if (file.size > MAX_FOUND_FILE_READ_BYTES || file.size > std::min(volumeBytes, v.device->size))
        return WriteOutcome::FAILED;
    const uint8_t fs = ctx.g_currentDrive->partition.fsType;
    uint64_t rc = ~uint64_t(0);
    if (file.state != STATE_FOUND_BY_TYPE && fs == FS_NTFS) {
        rc = ReadNtfsFile(ctx, out, file);
        return rc == file.size ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
    }
    try {
        out->assign(file.size, 0);
    } catch (const std::bad_alloc&) {
        return WriteOutcome::FAILED;
    }
    if (file.state == STATE_FOUND_BY_TYPE)
        rc = ReadRecordWindow(ctx, std::span<uint8_t>(out->data(), out->size()), file);
    else if (fs == FS_EXFAT)
        rc = ReadExfatFile(ctx, out->data(), READ_BYTES, file);
    else if (IsFatType(fs))
        rc = ReadFat32File(ctx, out->data(), READ_BYTES, file, PreviewHooks());
    return rc == 0 ? WriteOutcome::COMPLETE : WriteOutcome::FAILED;
}
