// The FAT directory entry (32 bytes): the short entry and the long-name entry that goes before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

constexpr size_t FAT_DIR_ENTRY_BYTES = 32;

// Short entry.
constexpr size_t DIR_NAME = 0x00;       // 8 name bytes, then 3 extension bytes; 0xE5 first: deleted, 0x00: the end
constexpr size_t DIR_EXTENSION = 0x08;  // 3 bytes
constexpr LeField<uint8_t> DIR_ATTRIBUTES{0x0B};
constexpr LeField<uint8_t> DIR_CASE_FLAGS{0x0C};  // Windows NT's case bits of the short name
constexpr LeField<uint16_t> DIR_CREATE_TIME{0x0E};
constexpr LeField<uint16_t> DIR_CREATE_DATE{0x10};
constexpr LeField<uint16_t> DIR_ACCESS_DATE{0x12};
constexpr LeField<uint16_t> DIR_CLUSTER_HIGH{0x14};  // FAT32: the first cluster's upper 16 bits
constexpr LeField<uint16_t> DIR_WRITE_TIME{0x16};
constexpr LeField<uint16_t> DIR_WRITE_DATE{0x18};
constexpr LeField<uint16_t> DIR_CLUSTER_LOW{0x1A};
constexpr LeField<uint32_t> DIR_FILE_SIZE{0x1C};

// Long-name entry: 13 UTF-16 units in three pieces (at 0x01, 0x0E and 0x1C), the attributes 0x0F at 0x0B.
constexpr LeField<uint8_t> LFN_SEQUENCE{0x00};  // 1-based, 0x40 on the last (first stored) entry
constexpr LeField<uint8_t> LFN_TYPE{0x0C};      // 0
constexpr LeField<uint8_t> LFN_CHECKSUM{0x0D};  // of the short name
constexpr LeField<uint16_t> LFN_CLUSTER{0x1A};  // 0

constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;
constexpr uint8_t FAT_DELETED_MARK = 0xE5;
