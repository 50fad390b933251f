// The scans of the drive modes: whatever drive-list row the user chose, the volume is worked on through
// FOUND_SLOT. ScanChosenPartition builds the volume nodes of Undelete Quick and Recover Partition Quick; the two
// dispatchers read or write out a file of FOUND_SLOT through the engine of its file system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deepscan/carving.h"
#include "engine/fat/file_data.h"
#include "engine/records.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/scan_options.h"
#include "engine/write_outcome.h"
#include "platform/safe_output.h"

// The by-type pass over a volume's free space, run into the "RAW FILES" folder node: CarveVolumeByType
// (deepscan/carving.h) unless a caller sets another; while it is empty, no "RAW" node is made. It answers with
// what it could not do.
using FreeSpaceCarver = std::function<CarveReport(ResultsStore& tree, ScanContext& ctx, int slot, uint64_t firstSector,
                                                  uint64_t endSector, uint32_t folderNode)>;
void SetFreeSpaceCarver(FreeSpaceCarver carver);

// Undelete Quick and Recover Partition Quick of g_currentDrive: a volume node "NTFS", "EXFAT" or "FAT32" with the
// volume's tree, then (submode 7 with byType, when a carver is set) a "RAW" node with the by-type pass. Returns 0,
// or all ones (no current drive, scan mode not 4, a node that cannot be inserted). A whole disk is Full Scan's.
// incomplete, when given, receives why the volume's tree could not be read (BuildSlotNode's line) and why the
// by-type pass (or the Full Scan of a whole disk) is incomplete ("Incomplete: ... ."), one line each, or "" when
// the scan was complete.
uint64_t ScanChosenPartition(ResultsStore& tree, ScanContext& ctx, bool byType, std::string* incomplete = nullptr);

struct FullScanReport;
// Asks the user for the range of a Full Scan over totalSectors sectors; false keeps the whole volume.
using ScanRangeAsker = std::function<bool(uint64_t totalSectors, uint64_t bytesPerSector, ScanRangeOptions* range)>;

// Full Scan of g_currentDrive: a node "according-to-type(HDD)" (whole disk) or "according-to-type(RAW ...)" under
// the results root, the sweep over the range askRange gives (the whole volume without one) with the files found
// by type in group folders under it, and the lost volumes after it. The report tells an incomplete sweep (also
// left in the status text). Returns 0, or all ones (no current drive, scan mode not 4, node not inserted).
uint64_t RunFullScan(ResultsStore& tree, ScanContext& ctx, const ScanRangeAsker& askRange = {},
                     FullScanReport* report = nullptr);
const char* FullScanNodeName(uint8_t fsType);

// Fills FOUND_SLOT and builds one node's content: the file-system tree (KIND_FS_VOLUME) or the by-type pass (what
// it could not do in carveReport, when given). A node of 0 means the results root. Returns 0, or all ones. A
// volume whose tree could not be read (its root, its allocation table or its MFT) gives all ones, and unread,
// when given, receives one line that says so ("the FAT32 volume's folders could not be read: ..."); "" otherwise.
uint64_t BuildSlotNode(ResultsStore& tree, ScanContext& ctx, uint32_t node, uint8_t kind,
                       CarveReport* carveReport = nullptr, std::string* unread = nullptr);

// Writes a file of FOUND_SLOT into target by its volume's file system (the volume restored first). FAILED when
// the preconditions fail (current drive, device index 54, scan mode 4, a complete FOUND_SLOT) or the file system
// has no writer.
WriteOutcome RecoverFoundFile(ScanContext& ctx, const FileRecord& file, OutputFile& target, const OutputDir& folder,
                              const FileDataHooks& hooks = {});
// The largest file ReadFoundFile reads whole: the preview reads no more.
constexpr uint64_t MAX_FOUND_FILE_READ_BYTES = 64ull << 20;

// Reads a file of FOUND_SLOT whole into out, for the preview; the same preconditions. FAILED, with nothing
// allocated, for a size above MAX_FOUND_FILE_READ_BYTES or above the volume's size.
WriteOutcome ReadFoundFile(ScanContext& ctx, const FileRecord& file, std::vector<uint8_t>* out);

// The names of the volume nodes.
const char* ChosenPartitionNodeName(uint8_t fsType);
