// The preview page: the file chosen in the results list in three tabs, "Hex" (the hex view), "TEXT" (the file as
// text, or the text of an Office document) and "Image" (the file drawn as a picture).
//
// The file is read off the user-interface thread (a BackgroundRead over its own copy of the file's volume): the page
// says "Loading file...." while a read runs, and the user can go on clicking meanwhile (the read under way is
// abandoned and the last file asked for is read next). Asking again for the file already shown or being read (a
// resize, a sort) reads nothing and shows no other file. Nothing here ever waits for a read: a page that goes away,
// or whose results change, abandons its read, which ends on its own at its next device read. The page restores a
// file's volume into the scan context as a read starts, so whoever starts a worker on the scan context first
// drops the file asked for next (CancelRead or Reset).
//
// Texts: the TEXT tab shows a text file as UTF-8 when its bytes are valid UTF-8, else as Windows-1252, in pieces
// of 256 bytes each ended by a line feed; at most PREVIEW_TEXT_LIMIT bytes (or characters of an Office text) are
// shown, followed by a note. Pictures are decoded with an allocation limit.
#pragma once

#include <QImage>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/core/ui_port.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/sector_runs.h"

class CListCtrlHex;
class QLabel;
class QTabWidget;
class QTimer;

// The most text the TEXT tab shows, and the note that follows a longer text.
constexpr uint64_t PREVIEW_TEXT_LIMIT = 0x100000;  // 1 MiB
constexpr const char* TEXT_CUT_NOTE =
    "\n[Only the first 1 MiB of the text is shown here; the Hex tab shows the whole file.]\n";
// The most memory a picture may decode into, in MiB (QImageReader's allocation limit).
constexpr int PICTURE_ALLOCATION_LIMIT_MB = 256;

constexpr const char* NO_TEXT_PREVIEW = "Can not preview this file as text!you can check the file's HEX format data!";
constexpr const char* NO_TEXT_PREVIEW_UPPER =
    "Can not preview this file as TEXT!you can check the file's HEX format data!";
constexpr const char* LOADING_FILE = "Loading file....";
constexpr const char* FILE_SIZE_TOO_LARGE = "File size too large";

enum PreviewTab { TAB_HEX = 0, TAB_TEXT = 1, TAB_IMAGE = 2 };

// The category the preview acts on: video, audio and mail count as "other".
uint32_t PreviewCategory(const FileRecord& record);

// The TEXT tab's text of a text file: pieces of at most 256 bytes, each up to its first zero byte and followed by
// "\n", then one more "\n"; UTF-8 when the bytes shown are valid UTF-8, else Windows-1252. Beyond
// PREVIEW_TEXT_LIMIT bytes the text stops and TEXT_CUT_NOTE follows.
QString TextPreviewOf(std::span<const uint8_t> bytes);
// The TEXT tab's text of an Office document's extracted text (UTF-8): NO_TEXT_PREVIEW_UPPER when empty; else,
// with n = length / 256, a line feed before each of the first n blocks of 256 characters, and one at the end.
QString OfficePreviewOf(const std::string& utf8);
// The picture in bytes, decoded under PICTURE_ALLOCATION_LIMIT_MB; a null image when it cannot be.
QImage DecodePicture(std::span<const uint8_t> bytes);

// What one read gathers for the three tabs; made off the user-interface thread.
struct PreviewContent {
    FileRef file;
    FileRecord record;
    uint32_t category = 1;
    bool read = false;  // the whole file was read (bytes holds it)
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    bool listMode = false;  // the hex view gets the sector list
    SectorRuns sectors;
    DeviceRecord device;
    std::optional<QString> text;  // the TEXT tab's text when the read changes it
    QImage image;
    int activeTab = TAB_HEX;
    QString overwritten;  // OverwrittenNote: shown above the tabs, over the hex view and the content alike
};
// Reads record (of the current volume) for the three tabs: whole when at most 1 MiB, or up to 64 MiB when its
// category shows text or a picture; listed sector by sector for the hex view when above 1 MiB. Each byte of the
// file is read once.
PreviewContent LoadPreviewContent(ScanContext& ctx, const FileRecord& record);

// The read-only text box: it scrolls and selects with the mouse; keys and its context menu do nothing.
class CReadEdit : public QPlainTextEdit {
  public:
    explicit CReadEdit(QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// The picture, stretched over the whole control (the aspect ratio is not kept); blank without one.
class CStaticShowPic : public QWidget {
  public:
    explicit CStaticShowPic(QWidget* parent = nullptr);
    void SetImage(QImage image);
    const QImage& Image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage image_;
};

class PreView : public QWidget {
    Q_OBJECT
  public:
    PreView(ScanContext& ctx, const ResultsStore& store, UiPort& prompts, QWidget* parent = nullptr);
    ~PreView() override;

    // Shows file: the hex view at once, the other tabs when the read ends. Refuses a file above 32 GiB with
    // "File size too large", keeping what was shown.
    void PreviewFile(FileRef file);
    // Abandons the read that runs and the file asked for next; the tabs, which would have shown it, are emptied.
    // Nothing changes when no read runs. Returns at once.
    void CancelRead();
    // Abandons any read as CancelRead does and empties the three tabs (the results are about to change).
    void Reset();
    // Shows what an ended read delivered, or starts the file asked for since it began. What the page's timer runs
    // while a read runs (tests call it).
    void Poll();

    std::optional<FileRef> Shown() const { return shown_; }
    bool ReadRunning() const { return job_ != nullptr; }
    QTabWidget* Tabs() const { return tabs_; }
    CListCtrlHex* HexView() const { return hex_; }
    CReadEdit* TextBox() const { return text_; }
    CStaticShowPic* Picture() const { return picture_; }
    QLabel* Note() const { return note_; }

  private:
    struct Job;

    void Start(FileRef file);
    void Apply(PreviewContent content);

  private:
    ScanContext& ctx_;
    const ResultsStore& store_;
    UiPort& prompts_;
    QLabel* note_;
    QTabWidget* tabs_;
    CListCtrlHex* hex_;
    CReadEdit* text_;
    CStaticShowPic* picture_;
    QTimer* poll_;
    std::optional<FileRef> shown_;    // the file the tabs show (or are loading)
    std::optional<FileRef> pending_;  // asked for while a read runs
    std::shared_ptr<Job> job_;        // the read that runs
};
