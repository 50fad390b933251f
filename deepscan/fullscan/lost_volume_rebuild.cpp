/*
 * Rebuilds lost FAT32, exFAT and NTFS volumes from what the full-scan sweep found, and ties found
 * items to volumes. Each rebuild derives a geometry with the pure helpers, writes it into a fresh
 * LostVolume's bootParams, and then claims items: the index lists of FoundRecords lose the indices
 * whose positions match the volume's cluster mapping, and those indices are appended to the
 * volume's claimed list. The cluster-to-sector functions read the boot bytes just written, so the
 * parameters must be in place before any claim. For NTFS an $MFT run map is loaded first, because
 * ClaimMftRecords also accepts a record where that map puts it.
 */
#include "deepscan/fullscan/lost_volume_rebuild.h"

#include <algorithm>
#include <bit>

#include "deepscan/fullscan/lost_volume_geometry.h"
#include "engine/conversions.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/mft_record.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/sector_input.h"
#include "engine/unformat/unformat.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

// Boot bytes 0x0B..0x5A (NTFS, FAT32) and 0x40..0x8F (exFAT) by their boot-sector offset.
constexpr uint64_t TAIL_SECTORS = 256;

// bootParams holds boot bytes starting at boot offset NTFS_FAT_PARAMS_OFFSET, so a boot-sector
// offset becomes an index by subtracting that base; off must not lie below it.
const uint8_t* FatBoot(const LostVolume& v, size_t off) {
    return v.drive.bootParams.data() + (off - NTFS_FAT_PARAMS_OFFSET);
}
uint8_t* FatBoot(LostVolume& v, size_t off) {
    return v.drive.bootParams.data() + (off - NTFS_FAT_PARAMS_OFFSET);
}
// The same bootParams buffer viewed from the exFAT base EXFAT_PARAMS_OFFSET; a boot offset below
// that base points before the buffer.
const uint8_t* ExfatBoot(const LostVolume& v, size_t off) {
    return v.drive.bootParams.data() + (off - EXFAT_PARAMS_OFFSET);
}
uint8_t* ExfatBoot(LostVolume& v, size_t off) {
    return v.drive.bootParams.data() + (off - EXFAT_PARAMS_OFFSET);
}

// Every offset and claim function below returns 0 when this is false, so a volume without a device
// maps nothing and claims nothing.
bool HasDevice(const LostVolume& v) {
    return v.drive.device.Valid();
}

// An NTFS volume's sectors per cluster. The boot byte holds the count up to 128 sectors and above that 256 minus
// its power of two (128 KiB clusters: 0xF8); read as a count, such a volume's $MFT and records lie nowhere.
uint64_t NtfsSectorsPerCluster(const LostVolume& v) {
    return DecodeNtfsSectorsPerCluster(*FatBoot(v, BPB_SECTORS_PER_CLUSTER));
}

// End of the partition less TAIL_SECTORS, for example first 2048 and count 1,000,000 gives
// 1,001,792. On overflow, or when end is below 256, it is 0, and then every sector compares at or
// above the limit, so no exFAT run is claimed.
uint64_t RangeLimit(const LostVolume& v) {
    uint64_t end = 0;
    if (!CheckedAdd(v.drive.partition.firstSector, v.drive.partition.sectorCount, &end) || end < TAIL_SECTORS) return 0;
    return end - TAIL_SECTORS;
}

// Moves the indices of list for which belongs() holds to the end of v's claimed list, keeping both orders.
template <class Pred>
void MoveClaims(LostVolume& v, std::vector<uint32_t>& list, Pred belongs) {
    // stable_partition applies the predicate exactly once per index, so side effects inside
    // belongs, such as raising highest or rewriting a run's cluster, happen once. Non-belonging
    // indices stay in front in their order; the tail is copied to claimed and then erased from
    // list.
    auto keep = std::stable_partition(list.begin(), list.end(), [&](uint32_t i) { return !belongs(i); });
    v.claimed.insert(v.claimed.end(), keep, list.end());
    list.erase(keep, list.end());
}

// A volume rebuilt from what was found of it: sectors [first, first + count) of templateDrive's device as fsType, its
// boot parameters left for the caller.
LostVolume RebuiltVolume(uint32_t kind, uint8_t fsType, const DriveRecord& templateDrive, uint64_t first,
                         uint64_t count) {
    // Only device and searched come from the template; boot parameters start at their defaults,
    // and highest and claimed start empty.
    LostVolume v;
    v.kind = kind;
    v.drive.device = templateDrive.device;
    v.drive.searched = templateDrive.searched;
    v.drive.partition.fsType = fsType;
    v.drive.partition.firstSector = first;
    v.drive.partition.sectorCount = count;
    return v;
}

// highest ends as the largest cluster number claimed, counting parents too; the NTFS second pass
// compares it with record numbers.
void RaiseHighestByRun(LostVolume& v, const FoundDirRun& run) {
    v.highest = std::max({v.highest, run.cluster, run.parentCluster});
}

// For metafile and other-name records the parent record number counts toward highest as well as
// the record's own number.
void RaiseHighestByRecord(LostVolume& v, const FoundMftRecord& r) {
    v.highest = std::max<uint64_t>(v.highest, r.recordNumber);
    if (r.nameClass == MFT_NAME_METAFILE || r.nameClass == MFT_NAME_OTHER) v.highest = std::max(v.highest, r.parent);
}

}  // namespace

// Sector = first + c * sectors per cluster; for example spc 8, first 2048 and c 786,432 give
// 6,293,504. The product is not checked for overflow.
uint64_t NtfsClusterToOffset(const LostVolume& v, uint64_t c) {
    if (!HasDevice(v)) return 0;
    return c * NtfsSectorsPerCluster(v) + v.drive.partition.firstSector;
}

uint64_t FatClusterToOffset(const LostVolume& v, uint64_t c) {
    if (!HasDevice(v)) return 0;
    // Sector = first + reserved + FATSz32 * FAT count + spc * (c - 2). For example reserved 32,
    // two FATs of 1,000 sectors, spc 8, first 2048 and c 5 give 2048 + 32 + 2000 + 24 = 4104.
    const uint64_t fatArea = uint64_t(Le32(FatBoot(v, FAT32_FAT_SIZE))) * *FatBoot(v, BPB_FAT_COUNT);
    return fatArea + uint64_t(*FatBoot(v, BPB_SECTORS_PER_CLUSTER)) * (c - 2) + Le16(FatBoot(v, BPB_RESERVED_SECTORS)) +
           v.drive.partition.firstSector;
}

uint64_t ExfatClusterToOffset(const LostVolume& v, uint64_t c) {
    if (!HasDevice(v)) return 0;
    // Sector = first + heap offset + (c - 2) << shift, and a shift above 25 yields 0. For example
    // heap 4096, shift 6, first 2048 and c 4 give 2048 + 4096 + 128 = 6272.
    const uint8_t shift = *ExfatBoot(v, EXFAT_SECTORS_PER_CLUSTER_SHIFT);
    if (shift > 25) return 0;
    return (uint64_t(1) << shift) * (c - 2) + Le32(ExfatBoot(v, EXFAT_HEAP_OFFSET)) + v.drive.partition.firstSector;
}

namespace {

// An $MFT fragmented past its own record's room keeps an $ATTRIBUTE_LIST: its later $DATA pieces lie in extension
// records of the MFT itself, inside the pieces mapped so far: their sectors are appended to map, up to entries
// (JoinMftExtensionPieces), and the MFT is mapped as far as the walk got.
void JoinMftPieces(const LostVolume& v, std::span<const uint8_t> record, uint64_t spc, uint64_t bps,
                   uint64_t clusterLimit, uint64_t entries, SectorRuns* map) {
    const DeviceRecord& device = v.drive.device;
    const uint64_t first = v.drive.partition.firstSector, recordBytes = record.size();
    AttributeHeader listHeader, data;
    // Extension records are read sector by sector through the map. So the device sector size must
    // match the boot value and the record must be whole sectors, and the record needs both an
    // attribute list and a $DATA header; otherwise the map stays as the base runs made it.
    if (device.BytesPerSector() != bps || recordBytes % bps != 0 ||
        FindAttributeHeader(record, ATTR_ATTRIBUTE_LIST, &listHeader) != NtfsParse::OK ||
        FindAttributeHeader(record, ATTR_DATA, &data, true) != NtfsParse::OK)
        return;
    std::vector<uint8_t> list;
    // A resident list is taken as stored. A non-resident one is read cluster by cluster from its
    // runs, capped by MAX_MFT_LIST_BYTES, and a hole or failed read abandons the join.
    if (!listHeader.nonResident) {
        std::span<const uint8_t> value;
        if (ResidentValue(record, listHeader, &value) != NtfsParse::OK) return;
        list.assign(value.begin(), value.end());
    } else {
        std::span<const uint8_t> pairs;
        std::vector<DataRun> runs;
        if (listHeader.realSize > MAX_MFT_LIST_BYTES || MappingPairs(record, listHeader, &pairs) != NtfsParse::OK ||
            DecodeMappingPairs(pairs, clusterLimit, &runs) != NtfsParse::OK)
            return;
        std::vector<uint8_t> cluster(spc * bps);
        for (const DataRun& r : runs)
            for (uint64_t c = 0; c < r.clusters && list.size() < listHeader.realSize; ++c) {
                uint32_t got = 0;
                if (r.hole || !ReadDeviceSectors(cluster.data(), uint32_t(cluster.size()), &got,
                                                 (first + (r.lcn + c) * spc) * bps, device))
                    return;
                // The last cluster is trimmed so the list holds exactly realSize bytes; for
                // example realSize 5000 with 4096-byte clusters copies 4096 bytes, then 904.
                list.insert(list.end(), cluster.begin(),
                            cluster.begin() + std::min<uint64_t>(cluster.size(), listHeader.realSize - list.size()));
            }
    }
    std::vector<AttributeListEntry> listed;
    (void)ParseAttributeList(list, &listed);  // a damaged entry costs the ones after it
    // The join goes ahead only when the map covers exactly the base record's $DATA clusters, for
    // example lastVcn 99 and spc 8 means 800 sectors; a map trimmed by entries or by odd runs is
    // left as it is.
    if (map->Size() != (data.lastVcn + 1) * spc) return;
    // Reads extension record number from the MFT mapped so far: its sectors start at map entry
    // number * recordBytes / bps, for example record 30 of 1,024 bytes at 512 gives entries 60 and
    // 61. It refuses a full map, overflow, entries past the map and hole sectors.
    const auto readRecord = [&](uint64_t number, std::span<uint8_t> ext) {
        uint64_t at;
        if (map->Size() >= entries || !CheckedMul(number, recordBytes / bps, &at) || at >= map->Size() ||
            map->Size() - at < recordBytes / bps)
            return false;
        for (uint64_t k = 0; k < recordBytes / bps; ++k) {
            uint32_t got = 0;
            if (map->At(at + k) == HOLE_SECTOR ||
                !ReadDeviceSectors(ext.data() + k * bps, uint32_t(bps), &got, map->At(at + k) * bps, device))
                return false;
        }
        return true;
    };
    // Appends the piece's sectors, trimmed to the room left below entries, and returns false once
    // the map is full so the walk stops.
    const auto appendRun = [&](const DataRun& r) {
        map->Append(r.hole ? HOLE_SECTOR : first + r.lcn * spc, std::min(r.clusters * spc, entries - map->Size()));
        return map->Size() != entries;
    };
    (void)JoinMftExtensionPieces(listed, record, data, clusterLimit, readRecord, appendRun);
}

}  // namespace

bool LoadMftRunList(const FoundMftRecord& record, LostVolume& v, std::span<const uint8_t> bytes) {
    // The map is built once per volume: a volume that already has one refuses, so the first copy
    // that loads wins.
    if (!HasDevice(v) || !v.mftMap.Empty()) return false;
    const uint64_t bps = Le16(FatBoot(v, BPB_BYTES_PER_SECTOR)), spc = NtfsSectorsPerCluster(v);
    const uint32_t deviceBps = v.drive.device.BytesPerSector();
    if (bps == 0 || spc == 0 || deviceBps == 0) return false;
    // The record must lie exactly where the boot's $MFT cluster maps, so a record of another
    // volume cannot supply this volume's map.
    if (record.sector != NtfsClusterToOffset(v, Le64(FatBoot(v, NTFS_MFT_CLUSTER)))) return false;
    const uint64_t deviceSectors = v.drive.device.size / deviceBps;
    if (v.drive.partition.firstSector >= deviceSectors) return false;
    // Runs may not reach past the device, counted in clusters from the volume start; for example
    // 1,000,000 device sectors, first 2048 and spc 8 give 124,744 clusters.
    const uint64_t clusterLimit = (deviceSectors - v.drive.partition.firstSector) / spc;

    constexpr size_t HEADER = ATTR_NON_RESIDENT_BYTES;
    if (bytes.size() < FILE_FLAGS) return false;
    // Walks the attributes from the record's first-attribute offset while a non-resident header
    // fits. An end marker or a zero length ends the walk with false, and a zero length would
    // otherwise loop in place. Only the first $DATA is used, and it must be non-resident.
    for (uint64_t at = ReadLe(bytes.data(), FILE_FIRST_ATTRIBUTE); FitsIn(at, HEADER, bytes.size());) {
        const uint8_t* a = bytes.data() + at;
        const uint32_t type = ReadLe(a, ATTR_TYPE), length = ReadLe(a, ATTR_LENGTH);
        if (type == ATTR_END || length == 0) return false;
        if (type == ATTR_DATA) {
            if (a[ATTR_NON_RESIDENT] == 0) return false;  // resident
            const uint64_t pairsAt = ReadLe(a, ATTR_RUNS_OFFSET), allocated = ReadLe(a, ATTR_ALLOCATED_SIZE),
                           real = ReadLe(a, ATTR_REAL_SIZE);
            if (pairsAt >= length || !FitsIn(at, length, bytes.size())) return false;
            std::vector<DataRun> runs;
            if (DecodeMappingPairs(bytes.subspan(at + pairsAt, length - pairsAt), clusterLimit, &runs) != NtfsParse::OK)
                return false;
            // Bounded by the data, and by the device whatever the record claims.
            const uint64_t dataSize = std::min({record.dataSize, allocated, real});
            // Map entries are the data's sectors rounded up, for example 1,000 bytes at 512 gives
            // 2, and there are never more than the device has.
            const uint64_t entries = std::min(dataSize / bps + (dataSize % bps != 0), deviceSectors);
            if (entries == 0) return false;
            // Kept as runs: the map costs what the record's runs are, not the sizes it claims (a damaged size of
            // 2^40 bytes would ask one entry per device sector).
            SectorRuns map;
            for (const DataRun& run : runs) {
                if (map.Size() == entries) break;
                // A run with clusters ends within clusterLimit, so its first sector lies on the device; a hole's
                // length is bounded by nothing but the entries.
                uint64_t sectors;
                // An overflowing product saturates, and the next line trims it to the entries
                // still missing.
                if (!CheckedMul(run.clusters, spc, &sectors)) sectors = UINT64_MAX;
                const uint64_t take = std::min(sectors, entries - map.Size());
                map.Append(run.hole ? HOLE_SECTOR : v.drive.partition.firstSector + run.lcn * spc, take);
            }
            if (map.Empty()) return false;
            // The extension pieces are joined before the map is stored; JoinMftPieces only
            // appends, so the base runs stay valid if the join gives up.
            JoinMftPieces(v, bytes, spc, bps, clusterLimit, entries, &map);
            v.mftMap = std::move(map);
            return true;
        }
        at += length;
    }
    return false;
}

bool LoadMftRunListFromCopy(const MftRecordCopy& copy, LostVolume& v) {
    // The span is clamped to the buffer, so a copyLength larger than the stored bytes cannot read
    // past them.
    return LoadMftRunList(MftRecordOf(copy), v,
                          std::span(copy.copy.data(), std::min<size_t>(copy.copyLength, copy.copy.size())));
}

// Claims FAT runs whose "." cluster maps to exactly the sector where the run was found. It returns
// 1 whenever a device exists, whether or not anything matched.
int ClaimFatEntries(LostVolume& v, const FoundRecords& found, std::vector<uint32_t>& fatList) {
    if (!HasDevice(v)) return 0;
    MoveClaims(v, fatList, [&](uint32_t i) {
        const FoundDirRun& run = found.fatRuns[i];
        if (FatClusterToOffset(v, run.cluster) != run.firstSector) return false;
        RaiseHighestByRun(v, run);
        return true;
    });
    return 1;
}

int ClaimExfatEntries(LostVolume& v, FoundRecords& found, std::vector<uint32_t>& exfatList) {
    if (!HasDevice(v)) return 0;
    const uint8_t shift = *ExfatBoot(v, EXFAT_SECTORS_PER_CLUSTER_SHIFT);
    if (shift > 25) return 0;
    const uint64_t spc = uint64_t(1) << shift;
    const uint64_t limit = RangeLimit(v);
    const uint64_t cluster4 = ExfatClusterToOffset(v, 4);
    MoveClaims(v, exfatList, [&](uint32_t i) {
        FoundDirRun& run = found.exfatRuns[i];
        // Both the run's sector and the sector its recorded cluster maps to must lie below the
        // range limit.
        if (run.firstSector >= limit || ExfatClusterToOffset(v, run.cluster) >= limit) return false;
        // Alignment is checked against cluster 4's sector, and the run must lie strictly past it.
        if (run.firstSector <= cluster4 || (run.firstSector - cluster4) % spc != 0) return false;
        // The run's cluster is rewritten from its position: with cluster 4 at 6272 and spc 64, a
        // run at 6464 becomes (192 / 64) + 4 = 7. This edits found.exfatRuns in place.
        run.cluster = (run.firstSector - cluster4) / spc + 4;
        RaiseHighestByRun(v, run);
        return true;
    });
    return 1;
}

int ClaimMftRecords(LostVolume& v, const FoundRecords& found, std::vector<uint32_t>& mftList) {
    if (!HasDevice(v)) return 0;
    const uint64_t bps = Le16(FatBoot(v, BPB_BYTES_PER_SECTOR)), spc = NtfsSectorsPerCluster(v);
    if (bps == 0 || spc == 0) return 0;
    const uint64_t first = v.drive.partition.firstSector, mftCluster = Le64(FatBoot(v, NTFS_MFT_CLUSTER));
    // A boot byte that states no size NTFS makes is taken as 1,024 bytes.
    uint64_t recordBytes = DecodeNtfsRecordSize(*FatBoot(v, NTFS_RECORD_SIZE), spc * bps);
    if (recordBytes != 1024 && recordBytes != 2048 && recordBytes != 4096) recordBytes = 1024;
    // Record n lies at least n records' sectors past the volume's start: two 512-byte sectors each, one sector
    // each when records fill a sector (4,096 bytes on a disk of 4,096-byte sectors).
    const uint64_t recordSectors = std::max<uint64_t>(1, recordBytes / bps);
    MoveClaims(v, mftList, [&](uint32_t i) {
        const FoundMftRecord& r = found.mftRecords[i];
        uint64_t sectorsBefore = 0, low = 0;
        // A record numbered n cannot lie before first + n * recordSectors; overflow in either step
        // also refuses the record.
        if (!CheckedMul(r.recordNumber, recordSectors, &sectorsBefore) || !CheckedAdd(first, sectorsBefore, &low) ||
            r.sector < low)
            return false;
        bool inMap = false;
        uint64_t byteOffset = 0;
        // Accepted if the loaded map puts record n at its found sector; for example n 5 with
        // 1,024-byte records at 512 checks map entry 10.
        if (!v.mftMap.Empty() && CheckedMul(r.recordNumber, recordBytes, &byteOffset)) {
            const uint64_t entry = byteOffset / bps;
            inMap = entry < v.mftMap.Size() && v.mftMap.At(entry) == r.sector;
        }
        // Otherwise the $MFT start implied by the record must fall on the boot's $MFT cluster with
        // a matching cluster size, where 0 means the size is unknown. For example with first 2048,
        // spc 8, cluster 786,432 and n 5, a record at 6,293,514 gives 6,291,456 = 786,432 * 8.
        const uint64_t intoVolume = r.sector - low;
        const bool atStart = intoVolume % spc == 0 && intoVolume / spc == mftCluster &&
                             (r.clusterBytes == bps * spc || r.clusterBytes == 0);
        if (!inMap && !atStart) return false;
        RaiseHighestByRecord(v, r);
        return true;
    });
    return 1;
}

bool RebuildLostFat32Volume(LostVolume* out, FoundRecords& found, std::vector<uint32_t>& fatList,
                            uint16_t bytesPerSector, const DriveRecord& templateDrive) {
    if (fatList.empty()) return false;
    std::vector<FatRunPosition> positions;
    positions.reserve(fatList.size());
    for (uint32_t i : fatList)
        positions.push_back({found.fatRuns[i].firstSector, found.fatRuns[i].cluster, found.fatRuns[i].parentCluster});
    // The template partition's range is taken as the volume's range, unclamped.
    const uint64_t first = templateDrive.partition.firstSector, count = templateDrive.partition.sectorCount;
    auto g = DeriveFat32Geometry(positions, found.largestFatCluster, bytesPerSector, first, count);
    if (!g) return false;

    LostVolume v = RebuiltVolume(LOST_FAT32_REBUILT, FS_FAT32, templateDrive, first, count);
    PutLe16(FatBoot(v, BPB_BYTES_PER_SECTOR), bytesPerSector);
    *FatBoot(v, BPB_SECTORS_PER_CLUSTER) = uint8_t(g->sectorsPerCluster);
    PutLe16(FatBoot(v, BPB_RESERVED_SECTORS), g->reservedSectors);
    *FatBoot(v, BPB_FAT_COUNT) = g->fatCount;
    PutLe32(FatBoot(v, FAT32_FAT_SIZE), g->fatSectors);
    // The root is set to cluster 2 whatever the runs showed.
    PutLe32(FatBoot(v, FAT32_ROOT_CLUSTER), 2);
    // Claiming comes after the parameters are written because FatClusterToOffset reads them back
    // from bootParams.
    ClaimFatEntries(v, found, fatList);
    *out = std::move(v);
    return true;
}

ExfatRebuild RebuildLostExfatVolume(LostVolume* out, FoundRecords& found, const std::vector<uint32_t>& exfatList,
                                    const DriveRecord& templateDrive, const std::function<bool()>& keepGoing) {
    if (exfatList.empty()) return ExfatRebuild::NOTHING;
    const uint32_t bps = templateDrive.device.BytesPerSector();
    if (bps == 0 || bps > UINT16_MAX || !templateDrive.device.Valid()) return ExfatRebuild::NOTHING;
    const uint64_t deviceSectors = templateDrive.device.size / bps;
    const uint64_t first = templateDrive.partition.firstSector;
    if (first >= deviceSectors) return ExfatRebuild::NOTHING;
    // The range is clamped to the device so the search and the boot length never pass its end.
    const uint64_t count = std::min(templateDrive.partition.sectorCount, deviceSectors - first);
    // Without room for a FAT estimate nothing can be searched, and nothing needs reading.
    if (ExfatFatRegionEstimate(count, uint16_t(bps)) == 0) return ExfatRebuild::NOTHING;

    std::vector<uint64_t> runSectors;
    runSectors.reserve(exfatList.size());
    for (uint32_t i : exfatList) runSectors.push_back(found.exfatRuns[i].firstSector);

    // The FAT candidates start from sector first + 12; read what the device holds of those 1152 sectors.
    const uint64_t areaFirst = first + EXFAT_FAT_AREA_SKIP;
    // An area starting past the device is a read failure, not an absence of volume.
    if (areaFirst >= deviceSectors) return ExfatRebuild::READ_FAILED;
    // Near the device end the area is shortened; the search receives only the bytes actually read.
    const uint64_t areaSectors = std::min<uint64_t>(EXFAT_FAT_AREA_SECTORS, deviceSectors - areaFirst);
    std::vector<uint8_t> area(areaSectors * bps);
    uint32_t got = 0;
    if (SeekDevice(templateDrive.device, areaFirst * bps) == SEEK_FAILED ||
        !ReadDeviceSectors(area.data(), uint32_t(area.size()), &got, areaFirst * bps, templateDrive.device))
        return ExfatRebuild::READ_FAILED;

    const uint8_t media = templateDrive.bootParams[BPB_MEDIA - NTFS_FAT_PARAMS_OFFSET];
    ExfatGeometry g;
    const ExfatSearch search =
        SearchExfatGeometry(runSectors, first, count, deviceSectors, uint16_t(bps), media, area, keepGoing, &g);
    // STOPPED is passed on separately from NOTHING, so the caller can tell a cancelled search from
    // a failed one.
    if (search == ExfatSearch::STOPPED) return ExfatRebuild::STOPPED;
    if (search != ExfatSearch::FOUND) return ExfatRebuild::NOTHING;

    LostVolume v = RebuiltVolume(LOST_EXFAT_REBUILT, FS_EXFAT, templateDrive, first, count);
    PutLe64(ExfatBoot(v, EXFAT_PARTITION_OFFSET), first);
    PutLe64(ExfatBoot(v, EXFAT_VOLUME_LENGTH), count);
    PutLe32(ExfatBoot(v, EXFAT_FAT_OFFSET), g.fatOffset);
    PutLe32(ExfatBoot(v, EXFAT_FAT_LENGTH), g.fatLength);
    PutLe32(ExfatBoot(v, EXFAT_HEAP_OFFSET), g.clusterHeapOffset);
    PutLe32(ExfatBoot(v, EXFAT_CLUSTER_COUNT), g.clusterCount);
    PutLe32(ExfatBoot(v, EXFAT_ROOT_CLUSTER), g.rootCluster);
    *ExfatBoot(v, EXFAT_BYTES_PER_SECTOR_SHIFT) = g.bytesPerSectorShift;
    *ExfatBoot(v, EXFAT_SECTORS_PER_CLUSTER_SHIFT) = g.sectorsPerClusterShift;

    // Claims by copy: a run aligned on the new heap gets a copy with its own cluster; the list keeps the run.
    const uint64_t limit = RangeLimit(v), heap = first + g.clusterHeapOffset;
    const uint64_t spc = uint64_t(1) << g.sectorsPerClusterShift;
    for (uint32_t i : exfatList) {
        // The run is copied by value because the push_back below can reallocate exfatRuns.
        const FoundDirRun run = found.exfatRuns[i];
        // This uses the geometry just written, so the run's old cluster number is mapped through
        // the new heap.
        if (run.firstSector >= limit || ExfatClusterToOffset(v, run.cluster) >= limit) continue;
        // Alignment here is measured from the heap start, cluster 2, which is excluded itself:
        // with the heap at 6144 and spc 64, a run at 6336 gets cluster 192 / 64 + 2 = 5.
        if (run.firstSector <= heap || (run.firstSector - heap) % spc != 0) continue;
        FoundDirRun copy = run;
        copy.cluster = (run.firstSector - heap) / spc + 2;
        // Indices are 32-bit, so no copy is added once the list reaches that range.
        if (found.exfatRuns.size() >= UINT32_MAX) break;
        v.claimed.push_back(uint32_t(found.exfatRuns.size()));
        found.exfatRuns.push_back(copy);  // shares the entries by offset
        RaiseHighestByRun(v, copy);
    }
    *out = std::move(v);
    return ExfatRebuild::BUILT;
}

void RebuildLostNtfsVolumes(FoundRecords& found, std::vector<uint32_t>& mftList) {
    // The device comes from the first found volume when there is one, otherwise from the sweep's
    // own device.
    const DeviceRecord device = found.volumes.empty() ? found.device : found.volumes.front().drive.device;
    const uint32_t bps = device.BytesPerSector();
    if (bps == 0 || bps > UINT16_MAX || !device.Valid()) return;
    const uint64_t deviceSectors = device.size / bps;

    std::vector<MftRecordPosition> records;
    records.reserve(mftList.size());
    for (uint32_t i : mftList) {
        const FoundMftRecord& r = found.mftRecords[i];
        // r.parent goes in as dataCluster: for $MFT and $MFTMirr records the planner reads it as
        // the first cluster of their $DATA.
        records.push_back({r.sector, r.recordNumber, r.parent, r.clusterBytes, r.nameClass, r.recordBytes});
    }
    std::vector<NtfsVolumePosition> ntfsFound;
    for (const LostVolume& v : found.volumes) {
        if (v.kind != LOST_NTFS_FOUND) continue;
        ntfsFound.push_back({v.drive.partition.firstSector, v.drive.partition.sectorCount,
                             uint32_t(NtfsSectorsPerCluster(v)), Le64(FatBoot(v, NTFS_MFT_CLUSTER)),
                             Le64(FatBoot(v, NTFS_MIRROR_CLUSTER))});
    }
    // Volumes already rebuilt are passed as found too, with no mirror cluster, so a second call
    // does not plan them again.
    for (const LostVolume& v : found.rebuilt) {
        if (v.kind != LOST_NTFS_REBUILT) continue;
        ntfsFound.push_back({v.drive.partition.firstSector, v.drive.partition.sectorCount,
                             uint32_t(NtfsSectorsPerCluster(v)), Le64(FatBoot(v, NTFS_MFT_CLUSTER)), 0});
    }

    // Marks where this call's volumes begin in rebuilt; the map and claim loops below touch only
    // those.
    const size_t firstNew = found.rebuilt.size();
    for (const NtfsRebuildPlan& plan : PlanNtfsRebuilds(records, uint16_t(bps), deviceSectors, ntfsFound)) {
        const uint8_t encodedSpc = EncodeNtfsSectorsPerCluster(plan.sectorsPerCluster);
        if (plan.sectorsPerCluster > 0xFF || encodedSpc == 0) continue;  // the boot byte cannot hold it
        LostVolume v;
        v.kind = LOST_NTFS_REBUILT;
        v.drive.device = device;
        v.drive.partition.fsType = FS_NTFS;
        v.drive.partition.firstSector = plan.first;
        // With no boot sector to say otherwise, the volume is taken to run to the device's end.
        v.drive.partition.sectorCount = deviceSectors - plan.first;
        PutLe16(FatBoot(v, BPB_BYTES_PER_SECTOR), uint16_t(bps));
        *FatBoot(v, BPB_SECTORS_PER_CLUSTER) = encodedSpc;
        // The hidden-sectors field is 32 bits, so starts beyond that are truncated there;
        // partition.firstSector keeps the full value.
        PutLe32(FatBoot(v, BPB_HIDDEN_SECTORS), uint32_t(plan.first));
        PutLe64(FatBoot(v, NTFS_TOTAL_SECTORS), deviceSectors - plan.first);
        PutLe64(FatBoot(v, NTFS_MFT_CLUSTER), plan.mftCluster);
        *FatBoot(v, NTFS_RECORD_SIZE) = EncodeNtfsRecordSize(plan.recordBytes, uint64_t(plan.sectorsPerCluster) * bps);
        found.rebuilt.push_back(std::move(v));
    }
    // Each new volume takes the first $MFT copy it can use as its map.
    for (size_t i = firstNew; i < found.rebuilt.size(); ++i) {
        for (size_t c = 0; c < found.mftCopies.size(); ++c) {
            // A copy that loads is erased so that no two volumes share it; LoadMftRunList refuses
            // copies that do not sit at this volume's $MFT cluster.
            if (LoadMftRunListFromCopy(found.mftCopies[c], found.rebuilt[i])) {
                found.mftCopies.erase(found.mftCopies.begin() + std::ptrdiff_t(c));
                break;
            }
        }
    }
    // Claims come after every map is loaded, since ClaimMftRecords checks records against mftMap.
    for (size_t i = firstNew; i < found.rebuilt.size(); ++i) ClaimMftRecords(found.rebuilt[i], found, mftList);

    // Second pass: records no volume took. A record inside another kind of found volume, lying where the $MFT of
    // an NTFS volume formatted at that volume's start would hold it (its $MFT at cluster 0xC0000 or 1), rebuilds
    // that volume; any other goes to the NTFS volume containing it whose $MFT start it is nearest to.
    auto makeVolume = [&](uint64_t first, uint32_t spc, uint64_t mftCluster, uint64_t recordBytes) {
        // Builds the same boot bytes as the planned volumes; the encodability of spc was already
        // checked before this is called.
        LostVolume v;
        v.kind = LOST_NTFS_REBUILT;
        v.drive.device = device;
        v.drive.partition.fsType = FS_NTFS;
        v.drive.partition.firstSector = first;
        v.drive.partition.sectorCount = deviceSectors - first;
        PutLe16(FatBoot(v, BPB_BYTES_PER_SECTOR), uint16_t(bps));
        *FatBoot(v, BPB_SECTORS_PER_CLUSTER) = EncodeNtfsSectorsPerCluster(spc);
        PutLe32(FatBoot(v, BPB_HIDDEN_SECTORS), uint32_t(first));
        PutLe64(FatBoot(v, NTFS_TOTAL_SECTORS), deviceSectors - first);
        PutLe64(FatBoot(v, NTFS_MFT_CLUSTER), mftCluster);
        *FatBoot(v, NTFS_RECORD_SIZE) = EncodeNtfsRecordSize(recordBytes, uint64_t(spc) * bps);
        return v;
    };
    // inList: still unclaimed; taken: given to a volume by this pass (removed from the list in one go).
    std::vector<uint8_t> inList(found.mftRecords.size(), 0), taken(found.mftRecords.size(), 0);
    for (uint32_t i : mftList) inList[i] = 1;
    // ClaimMftRecords moves indices out of mftList by itself, so after any claim inList is rebuilt
    // from the list as it now stands, and taken indices are dropped.
    auto compact = [&] {
        std::erase_if(mftList, [&](uint32_t i) { return taken[i] != 0; });
        std::fill(inList.begin(), inList.end(), 0);
        for (uint32_t i : mftList) inList[i] = 1;
    };
    // Iterates over a snapshot, because mftList shrinks while the loop runs.
    const std::vector<uint32_t> pending = mftList;
    for (uint32_t idx : pending) {
        if (!inList[idx] || taken[idx]) continue;  // claimed meanwhile
        const FoundMftRecord& r = found.mftRecords[idx];
        // spcR is the record's cluster size in sectors, and is 0 when clusterBytes is unknown.
        const uint64_t s = r.sector, n = r.recordNumber, spcR = r.clusterBytes / bps;
        // Records of its size lie before it in its MFT: two 512-byte sectors each, or one sector of 4,096 bytes.
        const uint64_t recordSectors = std::max<uint64_t>(1, r.recordBytes / bps);
        // Skips a record whose number would put its $MFT before sector 0, or whose cluster size no
        // boot byte can hold.
        if (s / recordSectors < n || spcR > 0xFF || EncodeNtfsSectorsPerCluster(spcR) == 0) continue;
        const uint64_t z = spcR * 0xC0000;
        LostVolume* best = nullptr;
        // bestD starts at a fixed cap, so a record lying further than that into every volume goes
        // to none.
        uint64_t bestD = 0x80000000;
        auto candidate = [&](LostVolume& v) {
            const uint64_t f = v.drive.partition.firstSector, cnt = v.drive.partition.sectorCount;
            if (s < f || s - f >= cnt) return;
            const uint64_t d = s - f, eighth = cnt / 8;
            // A volume qualifies if no claim already reached record n, its cluster size matches,
            // and the record lies within an eighth of it. That bound grows by z once the eighth
            // reaches z: for 8,000,000 sectors and spcR 8 the eighth is 1,000,000, below z of
            // 6,291,456, so the bound stays 1,000,000. The nearest such volume start wins.
            if (v.highest < n && NtfsSectorsPerCluster(v) == spcR && d < (eighth < z ? eighth : eighth + z) &&
                d < bestD) {
                best = &v;
                bestD = d;
            }
        };
        bool built = false;
        for (LostVolume& v : found.volumes) {
            const uint64_t f = v.drive.partition.firstSector, cnt = v.drive.partition.sectorCount;
            if (s < f || s - f >= cnt) continue;
            if (v.kind == LOST_NTFS_FOUND) {
                candidate(v);
                continue;
            }
            // A non-NTFS volume needs a known cluster size and room for n records between its
            // start and the record.
            if (r.clusterBytes == 0 || s - f < recordSectors * n) continue;
            // The $MFT begins n records before the record; the volume begins M' clusters before that.
            const uint64_t mftStart = s - recordSectors * n;
            uint64_t mftCluster = 0;
            // For example f 2048, spcR 8, n 16 and recordSectors 2 with s 6,293,536 give an $MFT
            // start of 6,293,504, which is z past f, so the $MFT cluster is 0xC0000.
            if (mftStart - f == z)
                mftCluster = 0xC0000;
            else if (mftStart - f == spcR)
                mftCluster = 1;
            else
                continue;
            // In both cases first comes out equal to f, the containing volume's start.
            const uint64_t first = mftStart - mftCluster * spcR;
            bool known = false;
            for (const LostVolume& w : found.rebuilt)
                known = known || (w.kind == LOST_NTFS_REBUILT && w.drive.partition.firstSector == first &&
                                  Le64(FatBoot(w, NTFS_MFT_CLUSTER)) == mftCluster && NtfsSectorsPerCluster(w) == spcR);
            // A volume with this start, $MFT cluster and cluster size already rebuilt is not made
            // again.
            if (known || first >= deviceSectors) continue;
            found.rebuilt.push_back(makeVolume(first, uint32_t(spcR), mftCluster, r.recordBytes));
            // Compacting before the claim hands ClaimMftRecords a list without the taken indices;
            // compacting after it updates inList for the indices it moved.
            compact();
            ClaimMftRecords(found.rebuilt.back(), found, mftList);
            compact();
            built = true;
            break;
        }
        if (built) continue;
        for (LostVolume& v : found.rebuilt)
            if (v.kind == LOST_NTFS_REBUILT) candidate(v);
        if (!best) continue;
        // A taken index stays in mftList until the next compact, and inList plus taken keep later
        // iterations from using it twice.
        taken[idx] = 1;
        best->claimed.push_back(idx);
        RaiseHighestByRecord(*best, r);
    }
    // Drops every index this pass gave away, leaving only records no volume took.
    compact();
}
