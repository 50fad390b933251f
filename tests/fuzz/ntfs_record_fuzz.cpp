// libFuzzer target: one NTFS FILE record (the first 1024 bytes of the input) through every record parser, and
// through the value readers over a small in-memory volume. Then the attribute-list walk: the bytes after that
// record (up to 96 KiB) stand as the MFT of a small volume (MFT record 0 the MFT's own, whose $DATA maps it), and
// the first record is read as a file's base record: its list's streams and pieces are followed through that MFT.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/layout/mft_record.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "engine/ntfs/attribute_list.h"
#include "engine/ntfs/attribute_value.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/cluster_claims.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/file_name.h"
#include "engine/ntfs/record_data.h"
#include "engine/scan_context.h"
#include "engine/validators/mft_record.h"
#include "platform/bytes.h"

namespace {

constexpr int SLOT = 5;

// A 1 MiB NTFS volume of 4 KiB clusters in slot 5, made once.
ScanContext& Context() {
    static ScanContext* ctx = [] {
        auto* c = new ScanContext;
        std::vector<uint8_t> disk(1 << 20, 0x5A);
        DeviceRecord& d = c->g_devices[SLOT];
        d.handle = Device::FromMemory(std::move(disk), 512);
        d.size = d.handle->Size();
        d.geometry.bytesPerSector = 512;
        PartitionEntry p;
        p.fsType = 0x07;
        p.sectorCount = 2048;
        c->g_partitions[SLOT] = p;
        std::array<uint8_t, 512> boot{};
        boot[0x0D] = 8;
        c->g_bootSectors[SLOT] = boot;
        c->g_deviceIndex = SLOT + 1;
        return c;
    }();
    return *ctx;
}

// The attribute-list walk over a 1 MiB volume of 4 KiB clusters whose MFT (1,024-byte records, at cluster 4)
// holds the input's bytes after its first record.
void WalkAttributeLists(const uint8_t* data, size_t size) {
    constexpr uint64_t MFT_CLUSTER = 4, CLUSTER = 4096, MFT_BYTES = 96 * 1024;
    if (size <= 1024) return;
    std::vector<uint8_t> disk(1 << 20, 0);
    std::memcpy(disk.data() + MFT_CLUSTER * CLUSTER, data + 1024, std::min<size_t>(size - 1024, MFT_BYTES));
    ScanContext ctx;
    DeviceRecord& d = ctx.g_devices[SLOT];
    d.handle = Device::FromMemory(std::move(disk), 512);
    d.size = d.handle->Size();
    d.geometry.bytesPerSector = 512;
    PartitionEntry p;
    p.fsType = 0x07;
    p.sectorCount = 2048;
    ctx.g_partitions[SLOT] = p;
    std::array<uint8_t, 512> boot{};
    boot[0x0D] = 8;
    WriteLe<uint64_t>(boot.data(), NTFS_MFT_CLUSTER, MFT_CLUSTER);
    WriteLe<uint8_t>(boot.data(), NTFS_RECORD_SIZE, 0xF6);  // 2^10: 1,024-byte records
    ctx.g_bootSectors[SLOT] = boot;
    ctx.g_deviceIndex = SLOT + 1;

    std::array<uint8_t, 1024> record{};
    std::memcpy(record.data(), data, std::min<size_t>(size, record.size()));
    if (FixupMftRecord(record, true, record.size()) != 1) return;
    std::vector<AttributeListEntry> entries;
    ReadAttributeListEntries(ctx, SLOT, record, &entries);
    ListListedStreams(ctx, SLOT, record);
    for (const AttributeListEntry& e : entries) {
        std::array<uint8_t, 1024> ext{};
        if (!e.name.empty()) LoadListedStreamRecord(ctx, SLOT, record, e.name, ext);
    }
    // The MFT's own later pieces: MFT record 1 read as an extension record of the first record.
    if (size >= 3072) {
        std::array<uint8_t, 1024> ext;
        std::memcpy(ext.data(), data + 2048, ext.size());
        std::vector<DataRun> runs;
        uint64_t lastVcn = 0;
        MftExtensionPiece(ext, ReadLe(record.data(), FILE_BASE_RECORD), data[size - 1], 256, &runs, &lastVcn);
    }
    // The walk of every record of that MFT, its later pieces joined through record 0's attribute list.
    {
        std::array<uint8_t, 1024> mft0{};
        std::memcpy(mft0.data(), data + 1024, std::min<size_t>(size - 1024, mft0.size()));
        if (FixupMftRecord(mft0, true, mft0.size()) == 1)
            WalkNtfsMft(*d.handle, 0, CLUSTER, 256, mft0.size(), mft0, [](uint64_t c) { return c % 3 != 0; });
    }
    // The file's content as a copy reads it, its first 4 MiB.
    uint64_t taken = 0, sized = 0, delivered = 0;
    CopyRecordData(
        ctx, SLOT, record,
        [&](const uint8_t*, size_t n) {
            taken += n;
            return taken < (4u << 20);
        },
        &sized, &delivered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> record(MFT_RECORD_BYTES, 0);
    std::memcpy(record.data(), data, size < record.size() ? size : record.size());
    const std::span<const uint8_t> r(record);

    AttributeWalker walker(r);
    AttributeHeader h;
    while (walker.Next(&h) == NtfsParse::OK) {
        std::span<const uint8_t> value;
        if (ResidentValue(r, h, &value) == NtfsParse::OK) {
            FileNameInfo fn;
            ParseFileNameValue(value, &fn);
        }
        std::span<const uint8_t> pairs;
        if (MappingPairs(r, h, &pairs) == NtfsParse::OK) {
            std::vector<DataRun> runs;
            DecodeMappingPairs(pairs, 256, &runs);
            uint64_t sectors[64];
            ListRunSectors(runs, {0, 8}, 64, sectors);
        }
    }
    FileNameInfo fn;
    std::vector<uint8_t> composed;
    ChooseFileName(r, &fn, &composed, size & 1);

    std::vector<uint8_t> value;
    uint64_t bpc = 0, first = 0;
    for (uint8_t type : {0x10, 0x30, 0x80}) FindResidentAttribute(type, r, true, &value, &bpc, &first);

    // The readers over the volume, on records that pass the update-sequence check.
    ScanContext& ctx = Context();
    FindAttribute(&value, record, ctx, SLOT, 0x80, 1024, true, false);
    uint64_t list[256];
    uint64_t listed = 0;
    DecodeDataRuns(record, ctx, SLOT, 1024, sizeof(list), list, true, &listed);
    WalkAttributeLists(data, size);
    return 0;
}
