// Geometry of a lost volume whose boot sector is gone, derived from the positions of the directory runs and MFT
// records the full-scan sweep found. These are the pure halves of the lost-volume rebuild: they look only at
// positions and numbers, never at the device, so every bound can be tested on a handful of crafted values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// Where a FAT directory run was found: the device sector of its "." entry, its "." cluster and its ".." cluster
// (0 when the parent is the root).
struct FatRunPosition {
    uint64_t firstSector = 0;
    uint64_t cluster = 0;
    uint64_t parentCluster = 0;
};

struct Fat32Geometry {
    uint32_t sectorsPerCluster = 0;  // 2..128
    uint16_t reservedSectors = 0;
    uint8_t fatCount = 0;
    uint32_t fatSectors = 0;  // FATSz32
    uint64_t dataStart = 0;   // device sector of cluster 2
};

// The FAT32 volume in [first, first + count) whose clusters put the runs where they were found, or nothing.
// largestCluster is the largest FAT cluster the sweep saw; runs naming a cluster above it are ignored. The look-up
// of a parent's run is keyed by the runs themselves, so one stray cluster number costs nothing.
std::optional<Fat32Geometry> DeriveFat32Geometry(std::span<const FatRunPosition> runs, uint64_t largestCluster,
                                                 uint16_t bytesPerSector, uint64_t first, uint64_t count);

struct ExfatGeometry {
    uint32_t fatOffset = 0;
    uint32_t fatLength = 0;
    uint32_t clusterHeapOffset = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;
    uint8_t bytesPerSectorShift = 0;  // 0 when the sector size is not 512..4096
    uint8_t sectorsPerClusterShift = 0;
};

// Sectors of the FAT region of an exFAT template of count sectors, as the rebuild estimates them.
uint64_t ExfatFatRegionEstimate(uint64_t count, uint16_t bytesPerSector);

// The cluster alignment the exFAT runs vote for (8..128; 128 without votes). runSectors are the first sectors of
// the exFAT runs in list order.
uint32_t ExfatAlignmentVote(std::span<const uint64_t> runSectors, uint64_t first, uint64_t count, uint64_t estimate);

// Bytes the exFAT search needs from sector first + EXFAT_FAT_AREA_SKIP on.
constexpr uint64_t EXFAT_FAT_AREA_SKIP = 12;
constexpr uint64_t EXFAT_FAT_AREA_SECTORS = 1152;

enum class ExfatSearch { FOUND, NOTHING, STOPPED };

// Searches the FAT length and FAT offset of a lost exFAT volume in [first, first + count) that align the runs at
// runSectors. fatArea holds what was read from sector first + 12 on (the FATs the candidates would start). count
// is clamped to the device's sectors; the search returns at once without runs, never wraps below 0 and asks
// keepGoing as it goes.
ExfatSearch SearchExfatGeometry(std::span<const uint64_t> runSectors, uint64_t first, uint64_t count,
                                uint64_t deviceSectors, uint16_t bytesPerSector, uint8_t mediaByte,
                                std::span<const uint8_t> fatArea, const std::function<bool()>& keepGoing,
                                ExfatGeometry* out);

// Name classes of a found FILE record that the NTFS rebuild uses.
constexpr uint8_t NAME_CLASS_MFT = 0;
constexpr uint8_t NAME_CLASS_MFT_MIRR = 1;

// A found FILE record as the NTFS rebuild sees it. For $MFT and $MFTMirr records dataCluster is the first cluster
// of the record's $DATA. recordBytes: the record's size, that of every record of its MFT.
struct MftRecordPosition {
    uint64_t sector = 0;
    uint64_t recordNumber = 0;
    uint64_t dataCluster = 0;
    uint32_t clusterBytes = 0;
    uint8_t nameClass = 3;
    uint32_t recordBytes = 1024;
};

// An NTFS volume found by its boot sector.
struct NtfsVolumePosition {
    uint64_t first = 0;
    uint64_t count = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t mftCluster = 0;
    uint64_t mirrorCluster = 0;
};

// One NTFS volume to rebuild: its first sector, cluster size, $MFT cluster and FILE record size, and the $MFT record
// it came from.
struct NtfsRebuildPlan {
    size_t recordIndex = 0;
    uint64_t first = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t mftCluster = 0;
    uint32_t recordBytes = 1024;
};

// The NTFS volumes the $MFT records (and their $MFTMirr neighbours) describe. A record of a found volume's $MFT or
// $MFTMirr, a mirror copy of a record whose primary copy is present, and a second record describing a volume
// already planned build nothing.
std::vector<NtfsRebuildPlan> PlanNtfsRebuilds(std::span<const MftRecordPosition> records, uint16_t bytesPerSector,
                                              uint64_t deviceSectors, std::span<const NtfsVolumePosition> found);

// The first sector of an NTFS volume whose $MFT starts at cluster mftCluster, placed from its record number n found
// at sector s: the $MFT starts n records before s. Nothing when that lies before the device's start.
std::optional<uint64_t> NtfsFirstSectorFromRecord(uint64_t sector, uint64_t recordNumber, uint64_t recordSectors,
                                                  uint64_t mftCluster, uint64_t sectorsPerCluster);
