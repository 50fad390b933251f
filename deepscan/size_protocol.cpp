#include "deepscan/size_protocol.h"

#include "platform/bytes.h"

void InitTypeScanContext(TypeScanContext& ctx, const uint8_t* header, uint32_t headerLength) {
    ctx = TypeScanContext{};
    ctx.header = header;
    ctx.headerLength = header ? headerLength : 0;
}

void ReleaseTypeScanContext(TypeScanContext& ctx) {
    ctx.tiff.reset();
    ctx.inflate.reset();
}

CandidateLimits SizeLimitsOfCategory(FileCategory category, uint64_t partitionBytes, uint64_t rangeBytes) {
    constexpr uint64_t GIB = uint64_t(1) << 30;
    CandidateLimits limits;
    limits.rangeBytes = rangeBytes;
    limits.cap = partitionBytes;
    switch (category) {
        case CATEGORY_PICTURE:
            limits.minimum = 32;
            limits.cap = GIB;
            break;
        case CATEGORY_CAMERA_RAW:
            limits.minimum = 128;
            limits.cap = GIB;
            break;
        case CATEGORY_ARCHIVE:
            limits.minimum = 256;
            break;
        case CATEGORY_OFFICE_XML:
        case CATEGORY_OFFICE_OLE:
        case CATEGORY_VIDEO:
        case CATEGORY_MAIL:
            limits.minimum = 1024;
            break;
        default:
            limits.minimum = 1;
            break;
    }
    return limits;
}

SizeDecision FinishCandidateSize(uint64_t size, const CandidateLimits& limits) {
    if (size == 0 || size == SIZE_REJECT || size < limits.minimum || size >= limits.cap || size > limits.rangeBytes)
        return {};
    return {SizeAction::COMPLETE, size, 0};
}

SizeDecision ApplySizeResult(uint64_t result, uint64_t size, FileTypeCode code, uint64_t sizeSoFar,
                             const CandidateLimits& limits) {
    if (result == SIZE_REJECT || size == SIZE_REJECT || code == FILE_TYPE_UNKNOWN) return {};
    // A step of distance 0: the file ends where the walk stands.
    if (size == SIZE_STEP_FLAG) return FinishCandidateSize(sizeSoFar, limits);
    if (result == 0 && size == 0) return FinishCandidateSize(sizeSoFar, limits);

    uint64_t total = 0;
    if (!CheckedAdd(sizeSoFar, size & SIZE_VALUE_MASK, &total)) return {};
    // Only a row that returns its size as its result walks on; for the others a flagged size is a plain length.
    if (result != 0 && IsSizeStep(size)) {
        // The next structure must still lie inside the candidate's bounds, or the walk is following garbage.
        if (total >= limits.cap || total > limits.rangeBytes) return {};
        return {SizeAction::STEP, total, size & SIZE_VALUE_MASK};
    }
    return FinishCandidateSize(total, limits);
}
