/*
 * Turns the unformat dialog's three chosen texts into FormatAttrOptions by exact comparison; a
 * text matching no item, such as "Same As Now" or "NOT SURE", leaves its field at 0.
 */
#include "app/core/format_options.h"

#include "engine/records.h"

FormatAttrOptions FormatAttrFromTexts(std::string_view fsText, std::string_view clusterText,
                                      std::string_view copyText) {
    FormatAttrOptions o;
    // "512 B" .. "128 KB" are 1 .. 256 sectors of 512 bytes, in list order.
    for (size_t i = 0; i + 1 < FORMAT_CLUSTER_ITEMS.size(); ++i)
        if (clusterText == FORMAT_CLUSTER_ITEMS[i]) o.sectorsPerCluster = uint16_t(1u << i);
    if (fsText == "FAT32") o.fsType = FS_FAT32;
    if (fsText == "FAT16") o.fsType = FS_FAT16;
    if (fsText == "NTFS") o.fsType = FS_NTFS;
    if (fsText == "EXFAT") o.fsType = FS_EXFAT;
    // Copy 1 is the first table of either family (MFT, FAT1) and copy 2 its mirror or second copy
    // (MFTMIRR, FAT2).
    if (copyText == "MFT for NTFS" || copyText == "FAT1 for EXFAT/FAT32") o.copy = 1;
    if (copyText == "MFTMIRR for NTFS" || copyText == "FAT2 for EXFAT/FAT32") o.copy = 2;
    return o;
}
