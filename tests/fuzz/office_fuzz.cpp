// libFuzzer target: the Office text extraction over any bytes, as an Office Open XML container (every part
// through the preview's loop) and as a Word, Excel and PowerPoint 97-2003 file. The seed corpus is
// tests/fixtures/office (lo.ppt.gz is a seed as it stands).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/office/office_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    std::string text;
    const uint32_t parts = ExtractOfficeXmlText(file, &text);
    // Each part's text comes from at most OFFICE_PART_OUTPUT_CAP bytes of XML, and no part is read twice.
    if (parts > size || text.size() > uint64_t(parts) * OFFICE_PART_OUTPUT_CAP) __builtin_trap();
    for (const char* extension : {"doc", "xls", "ppt"}) {
        std::string oleText;
        ExtractOleDocumentText(file, MakeFileTypeCode(extension), &oleText);
        // Each byte of a stream is read once, and no character takes more than twice its bytes in UTF-8.
        if (oleText.size() > 2 * uint64_t(size)) __builtin_trap();
    }
    return 0;
}
