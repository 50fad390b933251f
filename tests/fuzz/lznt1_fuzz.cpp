// libFuzzer target: an LZNT1 stream through the decoder. The first two bytes of the input choose how many bytes
// the stream must give (up to one 64 KiB compression unit); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t want = (size_t(data[0]) | size_t(data[1]) << 8) + 1;
    // Exactly the room asked for, so ASan catches a write one byte past it.
    std::vector<uint8_t> out(want);
    size_t produced = 0;
    const Lznt1Result r = DecompressLznt1(std::span<const uint8_t>(data + 2, size - 2), out, &produced);
    if (produced > want || (r == Lznt1Result::OK && produced != want)) std::abort();
    return 0;
}
