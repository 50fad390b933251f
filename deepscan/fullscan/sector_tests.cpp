#include "deepscan/fullscan/sector_tests.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/conversions.h"
#include "engine/fat/dir_entry.h"
#include "engine/layout/exfat_dir_entry.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/fat_dir_entry.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_value.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/file_name.h"
#include "engine/ntfs/named_streams.h"
#include "engine/partition/partition_list.h"
#include "engine/validators/boot_sectors.h"
#include "engine/validators/exfat_dir.h"
#include "engine/validators/fat_dir.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

constexpr SectorAnswer NotMine() {
    return {SectorVerdict::NOT_MINE, 0};
}
constexpr SectorAnswer Consumed(uint64_t n) {
    return {SectorVerdict::CONSUMED, n};
}
constexpr SectorAnswer Carry() {
    return {SectorVerdict::CARRY, 0};
}
constexpr SectorAnswer Stop() {
    return {SectorVerdict::STOP, 0};
}

const uint8_t* SectorData(const SweepTestState& state, const SweepBlock& block, uint32_t s) {
    return block.data.data() + uint64_t(s) * state.bps;
}

// The found lists are full: the sweep ends through its stop path, and says why.
SectorAnswer BudgetStop(SweepTestState& state) {
    state.ctx.g_scanState = WORKER_STOP;
    return Stop();
}

// Wants more than the block holds from s: carry when the sweep may keep sectors and s is not the block's first
// (carrying a whole block would never move on); else the caller takes what there is.
bool ShouldCarry(const SweepBlock& block, uint32_t s, uint64_t wanted) {
    const uint64_t left = block.count - s;
    return wanted > left && block.canCarry && s > 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether the entries a parse used can be directory entries at all. A directory's first cluster full of entries
// is followed on the disk by whatever the next cluster holds, often a file's data, which the entry parser would
// take as more entries: the run would then swallow a free unit that starts a file, and the by-type search would
// never see it. Long-name entries have a zero type and cluster; a short entry has no reserved attribute bit and
// no control byte in its name (0x05 stands for 0xE5 in the first byte).
bool AreFatDirEntries(const uint8_t* entries, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = entries + i * FAT_DIR_ENTRY_BYTES;
        if (e[DIR_ATTRIBUTES] == FAT_ATTR_LONG_NAME) {
            if (e[LFN_TYPE] != 0 || ReadLe(e, LFN_CLUSTER) != 0) return false;
            continue;
        }
        if ((e[DIR_ATTRIBUTES] & 0xC0) != 0) return false;
        for (size_t k = 0; k < 11; ++k)
            if (e[k] < 0x20 && !(k == 0 && e[k] == 0x05)) return false;
    }
    return true;
}

}  // namespace

void SweepTestState::Status(std::string_view name) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextStatus) return;
    nextStatus = now + std::chrono::milliseconds(100);
    ctx.g_statusText.Set(std::string(name));
}

uint8_t MftNameClassOf(std::string_view name, uint64_t recordNumber) {
    if (EqualNoCase(name, "$MFT")) return MFT_NAME_MFT;
    if (EqualNoCase(name, "$MFTMirr")) return MFT_NAME_MFTMIRR;
    if ((!name.empty() && name[0] == '$' && recordNumber >= 1 && recordNumber <= 23) ||
        (name == "." && recordNumber == 5))
        return MFT_NAME_METAFILE;
    return MFT_NAME_OTHER;
}

SectorAnswer TestBootSector(SweepTestState& state, const SweepBlock& block, uint32_t s) {
    if (state.bps < BOOT_SECTOR_BYTES) return NotMine();
    const uint8_t* data = SectorData(state, block, s);
    if (data[BOOT_SIGNATURE] != 0x55 || data[BOOT_SIGNATURE + 1] != 0xAA) return NotMine();
    const uint64_t x = block.first + s;
    struct Try {
        uint8_t type;
        uint32_t kind;
        int32_t (*check)(PartitionEntry&, uint8_t*, uint16_t, std::span<const uint8_t>, bool, const DeviceRecord&);
    };
    static constexpr Try TRIES[] = {{FS_FAT32, LOST_FAT32_FOUND, CheckFat32BootSector},
                                    {FS_NTFS, LOST_NTFS_FOUND, CheckNtfsBootSector},
                                    {FS_EXFAT, LOST_EXFAT_FOUND, CheckExfatBootSector},
                                    {FS_FAT16, LOST_FAT16_FOUND, CheckFat16BootSector}};
    const std::span<const uint8_t> image(data, state.bps);
    for (const Try& t : TRIES) {
        DriveRecord drive;
        drive.device = state.device;
        drive.partition.fsType = t.type;
        drive.partition.firstSector = x;
        drive.partition.sectorCount = state.endAbs >= x ? state.endAbs - x : 0;
        if (t.check(drive.partition, drive.bootParams.data(), uint16_t(state.bps), image, true, state.device) != 1)
            continue;
        drive.partition.fsType = t.type;
        // Where the volume would start if this were its backup boot sector.
        uint64_t o = 12;
        if (t.type == FS_FAT32) o = Le16(data + FAT32_BACKUP_BOOT);
        if (t.type == FS_NTFS) o = Le64(data + NTFS_TOTAL_SECTORS);
        if (t.type == FS_FAT16) o = 0;  // FAT12/16 keeps no backup boot sector
        if (o != 0 && x >= o) {
            DriveRecord candidate = drive;
            candidate.partition.firstSector = x - o;
            int32_t last = -1;
            for (const LostVolume& volume : state.found.volumes) {
                if (!state.ctx.KeepScanning()) return Stop();
                last = ComparePartitionCandidates(0, volume.drive, candidate);
                if (last == 2) return Consumed(1);  // that volume's backup
            }
            if (!state.ctx.KeepScanning()) return Stop();
            if (last == 1) drive.partition.firstSector = x - o;
        }
        LostVolume volume;
        volume.drive = std::move(drive);
        volume.kind = t.kind;
        if (t.kind == LOST_NTFS_FOUND && state.loadMftRunList) {
            for (size_t i = 0; i < state.found.mftCopies.size(); ++i) {
                const MftRecordCopy& copy = state.found.mftCopies[i];
                if (state.loadMftRunList(
                        volume, MftRecordOf(copy),
                        std::span(copy.copy.data(), std::min<size_t>(copy.copyLength, copy.copy.size())))) {
                    state.found.mftCopies.erase(state.found.mftCopies.begin() + ptrdiff_t(i));
                    break;
                }
            }
        }
        if (!state.found.AddVolume(std::move(volume))) return BudgetStop(state);
        ++state.ctx.g_foundCount;
        return Consumed(1);
    }
    return NotMine();
}

SectorAnswer TestFatDirCluster(SweepTestState& state, const SweepBlock& block, uint32_t s) {
    const uint8_t* data = SectorData(state, block, s);
    uint8_t cls = FAT_DIR_NONE;
    uint64_t own = 0, parent = 0, size = 0;
    CheckFatDirCluster(std::span<const uint8_t>(data, state.bps), &cls, &own, &parent, &size);
    if (cls != FAT_DIR_START && cls != FAT_DIR_START_UNDER_ROOT) return NotMine();
    // A "." size of 0 means a directory of unknown length: take the longest run there is. No size field can
    // ask for more than that, so one garbage length never swallows a block.
    uint64_t n = MAX_FAT_DIR_RUN_SECTORS;
    if (size != 0) n = size < state.bps ? 1 : std::min<uint64_t>((size + state.bps - 1) / state.bps, n);
    if (ShouldCarry(block, s, n)) return Carry();
    n = std::min<uint64_t>(n, block.count - s);

    const uint32_t capacity = uint32_t(n * state.bps / FAT_DIR_ENTRY_BYTES);
    static constexpr char DOT_NAME[9] = ".       ";
    uint32_t e = 2;
    while (e < capacity) {
        if (!state.ctx.KeepScanning()) return Stop();
        const uint8_t* entry = data + uint64_t(e) * FAT_DIR_ENTRY_BYTES;
        if (std::memcmp(entry, DOT_NAME, 8) == 0) break;  // the next directory begins
        FileRecord record;
        const int64_t used = ParseFatDirEntry(entry, &record, capacity - e);
        if (used <= 0 || uint64_t(used) > capacity - e) break;
        if (!AreFatDirEntries(entry, uint64_t(used))) break;  // the directory's entries end here
        if (record.name == "." || record.name == "..") break;
        state.Status(record.name);
        ++state.ctx.g_foundCount;
        e += uint32_t(used);
    }
    FoundDirRun run;
    run.firstSector = block.first + s;
    run.cluster = own;
    run.parentCluster = cls == FAT_DIR_START_UNDER_ROOT ? 0 : parent;
    if (!state.found.AddFatRun(run, std::span<const uint8_t>(data, uint64_t(e) * FAT_DIR_ENTRY_BYTES)))
        return BudgetStop(state);
    ++state.ctx.g_foundCount;
    const uint64_t larger = std::max(own, run.parentCluster);
    if (larger < FAT32_CLUSTER_LIMIT && larger > state.found.largestFatCluster) state.found.largestFatCluster = larger;
    return Consumed((uint64_t(e) * FAT_DIR_ENTRY_BYTES + state.bps - 1) / state.bps);
}

SectorAnswer TestFileRecord(SweepTestState& state, const SweepBlock& block, uint32_t s) {
    const uint8_t* data = SectorData(state, block, s);
    if (std::memcmp(data, "FILE", 4) != 0) return NotMine();
    // The record's size is what its update sequence covers: 1,024 bytes, or a whole 4,096-byte sector on a disk
    // of such sectors. A header that claims no size NTFS makes is taken as a broken record of the usual size: it
    // costs its sectors.
    const size_t claimed = MftRecordBytes({data, 8});
    const size_t recordBytes = claimed ? claimed : MFT_RECORD_BYTES;
    const uint64_t sectors = std::max<uint64_t>(1, (recordBytes + state.bps - 1) / state.bps);
    if (ShouldCarry(block, s, sectors)) return Carry();
    if (sectors > block.count - s) return NotMine();  // the range ends inside it

    std::array<uint8_t, MAX_MFT_RECORD_BYTES> buffer;
    std::memcpy(buffer.data(), data, recordBytes);
    const std::span<uint8_t> bytes(buffer.data(), recordBytes);
    const auto consumed = Consumed(sectors);
    if (FixupMftRecord(bytes, true) != 1) return consumed;
    // An extension record holds more attributes of the file its base record is (more names, more runs): on its
    // own it would be listed as an empty file beside that one. It is kept only for a name it holds, which it lends
    // to a base record whose names all lie in extension records.
    const uint64_t baseReference = Le64(bytes.data() + FILE_BASE_RECORD);

    FoundMftRecord record;
    InitFoundMftRecord(&record);
    record.recordNumber = Le32(bytes.data() + FILE_RECORD_NUMBER);
    record.sequence = Le16(bytes.data() + FILE_SEQUENCE_NUMBER);
    record.recordBytes = uint16_t(recordBytes);
    record.sector = block.first + s;
    const uint16_t flags = Le16(bytes.data() + FILE_FLAGS);
    if (record.recordNumber > 0x10000000) return consumed;
    std::vector<uint8_t> value;
    uint64_t bytesPerCluster = 0, firstCluster = 0;
    const uint64_t nameBytes = FindResidentAttribute(0x30, bytes, true, &value, &bytesPerCluster, &firstCluster);
    if (nameBytes < FN_NAME || nameBytes > 0x400 || value.size() < nameBytes) {
        // A base record without a name whose attribute list tells where its names went: kept nameless, with its
        // data's size, for the extension record that holds its name.
        if (baseReference != 0 || FindAttributeHeader(bytes, ATTR_ATTRIBUTE_LIST, nullptr) != NtfsParse::OK)
            return consumed;
        record.nameClass = MFT_NAME_LENT;
        record.kind = (flags & FILE_FLAG_DIRECTORY) ? KIND_FOLDER : KIND_FILE;
        record.state = (flags == 0 || flags == 2) ? DeletedStateOf(record.kind) : STATE_LIVE;
        record.dataSize = FindResidentAttribute(0x80, bytes, false, nullptr, &bytesPerCluster, &firstCluster);
        // Record 0 without a name: an $MFT fragmented past its record's room, its name moved out with its later
        // runs. A found volume whose boot sector places it here takes its runs.
        if (record.recordNumber == 0 && state.loadMftRunList) {
            FoundMftRecord mft = record;
            mft.nameClass = MFT_NAME_MFT;
            mft.parent = firstCluster;
            for (LostVolume& volume : state.found.volumes)
                if (volume.kind == LOST_NTFS_FOUND && state.loadMftRunList(volume, mft, bytes)) break;
        }
        if (!state.found.AddMftRecord(record, {})) return BudgetStop(state);
        return consumed;
    }
    std::string name = Utf16LeToUtf8(value.data() + FN_NAME, (nameBytes - FN_NAME) / 2);
    record.nameClass = MftNameClassOf(name, record.recordNumber);
    if (name.empty()) name = "ScanFile" + std::to_string(uint32_t(block.first + s));
    FileTimeToPackedTime(Le64(value.data() + FN_ACCESS_TIME), &record.accessTime);
    FileTimeToPackedTime(Le64(value.data() + FN_CREATION_TIME), &record.createTime);
    FileTimeToPackedTime(Le64(value.data() + FN_MODIFICATION_TIME), &record.modifyTime);
    record.kind = (Le32(value.data() + FN_FILE_ATTRIBUTES) & FN_ATTRIBUTE_DIRECTORY) ? KIND_FOLDER : KIND_FILE;
    record.state = (flags == 0 || flags == 2) ? DeletedStateOf(record.kind) : STATE_LIVE;
    record.parent = uint64_t(Le32(value.data())) | uint64_t(Le16(value.data() + 4)) << 32;
    if (record.parent > 0x10000000) return consumed;
    if (baseReference != 0) {
        record.nameClass = MFT_NAME_OTHER;
        record.baseReference = baseReference;
        // The streams an extension record holds are listed beside the base record it lends its names to.
        record.namedStreams = record.kind == KIND_FILE && !ListNtfsNamedStreams(bytes).empty();
        if (!state.found.AddMftRecord(record, name)) return BudgetStop(state);
        return consumed;
    }

    bytesPerCluster = 0;
    firstCluster = 0;
    const uint64_t dataSize = FindResidentAttribute(0x80, bytes, false, nullptr, &bytesPerCluster, &firstCluster);
    if (bytesPerCluster % state.bps != 0 || bytesPerCluster > UINT32_MAX) return consumed;
    record.clusterBytes = uint32_t(bytesPerCluster);
    record.dataSize = dataSize;
    record.namedStreams = record.kind == KIND_FILE && !ListNtfsNamedStreams(bytes).empty();
    if (record.nameClass == MFT_NAME_MFT || record.nameClass == MFT_NAME_MFTMIRR) record.parent = firstCluster;

    if (record.nameClass == MFT_NAME_MFT) {
        bool taken = false;
        if (state.loadMftRunList) {
            for (LostVolume& volume : state.found.volumes) {
                if (volume.kind != LOST_NTFS_FOUND) continue;
                if (state.loadMftRunList(volume, record, bytes)) {
                    taken = true;
                    break;
                }
            }
        }
        if (!taken) {
            MftRecordCopy copy;
            copy.copy.assign(bytes.begin(), bytes.end());
            copy.copyLength = uint32_t(recordBytes);
            copy.clusterBytes = record.clusterBytes;
            copy.sector = record.sector;
            copy.recordNumber = record.recordNumber;
            copy.firstCluster = firstCluster;
            copy.dataSize = record.dataSize;
            (void)state.found.AddMftCopy(copy);  // one left out costs only that copy
        }
    }
    if (!state.found.AddMftRecord(record, name)) return BudgetStop(state);
    state.Status(name);
    ++state.ctx.g_foundCount;
    return consumed;
}

namespace {

// Whether a sector's first entry is a set's stream, name or vendor entry (live or deleted) and a file entry follows
// among its entries.
bool OpensInsideASet(const uint8_t* sector, uint32_t bytes) {
    const uint8_t first = sector[0] & EXFAT_TYPE_CODE;
    if (first != EXFAT_TYPE_STREAM_DELETED && first != EXFAT_TYPE_NAME_DELETED &&
        first != EXFAT_TYPE_VENDOR_EXTENSION_DELETED && first != EXFAT_TYPE_VENDOR_ALLOCATION_DELETED)
        return false;
    for (uint32_t at = EXFAT_ENTRY_BYTES; at + EXFAT_ENTRY_BYTES <= bytes; at += EXFAT_ENTRY_BYTES)
        if ((sector[at] & EXFAT_TYPE_CODE) == EXFAT_TYPE_FILE_DELETED) return true;
    return false;
}

}  // namespace

SectorAnswer TestExfatDirSector(SweepTestState& state, const SweepBlock& block, uint32_t s) {
    const uint8_t* data = SectorData(state, block, s);
    uint8_t cls = EXFAT_DIR_NONE, previous = 0;
    uint64_t largest = 0;
    CheckExfatDirSector(std::span<const uint8_t>(data, state.bps), &cls, &previous, &largest);
    // A listing's later cluster mostly opens inside a set that began in the cluster before: taken as entries when the
    // rest of its first sector is, with a file entry among them, so that the sets that start in it are not lost.
    if (cls != EXFAT_DIR_ENTRIES && OpensInsideASet(data, state.bps)) {
        previous = (data[0] & EXFAT_TYPE_CODE) == EXFAT_TYPE_STREAM_DELETED ? EXFAT_TYPE_FILE : EXFAT_TYPE_NAME;
        largest = 0;
        CheckExfatDirSector(std::span<const uint8_t>(data, state.bps), &cls, &previous, &largest);
    }
    if (cls != EXFAT_DIR_ENTRIES) return NotMine();
    if (ShouldCarry(block, s, EXFAT_DIR_RUN_SECTORS)) return Carry();
    uint64_t n = 1;
    const uint64_t left = block.count - s;
    while (n < left) {
        if (!state.ctx.KeepScanning()) return Stop();
        uint8_t next = EXFAT_DIR_NONE;
        uint64_t seen = largest;
        uint8_t carried = previous;
        CheckExfatDirSector(std::span<const uint8_t>(data + n * state.bps, state.bps), &next, &carried, &seen);
        if (next != EXFAT_DIR_ENTRIES) break;
        previous = carried;
        largest = seen;
        ++n;
    }
    FoundDirRun run;
    run.firstSector = block.first + s;
    run.cluster = largest;
    run.parentCluster = 0;
    if (!state.found.AddExfatRun(run, std::span<const uint8_t>(data, n * state.bps))) return BudgetStop(state);
    ++state.ctx.g_foundCount;
    return Consumed(n);
}

SectorAnswer RunSectorTests(SweepTestState& state, const SweepBlock& block, uint32_t s) {
    if (!SectorTestsMayApply(SectorData(state, block, s), state.bps)) return NotMine();
    using Test = SectorAnswer (*)(SweepTestState&, const SweepBlock&, uint32_t);
    static constexpr Test TESTS[] = {TestBootSector, TestFatDirCluster, TestFileRecord, TestExfatDirSector};
    for (Test test : TESTS) {
        const SectorAnswer answer = test(state, block, s);
        if (answer.verdict != SectorVerdict::NOT_MINE) return answer;
    }
    return NotMine();
}
