#include "app/core/results_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>

#include "app/core/target_check.h"
#include "engine/drives/disk_serial.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/fat/dir_walker.h"
#include "engine/fat/fat32_tree.h"
#include "engine/fat/fat_table.h"
#include "engine/volume/exfat_shifts.h"
#include "engine/volume/slot_view.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"
#include "platform/safe_output.h"

namespace {

constexpr uint8_t FILE_HEADER[RESULTS_HEADER_BYTES] = {0xF0, 'Q', 'u', 'o', 'r',  'v',  'e',  'x',
                                                       'S',  'c', 'R', 's', 0x74, 0x0F, 0x00, 0x00};
constexpr size_t HEADER_CHECKED_BYTES = 14;  // bytes 14 and 15 are not checked

// Record header.
constexpr size_t RH_TYPE = 0;
constexpr size_t RH_LENGTH = 4;
constexpr size_t RH_EXTRA = 8;  // 0 when written; the record length counts it
constexpr size_t RH_PAYLOAD_LENGTH = 12;

// Record 235, the source disk.
constexpr size_t SD_MODE = 0;
constexpr size_t SD_SUBMODE = 1;
constexpr size_t SD_DISK_NUMBER = 2;
constexpr size_t SD_DEVICE_KIND = 3;
constexpr size_t SD_PAYLOAD_LENGTH = 4;
constexpr size_t SD_NAME_BYTES = 8;  // with the terminating zero
constexpr size_t SD_MAP_COUNT = 16;
constexpr size_t SD_EXTENT_START = 24;
constexpr size_t SD_EXTENT_LENGTH = 32;
constexpr size_t SD_NAME = 40;

// Record 237, the identity of the source's physical disk.
constexpr size_t SI_SIZE = 0;
constexpr size_t SI_CRC = 8;
constexpr size_t SI_CRC_BYTES = 12;
constexpr size_t SI_PATH_BYTES = 16;  // with the terminating zero
constexpr size_t SI_PATH = SOURCE_IDENTITY_FIXED_BYTES;

// Record 236, the saved state of one volume.
constexpr size_t FP_TABLE_BYTES = 0;
constexpr size_t FP_UNIT_COUNT = 8;
constexpr size_t FP_FOUND_COUNT = 16;
constexpr size_t FP_UNITS_LEFT = 24;
constexpr size_t FP_UNFORMAT_FS = 32;
constexpr size_t FP_SECTORS_PER_CLUSTER = 34;
constexpr size_t FP_PAYLOAD_LENGTH = 36;
constexpr size_t FP_BYTES_PER_SECTOR = 40;
constexpr size_t FP_DATA_START = 48;
constexpr size_t FP_SEARCHED = 56;
constexpr size_t FP_PARTITION = 64;
constexpr size_t FP_BOOT_PARAMS = 88;

// Record 231, one folder or file.
constexpr size_t TN_ATTRIBUTES = 0;
constexpr size_t TN_DEVICE_INDEX = 1;
constexpr size_t TN_KIND = 2;
constexpr size_t TN_STATE = 3;
constexpr size_t TN_ACCESS_TIME = 4;
constexpr size_t TN_MODIFY_TIME = 16;
constexpr size_t TN_CREATE_TIME = 28;
constexpr size_t TN_START = 40;
constexpr size_t TN_SIZE = 48;
constexpr size_t TN_PARENT_NUMBER = 56;
constexpr size_t TN_OWN_NUMBER = 60;
constexpr size_t TN_NAME_BYTES = 64;
constexpr size_t TN_NESTED_TYPE = 68;
constexpr size_t TN_NESTED_LENGTH = 72;
constexpr size_t TN_PAYLOAD_LENGTH = 76;

// The smallest record 231 (an empty name, no nested block): a folder number needs at least this many bytes.
constexpr uint64_t SMALLEST_TREE_RECORD = RECORD_HEADER_BYTES + TREE_NODE_FIXED_BYTES + 1;
// Tree records are gathered and written in blocks of this size.
constexpr size_t WRITE_BLOCK_BYTES = 1 << 20;

bool IsWrittenKind(uint8_t kind) {
    return kind == KIND_FILE || kind == KIND_FOLDER || kind == KIND_NTFS_ROOT || IsVolumeKind(kind);
}

bool IsKnownState(uint8_t state) {
    return state == STATE_LIVE || state == STATE_DELETED_FILE || state == STATE_DELETED_FOLDER ||
           state == STATE_FOUND_BY_TYPE;
}

bool IsKnownScanMode(uint8_t mode) {
    return mode >= SCAN_MODE_UNFORMAT && mode <= SCAN_MODE_DRIVE;
}

bool IsKnownSubmode(uint8_t submode) {
    return submode == SUBMODE_NONE || submode == SUBMODE_FULL_SCAN || submode == SUBMODE_RECOVER_PARTITION ||
           submode == SUBMODE_UNDELETE;
}

// Device kind 2: an image file or block device named by its path. Our own device kinds are 0, 1 and 3.
constexpr uint8_t DEVICE_IMAGE_PATH = 2;

// A name as it is stored: its bytes up to the first NUL (a zero-terminated name cannot hold one).
std::string_view StoredName(const std::string& name) {
    return std::string_view(name.data(), ::strnlen(name.data(), name.size()));
}

// The name SourceDiskName gives a disk without serial: "\\.\PhysicalDrive%d" of its number, then digits (the
// low 32 bits of its length).
bool IsNumberedName(const std::string& name, uint32_t diskNumber) {
    const std::string prefix = "\\\\.\\PhysicalDrive" + std::to_string(diskNumber);
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + long(prefix.size()), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path as the identity holds it: absolute, with its links resolved where they exist.
std::string AbsolutePath(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
    return (ec ? p : resolved).string();
}

// The CRC-32 of the first bytes of a disk; nothing when they cannot be read.
std::optional<uint32_t> FirstBytesCrc(const Device& disk, uint32_t bytes) {
    std::vector<uint8_t> buffer(bytes);
    if (!disk.ReadExact(buffer.data(), buffer.size(), 0)) return std::nullopt;
    return uint32_t(crc32(crc32(0, nullptr, 0), buffer.data(), uInt(buffer.size())));
}

std::string Describe(const char* what, uint64_t offset) {
    return std::string(what) + " (byte " + std::to_string(offset) + ")";
}

// How an allocation table's bytes are laid out, by the consumers of each file system's table.
enum class TableLayout { FAT, SECTOR_LIST, BITMAP };

TableLayout LayoutOf(const VolumeRecord& volume, uint8_t nodeKind) {
    const uint8_t fs = volume.unformatFs ? uint8_t(volume.unformatFs) : volume.drive.partition.fsType;
    if (IsFatType(fs) || fs == FS_EXFAT) return TableLayout::FAT;
    if (fs == FS_NTFS) return nodeKind == KIND_RAW_VOLUME ? TableLayout::BITMAP : TableLayout::SECTOR_LIST;
    return TableLayout::BITMAP;
}

// The table as it is stored: the FAT's u32 entries, the sector list's u64 entries and the bitmap's bytes (a table
// holds one of them).
std::vector<uint8_t> TableBytes(const AllocTable* table) {
    std::vector<uint8_t> out;
    if (!table) return out;
    out.resize(size_t(table->Bytes()));
    uint8_t* p = out.data();
    for (uint32_t v : table->fat) PutLe32(p, v), p += 4;
    uint64_t listed = 0;
    for (const SectorRuns::Run& r : table->sectors.Runs()) {
        for (uint64_t k = 0; k < r.end - listed; ++k)
            PutLe64(p, r.first == HOLE_SECTOR ? HOLE_SECTOR : r.first + k), p += 8;
        listed = r.end;
    }
    if (!table->bitmap.empty()) std::memcpy(p, table->bitmap.data(), table->bitmap.size());
    return out;
}

void AppendRecord(std::vector<uint8_t>* out, uint32_t type, std::span<const uint8_t> payload) {
    uint8_t header[RECORD_HEADER_BYTES] = {};
    PutLe32(header + RH_TYPE, type);
    PutLe32(header + RH_LENGTH, uint32_t(payload.size() + RECORD_HEADER_BYTES));
    PutLe32(header + RH_PAYLOAD_LENGTH, uint32_t(payload.size()));
    out->insert(out->end(), header, header + RECORD_HEADER_BYTES);
    out->insert(out->end(), payload.begin(), payload.end());
}

bool FitsRecord(uint64_t payloadBytes) {
    return payloadBytes <= UINT32_MAX - RECORD_HEADER_BYTES;
}

// The records of the writer, gathered and written in blocks; every write is checked.
class RecordSink {
  public:
    explicit RecordSink(OutputFile& file) : file_(file) {}
    bool Put(uint32_t type, std::span<const uint8_t> payload) {
        AppendRecord(&buffer_, type, payload);
        return buffer_.size() < WRITE_BLOCK_BYTES || Flush();
    }
    bool PutRaw(std::span<const uint8_t> bytes) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return Flush();
    }
    bool Flush() {
        if (buffer_.empty()) return true;
        errno = 0;
        const bool ok = file_.Write(buffer_.data(), buffer_.size());
        buffer_.clear();
        if (!ok) error_ = errno ? std::strerror(errno) : "write failed";
        return ok;
    }
    const std::string& Error() const { return error_; }

  private:
    OutputFile& file_;
    std::vector<uint8_t> buffer_;
    std::string error_;
};

// The 235 payload of the source device: which device the scan read, and how to find it again.
std::vector<uint8_t> SourceDiskPayload(const ScanContext& ctx, const DeviceRecord& device, uint32_t mapCount) {
    // A volume's first (only) extent is where it lies on its disk: a window over the disk, or the whole of an
    // image that holds a file system directly. A disk, or a device named by its path, has no extents: its own
    // disk number, offset 0, its size.
    const std::shared_ptr<const Device> base = device.handle->Base();
    const bool volume = device.kind == DEVICE_VOLUME;
    const uint64_t extentStart = volume ? device.handle->BaseOffset() : 0;
    const uint64_t extentLength = volume ? device.handle->Size() : device.size;
    std::string name;
    if (device.kind == DEVICE_DISK || volume) {
        DeviceRecord disk;
        disk.handle = base ? base : device.handle;
        name = SourceDiskName(disk, device.diskNumber);
    } else {
        name = std::string(StoredName(device.path));
    }
    std::vector<uint8_t> out(SD_NAME + name.size() + 1, 0);
    out[SD_MODE] = ctx.g_scanMode;
    out[SD_SUBMODE] = ctx.g_scanSubmode;
    out[SD_DISK_NUMBER] = uint8_t(device.diskNumber);
    out[SD_DEVICE_KIND] = uint8_t(device.kind);
    PutLe32(out.data() + SD_PAYLOAD_LENGTH, uint32_t(out.size()));
    PutLe32(out.data() + SD_NAME_BYTES, uint32_t(name.size() + 1));
    PutLe32(out.data() + SD_MAP_COUNT, mapCount);
    PutLe64(out.data() + SD_EXTENT_START, extentStart);
    PutLe64(out.data() + SD_EXTENT_LENGTH, extentLength);
    std::memcpy(out.data() + SD_NAME, name.data(), name.size());
    return out;
}

// Folders the export numbers: the root and every node below it.
uint64_t CountNodes(const ResultsStore& tree, uint32_t root) {
    uint64_t count = 0;
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t node = stack.back();
        stack.pop_back();
        ++count;
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) stack.push_back(tree.ChildAt(node, i));
    }
    return count;
}

// The tree in pre-order, numbering every node it visits (1 for root). Each node is written (the results root
// only takes its number), then its files with its number, then its children with its number as parent.
ResultsFileOutcome WriteTreeNodes(const ScanContext& ctx, const ResultsStore& tree, uint32_t root, RecordSink& sink) {
    struct Frame {
        uint32_t node;
        uint32_t number;
        uint32_t nextChild;
    };
    std::vector<Frame> stack;
    uint32_t counter = 0;
    auto visit = [&](uint32_t node, uint32_t parentNumber) -> ResultsFileOutcome {
        const uint32_t number = ++counter;
        const FileRecord* record = tree.Record(node);
        if (!record) return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, "a tree node without its record");
        if (record->kind != KIND_RESULTS_ROOT) {
            std::shared_ptr<VolumeRecord> volume;
            if (ctx.g_scanMode == SCAN_MODE_DRIVE && IsVolumeKind(record->kind)) {
                volume = tree.Volume(node);
                // What was written stays; the file ends before this node.
                if (!volume)
                    return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL,
                                                    "the volume \"" + record->name + "\" has no saved state");
            }
            const std::vector<uint8_t> payload = TreeNodePayload(*record, parentNumber, number, volume.get());
            if (payload.empty())
                return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, "a record too large for the file");
            if (!sink.Put(RECORD_TREE_NODE, payload))
                return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, sink.Error());
        }
        for (uint32_t e = 0, n = tree.FileCount(node); e < n; ++e) {
            const ListedFile file = tree.File(node, e);
            if (!file) continue;
            if (!sink.Put(RECORD_TREE_NODE, TreeNodePayload(*file, number, number, nullptr)))
                return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, sink.Error());
        }
        stack.push_back({node, number, 0});
        return ResultsFileOutcome::Success();
    };
    ResultsFileOutcome outcome = visit(root, 0);
    while (outcome.ok && !stack.empty()) {
        Frame& top = stack.back();
        if (top.nextChild >= tree.ChildCount(top.node)) {
            stack.pop_back();
            continue;
        }
        const uint32_t child = tree.ChildAt(top.node, top.nextChild++);
        const uint32_t parentNumber = top.number;  // visit() may move the stack
        outcome = visit(child, parentNumber);
    }
    return outcome;
}

}  // namespace

// ---- writer ----------------------------------------------------------------------------------------------------

std::string SourceDiskName(const DeviceRecord& disk, uint32_t diskNumber) {
    std::string serial;
    if (GetDiskSerialNumber(disk, &serial) == 1 && !serial.empty()) return serial;
    // A disk without serial (an image file among them) is named by its number and length.
    const uint64_t length = disk.handle ? disk.handle->Size() : disk.size;
    char text[64];
    std::snprintf(text, sizeof text, "\\\\.\\PhysicalDrive%d%u", int(diskNumber), unsigned(uint32_t(length)));
    return text;
}

std::string CatalogDiskName(const CatalogDisk& disk) {
    DeviceRecord record;
    record.handle = disk.device;
    std::string serial;
    if (GetDiskSerialNumber(record, &serial) == 1 && !serial.empty()) return serial;
    // The serial the catalog read from sysfs stands in where the device itself gives none.
    if (!disk.sysfsSerial.empty()) return disk.sysfsSerial;
    return SourceDiskName(record, disk.number);
}

SourceIdentity DiskIdentity(const Device& disk) {
    SourceIdentity id;
    id.size = disk.Size();
    // A memory device's name is no path.
    const Device::Source source = disk.source();
    if (source == Device::Source::IMAGE_FILE || source == Device::Source::BLOCK_DEVICE)
        id.path = AbsolutePath(disk.Path());
    const uint32_t bytes = uint32_t(std::min<uint64_t>(SOURCE_IDENTITY_BYTES, id.size));
    if (const std::optional<uint32_t> crc = bytes ? FirstBytesCrc(disk, bytes) : std::nullopt) {
        id.crc = *crc;
        id.crcBytes = bytes;
    }
    return id;
}

std::vector<uint8_t> SourceIdentityPayload(const SourceIdentity& identity) {
    const std::string_view path = StoredName(identity.path);
    std::vector<uint8_t> out(SI_PATH + path.size() + 1, 0);
    uint8_t* p = out.data();
    PutLe64(p + SI_SIZE, identity.size);
    PutLe32(p + SI_CRC, identity.crc);
    PutLe32(p + SI_CRC_BYTES, identity.crcBytes);
    PutLe32(p + SI_PATH_BYTES, uint32_t(path.size() + 1));
    std::memcpy(p + SI_PATH, path.data(), path.size());
    return out;
}

std::vector<uint8_t> FsParamsPayload(const VolumeRecord& volume) {
    std::vector<uint8_t> table = TableBytes(volume.allocTable.get());
    if (table.empty()) table.assign(1, 0);  // a volume without table: one zero byte
    if (table.size() > UINT32_MAX - FS_PARAMS_FIXED_BYTES) return {};
    std::vector<uint8_t> out(FS_PARAMS_FIXED_BYTES + table.size(), 0);
    uint8_t* p = out.data();
    PutLe64(p + FP_TABLE_BYTES, table.size());
    PutLe64(p + FP_UNIT_COUNT, volume.unitCount);
    PutLe64(p + FP_FOUND_COUNT, volume.foundCount);
    PutLe64(p + FP_UNITS_LEFT, volume.unitsLeft);
    PutLe16(p + FP_UNFORMAT_FS, volume.unformatFs);
    PutLe16(p + FP_SECTORS_PER_CLUSTER, uint16_t(volume.sectorsPerCluster));  // the low 16 bits
    PutLe32(p + FP_PAYLOAD_LENGTH, uint32_t(out.size()));
    PutLe64(p + FP_BYTES_PER_SECTOR, volume.bytesPerSector);
    PutLe64(p + FP_DATA_START, volume.dataStart);
    PutLe32(p + FP_SEARCHED, volume.drive.searched);
    volume.drive.partition.Store(p + FP_PARTITION);
    std::memcpy(p + FP_BOOT_PARAMS, volume.drive.bootParams.data(), BOOT_PARAMS_BYTES);
    std::memcpy(p + FS_PARAMS_FIXED_BYTES, table.data(), table.size());
    return out;
}

std::vector<uint8_t> TreeNodePayload(const FileRecord& record, uint32_t parentNumber, uint32_t ownNumber,
                                     const VolumeRecord* nested) {
    const std::string_view name = StoredName(record.name);
    std::vector<uint8_t> block;
    if (nested) {
        block = FsParamsPayload(*nested);
        if (block.empty()) return {};
    }
    const uint64_t total = TREE_NODE_FIXED_BYTES + name.size() + 1 + block.size();
    if (!FitsRecord(total)) return {};
    std::vector<uint8_t> out(size_t(total), 0);
    uint8_t* p = out.data();
    p[TN_ATTRIBUTES] = record.attributes;
    p[TN_DEVICE_INDEX] = FOUND_DEVICE_INDEX;  // imported results are read through FOUND_SLOT
    p[TN_KIND] = record.kind;
    p[TN_STATE] = record.state;
    record.accessTime.Store(p + TN_ACCESS_TIME);
    record.modifyTime.Store(p + TN_MODIFY_TIME);
    record.createTime.Store(p + TN_CREATE_TIME);
    PutLe64(p + TN_START, record.start);
    PutLe64(p + TN_SIZE, record.size);
    PutLe32(p + TN_PARENT_NUMBER, parentNumber);
    PutLe32(p + TN_OWN_NUMBER, ownNumber);
    PutLe32(p + TN_NAME_BYTES, uint32_t(name.size() + 1));
    PutLe32(p + TN_NESTED_TYPE, nested ? RECORD_FS_PARAMS : 0);
    PutLe32(p + TN_NESTED_LENGTH, uint32_t(block.size()));
    PutLe32(p + TN_PAYLOAD_LENGTH, uint32_t(total));
    std::memcpy(p + TREE_NODE_FIXED_BYTES, name.data(), name.size());
    if (!block.empty()) std::memcpy(p + TREE_NODE_FIXED_BYTES + name.size() + 1, block.data(), block.size());
    return out;
}

ResultsFileOutcome ExportScanResults(const ScanContext& ctx, const ResultsStore& tree, uint32_t root,
                                     const std::string& path, const HostPaths& host) {
    using results_texts::FILE_CREATE_FAIL;
    const uint8_t index = ctx.g_deviceIndex;
    if (index < 1 || index > SLOT_COUNT || !ctx.g_devices[index - 1].Valid())
        return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL_1, "no source device is open");
    const DeviceRecord& source = ctx.g_devices[index - 1];

    // The file: a new name in the chosen folder, never an existing one (nor a link that points elsewhere).
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Never onto a disk the scan reads: the file would land on the clusters of the files it lists.
    const std::string refusal = CheckTargetFolder(folder, DevicesBeingRead(ctx, tree), host, TargetUse::EXPORT).refusal;
    if (!refusal.empty()) return ResultsFileOutcome::Fail(FILE_CREATE_FAIL, refusal);
    std::string error;
    std::optional<OutputDir> dir = OutputDir::Open(folder, &error);
    if (!dir) return ResultsFileOutcome::Fail(FILE_CREATE_FAIL, error);
    if (name.empty() || SafeNameComponent(name) != name)
        return ResultsFileOutcome::Fail(FILE_CREATE_FAIL, "not a file name: " + name);
    if (dir->Probe(name) != OutputDir::Entry::NONE) return ResultsFileOutcome::Fail(results_texts::FILE_EXISTS);
    OutputFile file = dir->CreateNew(name, &error);
    if (!file.IsOpen()) {
        if (dir->Probe(name) != OutputDir::Entry::NONE) return ResultsFileOutcome::Fail(results_texts::FILE_EXISTS);
        return ResultsFileOutcome::Fail(FILE_CREATE_FAIL, error);
    }

    RecordSink sink(file);
    if (!sink.PutRaw(FILE_HEADER)) return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, sink.Error());

    std::vector<uint8_t> payload;
    try {
        payload = SourceDiskPayload(ctx, source, uint32_t(std::min<uint64_t>(CountNodes(tree, root) + 1, UINT32_MAX)));
    } catch (const std::bad_alloc&) {
        return ResultsFileOutcome::Fail(results_texts::SYSTEM_ERROR_1);
    }
    if (!sink.Put(RECORD_SOURCE_DISK, payload) || !sink.Flush())
        return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL_1, sink.Error());
    // A disk, or the disk a volume lies on, is found again by its identity whatever its number then.
    if ((source.kind == DEVICE_DISK || source.kind == DEVICE_VOLUME) && source.handle) {
        const std::shared_ptr<const Device> base = source.handle->Base();
        try {
            payload = SourceIdentityPayload(DiskIdentity(base ? *base : *source.handle));
        } catch (const std::bad_alloc&) {
            return ResultsFileOutcome::Fail(results_texts::SYSTEM_ERROR_1);
        }
        if (!sink.Put(RECORD_SOURCE_IDENTITY, payload) || !sink.Flush())
            return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL_1, sink.Error());
    }

    if (ctx.g_scanMode != SCAN_MODE_DRIVE) {
        VolumeRecord current;
        if (CopyCurrentVolume(ctx, &current) != 0)
            return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL_2, "no current volume");
        try {
            payload = FsParamsPayload(current);
        } catch (const std::bad_alloc&) {
            return ResultsFileOutcome::Fail(results_texts::SYSTEM_ERROR_2);
        }
        if (payload.empty()) return ResultsFileOutcome::Fail(results_texts::SYSTEM_ERROR_200, "table too large");
        if (!sink.Put(RECORD_FS_PARAMS, payload) || !sink.Flush())
            return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL_2, sink.Error());
    }

    if (!tree.Valid(root)) return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL_3);
    ResultsFileOutcome outcome;
    try {
        outcome = WriteTreeNodes(ctx, tree, root, sink);
    } catch (const std::bad_alloc&) {
        outcome = ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, "out of memory");
    }
    // Records gathered before a stop are written too: the file holds everything before the failing node.
    const bool flushed = sink.Flush();
    if (!outcome.ok) return outcome;
    if (!flushed) return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, sink.Error());
    errno = 0;
    if (!file.Close())
        return ResultsFileOutcome::Fail(results_texts::EXPORT_FAIL, errno ? std::strerror(errno) : "close failed");
    return ResultsFileOutcome::Success();
}

// ---- reader ----------------------------------------------------------------------------------------------------

bool ReadFsParamsRecord(std::span<const uint8_t> payload, uint8_t nodeKind, VolumeRecord* volume, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (!volume) return fail("no volume");
    if (payload.size() < FS_PARAMS_FIXED_BYTES) return fail("volume block shorter than 168 bytes");
    const uint8_t* p = payload.data();
    const uint64_t tableBytes = Le64(p + FP_TABLE_BYTES);
    const uint32_t length = Le32(p + FP_PAYLOAD_LENGTH);
    if (tableBytes == 0 || tableBytes > UINT32_MAX - FS_PARAMS_FIXED_BYTES ||
        tableBytes + FS_PARAMS_FIXED_BYTES != length || length != payload.size())
        return fail("volume block length does not match its table");

    VolumeRecord v;
    v.unitCount = Le64(p + FP_UNIT_COUNT);
    v.foundCount = Le64(p + FP_FOUND_COUNT);
    v.unitsLeft = Le64(p + FP_UNITS_LEFT);
    v.unformatFs = Le16(p + FP_UNFORMAT_FS);
    v.sectorsPerCluster = Le16(p + FP_SECTORS_PER_CLUSTER);
    v.bytesPerSector = Le64(p + FP_BYTES_PER_SECTOR);
    v.dataStart = Le64(p + FP_DATA_START);
    v.drive.searched = Le32(p + FP_SEARCHED);
    v.drive.partition = PartitionEntry::Load(p + FP_PARTITION);
    std::memcpy(v.drive.bootParams.data(), p + FP_BOOT_PARAMS, BOOT_PARAMS_BYTES);
    // The file keeps 16 bits; 65,536 sectors per cluster (32 MiB exFAT clusters) come back from the boot bytes.
    if (v.sectorsPerCluster == 0 && v.drive.partition.fsType == FS_EXFAT &&
        ExfatParamsSectorsPerCluster(v.drive.bootParams) > UINT16_MAX)
        v.sectorsPerCluster = ExfatParamsSectorsPerCluster(v.drive.bootParams);

    if (tableBytes > 1) {
        const uint8_t* t = p + FS_PARAMS_FIXED_BYTES;
        auto table = std::make_shared<AllocTable>();
        switch (LayoutOf(v, nodeKind)) {
            case TableLayout::FAT:
                // One u32 per cluster: the FAT's entry count is the volume's unit count.
                if (tableBytes % 4 || v.unitCount != tableBytes / 4) return fail("FAT size does not match units");
                table->fat.resize(size_t(tableBytes / 4));
                for (size_t i = 0; i < table->fat.size(); ++i) table->fat[i] = Le32(t + 4 * i);
                // A FAT with no chain at all (not even the root's) is the empty one that stood in for a lost
                // volume's: its zeros are "not known", as they were when it was saved. A rebuilt exFAT volume's
                // stand-in marks its first two clusters too (a real one ends its root's chain further on).
                {
                    const size_t marked = v.drive.partition.fsType == FS_EXFAT && table->fat.size() > 4 &&
                                                  table->fat[2] == 0xFFFFFFFF && table->fat[3] == 0xFFFFFFFF
                                              ? 4
                                              : 2;
                    table->fatUnknown =
                        table->fat.size() > 2 &&
                        std::all_of(table->fat.begin() + marked, table->fat.end(), [](uint32_t e) { return e == 0; });
                }
                break;
            case TableLayout::SECTOR_LIST:
                // One u64 per MFT sector; a sector of up to 4096 bytes holds at most four 1024-byte records.
                if (tableBytes % 8 || v.unitCount > tableBytes / 8 * 4)
                    return fail("MFT sector list does not match units");
                for (uint64_t i = 0; i < tableBytes / 8; ++i) table->sectors.Append(Le64(t + 8 * i), 1);
                break;
            case TableLayout::BITMAP:
                if (v.unitCount > tableBytes * 8) return fail("bitmap does not match units");
                table->bitmap.assign(t, t + tableBytes);
                break;
        }
        v.allocTable = std::move(table);
        v.allocTableBytes = tableBytes;
    }
    *volume = std::move(v);
    return true;
}

bool ReadTreeNodeRecord(std::span<const uint8_t> payload, TreeNodeRead* out, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (!out) return fail("nothing to fill");
    if (payload.size() < TREE_NODE_FIXED_BYTES) return fail("tree record shorter than 80 bytes");
    const uint8_t* p = payload.data();
    const uint32_t nameBytes = Le32(p + TN_NAME_BYTES);
    const uint32_t nestedType = Le32(p + TN_NESTED_TYPE);
    const uint32_t nestedLength = Le32(p + TN_NESTED_LENGTH);
    const uint32_t length = Le32(p + TN_PAYLOAD_LENGTH);
    if (length != payload.size() || uint64_t(nestedLength) + nameBytes + TREE_NODE_FIXED_BYTES != length)
        return fail("tree record lengths do not add up");
    if (nameBytes == 0) return fail("name without its terminating zero");
    const uint8_t* name = p + TREE_NODE_FIXED_BYTES;
    if (std::memchr(name, 0, nameBytes) != name + nameBytes - 1) return fail("name not terminated at its length");

    TreeNodeRead r;
    FileRecord& rec = r.record;
    rec.attributes = p[TN_ATTRIBUTES];
    rec.deviceIndex = p[TN_DEVICE_INDEX];
    rec.kind = p[TN_KIND];
    rec.state = p[TN_STATE];
    if (rec.deviceIndex != FOUND_DEVICE_INDEX) return fail("device index other than 54");
    if (!IsWrittenKind(rec.kind)) return fail("unknown record kind");
    if (!IsKnownState(rec.state)) return fail("unknown record state");
    rec.accessTime = PackedTime::Load(p + TN_ACCESS_TIME);
    rec.modifyTime = PackedTime::Load(p + TN_MODIFY_TIME);
    rec.createTime = PackedTime::Load(p + TN_CREATE_TIME);
    rec.start = Le64(p + TN_START);
    rec.size = Le64(p + TN_SIZE);
    rec.name.assign(reinterpret_cast<const char*>(name), nameBytes - 1);
    r.parentNumber = Le32(p + TN_PARENT_NUMBER);
    r.ownNumber = Le32(p + TN_OWN_NUMBER);

    if (IsVolumeKind(rec.kind)) {
        if (nestedType != RECORD_FS_PARAMS || nestedLength < FS_PARAMS_FIXED_BYTES)
            return fail("volume node without its volume block");
        r.volume = std::make_shared<VolumeRecord>();
        if (!ReadFsParamsRecord(payload.subspan(TREE_NODE_FIXED_BYTES + nameBytes), rec.kind, r.volume.get(), why))
            return false;
    } else if (nestedType != 0 || nestedLength != 0) {
        return fail("nested block on a node that is not a volume");
    }
    *out = std::move(r);
    return true;
}

bool ReadSourceIdentityRecord(std::span<const uint8_t> payload, SourceIdentity* out, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (!out) return fail("nothing to fill");
    if (payload.size() <= SI_PATH) return fail("identity record shorter than 25 bytes");
    const uint8_t* p = payload.data();
    const uint32_t pathBytes = Le32(p + SI_PATH_BYTES);
    if (pathBytes == 0 || uint64_t(pathBytes) + SI_PATH != payload.size())
        return fail("identity record lengths do not add up");
    if (std::memchr(p + SI_PATH, 0, pathBytes) != p + SI_PATH + pathBytes - 1)
        return fail("identity path not terminated at its length");
    SourceIdentity id;
    id.size = Le64(p + SI_SIZE);
    id.crc = Le32(p + SI_CRC);
    id.crcBytes = Le32(p + SI_CRC_BYTES);
    // The CRC is checked against each candidate disk: it never asks for more than the writer reads.
    if (id.crcBytes > SOURCE_IDENTITY_BYTES || id.crcBytes > id.size) return fail("identity CRC longer than its disk");
    id.path.assign(reinterpret_cast<const char*>(p + SI_PATH), pathBytes - 1);
    *out = std::move(id);
    return true;
}

// A bounded window over the file: the records are read through it front to back; a record longer than the
// window gets a buffer of its own, never larger than what the file holds.
class ScanResultsImport::Window {
  public:
    Window(const Device& file, uint64_t size) : file_(file), size_(size) {}
    bool Init() {
        try {
            window_.resize(size_t(std::min<uint64_t>(RESULTS_WINDOW_BYTES, size_)));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // The file's bytes [offset, offset + length), or null when they lie past its end or cannot be read.
    const uint8_t* Get(uint64_t offset, uint64_t length) {
        if (!FitsIn(offset, length, size_)) return nullptr;
        if (offset >= start_ && FitsIn(offset - start_, length, held_)) return window_.data() + (offset - start_);
        if (length <= window_.size()) {
            const uint64_t want = std::min<uint64_t>(window_.size(), size_ - offset);
            held_ = 0;
            if (!file_.ReadExact(window_.data(), size_t(want), offset)) return nullptr;
            start_ = offset;
            held_ = want;
            return window_.data();
        }
        try {
            large_.assign(size_t(length), 0);
        } catch (const std::bad_alloc&) {
            allocFailed_ = true;
            return nullptr;
        }
        return file_.ReadExact(large_.data(), size_t(length), offset) ? large_.data() : nullptr;
    }
    bool AllocFailed() const { return allocFailed_; }

  private:
    const Device& file_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
    uint64_t held_ = 0;
    std::vector<uint8_t> large_;
    bool allocFailed_ = false;
};

ResultsFileOutcome ScanResultsImport::Open(const std::string& path) {
    std::string error;
    std::shared_ptr<Device> file = Device::Open(path, &error);
    if (!file) return ResultsFileOutcome::Fail(results_texts::OPEN_FAIL, error);
    return Open(std::move(file));
}

ResultsFileOutcome ScanResultsImport::Open(std::shared_ptr<const Device> file) {
    using results_texts::LOAD_FAIL;
    if (!file) return ResultsFileOutcome::Fail(results_texts::OPEN_FAIL);
    file_ = std::move(file);
    fileSize_ = file_->Size();
    stats_ = {};
    identity_.reset();
    if (fileSize_ < RESULTS_MIN_FILE_BYTES) return ResultsFileOutcome::Fail(LOAD_FAIL, "file shorter than 88 bytes");
    Window window(*file_, fileSize_);
    if (!window.Init()) return ResultsFileOutcome::Fail(results_texts::LOAD_ERROR_0);
    const uint8_t* head = window.Get(0, RESULTS_HEADER_BYTES + RECORD_HEADER_BYTES);
    if (!head) return ResultsFileOutcome::Fail(LOAD_FAIL, "the file cannot be read");
    if (std::memcmp(head, FILE_HEADER, HEADER_CHECKED_BYTES) != 0)
        return ResultsFileOutcome::Fail(LOAD_FAIL, "not a scan-results file");

    const uint8_t* h = head + RESULTS_HEADER_BYTES;
    const uint32_t length = Le32(h + RH_LENGTH);
    const uint32_t payloadLength = Le32(h + RH_PAYLOAD_LENGTH);
    if (Le32(h + RH_TYPE) != RECORD_SOURCE_DISK || length != uint64_t(payloadLength) + Le32(h + RH_EXTRA) + 20 ||
        !FitsIn(RESULTS_HEADER_BYTES, length, fileSize_) || payloadLength <= SD_NAME)
        return ResultsFileOutcome::Fail(LOAD_FAIL, "the source record is damaged");
    const uint8_t* p = window.Get(RESULTS_HEADER_BYTES + RECORD_HEADER_BYTES, payloadLength);
    if (!p)
        return ResultsFileOutcome::Fail(window.AllocFailed() ? results_texts::LOAD_ERROR_1 : LOAD_FAIL,
                                        "the source record cannot be read");
    const uint32_t nameBytes = Le32(p + SD_NAME_BYTES);
    if (Le32(p + SD_PAYLOAD_LENGTH) != payloadLength || uint64_t(nameBytes) + SD_NAME != payloadLength ||
        std::memchr(p + SD_NAME, 0, nameBytes) != p + SD_NAME + nameBytes - 1)
        return ResultsFileOutcome::Fail(LOAD_FAIL, "the source record's name is damaged");
    scanMode_ = p[SD_MODE];
    scanSubmode_ = p[SD_SUBMODE];
    diskNumber_ = p[SD_DISK_NUMBER];
    deviceKind_ = p[SD_DEVICE_KIND];
    if (!IsKnownScanMode(scanMode_) || !IsKnownSubmode(scanSubmode_))
        return ResultsFileOutcome::Fail(LOAD_FAIL, "unknown scan mode");
    if (deviceKind_ > DEVICE_VOLUME_NO_EXTENTS) return ResultsFileOutcome::Fail(LOAD_FAIL, "unknown device kind");
    // Every folder but the root has a record of its own in the file, so the folder map is bounded by its size.
    const uint32_t mapCount = Le32(p + SD_MAP_COUNT);
    if (mapCount == 0 || mapCount > 2 + (fileSize_ - RESULTS_HEADER_BYTES) / SMALLEST_TREE_RECORD)
        return ResultsFileOutcome::Fail(LOAD_FAIL, "folder count larger than the file can hold");
    mapCount_ = mapCount;
    extentStart_ = Le64(p + SD_EXTENT_START);
    extentLength_ = Le64(p + SD_EXTENT_LENGTH);
    sourceName_.assign(reinterpret_cast<const char*>(p + SD_NAME), nameBytes - 1);
    firstRecord_ = RESULTS_HEADER_BYTES + uint64_t(length);

    // The identity of the source's disk follows, in files that have one.
    const uint8_t* next =
        fileSize_ - firstRecord_ >= RECORD_HEADER_BYTES ? window.Get(firstRecord_, RECORD_HEADER_BYTES) : nullptr;
    if (next && Le32(next + RH_TYPE) == RECORD_SOURCE_IDENTITY) {
        const uint32_t idLength = Le32(next + RH_LENGTH);
        const uint32_t idPayload = Le32(next + RH_PAYLOAD_LENGTH);
        if (idLength != uint64_t(idPayload) + Le32(next + RH_EXTRA) + 20 || !FitsIn(firstRecord_, idLength, fileSize_))
            return ResultsFileOutcome::Fail(LOAD_FAIL, "the source identity record is damaged");
        const uint8_t* q = window.Get(firstRecord_ + RECORD_HEADER_BYTES, idPayload);
        if (!q)
            return ResultsFileOutcome::Fail(window.AllocFailed() ? results_texts::LOAD_ERROR_1 : LOAD_FAIL,
                                            "the source identity record cannot be read");
        SourceIdentity id;
        std::string why;
        if (!ReadSourceIdentityRecord(std::span<const uint8_t>(q, idPayload), &id, &why))
            return ResultsFileOutcome::Fail(LOAD_FAIL, "the source identity record is damaged: " + why);
        identity_ = std::move(id);
        firstRecord_ += idLength;
    }
    return ResultsFileOutcome::Success();
}

const CatalogDisk* ScanResultsImport::FindSourceDisk(const DeviceCatalog& catalog, std::string* why) const {
    auto usable = [](const CatalogDisk& d) { return d.device && d.number < SLOT_COUNT; };
    // A serial names the disk wherever it is attached now: a USB disk exported as disk 1 may come back as disk 2,
    // and is then read as disk 2. The name of a disk without serial holds its number, so it is compared only in
    // files without identity, which have nothing else to go by.
    if (!identity_ || !IsNumberedName(sourceName_, diskNumber_))
        for (const CatalogDisk& d : catalog.disks)
            if (usable(d) && CatalogDiskName(d) == sourceName_) return &d;
    if (!identity_) return nullptr;
    // Else only a disk of the same size whose first bytes are the same is the disk scanned: a card imaged again to
    // the same path holds other bytes. Among several such disks, the image at the stored path is it (a /dev node's
    // name is no such thing: sdb may be another disk after a reboot); without it, none is taken.
    std::vector<const CatalogDisk*> same;
    const CatalogDisk* atPath = nullptr;
    bool pathHoldsAnother = false;
    for (const CatalogDisk& d : catalog.disks) {
        if (!usable(d)) continue;
        const bool isAtPath = !identity_->path.empty() && d.device->source() == Device::Source::IMAGE_FILE &&
                              AbsolutePath(d.device->Path()) == identity_->path;
        // Where the first bytes could not be read at the export, the stored path and the size must do.
        const bool sameBytes =
            d.device->Size() == identity_->size &&
            (identity_->crcBytes ? FirstBytesCrc(*d.device, identity_->crcBytes) == identity_->crc : isAtPath);
        if (sameBytes) {
            same.push_back(&d);
            if (isAtPath) atPath = &d;
        } else if (isAtPath) {
            pathHoldsAnother = true;
        }
    }
    if (atPath) return atPath;
    if (same.size() == 1) return same.front();
    if (why && same.size() > 1) {
        *why = "several disks have the size and first sectors of the source disk (";
        for (size_t i = 0; i < same.size(); ++i) *why += (i ? ", " : "") + same[i]->path;
        *why += "): attach only the one that was scanned";
    } else if (why && pathHoldsAnother) {
        *why = "the image at " + identity_->path + " is not the source disk any more: its size or first sectors (" +
               std::to_string(identity_->size) + " bytes) are not those of the disk that was scanned";
    }
    return nullptr;
}

std::string ScanResultsImport::MissingDiskText() const {
    const bool numbered = IsNumberedName(sourceName_, diskNumber_);
    std::string what = numbered ? std::string() : "with serial " + sourceName_;
    if (identity_) {
        std::string missing = numbered ? std::string() : "its serial, nor ";
        if (!identity_->path.empty()) {
            what += (what.empty() ? "" : " ") + identity_->path;
            missing += "its path, nor ";
        }
        const std::string bytes = std::to_string(identity_->size) + " bytes";
        what = what.empty() ? "of " + bytes : what + " (" + bytes + ")";
        return "the source disk " + what + " is not attached: no disk has " + missing + "its size and first sectors";
    }
    if (!numbered) return "the source disk " + what + " is not attached";
    // A file of an earlier version: the disk's number, then the low 32 bits of its length.
    const std::string prefix = "\\\\.\\PhysicalDrive" + std::to_string(diskNumber_);
    return "the source disk " + prefix + " (" + sourceName_.substr(prefix.size()) +
           " bytes, modulo 4 GiB) is not attached; this file finds a disk without serial only as disk " +
           std::to_string(diskNumber_) + " again";
}

ResultsFileOutcome ScanResultsImport::LoadSourceDevice(ScanContext& ctx, const DeviceCatalog& catalog) {
    using results_texts::LOAD_FAIL;
    if (!file_) return ResultsFileOutcome::Fail(LOAD_FAIL, "no file is open");
    std::shared_ptr<const Device> handle;
    std::string path;
    uint32_t diskNumber = diskNumber_;
    if (deviceKind_ == DEVICE_DISK || deviceKind_ == DEVICE_VOLUME) {
        std::string why;
        const CatalogDisk* disk = FindSourceDisk(catalog, &why);
        if (!disk) return ResultsFileOutcome::Fail(LOAD_FAIL, why.empty() ? MissingDiskText() : why);
        diskNumber = disk->number;
        if (deviceKind_ == DEVICE_DISK) {
            handle = disk->device;
            path = disk->path;
        } else {
            for (const CatalogVolume& v : catalog.volumes)
                if (v.device && v.diskNumber == disk->number && v.device->BaseOffset() == extentStart_ &&
                    v.device->Size() == extentLength_) {
                    handle = v.device;
                    path = v.name;
                    break;
                }
            if (!handle)
                return ResultsFileOutcome::Fail(
                    LOAD_FAIL, "the source volume is no longer on disk " + std::to_string(disk->number));
        }
    } else if (deviceKind_ == DEVICE_IMAGE_PATH) {
        // An image file or a block device, opened read-only; Device refuses anything else.
        std::string error;
        handle = Device::Open(sourceName_, &error);
        if (!handle) return ResultsFileOutcome::Fail(LOAD_FAIL, "the source " + sourceName_ + ": " + error);
        path = sourceName_;
    } else {
        // A volume without extents, by its letter's index (C = 2): only a volume that is not a window qualifies.
        const uint64_t at = diskNumber_ >= FIRST_LETTER_SLOT ? uint64_t(diskNumber_ - FIRST_LETTER_SLOT)
                                                             : uint64_t(catalog.volumes.size());
        if (at < catalog.volumes.size() && catalog.volumes[at].device && !catalog.volumes[at].device->Base()) {
            handle = catalog.volumes[at].device;
            path = catalog.volumes[at].name;
        }
        if (!handle) return ResultsFileOutcome::Fail(LOAD_FAIL, "the source volume is not attached");
    }

    const DeviceRecord device = DeviceRecordOf(handle, deviceKind_, diskNumber, path);
    if (!device.size || device.size < device.BytesPerSector())
        return ResultsFileOutcome::Fail(LOAD_FAIL, "the source device cannot be measured");

    if (!ctx.g_currentDrive) ctx.g_currentDrive = DriveRecord{};
    ctx.g_importDevice = device;
    ctx.g_devices[FOUND_SLOT] = device;
    ctx.g_deviceIndex = FOUND_DEVICE_INDEX;
    ctx.g_scanMode = scanMode_;
    ctx.g_scanSubmode = scanSubmode_;
    ctx.g_importMode = 1;
    return ResultsFileOutcome::Success();
}

namespace {

// Walks the imported tree from root to the volumes that hold an allocation table: take(node, volume, table) says
// whether it took the volume; the nodes below one it did not take are walked on.
template <class Take>
void ForEachVolumeTable(const ResultsStore& tree, uint32_t root, Take&& take) {
    std::vector<uint32_t> pending{root};
    while (!pending.empty()) {
        const uint32_t node = pending.back();
        pending.pop_back();
        const FileRecord* record = tree.Record(node);
        const std::shared_ptr<VolumeRecord> volume = record && IsVolumeKind(record->kind) ? tree.Volume(node) : nullptr;
        AllocTable* table = volume ? volume->allocTable.get() : nullptr;
        if (table && take(node, *volume, *table)) continue;
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) pending.push_back(tree.ChildAt(node, i));
    }
}

// A lost volume Full Scan rebuilt without its FAT keeps the clusters known to start its files and folders, which a
// one-run read must not run into (AllocTable::knownStarts). The file does not hold them: they are taken again from
// the imported tree, as the scan took them from the entries it read: every folder's cluster, and every file's
// whose entry is not marked deleted; the root's cluster, an estimate, is not among them.
void NoteKnownStartsOfLostVolumes(const ResultsStore& tree, uint32_t root) {
    ForEachVolumeTable(tree, root, [&](uint32_t node, VolumeRecord&, AllocTable& table) {
        if (!table.fatUnknown || !table.knownStarts.empty()) return false;
        // The volume's root folders: their clusters are estimates; those of the folders below and of the files are
        // known.
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i)
            NoteKnownStartsBelow(tree, tree.ChildAt(node, i), false, table.fat.size(), table.knownStarts);
        SortKnownStarts(table.knownStarts);
        return true;
    });
}

// A volume walked through its folders keeps the chains of its live files and folders, which tell whether a deleted
// file is read on rightly past a cluster in use (AllocTable::liveRuns). The file does not hold them: they are taken
// again from the imported tree and the volume's FAT, every live file and folder below the volume's live folders.
void NoteLiveRunsOfVolumes(const ResultsStore& tree, uint32_t root) {
    ForEachVolumeTable(tree, root, [&](uint32_t node, VolumeRecord& volume, AllocTable& table) {
        if (table.fatUnknown || table.fat.empty() || table.liveRunsKnown) return false;
        const uint8_t fs = volume.unformatFs ? uint8_t(volume.unformatFs) : volume.drive.partition.fsType;
        const uint64_t clusterBytes = volume.sectorsPerCluster * volume.drive.device.BytesPerSector();
        if ((fs != FS_EXFAT && !IsFatType(fs)) || clusterBytes == 0) return true;
        const bool exfat = fs == FS_EXFAT;
        std::vector<AllocTable::LiveRun>& runs = table.liveRuns;
        std::vector<uint32_t> below;
        for (uint32_t i = 0, n = tree.ChildCount(node); i < n; ++i) below.push_back(tree.ChildAt(node, i));
        while (!below.empty()) {
            const uint32_t folder = below.back();
            below.pop_back();
            const FileRecord* f = tree.Record(folder);
            if (!f || f->state != STATE_LIVE) continue;
            NoteLiveChain(table.fat, *f, clusterBytes, exfat, &runs);
            for (uint32_t k = 0, files = tree.FileCount(folder); k < files; ++k)
                NoteLiveChain(table.fat, tree.FileWithoutName(folder, k), clusterBytes, exfat, &runs);
            for (uint32_t i = 0, n = tree.ChildCount(folder); i < n; ++i) below.push_back(tree.ChildAt(folder, i));
        }
        std::sort(runs.begin(), runs.end(),
                  [](const AllocTable::LiveRun& a, const AllocTable::LiveRun& b) { return a.first < b.first; });
        table.liveRunsKnown = true;
        // And which deleted files with exact extents were written over by later ones (AllocTable::deletedExtents).
        if (exfat) NoteDeletedExtents(tree, node, clusterBytes, table.fat.size(), &table);
        return true;
    });
}

}  // namespace

ResultsFileOutcome ScanResultsImport::LoadRecords(ScanContext& ctx, ResultsStore& tree, uint32_t root) {
    using results_texts::LOAD_FAIL;
    if (!file_ || !tree.Valid(root)) return ResultsFileOutcome::Fail(LOAD_FAIL, "no results root");
    std::vector<uint32_t> map;  // folder number -> node; entry 0 is the root
    try {
        map.assign(mapCount_, 0);
    } catch (const std::bad_alloc&) {
        return ResultsFileOutcome::Fail(results_texts::LOAD_ERROR_2);
    }
    map[0] = root;
    Window window(*file_, fileSize_);
    if (!window.Init()) return ResultsFileOutcome::Fail(results_texts::LOAD_ERROR_0);

    // A folder's files come together, right after it. They are held back and inserted last-first, so that the
    // folder's list (whose entry 0 is the file inserted last) ends in the order it had when it was exported.
    std::vector<FileRecord> pending;
    uint32_t pendingFolder = 0;
    auto insertPending = [&] {
        for (auto it = pending.rbegin(); it != pending.rend(); ++it)
            if (InsertResultRecord(tree, ctx, pendingFolder, *it, true)) ++stats_.filesInserted;
        pending.clear();
    };
    // After a scan of mode 4 FOUND_SLOT holds a volume of the tree; after an import it holds the first one, so
    // that the recovery and the preview find a complete slot before they restore each volume they reach.
    uint32_t firstVolume = 0;
    // The saved current volume's found count already counts the records that follow it: they are not counted
    // twice.
    std::optional<uint64_t> savedFound;
    auto finish = [&] {
        insertPending();
        NoteKnownStartsOfLostVolumes(tree, root);
        NoteLiveRunsOfVolumes(tree, root);
        if (scanMode_ == SCAN_MODE_DRIVE && firstVolume) RestoreVolumeOfItem(ctx, tree, firstVolume);
        if (savedFound) ctx.g_foundCount = *savedFound;
    };
    auto refuse = [&](uint64_t at, const std::string& why) {
        finish();  // the records before the refused one stay
        stats_.refusedAt = at;
        return ResultsFileOutcome::Fail(LOAD_FAIL, Describe(why.c_str(), at));
    };

    uint64_t pos = firstRecord_;
    while (pos < fileSize_) {
        if (fileSize_ - pos < RECORD_HEADER_BYTES) return refuse(pos, "the file ends inside a record header");
        const uint8_t* h = window.Get(pos, RECORD_HEADER_BYTES);
        if (!h) return refuse(pos, "a record header cannot be read");
        const uint32_t type = Le32(h + RH_TYPE);
        const uint32_t length = Le32(h + RH_LENGTH);
        const uint32_t payloadLength = Le32(h + RH_PAYLOAD_LENGTH);
        if (length < RECORD_HEADER_BYTES || length != uint64_t(payloadLength) + Le32(h + RH_EXTRA) + 20)
            return refuse(pos, "a record length does not add up");
        if (!FitsIn(pos, length, fileSize_)) return refuse(pos, "a record is cut short by the file's end");
        const uint8_t* p = window.Get(pos + RECORD_HEADER_BYTES, payloadLength);
        if (!p) {
            if (window.AllocFailed()) {
                finish();
                return ResultsFileOutcome::Fail(results_texts::LOAD_ERROR_1);
            }
            return refuse(pos, "a record cannot be read");
        }
        const std::span<const uint8_t> payload(p, payloadLength);

        if (type == RECORD_TREE_NODE) {
            TreeNodeRead r;
            std::string why;
            if (!ReadTreeNodeRecord(payload, &r, &why)) return refuse(pos, why);
            if (r.parentNumber >= map.size() || r.ownNumber >= map.size())
                return refuse(pos, "a folder number beyond the folder count");
            const bool isFile = r.record.kind == KIND_FILE;
            // The writer numbers folders in visiting order: a file carries its folder's number, a folder a
            // number above its parent's.
            if (isFile ? r.ownNumber != r.parentNumber : r.ownNumber <= r.parentNumber)
                return refuse(pos, "folder numbers out of order");
            if (r.volume) r.volume->drive.device = ctx.g_importDevice;
            if (map[r.parentNumber] == 0) map[r.parentNumber] = root;
            const uint32_t parent = map[r.parentNumber];
            if (isFile) {
                if (!pending.empty() && pendingFolder != parent) insertPending();
                pendingFolder = parent;
                pending.push_back(std::move(r.record));
            } else {
                insertPending();
                const InsertedItem item = InsertResultRecord(tree, ctx, parent, r.record, true, r.volume);
                if (item) {
                    map[r.ownNumber] = item.node;
                    ++stats_.foldersInserted;
                    if (r.volume && !firstVolume) firstVolume = item.node;
                }
            }
        } else if (type == RECORD_FS_PARAMS && scanMode_ != SCAN_MODE_DRIVE) {
            VolumeRecord volume;
            std::string why;
            if (!ReadFsParamsRecord(payload, 0, &volume, &why)) return refuse(pos, why);
            volume.drive.device = ctx.g_importDevice;
            RestoreVolume(ctx, &volume);
            savedFound = volume.foundCount;
        }
        // Records of any other type are passed over.
        ++stats_.recordsRead;
        pos += length;
    }
    finish();
    return ResultsFileOutcome::Success();
}
