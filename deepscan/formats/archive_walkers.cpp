#include "deepscan/formats/size_walkers.h"

uint64_t WalkZipRecord(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}

uint64_t WalkRarBlock(WalkerBytes data) {
    (void)data;
    return SIZE_UNKNOWN;
}

uint64_t ClassifyOoxmlPart(WalkerBytes data, TypeScanContext* ctx) {
    (void)data, (void)ctx;
    return SIZE_UNKNOWN;
}
