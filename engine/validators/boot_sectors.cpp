#include "engine/validators/boot_sectors.h"

#include <cstring>
#include <vector>

#include "engine/conversions.h"
#include "engine/fat/fat_layout.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/sector_input.h"
#include "engine/volume/exfat_shifts.h"
#include "platform/bytes.h"

namespace {

// Fields shared by the NTFS and FAT boot sectors (BIOS parameter block).

// NTFS.

// FAT32 extended BIOS parameter block.

// exFAT main boot region.
// A volume of 2^48 sectors or more is not real (and would overflow byte arithmetic with 64 KiB sectors).
constexpr uint64_t MAX_VOLUME_SECTORS = uint64_t(1) << 48;

bool HasBootSignature(std::span<const uint8_t> s) {
    return s[BOOT_SIGNATURE] == 0x55 && s[BOOT_SIGNATURE + 1] == 0xAA;
}

// The device's sector size is the only one a test accepts; it must also be a sector that can hold a boot sector.
bool SectorSizeMatches(uint16_t bytesPerSector, const DeviceRecord& device) {
    return device.Valid() && bytesPerSector >= BOOT_SECTOR_BYTES && bytesPerSector == device.BytesPerSector();
}

// Reads one sector of bytesPerSector bytes at the given sector of the device.
bool ReadOneSector(const DeviceRecord& device, uint64_t sector, uint16_t bytesPerSector, std::vector<uint8_t>* buf) {
    uint64_t position = 0;
    if (!CheckedMul(sector, bytesPerSector, &position)) return false;
    buf->assign(bytesPerSector, 0);
    uint32_t got = 0;
    if (SeekDevice(device, position) == SEEK_FAILED) return false;
    return ReadDeviceSectors(buf->data(), bytesPerSector, &got, position, device) && got == bytesPerSector;
}

// The sector to test: the caller's image, or the sector read from the device. Empty when neither is usable.
std::span<const uint8_t> SectorToTest(std::span<const uint8_t> image, const PartitionEntry& entry,
                                      uint16_t bytesPerSector, const DeviceRecord& device,
                                      std::vector<uint8_t>* storage) {
    if (!image.empty()) return image.size() >= BOOT_SECTOR_BYTES ? image : std::span<const uint8_t>();
    if (!ReadOneSector(device, entry.firstSector, bytesPerSector, storage)) return {};
    return *storage;
}

void CopyParams(std::span<const uint8_t> sector, size_t from, uint8_t* out) {
    if (out) std::memcpy(out, sector.data() + from, BOOT_PARAMS_BYTES);
}

}  // namespace

uint64_t NtfsSectorsPerCluster(std::span<const uint8_t> sector) {
    if (sector.size() <= BPB_SECTORS_PER_CLUSTER) return 0;
    return DecodeNtfsSectorsPerCluster(sector[BPB_SECTORS_PER_CLUSTER]);
}

bool NtfsBootFieldsValid(std::span<const uint8_t> s, uint32_t bytesPerSector) {
    if (s.size() < BOOT_SECTOR_BYTES) return false;
    return HasBootSignature(s) && Le16(&s[BPB_BYTES_PER_SECTOR]) == bytesPerSector && s[BOOT_JUMP_NOP] == 0x90 &&
           Le32(&s[NTFS_DRIVE_FIELDS]) == NTFS_DRIVE_FIELDS_VALUE &&
           NtfsSectorsPerCluster(s) != 0;  // a cluster of no sectors would make every later size 0
}

uint64_t Fat32TotalSectors(std::span<const uint8_t> s) {
    if (s.size() < BOOT_SECTOR_BYTES) return 0;
    const uint32_t total32 = Le32(&s[BPB_TOTAL_SECTORS_32]);
    return total32 ? total32 : Le16(&s[BPB_TOTAL_SECTORS_16]);
}

bool Fat32BootFieldsValid(std::span<const uint8_t> s, uint32_t bytesPerSector, uint64_t entrySectors, bool wantCount) {
    if (s.size() < BOOT_SECTOR_BYTES) return false;
    if (!HasBootSignature(s) || std::memcmp(&s[FAT32_TYPE_TEXT], "FAT32", 5) != 0) return false;
    if (Le16(&s[BPB_BYTES_PER_SECTOR]) != bytesPerSector) return false;
    const uint8_t fats = s[BPB_FAT_COUNT];
    if (fats != 1 && fats != 2) return false;
    // Sectors per cluster: a power of two from 1 to 128; 0 would make every cluster empty.
    const uint8_t spc = s[BPB_SECTORS_PER_CLUSTER];
    if (spc == 0 || (spc & (spc - 1)) != 0) return false;
    if (s[FAT32_EXT_SIGNATURE] != 0x29 || s[BOOT_JUMP_NOP] != 0x90) return false;
    // A boot sector that claims more sectors than its partition holds is taken only when the caller asks for the
    // size from the boot sector.
    const uint64_t total = Fat32TotalSectors(s);
    if (total == 0) return false;
    if (total > entrySectors && !wantCount) return false;
    if (s[BPB_SECTORS_PER_TRACK + 1] != 0 || s[BPB_HEADS + 1] != 0) return false;
    for (size_t i = 0; i < FAT32_RESERVED_BYTES; ++i)
        if (s[FAT32_RESERVED + i] != 0) return false;
    return true;
}

bool Fat16BootFieldsValid(std::span<const uint8_t> s, uint32_t bytesPerSector, uint64_t entrySectors, bool wantCount) {
    if (s.size() < BOOT_SECTOR_BYTES || !HasBootSignature(s)) return false;
    // A short jump over the parameter block (EB xx 90) or a near one (E9), as every formatter writes.
    if (!((s[0] == 0xEB && s[BOOT_JUMP_NOP] == 0x90) || s[0] == 0xE9)) return false;
    FatLayout layout;
    if (ParseFatLayout(s, &layout) != FatLayoutResult::OK || layout.bytesPerSector != bytesPerSector) return false;
    if (s[BPB_MEDIA] < 0xF0 || s[BPB_SECTORS_PER_TRACK + 1] != 0 || s[BPB_HEADS + 1] != 0) return false;
    return wantCount || layout.totalSectors <= entrySectors;
}

ExfatBootVerdict ExfatBootFieldsVerdict(std::span<const uint8_t> s, uint32_t bytesPerSector) {
    if (s.size() < BOOT_SECTOR_BYTES || !HasBootSignature(s)) return ExfatBootVerdict::INVALID;
    // Both helpers range-check the shift bytes before taking a power of two; 0 means out of range.
    const uint32_t sectorBytes = ExfatBytesPerSector(s.data());
    const uint64_t sectorsPerCluster = ExfatSectorsPerCluster(s.data());
    if (sectorBytes == 0 || sectorBytes != bytesPerSector || sectorsPerCluster == 0) return ExfatBootVerdict::INVALID;
    if (s[1] != 0x76 || std::memcmp(&s[EXFAT_NAME], "EXFAT", 5) != 0) return ExfatBootVerdict::INVALID;
    const uint32_t clusterCount = Le32(&s[EXFAT_CLUSTER_COUNT]);
    if (clusterCount <= Le32(&s[EXFAT_ROOT_CLUSTER])) return ExfatBootVerdict::INVALID;

    // The cluster heap must fit in what the volume leaves beside the FAT. A FAT longer than the volume fails this
    // test (rather than wrapping around to a huge room).
    const uint64_t volumeLength = Le64(&s[EXFAT_VOLUME_LENGTH]);
    const uint64_t fatOffset = Le32(&s[EXFAT_FAT_OFFSET]);
    const uint64_t fatLength = Le32(&s[EXFAT_FAT_LENGTH]);
    const uint64_t heapSectors = uint64_t(clusterCount) * sectorsPerCluster;  // below 2^48
    if (fatLength > volumeLength || heapSectors >= volumeLength - fatLength) return ExfatBootVerdict::SIZE_UNSURE;
    return Le32(&s[EXFAT_HEAP_OFFSET]) >= fatOffset + fatLength ? ExfatBootVerdict::VALID : ExfatBootVerdict::INVALID;
}

int32_t CheckNtfsBootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                            std::span<const uint8_t> image, bool wantCount, const DeviceRecord& device) {
    if (!SectorSizeMatches(bytesPerSector, device)) return 0;
    std::vector<uint8_t> storage;
    std::span<const uint8_t> s = SectorToTest(image, entry, bytesPerSector, device, &storage);
    if (s.empty() || !NtfsBootFieldsValid(s, bytesPerSector)) return 0;
    CopyParams(s, NTFS_FAT_PARAMS_OFFSET, out);
    if (wantCount) entry.sectorCount = Le64(&s[NTFS_TOTAL_SECTORS]);
    return 1;
}

namespace {

// The FAT32 and FAT12/16 checks differ in their field test alone; both take the total from the same two fields.
int32_t CheckFatFamilyBootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                                 std::span<const uint8_t> image, bool wantCount, const DeviceRecord& device,
                                 bool (*fieldsValid)(std::span<const uint8_t>, uint32_t, uint64_t, bool)) {
    if (!SectorSizeMatches(bytesPerSector, device)) return 0;
    std::vector<uint8_t> storage;
    std::span<const uint8_t> s = SectorToTest(image, entry, bytesPerSector, device, &storage);
    if (s.empty() || !fieldsValid(s, bytesPerSector, entry.sectorCount, wantCount)) return 0;
    CopyParams(s, NTFS_FAT_PARAMS_OFFSET, out);
    if (wantCount) entry.sectorCount = Fat32TotalSectors(s);
    return 1;
}

}  // namespace

int32_t CheckFat32BootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                             std::span<const uint8_t> image, bool wantCount, const DeviceRecord& device) {
    return CheckFatFamilyBootSector(entry, out, bytesPerSector, image, wantCount, device, Fat32BootFieldsValid);
}

int32_t CheckFat16BootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                             std::span<const uint8_t> image, bool wantCount, const DeviceRecord& device) {
    return CheckFatFamilyBootSector(entry, out, bytesPerSector, image, wantCount, device, Fat16BootFieldsValid);
}

int32_t CheckExfatBootSector(PartitionEntry& entry, uint8_t* out, uint16_t bytesPerSector,
                             std::span<const uint8_t> image, bool wantCount, const DeviceRecord& device) {
    if (!SectorSizeMatches(bytesPerSector, device)) return 0;
    std::vector<uint8_t> storage;
    std::span<const uint8_t> s = SectorToTest(image, entry, bytesPerSector, device, &storage);
    if (s.empty()) return 0;
    ExfatBootVerdict verdict = ExfatBootFieldsVerdict(s, bytesPerSector);
    if (verdict == ExfatBootVerdict::INVALID) return 0;
    std::vector<uint8_t> backup;
    if (verdict == ExfatBootVerdict::SIZE_UNSURE) {
        // Only a sector read here may be replaced by its backup: a caller's image has no device position.
        if (!image.empty()) return 0;
        uint64_t backupSector = 0;
        if (!CheckedAdd(entry.firstSector, EXFAT_BACKUP_DISTANCE, &backupSector)) return 0;
        if (!ReadOneSector(device, backupSector, bytesPerSector, &backup)) return 0;
        if (ExfatBootFieldsVerdict(backup, bytesPerSector) != ExfatBootVerdict::VALID) return 0;
        s = backup;
    }
    const uint64_t count = wantCount ? Le64(&s[EXFAT_VOLUME_LENGTH]) : entry.sectorCount;
    if (count >= MAX_VOLUME_SECTORS) return 0;
    CopyParams(s, EXFAT_PARAMS_OFFSET, out);
    entry.sectorCount = count;
    return 1;
}
