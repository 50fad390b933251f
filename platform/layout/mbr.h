// The master boot record and the extended boot records of its chain: four 16-byte entries at 0x1BE and the 55 AA
// signature. The platform reads them to list an image's partitions; the engine to tell a disk's first sector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

constexpr size_t MBR_ENTRIES = 0x1BE;
constexpr size_t MBR_ENTRY_SIZE = 16;
constexpr size_t MBR_ENTRY_COUNT_MAX = 4;

// One entry, from its first byte.
constexpr LeField<uint8_t> MBR_ENTRY_STATUS{0x00};  // 0x80 active, 0x00 not; anything else: no table
constexpr size_t MBR_ENTRY_CHS_FIRST = 0x01;        // 3 bytes
constexpr LeField<uint8_t> MBR_ENTRY_TYPE{0x04};
constexpr size_t MBR_ENTRY_CHS_LAST = 0x05;  // 3 bytes
constexpr LeField<uint32_t> MBR_ENTRY_FIRST_SECTOR{0x08};
constexpr LeField<uint32_t> MBR_ENTRY_SECTOR_COUNT{0x0C};
constexpr size_t MBR_ENTRY_HEAD_BYTES = 8;  // status, CHS start, type and CHS end: kept as they are

// The 55 AA signature at 0x1FE that every MBR, EBR and boot sector carries (read as u16: 0xAA55).
constexpr LeField<uint16_t> BOOT_SIGNATURE{0x1FE};
constexpr uint16_t BOOT_SIGNATURE_VALUE = 0xAA55;
