#include "app/core/preview_read.h"

#include <algorithm>
#include <new>
#include <span>

#include "deepscan/found_slot.h"
#include "deepscan/identify.h"
#include "engine/exfat/exfat_file.h"
#include "engine/fat/fat32_file.h"
#include "engine/ntfs/file_data.h"
#include "engine/ntfs/raw_range.h"
#include "engine/overwritten.h"
#include "engine/volume/in_use_map.h"
#include "engine/volume/slot_view.h"

namespace {

constexpr uint64_t FAILED = ~uint64_t(0);

// The preconditions both reads share: a current slot with a partition and a boot sector, a record of that slot.
bool CurrentSlotHolds(const ScanContext& ctx, const FileRecord& record) {
    const int slot = int(ctx.g_deviceIndex) - 1;
    const SlotView v = ViewSlot(ctx, slot);
    return v.partition && v.boot && record.deviceIndex == ctx.g_deviceIndex;
}

// The file system the readers of the scan mode key on: the rebuilt one for an unformat scan, else the slot's.
uint8_t ReaderFs(const ScanContext& ctx) {
    if (ctx.g_scanMode == SCAN_MODE_UNFORMAT) return ctx.g_unformatFs;
    if (ctx.g_scanMode == SCAN_MODE_DRIVE) return ctx.g_currentDrive ? ctx.g_currentDrive->partition.fsType : 0;
    return ViewSlot(ctx, int(ctx.g_deviceIndex) - 1).FsType();
}

// The FAT readers choose a deleted FAT32 file's first cluster as the recovery does: a candidate other than the
// recorded cluster only where content recognition takes it for the file's type.
const FileDataHooks& ReaderHooks() {
    static const FileDataHooks hooks = [] {
        FileDataHooks h;
        h.detector = ContentTypeDetector();
        return h;
    }();
    return hooks;
}

bool Resize(std::vector<uint8_t>* out, uint64_t size) {
    try {
        out->assign(size, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

bool HexReadsWhole(ScanContext& ctx, const FileRecord& record) {
    if (record.size <= HEX_WHOLE_LIMIT) return true;
    return record.size <= PREVIEW_READ_LIMIT && CurrentSlotHolds(ctx, record) && ReaderFs(ctx) == FS_NTFS &&
           NtfsDataIsCompressed(ctx, record);
}

uint64_t ReadFileForPreview(ScanContext& ctx, const FileRecord& record, std::vector<uint8_t>* out) {
    if (!out) return 0;
    out->clear();
    if (!CurrentSlotHolds(ctx, record) || record.size > PREVIEW_READ_LIMIT || record.size == 0) return 0;
    const uint8_t fs = ReaderFs(ctx);
    const bool fat32 = IsFatType(fs);
    bool ok = false;
    switch (ctx.g_scanMode) {
        case SCAN_MODE_DRIVE:
            ok = ReadFoundFile(ctx, record, out) == WriteOutcome::COMPLETE;
            break;
        case SCAN_MODE_RAW_RANGE:
            ok = Resize(out, record.size) && ReadRecordData(ctx, record, std::span<uint8_t>(*out)) == 0;
            break;
        case SCAN_MODE_PARTITION:
        case SCAN_MODE_UNFORMAT: {
            const bool entry = ctx.g_scanMode == SCAN_MODE_UNFORMAT;
            if (fs == FS_NTFS) {
                ok = (entry ? ReadNtfsEntry(ctx, out, record) : ReadNtfsFile(ctx, out, record)) == record.size;
            } else if (fat32 || fs == FS_EXFAT) {
                if (!Resize(out, record.size)) break;
                uint64_t rc = FAILED;
                if (fs == FS_EXFAT)
                    rc = entry ? ReadExfatEntry(ctx, out->data(), READ_BYTES, record)
                               : ReadExfatFile(ctx, out->data(), READ_BYTES, record);
                else
                    rc = entry ? ReadFat32Entry(ctx, out->data(), READ_BYTES, record, ReaderHooks())
                               : ReadFat32File(ctx, out->data(), READ_BYTES, record, ReaderHooks());
                ok = rc == 0;
            }
            break;
        }
        default:
            break;
    }
    // A reader that failed may have filled part of the buffer; none of it is shown as the file.
    if (!ok || out->size() != record.size) out->clear();
    return out->size();
}

uint64_t ListFileSectors(ScanContext& ctx, const FileRecord& record, SectorRuns* out) {
    if (!out) return 0;
    out->Clear();
    if (!CurrentSlotHolds(ctx, record) || record.size > HEX_SIZE_LIMIT || record.size == 0) return 0;
    const uint32_t bps = ctx.g_devices[ctx.g_deviceIndex - 1].BytesPerSector();
    if (bps == 0) return 0;
    const uint8_t fs = ReaderFs(ctx);
    const bool fat32 = IsFatType(fs);
    const uint64_t entries = (record.size + bps - 1) / bps;
    // Every reader lists runs, so the list follows the file's pieces, never the size its record claims. The FAT
    // family lists every run or none.
    const auto listFat = [&](bool exfat, bool entry) {
        uint64_t rc;
        if (exfat)
            rc = entry ? ReadExfatEntry(ctx, out, READ_SECTOR_LIST, record)
                       : ReadExfatFile(ctx, out, READ_SECTOR_LIST, record);
        else
            rc = entry ? ReadFat32Entry(ctx, out, READ_SECTOR_LIST, record, ReaderHooks())
                       : ReadFat32File(ctx, out, READ_SECTOR_LIST, record, ReaderHooks());
        if (rc != 0 || out->Size() != entries) out->Clear();
    };
    // NTFS lists as far as the value's runs reach (a short value shows what it has).
    const auto listNtfs = [&] {
        if (NtfsDataIsCompressed(ctx, record) || ListNtfsFileRuns(ctx, record, out) != 0) out->Clear();
    };
    // A file found by content keeps the sectors listed before the free clusters ran out; a failure that claims
    // every sector delivered nothing.
    const auto listFound = [&] {
        if (ReadRecordRuns(ctx, record, out) != 0 && out->Size() == entries) out->Clear();
    };
    switch (ctx.g_scanMode) {
        case SCAN_MODE_DRIVE: {
            // The readers of the found slot's file system (what ReadFoundFile dispatches to, in list form).
            if (!ctx.g_currentDrive || record.deviceIndex != FOUND_DEVICE_INDEX ||
                !ViewSlot(ctx, FOUND_SLOT).Complete())
                break;
            if (record.state == STATE_FOUND_BY_TYPE)
                listFound();
            else if (fs == FS_NTFS)
                listNtfs();
            else if (fs == FS_EXFAT || fat32)
                listFat(fs == FS_EXFAT, false);
            break;
        }
        case SCAN_MODE_RAW_RANGE:
            listFound();
            break;
        case SCAN_MODE_PARTITION:
        case SCAN_MODE_UNFORMAT: {
            const bool entry = ctx.g_scanMode == SCAN_MODE_UNFORMAT;
            if (fs == FS_NTFS)
                listNtfs();
            else if (fs == FS_EXFAT || fat32)
                listFat(fs == FS_EXFAT, entry);
            break;
        }
        default:
            break;
    }
    return out->Size();
}

std::string OverwrittenNote(ScanContext& ctx, const FileRecord& record) {
    // A file not held against the map leaves the map unread.
    if (!CurrentSlotHolds(ctx, record) || record.size == 0 || !TestedAgainstInUseMap(ctx, record)) return {};
    // A map that could not be read tells nothing of the file: the recovery says so once, as a row of its own.
    const std::shared_ptr<const InUseMap> map = InUseMapOfSlot(ctx, int(ctx.g_deviceIndex) - 1);
    if (!map || !map->Known()) return {};
    // The count the recovery's row gives.
    const OverwrittenClusters count = CountOverwrittenClusters(ctx, record, ReaderFs(ctx), ReaderHooks());
    return count.taken == 0 ? std::string() : "This file is " + OverwrittenCause(count.taken, count.clusters);
}
