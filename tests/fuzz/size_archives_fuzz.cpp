// libFuzzer target: the size walkers and finders of archives (and the PDF walker) over any bytes. Seeds:
// tests/fuzz/corpus/size_archives (the first bytes of archives made by zip, 7z and gzip, and a hand-made RAR 4); the
// input's last byte picks the scanner's buffer window.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/size_walkers.h"
#include "tests/fuzz/size_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSizeGroup(
        data, size,
        {Plain(WalkZipRecord), Plain(WalkRarBlock), WithConstContext(WalkPdfTrailer), WithContext(WalkGzipMember)},
        {Get7zSize, GetArjSize, GetCabSize, GetChmSize, GetXptSize}, {}, CATEGORY_ARCHIVE);
    return 0;
}
