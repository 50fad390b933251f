#include "engine/unformat/unformat.h"
#include "engine/volume/slot_view.h"

uint64_t RebuildGeometry(ScanContext& ctx, const FormatAttrOptions* options, int slot) {
    const uint8_t fs = ctx.g_unformatFs;
    if (fs == FS_NTFS) return RebuildNtfsGeometry(ctx, slot, options);
    if (IsFat32Type(fs)) {
        ctx.g_unformatFs = FS_FAT32;
        return RebuildFat32Geometry(ctx, slot);
    }
    if (fs == FS_EXFAT) return RebuildExfatGeometry(ctx, slot, options);
    return UNFORMAT_FAILED;  // FAT16 and anything else
}
