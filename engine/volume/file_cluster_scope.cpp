/*
 * Keeps a per-thread cluster size for reads of a rebuilt NTFS volume: each scope saves the
 * thread's current value, installs its own, and restores the saved one when it closes. Both
 * lookups use the scope's value only when it was opened for that same ctx, and otherwise use
 * ctx.g_sectorsPerCluster.
 */
#include "engine/volume/file_cluster_scope.h"

#include "engine/scan_context.h"

namespace {

// The cluster size of the file this thread reads: the context it is for, none outside a scope.
struct FileClusterSize {
    const ScanContext* ctx = nullptr;
    uint64_t sectorsPerCluster = 0;
};
thread_local FileClusterSize t_fileCluster;

}  // namespace

NtfsFileClusterScope::NtfsFileClusterScope(const ScanContext& ctx, uint64_t sectorsPerCluster)
    : outerCtx_(t_fileCluster.ctx), outerSectorsPerCluster_(t_fileCluster.sectorsPerCluster) {
    // A sectorsPerCluster of 0 falls back to ctx's scan-wide value.
    t_fileCluster = {&ctx, sectorsPerCluster != 0 ? sectorsPerCluster : ctx.g_sectorsPerCluster};
}

NtfsFileClusterScope::~NtfsFileClusterScope() {
    t_fileCluster = {outerCtx_, outerSectorsPerCluster_};
}

uint64_t RebuiltNtfsSectorsPerCluster(const ScanContext& ctx) {
    return t_fileCluster.ctx == &ctx ? t_fileCluster.sectorsPerCluster : ctx.g_sectorsPerCluster;
}

uint64_t& RebuiltNtfsSectorsPerClusterToSet(ScanContext& ctx) {
    // Writes go to the open scope's value for ctx, so ctx's own field stays unchanged while that
    // scope is open.
    return t_fileCluster.ctx == &ctx ? t_fileCluster.sectorsPerCluster : ctx.g_sectorsPerCluster;
}
