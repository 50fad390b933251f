// What the FAT32 and exFAT tree builders share: loading a FAT copy and setting up a walk.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/records.h"
#include "engine/scan_context.h"

class ResultsStore;

// Reads entries u32 entries of the FAT copy that starts at device sector fatSector, masking each with mask.
// Null when a read fails or memory is short. Never more entries than the device holds from fatSector on.
std::shared_ptr<AllocTable> LoadFatCopy(const DeviceRecord& device, uint64_t fatSector, uint64_t entries,
                                        uint32_t mask);

// Sets up the maps and "LOST FILES" for the loaded table and runs the walker. -1 when the root cluster lies
// outside the table or "LOST FILES" cannot be inserted; otherwise 0, whatever the walk returned.
int64_t RunTreeWalk(ScanContext& ctx, int slot, ResultsStore& tree, const FileRecord& root, uint32_t rootItem,
                    bool exfat);
