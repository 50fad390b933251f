// The exFAT directory entries (32 bytes each): the file entry, the stream extension and the name entries of a file
// entry set, and the allocation bitmap and up-case table entries. Byte 0 of every entry is its type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

constexpr size_t EXFAT_ENTRY_BYTES = 32;

// File entry (0x85).
constexpr LeField<uint8_t> EXFAT_FILE_SECONDARY_COUNT{0x01};
constexpr LeField<uint16_t> EXFAT_FILE_SET_CHECKSUM{0x02};
constexpr LeField<uint16_t> EXFAT_FILE_ATTRIBUTES{0x04};
constexpr LeField<uint32_t> EXFAT_FILE_CREATE_TIMESTAMP{0x08};
constexpr LeField<uint32_t> EXFAT_FILE_MODIFY_TIMESTAMP{0x0C};
constexpr LeField<uint32_t> EXFAT_FILE_ACCESS_TIMESTAMP{0x10};

// Stream extension entry (0xC0).
constexpr LeField<uint8_t> EXFAT_STREAM_FLAGS{0x01};  // bit 0 allocation possible, bit 1 no FAT chain
constexpr LeField<uint8_t> EXFAT_STREAM_NAME_LENGTH{0x03};
constexpr LeField<uint64_t> EXFAT_STREAM_VALID_DATA_LENGTH{0x08};
constexpr LeField<uint32_t> EXFAT_STREAM_FIRST_CLUSTER{0x14};
constexpr LeField<uint64_t> EXFAT_STREAM_DATA_LENGTH{0x18};

// File name entry (0xC1): 15 UTF-16 units.
constexpr size_t EXFAT_NAME_UNITS_AT = 0x02;

// Allocation bitmap (0x81) and up-case table (0x82) entries.
constexpr LeField<uint8_t> EXFAT_BITMAP_FLAGS{0x01};  // bit 0: the second bitmap of a TexFAT volume
constexpr LeField<uint32_t> EXFAT_UPCASE_CHECKSUM{0x04};
constexpr LeField<uint32_t> EXFAT_ENTRY_FIRST_CLUSTER{0x14};
constexpr LeField<uint64_t> EXFAT_ENTRY_DATA_LENGTH{0x18};
