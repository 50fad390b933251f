// A FileRecord as the results store and the NTFS walk hold hundreds of thousands of them: 64 bytes where a
// FileRecord takes 88. The name is held inline up to 15 bytes (a heap copy when longer); each time takes 8 bytes,
// its year in 16 bits. A time that does not fit so (nonzero pad bytes, a year outside 16 bits, as an imported
// results file may hold) keeps all three times whole in a heap copy, so every record reads back exactly as it went
// in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"

class StoredFileRecord {
  public:
    StoredFileRecord() noexcept = default;
    // Throws std::bad_alloc (a long name, odd times).
    explicit StoredFileRecord(const FileRecord& record);
    StoredFileRecord(const StoredFileRecord& other);
    StoredFileRecord(StoredFileRecord&& other) noexcept;
    StoredFileRecord& operator=(const StoredFileRecord& other);
    StoredFileRecord& operator=(StoredFileRecord&& other) noexcept;
    ~StoredFileRecord();

    // The record as it went in. Throws std::bad_alloc (a long name).
    FileRecord Unpack() const;
    // The same with the name left empty: no heap block is taken.
    FileRecord UnpackWithoutName() const noexcept;
    // The name, valid until the record changes or goes.
    std::string_view Name() const;

    uint64_t start = 0;
    uint64_t size = 0;

  private:
    struct SmallTime {
        uint8_t second = 0, minute = 0, hour = 0, day = 0, month = 0, spare = 0;
        int16_t year = 0;
    };
    static bool Fits(const PackedTime& t);
    void Free() noexcept;
    void TakeFrom(StoredFileRecord& other) noexcept;
    const PackedTime* WideTimes() const;

    // Inline: the name's bytes, then in byte 15 (15 - length); a longer name: a heap pointer in bytes 0-7, its
    // length in bytes 8-11 and HEAP_NAME in byte 15.
    unsigned char name_[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15};
    // access, modify, create; with wideTimes_ set, bytes 0-7 hold a pointer to the three whole times instead.
    SmallTime times_[3];

  public:
    uint8_t attributes = 0;
    uint8_t deviceIndex = 0;
    uint8_t kind = 0;
    uint8_t state = 0;

  private:
    uint8_t wideTimes_ = 0;
};

static_assert(sizeof(StoredFileRecord) == 64);
