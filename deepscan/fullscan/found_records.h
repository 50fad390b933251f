// What the full-scan sweep finds on its way over a disk: boot sectors of lost volumes, runs of FAT and exFAT
// directory entries, NTFS FILE records and copies of $MFT records that no volume could use yet.
//
// The lists are compact: records are fixed-size and live in vectors; directory entries and names sit in pools,
// and a record names its bytes by offset and length. Every byte the lists hold counts against a memory budget;
// reaching it refuses the next record, and the sweep ends through its stop path with the reason reported (with
// overcommit a failed allocation is never seen: the process would be killed and every result lost).
//
// The lost-volume rebuild and its folder trees take the records from here: a LostVolume's claimed list holds
// indices into the lists of FoundRecords, which outlive the claims until the trees are built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deepscan/fullscan/swept_heads.h"
#include "engine/records.h"
#include "engine/sector_runs.h"

enum LostVolumeKind : uint32_t {
    LOST_NTFS_FOUND = 2,  // a boot sector of the volume was found by the sweep
    LOST_FAT32_FOUND = 3,
    LOST_EXFAT_FOUND = 4,
    LOST_NTFS_REBUILT = 5,  // the volume's geometry was derived from found records
    LOST_FAT32_REBUILT = 6,
    LOST_EXFAT_REBUILT = 7,
    LOST_FAT16_FOUND = 8,  // FAT12 or FAT16, read through its own FATs and fixed root folder
};

// One volume found or rebuilt by the full scan.
struct LostVolume {
    // The volume's device, its partition entry (type, first sector, sector count) and the 80 boot-parameter
    // bytes (boot bytes 0x0B..0x5A for NTFS and FAT32, 0x40..0x8F for exFAT).
    DriveRecord drive;
    uint32_t kind = 0;  // LostVolumeKind
    // Indices of the claimed records: into FoundRecords::mftRecords for NTFS kinds, into fatRuns (FAT32) or
    // exfatRuns (exFAT) otherwise.
    std::vector<uint32_t> claimed;
    // The device sector of each sector of the $MFT's data, kept as the runs of its $DATA (NTFS kinds only; empty
    // when not loaded): it costs the record's runs, whatever sizes the record claims.
    SectorRuns mftMap;
    // The largest record number (NTFS) or cluster number (FAT32, exFAT) among the claimed records, parents
    // included as each claim states them.
    uint64_t highest = 0;
};

// A run of directory entries found on the disk.
struct FoundDirRun {
    uint64_t firstSector = 0;  // device sector of the run's first entry
    // FAT: the cluster of the run's "." entry. exFAT: the largest first cluster a stream-extension entry of the
    // run names (a claim replaces it by the run's own cluster).
    uint64_t cluster = 0;
    // FAT: the cluster of the ".." entry, 0 when the parent is the root directory. exFAT: 0.
    uint64_t parentCluster = 0;
    uint32_t byteLength = 0;  // entryCount * 32
    uint32_t entryCount = 0;
    uint64_t entriesOffset = 0;  // where the entries' bytes start in FoundRecords::entryPool
};

// Name classes of a found FILE record.
enum MftNameClass : uint8_t {
    MFT_NAME_MFT = 0,       // exactly "$MFT" (letters in any case)
    MFT_NAME_MFTMIRR = 1,   // exactly "$MFTMirr"
    MFT_NAME_METAFILE = 2,  // "$..." as records 1 to 23, or "." as record 5
    MFT_NAME_OTHER = 3,
    // A base record without a name of its own: its attribute list moved its names out to extension records (a badly
    // fragmented file), one of which lends it its name. Its name is empty and its parent 0.
    MFT_NAME_LENT = 4,
};

// 96 bytes: every one found counts against the sweep's memory budget.
struct FoundMftRecord {
    uint8_t namedStreams = 0;  // 1: the record holds named $DATA streams, listed beside the file
    uint8_t nameClass = MFT_NAME_OTHER;
    uint8_t kind = 0;           // KIND_FOLDER or KIND_FILE
    uint8_t state = 0;          // RecordState
    uint32_t clusterBytes = 0;  // bytes per cluster of a non-resident $DATA; 0 for a resident one
    PackedTime accessTime, createTime, modifyTime;
    uint32_t recordNumber = 0;  // the header's u32 at 0x2C
    uint64_t sector = 0;        // device sector where the record was found
    // The 48-bit parent record number from $FILE_NAME; for name classes 0 and 1 the first cluster of $DATA.
    uint64_t parent = 0;
    uint64_t dataSize = 0;
    uint64_t nameOffset = 0;  // the UTF-8 name in FoundRecords::namePool
    uint32_t nameLength = 0;
    uint16_t sequence = 0;  // the header's sequence number
    // The record's size as its header claims it: 1,024 bytes, or on a disk of 4,096-byte sectors a whole sector.
    uint16_t recordBytes = 1024;
    // An extension record that holds a name: the reference of its base record (48-bit number, 16-bit sequence on
    // top). It is never listed itself; its name, parent, kind and times are its base record's. 0 for a base record.
    uint64_t baseReference = 0;
};

static_assert(sizeof(FoundMftRecord) <= 96);

// Every field zero but the record size (1,024 bytes), name empty.
void InitFoundMftRecord(FoundMftRecord* record);

// A copy of a $MFT record that no found volume could use yet.
struct MftRecordCopy {
    uint32_t copyLength = 1024;
    // The record: 1,024 bytes, or 4,096 on a disk of 4,096-byte sectors (held on the heap, so a copy costs its
    // record's size, counted in the budget).
    std::vector<uint8_t> copy = std::vector<uint8_t>(1024);
    uint32_t clusterBytes = 0;
    uint64_t sector = 0;
    uint64_t recordNumber = 0;
    uint64_t firstCluster = 0;  // of its $DATA
    uint64_t dataSize = 0;
};

// The $MFT record a copy was taken of, as the run-list loader takes it: name class MFT_NAME_MFT, and the first
// cluster of its $DATA in parent.
FoundMftRecord MftRecordOf(const MftRecordCopy& copy);

// The found lists of one sweep, in the order found.
class FoundRecords {
  public:
    // budgetBytes: the most the lists may hold (records, pooled entries and names together).
    explicit FoundRecords(uint64_t budgetBytes = DEFAULT_BUDGET_BYTES) : budget_(budgetBytes) {}

    static constexpr uint64_t DEFAULT_BUDGET_BYTES = 1ull << 30;

    // The swept device: lost NTFS volumes are rebuilt on it from their records even when the sweep found no boot
    // sector of any volume.
    DeviceRecord device;
    std::vector<LostVolume> volumes;  // found volumes
    std::vector<LostVolume> rebuilt;  // rebuilt volumes (filled by the rebuild)
    std::vector<FoundDirRun> fatRuns;
    std::vector<FoundDirRun> exfatRuns;
    std::vector<FoundMftRecord> mftRecords;
    std::vector<MftRecordCopy> mftCopies;
    uint64_t largestFatCluster = 0;  // below 0x8000000
    // The heads of the swept sectors that may start a folder, for the orphan pass of a volume walked after the sweep
    // (outside the budget: it has a cap of its own).
    SweptHeads sweptHeads;

    // Appends; false (nothing added) when the budget would be passed.
    bool AddVolume(LostVolume volume);
    bool AddFatRun(FoundDirRun run, std::span<const uint8_t> entries);
    bool AddExfatRun(FoundDirRun run, std::span<const uint8_t> entries);
    bool AddMftRecord(FoundMftRecord record, std::string_view name);
    bool AddMftCopy(const MftRecordCopy& copy);

    std::span<const uint8_t> EntriesOf(const FoundDirRun& run) const;
    std::string_view NameOf(const FoundMftRecord& record) const;

    uint64_t BytesHeld() const { return held_; }
    uint64_t BudgetBytes() const { return budget_; }
    bool BudgetReached() const { return budgetReached_; }

  private:
    bool Reserve(uint64_t bytes);
    bool AddRun(std::vector<FoundDirRun>& list, FoundDirRun run, std::span<const uint8_t> entries);

    std::vector<uint8_t> entryPool_;
    std::string namePool_;
    uint64_t budget_;
    uint64_t held_ = 0;
    bool budgetReached_ = false;
};
