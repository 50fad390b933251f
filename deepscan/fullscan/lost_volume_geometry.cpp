#include "deepscan/fullscan/lost_volume_geometry.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/bytes.h"

namespace {

constexpr uint64_t TAIL_SECTORS = 256;   // runs this close to a range's end belong to no volume of it
constexpr uint64_t FAT32_MIN_DATA = 64;  // data area at least this far into the volume
constexpr uint32_t FAT32_MAX_SPC = 128;  // the boot byte holds 1..128
constexpr uint64_t EXFAT_FAT_OFFSET_MIN = 12;
constexpr uint64_t EXFAT_FAT_OFFSET_MAX = 1036;
constexpr uint64_t EXFAT_UPCASE_BYTES = 5836;

bool IsPowerOfTwoIn(uint64_t d, uint64_t lo, uint64_t hi) {
    return d >= lo && d <= hi && (d & (d - 1)) == 0;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// The end of the part of [first, first + count) where a run may start; 0 when the range is too small.
uint64_t RunLimit(uint64_t first, uint64_t count) {
    uint64_t end = 0;
    if (!CheckedAdd(first, count, &end) || end < TAIL_SECTORS) return 0;
    return end - TAIL_SECTORS;
}

struct FatCandidate {
    uint64_t dataStart = 0;
    uint64_t fatSectors = 0;
};

// Data start and FAT size for d sectors per cluster when cluster c lies at sector s, or nothing.
std::optional<FatCandidate> TestFatCandidate(uint64_t d, uint64_t c, uint64_t s, uint16_t bps, uint64_t first,
                                             uint64_t end) {
    uint64_t before = 0;
    if (!CheckedMul(c - 2, d, &before) || before >= s) return std::nullopt;
    const uint64_t dataStart = s - before;
    if (dataStart <= first + 16 || dataStart >= end) return std::nullopt;
    const uint64_t clusters = (end - dataStart) / d + 2;
    uint64_t fatBytes = 0;
    if (!CheckedMul(clusters, 4, &fatBytes)) return std::nullopt;
    const uint64_t fatSectors = CeilDiv(fatBytes, bps);
    if (dataStart < fatSectors || dataStart - fatSectors < first + 8) return std::nullopt;
    return FatCandidate{dataStart, fatSectors};
}

}  // namespace

std::optional<Fat32Geometry> DeriveFat32Geometry(std::span<const FatRunPosition> runs, uint64_t largestCluster,
                                                 uint16_t bytesPerSector, uint64_t first, uint64_t count) {
    if (runs.empty() || bytesPerSector == 0) return std::nullopt;
    uint64_t end = 0;
    if (!CheckedAdd(first, count, &end)) return std::nullopt;
    const uint64_t limit = RunLimit(first, count);

    // Valid runs, and the first valid run of each cluster: keyed by the runs, not by the clusters they name.
    std::vector<FatRunPosition> valid;
    std::unordered_map<uint64_t, size_t> byCluster;
    for (const FatRunPosition& run : runs) {
        if (run.firstSector >= limit) break;
        const uint64_t parent = run.parentCluster == 0 ? 2 : run.parentCluster;
        if (run.firstSector < first + FAT32_MIN_DATA || run.cluster < 2 || run.cluster > largestCluster || parent < 2 ||
            parent > largestCluster)
            continue;
        byCluster.try_emplace(run.cluster, valid.size());
        valid.push_back({run.firstSector, run.cluster, parent});
    }

    std::optional<std::pair<uint64_t, FatCandidate>> chosen;
    std::optional<std::pair<uint64_t, FatCandidate>> fallback;
    // Two-run fallback: the first valid run and the first later one further on in both cluster and sector.
    if (!valid.empty()) {
        const FatRunPosition& a = valid.front();
        for (size_t i = 1; i < valid.size(); ++i) {
            const FatRunPosition& b = valid[i];
            if (b.cluster <= a.cluster || b.firstSector <= a.firstSector) continue;
            const uint64_t span = b.firstSector - a.firstSector, clusters = b.cluster - a.cluster;
            if (span % clusters == 0 && IsPowerOfTwoIn(span / clusters, 2, 256)) {
                const uint64_t d = span / clusters;
                if (auto cand = TestFatCandidate(d, a.cluster, a.firstSector, bytesPerSector, first, end))
                    fallback = {d, *cand};
            }
            break;
        }
    }
    // Parent pairs: a directory and its parent's run give the cluster size from their distance.
    for (const FatRunPosition& run : valid) {
        auto it = byCluster.find(run.parentCluster);
        if (it == byCluster.end()) continue;
        const uint64_t ps = valid[it->second].firstSector, p = run.parentCluster, c = run.cluster, s = run.firstSector;
        uint64_t span = 0, clusters = 0;
        if (p > c && ps > s) {
            span = ps - s;
            clusters = p - c;
        } else if (p < c && ps < s) {
            span = s - ps;
            clusters = c - p;
        } else {
            continue;
        }
        if (span % clusters != 0 || !IsPowerOfTwoIn(span / clusters, 2, 256)) continue;
        const uint64_t d = span / clusters;
        if (auto cand = TestFatCandidate(d, c, s, bytesPerSector, first, end)) {
            chosen = {d, *cand};
            break;
        }
    }
    if (!chosen) chosen = fallback;
    if (!chosen) return std::nullopt;

    const uint64_t d = chosen->first, dataStart = chosen->second.dataStart, fatSectors = chosen->second.fatSectors;
    if (dataStart < first + FAT32_MIN_DATA || d > FAT32_MAX_SPC || fatSectors > UINT32_MAX) return std::nullopt;
    const uint8_t fats = dataStart > first + 2 * (fatSectors + 4) ? 2 : 1;
    const uint64_t reserved = dataStart - fats * fatSectors - first;
    // The boot sector keeps the reserved sectors in 16 bits: a larger area cannot be described, so nothing is
    // built rather than a volume whose FAT lies somewhere else.
    if (reserved > UINT16_MAX) return std::nullopt;
    return Fat32Geometry{uint32_t(d), uint16_t(reserved), fats, uint32_t(fatSectors), dataStart};
}

uint64_t ExfatFatRegionEstimate(uint64_t count, uint16_t bytesPerSector) {
    if (bytesPerSector == 0) return 0;
    return (count / 128 * 4 / bytesPerSector) * 8;
}

uint32_t ExfatAlignmentVote(std::span<const uint64_t> runSectors, uint64_t first, uint64_t count, uint64_t estimate) {
    static constexpr std::array<uint32_t, 6> MODULI{128, 64, 256, 32, 16, 8};
    std::array<uint64_t, MODULI.size()> votes{};
    if (runSectors.empty()) return 128;
    const uint64_t limit = RunLimit(first, count);
    uint64_t from = 0;
    if (!CheckedAdd(runSectors.front(), estimate, &from)) return 128;
    std::optional<uint64_t> previous;
    for (uint64_t sector : runSectors) {
        if (sector >= limit) break;
        if (sector < from) continue;
        if (previous) {
            const uint64_t diff = sector > *previous ? sector - *previous : *previous - sector;
            for (size_t m = 0; m < MODULI.size(); ++m)
                if (diff % MODULI[m] == 0) ++votes[m];
        }
        previous = sector;
    }
    size_t best = 0;
    for (size_t m = 1; m < MODULI.size(); ++m)
        if (votes[m] > votes[best]) best = m;
    return votes[best] == 0 ? 128 : MODULI[best];
}

ExfatSearch SearchExfatGeometry(std::span<const uint64_t> runSectors, uint64_t first, uint64_t count,
                                uint64_t deviceSectors, uint16_t bytesPerSector, uint8_t mediaByte,
                                std::span<const uint8_t> fatArea, const std::function<bool()>& keepGoing,
                                ExfatGeometry* out) {
    if (runSectors.empty() || bytesPerSector == 0 || first >= deviceSectors) return ExfatSearch::NOTHING;
    const uint64_t n = std::min(count, deviceSectors - first);
    const uint64_t estimate = ExfatFatRegionEstimate(n, bytesPerSector);
    const uint64_t alignment = ExfatAlignmentVote(runSectors, first, n, estimate);
    const uint64_t clusterBytes = alignment * bytesPerSector;

    // Runs that may belong to the volume, counted by their sector's place within a cluster: whether a candidate
    // heap aligns them is then one look-up instead of a walk of the list.
    const uint64_t limit = RunLimit(first, n);
    std::vector<uint64_t> byResidue(alignment, 0);
    for (uint64_t sector : runSectors) {
        if (sector >= limit) break;
        ++byResidue[sector % alignment];
    }

    const uint64_t kLow = (n > estimate) ? ((n - estimate) / 128 * 8 / bytesPerSector) : 0;
    bool have = false;
    uint64_t bestK = 0, bestJ = 0, bestAligned = 0;
    // Only a FAT length that is whole clusters can pass the size test, so k steps by the alignment.
    for (uint64_t k = CeilDiv(kLow, alignment) * alignment; k < estimate; k += alignment) {
        if (keepGoing && !keepGoing()) return ExfatSearch::STOPPED;
        if (k >= n) break;
        // n - k - j must be a multiple of the alignment: the first such j at or above 12, then every alignment.
        const uint64_t rest = (n - k) % alignment;
        uint64_t j = EXFAT_FAT_OFFSET_MIN + (rest + alignment - EXFAT_FAT_OFFSET_MIN % alignment) % alignment;
        for (; j <= EXFAT_FAT_OFFSET_MAX; j += alignment) {
            if (k + j >= n) break;
            const uint64_t clusters = (n - k - j) / alignment;
            const uint64_t fatSectors = CeilDiv((clusters + 2) * 4, bytesPerSector);
            if (CeilDiv(fatSectors, alignment) * alignment != k) continue;

            const uint64_t bitmapClusters = CeilDiv(CeilDiv(clusters, 8), clusterBytes);
            const uint64_t upcaseClusters = CeilDiv(EXFAT_UPCASE_BYTES, clusterBytes);
            const uint64_t at = (j - EXFAT_FAT_AREA_SKIP) * bytesPerSector;
            const uint64_t len = 8 + 4 * (bitmapClusters + upcaseClusters);
            bool fatOk = FitsIn(at, len, fatArea.size()) && fatArea[at] >= 0xF8 &&
                         (mediaByte < 0xF8 || fatArea[at] == mediaByte);
            for (uint64_t i = 1; fatOk && i < len; ++i) fatOk = fatArea[at + i] == 0xFF;

            const uint64_t aligned = byResidue[(first + j + k) % alignment];
            if (aligned > 3 && fatOk) {
                have = true;
                bestK = k;
                bestJ = j;
                bestAligned = aligned;
                break;
            }
            if (aligned > bestAligned) {
                have = true;
                bestK = k;
                bestJ = j;
                bestAligned = aligned;
            }
        }
    }
    if (!have) return ExfatSearch::NOTHING;

    const uint64_t clusters = (n - bestK - bestJ) / alignment;
    if (clusters > UINT32_MAX - 2) return ExfatSearch::NOTHING;
    ExfatGeometry g;
    g.fatOffset = uint32_t(bestJ);
    g.fatLength = uint32_t(bestK);
    g.clusterHeapOffset = uint32_t(bestJ + bestK);
    g.clusterCount = uint32_t(clusters);
    g.rootCluster =
        uint32_t(CeilDiv(CeilDiv(clusters, 8), clusterBytes) + CeilDiv(EXFAT_UPCASE_BYTES, clusterBytes) + 2);
    g.sectorsPerClusterShift = uint8_t(__builtin_ctzll(alignment));
    g.bytesPerSectorShift = IsPowerOfTwoIn(bytesPerSector, 512, 4096) ? uint8_t(__builtin_ctz(bytesPerSector)) : 0;
    *out = g;
    return ExfatSearch::FOUND;
}

std::optional<uint64_t> NtfsFirstSectorFromRecord(uint64_t sector, uint64_t recordNumber, uint64_t recordSectors,
                                                  uint64_t mftCluster, uint64_t sectorsPerCluster) {
    uint64_t intoMft = 0, mftOffset = 0, back = 0;
    if (!CheckedMul(recordNumber, recordSectors, &intoMft) || !CheckedMul(mftCluster, sectorsPerCluster, &mftOffset) ||
        !CheckedAdd(intoMft, mftOffset, &back) || back > sector)
        return std::nullopt;
    return sector - back;
}

std::vector<NtfsRebuildPlan> PlanNtfsRebuilds(std::span<const MftRecordPosition> records, uint16_t bytesPerSector,
                                              uint64_t deviceSectors, std::span<const NtfsVolumePosition> found) {
    std::vector<NtfsRebuildPlan> plans;
    if (bytesPerSector == 0) return plans;

    std::unordered_map<uint64_t, size_t> bySector;  // the first record found at each sector
    for (size_t i = 0; i < records.size(); ++i) bySector.try_emplace(records[i].sector, i);
    auto recordAt = [&](uint64_t sector) -> const MftRecordPosition* {
        auto it = bySector.find(sector);
        return it == bySector.end() ? nullptr : &records[it->second];
    };
    auto sameVolume = [](uint64_t f, uint32_t spc, uint64_t m, uint64_t f2, uint32_t spc2, uint64_t m2) {
        return f == f2 && spc == spc2 && m == m2;
    };

    for (size_t i = 0; i < records.size(); ++i) {
        const MftRecordPosition& r = records[i];
        if (r.nameClass != NAME_CLASS_MFT || r.clusterBytes == 0 || r.clusterBytes % bytesPerSector != 0) continue;
        const uint64_t spc = r.clusterBytes / bytesPerSector;
        if (spc > UINT32_MAX) continue;
        // Its MFT's records are of its size: two 512-byte sectors of 1,024 bytes, or one sector of 4,096.
        const uint64_t recordSectors = std::max<uint64_t>(1, r.recordBytes / bytesPerSector);

        // A record at the start of a found volume's $MFT or $MFTMirr is that volume's own: it describes nothing new.
        bool foundOwn = false;
        for (const NtfsVolumePosition& v : found) {
            uint64_t mft = 0, mirror = 0;
            if (v.sectorsPerCluster == 0) continue;
            const bool mftOk = CheckedMul(v.mftCluster, v.sectorsPerCluster, &mft) && CheckedAdd(mft, v.first, &mft);
            const bool mirOk =
                CheckedMul(v.mirrorCluster, v.sectorsPerCluster, &mirror) && CheckedAdd(mirror, v.first, &mirror);
            if ((mftOk && r.sector == mft) || (mirOk && r.sector == mirror)) foundOwn = true;
        }
        if (foundOwn) continue;

        // A $MFT record followed by the $MFTMirr record is either the $MFT's own first records or their mirror.
        // Only the $MFT goes on past record 3: a record numbered 4 right after them marks the primary copy.
        const MftRecordPosition* mirrorRecord = recordAt(r.sector + recordSectors);
        const MftRecordPosition* fourth = recordAt(r.sector + 4 * recordSectors);
        const bool isMirrorCopy = mirrorRecord && mirrorRecord->nameClass == NAME_CLASS_MFT_MIRR &&
                                  mirrorRecord->clusterBytes == r.clusterBytes &&
                                  mirrorRecord->recordBytes == r.recordBytes && !(fourth && fourth->recordNumber == 4);
        const uint64_t ownCluster = isMirrorCopy ? mirrorRecord->dataCluster : r.dataCluster;
        auto placed = NtfsFirstSectorFromRecord(r.sector, 0, recordSectors, ownCluster, spc);
        if (!placed || *placed >= deviceSectors) continue;

        bool duplicate = false;
        for (const NtfsVolumePosition& v : found)
            duplicate = duplicate ||
                        sameVolume(v.first, v.sectorsPerCluster, v.mftCluster, *placed, uint32_t(spc), r.dataCluster);
        for (const NtfsRebuildPlan& p : plans)
            duplicate = duplicate ||
                        sameVolume(p.first, p.sectorsPerCluster, p.mftCluster, *placed, uint32_t(spc), r.dataCluster);
        if (duplicate) continue;
        plans.push_back({i, *placed, uint32_t(spc), r.dataCluster, r.recordBytes});
    }
    return plans;
}
