// DetectClusterFileType: the identification of a cluster (or a sector) of the current volume, for the FAT32
// recovery's first-cluster candidates, and the detector the recovery is given.
#include <algorithm>
#include <new>
#include <vector>

#include "deepscan/identify.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t(0);
constexpr uint64_t MAX_SECTORS_PER_CLUSTER = 128;
constexpr uint8_t MAX_EXFAT_CLUSTER_SHIFT = 7;  // 2^7 = 128 sectors, the largest cluster accepted here
constexpr uint32_t MAX_SECTOR_BYTES = 1u << 16;

// The cluster size check of the scan mode: false when the volume is refused. Drive modes check the slot's boot
// sector by its file system (a whole disk or a raw volume has nothing to check), an unformat scan its rebuilt
// geometry; other modes check nothing.
bool ClusterSizeAccepted(const ScanContext& ctx, const SlotView& view) {
    uint64_t spc;
    switch (ctx.g_scanMode) {
        case SCAN_MODE_PARTITION:
        case SCAN_MODE_DRIVE: {
            const uint8_t fs = view.FsType();
            if (fs == FS_WHOLE_DISK || fs == FS_RAW) return true;
            if (!view.boot) return false;
            if (fs == FS_NTFS || IsFat32Type(fs)) {
                spc = view.boot[BPB_SECTORS_PER_CLUSTER];
            } else if (fs == FS_EXFAT) {
                // The shift is checked before it is used: a byte from disk above 7 is not a cluster of 1 to 128
                // sectors, and above 63 the shift itself would be undefined.
                const uint8_t shift = view.boot[EXFAT_SECTORS_PER_CLUSTER_SHIFT];
                if (shift > MAX_EXFAT_CLUSTER_SHIFT) return false;
                spc = uint64_t(1) << shift;
            } else {
                return false;
            }
            break;
        }
        case SCAN_MODE_UNFORMAT:
            spc = ctx.g_sectorsPerCluster;
            break;
        default:
            return true;
    }
    return spc >= 1 && spc <= MAX_SECTORS_PER_CLUSTER;
}

}  // namespace

uint64_t DetectClusterFileType(const ScanContext& ctx, uint8_t slot, uint64_t number, uint64_t* size, bool isCluster,
                               FileTypeCode* code) {
    if (!size || !code || slot >= SLOT_COUNT || ctx.g_deviceIndex != slot + 1) return ALL_ONES;
    const SlotView view = ViewSlot(ctx, slot);
    if (!view.device || !view.device->Valid()) return ALL_ONES;

    if (!ClusterSizeAccepted(ctx, view)) return ALL_ONES;

    // The flag says what the number is in every scan mode, full scan included: a FAT32 candidate is a cluster
    // number wherever its volume was found.
    uint64_t sector = number;
    if (isCluster) {
        const uint8_t fs = view.FsType();
        if (fs == FS_NTFS) {
            sector = NtfsClusterToLba(ctx, slot, number);
        } else if (IsFat32Type(fs)) {
            sector = Fat32ClusterToLba(ctx, slot, number);
        } else if (fs == FS_EXFAT) {
            sector = ExfatClusterToLba(ctx, slot, number);
        } else {
            sector = 0;  // a whole disk or a raw volume has no clusters
        }
        if (sector == INVALID_LBA) return ALL_ONES;
        // A cluster past the volume's end is no cluster of it: another volume's data, or none.
        const PartitionEntry* p = view.partition;
        const bool mapped = fs == FS_NTFS || IsFat32Type(fs) || fs == FS_EXFAT;
        if (mapped && p->sectorCount != 0 && (sector < p->firstSector || sector - p->firstSector >= p->sectorCount))
            return ALL_ONES;
    }

    const uint32_t bps = view.device->BytesPerSector();
    if (bps == 0 || bps > MAX_SECTOR_BYTES) return ALL_ONES;
    // Two sectors, and never fewer bytes than an identification looks at.
    const uint32_t sectors = std::max<uint32_t>(2, uint32_t((MIN_SCAN_BYTES + bps - 1) / bps));
    uint64_t position;
    if (!CheckedMul(sector, bps, &position) || SeekDevice(*view.device, position) == SEEK_FAILED) return ALL_ONES;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(sectors) * bps);
    } catch (const std::bad_alloc&) {
        return ALL_ONES;
    }
    uint32_t got = 0;
    // A deleted file's candidate is looked at by the check of its clusters and again by its copy.
    if (!ReadDeviceSectorsRepeated(bytes.data(), uint32_t(bytes.size()), &got, position, *view.device)) return ALL_ONES;

    uint64_t local = 0;
    const uint64_t result = IdentifyFileType(code, &local, bytes, nullptr);
    if (result == ALL_ONES && *code == FILE_TYPE_UNKNOWN) return ALL_ONES;
    if (*code == FILE_TYPE_UNKNOWN) RunFallbackProbes(bytes, code, &local, nullptr);
    if (local != 0) *size = local;
    return 0;
}

FileTypeDetector ContentTypeDetector() {
    FileTypeDetector detector;
    detector.isTextLike = [](uint64_t extension) { return IsTextLikeType(extension); };
    detector.detect = [](const ScanContext& ctx, int slot, uint64_t start, bool startIsCluster, uint64_t nameCode,
                         uint64_t size, uint64_t* detectedSize) -> uint64_t {
        if (slot < 0 || slot >= SLOT_COUNT) return ALL_ONES;
        FileTypeCode code = nameCode;
        uint64_t found = size;
        if (DetectClusterFileType(ctx, uint8_t(slot), start, &found, startIsCluster, &code) != 0) return ALL_ONES;
        if (detectedSize) *detectedSize = found;
        return code;
    };
    return detector;
}
