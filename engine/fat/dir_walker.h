// The depth-first walk of FAT32 and exFAT directories into the results tree, deleted entries included, and the
// orphan pass that lists directory clusters no walked folder reached. Shared by the FAT32 and exFAT tree builders.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/records.h"
#include "engine/scan_context.h"

class ResultsStore;

// Cluster claim map: one byte per loaded allocation-table entry.
enum ClusterClaim : uint8_t {
    CLAIM_FREE = 0,       // nothing known
    CLAIM_DIRECTORY = 1,  // a directory on the current walk path, or an orphan candidate already examined
    CLAIM_FILE = 2,       // a cluster of a live file in a live folder
};

// The maps one walk works with, each sized to the loaded table (LoadedUnitCount). items[c] is the results node of
// the folder whose directory starts in or runs through cluster c; items[0] is the "LOST FILES" folder.
struct WalkMaps {
    std::vector<uint8_t> claims;
    std::vector<uint32_t> items;
};

// One directory on the walk stack.
struct DirStackNode {
    uint64_t entryIndex = 0;      // the next 32-byte entry to parse
    uint64_t entryCount = 0;      // entries in buffer
    std::vector<uint8_t> buffer;  // the directory's bytes
    FileRecord record;            // the folder
    uint32_t item = 0;            // the folder's results node
};

// The free clusters a pass over the volume's free space read on the orphan pass's behalf, so that the free space
// is read once: read[c] when cluster c's first FolderHeadBytes went by, heads[c] those bytes of each such cluster
// that MayStartFolder. A cluster not read there is read from the device.
struct FreeClusterHeads {
    std::vector<bool> read;
    std::unordered_map<uint64_t, std::vector<uint8_t>> heads;
};
// The bytes of a cluster's head the orphan pass tests: a sector, and 16 entries at least.
uint64_t FolderHeadBytes(uint64_t bytesPerSector);
// Whether a cluster's head (FolderHeadBytes of it) may start a folder the orphan pass lists: a FAT folder's "."
// entry, an exFAT entry set from the first entry on, or an exFAT listing's later cluster that opens with the last
// entries of a set (ContinuesExfatListing). False means it cannot.
bool MayStartFolder(std::span<const uint8_t> head, bool exfat);
// MayStartFolder in either form, for a sweep that knows no volume yet: the head's first byte leaves at most one
// form that can hold (a FAT folder's "." is no exFAT entry type), and most bytes leave none, so that each head is
// tested once at most.
bool MayStartFolderOfEitherForm(std::span<const uint8_t> head);
// Whether a head that opens with this byte may start a folder in either form: false means
// MayStartFolderOfEitherForm refuses every head that opens with it.
bool FolderMayOpenWith(uint8_t first);

// Limits of the walk.
constexpr uint64_t MAX_START_FOLDER_BYTES = 0x25600000;
constexpr uint64_t MAX_FOLDER_BYTES = 0x4000000;           // a bigger folder entry is not listed
constexpr uint64_t MAX_MATCHED_ORPHAN_BYTES = 0x10000000;  // an orphan merged into an entry is read up to this
constexpr uint64_t DIRECTORY_CACHE_BYTES = 0x100000;

// Walks the folder start (listed as startItem) and everything below it, then runs the orphan pass. slot is
// 0-based and must be the current volume, its table loaded. Returns 0 when the walk ended (also after a stop, and
// when the starting folder is not a directory), -1 when the starting folder or the geometry is unusable. A
// directory that cannot be read is listed empty and the walk goes on.
int64_t WalkDirectories(ScanContext& ctx, int slot, ResultsStore& tree, WalkMaps& maps, const FileRecord& start,
                        uint32_t startItem, bool exfat);

// How an orphan folder's entries sit in the geometry of the volume it was found on.
struct OrphanFit {
    bool misfit = false;  // most of its entries cannot lie where they say: the folder is an older volume's
    bool proven = false;  // several files of more than one cluster lie side by side where they say
};
// Reads the entries of an orphan folder found at cluster self (dir: its bytes, entries from firstEntry on) of a
// volume of clusters 2 .. bound - 1, clusterBytes each.
OrphanFit FitOfOrphanEntries(std::span<const uint8_t> dir, uint64_t firstEntry, uint64_t self, uint64_t bound,
                             uint64_t clusterBytes, bool exfat);

// An orphan folder no entry names, listed as node item.
struct OrphanFolder {
    uint32_t item = 0;
    OrphanFit fit;
};
// Once one orphan folder of a volume misfits, the volume was formatted over an older one of another geometry:
// flags (FAT_OLD_VOLUME_ENTRY) the files below every orphan that misfits or is not proven to fit.
void MarkOldVolumeOrphans(ResultsStore& tree, const std::vector<OrphanFolder>& orphans);

// Gathers the exact extents of the deleted exFAT files below node of tree (DeletedExtentOf) into table (a volume
// of clusters 2 .. units - 1 of clusterBytes each): AllocTable::deletedExtents.
void NoteDeletedExtents(const ResultsStore& tree, uint32_t node, uint64_t clusterBytes, uint64_t units,
                        AllocTable* table);

// Takes one unit off g_unitsLeft, never below 0.
void TakeUnit(ScanContext& ctx);
