// libFuzzer target: the by-type scanner over any bytes, as a stream of 512-byte units fed in blocks whose size the
// first input byte picks, with a side reader that serves the rest of the input (or fails, by the second byte).
// Every found file must start inside the stream and end inside it; nothing may read past the input. Seeds:
// tests/fuzz/corpus/carving (heads of tool-made files, one after another).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "deepscan/carving.h"

namespace {

class InputSide : public CarveSideReader {
  public:
    InputSide(const std::vector<uint8_t>& data, bool fail) : data_(data), fail_(fail) {}
    size_t ReadAfter(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) override {
        if (fail_ || unit > data_.size() / 512) return 0;
        const uint64_t at = unit * 512 + offset;
        if (at > data_.size() || skip > data_.size() - at) return 0;
        const size_t from = size_t(at + skip), n = std::min(out.size(), data_.size() - from);
        std::memcpy(out.data(), data_.data() + from, n);
        return n;
    }

  private:
    const std::vector<uint8_t>& data_;
    bool fail_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t block = 512 * (1 + data[0] % 16);
    const bool fail = data[1] & 1;
    std::vector<uint8_t> stream(data + 2, data + size);
    stream.resize(stream.size() / 512 * 512);
    if (stream.empty()) return 0;
    FreeUnitStream units;
    units.endUnit = stream.size() / 512;
    units.endSector = units.endUnit;
    InputSide side(stream, fail);
    CarveOptions options;
    options.headerLength = 1024;
    options.partitionBytes = stream.size();
    options.sideBytes = 4096;
    TypeCarver carver(
        units, side, options,
        [&](const CarvedFile& f) {
            if (f.startSector >= units.endUnit || f.size == 0 || f.size > stream.size() - f.startSector * 512)
                std::abort();
            return true;
        },
        [] { return true; });
    for (size_t at = 0; at < stream.size(); at += block) {
        const size_t n = std::min(block, stream.size() - at);
        const CarveRun run{at / 512, 0, n};
        if (!carver.Feed(std::span<const uint8_t>(stream.data() + at, n), std::span<const CarveRun>(&run, 1))) return 0;
    }
    carver.Finish();
    return 0;
}
