#include "deepscan/formats/size_walkers.h"

uint64_t WalkTransportStream(WalkerBytes data, TypeScanContext* ctx) {
    (void)data, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t WalkMp3Frame(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}

uint64_t WalkRealMediaChunk(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}

uint64_t WalkQuickTimeAtom(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}
