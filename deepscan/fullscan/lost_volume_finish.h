// The full scan's finishing steps: claims, rebuilds and volume trees over what the sweep found.
#pragma once

#include "deepscan/fullscan/found_records.h"

class ResultsStore;
struct ScanContext;

// Claims every found volume's records, rebuilds the lost volumes from what is left and adds one volume node per
// volume with claimed records, found ones first; a found FAT32 or exFAT volume that claims nothing gets its node
// too when its own FAT is there, or, its FAT zeroed, its FSInfo sector and root (FAT32) or its allocation bitmap
// (exFAT) (a live volume whose files all lie in its root). A found volume that claims nothing
// where its boot sector lies is tried where it begins if that sector is its backup, and kept there when it claims
// records there. Bounded whatever the sweep found; it polls the scan state only to read a sound exFAT volume as
// Undelete reads it (a scan stopped before lists the volume from what the sweep found).
void FinishLostVolumes(ResultsStore& tree, ScanContext& ctx, FoundRecords& found);

// Makes the sweep call FinishLostVolumes when it ends.
void InstallLostVolumeHooks();
