// Field access on the bytes a finder or walker is given: every read is bounds-checked against the span first.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "deepscan/size_protocol.h"
#include "platform/bytes.h"

namespace span_fields {

using Bytes = std::span<const uint8_t>;

inline bool Has(Bytes b, uint64_t off, uint64_t len) {
    return FitsIn(off, len, b.size());
}
// The ASCII text stands at off.
inline bool Text(Bytes b, uint64_t off, std::string_view text) {
    return Has(b, off, text.size()) && std::memcmp(b.data() + off, text.data(), text.size()) == 0;
}
// The bytes stand at off.
inline bool Pattern(Bytes b, uint64_t off, std::initializer_list<uint8_t> bytes) {
    if (!Has(b, off, bytes.size())) return false;
    return std::memcmp(b.data() + off, bytes.begin(), bytes.size()) == 0;
}
// Reads below assume the caller checked Has() for the field (or a span that holds it).
inline uint8_t U8(Bytes b, uint64_t off) {
    return b[off];
}
inline uint16_t U16(Bytes b, uint64_t off) {
    return Le16(b.data() + off);
}
inline uint32_t U32(Bytes b, uint64_t off) {
    return Le32(b.data() + off);
}
inline uint64_t U64(Bytes b, uint64_t off) {
    return Le64(b.data() + off);
}
inline uint16_t Be16At(Bytes b, uint64_t off) {
    return Be16(b.data() + off);
}
inline uint32_t Be32At(Bytes b, uint64_t off) {
    return Be32(b.data() + off);
}
inline uint64_t Be64At(Bytes b, uint64_t off) {
    return Be64(b.data() + off);
}

// A length for the size protocol: a sum that overflowed or reached bit 63 (the step flag) is a rejection.
inline uint64_t LengthOrReject(bool ok, uint64_t length) {
    return ok && (length & SIZE_STEP_FLAG) == 0 ? length : SIZE_REJECT;
}
inline uint64_t SumLength(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    const bool ok = CheckedAdd(a, b, &sum);  // before sum is read: arguments are evaluated in no set order
    return LengthOrReject(ok, sum);
}

}  // namespace span_fields
