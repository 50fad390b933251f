/*
 * Sends exFAT file recovery and reads into memory to the shared FAT-family routines, with true as
 * their exFAT switch. The Entry forms first check the record with FatFamilyEntryGuardPasses and
 * check the destination.
 */
#include "engine/exfat/exfat_file.h"

WriteOutcome RecoverExfatFile(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                              const FileDataHooks& hooks) {
    return RecoverFatFamilyFile(ctx, target, folder, record, hooks, true);
}
WriteOutcome RecoverExfatEntry(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                               const FileDataHooks& hooks) {
    if (!FatFamilyEntryGuardPasses(ctx, record) || !target.IsOpen()) return WriteOutcome::FAILED;
    return RecoverExfatFile(ctx, target, folder, record, hooks);
}
uint64_t ReadExfatFile(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                       const FileDataHooks& hooks) {
    return ReadFatFamilyFile(ctx, out, mode, record, hooks, true);
}
uint64_t ReadExfatEntry(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                        const FileDataHooks& hooks) {
    // All ones is the read failure value. It is returned before any read when the guard fails or
    // there is nowhere to write.
    if (!FatFamilyEntryGuardPasses(ctx, record) || !out) return ~uint64_t(0);
    return ReadExfatFile(ctx, out, mode, record, hooks);
}
