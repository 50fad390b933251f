// libFuzzer target: the TIFF extent walk over any bytes, as a whole file and again with every piece cut the way
// a scanner's side buffer may cut it (the input's last byte picks the cut), so truncated IFDs, arrays and maker
// texts are reached as well as whole ones. Plain TIFF files are valid inputs: the seed corpus is
// tests/fixtures/tiff.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "deepscan/formats/tiff.h"

namespace {

// The bounds the parser promises, whatever the input.
void CheckBounds(const TiffMeasurement& m) {
    if (m.ifdsParsed > TIFF_MAX_IFDS) __builtin_trap();
    if (m.steps > TIFF_MAX_NODES) __builtin_trap();
    if (m.length != SIZE_REJECT && (m.length < 8 || m.length > TIFF_MAX_END)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr size_t PIECE_LIMITS[] = {8192, 512, 64, 30, 13, 6, 1};
    const std::span<const uint8_t> file(data, size);
    CheckBounds(MeasureTiff(file));
    CheckBounds(MeasureTiff(file, PIECE_LIMITS[data[size - 1] % std::size(PIECE_LIMITS)]));
    return 0;
}
