// Tests that tell a sector of exFAT directory entries from anything else.
#pragma once

#include <cstdint>
#include <span>

#include "engine/layout/exfat_dir_entry.h"

constexpr size_t EXFAT_ENTRIES_PER_TEST = 16;  // one 512-byte sector

// CheckExfatDirSector classes.
enum ExfatDirClass : uint8_t {
    EXFAT_DIR_NONE = 0,  // not directory entries
    EXFAT_DIR_ENTRIES = 1,
    EXFAT_DIR_ROOT = 2,  // holds an allocation-bitmap, up-case-table or volume-label entry
};

// 1 when the 16 entries (512 bytes; a shorter span gives 0) form a valid sequence of exFAT entries, else 0; also
// stored in *result when given. previousType is the type of the entry just before (0 when unknown).
uint8_t CheckExfatEntrySet(std::span<const uint8_t> entries, uint8_t previousType, uint8_t* result = nullptr);

// Classifies one sector of 16 entries into *cls (ExfatDirClass; also returned). *previousType carries the type of
// the last entry looked at into the next sector's call; *largestCluster grows to the largest first cluster of a
// stream extension seen. A shorter span is class 0.
uint8_t CheckExfatDirSector(std::span<const uint8_t> sector, uint8_t* cls, uint8_t* previousType,
                            uint64_t* largestCluster);
