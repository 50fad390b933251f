// The text of an inflated Office XML part, read with QtCore's XML stream reader.
#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <new>
#include <vector>

#include "app/office/office_text.h"

namespace {

// The text of all nodes in document order, or false when the XML is not well-formed. Text of white space alone
// (the indentation of pretty-printed parts, as LibreOffice writes slides) is dropped unless xml:space="preserve"
// holds for it, as a Word run of a single blank does. Parts with a document type declaration are refused: Office
// never writes one, and this keeps entity expansion out of reach.
bool ReadXmlText(const QString& xml, QString* out) {
    QXmlStreamReader reader(xml);
    std::vector<bool> preserve{false};  // xml:space of each open element, the outermost first
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                const QStringView space = reader.attributes().value(QStringLiteral("xml:space"));
                if (space.isEmpty())
                    preserve.push_back(preserve.back());
                else
                    preserve.push_back(space == QStringLiteral("preserve"));
                break;
            }
            case QXmlStreamReader::EndElement:
                if (preserve.size() > 1) preserve.pop_back();
                break;
            case QXmlStreamReader::Characters:
                if (!reader.isWhitespace() || preserve.back()) out->append(reader.text());
                break;
            case QXmlStreamReader::DTD:
                return false;
            default:
                break;
        }
    }
    return !reader.hasError();
}

}  // namespace

int ExtractXmlPartText(std::span<const uint8_t> part, uint64_t capacity, std::string* text) {
    capacity = std::min(capacity, OFFICE_PART_OUTPUT_CAP);
    std::vector<uint8_t> output;
    try {
        output.resize(capacity);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    uint64_t written = output.size();
    if (InflateRaw(part, output.data(), &written) != 0) return 0;
    // The bytes are UTF-8; decoding them here (invalid sequences become U+FFFD) makes the reader ignore whatever
    // encoding the declaration names.
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(output.data()), qsizetype(written));
    output = {};
    QString partText;
    if (!ReadXmlText(xml, &partText)) return 0;
    text->append(partText.toStdString());
    return 1;
}
