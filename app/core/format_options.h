// The unformat options dialog's lists and how its three chosen texts become FormatAttrOptions.
#pragma once

#include <array>
#include <string_view>

#include "engine/scan_options.h"

// The items of the three lists, as the dialog adds them (the lists sort them).
// "FAT16" stands for FAT12 too: the old volume's cluster count tells the two apart.
constexpr std::array<std::string_view, 5> FORMAT_FS_ITEMS = {"FAT32", "FAT16", "EXFAT", "NTFS", "Same As Now"};
constexpr std::array<std::string_view, 10> FORMAT_CLUSTER_ITEMS = {"512 B", "1 KB",  "2 KB",  "4 KB",   "8 KB",
                                                                   "16 KB", "32 KB", "64 KB", "128 KB", "NOT SURE"};
constexpr std::array<std::string_view, 5> FORMAT_COPY_ITEMS = {
    "MFT for NTFS", "MFTMIRR for NTFS", "FAT1 for EXFAT/FAT32", "FAT2 for EXFAT/FAT32", "NOT SURE"};
// The items selected when the dialog opens.
constexpr std::string_view FORMAT_FS_DEFAULT = "Same As Now";
constexpr std::string_view FORMAT_CLUSTER_DEFAULT = "8 KB";
constexpr std::string_view FORMAT_COPY_DEFAULT = "NOT SURE";

// Exact comparison with the item texts; a text that matches nothing means "not sure" / "Same As Now" (0).
FormatAttrOptions FormatAttrFromTexts(std::string_view fsText, std::string_view clusterText, std::string_view copyText);
