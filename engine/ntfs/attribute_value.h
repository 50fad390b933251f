// Finding an attribute of a FILE record and getting its value: copied out of the record when it is resident,
// read from the volume when it is not. Values are returned in a std::vector whose size is the value's size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/ntfs/attributes.h"

struct ScanContext;

// For the partition search and the full-scan sweep, which have a record but no volume yet. type is 0x10, 0x30 or
// 0x80 (anything else gives 0); record holds a valid FILE record of the size its header claims (1,024 to 4,096 bytes)
// (checked on a fixed-up copy, record itself is not changed). $STANDARD_INFORMATION and $FILE_NAME values are always
// copied, a resident $DATA only with copy set. For a non-resident $DATA, bytesPerCluster receives allocated size / VCN
// count and firstCluster the first run's cluster, and value stays empty. Returns the value's size, 0 when nothing is
// found.
uint64_t FindResidentAttribute(uint8_t type, std::span<const uint8_t> record, bool copy, std::vector<uint8_t>* value,
                               uint64_t* bytesPerCluster, uint64_t* firstCluster);

// The attribute of type in record, read through the slot's volume. The record must hold the FILE record its
// header claims (1,024 to 4,096 bytes); the walk never passes min(recordBytes, that size). It is checked (and parsed)
// on a fixed-up copy; with applyFixup the caller's buffer is fixed up as well. $STANDARD_INFORMATION and $FILE_NAME
// (the choice of ChooseFileName, with the first value's fixed fields) are always copied into value; for $DATA (the
// first unnamed one), readData 0 gives the size only and 1 reads the whole value, resident or not. Returns the size, 0
// when nothing is found or the value cannot be read. A $DATA size is min(allocated, real size).
uint64_t FindAttribute(std::vector<uint8_t>* value, std::span<uint8_t> record, ScanContext& ctx, int slot, uint8_t type,
                       uint64_t recordBytes, bool readData, bool applyFixup);

// Resident: the value (copied when copy is set; size 0 and nothing copied when it does not lie inside the
// attribute). Non-resident: size = min(allocated, real size), bytesPerCluster = allocated / VCN count and
// firstCluster = the first run's cluster, from the first mapping pair alone. Returns the attribute's offset
// (resident), the mapping pairs' offset (non-resident), or all ones on failure.
uint64_t CopyAttributeValue(std::span<const uint8_t> record, const AttributeHeader& header, bool copy,
                            std::vector<uint8_t>* value, uint64_t* size, uint64_t* bytesPerCluster,
                            uint64_t* firstCluster);

// Resident: as CopyAttributeValue with copy = read. Non-resident: size = min(allocated, real size) and, with read
// set, the whole value read from the slot's volume (at most 512 MiB of allocated size; above that value stays
// empty). Returns the attribute's offset (resident), the mapping pairs' offset (non-resident), or all ones when
// the value cannot be read: compressed or encrypted data, runs outside the volume or short of the size, an
// unreadable sector, a failed allocation.
uint64_t ReadAttributeValue(std::span<const uint8_t> record, const AttributeHeader& header, ScanContext& ctx, int slot,
                            bool read, std::vector<uint8_t>* value, uint64_t* size);
