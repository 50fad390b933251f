// Locating the MFT of an NTFS volume and listing its sectors.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/sector_runs.h"

struct ScanContext;

enum MftSearchMode : int {
    MFT_MODE_EXISTING = 1,  // an existing volume: the $MFT named by the boot sector
    MFT_MODE_UNFORMAT = 3,  // the unformat scan: the $MFT at g_dataStart, then the records of an older, larger MFT
};

// The number of FILE records the MFT holds (of the volume's record size, NtfsRecordBytes: 1,024 bytes, or 4,096 on
// a disk of 4,096-byte sectors), and in list the absolute device sector of each sector of the MFT's data, in data
// order, as runs (a record i begins at byte i x that size of that data). 0 when the MFT is not found: no valid $MFT
// record, FILE records of a size NTFS does not make, a $DATA that is empty, larger than the volume or not decodable, or
// a list that cannot be allocated. The count never exceeds what the list covers, so no record is ever read from an
// unfilled entry.
uint64_t FindMftClusters(ScanContext& ctx, int slot, int mode, SectorRuns* list);

// The mode-3 forward search over the records that follow a freshly formatted volume's $MFT, as a function of the
// chunks it reads (1 MiB each, chunk k starting k MiB past the MFT start). readChunk(k, buffer) answers false when
// the chunk cannot be read; keepGoing is polled before each chunk. mftCount is the new $MFT's record count and
// mftSpanBytes the bytes from the MFT start to the end of its last sector. The records right behind the new MFT
// are walked first, up to 16 MiB past it, whatever the volume's size; probes 16 MiB apart then look below
// chunkLimit. Records are of recordBytes (1,024, 2,048 or 4,096). Returns the stop index: the record index (counted
// as if the older MFT went on from the new one's last sector) where the older MFT is judged to end.
uint64_t SearchOlderMft(uint64_t mftCount, uint64_t mftSpanBytes, uint64_t chunkLimit,
                        const std::function<bool(uint64_t chunk, std::span<uint8_t> buffer)>& readChunk,
                        const std::function<bool()>& keepGoing, uint64_t recordBytes = 1024);
