// The NTFS FILE record header and the attribute header, as the MFT holds them (after the update sequence fix-up).
// The attribute types and flags are here too; the parsers are in engine/ntfs/attributes.h, the record test and
// fix-up in engine/validators/mft_record.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

// FILE record header.
constexpr LeField<uint16_t> FILE_USA_OFFSET{0x04};       // where the update sequence array starts
constexpr LeField<uint16_t> FILE_USA_COUNT{0x06};        // 1 + number of 512-byte strides
constexpr LeField<uint64_t> FILE_LSN{0x08};              // $LogFile sequence number of the record's last change
constexpr LeField<uint16_t> FILE_FIRST_ATTRIBUTE{0x14};  // offset of the first attribute
constexpr LeField<uint16_t> FILE_SEQUENCE_NUMBER{0x10};  // advanced each time the record is freed
constexpr LeField<uint16_t> FILE_FLAGS{0x16};            // bit 0 in use, bit 1 directory
constexpr LeField<uint64_t> FILE_BASE_RECORD{0x20};      // base record reference; 0 for a base record
constexpr LeField<uint32_t> FILE_RECORD_NUMBER{0x2C};    // this record's own number (NTFS 3.1)
constexpr uint16_t FILE_FLAG_IN_USE = 0x0001;
constexpr uint16_t FILE_FLAG_DIRECTORY = 0x0002;

// Attribute types.
constexpr uint32_t ATTR_STANDARD_INFORMATION = 0x10;
constexpr uint32_t ATTR_ATTRIBUTE_LIST = 0x20;
constexpr uint32_t ATTR_FILE_NAME = 0x30;
constexpr uint32_t ATTR_DATA = 0x80;
constexpr uint32_t ATTR_END = 0xFFFFFFFF;

// Attribute header: common part.
constexpr LeField<uint32_t> ATTR_TYPE{0x00};
constexpr LeField<uint32_t> ATTR_LENGTH{0x04};  // the whole attribute
constexpr LeField<uint8_t> ATTR_NON_RESIDENT{0x08};
constexpr LeField<uint8_t> ATTR_NAME_LENGTH{0x09};  // UTF-16 units
constexpr LeField<uint16_t> ATTR_NAME_OFFSET{0x0A};
constexpr LeField<uint16_t> ATTR_FLAGS{0x0C};
constexpr size_t ATTR_COMMON_BYTES = 0x10;
// Resident part.
constexpr LeField<uint32_t> ATTR_VALUE_LENGTH{0x10};
constexpr LeField<uint16_t> ATTR_VALUE_OFFSET{0x14};
constexpr size_t ATTR_RESIDENT_BYTES = 0x18;
// Non-resident part.
constexpr LeField<uint64_t> ATTR_START_VCN{0x10};
constexpr LeField<uint64_t> ATTR_LAST_VCN{0x18};
constexpr LeField<uint16_t> ATTR_RUNS_OFFSET{0x20};       // mapping pairs, from the attribute's start
constexpr LeField<uint16_t> ATTR_COMPRESSION_UNIT{0x22};  // log2 clusters per compression unit, 0 uncompressed
constexpr LeField<uint64_t> ATTR_ALLOCATED_SIZE{0x28};
constexpr LeField<uint64_t> ATTR_REAL_SIZE{0x30};
constexpr LeField<uint64_t> ATTR_INITIALIZED_SIZE{0x38};  // bytes past it read as zeros
constexpr size_t ATTR_NON_RESIDENT_BYTES = 0x40;

// Attribute flags.
constexpr uint16_t ATTR_FLAG_COMPRESSION_MASK = 0x00FF;
constexpr uint16_t ATTR_FLAG_ENCRYPTED = 0x4000;
constexpr uint16_t ATTR_FLAG_SPARSE = 0x8000;
