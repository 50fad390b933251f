// libFuzzer target over the full-scan sector tests: the input is one sweep block, put through the sweep's loop
// (RunSectorTests at every sector, jumping over what a test consumed, carrying and taking the rest as the last
// block when asked) and then through each test on its own at every sector. The first input byte picks the sector
// size, whether the block may carry, a small found-list budget, and whether found NTFS volumes take $MFT records
// through the real run-list loader. Whatever a test finds is read back from the found lists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "deepscan/fullscan/lost_volume_rebuild.h"
#include "deepscan/fullscan/sector_tests.h"

namespace {

using Test = SectorAnswer (*)(SweepTestState&, const SweepBlock&, uint32_t);

// The sweep's loop over one block; the sector where it carried, or the block's count.
uint32_t Sweep(SweepTestState& state, const SweepBlock& block) {
    uint32_t s = 0;
    while (s < block.count) {
        const SectorAnswer answer = RunSectorTests(state, block, s);
        if (answer.verdict == SectorVerdict::STOP) return block.count;
        if (answer.verdict == SectorVerdict::CARRY) return s;
        if (answer.verdict == SectorVerdict::CONSUMED) {
            const uint64_t left = block.count - s;
            s += uint32_t(answer.consumed < 1 ? 1 : answer.consumed > left ? left : answer.consumed);
            continue;
        }
        ++s;
    }
    return s;
}

void ReadBack(const FoundRecords& found) {
    volatile uint64_t sum = 0;
    for (const FoundDirRun& run : found.fatRuns)
        for (uint8_t b : found.EntriesOf(run)) sum = sum + b;
    for (const FoundDirRun& run : found.exfatRuns)
        for (uint8_t b : found.EntriesOf(run)) sum = sum + b;
    for (const FoundMftRecord& record : found.mftRecords) sum = sum + found.NameOf(record).size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const uint32_t bps = 512u << (control & 3);
    const bool canCarry = control & 4;
    const uint64_t budget = (control & 8) ? 4096 : FoundRecords::DEFAULT_BUDGET_BYTES;
    const bool loader = control & 16;
    // The block: the input's bytes, cut to at most 64 sectors and padded with zeros to whole sectors.
    const size_t bytes = std::min<size_t>(size - 1, size_t(64) * bps);
    std::vector<uint8_t> buffer((bytes + bps - 1) / bps * bps, 0);
    std::copy(data + 1, data + 1 + bytes, buffer.begin());

    ScanContext ctx;
    ResetScanContext(ctx);
    ctx.g_scanState = WORKER_RUNNING;
    DeviceRecord device;
    device.geometry.bytesPerSector = bps;
    FoundRecords found(budget);
    MftRunListLoader load;
    if (loader)
        load = [](LostVolume& v, const FoundMftRecord& record, std::span<const uint8_t> b) {
            return LoadMftRunList(record, v, b);
        };
    // The block's first sector: near the start, or near the end of the 64-bit range.
    const uint64_t first = (control & 32) ? ~uint64_t(0) - buffer.size() / bps - 3 : uint64_t(control >> 6) * 63;
    SweepTestState state{ctx, device, bps, first + buffer.size() / bps, found, load};

    SweepBlock block;
    block.first = first;
    block.count = uint32_t(buffer.size() / bps);
    block.data = buffer;
    block.canCarry = canCarry;
    const uint32_t carried = Sweep(state, block);
    if (carried < block.count) {
        // What a test asked to carry is swept again as the range's last block.
        SweepBlock rest;
        rest.first = block.first + carried;
        rest.count = block.count - carried;
        rest.data = std::span<const uint8_t>(buffer).subspan(size_t(carried) * bps);
        rest.canCarry = false;
        ctx.g_scanState = WORKER_RUNNING;
        Sweep(state, rest);
    }
    ctx.g_scanState = WORKER_RUNNING;
    static constexpr Test TESTS[] = {TestBootSector, TestFatDirCluster, TestFileRecord, TestExfatDirSector};
    for (Test test : TESTS)
        for (uint32_t s = 0; s < block.count; ++s) {
            const SectorAnswer answer = test(state, block, s);
            if (answer.verdict == SectorVerdict::STOP) ctx.g_scanState = WORKER_RUNNING;
        }
    ReadBack(found);
    ReleaseScanContext(ctx);
    return 0;
}
