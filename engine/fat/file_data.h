// Copying the data of one FAT32 or exFAT file out of the current volume: into a target file (recovery) or into
// memory (preview, hex view). What the two file systems share; their entry points are in fat32_file.h and
// exfat_file.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/records.h"
#include "engine/scan_context.h"
#include "engine/write_outcome.h"
#include "platform/safe_output.h"

// Content recognition for the first-cluster candidates of deleted FAT32 files. It lives above the engine, so the
// engine takes it from its caller; an empty detector recognises nothing.
struct FileTypeDetector {
    // True for a type without a signature (IsTextLikeType), whose candidates are told by their first bytes alone:
    // accepted when they read as text.
    std::function<bool(uint64_t extension)> isTextLike;
    // The type code of the content that starts at start (a cluster number, or a device sector when
    // startIsCluster is false) of the volume in slot; all ones when none (DetectClusterFileType). nameCode is the
    // code of the file's name, which a recogniser keeps where the content belongs to the same family (an m4a
    // stays m4a). *detectedSize is the content's size where one is known, else the record's size as given.
    std::function<uint64_t(const ScanContext& ctx, int slot, uint64_t start, bool startIsCluster, uint64_t nameCode,
                           uint64_t size, uint64_t* detectedSize)>
        detect;
};

// Free bytes of the file system that holds a target folder; nullopt when it cannot be told.
using FreeSpaceSource = std::function<std::optional<uint64_t>(const OutputDir& folder)>;

// What the file functions need from their caller beyond the context and the record.
struct FileDataHooks {
    FreeSpaceSource freeSpace;  // default: the folder's own statvfs (OutputDir::FreeBytesFor)
    FileTypeDetector detector;  // default: recognises nothing
    // Told of each "Candidate(k)" file written whole beside the target, by the name it was created under (one that
    // is not whole is removed again), so the caller can count every file it leaves in the folder.
    std::function<void(const std::string& name)> candidateWritten;
    // Told when a "Candidate(k)" file found no room in the folder (it could not be made, or was refused or cut
    // short for want of space) and was skipped: the target itself stays whole, but a caller that copies other files
    // beside it learns that their writes may have taken that room.
    std::function<void()> candidateNoRoom;
};

// Deleted FAT32 files lose the high word of their first cluster: candidates are the recorded cluster plus
// multiples of this.
constexpr uint64_t CANDIDATE_STEP = 0x10000;

// Reader output modes.
enum FileReadMode : int {
    READ_SECTOR_LIST = 0,  // out is a SectorRuns: the file's ceil(size / bytes per sector) device sectors, in order
    READ_BYTES = 1,        // the file's size bytes
};

// 1 when the content at the record's start (a candidate first cluster; a device sector for a record found by
// content) is of the type its name says and exactly its size, or, for a text-like type, when the file's first
// bytes there read as text (a free cluster of zeros never does); 0 otherwise.
int CandidateMatchesType(const ScanContext& ctx, const FileRecord& record, const FileTypeDetector& detector);

// The shared writer and reader; exfat selects the file system. The writer checks the free space of folder
// through hooks before copying into target from its start (target is neither truncated nor closed): below the
// file's size plus FREE_SPACE_MARGIN it fails with the target's NoRoom set, which ends the recovery walk; deleted
// FAT32 files whose candidates match write each further match into a new file "Candidate(k)" + name in folder (a
// further match that fails is removed and leaves the target's outcome as it is). Without a match only the
// recorded cluster is read: a free one that holds nothing but zeros fails the file.
// A file held against the volume's allocation map (TestedAgainstInUseMap) is read only from candidates the
// volume leaves free now; when clusters it was read from are in use now, the copy is OVERWRITTEN, its cause noted
// on target, and a further candidate's copy is removed.
WriteOutcome RecoverFatFamilyFile(ScanContext& ctx, OutputFile& target, const OutputDir& folder,
                                  const FileRecord& record, const FileDataHooks& hooks, bool exfat);
// How many copies of the file RecoverFatFamilyFile may write at most: the file and, for a deleted FAT32 file whose
// first cluster lost its high word, one "Candidate(k)" file per further candidate cluster of the volume.
uint64_t FatFamilyMostCopies(const ScanContext& ctx, const FileRecord& record, bool exfat);
// How many of the file's clusters the writer would find taken by other files now (the cause RecoverFatFamilyFile
// gives an OVERWRITTEN copy: clusters it reads that are in use, clusters its chain steps over that it held); the
// file's cluster count in *clusters. 0 for a file that is not held against the map or cannot be walked.
uint64_t FatFamilyClustersTaken(const ScanContext& ctx, const FileRecord& record, const FileDataHooks& hooks,
                                bool exfat, uint64_t* clusters);
// An overwritten file's clusters that are still free, written into out at their places in the file, read along the
// chain the writer reads (the same first cluster); the clusters other files hold now are left as holes, and a
// cluster the chain steps over that the file held (as FatFamilyClustersTaken counts it) moves the clusters after
// it one place on. kept receives how many bytes were written. FAILED when the file cannot be walked or a cluster
// cannot be read or written, STOPPED on a stop.
WriteOutcome WriteFatFamilyFreeClusters(ScanContext& ctx, OutputFile& out, const FileRecord& record,
                                        const FileDataHooks& hooks, bool exfat, uint64_t* kept);
// 0 on success, all ones on failure. out holds size bytes (READ_BYTES), or is the SectorRuns that receives the
// sector list (READ_SECTOR_LIST; left empty on failure).
uint64_t ReadFatFamilyFile(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                           const FileDataHooks& hooks, bool exfat);
// The extra checks of the Entry forms (RecoverFat32Entry, ReadExfatEntry, ...): a file of the current volume, a
// scan mode that has one (unformat or a found drive), a loaded table.
bool FatFamilyEntryGuardPasses(const ScanContext& ctx, const FileRecord& record);
