#include "engine/volume/in_use_map.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "engine/conversions.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/cluster_claims.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/file_name.h"
#include "engine/scan_context.h"
#include "engine/validators/mft_record.h"
#include "engine/volume/cluster_map.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"
#include "platform/device.h"

namespace {

// FAT boot sector (BPB) fields.
constexpr uint16_t FAT_MIRRORING_OFF = 0x80;  // in FAT32_FLAGS: only the FAT of bits 0-3 is kept
// exFAT boot sector fields.
// NTFS boot sector fields.
constexpr uint64_t NTFS_BITMAP_RECORD = 6;  // $Bitmap

// A FAT12 volume has fewer clusters than this.
constexpr uint64_t FAT12_CLUSTER_LIMIT = 4085;
// Root folder clusters of an exFAT volume walked for its bitmap entry (mkfs.exfat puts it first).
constexpr uint64_t EXFAT_ROOT_CLUSTER_BUDGET = 256;
// The map is read through a buffer of this size.
constexpr uint64_t READ_CHUNK = 1 << 20;

std::shared_ptr<const InUseMap> Unknown(std::string why) {
    return std::make_shared<InUseMap>(std::move(why));
}

// Bits for count clusters; false when they cannot be allocated.
bool MakeBits(uint64_t count, std::vector<uint64_t>* bits) {
    try {
        bits->assign(count / 64 + 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void SetBit(std::vector<uint64_t>& bits, uint64_t i) {
    bits[i / 64] |= uint64_t(1) << (i % 64);
}

// Reads length bytes from offset of device in chunks, handing each chunk to fn(bytes, n, doneSoFar).
template <class Fn>
bool ReadChunks(const Device& device, uint64_t offset, uint64_t length, Fn&& fn) {
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size_t(std::min(length, READ_CHUNK)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min(length - done, READ_CHUNK);
        if (offset + done > device.Size() || !device.ReadExact(buffer.data(), size_t(n), offset + done)) return false;
        fn(buffer.data(), n, done);
        done += n;
    }
    return true;
}

struct Volume {
    const Device& device;
    uint64_t start;  // device byte of the boot sector
    // The device's end: the file system now there may reach past the partition entry of an old volume (an NTFS
    // volume's entry leaves out the backup boot sector that a FAT32 format over it takes in).
    uint64_t end;
};

// FAT12, FAT16 and FAT32: the first FAT, an entry other than 0 in use.
std::shared_ptr<const InUseMap> ReadFatMap(const Volume& v, const uint8_t* boot) {
    const uint64_t bps = Le16(boot + BPB_BYTES_PER_SECTOR), spc = boot[BPB_SECTORS_PER_CLUSTER];
    const uint64_t reserved = Le16(boot + BPB_RESERVED_SECTORS), fats = boot[BPB_FAT_COUNT];
    const uint64_t rootEntries = Le16(boot + BPB_ROOT_ENTRIES);
    const uint64_t fatSize = Le16(boot + BPB_FAT_SIZE_16) ? Le16(boot + BPB_FAT_SIZE_16) : Le32(boot + FAT32_FAT_SIZE);
    const uint64_t total =
        Le16(boot + BPB_TOTAL_SECTORS_16) ? Le16(boot + BPB_TOTAL_SECTORS_16) : Le32(boot + BPB_TOTAL_SECTORS_32);
    const uint64_t rootSectors = (rootEntries * 32 + bps - 1) / std::max<uint64_t>(bps, 1);
    const uint64_t dataStart = reserved + fats * fatSize + rootSectors;
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || spc == 0 || (spc & (spc - 1)) || reserved == 0 || fats == 0 ||
        fatSize == 0 || total <= dataStart || dataStart * bps >= v.end - v.start)
        return Unknown("its boot sector does not describe a FAT volume that fits its device");
    // The count decides FAT12, FAT16 or FAT32 from the volume's own size; the map holds only the clusters its
    // device holds (an image cut short, or a size claimed past the disk): those past its end cannot be read.
    const uint64_t clusters = (total - dataStart) / spc;
    const uint64_t mapped = std::min(clusters, ((v.end - v.start) / bps - dataStart) / spc);
    // A FAT size in the FAT32 field makes a FAT32 volume whatever its cluster count (mkfs.vfat -F 32 makes small
    // ones); otherwise the count tells FAT12 from FAT16.
    const unsigned bits = Le16(boot + BPB_FAT_SIZE_16) == 0 ? 32 : clusters < FAT12_CLUSTER_LIMIT ? 12 : 16;
    // A FAT32 volume has no root folder area and keeps its size in the 32-bit field: a value in either 16-bit
    // field would put its clusters elsewhere than the volume is read, and the map would answer for other bytes.
    if (bits == 32 && (rootEntries != 0 || Le16(boot + BPB_TOTAL_SECTORS_16) != 0))
        return Unknown("its boot sector gives a FAT32 volume fields of another geometry");
    // Entries 0 and 1 and one per cluster, the last FAT12 entry's half byte rounded up: a FAT its clusters fill to
    // the last entry is the right size.
    const uint64_t fatBytes = ((clusters + 2) * bits + 7) / 8;
    if (fatBytes > fatSize * bps) return Unknown("its FAT is smaller than its clusters need");
    // Reads FAT number index (0-based) into a map.
    const auto readFat = [&](uint64_t index, std::vector<uint64_t>& map) {
        if (!MakeBits(mapped, &map)) return false;
        // FAT12 entries straddle chunk ends, so the whole FAT12 (at most 6 KiB) is read in one chunk.
        std::vector<uint8_t> fat12;
        const bool read =
            ReadChunks(v.device, v.start + (reserved + index * fatSize) * bps, fatBytes,
                       [&](const uint8_t* p, uint64_t n, uint64_t done) {
                           if (bits == 12) {
                               fat12.insert(fat12.end(), p, p + n);
                               return;
                           }
                           const uint64_t width = bits / 8;
                           for (uint64_t e = (done + width - 1) / width; (e + 1) * width <= done + n; ++e) {
                               if (e < 2 || e >= mapped + 2) continue;
                               const uint8_t* at = p + (e * width - done);
                               const uint32_t value = bits == 16 ? Le16(at) : Le32(at) & 0x0FFFFFFF;
                               if (value != 0) SetBit(map, e - 2);
                           }
                       });
        if (!read) return false;
        for (uint64_t e = 2; bits == 12 && e < mapped + 2 && e * 3 / 2 + 1 < fat12.size(); ++e) {
            const uint16_t pair = Le16(fat12.data() + e * 3 / 2);
            if ((e & 1 ? pair >> 4 : pair & 0x0FFF) != 0) SetBit(map, e - 2);
        }
        return true;
    };
    // A FAT32 volume may keep one FAT only (mirroring off): that one is read, alone.
    const uint16_t extFlags = bits == 32 ? Le16(boot + FAT32_FLAGS) : 0;
    const bool mirrored = !(extFlags & FAT_MIRRORING_OFF);
    const uint64_t first = mirrored ? 0 : extFlags & 0x0F;
    if (first >= fats) return Unknown("its boot sector names a FAT it does not have");
    std::vector<uint64_t> map;
    if (!readFat(first, map)) return Unknown("its FAT could not be read");
    // The copies of a mirrored FAT hold the same entries. Entries cleared in one copy only (a FAT wiped, or
    // written over) may be the damage: a cluster that any copy holds in use is taken as in use.
    for (uint64_t i = 1; mirrored && i < fats; ++i) {
        std::vector<uint64_t> copy;
        if (!readFat(i, copy)) return Unknown("its FAT could not be read");
        for (size_t w = 0; w < map.size() && w < copy.size(); ++w) map[w] |= copy[w];
    }
    return std::make_shared<InUseMap>(v.start, v.start + (dataStart + mapped * spc) * bps, v.start + dataStart * bps,
                                      spc * bps, mapped, std::move(map));
}

// exFAT: the allocation bitmap, found through the root folder's bitmap entry.
std::shared_ptr<const InUseMap> ReadExfatMap(const Volume& v, const uint8_t* boot) {
    const uint64_t bps = ExfatBytesPerSector(boot), spc = ExfatSectorsPerCluster(boot);
    const uint64_t clusterBytes = bps * spc, claimed = Le32(boot + EXFAT_CLUSTER_COUNT);
    uint64_t heap = 0, fat = 0;
    if (clusterBytes == 0 || claimed == 0 || !CheckedMul(Le32(boot + EXFAT_HEAP_OFFSET), bps, &heap) ||
        !CheckedAdd(heap, v.start, &heap) || !CheckedMul(Le32(boot + EXFAT_FAT_OFFSET), bps, &fat) ||
        !CheckedAdd(fat, v.start, &fat) || heap >= v.end)
        return Unknown("its boot sector does not describe an exFAT volume that fits its device");
    // The map holds only the clusters its device holds (an image cut short, or a count claimed past the disk):
    // those past its end cannot be read. The bitmap's length is still the volume's own.
    const uint64_t clusters = std::min(claimed, (v.end - heap) / clusterBytes);
    if (clusters == 0) return Unknown("its boot sector does not describe an exFAT volume that fits its device");
    const auto clusterAt = [&](uint64_t c) { return heap + (c - 2) * clusterBytes; };
    const auto isCluster = [&](uint64_t c) { return c >= 2 && c < clusters + 2; };
    // The cluster after c in a chain: the FAT's link, or the next one where the FAT holds none (a chain the
    // volume keeps without FAT links).
    const auto next = [&](uint64_t c, uint64_t* out) {
        uint8_t entry[4];
        if (!v.device.ReadExact(entry, 4, fat + c * 4)) return false;
        const uint32_t link = Le32(entry);
        *out = link == 0 ? c + 1 : link;
        return true;
    };
    std::vector<uint8_t> cluster;
    try {
        cluster.resize(size_t(clusterBytes));
    } catch (const std::bad_alloc&) {
        return Unknown("its root folder is too large to hold in memory");
    }
    uint64_t mapCluster = 0, mapBytes = 0;
    std::vector<uint64_t> rootClusters;  // the root folder's clusters walked, each in use on a sound bitmap
    uint64_t c = Le32(boot + EXFAT_ROOT_CLUSTER);
    for (uint64_t steps = 0; isCluster(c) && steps < EXFAT_ROOT_CLUSTER_BUDGET; ++steps) {
        if (!v.device.ReadExact(cluster.data(), cluster.size(), clusterAt(c)))
            return Unknown("its root folder could not be read");
        bool end = false;
        for (size_t at = 0; at + 32 <= cluster.size() && !end; at += 32) {
            const uint8_t* e = cluster.data() + at;
            end = e[0] == 0;
            if (e[0] == EXFAT_TYPE_BITMAP && !(e[EXFAT_BITMAP_FLAGS] & 1)) {
                // A volume has one first bitmap: a second entry leaves no way to tell which is the volume's.
                if (mapCluster != 0) return Unknown("its root folder names two allocation bitmaps");
                mapCluster = Le32(e + EXFAT_ENTRY_FIRST_CLUSTER);
                mapBytes = Le64(e + EXFAT_ENTRY_DATA_LENGTH);
            }
        }
        rootClusters.push_back(c);
        if (end || !next(c, &c)) break;
    }
    if (!isCluster(mapCluster) || mapBytes < (claimed + 7) / 8 || mapBytes > claimed * clusterBytes)
        return Unknown("its allocation bitmap could not be found");
    std::vector<uint64_t> map;
    if (!MakeBits(clusters, &map)) return Unknown("its allocation bitmap is too large to hold in memory");
    const uint64_t need = (clusters + 7) / 8;
    uint64_t done = 0;
    std::vector<uint64_t> ownClusters = rootClusters;  // the bitmap's and the root folder's: in use on a sound one
    for (c = mapCluster; done < need;) {
        if (!isCluster(c) || !v.device.ReadExact(cluster.data(), cluster.size(), clusterAt(c)))
            return Unknown("its allocation bitmap could not be read");
        ownClusters.push_back(c);
        const uint64_t n = std::min<uint64_t>(need - done, cluster.size());
        for (uint64_t i = 0; i < n; ++i)
            if (cluster[i]) map[(done + i) / 8] |= uint64_t(cluster[i]) << ((done + i) % 8 * 8);
        done += n;
        if (done < need && !next(c, &c)) return Unknown("its allocation bitmap could not be read");
    }
    // Bits past the cluster count are not clusters.
    if (clusters % 64) map[clusters / 64] &= (uint64_t(1) << (clusters % 64)) - 1;
    // A bitmap that calls its own clusters or the root folder's free is not this volume's map (an entry pointed
    // at a free run, a bitmap wiped): every cluster would read as free.
    for (uint64_t own : ownClusters)
        if (own - 2 < clusters && !(map[(own - 2) / 64] >> ((own - 2) % 64) & 1))
            return Unknown("its allocation bitmap calls its own clusters or the root folder's free");
    return std::make_shared<InUseMap>(v.start, heap + clusters * clusterBytes, heap, clusterBytes, clusters,
                                      std::move(map));
}

// True when the record's $FILE_NAME is name (ASCII).
bool NamedAs(std::span<const uint8_t> record, const char* name) {
    AttributeHeader h;
    std::span<const uint8_t> value;
    const size_t length = std::strlen(name);
    if (FindAttributeHeader(record, ATTR_FILE_NAME, &h) != NtfsParse::OK || h.nonResident ||
        ResidentValue(record, h, &value) != NtfsParse::OK || value.size() < FN_NAME + 2 * length ||
        value[FN_NAME_LENGTH] != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (Le16(value.data() + FN_NAME + 2 * i) != uint8_t(name[i])) return false;
    return true;
}

// NTFS: $Bitmap, the unnamed $DATA of MFT record 6.
std::shared_ptr<const InUseMap> ReadNtfsMap(const Volume& v, const uint8_t* boot) {
    const uint64_t bps = Le16(boot + BPB_BYTES_PER_SECTOR),
                   spc = DecodeNtfsSectorsPerCluster(boot[BPB_SECTORS_PER_CLUSTER]);
    const uint64_t clusterBytes = bps * spc;
    const uint64_t recordBytes = NtfsFileRecordSize(boot);
    if (bps < 512 || bps > 4096 || spc == 0 || recordBytes < MFT_RECORD_BYTES || recordBytes > MAX_MFT_RECORD_BYTES)
        return Unknown("its boot sector does not describe an NTFS volume");
    // The clusters are those the device holds and the map covers: the boot sector's total sectors play no part,
    // so a damaged count can neither leave clusters past it unmapped (read as free) nor shift the map.
    const uint64_t deviceClusters = (v.end - v.start) / clusterBytes;
    uint64_t mftAt = 0, recordAt = 0;
    if (deviceClusters == 0 || !CheckedMul(Le64(boot + NTFS_MFT_CLUSTER), clusterBytes, &mftAt) ||
        !CheckedAdd(mftAt, v.start, &mftAt) || !CheckedAdd(mftAt, NTFS_BITMAP_RECORD * recordBytes, &recordAt))
        return Unknown("its boot sector does not describe an NTFS volume");
    // Records are of the volume's own size: 4,096 bytes on disks of 4,096-byte sectors.
    std::vector<uint8_t> record(recordBytes);
    AttributeHeader h;
    std::vector<DataRun> runs;
    if (!v.device.ReadExact(record.data(), record.size(), recordAt) || !FixupMftRecord(record, true, recordBytes) ||
        FindAttributeHeader(record, ATTR_DATA, &h, true) != NtfsParse::OK || !h.nonResident ||
        DecodeMappingPairs(std::span<const uint8_t>(record).subspan(h.offset + h.runsOffset, h.length - h.runsOffset),
                           deviceClusters, &runs) != NtfsParse::OK)
        return Unknown("its $Bitmap could not be read");
    // Record 6 copied over by another record would hand that record's data in as the map.
    if (!NamedAs(record, "$Bitmap")) return Unknown("its MFT record 6 is not $Bitmap");
    const uint64_t clusters = std::min(deviceClusters, std::min(h.realSize, deviceClusters) * 8);
    std::vector<uint64_t> map;
    if (!MakeBits(clusters, &map)) return Unknown("its $Bitmap is too large to hold in memory");
    const uint64_t need = (clusters + 7) / 8;
    uint64_t done = 0;
    for (const DataRun& r : runs) {
        if (done >= need) break;
        const uint64_t n = std::min(need - done, r.clusters * clusterBytes);
        // A sparse run holds no map: its clusters would all read as free.
        if (r.hole) return Unknown("its $Bitmap has sparse runs");
        const bool read =
            ReadChunks(v.device, v.start + r.lcn * clusterBytes, n, [&](const uint8_t* p, uint64_t k, uint64_t at) {
                for (uint64_t i = 0; i < k; ++i)
                    if (p[i]) map[(done + at + i) / 8] |= uint64_t(p[i]) << ((done + at + i) % 8 * 8);
            });
        if (!read) return Unknown("its $Bitmap could not be read");
        done += n;
    }
    if (done < need) return Unknown("its $Bitmap is shorter than its clusters");
    if (clusters % 64) map[clusters / 64] &= (uint64_t(1) << (clusters % 64)) - 1;
    // Every record of the MFT: the clusters of files in use must be set in the map (a map wiped or replaced is not
    // believed), and which record wrote each cluster last.
    std::vector<uint8_t> mftRecord(recordBytes);
    NtfsMftWalk walk;
    if (v.device.ReadExact(mftRecord.data(), mftRecord.size(), mftAt) && FixupMftRecord(mftRecord, true, recordBytes))
        walk = WalkNtfsMft(v.device, v.start, clusterBytes, clusters, recordBytes, mftRecord,
                           [&](uint64_t c) { return c >= clusters || (map[c / 64] >> (c % 64) & 1); });
    if (walk.liveClusterFree)
        return Unknown("its $Bitmap marks cluster " + std::to_string(walk.liveClusterFreeAt) +
                       " of a file in use as free");
    auto known = std::make_shared<InUseMap>(v.start, v.start + clusters * clusterBytes, v.start, clusterBytes, clusters,
                                            std::move(map));
    known->SetNtfsClaims(std::move(walk.claims));
    return known;
}

}  // namespace

InUseMap::InUseMap(uint64_t volumeStart, uint64_t volumeEnd, uint64_t heapStart, uint64_t clusterBytes,
                   uint64_t clusterCount, std::vector<uint64_t> bits)
    : volumeStart_(volumeStart),
      volumeEnd_(volumeEnd),
      heapStart_(heapStart),
      clusterBytes_(clusterBytes),
      clusterCount_(clusterCount),
      bits_(std::move(bits)) {}

bool InUseMap::InUse(uint64_t offset, uint64_t length) const {
    if (!Known() || length == 0) return false;
    uint64_t end;
    if (!CheckedAdd(offset, length, &end)) end = UINT64_MAX;
    offset = std::max(offset, volumeStart_);
    end = std::min(end, volumeEnd_);
    if (offset >= end) return false;
    if (offset < heapStart_) return true;
    const uint64_t first = (offset - heapStart_) / clusterBytes_;
    const uint64_t last = std::min((end - 1 - heapStart_) / clusterBytes_, clusterCount_ - 1);
    for (uint64_t i = first; i <= last && i < clusterCount_; ++i)
        if (bits_[i / 64] >> (i % 64) & 1) return true;
    return false;
}

std::shared_ptr<const InUseMap> ReadInUseMap(const Device& device, uint64_t firstSector, uint64_t sectorCount,
                                             uint32_t bytesPerSector, const uint8_t* knownBoot) {
    uint64_t start, length, end;
    if (bytesPerSector == 0 || !CheckedMul(firstSector, bytesPerSector, &start) ||
        !CheckedMul(sectorCount, bytesPerSector, &length) || !CheckedAdd(start, length, &end))
        return Unknown("its partition lies past any device");
    const Volume v{device, start, device.Size()};
    uint8_t boot[512];
    if (v.end <= v.start || v.end - v.start < sizeof boot || !device.ReadExact(boot, sizeof boot, start))
        return Unknown("its boot sector could not be read");
    if (knownBoot && (boot[BOOT_SIGNATURE] != 0x55 || boot[BOOT_SIGNATURE + 1] != 0xAA))
        std::memcpy(boot, knownBoot, sizeof boot);
    if (boot[BOOT_SIGNATURE] != 0x55 || boot[BOOT_SIGNATURE + 1] != 0xAA)
        return Unknown("no boot sector of a known file system starts it");
    if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return ReadNtfsMap(v, boot);
    if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) return ReadExfatMap(v, boot);
    if (boot[0] == 0xEB || boot[0] == 0xE9) return ReadFatMap(v, boot);
    return Unknown("no boot sector of a known file system starts it");
}

namespace {

// The map of the volume a FAT32 or exFAT scan reads (not one an unformat rebuilt, nor one whose partition holds
// another boot sector now) answers for the clusters the scan reads only when both place them alike: a boot field the
// scan does not use (a root entry count, a sector size other than the device's) would move the map's clusters off the
// scan's. Such a map is unknown.
std::shared_ptr<const InUseMap> InScanGeometry(const ScanContext& ctx, int slot, const SlotView& v,
                                               std::shared_ptr<const InUseMap> map) {
    const uint8_t fs = v.FsType();
    const bool exfat = fs == FS_EXFAT;
    if (!map->Known() || (!exfat && !IsFat32Type(fs)) || !v.boot ||
        (ctx.g_deviceIndex == slot + 1 && ctx.g_scanMode == SCAN_MODE_UNFORMAT))
        return map;
    // The map is of the boot sector at the partition's start. Where that is another volume than the one the scan
    // reads (another file system, or another serial number: a volume formatted over, a lost volume found below
    // another), the map is the other volume's, asked by device bytes in its own geometry, as it should be.
    uint8_t sector[512];
    uint64_t at = 0;
    if (!CheckedMul(v.partition->firstSector, v.device->BytesPerSector(), &at) ||
        !v.device->handle->ReadExact(sector, sizeof sector, at))
        return map;
    const bool sameVolume = exfat ? std::memcmp(sector + 3, "EXFAT   ", 8) == 0 &&
                                        Le32(sector + EXFAT_SERIAL) == Le32(v.boot + EXFAT_SERIAL)
                                  : std::memcmp(sector + FAT32_TYPE_TEXT, "FAT32   ", 8) == 0 &&
                                        Le32(sector + FAT32_VOLUME_ID) == Le32(v.boot + FAT32_VOLUME_ID);
    if (!sameVolume) return map;
    const auto lba = [&](uint64_t c) {
        return exfat ? ExfatClusterToLba(ctx, slot, c) : Fat32ClusterToLba(ctx, slot, c);
    };
    const uint64_t bps = v.device->BytesPerSector(), first = lba(2), second = lba(3);
    uint64_t heap = 0, clusterBytes = 0;
    if (first != INVALID_LBA && second != INVALID_LBA && second > first && CheckedMul(first, bps, &heap) &&
        CheckedMul(second - first, bps, &clusterBytes) && heap == map->HeapStart() &&
        clusterBytes == map->ClusterBytes())
        return map;
    return Unknown("its boot sector places its clusters elsewhere than the volume is read");
}

}  // namespace

std::shared_ptr<const InUseMap> InUseMapOfSlot(const ScanContext& ctx, int slot) {
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return nullptr;
    // The volume's place on the device under every window and stop switch: a background read's device (through
    // its own stop switch) and the scan's name the same volume.
    const uint32_t bps = v.device->BytesPerSector();
    std::shared_ptr<const Device> root = v.device->handle;
    uint64_t start = 0, length = 0, offset = 0;
    if (!CheckedMul(v.partition->firstSector, bps, &start) || !CheckedMul(v.partition->sectorCount, bps, &length))
        return ReadInUseMap(*v.device->handle, v.partition->firstSector, v.partition->sectorCount, bps);
    for (; root->Base(); root = root->Base())
        if (!CheckedAdd(offset, root->BaseOffset(), &offset)) break;
    if (!CheckedAdd(start, offset, &start))
        return ReadInUseMap(*v.device->handle, v.partition->firstSector, v.partition->sectorCount, bps);
    const std::shared_ptr<InUseMapCache> cache = ctx.g_inUseMaps;
    const auto find = [&]() -> std::shared_ptr<const InUseMap> {
        for (const InUseMapCache::Entry& e : cache->entries)
            if (e.device == root && e.start == start && e.length == length) return e.map;
        return nullptr;
    };
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (std::shared_ptr<const InUseMap> map = find()) return map;
        generation = cache->generation;
    }
    // Read without the lock: a whole $Bitmap or FAT takes its time, and other volumes' callers go on meanwhile.
    // Two callers that ask for the same volume at once may both read it; the first map kept serves both after.
    // A volume Full Scan found by its backup boot sector, its first sector gone, is read by the sector it was found by.
    const uint8_t* knownBoot = slot == FOUND_SLOT ? v.boot : nullptr;
    std::shared_ptr<const InUseMap> map = InScanGeometry(
        ctx, slot, v,
        ReadInUseMap(*v.device->handle, v.partition->firstSector, v.partition->sectorCount, bps, knownBoot));
    // A read its caller stopped says nothing of the volume: it is not kept for the others.
    if (v.device->handle->Stopped()) return map;
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (cache->generation != generation) return map;
    if (std::shared_ptr<const InUseMap> kept = find()) return kept;
    cache->entries.push_back({root, start, length, map});
    return map;
}

void ForgetInUseMaps(const ScanContext& ctx) {
    std::lock_guard<std::mutex> lock(ctx.g_inUseMaps->mutex);
    ctx.g_inUseMaps->entries.clear();
    ++ctx.g_inUseMaps->generation;
}

bool TestedAgainstInUseMap(const ScanContext& ctx, const FileRecord& record) {
    if (record.state == STATE_FOUND_BY_TYPE) return false;
    if (record.state != STATE_LIVE) return true;
    const int slot = int(record.deviceIndex) - 1;
    if (ctx.g_scanMode != SCAN_MODE_UNFORMAT) {
        // A live NTFS record that the MFT now on the partition does not hold (one a Full Scan found past the MFT's
        // last record, left over from an older volume) is no file of that volume: its clusters are as likely
        // taken as a deleted file's.
        const SlotView v = ViewSlot(ctx, slot);
        if (!v.device || !v.device->Valid() || v.FsType() != FS_NTFS) return false;
        const std::shared_ptr<const InUseMap> map = InUseMapOfSlot(ctx, slot);
        const NtfsClusterClaims* claims = map && map->Known() ? map->NtfsClaims() : nullptr;
        const uint64_t at = NtfsRecordPosition(record.start, v.device->BytesPerSector());
        return claims && at != ~uint64_t(0) && !claims->RecordAt(at).has_value();
    }
    const SlotView v = ViewSlot(ctx, slot);
    const std::shared_ptr<const InUseMap> map = InUseMapOfSlot(ctx, slot);
    if (!map || !map->Known()) return true;
    const uint32_t bps = v.device->BytesPerSector();
    if (ctx.g_unformatFs == FS_NTFS) {
        const uint64_t at = NtfsRecordPosition(record.start, bps);
        if (at == ~uint64_t(0)) return true;
        // The new volume's own records are those of its MFT, as far as the MFT's size: the clusters the MFT holds
        // reach further (allocated ahead), and an old record there, past the new MFT's last record, is the old
        // volume's, its data as likely taken as any.
        if (const NtfsClusterClaims* claims = map->NtfsClaims()) return !claims->RecordAt(at).has_value();
        return !map->InUse(at, MFT_RECORD_BYTES);
    }
    const bool exfat = ctx.g_unformatFs == FS_EXFAT;
    if (!exfat && !IsFatType(ctx.g_unformatFs)) return true;
    if (map->ClusterBytes() != ctx.g_sectorsPerCluster * bps || map->HeapStart() != ctx.g_dataStart * bps) return true;
    const uint64_t lba =
        exfat ? ExfatClusterToLba(ctx, slot, record.start) : Fat32ClusterToLba(ctx, slot, record.start);
    return lba == INVALID_LBA || !map->InUse(lba * bps, map->ClusterBytes());
}

uint64_t UnformatNtfsSectorsPerCluster(const ScanContext& ctx, const FileRecord& record) {
    if (ctx.g_scanMode != SCAN_MODE_UNFORMAT || ctx.g_unformatFs != FS_NTFS || record.deviceIndex == 0 ||
        record.deviceIndex != ctx.g_deviceIndex || record.kind != KIND_FILE)
        return 0;
    const SlotView v = ViewSlot(ctx, int(record.deviceIndex) - 1);
    const std::shared_ptr<const InUseMap> map = InUseMapOfSlot(ctx, int(record.deviceIndex) - 1);
    const NtfsClusterClaims* claims = map && map->Known() ? map->NtfsClaims() : nullptr;
    const uint32_t bps = v.device ? v.device->BytesPerSector() : 0;
    if (!claims || bps == 0 || map->ClusterBytes() % bps != 0) return 0;
    const uint64_t at = NtfsRecordPosition(record.start, bps);
    return at != ~uint64_t(0) && claims->RecordAt(at).has_value() ? map->ClusterBytes() / bps : 0;
}

uint64_t ClustersInUse(const InUseMap& map, const SectorRuns& runs, uint64_t clusterSectors, uint32_t bytesPerSector,
                       std::optional<uint32_t> ntfsOwner, std::vector<bool>* taken) {
    const NtfsClusterClaims* claims = ntfsOwner ? map.NtfsClaims() : nullptr;
    if (clusterSectors == 0 || bytesPerSector == 0) return 0;
    uint64_t count = 0, index = 0;  // index: the file's sector at the start of the run
    uint64_t counted = UINT64_MAX;  // the file's cluster counted last: a cluster split over two runs counts once
    for (const SectorRuns::Run& r : runs.Runs()) {
        // Each piece of the run that falls in one of the file's clusters is one question.
        for (uint64_t i = index; i < r.end;) {
            const uint64_t cluster = i / clusterSectors;
            const uint64_t n = std::min(r.end, (cluster + 1) * clusterSectors) - i;
            const uint64_t at = (r.first + (i - index)) * bytesPerSector;
            if (taken && taken->size() <= cluster) taken->resize(cluster + 1, false);
            if (cluster != counted && r.first != HOLE_SECTOR &&
                (map.InUse(at, n * bytesPerSector) ||
                 (claims && claims->ClaimedLater(at, n * bytesPerSector, *ntfsOwner)))) {
                ++count;
                counted = cluster;
                if (taken) (*taken)[cluster] = true;
            }
            i += n;
        }
        index = r.end;
    }
    return count;
}

std::string OverwrittenCause(uint64_t inUse, uint64_t clusters) {
    return "overwritten: " + std::to_string(inUse) + " of its " + std::to_string(clusters) +
           " clusters now belong to other files";
}

std::string UncheckedMapLine(const InUseMap& map) {
    return "Not checked: the allocation map of the volume could not be read (" + map.Failure() +
           "), so its deleted files were copied without a check that their clusters are still free";
}
