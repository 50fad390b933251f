#include "deepscan/formats/size_finders.h"

uint64_t GetBmpSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetDjvuSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetDpxSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetDwgSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetDrwSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetEmfSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetFh5Size(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetIcoSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetJngSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetMngSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetPspSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetRdcSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetSkdSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetSitSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetStlSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetXvSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetCrwSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetMrwSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetOrfSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetRafSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}
