// What the benchmarks share: one image opened as a volume in a slot of a fresh scan context, a clock, and a fixed
// sequence of numbers for made-up records.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "engine/records.h"
#include "engine/scan_context.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/safe_output.h"

using BenchClock = std::chrono::steady_clock;

inline double Milliseconds(BenchClock::time_point a, BenchClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Seconds since from.
inline double Seconds(BenchClock::time_point from) {
    return std::chrono::duration<double>(BenchClock::now() - from).count();
}

// A fixed sequence, so that every run works on the same data.
inline uint64_t Next(uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
}

// The image of argv[1] as the volume of slot 2 (a drive letter) in ctx, of file system fsType, and the output
// folder argv[2]. Null device when the arguments, the image or its boot sector are unusable (the reason is
// printed).
struct BenchVolume {
    std::shared_ptr<Device> device;
    std::optional<OutputDir> out;
    int slot = 2;
};

inline BenchVolume OpenBenchVolume(int argc, char** argv, uint8_t fsType, ScanContext& ctx) {
    BenchVolume v;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE OUTDIR\n", argv[0]);
        return v;
    }
    std::string error;
    std::shared_ptr<Device> dev = Device::Open(argv[1], &error);
    v.out = OutputDir::Open(argv[2], &error);
    std::array<uint8_t, 512> boot{};
    if (!dev || !v.out || !dev->ReadExact(boot.data(), boot.size(), 0)) {
        std::fprintf(stderr, "%s\n", error.empty() ? "unreadable boot sector" : error.c_str());
        return v;
    }
    DeviceRecord& rec = ctx.g_devices[v.slot];
    rec.handle = dev;
    rec.size = dev->Size();
    rec.geometry.bytesPerSector = Le16(&boot[0x0B]);
    if (rec.geometry.bytesPerSector == 0) {
        std::fprintf(stderr, "boot sector gives 0 bytes per sector\n");
        return v;
    }
    PartitionEntry entry;
    entry.fsType = fsType;
    entry.sectorCount = dev->Size() / rec.geometry.bytesPerSector;
    ctx.g_partitions[v.slot] = entry;
    ctx.g_bootSectors[v.slot] = boot;
    ctx.g_deviceIndex = uint8_t(v.slot + 1);
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanState = WORKER_RUNNING;
    v.device = std::move(dev);
    return v;
}
