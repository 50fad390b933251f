// Bytes that hold no file and no file-system structure: xorshift64 from a seed, for tests that carve or sweep
// noise.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> data(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(data.data() + i, &x, n - i < 8 ? n - i : 8);
    }
    return data;
}
