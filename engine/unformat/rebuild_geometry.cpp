/*
 * Dispatches an unformat to the rebuilder for the old volume's file system, gives each failure
 * cause its words for the user, and installs a rebuilt FAT volume in FOUND_SLOT as the scan's
 * current volume. The dispatcher passes the scan options only to the NTFS and exFAT rebuilders.
 */
#include "engine/unformat/unformat.h"
#include "engine/volume/slot_view.h"

uint64_t RebuildGeometry(ScanContext& ctx, const FormatAttrOptions* options, int slot, UnformatFailure* why) {
    const uint8_t fs = ctx.g_unformatFs;
    if (fs == FS_NTFS) return RebuildNtfsGeometry(ctx, slot, options, why);
    if (IsFat32Type(fs)) {
        // Every FAT32 type byte collapses to FS_FAT32 before the rebuild, so code after it tests a
        // single value.
        ctx.g_unformatFs = FS_FAT32;
        return RebuildFat32Geometry(ctx, slot, why);
    }
    if (fs == FS_EXFAT) return RebuildExfatGeometry(ctx, slot, options, why);
    if (IsFat16Type(fs)) {
        // The same for FAT12/16 types: they become FS_FAT16, whatever variant the volume carried.
        ctx.g_unformatFs = FS_FAT16;
        return RebuildFat16Geometry(ctx, slot, why);
    }
    // The cause is reported through why only when the caller passed one; the all-ones return alone
    // signals the failure.
    if (why) *why = UnformatFailure::FS_NOT_REBUILT;  // anything else
    return UNFORMAT_FAILED;
}

const char* UnformatFailureText(UnformatFailure why) {
    switch (why) {
        case UnformatFailure::NONE:
            return "no failure";
        case UnformatFailure::STOPPED:
            return "the scan was stopped";
        case UnformatFailure::NO_VOLUME:
            return "the volume cannot be read";
        case UnformatFailure::FS_NOT_REBUILT:
            return "this file system cannot be rebuilt";
        case UnformatFailure::NEW_FS_UNKNOWN:
            return "the file system on the volume now is not NTFS, FAT32 or exFAT";
        case UnformatFailure::READ_FAILED:
            return "a sector could not be read";
        case UnformatFailure::NO_MEMORY:
            return "not enough memory";
        case UnformatFailure::NTFS_NO_RECORDS:
            return "no MFT record of the old volume was found";
        case UnformatFailure::NTFS_NO_CLUSTER_SIZE:
            return "the MFT records found do not tell the cluster size; choose it in the unformat options";
        case UnformatFailure::NTFS_MFT_OVERWRITTEN:
            return "the old MFT was overwritten by the new format";
        case UnformatFailure::NTFS_MFT_OUTSIDE:
            return "the old MFT found lies outside the volume";
        case UnformatFailure::NTFS_NO_BACKUP_BOOT:
            return "the old MFT's first record is gone and no old backup boot sector was found";
        case UnformatFailure::FAT32_NO_FOLDERS:
            return "fewer than three folders of the old volume were found";
        case UnformatFailure::FAT32_NO_LAYOUT:
            return "the folders found give no FAT32 layout that fits the volume";
        case UnformatFailure::EXFAT_NO_FOLDERS:
            return "no folder of the old volume was found";
        case UnformatFailure::EXFAT_NO_CLUSTER_SIZE:
            return "the folders found do not tell the cluster size; choose it in the unformat options";
        case UnformatFailure::EXFAT_NO_LAYOUT:
            return "the layout found does not fit the volume";
        case UnformatFailure::ROOT_UNREADABLE:
            return "the old root folder cannot be read";
    }
    // Every enumerator returns inside the switch; this line is reached only by a byte cast into
    // the enum that names no cause.
    return "unknown cause";
}

void PublishRebuiltFatVolume(ScanContext& ctx, PartitionEntry entry, std::array<uint8_t, 512> boot, DeviceRecord device,
                             std::shared_ptr<AllocTable> table) {
    // The three slot fields are replaced together, so FOUND_SLOT's partition, boot sector and
    // device describe one volume.
    ctx.g_partitions[FOUND_SLOT] = entry;
    ctx.g_bootSectors[FOUND_SLOT] = boot;
    ctx.g_devices[FOUND_SLOT] = device;
    ctx.g_deviceIndex = FOUND_SLOT + 1;
    // Moved in, so the caller's table pointer ends empty and the context holds the reference.
    ctx.g_allocTable = std::move(table);
}
