// Shared by the size finder and walker fuzz targets: every walker of a group is run over the input the way a
// scanner runs it (tests/deepscan/formats/size_harness.h), in a buffer window the input picks, and every finder
// of the group is called on the input and on cuts of it. Traps on a finder answering a step, on a walk that
// does not end, and on a recorded length past the bytes scanned; ASan and UBSan catch the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "tests/deepscan/formats/size_harness.h"

using FinderFn = uint64_t (*)(std::span<const uint8_t>);
using ContextFinderFn = uint64_t (*)(std::span<const uint8_t>, const TypeScanContext*);

inline void CheckFinderAnswer(uint64_t answer) {
    if (answer != SIZE_REJECT && (answer & SIZE_STEP_FLAG) != 0) __builtin_trap();
}

inline void FuzzSizeGroup(const uint8_t* data, size_t size, std::initializer_list<Recogniser> walkers,
                          std::initializer_list<FinderFn> finders,
                          std::initializer_list<ContextFinderFn> contextFinders, FileCategory category) {
    if (size < 2) return;
    static constexpr size_t WINDOWS[] = {1024, 1500, 4096, 65536};
    static constexpr size_t CUTS[] = {0, 1, 3, 17, 100, 1023};
    const uint8_t selector = data[size - 1];
    const std::vector<uint8_t> file(data, data + size - 1);

    HarnessOptions options;
    options.category = category;
    options.window = WINDOWS[selector % std::size(WINDOWS)];
    options.paddingByte = (selector & 0x80) ? 0xFF : 0x00;
    options.maxSteps = uint32_t(file.size() + options.padding + 1);
    for (const Recogniser& walk : walkers) {
        const HarnessResult r = MeasureWithProtocol(file, walk, options);
        if (r.steps >= options.maxSteps) __builtin_trap();  // every step moves forward, so this cannot happen
        if (r.recorded && r.length > file.size() + options.padding) __builtin_trap();
    }

    TypeScanContext ctx;
    InitTypeScanContext(ctx);
    for (size_t cut : CUTS) {
        const std::span<const uint8_t> bytes(file.data(), std::min(file.size(), cut == 0 ? file.size() : cut));
        for (FinderFn f : finders) CheckFinderAnswer(f(bytes));
        for (ContextFinderFn f : contextFinders) {
            CheckFinderAnswer(f(bytes, &ctx));
            CheckFinderAnswer(f(bytes, nullptr));
        }
    }
}
