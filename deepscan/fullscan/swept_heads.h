// The heads of the sectors the full-scan sweep read that may start a folder (MayStartFolderOfEitherForm),
// kept with their device positions. A found volume walked after the sweep hands them to its orphan pass
// (ScanContext::g_freeSpacePass), which then reads no free cluster the sweep went over: the disk is read once.
//
// Held in memory up to a cap: past it nothing more is kept or vouched for, and the clusters from there on are read
// from the device as they would be without the sweep. Zeros never start a folder, so a stretch the sweep read as
// zeros (an image file's hole, an unreadable sector) keeps nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct FreeClusterHeads;

class SweptHeads {
  public:
    static constexpr uint64_t DEFAULT_CAP_BYTES = 32ull << 20;

    explicit SweptHeads(uint64_t capBytes = DEFAULT_CAP_BYTES) : cap_(capBytes) {}

    // The sweep read the sectors of bps bytes from device sector first on: bytes holds them (whole sectors). Each
    // sector whose head (FolderHeadBytes) lies in bytes is judged; sectors judged before are passed over. mayOpen,
    // when not empty, holds a byte for each sector: 0 where its head was refused already (by
    // MayStartFolderOfEitherForm, or FolderMayOpenWith on its first byte), which is then not looked at again.
    void Look(uint64_t first, uint32_t bps, std::span<const uint8_t> bytes, std::span<const uint8_t> mayOpen = {});

    // For the orphan pass of a volume whose cluster 2 starts at device byte heapStart, clusterBytes a cluster, its
    // clusters 2 .. bound - 1: read[c] for each cluster whose head was judged, heads[c] the heads kept of those.
    // False when none was judged (or no memory for the map): the pass then reads every cluster itself.
    bool HandOver(uint64_t heapStart, uint64_t clusterBytes, uint64_t bound, FreeClusterHeads& out) const;

    uint64_t KeptBytes() const { return pool_.size(); }
    bool Full() const { return full_; }

  private:
    // Device bytes [begin, end): a head starting at any sector in it was judged.
    struct Stretch {
        uint64_t begin, end;
    };
    uint64_t cap_;
    uint64_t headBytes_ = 0;  // FolderHeadBytes of the swept device's sectors
    uint64_t sectorBytes_ = 0;
    bool full_ = false;
    std::vector<Stretch> judged_;  // ascending, apart
    std::vector<uint64_t> kept_;   // device byte positions of the heads kept, ascending
    std::vector<uint8_t> pool_;    // headBytes_ for each of kept_
};
