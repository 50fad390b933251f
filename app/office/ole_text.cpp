// The text of an Office 97-2003 file, by its extension.
#include "app/office/office_text.h"

int ExtractOleDocumentText(std::span<const uint8_t> file, FileTypeCode extension, std::string* text) {
    // A null buffer, fewer than 512 bytes or no output string gives 0 before any parsing.
    if (file.data() == nullptr || file.size() < 512 || text == nullptr) return 0;
    if (extension == MakeFileTypeCode("doc") || extension == MakeFileTypeCode("dot"))
        return ExtractWordDocText(file, text);
    if (extension == MakeFileTypeCode("xls") || extension == MakeFileTypeCode("xla"))
        return ExtractExcelSstText(file, text);
    // PowerPoint files give 1 but add nothing to text, so the preview shows its no-text message
    // for them.
    if (extension == MakeFileTypeCode("ppt") || extension == MakeFileTypeCode("pps")) return 1;  // no text
    return 0;
}
