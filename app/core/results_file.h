// The scan-results file: a scan's results tree, with every folder and file record and the saved state of each
// scanned volume, written to a file and read back later, so that files can be previewed and recovered without
// scanning the disk again.
//
// Layout, every integer little-endian:
// - a 16-byte header: F0, "Quorvex", "ScRs", 74 0F, 00 00;
// - records, each a 20-byte header (type, record length = 20 + payload length, 0, payload length, 0) and its
//   payload: one RECORD_SOURCE_DISK (which device the scan read); for a disk or a volume one RECORD_SOURCE_IDENTITY
//   right after it (the disk's path, size and first sectors); one RECORD_FS_PARAMS (the saved current volume)
//   when the scan mode is not 4; then one RECORD_TREE_NODE per folder and per file of the tree, in pre-order (a
//   folder, its files in list order, then its sub-folders). Volume nodes of scan mode 4 carry their saved volume
//   as a nested RECORD_FS_PARAMS payload.
// - RECORD_SOURCE_IDENTITY is ours: readers that do not know it pass over it as a record of an unknown type, and
//   files without it (made before it existed) find their disk by the source record's name alone.
//
// Names are stored as the bytes the tree holds them in: UTF-8 (the process code page; names read from disks
// were converted as they were parsed), without any conversion, up to the first NUL byte, zero-terminated. The
// reader takes the bytes back as they are; the views show invalid UTF-8 as U+FFFD, and a recovered file's name
// goes through the safe output API like any name read from a disk.
//
// The writer is deterministic: every record is built zeroed and filled field by field, so two exports of the
// same tree are byte-identical. The reader trusts no length: it reads through a bounded window over the file,
// checks every length and count against its record and the file size in 64-bit arithmetic, and refuses unknown
// kinds, states, modes, device kinds and folder numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/volume/volume_record.h"
#include "platform/backing_storage.h"
#include "platform/device.h"
#include "platform/device_catalog.h"

constexpr uint32_t RECORD_TREE_NODE = 231;
constexpr uint32_t RECORD_SOURCE_DISK = 235;
constexpr uint32_t RECORD_FS_PARAMS = 236;
// The physical disk of the source: where its image lies, its size and a CRC-32 of its first bytes, so that a disk
// without serial is found again whatever its number. Payload: u64 size in bytes; u32 CRC-32 of its first
// bytes; u32 how many bytes the CRC covers (0: none could be read); u32 path bytes with the terminating zero;
// u32 0; the path (absolute; empty for a disk without one), zero-terminated.
constexpr uint32_t RECORD_SOURCE_IDENTITY = 237;

constexpr size_t RESULTS_HEADER_BYTES = 16;
constexpr size_t RECORD_HEADER_BYTES = 20;
constexpr size_t SOURCE_DISK_FIXED_BYTES = 40;      // then the source name, zero-terminated
constexpr size_t FS_PARAMS_FIXED_BYTES = 168;       // then the allocation table
constexpr size_t TREE_NODE_FIXED_BYTES = 80;        // then the name, zero-terminated, then the nested block
constexpr size_t SOURCE_IDENTITY_FIXED_BYTES = 24;  // then the path, zero-terminated
// The first bytes of a disk that its identity's CRC covers: the partition tables, and the boot region of a disk
// that holds a file system directly.
constexpr uint64_t SOURCE_IDENTITY_BYTES = 1 << 20;
constexpr uint64_t RESULTS_MIN_FILE_BYTES = 88;
// The reader's window over the file; a record longer than it is read into a buffer of its own.
constexpr size_t RESULTS_WINDOW_BYTES = 1 << 20;

// The messages of export and import, verbatim.
namespace results_texts {
constexpr const char* FILE_EXISTS = "File exist,please export as a new file!";
constexpr const char* FILE_CREATE_FAIL = "File create fail!";
constexpr const char* EXPORT_FAIL = "Export Fail !";
constexpr const char* SYSTEM_ERROR_1 = "System Error No 1!";
constexpr const char* EXPORT_FAIL_1 = "Export Fail No 1!";
constexpr const char* SYSTEM_ERROR_200 = "System Error No 200!";
constexpr const char* SYSTEM_ERROR_2 = "System Error No 2!";
constexpr const char* EXPORT_FAIL_2 = "Export Fail No 2!";
constexpr const char* EXPORT_FAIL_3 = "Export Fail No 3!";
constexpr const char* EXPORT_SUCCESS =
    "Save Scan Info success! - help you save the scan results tree items of this time.You can import the results "
    "any time.If you want to recover the lost files which have been scanned,Click Startrecover button.Now if you do "
    "not want see this tips dialog,press NO";
constexpr const char* OPEN_FAIL = "Open Scan Results File Fail!";
constexpr const char* LOAD_FAIL = "Load Scan Results  Fail!";
constexpr const char* LOAD_ERROR_0 = "Load System Error no 0!";
constexpr const char* LOAD_ERROR_1 = "Load System Error no 1!";
constexpr const char* LOAD_ERROR_2 = "Load System Error no 2!";
}  // namespace results_texts

// What an export or an import step ended with: the message to show (empty on success) and, beside it, what went
// wrong in words (a system error, the refused record).
struct ResultsFileOutcome {
    bool ok = false;
    std::string message;
    std::string detail;
    static ResultsFileOutcome Success() { return {true, {}, {}}; }
    static ResultsFileOutcome Fail(std::string message, std::string detail = {}) {
        return {false, std::move(message), std::move(detail)};
    }
};

// ---- writer ----------------------------------------------------------------------------------------------------

// The 236 payload of a volume: the fixed 168 bytes, then its allocation table (one zero byte when it has none).
std::vector<uint8_t> FsParamsPayload(const VolumeRecord& volume);
// The 231 payload of a record with its parent's and its own folder number, and the nested 236 payload of a
// volume node (null for every other node).
std::vector<uint8_t> TreeNodePayload(const FileRecord& record, uint32_t parentNumber, uint32_t ownNumber,
                                     const VolumeRecord* nested);

// Writes the results of the current scan (the subtree of root) into a new file at path. Refuses an existing name
// (FILE_EXISTS) and never writes through one, and refuses a folder on a disk the scan reads (FILE_CREATE_FAIL,
// with the refusal as detail; host says where the block devices are looked up). Every write is checked; a failure
// is reported, and what was written stays in the file. The scan context and the tree are left as they were.
ResultsFileOutcome ExportScanResults(const ScanContext& ctx, const ResultsStore& tree, uint32_t root,
                                     const std::string& path, const HostPaths& host = {});

// ---- reader ----------------------------------------------------------------------------------------------------

// Reads a 236 payload into volume (its device left empty). The layout of the allocation table follows the
// volume's file system: FAT32 and exFAT a FAT of u32 entries, NTFS a sector list of u64 (a by-type node,
// nodeKind KIND_RAW_VOLUME: an allocation bitmap), anything else a bitmap. False, with why, when a length or
// the table does not fit.
bool ReadFsParamsRecord(std::span<const uint8_t> payload, uint8_t nodeKind, VolumeRecord* volume, std::string* why);

// One 231 payload as read: the record, its folder numbers and the saved volume of a volume node.
struct TreeNodeRead {
    FileRecord record;
    uint32_t parentNumber = 0;
    uint32_t ownNumber = 0;
    std::shared_ptr<VolumeRecord> volume;
};
// Reads a 231 payload. False, with why, for a length that does not add up, a name not terminated where its
// length says, an unknown kind, state or device index, or a nested block of the wrong type or length.
bool ReadTreeNodeRecord(std::span<const uint8_t> payload, TreeNodeRead* out, std::string* why);

// What an import did, for the tests and the closing message.
struct ImportStats {
    uint64_t recordsRead = 0;  // records after the source record that were applied or skipped
    uint64_t foldersInserted = 0;
    uint64_t filesInserted = 0;
    uint64_t refusedAt = 0;  // byte offset of the refused record; 0 when none was refused
};

// What identifies a physical disk beside its serial (RECORD_SOURCE_IDENTITY).
struct SourceIdentity {
    uint64_t size = 0;
    uint32_t crc = 0;       // CRC-32 of the disk's first crcBytes
    uint32_t crcBytes = 0;  // min(SOURCE_IDENTITY_BYTES, size); 0 when they could not be read
    std::string path;       // absolute; empty for a disk without one
};

// The RECORD_SOURCE_IDENTITY payload of a disk.
std::vector<uint8_t> SourceIdentityPayload(const SourceIdentity& identity);
// Reads it back. False, with why, when a length does not add up, the path is not terminated where its length
// says, or the CRC covers more than the disk or SOURCE_IDENTITY_BYTES.
bool ReadSourceIdentityRecord(std::span<const uint8_t> payload, SourceIdentity* out, std::string* why);

// One import: Open checks the file and its source record, LoadSourceDevice finds the source device again and
// makes it the current device, LoadRecords rebuilds the tree. The wizard changes its step between the last two.
class ScanResultsImport {
  public:
    // Opens the file at path for reading.
    ResultsFileOutcome Open(const std::string& path);
    // The same over a device already open (tests and the fuzz target use memory devices).
    ResultsFileOutcome Open(std::shared_ptr<const Device> file);

    // Looks for the source device among the catalog's disks and volumes (kinds 0 and 1) or opens the image file or
    // block device the record names (kind 2; read-only, nothing else). A disk is found, whatever its number now, by
    // its serial, else by its size and first bytes: the image at the stored path when it has them, else the one
    // disk that has them (several are named, and none is taken); a file without the identity record finds a disk
    // without serial only by its "\\.\PhysicalDrive%d" name and length. Found: it
    // becomes g_importDevice and FOUND_SLOT's device, g_deviceIndex is 54, the scan mode and submode are the
    // file's, g_importMode is 1.
    ResultsFileOutcome LoadSourceDevice(ScanContext& ctx, const DeviceCatalog& catalog);

    // Applies every record after the source record: folders and files go into tree under root (each folder's
    // files keep the order they had when exported), record 236 restores the current volume (scan modes 1 to 3).
    // A refused record, a read that fails or a record cut short by the file's end stops the import with
    // LOAD_FAIL; everything inserted before it stays.
    ResultsFileOutcome LoadRecords(ScanContext& ctx, ResultsStore& tree, uint32_t root);

    const ImportStats& Stats() const { return stats_; }
    uint8_t ScanMode() const { return scanMode_; }

  private:
    class Window;
    const CatalogDisk* FindSourceDisk(const DeviceCatalog& catalog, std::string* why) const;
    std::string MissingDiskText() const;
    std::shared_ptr<const Device> file_;
    uint64_t fileSize_ = 0;
    uint64_t firstRecord_ = 0;  // offset of the record after the source record and its identity
    uint32_t mapCount_ = 0;
    uint8_t scanMode_ = 0;
    uint8_t scanSubmode_ = 0;
    uint8_t diskNumber_ = 0;
    uint8_t deviceKind_ = 0;
    uint64_t extentStart_ = 0;
    uint64_t extentLength_ = 0;
    std::string sourceName_;
    std::optional<SourceIdentity> identity_;
    ImportStats stats_;
};

// The name that identifies a physical disk in the source record: its serial number, else "\\.\PhysicalDrive%d"
// of its number followed by "%u" of the low 32 bits of its length in bytes.
std::string SourceDiskName(const DeviceRecord& disk, uint32_t diskNumber);
// The identity of a disk: the absolute path of its image or device node, its size and the CRC-32 of its first
// SOURCE_IDENTITY_BYTES (crcBytes 0 when they cannot be read).
SourceIdentity DiskIdentity(const Device& disk);
// The same name for a disk of the catalog, which the import compares with the file's: the device's serial, else
// the serial the catalog read from sysfs, else SourceDiskName's number and length.
std::string CatalogDiskName(const CatalogDisk& disk);
