// Little-endian field access and checked arithmetic for values read from disks and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32);
}
inline uint16_t Be16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t Be64(const uint8_t* p) {
    return (uint64_t(Be32(p)) << 32) | Be32(p + 4);
}

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// One little-endian field of an on-disk structure: its offset from the structure's start, its width that of T.
// The layouts (platform/layout/, engine/layout/) name each field once as such a constant. It converts to its
// offset, so `p + FIELD`, `FitsIn(FIELD, ...)` and `b[FIELD]` read as with a plain offset constant.
template <typename T>
struct LeField {
    size_t offset;
    static constexpr size_t WIDTH = sizeof(T);
    constexpr operator size_t() const noexcept { return offset; }
};

// The one accessor of a field: its value at base (the structure's first byte), in the field's own type.
template <typename T>
[[nodiscard]] inline T ReadLe(const uint8_t* base, LeField<T> field) {
    const uint8_t* p = base + field.offset;
    if constexpr (sizeof(T) == 1) return T(p[0]);
    if constexpr (sizeof(T) == 2) return T(Le16(p));
    if constexpr (sizeof(T) == 4) return T(Le32(p));
    if constexpr (sizeof(T) == 8) return T(Le64(p));
}
template <typename T>
inline void WriteLe(uint8_t* base, LeField<T> field, T value) {
    uint8_t* p = base + field.offset;
    if constexpr (sizeof(T) == 1) p[0] = uint8_t(value);
    if constexpr (sizeof(T) == 2) PutLe16(p, uint16_t(value));
    if constexpr (sizeof(T) == 4) PutLe32(p, uint32_t(value));
    if constexpr (sizeof(T) == 8) PutLe64(p, uint64_t(value));
}

// True when [off, off + len) lies inside a buffer of size bytes; checked by subtraction, so it cannot overflow.
[[nodiscard]] constexpr bool FitsIn(uint64_t off, uint64_t len, uint64_t size) noexcept {
    return off <= size && len <= size - off;
}

// Checked arithmetic: false on overflow, the result untouched.
[[nodiscard]] inline bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* out) noexcept {
    return !__builtin_add_overflow(a, b, out);
}
[[nodiscard]] inline bool CheckedMul(uint64_t a, uint64_t b, uint64_t* out) noexcept {
    return !__builtin_mul_overflow(a, b, out);
}
