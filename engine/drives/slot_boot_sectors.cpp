#include "engine/drives/slot_boot_sectors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/validators/boot_sectors.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"
#include "platform/layout/mbr.h"

namespace {

using Sector = std::array<uint8_t, BOOT_SECTOR_BYTES>;

bool SlotInRange(int slot) {
    return slot >= 0 && slot < SLOT_COUNT;
}

// Reads the 512 bytes at sector x the device's bytes per sector.
bool ReadSlotSector(const DeviceRecord& device, uint64_t sector, Sector* out) {
    const uint32_t bps = device.BytesPerSector();
    uint64_t position = 0;
    if (!device.Valid() || bps == 0 || !CheckedMul(sector, bps, &position)) return false;
    uint32_t got = 0;
    out->fill(0);
    if (SeekDevice(device, position) == SEEK_FAILED) return false;
    return ReadDeviceSectors(out->data(), BOOT_SECTOR_BYTES, &got, position, device) && got == BOOT_SECTOR_BYTES;
}

// The partition types that make a first sector count as an MBR (its first entry).
constexpr uint8_t MBR_TYPES[] = {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F, 0x17, 0x1B, 0x1C, 0x83};

bool IsMbrPartitionType(uint8_t t) {
    return std::find(std::begin(MBR_TYPES), std::end(MBR_TYPES), t) != std::end(MBR_TYPES);
}

// The tests IsExfatBootSector makes: shifts in range (checked before any power of two is taken), sectors as
// large as the device's, the jump and the name.
bool ExfatShapeValid(const uint8_t* s, uint32_t deviceBytesPerSector) {
    const uint32_t bps = ExfatBytesPerSector(s);
    return bps != 0 && bps == deviceBytesPerSector && ExfatSectorsPerCluster(s) != 0 && s[1] == 0x76 &&
           std::memcmp(s + 3, "EXFAT", 5) == 0;
}

// The BIOS-parameter tests NTFS, FAT16 and FAT32 share: whole 512-byte multiples per sector, a cluster size
// that means something, and the NOP after the jump. A cluster of 0 sectors is no file system at all.
bool BpbShapeValid(const uint8_t* s, bool ntfs) {
    const uint16_t bps = Le16(s + BPB_BYTES_PER_SECTOR);
    if (bps == 0 || bps % 512 != 0 || s[2] != 0x90) return false;
    const uint8_t spc = s[BPB_SECTORS_PER_CLUSTER];
    if (ntfs) return DecodeNtfsSectorsPerCluster(spc) != 0;
    return spc != 0 && (spc & (spc - 1)) == 0;
}

// FAT totals: the 32-bit field, or the 16-bit one when that is 0 (mkfs.fat writes small volumes' totals there).
uint64_t FatTotal(const uint8_t* s) {
    const uint32_t total32 = Le32(s + BPB_TOTAL_SECTORS_32);
    return total32 ? total32 : Le16(s + BPB_TOTAL_SECTORS_16);
}

std::array<uint8_t, BOOT_SECTOR_BYTES>& SlotCopy(ScanContext& ctx, int slot) {
    auto& copy = ctx.g_bootSectors[size_t(slot)];
    if (!copy) copy.emplace();
    return *copy;
}

int32_t LoadInto(ScanContext& ctx, int slot, uint64_t sector, bool keep, bool wantSignature) {
    if (!SlotInRange(slot)) return -1;
    Sector s;
    if (!ReadSlotSector(ctx.g_devices[size_t(slot)], sector, &s)) return -1;
    if (wantSignature && (s[BOOT_SIGNATURE] != 0x55 || s[BOOT_SIGNATURE + 1] != 0xAA)) return -1;
    auto& copy = SlotCopy(ctx, slot);
    if (keep)
        copy = s;
    else
        copy.fill(0);
    return 0;
}

}  // namespace

uint32_t BootSectorBytesPerSector(const uint8_t* s, int32_t bootClass) {
    if (!s) return 0;
    switch (bootClass) {
        case BOOT_CLASS_NTFS:
        case BOOT_CLASS_FAT16:
        case BOOT_CLASS_FAT32:
            return Le16(s + BPB_BYTES_PER_SECTOR);
        case BOOT_CLASS_EXFAT:
            return ExfatBytesPerSector(s);
        default:
            return 0;
    }
}

int32_t ClassifyBootSector(const ScanContext& ctx, int slot, uint64_t* total) {
    if (!SlotInRange(slot)) return BOOT_CLASS_UNKNOWN;
    const DeviceRecord& device = ctx.g_devices[size_t(slot)];
    Sector s;
    if (!ReadSlotSector(device, 0, &s) || s[BOOT_SIGNATURE] != 0x55 || s[BOOT_SIGNATURE + 1] != 0xAA)
        return BOOT_CLASS_UNKNOWN;
    uint64_t unused = 0;
    if (!total) total = &unused;

    const uint8_t status = s[MBR_ENTRIES + MBR_ENTRY_STATUS];
    if (Le32(&s[MBR_ENTRIES + MBR_ENTRY_SECTOR_COUNT]) != 0 && IsMbrPartitionType(s[MBR_ENTRIES + MBR_ENTRY_TYPE]) &&
        (status == 0x00 || status == 0x80))
        return BOOT_CLASS_MBR;
    if (Le32(&s[NTFS_DRIVE_FIELDS]) == 0x00800080 && BpbShapeValid(s.data(), true) && Le64(&s[NTFS_TOTAL_SECTORS])) {
        *total = Le64(&s[NTFS_TOTAL_SECTORS]);
        return BOOT_CLASS_NTFS;
    }
    // FAT12 and FAT16 by their parameter block, whatever their label text says: the cluster count sets the width.
    FatLayout fat;
    if (BpbShapeValid(s.data(), false) && ParseFatLayout(s, &fat) == FatLayoutResult::OK) {
        *total = fat.totalSectors;
        return BOOT_CLASS_FAT16;
    }
    if (std::memcmp(&s[FAT32_TYPE_TEXT], "FAT32   ", 8) == 0 && BpbShapeValid(s.data(), false) && FatTotal(s.data())) {
        *total = FatTotal(s.data());
        return BOOT_CLASS_FAT32;
    }
    // Listed as exFAT only when its shifts pass the tests the unformat scan and the exFAT engine rely on.
    if (s[0] == 0xEB &&
        std::memcmp(&s[1],
                    "\x76\x90"
                    "EXFAT   ",
                    10) == 0 &&
        ExfatShapeValid(s.data(), device.BytesPerSector())) {
        *total = Le64(&s[EXFAT_VOLUME_LENGTH]);
        return BOOT_CLASS_EXFAT;
    }
    return BOOT_CLASS_UNKNOWN;
}

int32_t IsExfatBootSector(const ScanContext& ctx, int slot, uint64_t sector, uint8_t* copy) {
    if (!SlotInRange(slot)) return -1;
    const DeviceRecord& device = ctx.g_devices[size_t(slot)];
    Sector s;
    if (!ReadSlotSector(device, sector, &s)) return -1;
    if (copy) std::memcpy(copy, s.data(), s.size());
    return ExfatShapeValid(s.data(), device.BytesPerSector()) ? FS_EXFAT : FS_NTFS;
}

int32_t StorePartitionEntry(ScanContext& ctx, int slot, const uint8_t entryBytes[8], uint64_t firstSector,
                            uint64_t sectorCount) {
    if (slot < 0 || slot >= FOUND_SLOT || !entryBytes) return -1;
    uint8_t head[8];
    std::memcpy(head, entryBytes, sizeof head);
    PartitionEntry p;
    p.bootIndicator = head[0];
    std::memcpy(p.chsStart.data(), head + 1, 3);
    p.fsType = head[4];
    std::memcpy(p.chsEnd.data(), head + 5, 3);
    p.firstSector = firstSector;
    p.sectorCount = sectorCount;
    if ((p.fsType == 0x07 || p.fsType == 0x17) && IsExfatBootSector(ctx, slot, firstSector) == FS_EXFAT)
        p.fsType = FS_EXFAT;
    const bool readable =
        p.fsType == 0x07 || p.fsType == 0x17 || IsFat32Type(p.fsType) || IsFat16Type(p.fsType) || p.fsType == FS_EXFAT;
    if (!readable && ctx.g_scanMode == SCAN_MODE_DRIVE && ctx.g_scanSubmode == SUBMODE_FULL_SCAN) p.fsType = FS_RAW;
    ctx.g_partitions[size_t(slot)] = p;
    return 0;
}

int32_t LoadNtfsBootSector(ScanContext& ctx, int slot, uint64_t sector) {
    return LoadInto(ctx, slot, sector, true, false);
}
int32_t LoadExfatBootSector(ScanContext& ctx, int slot, uint64_t sector) {
    return LoadInto(ctx, slot, sector, true, false);
}
int32_t LoadFat16BootSector(ScanContext& ctx, int slot, uint64_t sector) {
    return LoadInto(ctx, slot, sector, true, true);
}
int32_t LoadBlankBootSector(ScanContext& ctx, int slot, uint64_t sector) {
    return LoadInto(ctx, slot, sector, false, false);
}

int32_t LoadFat32BootSector(ScanContext& ctx, int slot, uint64_t sector) {
    if (LoadInto(ctx, slot, sector, true, true) != 0) return -1;
    // Small volumes keep their total in the 16-bit field; readers of the copy look only at the 32-bit one.
    uint8_t* s = SlotCopy(ctx, slot).data();
    const uint16_t total16 = Le16(s + BPB_TOTAL_SECTORS_16);
    if (total16 != 0 && Le32(s + BPB_TOTAL_SECTORS_32) <= 0xFFFF) PutLe16(s + BPB_TOTAL_SECTORS_32, total16);
    return 0;
}
