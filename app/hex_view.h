// The hex view: a found file as rows of 16 bytes (offset, hexadecimal, ASCII and the row as text), one page of
// rows at a time. The view drives its own scroll bar over the whole file and, on every scroll, fills its list with
// the rows of the page shown. A file of at most 1 MiB is held in memory; a larger one (up to 32 GiB) is held as the
// list of the device sectors that hold it, and each page is read from the device when it is shown: off the
// user-interface thread (a BackgroundRead), so a slow disk never holds the window. The rows change when the page
// has arrived; a scroll meanwhile abandons the page under way, and the page of the newest position is read next.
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

class BackgroundRead;
class QLabel;
class QScrollBar;
class QTimer;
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
    // Empties the view (abandoning a page under way); with loading, it says "Loading file...." until the next load.
    void Clear(bool loading = false);

    // Takes the rows per page from the view's height; when there is room for none nothing else changes.
    // Otherwise the total rows and the scroll bar's range are set again (the top row stays).
    void RecalcRows();
    // Moves to the page a scroll code names and shows it; in list mode the page is asked for and shown when it
    // has been read. Returns 0, or -1 when the page cannot be had.
    int ScrollTo(int code);
    // Shows a page that has been read, and asks for the newest position's page when the view moved meanwhile. What
    // the view's timer runs while a page is read (tests call it).
    void PollPage();
    // A page is being read.
    bool PageLoading() const { return page_ != nullptr; }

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
    struct PageRead;

    void SetBar();
    int RowHeight();
    // Starts the read of the page at offset (list mode), or marks it to follow the read under way.
    void RequestPage(uint64_t offset, uint64_t length);
    void ShowRows(uint64_t offset, const std::vector<uint8_t>& page);

    QTreeWidget* list_;
    QScrollBar* bar_;
    QLabel* loading_;
    QTimer* pagePoll_;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    std::shared_ptr<const SectorRuns> sectors_;  // shared with the page read under way
    DeviceRecord device_;
    std::shared_ptr<PageRead> page_;  // the page being read
    bool pageAgain_ = false;          // the view moved while it was read: the newest position's page follows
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
