/*
 * Thin FAT32 entry points that hand each call to the shared FAT-family recovery and read routines
 * with false as their last argument. The Entry forms first require FatFamilyEntryGuardPasses, an
 * open target or a non-null out, and a file record. If any check fails they return FAILED or all
 * ones without touching data.
 */
#include "engine/fat/fat32_file.h"

WriteOutcome RecoverFat32File(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                              const FileDataHooks& hooks) {
    return RecoverFatFamilyFile(ctx, target, folder, record, hooks, false);
}
WriteOutcome RecoverFat32Entry(ScanContext& ctx, OutputFile& target, const OutputDir& folder, const FileRecord& record,
                               const FileDataHooks& hooks) {
    if (!FatFamilyEntryGuardPasses(ctx, record) || !target.IsOpen() || record.kind != KIND_FILE)
        return WriteOutcome::FAILED;
    return RecoverFat32File(ctx, target, folder, record, hooks);
}
uint64_t ReadFat32File(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                       const FileDataHooks& hooks) {
    return ReadFatFamilyFile(ctx, out, mode, record, hooks, false);
}
uint64_t ReadFat32Entry(const ScanContext& ctx, void* out, int mode, const FileRecord& record,
                        const FileDataHooks& hooks) {
    // All ones is the same failure value ReadFat32File reports, so callers test one value for both
    // refusals.
    if (!FatFamilyEntryGuardPasses(ctx, record) || !out || record.kind != KIND_FILE) return ~uint64_t(0);
    return ReadFat32File(ctx, out, mode, record, hooks);
}
