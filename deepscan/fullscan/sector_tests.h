// The four tests the full-scan sweep puts every sector through, in this order: boot sector, FAT directory
// cluster, NTFS FILE record, exFAT directory sector. Each keeps what it finds in the sweep's FoundRecords and
// tells the sweep how many sectors it consumed, or asks for the sectors from this one on to be carried into the
// next block. The tests never read the disk: they work on the block's data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "deepscan/fullscan/found_records.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/records.h"
#include "engine/scan_context.h"

// Loads a found NTFS volume's $MFT map from a $MFT record (the record's fields and its 1024 bytes); true when the
// volume took it. Belongs to the lost-volume rebuild; without one, no volume takes a record and $MFT records are
// kept as MftRecordCopy.
using MftRunListLoader =
    std::function<bool(LostVolume& volume, const FoundMftRecord& record, std::span<const uint8_t> bytes)>;

// A block of the sweep: count sectors of bps bytes from device sector first on (kept sectors first).
struct SweepBlock {
    uint64_t first = 0;
    uint32_t count = 0;
    std::span<const uint8_t> data;  // count * bps bytes
    // False for the range's last block and whenever nothing may be kept: a test that wants more sectors than
    // the block holds then takes what the block has.
    bool canCarry = true;
};

// What the tests see of the sweep.
struct SweepTestState {
    ScanContext& ctx;
    const DeviceRecord& device;  // the sweep's device
    uint32_t bps = 512;
    uint64_t endAbs = 0;  // the range's last sector
    FoundRecords& found;
    MftRunListLoader loadMftRunList;  // may be empty
    // The status text shows a found name at most ten times a second.
    std::chrono::steady_clock::time_point nextStatus{};
    void Status(std::string_view name);
};

enum class SectorVerdict : uint8_t {
    NOT_MINE,  // the next test runs
    CONSUMED,  // the sweep continues at s + consumed
    CARRY,     // the sectors from s to the block's end go on into the next block
    STOP,      // the sweep ends (a stop request, or the found lists' budget: see found.BudgetReached())
};

struct SectorAnswer {
    SectorVerdict verdict = SectorVerdict::NOT_MINE;
    uint64_t consumed = 0;
};

// The longest directory run the FAT test takes from one "." entry: a garbage size field can ask no more.
constexpr uint64_t MAX_FAT_DIR_RUN_SECTORS = 256;
// The sectors an exFAT directory test wants in hand before it extends a run.
constexpr uint64_t EXFAT_DIR_RUN_SECTORS = 256;

SectorAnswer TestBootSector(SweepTestState& state, const SweepBlock& block, uint32_t s);
SectorAnswer TestFatDirCluster(SweepTestState& state, const SweepBlock& block, uint32_t s);
SectorAnswer TestFileRecord(SweepTestState& state, const SweepBlock& block, uint32_t s);
SectorAnswer TestExfatDirSector(SweepTestState& state, const SweepBlock& block, uint32_t s);

// Whether one of the four may take a sector that opens with this byte, whatever its boot-sector signature says:
// the "." entry's '.', "FILE", and as the first entry an exFAT file entry (85, or 05 deleted) or a secondary of a
// set begun before the sector (stream, name or vendor entry, live or deleted).
inline bool SectorTestsMayStartWith(uint8_t first) {
    const uint8_t code = first & EXFAT_TYPE_CODE;
    return first == '.' || first == 'F' || first == EXFAT_TYPE_FILE || first == EXFAT_TYPE_FILE_DELETED ||
           ((code == EXFAT_TYPE_STREAM_DELETED || code == EXFAT_TYPE_NAME_DELETED ||
             code == EXFAT_TYPE_VENDOR_EXTENSION_DELETED || code == EXFAT_TYPE_VENDOR_ALLOCATION_DELETED));
}
// Whether one of the four may take the sector of bps bytes at data: false when none would. Most sectors of a disk
// are none of the four, and the bytes each test looks at first tell so (the boot sector's 55 AA, and the first
// byte). Asked of every sector a sweep reads.
inline bool SectorTestsMayApply(const uint8_t* data, uint32_t bps) {
    if (bps < BOOT_SECTOR_BYTES) return true;
    return (data[BOOT_SIGNATURE] == 0x55 && data[BOOT_SIGNATURE + 1] == 0xAA) || SectorTestsMayStartWith(data[0]);
}

// The four in order; NOT_MINE when none applies.
SectorAnswer RunSectorTests(SweepTestState& state, const SweepBlock& block, uint32_t s);

// The name class of a FILE record's name and number.
uint8_t MftNameClassOf(std::string_view name, uint64_t recordNumber);
