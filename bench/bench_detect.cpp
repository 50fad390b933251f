// Content recognition at every sector, as the full-scan sweep and the by-type carving call it on free space:
// DetectFileType over 1 GiB of random bytes and over 1 GiB of zeros, at every 512-byte sector, with a scanner's
// context at a candidate's first byte (header copy and data at the position) and again without a context.
//
//   bench_detect [MiB]      (default 1024) random bytes made here, then as many zeros
//   bench_detect IMAGE...   the bytes of each image file (bench/bench_detect.sh runs PhotoRec on the same ones)
//
// Prints, per data kind and mode: sectors, CPU seconds, sectors per second, ns per sector, and the sectors that
// named a type. The bytes are made in 64 MiB pieces outside the timed part; each piece is swept three times and
// the fastest sweep's thread CPU time counts, so a busy neighbour on a shared machine inflates the figures less.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deepscan/identify.h"
#include "platform/device.h"

namespace {

// The machine may be shared: the time is the thread's own CPU time.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
constexpr size_t SECTOR = 512;
constexpr size_t PIECE = size_t(64) << 20;

struct Tally {
    uint64_t sectors = 0, named = 0;
    double seconds = 0;
};

// xorshift64*: fast, and random enough that no signature stands out.
void FillRandom(std::vector<uint8_t>& bytes, uint64_t& state) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
        const uint64_t v = state * 0x2545F4914F6CDD1DULL;
        std::memcpy(&bytes[i], &v, 8);
    }
}

// One sweep over a piece; its CPU seconds.
double SweepOnce(const std::vector<uint8_t>& piece, bool withContext, Tally& t) {
    const double start = CpuSeconds();
    TypeScanContext ctx;
    for (size_t p = 0; p + MIN_SCAN_BYTES <= piece.size(); p += SECTOR) {
        const uint8_t* at = piece.data() + p;
        FileTypeCode code = FILE_TYPE_UNKNOWN;
        uint64_t size = 0;
        if (withContext) {
            InitTypeScanContext(ctx, at, uint32_t(MIN_SCAN_BYTES));
            ctx.data = at;
            ctx.bytesAvailable = uint32_t(piece.size() - p);
            ctx.currentPosition = ctx.startPosition = p;
            ctx.state = SCAN_STATE_STARTED;
        }
        DetectFileType(std::span<const uint8_t>(at, MIN_SCAN_BYTES), &size, withContext ? &ctx : nullptr, &code);
        if (code != FILE_TYPE_UNKNOWN) ++t.named;
        ++t.sectors;
        ReleaseTypeScanContext(ctx);
    }
    return CpuSeconds() - start;
}

// The fastest of REPEATS sweeps of the piece counts: on a shared machine the slower ones measure the neighbours.
constexpr int REPEATS = 3;
void Sweep(const std::vector<uint8_t>& piece, bool withContext, Tally& t) {
    double best = 0;
    for (int r = 0; r < REPEATS; ++r) {
        Tally one;
        const double s = SweepOnce(piece, withContext, one);
        if (r == 0 || s < best) best = s;
        if (r == 0) t.sectors += one.sectors, t.named += one.named;
    }
    t.seconds += best;
}

void Report(const char* kind, const char* mode, const Tally& t) {
    std::printf("%s %s sectors=%llu seconds=%.3f sectors_per_s=%.0f ns_per_sector=%.1f named=%llu\n", kind, mode,
                (unsigned long long)t.sectors, t.seconds, t.sectors / t.seconds, t.seconds * 1e9 / t.sectors,
                (unsigned long long)t.named);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> piece(PIECE);
    // Image files: swept piece by piece as read.
    if (argc > 1 && std::strtoull(argv[1], nullptr, 10) == 0) {
        for (int i = 1; i < argc; ++i) {
            std::string error;
            const auto dev = Device::Open(argv[i], &error);
            if (!dev) {
                std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
                return 1;
            }
            Tally withContext, bare;
            for (uint64_t at = 0; at + MIN_SCAN_BYTES <= dev->Size(); at += PIECE - (MIN_SCAN_BYTES - SECTOR)) {
                piece.resize(std::min<uint64_t>(PIECE, dev->Size() - at));
                if (!dev->ReadExact(piece.data(), piece.size(), at)) return 1;
                Sweep(piece, true, withContext);
                Sweep(piece, false, bare);
            }
            Report(argv[i], "context", withContext);
            Report(argv[i], "no-context", bare);
        }
        return 0;
    }
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    for (const bool random : {true, false}) {
        Tally withContext, bare;
        uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (uint64_t done = 0; done < mib; done += PIECE >> 20) {
            if (random) {
                FillRandom(piece, state);
            } else {
                std::memset(piece.data(), 0, piece.size());
            }
            Sweep(piece, true, withContext);
            Sweep(piece, false, bare);
        }
        Report(random ? "random" : "zeros", "context", withContext);
        Report(random ? "random" : "zeros", "no-context", bare);
    }
    return 0;
}
