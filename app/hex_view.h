// The hex view: a found file as rows of 16 bytes (offset, hexadecimal, ASCII and the row as text), one page of
// rows at a time. The view drives its own scroll bar over the whole file and, on every scroll, fills its list with
// the rows of the page shown. A file of at most 1 MiB is held in memory; a larger one (up to 32 GiB) is held as the
// list of the device sectors that hold it, and each page is read from the device when it is shown.
//
// The scroll range is 0 .. rows - 1 (a file of 17 bytes: 0 .. 1), so that the 2^31 rows of 32 GiB fit a scroll
// bar. A drag moves only the thumb; the rows change when the drag ends. Wheel steps add up to 120 per page, so a
// touchpad's small steps move a page only once they make up a notch. Rows per page are computed when the view is
// shown and whenever it changes size.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/sector_runs.h"

class QLabel;
class QScrollBar;
class QTreeWidget;

// The four texts of one row: offset "%08X" of the full 64-bit offset; " : " then the bytes "%2.2X" with " - "
// before the ninth and " " before the others; each byte printable ASCII (0x20 to 0x7E) or "."; and the row as
// text of Windows-1252, the fixed single-byte code page of this column (see HexUnicodeText).
struct HexRowText {
    std::string offset;
    std::string hex;
    std::string ascii;
    std::string unicode;  // UTF-8
};
HexRowText FormatHexRow(uint64_t offset, std::span<const uint8_t> bytes);

// The UNICODE column of a row: its bytes taken as pairs; a pair whose first byte is 0 gives one blank and ends the
// text; otherwise the text ends at the first zero byte. Bytes are Windows-1252; control characters show as ".".
std::string HexUnicodeText(std::span<const uint8_t> bytes);

// One character of Windows-1252 as a Unicode code point (the five bytes it leaves undefined give U+FFFD).
char32_t Cp1252ToUnicode(uint8_t byte);

class CListCtrlHex : public QWidget {
    Q_OBJECT
  public:
    // Scroll codes: the scroll-bar actions, and SHOW_AGAIN to show the current page again.
    enum ScrollCode {
        SB_LINEUP = 0,
        SB_LINEDOWN = 1,
        SB_PAGEUP = 2,
        SB_PAGEDOWN = 3,
        SB_THUMBPOSITION = 4,
        SB_THUMBTRACK = 5,
        SB_TOP = 6,
        SB_BOTTOM = 7,
        SB_ENDSCROLL = 8,
        SHOW_AGAIN = 9,
    };

    explicit CListCtrlHex(QWidget* parent = nullptr);
    ~CListCtrlHex() override;

    // Gives the view the whole file (bytes mode); bytes may be shorter than size when the file could be read only
    // in part: rows exist only for delivered bytes.
    void LoadBytes(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t size);
    // Gives the view the file's sector list (list mode) on device; sectors past the list are shown as nothing.
    void LoadSectorList(SectorRuns sectors, uint64_t size, const DeviceRecord& device);
    // Empties the view; with loading, it says "Loading file...." until the next load.
    void Clear(bool loading = false);

    // Takes the rows per page from the view's height; when there is room for none nothing else changes.
    // Otherwise the total rows and the scroll bar's range are set again (the top row stays).
    void RecalcRows();
    // Moves to the page a scroll code names and shows it. Returns 0, or -1 when the page cannot be had.
    int ScrollTo(int code);
    // Reads length bytes of the device from sector on, without the first skip bytes, into out. 0, or -1.
    int ReadPage(uint64_t sector, uint32_t length, uint32_t skip, uint8_t* out);

    uint64_t FileSize() const { return fileSize_; }
    uint32_t RowsPerPage() const { return rowsPerPage_; }
    uint64_t TotalRows() const { return totalRows_; }
    uint32_t TopRow() const { return topRow_; }
    bool ListMode() const { return listMode_; }
    QTreeWidget* List() const { return list_; }
    QScrollBar* ScrollBar() const { return bar_; }
    bool Loading() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void SetBar();
    int RowHeight();
    // The bytes of the page at offset, length bytes at most, as far as they are delivered.
    bool PageBytes(uint64_t offset, uint64_t length, std::vector<uint8_t>* page);

    QTreeWidget* list_;
    QScrollBar* bar_;
    QLabel* loading_;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    SectorRuns sectors_;
    DeviceRecord device_;
    bool listMode_ = false;
    uint32_t bytesPerSector_ = 0;
    uint64_t fileSize_ = 0;
    uint32_t rowsPerPage_ = 0;
    uint64_t totalRows_ = 0;
    uint32_t topRow_ = 0;
    int rowHeight_ = 0;
    int wheelRemainder_ = 0;  // wheel steps not yet worth a page (120 units a page)
    bool settingBar_ = false;
};
