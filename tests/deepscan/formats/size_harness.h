// Measures a whole file in memory the way a by-type scanner sizes a candidate: one identification at a time
// through ApplySizeResult, moving on by each step, with the candidate's first bytes kept as the header copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "deepscan/size_protocol.h"

using Recogniser = std::function<uint64_t(std::span<const uint8_t>, TypeScanContext*)>;

struct HarnessOptions {
    FileCategory category = CATEGORY_OTHER;
    bool walker = true;         // a walker's row returns its size as the result too; a finder's row returns 0
    size_t window = 64 * 1024;  // the bytes a scanner has buffered from the current position on
    size_t padding = 4096;      // bytes after the file (free space), so the scanner's minimum is always there
    uint8_t paddingByte = 0x00;
    uint32_t maxSteps = 1000000;  // a runaway walk is a failure of the test, not a hang
};

struct HarnessResult {
    bool recorded = false;  // false: the candidate was dropped or recorded nothing
    uint64_t length = 0;
    uint32_t steps = 0;
    bool restarted = false;  // a walker asked for the search to restart (state 4)
    bool guessed = false;    // the length is not the file's own: a fixed guess, or a walk that lost its way
    FileTypeCode walkerCode = 0;
};

inline HarnessResult MeasureWithProtocol(const std::vector<uint8_t>& file, const Recogniser& recognise,
                                         const HarnessOptions& options = {}) {
    std::vector<uint8_t> buffer(file);
    buffer.resize(file.size() + options.padding, options.paddingByte);
    const std::vector<uint8_t> header(buffer.begin(), buffer.begin() + std::min<size_t>(buffer.size(), 4096));
    const CandidateLimits limits = SizeLimitsOfCategory(options.category, uint64_t(1) << 40, buffer.size());
    TypeScanContext ctx;
    InitTypeScanContext(ctx, header.data(), uint32_t(header.size()));
    ctx.state = SCAN_STATE_STARTED;
    HarnessResult out;
    uint64_t position = 0;
    for (; out.steps < options.maxSteps; ++out.steps) {
        if (position >= buffer.size()) return out;
        const size_t rest = buffer.size() - size_t(position);
        size_t available = std::min(rest, options.window);
        uint64_t size = 0;
        // A walker that asks for more bytes at the same position gets them, as far as the buffer holds them.
        for (;;) {
            ctx.data = buffer.data() + position;
            ctx.bytesAvailable = uint32_t(available);
            ctx.positionToken = uint32_t(position);
            ctx.currentPosition = position;
            ctx.wantBytes = 0;
            size = recognise(std::span<const uint8_t>(ctx.data, available), &ctx);
            if (ctx.wantBytes <= available || available == rest) break;
            available = size_t(std::min<uint64_t>(rest, ctx.wantBytes));
        }
        out.guessed = ctx.guessedLength || ctx.lostStructure || ctx.wantBytes > available;
        out.walkerCode = ctx.walkerCode;
        if (ctx.state == SCAN_STATE_RESTART) out.restarted = true;
        const SizeDecision d =
            ApplySizeResult(options.walker ? size : 0, size, MakeFileTypeCode("any"), ctx.sizeSoFar, limits);
        if (d.action == SizeAction::DROP) return out;
        if (d.action == SizeAction::COMPLETE) {
            out.recorded = true;
            out.length = d.size;
            return out;
        }
        ctx.sizeSoFar = d.size;
        position += d.distance;
    }
    return out;
}

// Adapters for the recognisers that take the bytes alone.
inline Recogniser Plain(uint64_t (*f)(std::span<const uint8_t>)) {
    return [f](std::span<const uint8_t> bytes, TypeScanContext*) { return f(bytes); };
}
inline Recogniser WithContext(uint64_t (*f)(std::span<const uint8_t>, TypeScanContext*)) {
    return [f](std::span<const uint8_t> bytes, TypeScanContext* ctx) { return f(bytes, ctx); };
}
inline Recogniser WithConstContext(uint64_t (*f)(std::span<const uint8_t>, const TypeScanContext*)) {
    return [f](std::span<const uint8_t> bytes, TypeScanContext* ctx) { return f(bytes, ctx); };
}
