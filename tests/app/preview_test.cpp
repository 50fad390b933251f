// The preview page, the hex view and the icon cache: the hex row texts, paging and reads over real FAT32 volumes
// (fixtures made by mkfs.vfat and mtools), the three tabs over real pictures and texts, and the icon lookups.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWheelEvent>
#include <cstring>
#include <functional>

#include "app/core/preview_read.h"
#include "app/core/scan_worker.h"
#include "app/core/scripted_ui_port.h"
#include "app/file_icon_cache.h"
#include "app/hex_view.h"
#include "app/preview_page.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/fat/fat32_file.h"
#include "engine/volume/volume_state.h"
#include "tests/app/preview_test_support.h"
#include "tests/app/qt_test_app.h"
#include "tests/support/fixtures.h"

namespace {

// A FAT32 image scanned as Undelete does it (drive mode, the volume in the found slot), and the preview page over
// its results, shown at a fixed size.
struct ScannedVolume {
    // The scan state: the worker fills it, the page reads from it, and BytesRead reads the found
    // slot's counter through it.
    ScanContext ctx;
    ResultsStore store;
    ScriptedUiPort ui;
    std::unique_ptr<PreView> page;

    explicit ScannedVolume(const std::string& image) {
        TestApp();
        ResetScanContext(ctx);
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_UNDELETE;
        DriveEnumeration drives = EnumerateDrives(ctx, LoadImageCatalog({FixturePath(image)}));
        // Of the rows with FAT32, NTFS or exFAT, the last one listed wins, so on an image with
        // several volumes only that one is scanned.
        for (const DriveListRow& row : drives.rows) {
            const uint8_t fs = row.drive.partition.fsType;
            if (fs == FS_FAT32 || fs == FS_NTFS || fs == FS_EXFAT) ctx.g_currentDrive = row.drive;
        }
        EXPECT_TRUE(ctx.g_currentDrive.has_value());
        // The store gets its results root before the scan, and FindUnder begins its walk at node
        // 0.
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        store.AddTopLevel(root);
        ScanJob job;
        job.mode = SCAN_MODE_DRIVE;
        // ScanThreadProc runs on the test's own thread, so the scan has ended before the page is
        // built over its results; the worker is entered with the state already at WORKER_RUNNING.
        ctx.g_scanState = WORKER_RUNNING;
        ScanThreadProc(store, ctx, ui, job);
        page = std::make_unique<PreView>(ctx, store, ui);
        // A fixed size keeps the rows per page, and so the paging the tests check, the same on
        // every run.
        page->resize(900, 420);
        page->show();
    }
    ~ScannedVolume() { page.reset(); }

    // The live file at path ("Data/One_MiB.bin").
    std::optional<FileRef> Find(const std::string& path) const { return FindUnder(0, path); }
    // Walks depth first: a bare name is matched against the node's files, then every child is
    // tried. A folder other than ROOT must equal the path's first segment, which it consumes,
    // while volume nodes and ROOT pass the path on whole. For "Data/One_MiB.bin" the walk passes
    // the volume and its ROOT, enters Data with "One_MiB.bin" and finds the file there.
    std::optional<FileRef> FindUnder(uint32_t node, const std::string& path) const {
        const size_t slash = path.find('/');
        if (slash == std::string::npos) {
            for (uint32_t k = 0; k < store.FileCount(node); ++k) {
                const ListedFile f = store.File(node, k);
                // Only live entries match, so a non-live entry of the same name is never returned.
                if (f && f->name == path && f->state == STATE_LIVE) return store.RefOf(node, k);
            }
        }
        // Children are searched even for a bare name, since the files at a volume's top level sit
        // under the volume node and its ROOT.
        for (uint32_t i = 0; i < store.ChildCount(node); ++i) {
            const uint32_t child = store.ChildAt(node, i);
            const FileRecord* r = store.Record(child);
            if (!r) continue;
            // Volume nodes and a volume's "ROOT" folder are passed through; other folders must match the path.
            if (r->kind == KIND_FOLDER && r->name != "ROOT") {
                if (slash != std::string::npos && r->name == path.substr(0, slash)) {
                    if (auto f = FindUnder(child, path.substr(slash + 1))) return f;
                }
            } else if (auto f = FindUnder(child, path)) {
                return f;
            }
        }
        return std::nullopt;
    }
    // Counts the bytes read through the found slot's device handle; tests compare it before and
    // after a step to see what that step read.
    uint64_t BytesRead() const { return ctx.g_devices[FOUND_SLOT].handle->BytesRead(); }
    // The page reads in the background, so the call waits for the read before the test looks at
    // the tabs.
    void Preview(const std::string& path) {
        auto f = Find(path);
        ASSERT_TRUE(f) << path;
        page->PreviewFile(*f);
        WaitForPreview(*page);
    }
};

// The bytes the hex view shows, parsed back from its hexadecimal column.
std::vector<uint8_t> ShownBytes(CListCtrlHex* hex) {
    // Column 1 reads " : 41 42 ... - 49 ...": mid(3) drops the " : " lead, removing "- " drops the
    // mark between the eighth and ninth bytes, and each remaining pair is parsed as hexadecimal.
    std::vector<uint8_t> out;
    QTreeWidget* list = hex->List();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QString text = list->topLevelItem(i)->text(1).mid(3).remove(QStringLiteral("- "));
        for (const QString& b : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            out.push_back(uint8_t(b.toUInt(nullptr, 16)));
    }
    return out;
}

// Each case fixes the four columns of one row: the offset in eight hex digits, or more past 4 GiB,
// and the bytes split into two groups of eight by " - ".
TEST(HexRows, FormatterTable) {
    struct Case {
        uint64_t offset;
        std::vector<uint8_t> bytes;
        const char *offsetText, *hex, *ascii, *unicode;
    } cases[] = {
        {0, {0x41}, "00000000", " : 41", "A", "A"},
        {0x10, {0x0A}, "00000010", " : 0A", ".", "."},
        {0x20,
         {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F},
         "00000020",
         " : 30 31 32 33 34 35 36 37 - 38 39 3A 3B 3C 3D 3E 3F",
         "0123456789:;<=>?",
         "0123456789:;<=>?"},
        {0x30, {0x48, 0x69, 0x21}, "00000030", " : 48 69 21", "Hi!", "Hi!"},  // a partial last row
        {0x100000000ull, {0xFF}, "100000000", " : FF", ".", "\xC3\xBF"},      // beyond 4 GiB: every digit
        {0xFFFFFFFF0ull, {0xE9, 0x80}, "FFFFFFFF0", " : E9 80", "..", "\xC3\xA9\xE2\x82\xAC"},
        {0, {0x00, 0x41}, "00000000", " : 00 41", ".A", " "},            // a pair that starts with 0: one blank
        {0, {0x41, 0x00, 0x42}, "00000000", " : 41 00 42", "A.B", "A"},  // the text ends at a zero byte
    };
    for (const Case& c : cases) {
        const HexRowText row = FormatHexRow(c.offset, c.bytes);
        EXPECT_EQ(row.offset, c.offsetText);
        EXPECT_EQ(row.hex, c.hex);
        EXPECT_EQ(row.ascii, c.ascii);
        EXPECT_EQ(row.unicode, c.unicode) << c.hex;
    }
}

// Bytes 0x41 onward make a full row at offset 0 and a row of one byte at 0x10, which holds 0x41 +
// 16 = 0x51.
TEST(HexView, SeventeenBytesShowTwoRowsAndTheRangeEndsAtTheLastRow) {
    TestApp();
    CListCtrlHex hex;
    hex.resize(600, 300);
    hex.show();
    std::vector<uint8_t> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x41 + i);
    hex.LoadBytes(std::make_shared<const std::vector<uint8_t>>(bytes), 17);
    // More than two rows fit a page, so both rows are listed at once and the item count equals the
    // row count.
    ASSERT_GT(hex.RowsPerPage(), 2u);
    ASSERT_EQ(hex.List()->topLevelItemCount(), 2);
    EXPECT_EQ(hex.List()->topLevelItem(1)->text(0), QStringLiteral("00000010"));
    EXPECT_EQ(hex.List()->topLevelItem(1)->text(1), QStringLiteral(" : 51"));
    // 0 .. rows - 1 (0 .. 1 here), so that 2^31 rows of 32 GiB still fit the scroll bar.
    EXPECT_EQ(hex.ScrollBar()->minimum(), 0);
    EXPECT_EQ(hex.ScrollBar()->maximum(), 1);
}

// HEX_SIZE_LIMIT / 16 rows must be 2^31, the largest count whose last index, INT32_MAX, still fits
// the scroll bar's int range; SB_BOTTOM puts the top row on that index.
TEST(HexView, ThirtyTwoGiBFitsTheScrollRange) {
    TestApp();
    CListCtrlHex hex;
    hex.resize(600, 300);
    hex.show();
    DeviceRecord device;  // no device: the pages read nothing, the range is what counts
    device.geometry.bytesPerSector = 512;
    hex.LoadSectorList({}, HEX_SIZE_LIMIT, device);
    EXPECT_EQ(hex.TotalRows(), uint64_t(1) << 31);
    EXPECT_EQ(hex.ScrollBar()->maximum(), INT32_MAX);
    EXPECT_EQ(hex.List()->topLevelItemCount(), 0) << "no sector listed: nothing shown, never device sector 0";
    hex.ScrollTo(CListCtrlHex::SB_BOTTOM);
    EXPECT_EQ(hex.TopRow(), uint32_t(INT32_MAX));
}

// While hidden, the view has no height and so no rows; once shown, it lists one page. After a page
// down the top row is small, and a taller view keeps that top row, lists more rows and steps the
// scroll bar by the new page.
TEST(HexView, RowsPerPageFollowTheViewsHeight) {
    TestApp();
    CListCtrlHex hex;
    hex.resize(600, 200);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(4096, uint8_t(0x41));
    hex.LoadBytes(bytes, bytes->size());
    EXPECT_EQ(hex.RowsPerPage(), 0u) << "hidden: no rows yet";
    EXPECT_EQ(hex.List()->topLevelItemCount(), 0);
    hex.show();
    const uint32_t small = hex.RowsPerPage();
    ASSERT_GT(small, 0u);
    EXPECT_EQ(hex.List()->topLevelItemCount(), int(small)) << "shown: the page is filled";
    hex.ScrollTo(CListCtrlHex::SB_PAGEDOWN);
    hex.resize(600, 400);
    EXPECT_GT(hex.RowsPerPage(), small);
    EXPECT_EQ(hex.TopRow(), small) << "a resize keeps the top row";
    EXPECT_EQ(hex.List()->topLevelItemCount(), int(hex.RowsPerPage()));
    EXPECT_EQ(hex.ScrollBar()->pageStep(), int(hex.RowsPerPage()));
}

// A wheel notch is 120 units and moves one page; smaller deltas add up, so four of 30 make one
// page, and a positive delta moves back up.
TEST(HexView, WheelNotchMovesOnePageAndTouchpadStepsAddUp) {
    TestApp();
    CListCtrlHex hex;
    hex.resize(600, 300);
    hex.show();
    auto bytes = std::make_shared<const std::vector<uint8_t>>(64 * 1024, uint8_t(7));
    hex.LoadBytes(bytes, bytes->size());
    const uint32_t page = hex.RowsPerPage();
    ASSERT_GT(page, 0u);
    // The event carries only an angle delta and goes to the list's viewport, where the tree widget
    // receives wheel input.
    auto wheel = [&](int dy) {
        QWheelEvent e(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(hex.List()->viewport(), &e);
    };
    wheel(-120);
    EXPECT_EQ(hex.TopRow(), page);
    for (int i = 0; i < 3; ++i) wheel(-30);
    EXPECT_EQ(hex.TopRow(), page) << "three quarters of a notch move nothing yet";
    wheel(-30);
    EXPECT_EQ(hex.TopRow(), 2 * page);
    wheel(120);
    EXPECT_EQ(hex.TopRow(), page);
    // Dragging the thumb moves only the thumb; the rows follow when it is let go.
    const QString before = hex.List()->topLevelItem(0)->text(0);
    // With the slider held down, setSliderPosition moves only the thumb; on release the top row
    // becomes 100, at offset 100 * 16 = 1,600 = 0x640.
    hex.ScrollBar()->setSliderDown(true);
    hex.ScrollBar()->setSliderPosition(100);
    EXPECT_EQ(hex.List()->topLevelItem(0)->text(0), before);
    hex.ScrollBar()->setSliderDown(false);
    EXPECT_EQ(hex.TopRow(), 100u);
    EXPECT_EQ(hex.List()->topLevelItem(0)->text(0), QStringLiteral("00000640"));
}

// A file of 1 MiB is read whole once and kept in memory; one byte more switches the view to list
// mode, where each page is read as it is shown.
TEST(PreviewReads, OneMiBIsReadOnceAndOneByteMoreReadsAPageAtATime) {
    ScannedVolume v("preview_fat32.img");
    CListCtrlHex* hex = v.page->HexView();
    const uint64_t before = v.BytesRead();
    v.Preview("Data/One_MiB.bin");
    const uint64_t afterLoad = v.BytesRead();
    // The read is at least the file's 0x100000 bytes and under twice that, so the hex view and the
    // tabs share one read.
    EXPECT_GE(afterLoad - before, 0x100000u);
    EXPECT_LT(afterLoad - before, 0x200000u) << "read once for the hex view and the tabs";
    EXPECT_FALSE(hex->ListMode());
    hex->ScrollTo(CListCtrlHex::SB_PAGEDOWN);
    hex->ScrollTo(CListCtrlHex::SB_BOTTOM);
    EXPECT_EQ(v.BytesRead(), afterLoad) << "pages of a file in memory read nothing";
    const std::vector<uint8_t> whole = ReadWholeFile(FixturePath("preview_fat32.img"));
    (void)whole;

    v.Preview("Data/One_MiB_plus.bin");
    const uint64_t listed = v.BytesRead();
    EXPECT_TRUE(hex->ListMode());
    // Switching to list mode reads under 64 KiB, far less than the file.
    EXPECT_LT(listed - afterLoad, 0x10000u) << "a file over 1 MiB is listed, not read";
    for (int i = 0; i < 3; ++i) {
        const uint64_t at = v.BytesRead();
        hex->ScrollTo(CListCtrlHex::SB_PAGEDOWN);
        WaitForPage(*hex);
        EXPECT_GT(v.BytesRead(), at);
        // A page costs its rows' bytes plus at most two 512-byte sectors, since its first and last
        // bytes may sit inside sectors that reach past it.
        EXPECT_LE(v.BytesRead() - at, uint64_t(hex->RowsPerPage()) * 16 + 2 * 512) << "one page";
    }
    // The last row holds the one byte past 1 MiB.
    hex->ScrollTo(CListCtrlHex::SB_BOTTOM);
    WaitForPage(*hex);
    // 0x100001 bytes make 0x10001 rows; the bottom puts the top row on the last one, at offset
    // 0x100000, which holds the single extra byte.
    ASSERT_EQ(hex->List()->topLevelItemCount(), 1);
    EXPECT_EQ(hex->List()->topLevelItem(0)->text(0), QStringLiteral("00100000"));
    EXPECT_EQ(ShownBytes(hex).size(), 1u);

    // Asked again (a resize, a sort): nothing is read and the same file stays.
    const uint64_t again = v.BytesRead();
    v.page->PreviewFile(*v.Find("Data/One_MiB_plus.bin"));
    WaitForPreview(*v.page);
    EXPECT_EQ(v.BytesRead(), again);
    // The top row stays at 0x100000 / 16 = 65,536, so the repeat kept the view where it was.
    EXPECT_EQ(hex->TopRow(), uint32_t(0x100000 / 16));
}

// The reference bytes come from ReadFileForPreview directly and are held to a known digest before
// the page is compared with them.
TEST(PreviewReads, PageAcrossAFragmentBoundaryShowsBothRuns) {
    ScannedVolume v("fat32.img");
    auto f = v.Find("Frag/fragmented.bin");
    ASSERT_TRUE(f);
    const FileRecord record = *v.store.File(*f);
    ASSERT_EQ(RestoreVolumeOfItem(v.ctx, v.store, f->node), 0u);
    std::vector<uint8_t> source;
    ASSERT_EQ(ReadFileForPreview(v.ctx, record, &source), record.size);
    ASSERT_EQ(Sha256Hex(source.data(), source.size()),
              "81574956f17a1c211adbb32e361ede99c8364c528dcdff1148569308506e1fb0");

    v.page->PreviewFile(*f);
    WaitForPreview(*v.page);
    CListCtrlHex* hex = v.page->HexView();
    ASSERT_TRUE(hex->ListMode());
    // The first run is clusters 78649-80629 (1,981 clusters of 512 bytes); the page starts two rows before its end.
    const uint64_t boundary = 1981 * 512;
    hex->ScrollBar()->setValue(int(boundary / 16 - 2));
    WaitForPage(*hex);
    ASSERT_EQ(hex->TopRow(), boundary / 16 - 2);
    const std::vector<uint8_t> shown = ShownBytes(hex);
    // More than 64 bytes shown means the page runs at least 32 bytes into the second run.
    ASSERT_GT(shown.size(), 64u);
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), source.begin() + (boundary - 32)));
}

TEST(PreviewReads, EveryPageOfAFragmentedFileEqualsTheSource) {
    // Paged down from the first row to the last, the pages put the file back together: every run boundary of
    // FAT32's and NTFS's fragmented files (mkfs.vfat and mtools; mkntfs and ntfs-3g) lands at its place.
    struct Case {
        const char* image;
        const char* path;
        const char* sha256;
    } cases[] = {
        {"fat32.img", "Frag/fragmented.bin", "81574956f17a1c211adbb32e361ede99c8364c528dcdff1148569308506e1fb0"},
        {"ntfs.img", "Frag/fragmented.bin", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ScannedVolume v(c.image);
        // A tall view: each page is read off the GUI thread, so fewer, larger pages keep the walk short.
        v.page->resize(900, 4000);
        auto f = v.Find(c.path);
        ASSERT_TRUE(f);
        v.page->PreviewFile(*f);
        WaitForPreview(*v.page);
        CListCtrlHex* hex = v.page->HexView();
        ASSERT_TRUE(hex->ListMode());
        const ListedFile record = v.store.File(*f);
        std::vector<uint8_t> pages(record->size, 0);
        uint64_t covered = 0;  // bytes from the start that the pages so far have shown
        while (true) {
            const uint64_t at = uint64_t(hex->TopRow()) * 16;
            const std::vector<uint8_t> shown = ShownBytes(hex);
            // Each page must start within what is already covered, so a gap between pages fails
            // here.
            ASSERT_LE(at, covered) << "a page was skipped";
            ASSERT_LE(at + shown.size(), pages.size());
            std::copy(shown.begin(), shown.end(), pages.begin() + at);
            covered = std::max(covered, at + shown.size());
            const uint32_t top = hex->TopRow();
            hex->ScrollTo(CListCtrlHex::SB_PAGEDOWN);
            WaitForPage(*hex);
            // At the end, page down cannot move the top row, and that ends the walk.
            if (hex->TopRow() == top) break;
        }
        ASSERT_EQ(covered, record->size);
        const std::string sha = Sha256Hex(pages.data(), pages.size());
        if (c.sha256) {
            EXPECT_EQ(sha, c.sha256);
        }
        // The manifest is named after the image without its four-character ".img" suffix, so
        // fat32.img reads fat32.manifest; for ntfs.img, which has no digest of its own, the
        // manifest's entry is the only digest check.
        for (const ManifestEntry& e : LoadManifest(std::string(c.image, std::strlen(c.image) - 4) + ".manifest")) {
            if (e.path == c.path) {
                EXPECT_EQ(sha, e.sha256);
            }
        }
    }
}

// Records are added beside a real file with only the name and size changed: one past
// HEX_SIZE_LIMIT, one at it, and a docx past PREVIEW_READ_LIMIT.
TEST(PreviewPage, OverThirtyTwoGiBIsRefusedAndThePreviousFileStays) {
    ScannedVolume v("preview_fat32.img");
    v.Preview("Texts/Six_hundred.txt");
    const auto shown = v.page->Shown();
    const int rows = v.page->HexView()->List()->topLevelItemCount();
    // A record of 32 GiB + 1 beside the real files (as a damaged directory entry could claim).
    auto f = *v.Find("Texts/Six_hundred.txt");
    FileRecord huge = *v.store.File(f);
    huge.name = "huge.bin";
    huge.size = HEX_SIZE_LIMIT + 1;
    const InsertedItem added = InsertResultRecord(v.store, v.ctx, f.node, huge, false);
    ASSERT_NE(added.node, 0u);
    // InsertResultRecord appends to the node's files, so the new record has the last index there;
    // the name check confirms it.
    const FileRef hugeRef{f.node, v.store.FileCount(f.node) - 1};
    ASSERT_EQ(v.store.File(hugeRef)->name, "huge.bin");
    v.page->PreviewFile(hugeRef);
    WaitForPreview(*v.page);
    // The refusal is a single message, and the shown file and its hex rows stay those of
    // Six_hundred.txt.
    EXPECT_EQ(v.ui.Count("message File size too large"), 1u);
    EXPECT_EQ(v.page->Shown(), shown);
    EXPECT_EQ(v.page->HexView()->List()->topLevelItemCount(), rows);

    // Exactly 32 GiB is taken; the reader lists nothing for it here, so nothing is shown (no sector 0).
    FileRecord limit = huge;
    limit.name = "limit.bin";
    limit.size = HEX_SIZE_LIMIT;
    InsertResultRecord(v.store, v.ctx, f.node, limit, false);
    v.page->PreviewFile(FileRef{f.node, v.store.FileCount(f.node) - 1});
    WaitForPreview(*v.page);
    // Still one message, since a size equal to the limit is accepted.
    EXPECT_EQ(v.ui.Count("message File size too large"), 1u);
    EXPECT_EQ(v.page->HexView()->List()->topLevelItemCount(), 0);

    // A docx above 64 MiB stays in hex; its TEXT tab keeps "Loading file....".
    FileRecord docx = huge;
    docx.name = "big.docx";
    docx.size = PREVIEW_READ_LIMIT + 1;
    InsertResultRecord(v.store, v.ctx, f.node, docx, false);
    v.page->PreviewFile(FileRef{f.node, v.store.FileCount(f.node) - 1});
    WaitForPreview(*v.page);
    EXPECT_EQ(v.page->TextBox()->toPlainText(), QStringLiteral("Loading file...."));
    EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_HEX));
}

// The colour of a grab of the picture at a fraction of its size.
QColor Sample(const QImage& grab, double fx, double fy) {
    return grab.pixelColor(int(grab.width() * fx), int(grab.height() * fy));
}
// Each channel must be within 39 of the wanted value, which leaves room for JPEG loss and scaling.
bool Near(const QColor& c, int r, int g, int b) {
    return std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 && std::abs(c.blue() - b) < 40;
}

TEST(PreviewPage, JpegAndPngFromFat32ShowInTheImageTab) {
    ScannedVolume v("preview_fat32.img");
    // Halves.jpg is sampled a quarter and three quarters across its middle row for red, then blue;
    // Bands.png is sampled a quarter and three quarters down its middle column for green, then
    // yellow.
    struct Case {
        const char* path;
        double x1, y1, x2, y2;
        int c1[3], c2[3];
    } cases[] = {
        {"Pictures/Halves.jpg", 0.25, 0.5, 0.75, 0.5, {255, 0, 0}, {0, 0, 255}},
        {"Pictures/Bands.png", 0.5, 0.25, 0.5, 0.75, {0, 192, 0}, {255, 255, 0}},
    };
    for (const Case& c : cases) {
        v.Preview(c.path);
        EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_IMAGE)) << c.path;
        EXPECT_FALSE(v.page->Picture()->Image().isNull()) << c.path;
        const QImage grab = v.page->Picture()->grab().toImage();
        // The grab is wider than 100 pixels, so the fractional samples fall well inside the
        // picture.
        ASSERT_GT(grab.width(), 100) << c.path;
        const QColor a = Sample(grab, c.x1, c.y1), b = Sample(grab, c.x2, c.y2);
        EXPECT_TRUE(Near(a, c.c1[0], c.c1[1], c.c1[2])) << c.path << " " << a.name().toStdString();
        EXPECT_TRUE(Near(b, c.c2[0], c.c2[1], c.c2[2])) << c.path << " " << b.name().toStdString();
        // Pictures get NO_TEXT_PREVIEW in the text box, not the _UPPER form that an archive gets.
        EXPECT_EQ(v.page->TextBox()->toPlainText(), QString::fromUtf8(NO_TEXT_PREVIEW));
    }
}

TEST(PreviewPage, TextInPiecesAndCategoriesThatStayHex) {
    ScannedVolume v("preview_fat32.img");
    v.Preview("Texts/Six_hundred.txt");
    EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_TEXT));
    const ListedFile r = v.store.File(*v.Find("Texts/Six_hundred.txt"));
    std::vector<uint8_t> src;
    ASSERT_EQ(ReadFileForPreview(v.ctx, *r, &src), 600u);
    const QString s = QString::fromLatin1(reinterpret_cast<const char*>(src.data()), 600);
    // Read as Latin-1, the 600 bytes show as pieces of 256, 256 and 88, each ended by a line feed,
    // with one more line feed at the end.
    EXPECT_EQ(v.page->TextBox()->toPlainText(),
              s.mid(0, 256) + "\n" + s.mid(256, 256) + "\n" + s.mid(512, 88) + "\n\n");

    v.Preview("Texts/Utf8.txt");
    EXPECT_TRUE(v.page->TextBox()->toPlainText().startsWith(QStringLiteral("Grüße aus Köln — 日本語のテキスト.\n")));
    v.Preview("Texts/Cp1252.txt");
    EXPECT_TRUE(v.page->TextBox()->toPlainText().startsWith(QStringLiteral("Café crème €5, naïve.\n")));

    // A known archive type and a file of no known category both stay on the hex tab, each with its
    // own no-preview text.
    v.Preview("Texts/Archive.zip");
    EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_HEX));
    EXPECT_EQ(v.page->TextBox()->toPlainText(), QString::fromUtf8(NO_TEXT_PREVIEW_UPPER));
    EXPECT_GT(v.page->HexView()->List()->topLevelItemCount(), 0);
    v.Preview("Data/One_MiB.bin");  // no extension of a known category: hex only
    EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_HEX));
    EXPECT_EQ(v.page->TextBox()->toPlainText(), QString::fromUtf8(NO_TEXT_PREVIEW));
}

TEST(PreviewPage, OfficeTextAndTheLastFileAskedForWins) {
    ScannedVolume v("preview_fat32.img");
    v.Preview("Texts/Letter.docx");
    EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_TEXT));
    const QString text = v.page->TextBox()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Kavro fixture, first paragraph."))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("café, naïve, Grüße, 5 €"))) << text.toStdString();

    // Two clicks in a row: the first read may still run when the second file is asked for; only the second shows.
    v.page->PreviewFile(*v.Find("Pictures/Halves.jpg"));
    v.page->PreviewFile(*v.Find("Texts/Six_hundred.txt"));
    EXPECT_EQ(v.page->TextBox()->toPlainText(), QStringLiteral("Loading file...."));
    WaitForPreview(*v.page);
    EXPECT_EQ(v.page->Shown(), v.Find("Texts/Six_hundred.txt"));
    EXPECT_EQ(v.page->Tabs()->currentIndex(), int(TAB_TEXT));
    EXPECT_TRUE(v.page->Picture()->Image().isNull());
}

TEST(PreviewText, BoundsAndOfficeLineFeeds) {
    TestApp();
    // With 5,000 bytes past PREVIEW_TEXT_LIMIT, the text keeps exactly the limit's count of bytes
    // and then TEXT_CUT_NOTE.
    const std::vector<uint8_t> big(PREVIEW_TEXT_LIMIT + 5000, 'a');
    const QString t = TextPreviewOf(big);
    EXPECT_TRUE(t.endsWith(QString::fromUtf8(TEXT_CUT_NOTE)));
    EXPECT_EQ(t.left(t.size() - QString::fromUtf8(TEXT_CUT_NOTE).size()).count(QLatin1Char('a')),
              qsizetype(PREVIEW_TEXT_LIMIT));
    // A zero byte ends its piece; the next piece starts at its own 256-byte mark.
    std::vector<uint8_t> zeros(300, 'b');
    zeros[10] = 0;
    // Piece 0 is bytes 0 to 255 and stops at the zero at index 10, giving 10 b's; piece 1 is bytes
    // 256 to 299, giving 44 b's; then comes the closing line feed.
    EXPECT_EQ(TextPreviewOf(zeros), QString(10, QLatin1Char('b')) + "\n" + QString(44, QLatin1Char('b')) + "\n\n");

    const std::string office(600, 'x');
    const QString x = QString(256, QLatin1Char('x'));
    // 600 x's come back as a line feed, 256 x's, a line feed, the other 344 x's and a line feed,
    // so only the first 256 are split off.
    EXPECT_EQ(OfficePreviewOf(office), "\n" + x + "\n" + x + QString(88, QLatin1Char('x')) + "\n");
    EXPECT_EQ(OfficePreviewOf(""), QString::fromUtf8(NO_TEXT_PREVIEW_UPPER));
}

TEST(FileIcons, OneProviderCallPerFullExtensionAndAlwaysAnIcon) {
    TestApp();
    std::vector<QString> asked;
    // The provider records each name it is asked for, so the count shows how often the cache
    // misses.
    SetFileIconProvider([&](const QString& name) {
        asked.push_back(name);
        return QIcon();  // no theme: the cache falls back to the generic icon
    });
    const int json = GetFileIconIndex("json", QStringLiteral(".json"));
    EXPECT_EQ(GetFileIconIndex("json", QStringLiteral(".json")), json);
    EXPECT_EQ(asked.size(), 1u) << "the second lookup is answered from the cache";
    EXPECT_NE(GetFileIconIndex("jsonl", QStringLiteral(".jsonl")), json) << "not cut to four characters";
    EXPECT_NE(GetFileIconIndex("c++", QStringLiteral(".c++")), GetFileIconIndex("c--", QStringLiteral(".c--")));
    // Four asks: json once, then jsonl, c++ and c--, each a distinct full extension.
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_FALSE(FileIconAt(json).isNull());
    // A name with no extension is looked up as "*.*".
    EXPECT_FALSE(FileIconForName("NOEXT").isNull());
    EXPECT_EQ(asked.back(), QStringLiteral("*.*"));
    // The extension is the part after the last dot, in lower case, and a name whose only dot comes
    // first has none.
    EXPECT_EQ(FileIconExtension("Photo.JPEG"), "jpeg");
    EXPECT_EQ(FileIconExtension("archive.tar.gz"), "gz");
    EXPECT_EQ(FileIconExtension(".bashrc"), "");
    // With the provider cleared, a lookup still yields an icon.
    SetFileIconProvider({});
    EXPECT_FALSE(FileIconForName("a.txt").isNull()) << "the MIME database or the generic icon";
}

}  // namespace
