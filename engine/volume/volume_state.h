// Clearing, saving and restoring the current volume of the scan context.
//
// While a volume is built the scan context holds its state (drive, geometry, counters, allocation table). When
// one results tree holds several volumes (scan mode 4), each volume node keeps that state in a VolumeRecord, and
// it is put back into the context before any file of the volume is read or written out.
#pragma once

#include <array>
#include <cstdint>

#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"

class ResultsStore;

// Clears the current volume: drops the context's hold on the allocation table (a table that a volume node also
// holds stays alive with it), zeroes the geometry and counters, and forgets the current drive.
void ResetVolume(ScanContext& ctx);

// Saves the current volume into volume and moves the allocation table into it (the context lets go of it).
// When there is no current drive one is made from slot g_deviceIndex - 1. Returns 0; all ones, with only the
// counters copied, when there is neither a current drive nor a usable device index.
uint64_t SaveVolume(ScanContext& ctx, VolumeRecord* volume);

// The current volume as SaveVolume would save it, with nothing of the context changed: the allocation table is
// shared with the context, not moved, and a missing current drive is built for the copy only. Returns 0; all
// ones, with only the counters copied, when there is neither a current drive nor a usable device index.
uint64_t CopyCurrentVolume(const ScanContext& ctx, VolumeRecord* volume);

// Puts a saved volume back: counters, drive, geometry and status into the context, the allocation table lent
// to the context (shared with the record), and the drive's partition, device and boot parameters into slot
// g_deviceIndex - 1 (for device indexes 2..54) or FOUND_SLOT. Returns 0 (all ones for a null volume).
uint64_t RestoreVolume(ScanContext& ctx, const VolumeRecord* volume);

// Restores the volume that holds a results-tree node: walks up from node to the first volume node
// (KIND_FS_VOLUME, KIND_RAW_VOLUME) and restores its VolumeRecord. Returns 0 when a volume was restored; all ones,
// with nothing changed, for an unknown node, a volume node without VolumeRecord, or no volume node above.
uint64_t RestoreVolumeOfItem(ScanContext& ctx, const ResultsStore& tree, uint32_t node);

// The boot sector of a found drive, synthesised from its boot parameters: EB 76 90 "EXFAT   " with the parameters at
// 64 and the boot signature for exFAT; the parameters at 11 otherwise.
std::array<uint8_t, 512> FoundBootSector(const DriveRecord& drive);

// Copies g_currentDrive into FOUND_SLOT: partition entry, device, and its boot sector (FoundBootSector).
void FillFoundSlot(ScanContext& ctx);
