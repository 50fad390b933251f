// The results tree: every folder, root and volume that a scan or an import finds, and the files of each folder.
//
// Folders, roots and volumes are nodes, named by 32-bit ids (0 = none). Files are not nodes: each node that can
// hold files has a file list, and each file one check bit in that node. A folder of a million files costs one
// node, one 4-byte list slot per file and one check bit per file; the records themselves sit packed (StoredFileRecord)
// in a chunked arena (no heap node per file, stable addresses, O(1) insertion) and are read out as copies (ListedFile).
//
// File lists. Entry 0 of a node's list is the file inserted last; check bit i belongs to entry i. A file keeps
// its check bit when later files are inserted (the bits are stored in insertion order and read back by
// position). A list shows TREE_LIST_OWN files (inserted through this node, freed with it) followed, after a
// graft, by the TREE_LIST_BORROWED files of another node, shared and never copied. A borrowed list stays alive
// while any node shows it, so neither its owner nor its borrower can be deleted out from under the other.
//
// Volume nodes (KIND_FS_VOLUME, KIND_RAW_VOLUME) hold a VolumeRecord instead of files; a file is never inserted
// under one.
//
// Threads: not synchronised. A worker fills the store (InsertResultRecord, GraftSubtree) while the GUI thread
// waits in its modal progress dialog and does not read it; the GUI's models read and change it (check states)
// only once the worker has ended, and are reset then. At no time do two threads use one store together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/results/stored_record.h"

struct ScanContext;
struct VolumeRecord;

// How a node holds its file list.
constexpr uint32_t TREE_LIST_OWN = 0;       // every entry was inserted through this node
constexpr uint32_t TREE_LIST_BORROWED = 2;  // the list ends in entries shown from another node (a graft)

// The most files one list holds: the count is saved in 30 bits beside the list flag.
constexpr uint32_t MAX_LIST_FILES = (1u << 30) - 1;

// A file of a node's list, stable for as long as the node lives: later insertions into the node do not move it.
// slot counts in insertion order (0 = the file inserted first); entry (position) = FileCount - 1 - slot.
struct FileRef {
    uint32_t node = 0;
    uint32_t slot = 0;
    bool operator==(const FileRef&) const = default;
};

// A file of a list as read out of the store: a copy of its record (the store keeps its files packed, as
// StoredFileRecords), naming the stored file it was read from. Two handles are equal when they name the same stored
// file (after a graft two lists show one file); a handle for an entry out of range is empty (false). The record
// lives in the handle: keep the handle, not a reference into store.File(...)->name, which ends with the statement.
class ListedFile {
  public:
    ListedFile() = default;
    const FileRecord* operator->() const { return &record_; }
    const FileRecord& operator*() const { return record_; }
    explicit operator bool() const { return id_ != 0; }
    bool operator==(const ListedFile& other) const { return id_ == other.id_; }
    bool operator==(std::nullptr_t) const { return id_ == 0; }
    // The stored file's identity: the same for every entry that shows it; 0 when empty.
    uint32_t Id() const { return id_; }

  private:
    friend class ResultsStore;
    ListedFile(FileRecord record, uint32_t id) : record_(std::move(record)), id_(id) {}
    FileRecord record_;
    uint32_t id_ = 0;  // the stored file's arena id + 1
};

// What InsertResultRecord made.
struct InsertedItem {
    uint32_t node = 0;    // the new node; for a file, the node whose list took it; 0: nothing was inserted
    bool isFile = false;  // file: `file` names the new entry (entry 0 of the node's list)
    FileRef file;
    explicit operator bool() const { return node != 0; }
};

class ResultsStore {
  public:
    ResultsStore();
    ~ResultsStore();
    ResultsStore(const ResultsStore&) = delete;
    ResultsStore& operator=(const ResultsStore&) = delete;

    // A top-level node (normally the results root, KIND_RESULTS_ROOT), last among the top-level nodes; its icon is
    // driveIcon. Refused (0) for a file record. InsertResultRecord never makes top-level nodes: a parent of 0 is a
    // refused insertion, so a folder that could not be inserted gets no children.
    uint32_t AddTopLevel(const FileRecord& record, int32_t driveIcon = 0);
    // Frees every node, list and file. The allocation table rule of DeleteResultItem applies to volume nodes.
    void Clear(ScanContext& ctx);

    // --- reading (the GUI models, the recovery walk, the results-file writer) ---
    bool Valid(uint32_t node) const;
    const FileRecord* Record(uint32_t node) const;        // null for an unknown node
    FileRecord* MutableRecord(uint32_t node);             // e.g. to rename a placeholder folder
    uint32_t Parent(uint32_t node) const;                 // 0 for top-level and unknown nodes
    uint32_t Row(uint32_t node) const;                    // index among the parent's children (or the top level)
    uint32_t ChildCount(uint32_t node) const;             // node 0: the number of top-level nodes
    uint32_t ChildAt(uint32_t node, uint32_t row) const;  // node 0: top level; 0 when out of range
    int32_t Icon(uint32_t node) const;
    uint64_t NodeCount() const;
    uint64_t FileTotal() const;  // files held in all lists (a borrowed file counts once)

    // File list of a node; entry 0 is the file inserted last.
    uint32_t FileCount(uint32_t node) const;
    uint32_t ListFlag(uint32_t node) const;                // TREE_LIST_OWN or TREE_LIST_BORROWED
    ListedFile File(uint32_t node, uint32_t entry) const;  // empty when out of range
    ListedFile File(FileRef ref) const;
    // The file's name without a copy, valid until the store changes; empty when out of range.
    std::string_view FileName(uint32_t node, uint32_t entry) const;
    std::string_view FileName(FileRef ref) const;
    // The file's record with its name left empty, for walks that read only its size, times, kind or state: no heap
    // block is taken, as File takes one for every name over 15 bytes. Never a file to show or write under that
    // name. An empty record (kind 0) when out of range.
    FileRecord FileWithoutName(uint32_t node, uint32_t entry) const;
    FileRecord FileWithoutName(FileRef ref) const;
    // Replaces the file's record (e.g. to rename it); false when out of range or out of memory.
    bool SetFile(FileRef ref, const FileRecord& record);
    FileRef RefOf(uint32_t node, uint32_t entry) const;  // {0, 0} when out of range
    uint32_t EntryOf(FileRef ref) const;                 // the ref's current position; all ones when invalid
    // True when the entry's FileRecord may be shown by another list too (a graft borrowed it, or this list
    // borrows it): the same record, reached through more than one folder. False for a file only this list shows,
    // and when out of range. Walks that act once per file need to remember only the shared ones.
    bool FileShared(uint32_t node, uint32_t entry) const;

    // Check states: the node's own and one bit per file of its list.
    bool Checked(uint32_t node) const;
    void SetChecked(uint32_t node, bool checked);
    bool CheckBit(uint32_t node, uint32_t entry) const;
    void SetCheckBit(uint32_t node, uint32_t entry, bool checked);
    void SetAllCheckBits(uint32_t node, bool checked);
    bool AnyCheckBit(uint32_t node) const;
    // The heap bytes that hold the bits of a list of more than 32 files (ceil(count / 8) bytes, growing at the
    // 33rd, 41st, 49th... file); empty while the bits are held inline.
    std::span<const uint8_t> CheckBytes(uint32_t node) const;

    // A volume node's saved volume; null for other nodes.
    std::shared_ptr<VolumeRecord> Volume(uint32_t node) const;
    // Gives a volume node its VolumeRecord (replacing any it had); false for other nodes.
    bool SetVolume(uint32_t node, std::shared_ptr<VolumeRecord> volume);

    friend InsertedItem InsertResultRecord(ResultsStore& tree, ScanContext& ctx, uint32_t parent,
                                           const FileRecord& record, bool countAsFound,
                                           std::shared_ptr<VolumeRecord> volume);
    friend int DeleteResultItem(ScanContext& ctx, uint32_t item, ResultsStore& tree, bool removeItem);
    friend void DeleteResultSubtree(ScanContext& ctx, uint32_t item, ResultsStore& tree);
    friend int GraftSubtree(ScanContext& ctx, uint32_t source, uint32_t destination, ResultsStore& tree,
                            uint64_t visitedSize);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The one way a found record enters the tree. The record is copied; the caller keeps it.
// - Refused (empty result, tree unchanged) when parent is not a node, when the record is the record of a node of
//   this tree (it is already linked in), and for a file when parent is a volume node or its list is full.
// - countAsFound: g_foundCount + 1, and g_statusText shows the record's name (at most a few times a second).
// - KIND_FILE: becomes entry 0 of parent's list, its check bit clear.
// - Any other kind: a new node, last among parent's children, check bits clear, icon g_folderIcon for
//   KIND_FOLDER and g_driveIcon otherwise. A volume node (KIND_FS_VOLUME, KIND_RAW_VOLUME) takes `volume`;
//   other kinds ignore it.
InsertedItem InsertResultRecord(ResultsStore& tree, ScanContext& ctx, uint32_t parent, const FileRecord& record,
                                bool countAsFound, std::shared_ptr<VolumeRecord> volume = nullptr);

// Frees what a node holds. Volume nodes: their VolumeRecord's allocation table is released (g_allocTable is set
// to null first when it is the same table), then the node and its subtree go, whatever removeItem says. Folders
// and roots: the file list and check bits are released (the count becomes 0); with removeItem the node and its
// subtree go as well. Nothing for an unknown node. Returns 0.
int DeleteResultItem(ScanContext& ctx, uint32_t item, ResultsStore& tree, bool removeItem);

// Removes every node below item, each child's subtree before the child; item itself stays.
void DeleteResultSubtree(ScanContext& ctx, uint32_t item, ResultsStore& tree);

// Makes destination show source's files (borrowed, not copied) and copies source's folder nodes, recursively,
// beneath destination, each copy showing its source's files. visitedSize: entries of the visited table, indexed
// by the low 32 bits of a folder's start (first cluster); 0 means g_unitCount. A folder whose start is already
// visited, or lies outside the table, is not copied again, so two folders with the same start are copied once
// and a destination inside source's own subtree cannot make the copy run forever. Copies have zero times and
// size 0 when the size exceeds 2^48, and count as found. Returns 0, or -1 when refused or out of memory.
int GraftSubtree(ScanContext& ctx, uint32_t source, uint32_t destination, ResultsStore& tree, uint64_t visitedSize = 0);
