// The scan and device state shared by the engines, the workers and the dialogs. One object, owned by the
// application, passed by reference to every engine.
//
// Threads: one worker runs at a time while the GUI polls. The counters and worker states the GUI polls are
// atomics, the status text sits behind a mutex, and pause is cooperative: KeepScanning()/KeepRecovering() wait
// while paused and answer false once a stop is asked.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/records.h"
#include "engine/sector_runs.h"

// The allocation data of the current volume: the FAT (one u32 per cluster, clusters + 2 entries) for FAT32 and
// exFAT, the MFT sector list (one absolute sector per sector of the MFT's data, kept as runs: an MFT is almost always
// a handful of pieces, whatever its size) for NTFS trees, or the allocation bitmap during a by-type pass. Shared, so a
// VolumeRecord that takes it over and the context can never free it twice.
struct AllocTable {
    std::vector<uint32_t> fat;
    SectorRuns sectors;
    std::vector<uint8_t> bitmap;
    // The FAT was not read from the disk but stands empty in its place (a lost volume rebuilt from its
    // directories, or one whose FAT could not be read): an entry of 0 then means "not known", not "free".
    bool fatUnknown = false;
    // With fatUnknown, from a lost volume's rebuild, and from an unformat of a FAT volume: the clusters it knows to
    // belong to some file or folder of the volume (the first cluster of every entry not marked deleted, and every
    // directory cluster the sweep found), sorted and each once. A file read as one run from its first cluster must
    // not run into one of them, and a deleted file that holds one in an unformat was written over. Not part of
    // Bytes() nor of the saved results: after an import it is taken again from the tree where fatUnknown is set.
    std::vector<uint32_t> knownStarts;
    // From an unformat of a FAT volume, whose old folders are all found as orphans (their files listed deleted):
    // the old entries of files that were in use when it was formatted, as (first cluster, size, TimeOrder of the last
    // change), sorted. Their first clusters are among knownStarts; a deleted file that is one of them is not taken
    // by its own cluster. Not part of Bytes() nor of the saved results.
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> entriesInUse;
    // From a folder walk that went through every live folder of the volume: the clusters of every live file's and
    // folder's chain, as runs sorted by their first cluster, each with the time its owner came to be (TimeOrder of
    // its creation time, else of its last change; 0 for the root folder and for an owner whose times are not
    // dates). A deleted file whose data is read on past clusters in use asks who holds them and since when. Not
    // part of Bytes() nor of the saved results: an import takes them again from the imported tree.
    struct LiveRun {
        uint32_t first = 0, last = 0;
        uint64_t born = 0;
    };
    std::vector<LiveRun> liveRuns;
    bool liveRunsKnown = false;
    // exFAT: the clusters that deleted files with exact extents (contiguous, their stream without a FAT chain)
    // claim, as disjoint runs sorted by their first cluster, each with the claim written last: its time (the later
    // of the entry's creation and last change), its file's extent, and whether another extent of that same time
    // claims it too. Two deleted files claiming one cluster cannot both hold it: the one written later does. Not
    // part of Bytes() nor of the saved results: the walk gathers them, an import takes them again from the tree.
    struct ExtentClaim {
        uint32_t first = 0, last = 0;            // the run
        uint32_t ownerFirst = 0, ownerLast = 0;  // the extent of the claim written last
        uint64_t written = 0;
        bool tied = false;
    };
    std::vector<ExtentClaim> deletedExtents;
    bool deletedExtentsKnown = false;
    uint64_t Bytes() const { return fat.size() * 4 + sectors.Size() * 8 + bitmap.size(); }
};

class InUseMap;
struct FreeClusterHeads;
// The allocation maps of the volumes a run has read from the disk (engine/volume/in_use_map.h), one per volume of
// a disk (its first byte and length on the device under every window). A context and the copies the background
// reads make of it share one cache, so a run of previews, hex views, finds and a recovery reads each map once.
struct InUseMapCache {
    struct Entry {
        std::shared_ptr<const Device> device;  // the device under every window and stop switch
        uint64_t start = 0;                    // bytes on it
        uint64_t length = 0;
        std::shared_ptr<const InUseMap> map;
    };
    // Held for a lookup or an insertion only, never while a map is read.
    std::mutex mutex;
    std::vector<Entry> entries;
    // Counts the forgets: a map whose read began before one is handed to its caller but not kept.
    uint64_t generation = 0;
};

// A status line written by a worker and read by a dialog.
class StatusText {
  public:
    void Set(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
    }
    std::string Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

struct ScanContext {
    DeviceRecord g_importDevice;
    std::array<DeviceRecord, SLOT_COUNT> g_devices;
    std::array<std::optional<PartitionEntry>, SLOT_COUNT> g_partitions;
    std::array<std::optional<std::array<uint8_t, 512>>, SLOT_COUNT> g_bootSectors;
    std::atomic<uint64_t> g_unitCount{0};
    std::atomic<int32_t> g_renameAnswer{0};  // 1: overwrite always
    uint8_t g_deviceIndex = 0;
    uint8_t g_scanMode = SCAN_MODE_NONE;
    uint8_t g_scanSubmode = SUBMODE_NONE;
    uint8_t g_unformatFs = 0;
    std::atomic<uint8_t> g_scanState{WORKER_IDLE};
    std::atomic<uint8_t> g_recoverState{WORKER_IDLE};
    std::atomic<uint64_t> g_foundCount{0};
    StatusText g_statusText;
    std::atomic<uint64_t> g_unitsLeft{0};
    uint64_t g_sectorsPerCluster = 0;
    uint64_t g_dataStart = 0;
    std::optional<DriveRecord> g_currentDrive;
    std::shared_ptr<AllocTable> g_allocTable;
    int32_t g_importMode = 0;
    std::atomic<int32_t> g_scanPhase{PHASE_IDLE};
    int32_t g_folderIcon = 0;
    int32_t g_driveIcon = 0;
    // Shared with the context copies of the background reads (CopyContextForRead).
    std::shared_ptr<InUseMapCache> g_inUseMaps = std::make_shared<InUseMapCache>();
    // Set by a search of the free space by file type that is to follow a FAT32 or exFAT folder walk: the walk's
    // orphan pass calls it once (and clears it) to read the free space for both, filling the heads it then looks
    // at; true when that read ran. Unset, the orphan pass reads the free clusters itself.
    std::function<bool(FreeClusterHeads&)> g_freeSpacePass;

    uint64_t AllocTableBytes() const { return g_allocTable ? g_allocTable->Bytes() : 0; }

    // The engines' "keep going?" checks: wait while paused; false once a stop is asked.
    bool KeepScanning() { return WaitWhilePaused(g_scanState); }
    bool KeepRecovering() { return WaitWhilePaused(g_recoverState, WORKER_STOP); }

    void Pause();
    void Resume();
    bool Paused() const { return paused_.load(); }
    // Asks the scan (or recovery) worker to stop; wakes it when paused.
    void RequestScanStop();
    void RequestRecoverStop();

  private:
    // For the scan loops "keep going" means state == RUNNING; for the copy loops it means state != STOP.
    bool WaitWhilePaused(const std::atomic<uint8_t>& state, int stopValue = -1);
    std::atomic<bool> paused_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseCv_;
};

// Every device invalid, every table empty, every counter zero.
void ResetScanContext(ScanContext& ctx);
// Releases every slot's device, partition and boot-sector copy, the allocation table and the current drive.
void ReleaseScanContext(ScanContext& ctx);

// The device record of a device index (slot + 1); null for 0 or out of range.
const DeviceRecord* DeviceOfIndex(const ScanContext& ctx, uint8_t deviceIndex);
