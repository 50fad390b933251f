// The "ROOT" folder record of a volume.
#pragma once

#include <cstdint>

#include "engine/records.h"
#include "engine/scan_context.h"

// Fills out with the root folder of the volume in slot (0-based) by its partition type: FAT16 (start 2, size of
// the fixed root directory), NTFS (KIND_NTFS_ROOT, start the $MFT cluster), FAT32 and exFAT (start the root
// cluster, size the root directory's chain, measured through NextCluster). Returns 0, or -1: for a slot without
// boot-sector copy or partition entry and for other types (out unchanged), or for a FAT32/exFAT root chain that
// runs into a bad, reserved or out-of-range value (then size is one cluster).
int32_t MakeRootRecord(const ScanContext& ctx, int slot, FileRecord* out);
