// libFuzzer target: one NTFS FILE record (the first 1024 bytes of the input; the rest is ignored) through every
// record parser, and through the value readers over a small in-memory volume.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ntfs/attribute_value.h"
#include "engine/ntfs/attributes.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/file_name.h"
#include "engine/scan_context.h"
#include "engine/validators/mft_record.h"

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
    return 0;
}
