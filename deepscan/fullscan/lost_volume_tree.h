// The folder trees of the volumes the full scan found or rebuilt: each volume with claimed records becomes a
// volume node of the results tree with a "ROOT" folder and the files and folders its records name.
#pragma once

#include <cstdint>
#include <memory>

#include "deepscan/fullscan/found_records.h"
#include "engine/results/results_store.h"

struct ScanContext;
struct VolumeRecord;

// A lost volume's node under the drive's node, with a fresh volume record for its files (volumeOut). Its name is
// name ("NTFS ", "Fat32 ", "Exfat ", "Fat16 "...), followed by the size text for a volume whose boot sector was
// found.
InsertedItem InsertLostVolumeNode(ResultsStore& tree, ScanContext& ctx, const LostVolume& v, const char* name,
                                  std::shared_ptr<VolumeRecord>* volumeOut);

// The tree of an NTFS volume from its claimed FILE records, hung up by their parent numbers (missing parents end
// in the placeholder folder). The tables are indexed by a compact numbering of the numbers that occur, so a stray
// record number costs one entry, not a table up to it. 0, or all ones when the node or its "ROOT" cannot be made.
// Consumes v's claimed list and MFT map.
uint64_t BuildFoundNtfsTree(LostVolume& v, const FoundRecords& found, ResultsStore& tree, ScanContext& ctx);

// Whether a found FAT32 or exFAT volume has its own FAT where its boot sector places it: a copy whose first
// entries are a FAT's. False for every other kind.
bool FoundVolumeFatReads(const LostVolume& v);

// Whether a found exFAT volume reads as Undelete reads a volume: an allocation bitmap its root folder names that
// holds its own clusters and the root's in use, and its own FAT where its boot sector places it (not asked of a
// volume that claimed no run: its files all in its root, a FAT zeroed leaves it readable). With the bitmap gone
// (zeroed, or its entry pointing elsewhere) the volume still reads so when its own FAT does, holds the root folder
// in use, and the root's first cluster names one bitmap of the volume's length and an up-case table whose checksum
// its clusters hold. The bitmap is read by the boot sector the volume was found by where its first sector is gone;
// a first sector that is another volume's boot sector makes it false. False for other kinds.
bool FoundExfatVolumeIsSound(const LostVolume& v);

// Whether a found FAT32 or exFAT volume that claimed no run stands where its boot sector places it with every copy of
// its FAT gone: FAT32 by its FSInfo sector and a root folder of directory entries, exFAT by the allocation bitmap its
// root folder names. False for other kinds.
bool FoundVolumeStandsWithoutFat(const LostVolume& v);

// The tree of a FAT32 volume from its claimed directory runs: the root read through the FAT when no run holds it,
// each run walked once, directories reached from no parent listed as "Dir %u". Where the FAT has a directory, its
// entries are those of its own clusters: its chain is read (to its end, a loop, a cluster taken by another
// directory, the volume's or the device's end, or 2 MiB), and what the sweep read past its first cluster is dropped
// when the FAT ends it there. The walk keeps its own stack, so a chain of directories of any depth is walked;
// the per-cluster tables hold only the clusters that occur. A found volume that claimed no run (its files all in
// its root) is listed only when its own FAT is read, or, every FAT copy zeroed, when its FSInfo sector and a root
// folder of directory entries stand where its boot sector says (its files then read from their first clusters on):
// else it makes no node and gives 0.
// 0, or all ones (bps 0, a FAT larger than the volume, a failed seek of the FAT, a node that cannot be made).
uint64_t BuildFoundFat32Tree(ResultsStore& tree, LostVolume& v, const FoundRecords& found, ScanContext& ctx);

// The tree of an exFAT volume from its claimed directory runs, walked as the FAT32 tree; a run reached from no
// parent becomes a folder "Dir %u" under "ROOT". Where the volume's FAT was found (a rebuilt volume has none), the
// root is read through its chain and walked first, and each live directory's entries are those of its own
// clusters as its stream entry names them (contiguous, or its FAT chain; to its length, a loop, a cluster another
// directory took, the volume's or the device's end, its end-of-directory entry, or 256 MiB); a found run at one of
// those clusters is then part of that directory, not an orphan. A found volume that claimed no run is listed only
// when its own FAT is read. 0, or all ones as BuildFoundFat32Tree.
uint64_t BuildFoundExfatTree(ResultsStore& tree, LostVolume& v, const FoundRecords& found, ScanContext& ctx);
