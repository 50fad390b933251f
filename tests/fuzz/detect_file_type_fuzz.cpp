// libFuzzer target: content recognition over any bytes. The input is identified as a by-type scanner meets it,
// at a candidate's first byte with its first bytes as the header copy, and then followed through the size
// protocol for a bounded number of steps, so the walkers see later positions of the same candidate; it is also
// identified without a context (a recovery candidate's cluster), with the caller's code the first input byte
// picks. Short inputs exercise the refusals. Seeds: tests/fuzz/corpus/detect_file_type (heads of tool-made files).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "deepscan/identify.h"

namespace {

const FileTypeCode CALLER_CODES[] = {
    FILE_TYPE_UNKNOWN,        MakeFileTypeCode("jpg"), MakeFileTypeCode("jfif"), MakeFileTypeCode("m4a"),
    MakeFileTypeCode("exe"),  MakeFileTypeCode("dll"), MakeFileTypeCode("reg"),  MakeFileTypeCode("opt"),
    MakeFileTypeCode("ra"),   MakeFileTypeCode("pdb"), MakeFileTypeCode("dib"),  MakeFileTypeCode("wpd"),
    MakeFileTypeCode("docx"), MakeFileTypeCode("cab"), MakeFileTypeCode("ani"),  MakeFileTypeCode("vxd"),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const FileTypeCode caller = size ? CALLER_CODES[data[0] % std::size(CALLER_CODES)] : FILE_TYPE_UNKNOWN;

    // No context: the buffer as it is (refused when short).
    FileTypeCode code = caller;
    uint64_t found = 0;
    DetectFileType(input, &found, nullptr, &code);

    // A candidate of a scan: the header copy and the data exactly as long as the input, so a read past either is
    // seen by AddressSanitizer.
    if (size < MIN_SCAN_BYTES) return 0;
    const std::vector<uint8_t> header(data, data + std::min<size_t>(size, 4096));
    TypeScanContext ctx;
    InitTypeScanContext(ctx, header.data(), uint32_t(header.size()));
    ctx.state = SCAN_STATE_STARTED;
    const CandidateLimits limits = SizeLimitsOfCategory(CATEGORY_OTHER, uint64_t(1) << 40, size);
    code = FILE_TYPE_UNKNOWN;
    uint64_t position = 0;
    for (int steps = 0; steps < 64 && size - position >= MIN_SCAN_BYTES; ++steps) {
        ctx.data = data + position;
        ctx.bytesAvailable = uint32_t(size - position);
        ctx.currentPosition = position;
        uint64_t step = 0;
        const uint64_t result = DetectFileType(std::span<const uint8_t>(header), &step, &ctx, &code);
        if (IsTiffParseState(ctx.state)) break;  // the TIFF parse has its own target
        const SizeDecision d = ApplySizeResult(result, step, code, ctx.sizeSoFar, limits);
        if (d.action != SizeAction::STEP || d.distance == 0) break;
        ctx.sizeSoFar = d.size;
        position += d.distance;
        if (position > size) break;
    }
    ReleaseTypeScanContext(ctx);
    return 0;
}
