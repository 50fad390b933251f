// Unformat of a FAT12/16 volume formatted again with the same layout ("Same As Now"): the old volume's FATs,
// fixed root folder and clusters lie where the new boot sector puts them. The new format emptied the FATs and
// the root folder; the old folders are found in the clusters by the orphan pass, their files read as deleted.
#include <memory>
#include <new>

#include "engine/fat/fat_layout.h"
#include "engine/unformat/unformat.h"
#include "engine/volume/slot_view.h"

uint64_t RebuildFat16Geometry(ScanContext& ctx, int slot, UnformatFailure* why) {
    const auto fail = [&](UnformatFailure w) {
        if (why) *why = w;
        return UNFORMAT_FAILED;
    };
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.Complete() || v.device->BytesPerSector() == 0) return fail(UnformatFailure::NO_VOLUME);
    FatLayout fat;
    // Only the layout the volume has now can be taken: without a FAT12/16 boot sector there is nothing to take.
    if (ParseFatLayout(std::span<const uint8_t>(v.boot, 512), &fat) != FatLayoutResult::OK ||
        fat.bytesPerSector != v.device->BytesPerSector())
        return fail(UnformatFailure::FS_NOT_REBUILT);
    auto table = std::shared_ptr<AllocTable>(new (std::nothrow) AllocTable);
    if (!table) return fail(UnformatFailure::NO_MEMORY);
    try {
        table->fat.assign(fat.clusterCount + 2, 0);  // at most 65,526 entries
    } catch (const std::bad_alloc&) {
        return fail(UnformatFailure::NO_MEMORY);
    }
    table->fatUnknown = true;  // the old FAT is gone: 0 is "not known", not "free"
    PartitionEntry entry = *v.partition;
    entry.fsType = FS_FAT16;
    std::array<uint8_t, 512> boot;
    std::copy(v.boot, v.boot + 512, boot.begin());
    PublishRebuiltFatVolume(ctx, entry, boot, *v.device, std::move(table));
    ctx.g_sectorsPerCluster = fat.sectorsPerCluster;
    ctx.g_unitCount = fat.clusterCount + 2;
    ctx.g_unitsLeft = fat.clusterCount + 2;
    ctx.g_dataStart = entry.firstSector + fat.dataStart;
    if (why) *why = UnformatFailure::NONE;
    return 0;
}
