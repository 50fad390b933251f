// The exFAT directory entries (32 bytes each): the file entry, the stream extension and the name entries of a file
// entry set, and the allocation bitmap and up-case table entries. Byte 0 of every entry is its type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

constexpr size_t EXFAT_ENTRY_BYTES = 32;

// Entry types (byte 0). Bit 7 is the in-use bit: a deleted entry keeps its type with the bit clear.
constexpr uint8_t EXFAT_TYPE_END = 0x00;     // the end of the directory: only ends follow it
constexpr uint8_t EXFAT_TYPE_IN_USE = 0x80;  // clear: the deleted form of the same type
constexpr uint8_t EXFAT_TYPE_CODE = 0x7F;    // the type without its in-use bit: live and deleted alike
constexpr uint8_t EXFAT_TYPE_BENIGN = 0x20;  // TypeImportance: an entry a reader may ignore
constexpr uint8_t EXFAT_TYPE_BITMAP = 0x81;  // allocation bitmap
constexpr uint8_t EXFAT_TYPE_UPCASE = 0x82;  // up-case table
constexpr uint8_t EXFAT_TYPE_LABEL = 0x83;   // volume label
constexpr uint8_t EXFAT_TYPE_FILE = 0x85;
constexpr uint8_t EXFAT_TYPE_GUID = 0xA0;  // volume GUID
constexpr uint8_t EXFAT_TYPE_STREAM = 0xC0;
constexpr uint8_t EXFAT_TYPE_NAME = 0xC1;
constexpr uint8_t EXFAT_TYPE_VENDOR_EXTENSION = 0xE0;   // benign secondaries, after a set's name entries
constexpr uint8_t EXFAT_TYPE_VENDOR_ALLOCATION = 0xE1;  // its FirstCluster and DataLength hold the vendor's data
// The deleted forms, which are also the types' codes (type & EXFAT_TYPE_CODE).
constexpr uint8_t EXFAT_TYPE_LABEL_DELETED = EXFAT_TYPE_LABEL & EXFAT_TYPE_CODE;    // 0x03: a volume without a label
constexpr uint8_t EXFAT_TYPE_FILE_DELETED = EXFAT_TYPE_FILE & EXFAT_TYPE_CODE;      // 0x05
constexpr uint8_t EXFAT_TYPE_STREAM_DELETED = EXFAT_TYPE_STREAM & EXFAT_TYPE_CODE;  // 0x40
constexpr uint8_t EXFAT_TYPE_NAME_DELETED = EXFAT_TYPE_NAME & EXFAT_TYPE_CODE;      // 0x41
constexpr uint8_t EXFAT_TYPE_VENDOR_EXTENSION_DELETED = EXFAT_TYPE_VENDOR_EXTENSION & EXFAT_TYPE_CODE;    // 0x60
constexpr uint8_t EXFAT_TYPE_VENDOR_ALLOCATION_DELETED = EXFAT_TYPE_VENDOR_ALLOCATION & EXFAT_TYPE_CODE;  // 0x61

// File entry (0x85).
constexpr LeField<uint8_t> EXFAT_FILE_SECONDARY_COUNT{0x01};
constexpr LeField<uint16_t> EXFAT_FILE_SET_CHECKSUM{0x02};
constexpr LeField<uint16_t> EXFAT_FILE_ATTRIBUTES{0x04};
constexpr uint8_t EXFAT_ATTR_DIRECTORY = 0x10;
constexpr LeField<uint32_t> EXFAT_FILE_CREATE_TIMESTAMP{0x08};
constexpr LeField<uint32_t> EXFAT_FILE_MODIFY_TIMESTAMP{0x0C};
constexpr LeField<uint32_t> EXFAT_FILE_ACCESS_TIMESTAMP{0x10};

// Stream extension entry (0xC0).
constexpr LeField<uint8_t> EXFAT_STREAM_FLAGS{0x01};  // EXFAT_FLAG_*
constexpr uint8_t EXFAT_FLAG_ALLOCATION_POSSIBLE = 0x01;
constexpr uint8_t EXFAT_FLAG_NO_FAT_CHAIN = 0x02;  // the data lies in one run of clusters: its FAT entries say nothing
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
