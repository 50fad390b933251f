#include "deepscan/formats/size_finders.h"

uint64_t GetDllSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetElfSize(FinderBytes bytes, const TypeScanContext* ctx) {
    (void)bytes, (void)ctx;
    return SIZE_UNKNOWN;
}

uint64_t GetExeSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetPeModuleSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetSysFileSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}

uint64_t GetVxdSize(FinderBytes bytes) {
    (void)bytes;
    return SIZE_UNKNOWN;
}
