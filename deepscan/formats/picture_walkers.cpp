#include "deepscan/formats/size_walkers.h"

uint64_t WalkJpegSegment(WalkerBytes data, TypeScanContext* ctx) {
    (void)data, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t WalkGifBlock(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}

uint64_t WalkPngChunk(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}
