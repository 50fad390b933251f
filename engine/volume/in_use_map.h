// What the file system now on a volume's partition holds in use, read from its own allocation map: the FAT (an
// entry other than 0), the exFAT allocation bitmap, the NTFS $Bitmap. A deleted file, or a file of the volume an
// unformat rebuilds, whose clusters are in use there now holds another file's bytes in those clusters: the copy
// is not the file, whatever its content looks like (the new owner of a photo's clusters is often another photo).
//
// The map is read from the disk as it is now, in the geometry of the file system that is there now (which, after
// a format, may differ from the old volume's), and is asked by device bytes. It is read when a file is first
// copied or previewed and kept in the scan context for the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sector_runs.h"

class Device;
class NtfsClusterClaims;
struct ScanContext;

class InUseMap {
  public:
    // A map that could not be read, and why ("its FAT could not be read").
    explicit InUseMap(std::string why) : why_(std::move(why)) {}
    // A map of clusterCount clusters of clusterBytes each from heapStart (a device byte); bits holds one bit per
    // cluster, bit i of word i / 64 for the cluster i clusters after the first. The bytes from volumeStart to
    // heapStart hold the volume's own structures (boot region, FATs, a FAT16 root folder) and count as in use.
    InUseMap(uint64_t volumeStart, uint64_t volumeEnd, uint64_t heapStart, uint64_t clusterBytes, uint64_t clusterCount,
             std::vector<uint64_t> bits);

    bool Known() const { return clusterBytes_ != 0; }
    uint64_t ClusterBytes() const { return clusterBytes_; }
    uint64_t HeapStart() const { return heapStart_; }
    const std::string& Failure() const { return why_; }
    // True when any byte of [offset, offset + length) of the device lies in a cluster the volume holds in use now
    // or in its structures. Bytes outside the volume are not its to hold.
    bool InUse(uint64_t offset, uint64_t length) const;
    // On NTFS, which record wrote each cluster last (engine/ntfs/cluster_claims.h); null elsewhere.
    void SetNtfsClaims(std::shared_ptr<const NtfsClusterClaims> claims) { claims_ = std::move(claims); }
    const NtfsClusterClaims* NtfsClaims() const { return claims_.get(); }
    // For an unknown map: true the first time only, so the run says once that the map could not be read.
    bool TakeReport() const { return !reported_.exchange(true); }

  private:
    uint64_t volumeStart_ = 0, volumeEnd_ = 0, heapStart_ = 0, clusterBytes_ = 0, clusterCount_ = 0;
    std::vector<uint64_t> bits_;
    std::shared_ptr<const NtfsClusterClaims> claims_;
    std::string why_;
    mutable std::atomic<bool> reported_{false};
};

// Reads the map of the FAT12/16/32, exFAT or NTFS file system whose boot sector is the partition's first sector
// (sectorCount sectors of bytesPerSector bytes from firstSector on device). Never null; unknown when the boot
// sector is none of these or the map cannot be read whole. knownBoot (512 bytes, or null): the volume's boot sector
// as met elsewhere (its backup), read in place of a first sector that ends in no boot signature (zeroed).
std::shared_ptr<const InUseMap> ReadInUseMap(const Device& device, uint64_t firstSector, uint64_t sectorCount,
                                             uint32_t bytesPerSector, const uint8_t* knownBoot = nullptr);

// The map of the volume in slot (its device and partition entry), read once and kept in the context until
// ForgetInUseMaps. Null when the slot has no device or partition.
std::shared_ptr<const InUseMap> InUseMapOfSlot(const ScanContext& ctx, int slot);
void ForgetInUseMaps(const ScanContext& ctx);

// Whether a file of the scan is held against the map: a deleted file (any state but live; files found by content
// read only free clusters already), a live NTFS record that is none of the MFT now on the partition (an older
// volume's, found past the MFT's last record), and every file of the volume an unformat rebuilds, except a live one
// that the volume now on the partition still holds as its own: an NTFS file whose FILE record is one of the MFT now
// there (within its size: its clusters reach further); a FAT32 or exFAT file whose first cluster is in use now, on a
// volume of the rebuilt one's geometry (what an unformat of a volume that was never formatted over lists).
struct FileRecord;
bool TestedAgainstInUseMap(const ScanContext& ctx, const FileRecord& record);

// The sectors per cluster a file of an unformat's rebuilt NTFS volume is read with until its own records settle it
// (NtfsFileClusterScope): a record of the new volume's own MFT (its in-use map's claims hold it) is the new
// format's, of the new volume's clusters; any other is the old volume's, of the rebuild's (g_sectorsPerCluster).
// The records of the two may lie side by side, and a file of one cluster does not show which it is. 0 (the
// rebuild's) outside an NTFS unformat and when the map is unknown.
uint64_t UnformatNtfsSectorsPerCluster(const ScanContext& ctx, const FileRecord& record);

// How many of a file's clusters (clusterSectors device sectors of bytesPerSector bytes each, the file's sectors
// in runs as the readers list them; holes hold nothing) lie at least in part in use. With ntfsOwner (the number of
// the file's own FILE record), a cluster that a record written after it claims counts as well: the later file
// wrote over it, even where it is free again. taken, when given, receives which clusters (by their place in the
// file, up to the last the runs reach) those are.
uint64_t ClustersInUse(const InUseMap& map, const SectorRuns& runs, uint64_t clusterSectors, uint32_t bytesPerSector,
                       std::optional<uint32_t> ntfsOwner = std::nullopt, std::vector<bool>* taken = nullptr);

// The cause of a file whose clusters are in use: "overwritten: N of its M clusters now belong to other files".
std::string OverwrittenCause(uint64_t inUse, uint64_t clusters);
// The line said once per volume whose map could not be read.
std::string UncheckedMapLine(const InUseMap& map);
