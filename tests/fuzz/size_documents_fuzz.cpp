// libFuzzer target: the Office Open XML walker and the finders of documents, mailboxes, certificates and
// executables over any bytes. Seeds: tests/fuzz/corpus/size_documents (the first bytes of LibreOffice's docx
// and xlsx, an openssl PFX, the first KiB of an ELF program from the build); the input's last byte picks the scanner's
// buffer window.
#include "deepscan/formats/size_finders.h"
#include "deepscan/formats/size_walkers.h"
#include "tests/fuzz/size_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSizeGroup(
        data, size, {WithContext(ClassifyOoxmlPart)},
        {GetD2sSize, GetDocSize, GetXlsSize, GetPptSize, GetInddSize, GetOneNoteSize, GetPstSize, GetQbbSize,
         GetQbwSize, GetUrlCacheSize, GetWpdSize, GetDllSize, GetExeSize, GetPeModuleSize, GetSysFileSize, GetVxdSize},
        {GetPfxSize, GetElfSize}, CATEGORY_OFFICE_XML);
    return 0;
}
