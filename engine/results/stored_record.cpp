/*
 * Packs a FileRecord into 64 bytes and unpacks it back unchanged. The constructor picks a form for
 * each part. A name of up to 15 bytes sits inline; a longer one goes to a heap copy whose pointer
 * and length fill the name bytes. Times that fit SmallTime are narrowed; otherwise all three go
 * whole to one heap array, flagged by wideTimes_. Free, TakeFrom, Name and UnpackWithoutName tell
 * the forms apart by byte 15 of name_ and by wideTimes_, so any change to a record must keep both
 * in step with the bytes.
 */
#include "engine/results/stored_record.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr size_t INLINE_NAME = 15;
constexpr unsigned char HEAP_NAME = 0xFF;

}  // namespace

// SmallTime keeps no pad bytes and only 16 bits of year, so a time fits only when both survive the
// round trip unchanged.
bool StoredFileRecord::Fits(const PackedTime& t) {
    return t.pad[0] == 0 && t.pad[1] == 0 && t.pad[2] == 0 && t.year >= std::numeric_limits<int16_t>::min() &&
           t.year <= std::numeric_limits<int16_t>::max();
}

StoredFileRecord::StoredFileRecord(const FileRecord& r)
    : start(r.start), size(r.size), attributes(r.attributes), deviceIndex(r.deviceIndex), kind(r.kind), state(r.state) {
    const PackedTime* whole[3] = {&r.accessTime, &r.modifyTime, &r.createTime};
    if (Fits(r.accessTime) && Fits(r.modifyTime) && Fits(r.createTime)) {
        for (int i = 0; i < 3; ++i) {
            const PackedTime& t = *whole[i];
            times_[i] = SmallTime{t.second, t.minute, t.hour, t.day, t.month, 0, int16_t(t.year)};
        }
    } else {
        // One time that does not fit sends all three to the heap, so UnpackWithoutName needs a
        // single flag and no test per time.
        auto* wide = new PackedTime[3]{r.accessTime, r.modifyTime, r.createTime};
        std::memcpy(times_, &wide, sizeof wide);
        wideTimes_ = 1;
    }
    const size_t length = r.name.size();
    if (length <= INLINE_NAME) {
        std::memcpy(name_, r.name.data(), length);
        // Byte 15 holds the unused room: a 5-byte name stores 10 and Name reads back 15 - 10 = 5.
        // The value is at most 15, so it never equals HEAP_NAME.
        name_[15] = (unsigned char)(INLINE_NAME - length);
        return;
    }
    if (length > std::numeric_limits<uint32_t>::max()) {
        // name_ still holds the empty inline default here, so Free releases only the wide times
        // taken above before the throw.
        Free();
        throw std::bad_alloc();
    }
    char* heap = nullptr;
    try {
        heap = new char[length];
    } catch (...) {
        Free();
        throw;
    }
    std::memcpy(heap, r.name.data(), length);
    const uint32_t length32 = uint32_t(length);
    std::memcpy(name_, &heap, sizeof heap);
    std::memcpy(name_ + 8, &length32, sizeof length32);
    name_[15] = HEAP_NAME;
}

// Built through Unpack, so the copy gets its own heap name and times and never shares the other
// record's pointers.
StoredFileRecord::StoredFileRecord(const StoredFileRecord& other) : StoredFileRecord(other.Unpack()) {}

StoredFileRecord::StoredFileRecord(StoredFileRecord&& other) noexcept {
    TakeFrom(other);
}

StoredFileRecord& StoredFileRecord::operator=(const StoredFileRecord& other) {
    // The copy is made first and then moved in, so a bad_alloc leaves this record as it was.
    if (this != &other) *this = StoredFileRecord(other);
    return *this;
}

StoredFileRecord& StoredFileRecord::operator=(StoredFileRecord&& other) noexcept {
    if (this != &other) {
        Free();
        TakeFrom(other);
    }
    return *this;
}

StoredFileRecord::~StoredFileRecord() {
    Free();
}

void StoredFileRecord::Free() noexcept {
    if (name_[15] == HEAP_NAME) {
        char* heap;
        std::memcpy(&heap, name_, sizeof heap);
        delete[] heap;
    }
    if (wideTimes_) delete[] WideTimes();
    std::memset(name_, 0, sizeof name_);
    // Leaves an empty inline name (15 spare bytes), so a later Free or the destructor finds
    // nothing to delete.
    name_[15] = INLINE_NAME;
    wideTimes_ = 0;
}

// Takes other's bytes (and so its heap copies); other is left empty. This record holds nothing to free.
void StoredFileRecord::TakeFrom(StoredFileRecord& other) noexcept {
    start = other.start;
    size = other.size;
    attributes = other.attributes;
    deviceIndex = other.deviceIndex;
    kind = other.kind;
    state = other.state;
    std::memcpy(name_, other.name_, sizeof name_);
    std::memcpy(times_, other.times_, sizeof times_);
    wideTimes_ = other.wideTimes_;
    // other now holds no pointers, so its destructor cannot free the blocks this record took over.
    std::memset(other.name_, 0, sizeof other.name_);
    other.name_[15] = INLINE_NAME;
    other.wideTimes_ = 0;
}

const PackedTime* StoredFileRecord::WideTimes() const {
    const PackedTime* wide;
    std::memcpy(&wide, times_, sizeof wide);
    return wide;
}

std::string_view StoredFileRecord::Name() const {
    if (name_[15] != HEAP_NAME) return {reinterpret_cast<const char*>(name_), INLINE_NAME - name_[15]};
    const char* heap;
    uint32_t length;
    std::memcpy(&heap, name_, sizeof heap);
    std::memcpy(&length, name_ + 8, sizeof length);
    return {heap, length};
}

FileRecord StoredFileRecord::Unpack() const {
    FileRecord r = UnpackWithoutName();
    r.name = Name();
    return r;
}

FileRecord StoredFileRecord::UnpackWithoutName() const noexcept {
    FileRecord r;
    r.attributes = attributes;
    r.deviceIndex = deviceIndex;
    r.kind = kind;
    r.state = state;
    PackedTime* whole[3] = {&r.accessTime, &r.modifyTime, &r.createTime};
    if (wideTimes_) {
        const PackedTime* wide = WideTimes();
        for (int i = 0; i < 3; ++i) *whole[i] = wide[i];
    } else {
        for (int i = 0; i < 3; ++i) {
            const SmallTime& s = times_[i];
            PackedTime& t = *whole[i];
            t.second = s.second;
            t.minute = s.minute;
            t.hour = s.hour;
            t.day = s.day;
            t.month = s.month;
            t.year = s.year;
        }
    }
    r.start = start;
    r.size = size;
    return r;
}
