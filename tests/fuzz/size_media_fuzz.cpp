// libFuzzer target: the size walkers and finders of audio and video over any bytes. Seeds:
// tests/fuzz/corpus/size_media (the first bytes of files made by ffmpeg, sox, lame, flac and oggenc); the input's last
// byte picks the scanner's buffer window.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/size_walkers.h"
#include "tests/fuzz/size_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSizeGroup(
        data, size,
        {WithContext(WalkTransportStream), WithContext(WalkMp3Frame), Plain(WalkRealMediaChunk),
         Plain(WalkQuickTimeAtom), WithContext(WalkFlvTag), WithContext(WalkFlacStream), WithContext(WalkOggPage),
         WithContext(WalkMatroskaElement)},
        {GetAiffSize, GetAniSize, GetAsfSize, GetFlpSize, GetMkvSize, GetRa4Size, GetSwfSize, GetVegSize, GetWavSize},
        {GetFlacSize, GetMidiSize, GetRnsSize}, CATEGORY_VIDEO);
    return 0;
}
