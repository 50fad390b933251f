// The lost-volume rebuild: after the sweep, each found volume takes the directory runs and MFT records that belong
// to it (the claims), and volumes whose boot sector is gone are rebuilt from the positions of the pieces nobody
// claimed.
//
// A list here is the indices, in list order, of the records of one FoundRecords list still unclaimed; a claim
// moves an index from it to the end of the volume's claimed list. The sweep starts each list as 0..size-1.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "deepscan/fullscan/found_records.h"

// Device sector of cluster c of v; 0 for a volume without a device.
uint64_t NtfsClusterToOffset(const LostVolume& v, uint64_t c);
uint64_t FatClusterToOffset(const LostVolume& v, uint64_t c);
uint64_t ExfatClusterToOffset(const LostVolume& v, uint64_t c);

// Gives NTFS volume v its $MFT map from a $MFT record (its found fields and bytes, fixed up): one device sector
// per sector of the $MFT's data, at most as many as the device holds. False when v has no geometry or already a
// map, the record is not at v's $MFT cluster, or its $DATA is resident or corrupt.
bool LoadMftRunList(const FoundMftRecord& record, LostVolume& v, std::span<const uint8_t> bytes);

// LoadMftRunList over a $MFT record copy the sweep kept (at most its 1,024 stored bytes).
bool LoadMftRunListFromCopy(const MftRecordCopy& copy, LostVolume& v);

// Move the runs (records) of a list that belong to v to the end of v's claimed list; 1, or 0 when v has no
// device or no geometry.
int ClaimFatEntries(LostVolume& v, const FoundRecords& found, std::vector<uint32_t>& fatList);
int ClaimExfatEntries(LostVolume& v, FoundRecords& found, std::vector<uint32_t>& exfatList);
int ClaimMftRecords(LostVolume& v, const FoundRecords& found, std::vector<uint32_t>& mftList);

// A FAT32 volume over the template's range, rebuilt from the runs of fatList (which it claims); false when no
// geometry fits.
bool RebuildLostFat32Volume(LostVolume* out, FoundRecords& found, std::vector<uint32_t>& fatList,
                            uint16_t bytesPerSector, const DriveRecord& templateDrive);

enum class ExfatRebuild { BUILT, NOTHING, READ_FAILED, STOPPED };

// An exFAT volume over the template's range: its geometry searched from the runs' alignment and the FAT read at
// the range's start. The runs it claims are copied (one run can be claimed by several templates); the list keeps
// them.
ExfatRebuild RebuildLostExfatVolume(LostVolume* out, FoundRecords& found, const std::vector<uint32_t>& exfatList,
                                    const DriveRecord& templateDrive, const std::function<bool()>& keepGoing);

// Rebuilds the NTFS volumes the unclaimed $MFT records describe, appends them to found.rebuilt and lets each claim
// its records; nothing without a found volume (its device and sector size are taken).
void RebuildLostNtfsVolumes(FoundRecords& found, std::vector<uint32_t>& mftList);
