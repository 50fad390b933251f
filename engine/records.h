// The records every engine, worker and dialog shares: devices, partitions, drive-list rows, dates and found
// files, and the enumerations that travel with them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/device.h"

// Slots of the device, partition and boot-sector tables. Slots 2..25 are drive letters C..Z ('A' + slot),
// 26..53 physical disks in the order found; FOUND_SLOT also holds the volume being scanned from a chosen, found,
// rebuilt or imported partition. A device index is slot + 1, 0 meaning none.
constexpr int SLOT_COUNT = 54;
constexpr int FIRST_LETTER_SLOT = 2;
constexpr int LAST_LETTER_SLOT = 25;
constexpr int FIRST_DISK_SLOT = 26;
constexpr int FOUND_SLOT = 53;
constexpr uint8_t FOUND_DEVICE_INDEX = FOUND_SLOT + 1;
constexpr uint64_t DEFAULT_SECTORS_PER_READ = 2048;

enum DeviceKind : uint32_t {
    DEVICE_DISK = 0,               // a physical disk
    DEVICE_VOLUME = 1,             // a volume whose disk and extent are known
    DEVICE_VOLUME_NO_EXTENTS = 3,  // a volume without extents; diskNumber holds its letter's index (C = 2)
};

// One open disk or volume. Copying shares the device; the device closes when its last holder lets go.
struct DeviceRecord {
    std::shared_ptr<const Device> handle;  // null: no device
    uint32_t kind = DEVICE_DISK;
    uint64_t size = 0;
    DiskGeometry geometry;
    uint64_t sectorsPerRead = DEFAULT_SECTORS_PER_READ;
    uint32_t diskNumber = 0;
    std::string path;

    bool Valid() const { return handle != nullptr; }
    uint32_t BytesPerSector() const { return geometry.bytesPerSector; }
};

// FsType: byte 4 of a partition entry, and the file system of a rebuilt volume.
enum FsType : uint8_t {
    FS_FAT16 = 0x06,  // 0x04 and 0x0E are FAT16 too
    FS_NTFS = 0x07,   // an MBR type 0x17 is stored as 0x07
    FS_FAT32 = 0x0B,  // 0x0C, 0x1B and 0x1C are stored as 0x0B
    FS_EXFAT = 0xFD,  // our own code: an MBR type 0x07 whose boot sector is exFAT
    FS_RAW = 0xFE,
    FS_WHOLE_DISK = 0xFF,
};

// One partition, 24 bytes in the results file: the first eight bytes of an MBR entry, then first sector and
// sector count as u64.
struct PartitionEntry {
    uint8_t bootIndicator = 0;
    std::array<uint8_t, 3> chsStart{};
    uint8_t fsType = 0;
    std::array<uint8_t, 3> chsEnd{};
    uint64_t firstSector = 0;  // on its device; 0 for a volume read through its own device
    uint64_t sectorCount = 0;

    static constexpr size_t BYTES = 24;
    void Store(uint8_t* out) const;  // BYTES bytes
    static PartitionEntry Load(const uint8_t* in);
    bool operator==(const PartitionEntry&) const = default;
};

// The 80 boot-parameter bytes a drive record carries: boot bytes 0x0B..0x5A for NTFS and FAT, 0x40..0x8F for
// exFAT, the bytes per sector in bytes 0-1 for raw volumes and whole disks.
constexpr size_t BOOT_PARAMS_BYTES = 80;
using BootParams = std::array<uint8_t, BOOT_PARAMS_BYTES>;

// A disk or partition as the drive list shows it.
struct DriveRecord {
    DeviceRecord device;
    uint32_t searched = 0;  // the partition search has run on this whole disk
    PartitionEntry partition;
    BootParams bootParams{};
};

// A date and time as the file system stores it, without time-zone conversion; 12 bytes in the results file.
struct PackedTime {
    uint8_t second = 0, minute = 0, hour = 0, day = 0, month = 0;
    std::array<uint8_t, 3> pad{};
    int32_t year = 0;  // year - 1900

    static constexpr size_t BYTES = 12;
    // A date that cannot be converted: 0xFF in every byte field, year -1901; sorts after every real date.
    static PackedTime Invalid();
    bool IsInvalid() const { return year == -1901; }
    void Store(uint8_t* out) const;
    static PackedTime Load(const uint8_t* in);
    bool operator==(const PackedTime&) const = default;
};

enum RecordKind : uint8_t {
    KIND_FILE = 1,
    KIND_FOLDER = 3,
    KIND_RESULTS_ROOT = 7,
    KIND_NTFS_ROOT = 8,
    KIND_FS_VOLUME = 10,   // a volume read through its file system
    KIND_RAW_VOLUME = 11,  // a by-type pass over free space, a whole disk or an unknown volume
};

// A volume node: a node whose files are read through a saved volume.
inline bool IsVolumeKind(uint8_t kind) {
    return kind == KIND_FS_VOLUME || kind == KIND_RAW_VOLUME;
}

enum RecordState : uint8_t {
    STATE_LIVE = 0,
    STATE_DELETED_FILE = 1,
    STATE_DELETED_FOLDER = 3,  // deleted or orphaned
    STATE_FOUND_BY_TYPE = 9,
};

// The attribute byte of a file found by its content (STATE_FOUND_BY_TYPE), which no file system gives: its size is
// a guess (the format does not state it, or its structure broke off), ended no later than the next file found or
// the end of the free space it lies in. Kept in exported results; older files hold 0 there.
constexpr uint8_t FOUND_SIZE_GUESSED = 0x01;

// The attribute byte of a FAT32 or exFAT file listed below an orphan folder that belongs to an older volume the
// format left behind (its entries do not fit this volume's geometry): its clusters cannot be read here, and its
// recovery fails, pointing to Unformat. The bit is reserved in a FAT entry's attributes and in an exFAT stream's
// flags, so the parsers clear it. Kept in exported results.
constexpr uint8_t FAT_OLD_VOLUME_ENTRY = 0x80;

// The state of a deleted record of kind: a deleted folder or a deleted file.
inline RecordState DeletedStateOf(uint8_t kind) {
    return kind == KIND_FOLDER ? STATE_DELETED_FOLDER : STATE_DELETED_FILE;
}

// One found file, folder, root or volume node. How records link into folders and lists is the results store's
// business; a record itself holds only what was found.
struct FileRecord {
    uint8_t attributes = 0;   // the entry's attribute byte as its file system gives it (FOUND_SIZE_GUESSED)
    uint8_t deviceIndex = 0;  // slot + 1
    uint8_t kind = 0;         // RecordKind
    uint8_t state = 0;        // RecordState
    PackedTime accessTime, modifyTime, createTime;
    // FAT32/exFAT: first cluster; NTFS: the device sector holding the MFT record; found by content: absolute
    // start sector on the device.
    uint64_t start = 0;
    uint64_t size = 0;
    std::string name;  // UTF-8
};

// Sets every field to zero and the name to empty; nothing for null.
void ResetFileRecord(FileRecord* record);
// Copies every field; returns 0, or all ones when either pointer is null.
uint64_t CopyFileRecord(const FileRecord* source, FileRecord* destination);

enum ScanMode : uint8_t {
    SCAN_MODE_NONE = 0,
    SCAN_MODE_UNFORMAT = 1,
    SCAN_MODE_PARTITION = 2,  // only from an imported results file
    SCAN_MODE_RAW_RANGE = 3,  // only from an imported results file
    SCAN_MODE_DRIVE = 4,
};

enum ScanSubmode : uint8_t {
    SUBMODE_NONE = 0,
    SUBMODE_FULL_SCAN = 5,
    SUBMODE_RECOVER_PARTITION = 6,
    SUBMODE_UNDELETE = 7,
};

enum ScanPhase : int32_t {
    PHASE_IDLE = 0,
    PHASE_RAW = 1,
    PHASE_BY_TYPE = 2,
    PHASE_EXFAT = 3,
    PHASE_FAT32 = 4,
    PHASE_NTFS = 5,
};

enum WorkerState : uint8_t {
    WORKER_IDLE = 0,
    WORKER_RUNNING = 1,
    WORKER_STOP = 2,  // a stop was asked, or the work is over
};
