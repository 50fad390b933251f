#include "deepscan/formats/size_finders.h"

uint64_t GetD2sSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetDocSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetXlsSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetPptSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetInddSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetOneNoteSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetPfxSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetPstSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetQbbSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetQbwSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetUrlCacheSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetWpdSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}
