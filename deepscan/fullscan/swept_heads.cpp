#include "deepscan/fullscan/swept_heads.h"

#include <algorithm>
#include <new>

#include "engine/fat/dir_walker.h"
#include "platform/bytes.h"

namespace {

// The pool grows by at least this much at a time, never past the cap.
constexpr uint64_t POOL_STEP_BYTES = 64 * 1024;

}  // namespace

void SweptHeads::Look(uint64_t first, uint32_t bps, std::span<const uint8_t> bytes, std::span<const uint8_t> mayOpen) {
    if (full_ || bps == 0) return;
    if (headBytes_ == 0) {
        headBytes_ = FolderHeadBytes(bps);
        sectorBytes_ = bps;
    }
    uint64_t start = 0, end = 0;
    if (bps != sectorBytes_ || !CheckedMul(first, uint64_t(bps), &start) || !CheckedAdd(start, bytes.size(), &end))
        return;
    // The sweep goes forward: sectors it judged already are passed over.
    uint64_t i = 0;
    if (!judged_.empty() && judged_.back().end > start) i = (judged_.back().end - start + bps - 1) / bps;
    const uint64_t from = i;
    if (mayOpen.size() != bytes.size() / bps) mayOpen = {};
    for (; i * bps + headBytes_ <= bytes.size(); ++i) {
        if (!mayOpen.empty() && mayOpen[size_t(i)] == 0) continue;
        const std::span<const uint8_t> head = bytes.subspan(size_t(i * bps), size_t(headBytes_));
        if (!MayStartFolderOfEitherForm(head)) continue;
        // Full (the cap reached, or no memory for more): this head and everything after it are read from the device
        // when a walk wants them.
        if (pool_.size() + headBytes_ > cap_) {
            full_ = true;
            break;
        }
        try {
            if (pool_.size() + headBytes_ > pool_.capacity())
                pool_.reserve(size_t(std::min(cap_, pool_.capacity() + std::max(POOL_STEP_BYTES, pool_.capacity()))));
            kept_.push_back(start + i * bps);
        } catch (const std::bad_alloc&) {
            full_ = true;
            break;
        }
        pool_.insert(pool_.end(), head.begin(), head.end());
    }
    if (i == from) return;
    const Stretch s{start + from * bps, start + i * bps};
    if (!judged_.empty() && judged_.back().end == s.begin) {
        judged_.back().end = s.end;
        return;
    }
    try {
        judged_.push_back(s);
    } catch (const std::bad_alloc&) {
        // Not vouched for: those clusters are read again. The heads after it would sit beside a gap; none are kept.
        full_ = true;
    }
}

bool SweptHeads::HandOver(uint64_t heapStart, uint64_t clusterBytes, uint64_t bound, FreeClusterHeads& out) const {
    out.read.clear();
    out.heads.clear();
    if (clusterBytes == 0 || bound <= 2 || headBytes_ == 0) return false;
    // Cluster c's head is at heapStart + (c - 2) * clusterBytes: the clusters [lo, hi) less 2 have theirs in s.
    const auto clustersIn = [&](const Stretch& s, uint64_t* lo, uint64_t* hi) {
        if (s.end <= heapStart) return false;
        *lo = s.begin <= heapStart ? 0 : (s.begin - heapStart + clusterBytes - 1) / clusterBytes;
        *hi = std::min(bound - 2, (s.end - heapStart - 1) / clusterBytes + 1);
        return *lo < *hi;
    };
    try {
        // The map reaches the last cluster judged, not the volume's end.
        for (auto s = judged_.rbegin(); s != judged_.rend() && out.read.empty(); ++s) {
            uint64_t lo, hi;
            if (clustersIn(*s, &lo, &hi)) out.read.assign(size_t(hi + 2), false);
        }
        if (out.read.empty()) return false;
        for (const Stretch& s : judged_) {
            uint64_t lo, hi;
            if (clustersIn(s, &lo, &hi))
                std::fill(out.read.begin() + ptrdiff_t(lo + 2), out.read.begin() + ptrdiff_t(hi + 2), true);
        }
        const auto firstKept = std::lower_bound(kept_.begin(), kept_.end(), heapStart);
        for (auto at = firstKept; at != kept_.end(); ++at) {
            if ((*at - heapStart) % clusterBytes != 0) continue;
            const uint64_t c = (*at - heapStart) / clusterBytes + 2;
            if (c >= bound) break;
            const size_t k = size_t(at - kept_.begin());
            out.heads[c].assign(pool_.begin() + ptrdiff_t(k * headBytes_),
                                pool_.begin() + ptrdiff_t((k + 1) * headBytes_));
        }
    } catch (const std::bad_alloc&) {
        out.read.clear();
        out.heads.clear();
        return false;
    }
    return true;
}
