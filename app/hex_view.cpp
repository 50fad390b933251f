#include "app/hex_view.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "app/core/background_read.h"
#include "engine/sector_input.h"

namespace {

constexpr uint64_t ROW_BYTES = 16;
constexpr int WHEEL_NOTCH = 120;
constexpr int PAGE_POLL_MS = 10;

// Reads length bytes of device from sector on, without the first skip bytes, into out. 0, or -1.
int ReadPage(const DeviceRecord& device, uint32_t bps, uint64_t sector, uint32_t length, uint32_t skip, uint8_t* out) {
    if (!device.Valid() || bps == 0 || !out || skip > length) return -1;
    const uint64_t rounded = (uint64_t(length) + bps - 1) / bps * bps;
    if (rounded > UINT32_MAX || sector > UINT64_MAX / bps) return -1;
    std::vector<uint8_t> buf;
    try {
        buf.assign(rounded, 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    uint32_t got = 0;
    if (SeekDevice(device, sector * bps) == SEEK_FAILED) return -1;
    if (!ReadDeviceSectors(buf.data(), uint32_t(rounded), &got, sector * bps, device)) return -1;
    std::memcpy(out, buf.data() + skip, length - skip);
    return 0;
}

// The bytes of the page at offset of a listed file, length bytes at most, as far as the list reaches. Runs on a
// read's own thread: everything it touches is its own or shared with it.
bool ReadListedPage(const SectorRuns& sectors, const DeviceRecord& device, uint32_t bps, uint64_t offset,
                    uint64_t length, std::vector<uint8_t>* page) {
    page->clear();
    if (bps == 0) return false;
    try {
        page->reserve(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<uint8_t> sector(bps);
    for (uint64_t at = offset, end = offset + length; at < end;) {
        const uint64_t entry = at / bps;
        // Past the sectors the reader delivered there is nothing to show, never device sector 0.
        if (entry >= sectors.Size()) break;
        const uint32_t skip = uint32_t(at % bps);
        const uint64_t n = std::min<uint64_t>(bps - skip, end - at);
        const uint64_t onDevice = sectors.At(entry);
        if (onDevice == HOLE_SECTOR)
            std::fill(sector.begin(), sector.end(), 0);
        else if (ReadPage(device, bps, onDevice, bps, 0, sector.data()) != 0)
            return false;
        page->insert(page->end(), sector.begin() + skip, sector.begin() + skip + n);
        at += n;
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// Passes the wheel turns of the list and the scroll bar to the view, which pages by them.
class WheelToOwner : public QObject {
  public:
    WheelToOwner(QObject* parent, std::function<void(QWheelEvent*)> onWheel)
        : QObject(parent), onWheel_(std::move(onWheel)) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        onWheel_(static_cast<QWheelEvent*>(event));
        return true;
    }

  private:
    std::function<void(QWheelEvent*)> onWheel_;
};

}  // namespace

char32_t Cp1252ToUnicode(uint8_t byte) {
    // 0x80 to 0x9F; 0 marks the five bytes Windows-1252 leaves undefined.
    static constexpr char16_t HIGH[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
    };
    if (byte < 0x80 || byte >= 0xA0) return byte;
    const char16_t c = HIGH[byte - 0x80];
    return c ? char32_t(c) : char32_t(0xFFFD);
}

std::string HexUnicodeText(std::span<const uint8_t> bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < ROW_BYTES; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0) {
            if (i % 2 == 0) text.push_back(' ');  // a pair that starts with 0
            break;
        }
        // Control characters would break the row's line; they show as the ASCII column shows them.
        if (b < 0x20 || b == 0x7F)
            text.push_back('.');
        else
            AppendUtf8(text, Cp1252ToUnicode(b));
    }
    return text;
}

HexRowText FormatHexRow(uint64_t offset, std::span<const uint8_t> bytes) {
    HexRowText row;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(offset));
    row.offset = buf;
    row.hex = " : ";
    const size_t n = std::min<size_t>(bytes.size(), ROW_BYTES);
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%2.2X" : i == 8 ? " - %2.2X" : " %2.2X", unsigned(bytes[i]));
        row.hex += buf;
        row.ascii.push_back(bytes[i] >= 0x20 && bytes[i] <= 0x7E ? char(bytes[i]) : '.');
    }
    row.unicode = HexUnicodeText(bytes.first(n));
    return row;
}

CListCtrlHex::CListCtrlHex(QWidget* parent) : QWidget(parent) {
    list_ = new QTreeWidget(this);
    list_->setColumnCount(4);
    list_->setHeaderLabels({QStringLiteral("Offset"),
                            QStringLiteral("   00 01 02 03 04 05 06 07   08 09 0A 0B 0C 0D 0E 0F"),
                            QStringLiteral("ASCII"), QStringLiteral("UNICODE")});
    list_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionsClickable(false);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    bar_ = new QScrollBar(Qt::Vertical, this);
    // The value changes when a drag ends: while the thumb moves, the rows stay.
    bar_->setTracking(false);
    bar_->setRange(0, 0);
    connect(bar_, &QScrollBar::valueChanged, this, [this](int) {
        if (!settingBar_) ScrollTo(SB_THUMBPOSITION);
    });

    auto* wheel = new WheelToOwner(this, [this](QWheelEvent* e) { wheelEvent(e); });
    list_->viewport()->installEventFilter(wheel);
    bar_->installEventFilter(wheel);

    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addWidget(list_);
    box->addWidget(bar_);

    loading_ = new QLabel(QStringLiteral("Loading file...."), list_->viewport());
    loading_->move(8, 8);
    loading_->adjustSize();
    loading_->hide();

    pagePoll_ = new QTimer(this);
    pagePoll_->setInterval(PAGE_POLL_MS);
    connect(pagePoll_, &QTimer::timeout, this, &CListCtrlHex::PollPage);
}

// A page read under way. Its thread writes bytes and ok; this view reads them once the read has ended.
struct CListCtrlHex::PageRead {
    std::shared_ptr<BackgroundRead> read = std::make_shared<BackgroundRead>();
    uint64_t offset = 0, length = 0;
    std::vector<uint8_t> bytes;
    bool ok = false;
};

CListCtrlHex::~CListCtrlHex() {
    // Never waited for: the read holds what it reads and ends on its own.
    if (page_) page_->read->Cancel();
}

bool CListCtrlHex::Loading() const {
    return !loading_->isHidden();
}

void CListCtrlHex::Clear(bool loading) {
    if (page_) page_->read->Cancel();
    page_.reset();
    pageAgain_ = false;
    pagePoll_->stop();
    bytes_.reset();
    sectors_.reset();
    device_ = {};
    listMode_ = false;
    bytesPerSector_ = 0;
    fileSize_ = 0;
    totalRows_ = 0;
    topRow_ = 0;
    wheelRemainder_ = 0;
    list_->clear();
    SetBar();
    loading_->setVisible(loading);
}

void CListCtrlHex::LoadBytes(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t size) {
    Clear(false);
    bytes_ = std::move(bytes);
    fileSize_ = size;
    totalRows_ = (size + ROW_BYTES - 1) / ROW_BYTES;
    RecalcRows();
    ScrollTo(SHOW_AGAIN);
}

void CListCtrlHex::LoadSectorList(SectorRuns sectors, uint64_t size, const DeviceRecord& device) {
    Clear(false);
    sectors_ = std::make_shared<const SectorRuns>(std::move(sectors));
    device_ = device;  // a copy: the pages are read from this device whatever volume is restored later
    bytesPerSector_ = device.BytesPerSector();
    listMode_ = true;
    fileSize_ = size;
    totalRows_ = (size + ROW_BYTES - 1) / ROW_BYTES;
    RecalcRows();
    ScrollTo(SHOW_AGAIN);
}

int CListCtrlHex::RowHeight() {
    if (list_->topLevelItemCount() > 0) {
        const int h = list_->visualItemRect(list_->topLevelItem(0)).height();
        if (h > 0) rowHeight_ = h;
    }
    if (rowHeight_ <= 0) {
        auto* probe = new QTreeWidgetItem(list_, QStringList{QStringLiteral("0")});
        rowHeight_ = std::max(list_->sizeHintForRow(0), list_->fontMetrics().height());
        delete probe;
    }
    return rowHeight_;
}

void CListCtrlHex::RecalcRows() {
    const int h = list_->viewport()->height();
    const int rh = RowHeight();
    const uint32_t rows = isVisible() && rh > 0 && h > 0 ? uint32_t(h / rh) : 0;
    if (rows == 0) return;
    rowsPerPage_ = rows;
    SetBar();
}

void CListCtrlHex::SetBar() {
    settingBar_ = true;
    // 0 .. rows - 1: the 2^31 rows of 32 GiB end at INT_MAX.
    const int max = totalRows_ == 0 ? 0 : int(std::min<uint64_t>(totalRows_ - 1, uint64_t(INT32_MAX)));
    bar_->setRange(0, max);
    bar_->setPageStep(int(std::max<uint32_t>(1, rowsPerPage_)));
    bar_->setSingleStep(1);
    bar_->setValue(int(std::min<uint64_t>(topRow_, uint64_t(max))));
    settingBar_ = false;
}

void CListCtrlHex::RequestPage(uint64_t offset, uint64_t length) {
    if (page_) {
        // The page under way is the one wanted: it shows when it arrives. Otherwise it is abandoned, and the page
        // of the newest position is read once it has ended.
        if (page_->offset == offset && page_->length == length && !pageAgain_) return;
        page_->read->Cancel();
        pageAgain_ = true;
        return;
    }
    auto page = std::make_shared<PageRead>();
    page->offset = offset;
    page->length = length;
    const DeviceRecord device = page->read->Stoppable(device_);
    const std::shared_ptr<const SectorRuns> sectors = sectors_;
    const uint32_t bps = bytesPerSector_;
    BackgroundRead::Start(page->read, [page, sectors, device, bps] {
        page->ok = sectors && ReadListedPage(*sectors, device, bps, page->offset, page->length, &page->bytes);
    });
    page_ = std::move(page);
    if (list_->topLevelItemCount() == 0) loading_->show();
    pagePoll_->start();
}

void CListCtrlHex::PollPage() {
    if (!page_ || !page_->read->Ended()) return;
    const std::shared_ptr<PageRead> done = std::move(page_);
    page_.reset();
    pagePoll_->stop();
    if (pageAgain_) {
        pageAgain_ = false;
        ScrollTo(SHOW_AGAIN);
        return;
    }
    loading_->hide();
    // A page that cannot be read shows nothing new.
    if (done->ok) ShowRows(done->offset, done->bytes);
}

void CListCtrlHex::ShowRows(uint64_t offset, const std::vector<uint8_t>& page) {
    list_->setUpdatesEnabled(false);
    list_->clear();
    QList<QTreeWidgetItem*> items;
    for (uint64_t at = 0; at < page.size(); at += ROW_BYTES) {
        const size_t n = size_t(std::min<uint64_t>(ROW_BYTES, page.size() - at));
        const HexRowText row = FormatHexRow(offset + at, std::span<const uint8_t>(page.data() + at, n));
        items.append(
            new QTreeWidgetItem(QStringList{QString::fromStdString(row.offset), QString::fromStdString(row.hex),
                                            QString::fromStdString(row.ascii), QString::fromStdString(row.unicode)}));
    }
    list_->addTopLevelItems(items);
    list_->setUpdatesEnabled(true);
    SetBar();
}

int CListCtrlHex::ScrollTo(int code) {
    if (fileSize_ == 0 || (!listMode_ && !bytes_) || totalRows_ == 0) return 0;
    const uint64_t last = totalRows_ - 1;
    uint64_t t = topRow_;
    switch (code) {
        case SB_LINEUP:
            t = t > 0 ? t - 1 : 0;
            break;
        case SB_LINEDOWN:
            t = std::min(t + 1, last);
            break;
        case SB_PAGEUP:
            t = t > rowsPerPage_ ? t - rowsPerPage_ : 0;
            break;
        case SB_PAGEDOWN:
            t = std::min(t + rowsPerPage_, last);
            break;
        case SB_THUMBPOSITION:
        case SB_ENDSCROLL:
            t = uint64_t(std::max(0, bar_->value()));
            break;
        case SB_THUMBTRACK:
            // Only the thumb moves while it is dragged.
            topRow_ = uint32_t(std::min<uint64_t>(uint64_t(std::max(0, bar_->sliderPosition())), last));
            return 0;
        case SB_TOP:
            t = 0;
            break;
        case SB_BOTTOM:
            t = last;
            break;
        case SHOW_AGAIN:
            break;
        default:
            return 0;
    }
    topRow_ = uint32_t(std::min(t, last));
    const uint64_t offset = uint64_t(topRow_) * ROW_BYTES;
    std::vector<uint8_t> page;
    if (offset < fileSize_) {
        const uint64_t length = std::min<uint64_t>(uint64_t(rowsPerPage_) * ROW_BYTES, fileSize_ - offset);
        if (listMode_ && length > 0) {
            RequestPage(offset, length);
            SetBar();
            return 0;
        }
        const uint64_t have = bytes_ ? bytes_->size() : 0;
        if (offset < have)
            page.assign(bytes_->begin() + offset, bytes_->begin() + offset + std::min(length, have - offset));
    }
    ShowRows(offset, page);
    return 0;
}

void CListCtrlHex::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The columns share the width: a sixth for the offset, half for the bytes, a sixth each for the two texts.
    const int w = list_->viewport()->width();
    if (w > 0) {
        list_->setColumnWidth(0, w / 6);
        list_->setColumnWidth(1, w / 2);
        list_->setColumnWidth(2, w / 6);
        list_->setColumnWidth(3, w / 6);
    }
    const uint32_t before = rowsPerPage_;
    RecalcRows();
    // A taller view shows more rows of the same page; nothing is read again for the same count.
    if (rowsPerPage_ != before) ScrollTo(SHOW_AGAIN);
}

void CListCtrlHex::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const uint32_t before = rowsPerPage_;
    RecalcRows();
    if (rowsPerPage_ != before) ScrollTo(SHOW_AGAIN);
}

void CListCtrlHex::wheelEvent(QWheelEvent* event) {
    event->accept();
    wheelRemainder_ += event->angleDelta().y();
    while (wheelRemainder_ >= WHEEL_NOTCH) {
        wheelRemainder_ -= WHEEL_NOTCH;
        ScrollTo(SB_PAGEUP);  // turned away from the user
    }
    while (wheelRemainder_ <= -WHEEL_NOTCH) {
        wheelRemainder_ += WHEEL_NOTCH;
        ScrollTo(SB_PAGEDOWN);
    }
}
