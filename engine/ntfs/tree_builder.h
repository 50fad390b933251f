// The folder tree of an NTFS volume, built from its MFT: every FILE record with a usable $FILE_NAME (deleted ones
// included) becomes a file or folder of the results store, hung under its parent folder as the $FILE_NAME's
// parent reference names it. Folder indexes are never read. A record whose parent cannot be found goes into the
// placeholder folder "Lost Files Scanned by Kavro recovery" under the volume's root, shared by all records of one
// missing parent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/records.h"
#include "engine/results/stored_record.h"

class ResultsStore;
struct ScanContext;

// The name of the placeholder folder.
extern const char* const NTFS_PLACEHOLDER_NAME;

// The records of one build that wait to be placed, by record index. They are kept in blocks of BLOCK records (one
// allocation per block, not one per record), and a block is freed when the last of its records is placed: the
// builds place records in index order, so what waits shrinks as the tree grows and the two never both hold every
// record.
class NtfsPendingRecords {
  public:
    static constexpr uint64_t BLOCK = 4096;

    // Room for count records, none waiting. Throws std::bad_alloc.
    void Reset(uint64_t count);
    uint64_t Count() const { return count_; }
    // The record waiting at i, packed (StoredFileRecord::Unpack reads it out); null when none does (never put,
    // placed, or i out of range).
    const StoredFileRecord* Get(uint64_t i) const;
    // Puts record at i (replacing one that waits there); false when i is out of range or memory runs out.
    bool Put(uint64_t i, const FileRecord& record);
    // The record at i no longer waits: placed, or not usable.
    void Drop(uint64_t i);

  private:
    struct Block;
    struct FreeBlock {
        void operator()(Block* b) const;
    };
    std::vector<std::unique_ptr<Block, FreeBlock>> blocks_;
    uint64_t count_ = 0;
};

// The per-record state of one build, one entry per record (record index or record number, both below the
// record count). Allocated without throwing; the lost-volume trees of the full scan fill and link their own.
struct NtfsLinkTables {
    std::vector<uint32_t> item;    // by record number: the node of that record's folder (entry 5: the root)
    std::vector<uint32_t> number;  // by record index: the number the record states about itself
    std::vector<uint32_t> parent;  // by record index: the parent number from its $FILE_NAME
    std::vector<uint32_t> index;   // by record number: the record index that carries it
    NtfsPendingRecords record;     // by record index: none once placed or when not usable
    std::vector<bool> inProgress;  // by record index: its parents are being placed (a loop back to it is a cycle)
    // By record index: the sequence number its parent reference names (0: not checked), its own sequence number
    // and whether it is in use. A parent whose record now holds another folder is not the child's parent.
    std::vector<uint16_t> parentSequence;
    std::vector<uint16_t> sequence;
    std::vector<bool> inUse;  // one bit a record: the tables are held for every record of the MFT
    // By parent number: the placeholder of the children whose parent record was reused by a stranger.
    std::unordered_map<uint32_t, uint32_t> strangerPlaceholder;
    // By record index: the file's named streams, each listed beside the file once the file is placed.
    std::unordered_map<uint32_t, std::vector<FileRecord>> streams;

    // True when the record at index q is the parent that the record at index child names.
    bool SameParent(uint64_t child, uint64_t q) const;

    // Sizes every table for count records, zero-filled; false (and empty tables) when memory runs out.
    bool Allocate(uint64_t count);
    uint64_t Count() const { return record.Count(); }
};

// Places record index i (and, first, any of its parent folders not yet placed) in the tree, below rootNode.
// Returns the node under which the record was placed (for a folder, the folder's own node). An explicit stack
// replaces recursion, so parent chains of any length are placed; a parent that is still being placed (a cycle)
// sends its child to the placeholder folder. recordCount 0 means the tables' count. callerIndex is kept for the
// callers' sake and has no effect beyond what the in-progress marks already cover.
uint32_t LinkNtfsParent(ScanContext& ctx, NtfsLinkTables& tables, uint32_t rootNode, uint64_t callerIndex,
                        uint64_t recordIndex, ResultsStore& tree, uint64_t recordCount = 0);

// Builds the tree of the NTFS volume in slot under rootNode (the volume's "ROOT" node, already inserted). All
// ones when the cluster size is 0; otherwise 0, also when the MFT cannot be found or read (the tree then stays
// empty). Leaves g_sectorsPerCluster, g_unitCount and the MFT sector list (g_allocTable) set for the volume.
uint64_t BuildNtfsTree(ResultsStore& tree, ScanContext& ctx, int slot, uint32_t rootNode);
inline void BuildNtfsTreeEntry(ResultsStore& tree, ScanContext& ctx, int slot, uint32_t rootNode) {
    BuildNtfsTree(tree, ctx, slot, rootNode);
}

// What the first pass makes of one FILE record (1024 bytes, fixed up) at record index i, whose record begins at
// device sector start: false when it carries no usable $FILE_NAME. parentNumber receives the 48-bit parent
// number and ownNumber the number at 0x2C; parentSequence, when given, the parent reference's sequence number.
// The name may come from another record than the data: nameRecord, when not empty, is an extension record that
// holds the names of a file whose base record (record) kept none of its own.
bool MakeNtfsFileRecord(ScanContext& ctx, int slot, std::span<const uint8_t> record, uint64_t i, uint64_t start,
                        FileRecord* out, uint64_t* parentNumber, uint32_t* ownNumber,
                        uint16_t* parentSequence = nullptr, std::span<const uint8_t> nameRecord = {});

// The named streams of a file's record (fixed up), each a file of its own named "file:stream" (file_data reads the
// stream back by that name), with the file's times, state and record; none for a folder.
std::vector<FileRecord> NtfsStreamRecords(std::span<const uint8_t> record, const FileRecord& file,
                                          uint64_t bytesPerCluster);
