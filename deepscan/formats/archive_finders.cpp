#include "deepscan/formats/size_finders.h"

uint64_t Get7zSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetArjSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetCabSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetChmSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetXptSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}
