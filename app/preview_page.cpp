/*
 * Builds the preview of a chosen file off the user-interface thread and shows it in the Hex, TEXT
 * and Image tabs. PreviewFile either starts a read through Start or, while one runs, cancels it
 * and records the new file in pending_. Start restores the file's volume and launches a Job whose
 * thread runs LoadPreviewContent. A 10 ms timer runs Poll, which, once the read has ended, either
 * starts the pending file or hands the content to Apply. Apply shows content only for the file in
 * shown_; TextPreviewOf, OfficePreviewOf and DecodePicture turn the read bytes into what the tabs
 * show.
 */
#include "app/preview_page.h"

#include <QBuffer>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/background_read.h"
#include "app/core/preview_read.h"
#include "app/hex_view.h"
#include "app/office/office_text.h"
#include "deepscan/file_types.h"
#include "engine/conversions.h"
#include "engine/volume/volume_state.h"

namespace {

// Both text previews break their text into pieces of this many bytes (or UTF-16 units for Office
// text).
constexpr uint64_t TEXT_PIECE = 256;
// How often Poll checks whether the background read has ended.
constexpr int READ_POLL_MS = 10;

// True when bytes are UTF-8; a sequence cut short by the end counts as valid when cut is set (the text was
// bounded there).
bool IsValidUtf8(std::span<const uint8_t> b, bool cut) {
    size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        size_t n = 0;
        uint32_t cp = 0;
        // Bytes below 0x80 are complete one-byte characters.
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // n counts the continuation bytes still to come, and cp starts with the lead byte's
            // payload bits. Leads C0 and C1 are never accepted because they could only encode
            // overlong forms.
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            // A continuation byte in lead position, C0, C1 and F5 to FF are all invalid as leads.
            return false;
        }
        // The sequence runs past the end. For example, with 4 bytes, i = 2 and lead E2, n = 2 and
        // 2 + 2 >= 4. It is accepted only when cut is set and every byte left is a continuation;
        // it is the last thing in the buffer, so the result is final.
        if (i + n >= b.size()) {
            if (!cut) return false;
            for (size_t k = i + 1; k < b.size(); ++k)
                if ((b[k] & 0xC0) != 0x80) return false;
            return true;
        }
        // Each continuation byte must be of the form 10xxxxxx and adds 6 bits. For E2 82 AC, cp
        // goes 0x2, then 0x82, then 0x20AC.
        for (size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points above U+10FFFF.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Each byte becomes exactly one UTF-16 unit, which is why the reservation is one unit per byte.
QString Cp1252Text(std::span<const uint8_t> bytes) {
    QString s;
    s.reserve(qsizetype(bytes.size()));
    for (uint8_t b : bytes) s.append(QChar(char16_t(Cp1252ToUnicode(b))));
    return s;
}

}  // namespace

// Folding these categories into "other" means LoadPreviewContent stops after setting up the hex
// view, and Apply leaves the TEXT and Image tabs alone.
uint32_t PreviewCategory(const FileRecord& record) {
    const uint32_t c = GetFileNameCategory(record);
    return c == CATEGORY_VIDEO || c == CATEGORY_AUDIO || c == CATEGORY_MAIL ? uint32_t(CATEGORY_OTHER) : c;
}

QString TextPreviewOf(std::span<const uint8_t> bytes) {
    const bool cut = bytes.size() > PREVIEW_TEXT_LIMIT;
    const std::span<const uint8_t> shown = bytes.first(std::min<size_t>(bytes.size(), PREVIEW_TEXT_LIMIT));
    // Validity is judged once over the whole range shown, so every piece is decoded the same way.
    // Setting cut lets a character split by the limit pass.
    const bool utf8 = IsValidUtf8(shown, cut);
    QStringDecoder decoder(QStringDecoder::Utf8);  // keeps a character cut by a piece's end for the next piece
    QString text;
    // For example, a 600-byte file gives pieces 0–255, 256–511 and 512–599, each followed by a
    // line feed, then the final line feed. Bytes after a zero inside a piece are dropped, and the
    // next piece resumes at its own start.
    for (size_t done = 0; done < shown.size(); done += TEXT_PIECE) {
        std::span<const uint8_t> piece = shown.subspan(done, std::min<size_t>(TEXT_PIECE, shown.size() - done));
        const auto zero = std::find(piece.begin(), piece.end(), uint8_t(0));
        piece = piece.first(size_t(zero - piece.begin()));
        if (utf8)
            text += decoder.decode(QByteArrayView(piece.data(), qsizetype(piece.size())));
        else
            text += Cp1252Text(piece);
        text += QLatin1Char('\n');
    }
    text += QLatin1Char('\n');
    if (cut) text += QString::fromUtf8(TEXT_CUT_NOTE);
    return text;
}

QString OfficePreviewOf(const std::string& utf8) {
    if (utf8.empty()) return QString::fromUtf8(NO_TEXT_PREVIEW_UPPER);
    QString text = QString::fromUtf8(utf8.data(), qsizetype(std::min<size_t>(utf8.size(), PREVIEW_TEXT_LIMIT)));
    const bool cut = utf8.size() > PREVIEW_TEXT_LIMIT;
    if (text.isEmpty()) return QString::fromUtf8(NO_TEXT_PREVIEW_UPPER);
    // For example, 600 characters give blocks = 2: line feeds go before the blocks at 0 and 256
    // but not before the one at 512. 512 characters would put a line feed before both blocks.
    const qsizetype blocks = text.size() / qsizetype(TEXT_PIECE);
    QString out;
    out.reserve(text.size() + blocks + 2);
    for (qsizetype k = 0; k < text.size(); k += qsizetype(TEXT_PIECE)) {
        if (k / qsizetype(TEXT_PIECE) < blocks) out += QLatin1Char('\n');
        out += text.mid(k, qsizetype(TEXT_PIECE));
    }
    out += QLatin1Char('\n');
    if (cut) out += QString::fromUtf8(TEXT_CUT_NOTE);
    return out;
}

QImage DecodePicture(std::span<const uint8_t> bytes) {
    // The allocation limit is set on QImageReader as a whole, not on this reader alone.
    QImageReader::setAllocationLimit(PICTURE_ALLOCATION_LIMIT_MB);
    // fromRawData wraps the bytes without copying them, so bytes must stay alive until read
    // returns. The buffer and reader live only in this call.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the image's orientation metadata, such as EXIF rotation, while decoding.
    reader.setAutoTransform(true);
    QImage image;
    if (!reader.read(&image)) return {};
    return image;
}

PreviewContent LoadPreviewContent(ScanContext& ctx, const FileRecord& record) {
    PreviewContent c;
    c.record = record;
    c.category = PreviewCategory(record);
    c.overwritten = QString::fromStdString(OverwrittenNote(ctx, record));
    const uint32_t cat = c.category;
    const bool wantsWhole = cat == CATEGORY_TEXT || cat == CATEGORY_PICTURE || cat == CATEGORY_CAMERA_RAW ||
                            cat == CATEGORY_OFFICE_XML || cat == CATEGORY_OFFICE_OLE;
    std::vector<uint8_t> whole;
    // When the hex view reads the whole file, it also gets these bytes; otherwise it gets a sector
    // list and reads pages itself.
    const bool hexWhole = HexReadsWhole(ctx, record);
    if (hexWhole || (wantsWhole && record.size <= PREVIEW_READ_LIMIT)) {
        ReadFileForPreview(ctx, record, &whole);
        c.read = !whole.empty();
    }
    // Shared, so the hex view can keep the bytes after this content is gone.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(whole));
    if (hexWhole) {
        c.bytes = bytes;  // the hex view and the tabs share the one read
    } else {
        c.listMode = true;
        ListFileSectors(ctx, record, &c.sectors);
        // g_deviceIndex counts from 1; any index outside 1 to SLOT_COUNT leaves the device empty.
        if (ctx.g_deviceIndex >= 1 && ctx.g_deviceIndex <= SLOT_COUNT) c.device = ctx.g_devices[ctx.g_deviceIndex - 1];
    }
    if (cat == CATEGORY_OTHER) return c;
    if (!wantsWhole) {
        // Archives and PDF stay in hex; their bytes are not needed for that.
        if (record.size <= PREVIEW_READ_LIMIT) c.text = QString::fromUtf8(NO_TEXT_PREVIEW_UPPER);
        return c;
    }
    if (!c.read) return c;
    const std::span<const uint8_t> file(bytes->data(), bytes->size());
    switch (cat) {
        case CATEGORY_PICTURE:
        case CATEGORY_CAMERA_RAW:
            c.activeTab = TAB_IMAGE;
            c.image = DecodePicture(file);
            break;
        case CATEGORY_TEXT:
            c.activeTab = TAB_TEXT;
            c.text = TextPreviewOf(file);
            break;
        case CATEGORY_OFFICE_XML: {
            std::string text;
            // The return value is ignored: when no text was extracted, OfficePreviewOf turns the
            // empty string into the no-text message.
            ExtractOfficeXmlText(file, &text);
            c.activeTab = TAB_TEXT;
            c.text = OfficePreviewOf(text);
            break;
        }
        case CATEGORY_OFFICE_OLE: {
            std::string text;
            // The lowercase extension of the record's name chooses the Word, Excel or PowerPoint
            // path.
            ExtractOleDocumentText(file, GetLowerExtension(record.name), &text);
            c.activeTab = TAB_TEXT;
            c.text = OfficePreviewOf(text);
            break;
        }
        default:
            c.text = QString::fromUtf8(NO_TEXT_PREVIEW_UPPER);
            break;
    }
    return c;
}

CReadEdit::CReadEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // NoWrap keeps each piece on its own unbroken line.
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setContextMenuPolicy(Qt::NoContextMenu);
}

// Accepting without calling the base class keeps the editor from acting on keys and stops the
// event from reaching the parent.
void CReadEdit::keyPressEvent(QKeyEvent* event) {
    event->accept();
}
void CReadEdit::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
}
void CReadEdit::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

CStaticShowPic::CStaticShowPic(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
}

void CStaticShowPic::SetImage(QImage image) {
    image_ = std::move(image);
    update();
}

void CStaticShowPic::paintEvent(QPaintEvent*) {
    // Without an image, only the white filled background shows.
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), image_);
}

// One read of a file for the three tabs. Its thread writes content; the page reads it once the read has ended.
struct PreView::Job {
    // The thread's closure and the page each hold the Job, so either can outlive the other.
    std::shared_ptr<BackgroundRead> read;
    FileRef file;
    // This is written only by the read's thread; the page touches it only after Ended returns
    // true.
    PreviewContent content;
};

PreView::PreView(ScanContext& ctx, const ResultsStore& store, UiPort& prompts, QWidget* parent)
    : QWidget(parent), ctx_(ctx), store_(store), prompts_(prompts) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    note_->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    note_->hide();
    tabs_ = new QTabWidget(this);
    hex_ = new CListCtrlHex(tabs_);
    text_ = new CReadEdit(tabs_);
    picture_ = new CStaticShowPic(tabs_);
    tabs_->addTab(hex_, QStringLiteral("Hex"));
    tabs_->addTab(text_, QStringLiteral("TEXT"));
    tabs_->addTab(picture_, QStringLiteral("Image"));
    tabs_->setCurrentIndex(TAB_HEX);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(note_);
    box->addWidget(tabs_);
    // The timer runs only while a read is under way: Start starts it, and Poll and CancelRead stop
    // it.
    poll_ = new QTimer(this);
    poll_->setInterval(READ_POLL_MS);
    connect(poll_, &QTimer::timeout, this, &PreView::Poll);
}

PreView::~PreView() {
    // Never waited for: the read holds its own copy of everything it reads and ends on its own.
    if (job_) job_->read->Cancel();
}

void PreView::PreviewFile(FileRef file) {
    // The file shown, or the one being read: a resize or a sort asks again; nothing is read again.
    if ((shown_ && *shown_ == file && !pending_) || (pending_ && *pending_ == file)) {
        hex_->RecalcRows();
        return;
    }
    // A file no longer in the store is ignored.
    const ListedFile record = store_.File(file);
    if (!record) return;
    if (record->size > HEX_SIZE_LIMIT) {
        prompts_.ShowMessage(FILE_SIZE_TOO_LARGE);
        return;
    }
    // Repeated clicks while a read runs overwrite pending_, so only the last file asked for is
    // started by Poll.
    if (job_) {
        // The read under way is no longer wanted: it stops at its next device read, and this file follows.
        job_->read->Cancel();
        pending_ = file;
        hex_->Clear(true);
        picture_->SetImage({});
        text_->setPlainText(QString::fromUtf8(LOADING_FILE));
        tabs_->setCurrentIndex(TAB_HEX);
        return;
    }
    // With no read running, the file starts at once.
    Start(file);
}

void PreView::Start(FileRef file) {
    // shown_ is set before the read so that Apply accepts the content for this file.
    pending_.reset();
    shown_ = file;
    const ListedFile stored = store_.File(file);
    tabs_->setCurrentIndex(TAB_HEX);
    hex_->Clear(true);
    picture_->SetImage({});
    note_->hide();
    hex_->setToolTip({});
    if (!stored) {
        hex_->Clear(false);
        return;
    }
    const FileRecord record = *stored;
    const uint32_t cat = PreviewCategory(record);
    // Categories that never get text show the permanent message; the others show "Loading
    // file...." until Apply replaces it.
    const bool noText = cat == CATEGORY_OTHER || cat == CATEGORY_PICTURE || cat == CATEGORY_CAMERA_RAW;
    text_->setPlainText(QString::fromUtf8(noText ? NO_TEXT_PREVIEW : LOADING_FILE));
    // The drive modes keep one volume per volume node: the file's own is restored, then copied for the read.
    if (ctx_.g_scanMode == SCAN_MODE_DRIVE && RestoreVolumeOfItem(ctx_, store_, file.node) != 0) {
        hex_->Clear(false);
        return;
    }
    auto job = std::make_shared<Job>();
    job->file = file;
    job->read = std::make_shared<BackgroundRead>(ctx_);
    // The hex view reads its pages from the device itself, each page through a stop switch of its own.
    DeviceRecord device;
    if (ctx_.g_deviceIndex >= 1 && ctx_.g_deviceIndex <= SLOT_COUNT) device = ctx_.g_devices[ctx_.g_deviceIndex - 1];
    BackgroundRead::Start(job->read, [job, record, device] {
        job->content = LoadPreviewContent(job->read->Context(), record);
        job->content.file = job->file;
        job->content.device = device;
    });
    job_ = std::move(job);
    poll_->start();
}

void PreView::Poll() {
    if (!job_ || !job_->read->Ended()) return;
    const std::shared_ptr<Job> done = std::move(job_);
    job_.reset();
    poll_->stop();
    // Whatever the ended read gathered is discarded, and the pending file is read instead.
    if (pending_) {
        // The user has asked for another file since: this read is dropped.
        Start(*pending_);
        return;
    }
    // A cancelled read's content is never shown.
    if (!done->read->Cancelled()) Apply(std::move(done->content));
}

void PreView::CancelRead() {
    if (!job_) return;
    job_->read->Cancel();
    job_.reset();
    poll_->stop();
    pending_.reset();
    // Clearing shown_ means a later PreviewFile of the same file reads it again instead of
    // returning early.
    shown_.reset();
    hex_->Clear(false);
    text_->clear();
    picture_->SetImage({});
    note_->hide();
    tabs_->setCurrentIndex(TAB_HEX);
}

void PreView::Reset() {
    // CancelRead does nothing when no read runs, so the tabs are emptied again here in every case.
    CancelRead();
    shown_.reset();
    note_->hide();
    hex_->Clear(false);
    text_->clear();
    picture_->SetImage({});
    tabs_->setCurrentIndex(TAB_HEX);
}

void PreView::Apply(PreviewContent c) {
    if (!shown_ || !(*shown_ == c.file)) return;
    // A file read from clusters other files hold now: the bytes shown are (partly) theirs, and the page says so.
    note_->setText(c.overwritten);
    note_->setVisible(!c.overwritten.isEmpty());
    hex_->setToolTip(c.overwritten);
    // In list mode the hex view gets the sector runs and the device so it can read pages itself;
    // otherwise it gets the shared bytes.
    if (c.listMode)
        hex_->LoadSectorList(std::move(c.sectors), c.record.size, c.device);
    else
        hex_->LoadBytes(c.bytes, c.record.size);
    if (c.category == CATEGORY_OTHER) return;
    // Without a text, the TEXT tab keeps what Start put there.
    if (c.text) text_->setPlainText(*c.text);
    // Only content meant for the Image tab replaces the picture, which Start has already blanked.
    if (c.activeTab == TAB_IMAGE) picture_->SetImage(std::move(c.image));
    tabs_->setCurrentIndex(c.activeTab);
}
