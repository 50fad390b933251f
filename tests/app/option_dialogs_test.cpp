// The option dialogs return the values of their choices: the unformat options, the scan range on its sliders,
// and the file types.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTreeWidget>

#include "app/core/scripted_ui_port.h"
#include "app/dlg_file_types.h"
#include "app/dlg_format_attr.h"
#include "app/dlg_rawpage.h"
#include "deepscan/file_type_table.h"
#include "qt_test_app.h"

namespace {

// Gathers the combo box's item texts in index order, so a test compares the whole list, its order
// included.
QStringList Items(QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
}

}  // namespace

// A fresh dialog starts on Same As Now, 8 KB and NOT SURE, and accepted unchanged these come back
// as {16, 0, 0}.
TEST(FormatAttrDialog, SortedListsAndTheirValues) {
    TestApp();
    DlgFormatAttr d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Format recovery properties"));
    // The lists are in plain string order, not by size: "128 KB" comes before "16 KB", and "512 B"
    // comes after "4 KB".
    EXPECT_EQ(Items(d.FileSystemList()), (QStringList{"EXFAT", "FAT16", "FAT32", "NTFS", "Same As Now"}));
    EXPECT_EQ(Items(d.ClusterList()),
              (QStringList{"1 KB", "128 KB", "16 KB", "2 KB", "32 KB", "4 KB", "512 B", "64 KB", "8 KB", "NOT SURE"}));
    EXPECT_EQ(d.FileSystemList()->currentText(), QStringLiteral("Same As Now"));
    EXPECT_EQ(d.ClusterList()->currentText(), QStringLiteral("8 KB"));
    EXPECT_EQ(d.CopyList()->currentText(), QStringLiteral("NOT SURE"));
    d.accept();
    EXPECT_EQ(d.Options(), (FormatAttrOptions{16, 0, 0}));

    // Every list is changed at once: NOT SURE as the cluster size gives 0 in the first field, the
    // FAT2 copy gives 2 in the second, and EXFAT gives FS_EXFAT in the third.
    DlgFormatAttr chosen;
    chosen.ClusterList()->setCurrentText(QStringLiteral("NOT SURE"));
    chosen.FileSystemList()->setCurrentText(QStringLiteral("EXFAT"));
    chosen.CopyList()->setCurrentText(QStringLiteral("FAT2 for EXFAT/FAT32"));
    chosen.accept();
    EXPECT_EQ(chosen.Options(), (FormatAttrOptions{0, 2, FS_EXFAT}));
}

// 1,000,000 sectors of 512 bytes are 512,000,000 bytes, and 512,000,000 / 1,048,576 is 488.28, the
// size shown; Scale().step is 10,000, a hundredth of the sector count.
TEST(RangeDialog, MillionSectorsOf512Bytes) {
    TestApp();
    DlgRawpage d(1000000, 512);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Set Properties for Scanning"));
    EXPECT_EQ(d.SizeText()->text(), QStringLiteral("Drive Size:") + QStringLiteral("    488.28 MB"));
    EXPECT_EQ(d.EndSlider()->value(), 100);
    EXPECT_EQ(d.Scale().step, 10000u);
    // Moving the start slider alone leaves the start edit at 0, and the accepted range is still
    // the whole drive, 0 to 999,999.
    d.StartSlider()->setValue(50);
    EXPECT_EQ(d.StartEdit()->text(), QStringLiteral("0"));
    d.accept();
    EXPECT_EQ(d.Range(), (ScanRangeOptions{0, 999999}));
}

TEST(RangeDialog, SlidersStayOrderedAndEditsInStep) {
    TestApp();
    // A GiB holds 2^21 sectors of 512 bytes, and the edits count in GiB: the last sector lies in
    // GiB 199, and end slider 40 of 100 reads 40 * 200 / 100 = 80.
    const uint64_t sectors = uint64_t(200) << 21;  // 200 GiB of 512-byte sectors
    DlgRawpage d(sectors, 512);
    EXPECT_EQ(d.EndEdit()->text(), QStringLiteral("199"));
    d.EndSlider()->setValue(40);
    EXPECT_EQ(d.EndEdit()->text(), QStringLiteral("80"));
    // The start slider moved past the end pulls the end along, and both edits follow.
    d.StartSlider()->setValue(60);
    // Start 60 is past end 40, so the end is pulled up to 60 and both edits read 60 * 2 = 120.
    EXPECT_EQ(d.EndSlider()->value(), 60);
    EXPECT_EQ(d.StartEdit()->text(), QStringLiteral("120"));
    EXPECT_EQ(d.EndEdit()->text(), QStringLiteral("120"));
    // The end slider moved below the start pulls the start back.
    d.EndSlider()->setValue(25);
    // End 25 is below start 60, so the start drops to 25 and both edits read 50.
    EXPECT_EQ(d.StartSlider()->value(), 25);
    EXPECT_EQ(d.StartEdit()->text(), QStringLiteral("50"));
    EXPECT_EQ(d.EndEdit()->text(), QStringLiteral("50"));
    d.accept();
    ScanRangeOptions r = d.Range();
    EXPECT_EQ(r.firstSector, uint64_t(50) << 21);
    EXPECT_LE(r.firstSector, r.endSector);
    // Here (sectors - 1) * 512 modulo 2^30 is 2^30 - 512, which is 2^21 - 1 sectors, so the end is
    // the last sector of GiB 50, counting from 0.
    EXPECT_EQ(r.endSector, (uint64_t(50) << 21) + ((((sectors - 1) * 512) & ((1u << 30) - 1)) / 512));
}

// A drive of 0 sectors gives the range 0..0, and 5,000 sectors of unknown size give 0..4,999;
// either way the start slider is off and no size follows the label.
TEST(RangeDialog, EmptyDeviceOrNoSectorSize) {
    TestApp();
    struct Case {
        uint64_t total, bytes;
        ScanRangeOptions want;
    };
    const Case cases[] = {{0, 512, {0, 0}}, {5000, 0, {0, 4999}}};
    for (const Case& c : cases) {
        DlgRawpage d(c.total, c.bytes);
        EXPECT_FALSE(d.StartSlider()->isEnabled());
        EXPECT_EQ(d.SizeText()->text(), QStringLiteral("Drive Size:"));
        d.accept();
        EXPECT_EQ(d.Range(), c.want) << c.total << "x" << c.bytes;
    }
}

TEST(FileTypesDialog, OkStoresTheChecksCancelKeepsThem) {
    TestApp();
    // g_fileTypeTable is global and read by later dialogs, so its checked flags are saved here and
    // put back once the test ends.
    std::vector<int32_t> saved;
    for (const FileTypeEntry& e : g_fileTypeTable) saved.push_back(e.checked);
    {
        CDlgFileTypes d;
        EXPECT_EQ(d.windowTitle(), QStringLiteral("File Types Select"));
        QTreeWidget* list = d.TypeList();
        ASSERT_EQ(list->topLevelItemCount(), 57);
        EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("File Type"));
        EXPECT_EQ(list->topLevelItem(5)->text(0), QStringLiteral("Microsoft Office2007 PPT!"));
        EXPECT_EQ(list->topLevelItem(44)->checkState(0), Qt::Unchecked);  // "Windows Icon!" starts unchecked
        list->topLevelItem(5)->setCheckState(0, Qt::Unchecked);
        list->topLevelItem(44)->setCheckState(0, Qt::Checked);
        // Cancel after changing rows 5 and 44 must leave the table as it was.
        d.reject();
    }
    EXPECT_EQ(g_fileTypeTable[5].checked, 1);
    EXPECT_EQ(g_fileTypeTable[44].checked, 0);
    {
        CDlgFileTypes d;
        d.TypeList()->topLevelItem(5)->setCheckState(0, Qt::Unchecked);
        d.TypeList()->topLevelItem(44)->setCheckState(0, Qt::Checked);
        d.accept();
    }
    EXPECT_EQ(g_fileTypeTable[5].checked, 0);
    EXPECT_EQ(g_fileTypeTable[44].checked, 1);
    // The unchecked PPT row reaches IsFileTypeChecked, so the pptx type code now reads as
    // unchecked.
    EXPECT_FALSE(IsFileTypeChecked(MakeFileTypeCode("pptx")));
    {
        CDlgFileTypes d;  // the choices hold for the next scan
        EXPECT_EQ(d.TypeList()->topLevelItem(5)->checkState(0), Qt::Unchecked);
    }
    for (size_t i = 0; i < saved.size(); ++i) g_fileTypeTable[i].checked = saved[i];
}
