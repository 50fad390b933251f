// The cluster size one thread reads an unformat's rebuilt NTFS volume with, file by file.
#pragma once

#include <cstdint>

struct ScanContext;

// One file's reads of an unformat's rebuilt volume. The records of two volumes may lie side by side there (an old
// volume of 4 KiB clusters formatted again with 16 KiB ones): a file's own records settle the cluster size it is
// read with. While a scope is open on a thread, what SettleUnformatClusterSize settles for ctx is the scope's and
// holds for that thread's reads of ctx's rebuilt volume only; ctx's g_sectorsPerCluster, the one the scan settled
// on, stays as it is. So a file copied in a scope of its own is read with the cluster size the scan and its own
// records give, whatever was copied before it, and files copied by several threads at once do not change the
// cluster size under one another's reads. Scopes nest; one is closed on the thread that opened it.
class NtfsFileClusterScope {
  public:
    // From sectorsPerCluster on (UnformatNtfsSectorsPerCluster gives a file's), or from ctx's.
    NtfsFileClusterScope(const ScanContext& ctx, uint64_t sectorsPerCluster);
    explicit NtfsFileClusterScope(const ScanContext& ctx) : NtfsFileClusterScope(ctx, 0) {}
    ~NtfsFileClusterScope();
    NtfsFileClusterScope(const NtfsFileClusterScope&) = delete;
    NtfsFileClusterScope& operator=(const NtfsFileClusterScope&) = delete;

  private:
    const ScanContext* outerCtx_;  // the scope this one hides, restored when it closes
    uint64_t outerSectorsPerCluster_;
};

// The rebuilt volume's sectors per cluster for this thread's reads of ctx: the open scope's, else
// ctx.g_sectorsPerCluster.
uint64_t RebuiltNtfsSectorsPerCluster(const ScanContext& ctx);

// Where SettleUnformatClusterSize stores what it settles for ctx: the open scope's value, else
// ctx.g_sectorsPerCluster.
uint64_t& RebuiltNtfsSectorsPerClusterToSet(ScanContext& ctx);
