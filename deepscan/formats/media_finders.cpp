#include "deepscan/formats/size_finders.h"

uint64_t GetAiffSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetAniSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetAsfSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetFlacSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetFlpSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetMidiSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetMkvSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetRa4Size(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetRnsSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetSwfSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetVegSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetWavSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}
