// The compound file (OLE2: .doc, .xls, .ppt, .msi): its header, its sector marks and its directory entries, read
// by the carving's extent walker, the document finders and the preview's text reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

// D0 CF 11 E0 A1 B1 1A E1: the first bytes of a compound (OLE2) file.
constexpr uint8_t COMPOUND_FILE_SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Header: 512 bytes, the first sector of a version 3 file (version 4 pads it to its 4,096-byte sector).
constexpr uint64_t CFB_HEADER_BYTES = 512;
constexpr LeField<uint16_t> CFB_MAJOR_VERSION{0x1A};      // 3 or 4
constexpr LeField<uint16_t> CFB_BYTE_ORDER{0x1C};         // FE FF
constexpr LeField<uint16_t> CFB_SECTOR_SHIFT{0x1E};       // 9 (version 3) or 12 (version 4)
constexpr LeField<uint16_t> CFB_MINI_SECTOR_SHIFT{0x20};  // CFB_MINI_SHIFT
constexpr LeField<uint32_t> CFB_FAT_SECTORS{0x2C};        // the sectors the FAT takes
constexpr LeField<uint32_t> CFB_FIRST_DIRECTORY_SECTOR{0x30};
constexpr LeField<uint32_t> CFB_MINI_CUTOFF{0x38};  // a stream shorter lies in the mini stream
constexpr LeField<uint32_t> CFB_FIRST_MINI_FAT_SECTOR{0x3C};
constexpr LeField<uint32_t> CFB_FIRST_DIFAT_SECTOR{0x44};
constexpr LeField<uint32_t> CFB_HEADER_DIFAT{0x4C};  // the first of CFB_HEADER_DIFAT_COUNT FAT sector numbers
constexpr uint32_t CFB_HEADER_DIFAT_COUNT = 109;
constexpr uint32_t CFB_MINI_SHIFT = 6;  // 64-byte mini sectors

// Sector numbers: from CFB_MAX_REGULAR_SECTOR up they are marks.
constexpr uint32_t CFB_MAX_REGULAR_SECTOR = 0xFFFFFFFA;
constexpr uint32_t CFB_END_OF_CHAIN = 0xFFFFFFFE;
constexpr uint32_t CFB_FREE_SECTOR = 0xFFFFFFFF;

// Directory entries.
constexpr uint64_t CFB_ENTRY_BYTES = 128;
constexpr size_t CFB_ENTRY_NAME = 0x00;                   // UTF-16
constexpr LeField<uint16_t> CFB_ENTRY_NAME_LENGTH{0x40};  // bytes, the terminating zero included
constexpr LeField<uint8_t> CFB_ENTRY_TYPE{0x42};          // CFB_TYPE_*
// The entry numbers of the siblings and the first child, CFB_NO_ENTRY for none.
constexpr LeField<uint32_t> CFB_ENTRY_LEFT{0x44};
constexpr LeField<uint32_t> CFB_ENTRY_RIGHT{0x48};
constexpr LeField<uint32_t> CFB_ENTRY_CHILD{0x4C};
constexpr uint32_t CFB_NO_ENTRY = 0xFFFFFFFF;
constexpr LeField<uint32_t> CFB_ENTRY_START_SECTOR{0x74};
constexpr LeField<uint64_t> CFB_ENTRY_STREAM_SIZE{
    0x78};  // a version 3 file's writer may leave garbage in the high half
constexpr uint8_t CFB_TYPE_STREAM = 2;
constexpr uint8_t CFB_TYPE_ROOT = 5;
