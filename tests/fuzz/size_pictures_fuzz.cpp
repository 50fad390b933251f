// libFuzzer target: the size walkers and finders of pictures and camera-raw files over any bytes. Seeds:
// tests/fuzz/corpus/size_pictures (small pictures made by ImageMagick, Photoshop documents among them, and
// LibreOffice); the input's last byte picks the scanner's buffer window.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/size_walkers.h"
#include "tests/fuzz/size_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSizeGroup(data, size,
                  {WithContext(WalkJpegSegment), Plain(WalkGifBlock), Plain(WalkPngChunk), WithContext(WalkPsdSection)},
                  {GetBmpSize, GetDjvuSize, GetDpxSize, GetEmfSize, GetFh5Size, GetIcoSize, GetSkdSize, GetSitSize,
                   GetStlSize, GetMrwSize},
                  {GetDwgSize, GetDrwSize, GetJngSize, GetMngSize, GetPspSize, GetRdcSize, GetXvSize, GetCrwSize,
                   GetOrfSize, GetRafSize},
                  CATEGORY_PICTURE);
    return 0;
}
