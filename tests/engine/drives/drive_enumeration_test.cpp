#include "engine/drives/drive_enumeration.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/conversions.h"
#include "engine/drives/slot_boot_sectors.h"
#include "engine/layout/boot_sector.h"
#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "platform/bytes.h"
#include "tests/support/fixtures.h"

namespace {

// Reads length bytes at offset of a file, plainly: the expectations come from the image itself.
std::vector<uint8_t> FileBytes(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    std::vector<uint8_t> out(length);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
    EXPECT_EQ(size_t(in.gcount()), length) << path;
    return out;
}

uint64_t FileSize(const std::string& path) {
    return std::filesystem::file_size(path);
}

// The "#partition" lines of a disk manifest: start sector and count of each partition in table order, the
// extended container left out.
std::vector<std::pair<uint64_t, uint64_t>> ManifestPartitions(const std::string& manifest) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::ifstream in(FixtureSourcePath(manifest));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#partition\t", 0) != 0) continue;
        std::stringstream ss(line.substr(11));
        std::string number, start, count, type;
        std::getline(ss, number, '\t');
        std::getline(ss, start, '\t');
        std::getline(ss, count, '\t');
        std::getline(ss, type, '\t');
        if (type == "0x05" || type == "0x0f" || type == "0x85") continue;
        out.emplace_back(std::stoull(start), std::stoull(count));
    }
    return out;
}

// What a volume's own boot sector says: file-system type, sector count and where its 80 parameter bytes sit.
struct Expected {
    std::string label;
    uint8_t fsType;
    std::string image;  // the file that holds it
    uint64_t offset;    // of its first sector in that file
    uint64_t deviceBytes;
};

uint64_t StatedBytes(const Expected& e, const std::vector<uint8_t>& boot) {
    switch (e.fsType) {
        case FS_NTFS:
            return ReadLe(boot.data(), NTFS_TOTAL_SECTORS) * ReadLe(boot.data(), BPB_BYTES_PER_SECTOR);
        case FS_FAT32:
            return uint64_t(ReadLe(boot.data(), BPB_TOTAL_SECTORS_32)) * ReadLe(boot.data(), BPB_BYTES_PER_SECTOR);
        case FS_EXFAT:
            return ReadLe(boot.data(), EXFAT_VOLUME_LENGTH) << ReadLe(boot.data(), EXFAT_BYTES_PER_SECTOR_SHIFT);
        default:
            return e.deviceBytes;
    }
}

void ExpectVolumeRow(const ScanContext& ctx, const DriveListRow& row, const Expected& e) {
    SCOPED_TRACE(e.label);
    EXPECT_EQ(row.label, e.label);
    const int slot = e.label[0] - 'A';
    EXPECT_EQ(row.slot, slot);
    EXPECT_EQ(row.deviceIndex, slot + 1);
    EXPECT_FALSE(row.wholeDisk);
    EXPECT_TRUE(row.describe.empty());
    const std::vector<uint8_t> boot = FileBytes(e.image, e.offset, 512);
    EXPECT_EQ(row.sizeBytes, StatedBytes(e, boot));
    EXPECT_EQ(row.sizeText, FormatSizeText(row.sizeBytes));
    EXPECT_EQ(row.drive.partition.fsType, e.fsType);
    EXPECT_EQ(row.drive.partition.firstSector, 0u);
    EXPECT_EQ(row.drive.device.size, e.deviceBytes);
    EXPECT_EQ(row.drive.device.kind, uint32_t(DEVICE_VOLUME));
    ASSERT_TRUE(ctx.g_partitions[size_t(slot)]);
    EXPECT_EQ(*ctx.g_partitions[size_t(slot)], row.drive.partition);
    ASSERT_TRUE(ctx.g_bootSectors[size_t(slot)]);
    const auto& copy = *ctx.g_bootSectors[size_t(slot)];
    if (e.fsType == FS_RAW) {
        std::vector<uint8_t> blank(512, 0);
        WriteLe<uint16_t>(blank.data(), BPB_BYTES_PER_SECTOR, 512);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), blank.begin()));
        EXPECT_EQ(Le16(row.drive.bootParams.data()), 512);
    } else {
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), boot.begin()));  // the volume's first sector
        const size_t at = e.fsType == FS_EXFAT ? 0x40 : 0x0B;
        EXPECT_EQ(0, std::memcmp(row.drive.bootParams.data(), &boot[at], BOOT_PARAMS_BYTES));
    }
}

void ExpectDiskRow(const ScanContext& ctx, const DriveListRow& row, int number, const std::string& image) {
    SCOPED_TRACE(image);
    const std::string label = "Hard drive " + std::to_string(number);
    EXPECT_EQ(row.label, label);
    EXPECT_EQ(row.describe, label);
    EXPECT_TRUE(row.wholeDisk);
    EXPECT_EQ(row.slot, FIRST_DISK_SLOT + number);
    EXPECT_EQ(row.sizeBytes, FileSize(image));
    EXPECT_EQ(row.sizeText, FormatSizeText(FileSize(image)));
    EXPECT_EQ(row.drive.device.kind, uint32_t(DEVICE_DISK));
    EXPECT_EQ(row.drive.device.diskNumber, uint32_t(number));
    EXPECT_EQ(row.drive.partition.fsType, FS_WHOLE_DISK);
    EXPECT_EQ(row.drive.partition.sectorCount, FileSize(image) / 512);
    EXPECT_EQ(Le16(row.drive.bootParams.data()), 512);
    EXPECT_TRUE(ctx.g_devices[size_t(row.slot)].Valid());
}

// The volumes of mbr_disk.img (NTFS, FAT32, exFAT stored as type 7) and fat32.img as a bare volume.
std::vector<Expected> MbrAndBareVolumes() {
    const std::string disk = FixturePath("mbr_disk.img"), bare = FixturePath("fat32.img");
    const auto parts = ManifestPartitions("mbr_disk.manifest");
    EXPECT_EQ(parts.size(), 3u);
    if (parts.size() != 3) return {};
    return {
        {"C:(NTFS)", FS_NTFS, disk, parts[0].first * 512, parts[0].second * 512},
        {"D:(FAT32)", FS_FAT32, disk, parts[1].first * 512, parts[1].second * 512},
        {"E:(ExFat)", FS_EXFAT, disk, parts[2].first * 512, parts[2].second * 512},
        {"F:(FAT32)", FS_FAT32, bare, 0, FileSize(bare)},
    };
}

ScanContext& InMode(ScanContext& ctx, uint8_t mode, uint8_t submode) {
    ctx.g_scanMode = mode;
    ctx.g_scanSubmode = submode;
    return ctx;
}

TEST(EnumerateDrives, UndeleteListsTheVolumesWithTheirBootSectorSizes) {
    ScanContext ctx;
    const DeviceCatalog catalog = LoadImageCatalog({FixturePath("mbr_disk.img"), FixturePath("fat32.img")});
    const DriveEnumeration list = EnumerateDrives(InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_UNDELETE), catalog);
    EXPECT_FALSE(list.noReadAccess);
    const std::vector<Expected> expected = MbrAndBareVolumes();
    ASSERT_EQ(list.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ExpectVolumeRow(ctx, list.rows[i], expected[i]);
    // The exFAT partition's table entry says 7; the drive list stores what its boot sector proves.
    EXPECT_EQ(FileBytes(FixturePath("mbr_disk.img"), 0x1BE + 2 * 16 + 4, 1)[0], 0x07);
    for (int slot = FIRST_DISK_SLOT; slot < SLOT_COUNT; ++slot) EXPECT_FALSE(ctx.g_devices[size_t(slot)].Valid());
}

// The same volumes in a GPT disk give the rows they give in the MBR disk, in every mode: labels, sizes, partition
// entries and boot parameters (a partition with the Linux type GUID is listed by its FAT32 boot sector); with the
// primary GPT damaged, from the backup one.
TEST(EnumerateDrives, GptDisksListTheRowsOfTheSameVolumesInAnMbrDisk) {
    struct Mode {
        uint8_t mode, submode;
        size_t rows;
    };
    const Mode modes[] = {{SCAN_MODE_DRIVE, SUBMODE_UNDELETE, 3},
                          {SCAN_MODE_UNFORMAT, SUBMODE_NONE, 3},
                          {SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN, 4},
                          {SCAN_MODE_DRIVE, SUBMODE_RECOVER_PARTITION, 1}};
    for (const std::vector<uint64_t>& zeroed : {std::vector<uint64_t>{}, std::vector<uint64_t>{1}}) {
        const std::string gpt = AssembleDiskFixture("gpt_disk.img", zeroed);
        ASSERT_FALSE(gpt.empty());
        for (const Mode& m : modes) {
            SCOPED_TRACE("mode " + std::to_string(m.mode) + "/" + std::to_string(m.submode) +
                         (zeroed.empty() ? "" : ", primary GPT damaged"));
            ScanContext mbrCtx, gptCtx;
            const DriveEnumeration want =
                EnumerateDrives(InMode(mbrCtx, m.mode, m.submode), LoadImageCatalog({FixturePath("mbr_disk.img")}));
            const DriveEnumeration got = EnumerateDrives(InMode(gptCtx, m.mode, m.submode), LoadImageCatalog({gpt}));
            ASSERT_EQ(want.rows.size(), m.rows);
            ASSERT_EQ(got.rows.size(), want.rows.size());
            for (size_t i = 0; i < got.rows.size(); ++i) {
                const DriveListRow &g = got.rows[i], &w = want.rows[i];
                EXPECT_EQ(g.label, w.label);
                EXPECT_EQ(g.sizeText, w.sizeText);
                EXPECT_EQ(g.slot, w.slot);
                EXPECT_EQ(g.wholeDisk, w.wholeDisk);
                EXPECT_EQ(g.drive.partition.fsType, w.drive.partition.fsType) << g.label;
                EXPECT_EQ(g.drive.partition.sectorCount, w.drive.partition.sectorCount) << g.label;
                EXPECT_EQ(g.drive.bootParams, w.drive.bootParams) << g.label;
                EXPECT_EQ(g.drive.device.size, w.drive.device.size) << g.label;
                if (!g.wholeDisk) {
                    EXPECT_EQ(g.drive.device.handle->BaseOffset(), w.drive.device.handle->BaseOffset()) << g.label;
                }
            }
        }
    }
}

TEST(EnumerateDrives, TheEnvironmentNamesTheDiskImages) {
    const std::string images = FixturePath("mbr_disk.img") + ":" + FixturePath("fat32.img");
    ASSERT_EQ(setenv(DISK_IMAGES_VARIABLE, images.c_str(), 1), 0);
    ScanContext ctx;
    const DriveEnumeration list = EnumerateDrives(InMode(ctx, SCAN_MODE_UNFORMAT, SUBMODE_NONE));
    unsetenv(DISK_IMAGES_VARIABLE);
    // Unformat lists the volumes too; its rows are used by device index.
    const std::vector<Expected> expected = MbrAndBareVolumes();
    ASSERT_EQ(list.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ExpectVolumeRow(ctx, list.rows[i], expected[i]);
}

TEST(EnumerateDrives, FullScanAddsTheDisksAndRawRows) {
    ScanContext ctx;
    const std::string mbr = FixturePath("mbr_disk.img"), bare = FixturePath("fat32.img"),
                      ebr = FixturePath("ebr_disk.img");
    const DeviceCatalog catalog = LoadImageCatalog({mbr, bare, ebr});
    const DriveEnumeration list = EnumerateDrives(InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN), catalog);

    // The disks come first, then the volumes; ebr_disk.img's five partitions hold no file system.
    std::vector<Expected> volumes = MbrAndBareVolumes();
    const auto ebrParts = ManifestPartitions("ebr_disk.manifest");
    char letter = 'G';
    for (const auto& [start, count] : ebrParts) {
        volumes.push_back({std::string(1, letter++) + ":(RAW)", FS_RAW, ebr, start * 512, count * 512});
    }
    ASSERT_EQ(volumes.size(), 9u);
    ASSERT_EQ(list.rows.size(), 3 + volumes.size());
    ExpectDiskRow(ctx, list.rows[0], 0, mbr);
    ExpectDiskRow(ctx, list.rows[1], 1, bare);
    ExpectDiskRow(ctx, list.rows[2], 2, ebr);
    for (size_t i = 0; i < volumes.size(); ++i) ExpectVolumeRow(ctx, list.rows[3 + i], volumes[i]);
}

TEST(EnumerateDrives, RecoverPartitionListsTheDisksOnly) {
    ScanContext ctx;
    const std::string mbr = FixturePath("mbr_disk.img"), bare = FixturePath("fat32.img");
    const DriveEnumeration list =
        EnumerateDrives(InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_RECOVER_PARTITION), LoadImageCatalog({mbr, bare}));
    ASSERT_EQ(list.rows.size(), 2u);
    ExpectDiskRow(ctx, list.rows[0], 0, mbr);
    ExpectDiskRow(ctx, list.rows[1], 1, bare);
    for (int slot = 0; slot < FIRST_DISK_SLOT; ++slot) EXPECT_FALSE(ctx.g_devices[size_t(slot)].Valid());
}

TEST(EnumerateDrives, AnUnopenableDiskIsSkippedAndNoAccessAtAllIsReported) {
    ScanContext ctx;
    InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN);
    const std::string mbr = FixturePath("mbr_disk.img"), bare = FixturePath("fat32.img");
    DriveEnumeration list = EnumerateDrives(ctx, LoadImageCatalog({mbr, "/nonexistent/disk.img", bare}));
    EXPECT_FALSE(list.noReadAccess);
    EXPECT_EQ(list.errors.size(), 1u);
    ASSERT_GE(list.rows.size(), 2u);
    ExpectDiskRow(ctx, list.rows[0], 0, mbr);
    ExpectDiskRow(ctx, list.rows[1], 1, bare);

    list = EnumerateDrives(ctx, LoadImageCatalog({"/nonexistent/disk.img"}));
    EXPECT_TRUE(list.noReadAccess);
    EXPECT_TRUE(list.rows.empty());
    for (const DeviceRecord& d : ctx.g_devices) EXPECT_FALSE(d.Valid());  // the previous enumeration is gone
}

// An image shorter than one sector has a row of its own in every mode, after what the catalog lists: named by its
// file, with its size and why it cannot be read. It was left out without a word.
TEST(EnumerateDrives, AnImageShorterThanOneSectorHasARowThatSaysWhyInEveryMode) {
    const std::string dir = MakeTempDir();
    const std::string shortImage = dir + "/e.img";
    ASSERT_TRUE(WriteWholeFile(shortImage, std::vector<uint8_t>(511, 0)));
    const std::string why = shortImage + ": the image is shorter than one sector (511 bytes)";
    const struct {
        uint8_t mode, submode;
        size_t rowsBefore;  // the rows of mbr_disk.img
    } cases[] = {{SCAN_MODE_DRIVE, SUBMODE_UNDELETE, 3},
                 {SCAN_MODE_UNFORMAT, SUBMODE_NONE, 3},
                 {SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN, 4},
                 {SCAN_MODE_DRIVE, SUBMODE_RECOVER_PARTITION, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode) * 10 + c.submode);
        ScanContext ctx;
        const DriveEnumeration list = EnumerateDrives(InMode(ctx, c.mode, c.submode),
                                                      LoadImageCatalog({shortImage, FixturePath("mbr_disk.img")}));
        EXPECT_FALSE(list.noReadAccess);
        ASSERT_EQ(list.rows.size(), c.rowsBefore + 1);
        const DriveListRow& row = list.rows.back();
        EXPECT_EQ(row.label, "e.img");
        EXPECT_EQ(row.unreadable, why);
        EXPECT_EQ(row.sizeBytes, 511u);
        EXPECT_EQ(row.sizeText, "511 BYTE");
        EXPECT_EQ(row.slot, -1);
        EXPECT_EQ(row.drive.partition.sectorCount, 0u);
        for (size_t i = 0; i + 1 < list.rows.size(); ++i) EXPECT_TRUE(list.rows[i].unreadable.empty());
    }
    std::filesystem::remove_all(dir);
}

// A scratch volume: the first MiB of a fixture volume with one byte changed.
class ScratchVolume {
  public:
    ScratchVolume(const std::string& image, size_t offset, std::vector<uint8_t> bytes) {
        dir_ = MakeTempDir();
        path_ = dir_ + "/" + image;
        std::vector<uint8_t> data = FileBytes(FixturePath(image), 0, 1 << 20);
        std::memcpy(&data[offset], bytes.data(), bytes.size());
        EXPECT_TRUE(WriteWholeFile(path_, data));
    }
    ~ScratchVolume() { std::filesystem::remove_all(dir_); }
    const std::string& Path() const { return path_; }

  private:
    std::string dir_, path_;
};

TEST(EnumerateDrives, MutatedBootSectorsAreNotListedAsTheirFileSystem) {
    struct Case {
        const char* image;
        size_t offset;
        std::vector<uint8_t> bytes;
        const char* why;
    } cases[] = {
        {"ntfs.img", 0x0D, {0}, "NTFS with 0 sectors per cluster"},
        {"ntfs.img", 0x0D, {0xF0}, "NTFS with 2^16 sectors per cluster"},
        {"ntfs.img", 0x0B, {0, 0}, "NTFS with 0 bytes per sector"},
        {"fat32.img", 0x0D, {0}, "FAT32 with 0 sectors per cluster"},
        {"fat32.img", 0x0B, {0, 0}, "FAT32 with 0 bytes per sector"},
        {"exfat.img", 0x6C, {200}, "exFAT sector shift 200"},
        {"exfat.img", 0x6D, {200}, "exFAT cluster shift 200"},
        {"exfat.img", 0x6C, {12}, "exFAT sectors larger than the device's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchVolume volume(c.image, c.offset, c.bytes);
        ScanContext ctx;
        DriveEnumeration list =
            EnumerateDrives(InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_UNDELETE), LoadImageCatalog({volume.Path()}));
        // No volume row: only the disk's, which says that no volume was found on it.
        ASSERT_EQ(list.rows.size(), 1u);
        EXPECT_TRUE(list.rows[0].noVolume);
        EXPECT_EQ(list.rows[0].label, "Hard drive 0");
        // Full Scan still offers it, as a raw volume.
        list = EnumerateDrives(InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN), LoadImageCatalog({volume.Path()}));
        ASSERT_EQ(list.rows.size(), 2u);
        EXPECT_EQ(list.rows[1].label, "C:(RAW)");
        EXPECT_EQ(list.rows[1].drive.partition.fsType, FS_RAW);
        EXPECT_EQ(list.rows[1].sizeBytes, uint64_t(1) << 20);
    }
}

TEST(EnumerateDrives, VolumesKavroDoesNotReadAreNamedAndADiskWithoutVolumeHasARowThatSaysSo) {
    // foreign_disk.img: FAT12, FAT16 and ext4 partitions and one of zeros; pattern.img: no table and no volume.
    // FAT12 and FAT16 are read (as FS_FAT16, the label naming the width); ext4 is only named.
    const std::string foreign = FixturePath("foreign_disk.img"), blank = FixturePath("pattern.img");
    struct Row {
        std::string label;
        std::string foreignFs;
        bool noVolume;
    };
    const std::vector<Row> volumeModes = {
        {"C:(FAT12)", "", false},
        {"D:(FAT16)", "", false},
        {"E:(ext4)", "ext4", false},
        {"Hard drive 1", "", true},  // the partition of zeros stays out; pattern.img has no volume at all
    };
    const std::vector<Row> fullScan = {
        {"Hard drive 0", "", false}, {"Hard drive 1", "", false}, {"C:(FAT12)", "", false},
        {"D:(FAT16)", "", false},    {"E:(ext4)", "ext4", false}, {"F:(RAW)", "", false},
    };
    struct Case {
        uint8_t mode, submode;
        const std::vector<Row>* rows;
    } cases[] = {
        {SCAN_MODE_DRIVE, SUBMODE_UNDELETE, &volumeModes},
        {SCAN_MODE_UNFORMAT, SUBMODE_NONE, &volumeModes},
        {SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN, &fullScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode) * 10 + c.submode);
        ScanContext ctx;
        const DriveEnumeration list =
            EnumerateDrives(InMode(ctx, c.mode, c.submode), LoadImageCatalog({foreign, blank}));
        ASSERT_EQ(list.rows.size(), c.rows->size());
        for (size_t i = 0; i < list.rows.size(); ++i) {
            const DriveListRow& got = list.rows[i];
            const Row& want = (*c.rows)[i];
            EXPECT_EQ(got.label, want.label);
            EXPECT_EQ(got.foreignFs, want.foreignFs) << want.label;
            EXPECT_EQ(got.noVolume, want.noVolume) << want.label;
            // Nothing reads these volumes through a file system: a raw volume's record, or the whole disk's.
            if (!want.foreignFs.empty()) {
                EXPECT_EQ(got.drive.partition.fsType, FS_RAW) << want.label;
            }
            if (want.label.find("(FAT1") != std::string::npos) {
                EXPECT_EQ(got.drive.partition.fsType, FS_FAT16) << want.label;
            }
            if (want.noVolume) {
                EXPECT_EQ(got.drive.partition.fsType, FS_WHOLE_DISK);
                EXPECT_EQ(got.sizeBytes, FileSize(blank));
            }
        }
    }
}

TEST(EnumerateDrives, SmallFat32AndNtfsShapedExfatSectors) {
    // mkfs.fat keeps the total of a small volume in the 16-bit field; the volume is still FAT32.
    {
        ScratchVolume volume("fat32.img", 0x13, {0x00, 0x08});
        std::vector<uint8_t> zero(4, 0);
        std::fstream f(volume.Path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0x20);
        f.write(reinterpret_cast<const char*>(zero.data()), 4);
        f.close();
        ScanContext ctx;
        const DriveEnumeration list =
            EnumerateDrives(InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_UNDELETE), LoadImageCatalog({volume.Path()}));
        ASSERT_EQ(list.rows.size(), 1u);
        EXPECT_EQ(list.rows[0].label, "C:(FAT32)");
        EXPECT_EQ(list.rows[0].sizeBytes, 0x800u * 512);
        // The slot's copy carries the total in the 32-bit field, where the readers look.
        EXPECT_EQ(Le32(ctx.g_bootSectors[2]->data() + 0x20), 0x800u);
    }
    // A first sector that passes both the NTFS test and the exFAT test is exFAT.
    {
        std::vector<uint8_t> ntfsFields(0x30 - 0x0B, 0);
        PutLe16(&ntfsFields[0], 512);  // 0x0B bytes per sector
        ntfsFields[0x0D - 0x0B] = 8;   // sectors per cluster
        PutLe32(&ntfsFields[0x24 - 0x0B], 0x00800080);
        PutLe64(&ntfsFields[0x28 - 0x0B], 65536);  // total sectors
        ScratchVolume volume("exfat.img", 0x0B, ntfsFields);
        ScanContext ctx;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanSubmode = SUBMODE_UNDELETE;
        ctx.g_devices[2].handle = Device::Open(volume.Path());
        ctx.g_devices[2].size = ctx.g_devices[2].handle->Size();
        uint64_t total = 0;
        EXPECT_EQ(ClassifyBootSector(ctx, 2, &total), BOOT_CLASS_NTFS);
        std::vector<DriveListRow> rows;
        EXPECT_EQ(AddVolumeToDriveList(ctx, 2, &rows), 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].label, "C:(ExFat)");
        EXPECT_EQ(rows[0].drive.partition.fsType, FS_EXFAT);
    }
}

TEST(SlotBootSectors, ClassifiesLoadsAndStores) {
    ScanContext ctx;
    InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN);
    EnumerateDrives(ctx, LoadImageCatalog({FixturePath("mbr_disk.img")}));
    uint64_t total = 77;
    EXPECT_EQ(ClassifyBootSector(ctx, FIRST_DISK_SLOT, &total), BOOT_CLASS_MBR);  // the disk itself
    EXPECT_EQ(total, 77u);
    EXPECT_EQ(ClassifyBootSector(ctx, 2, &total), BOOT_CLASS_NTFS);
    EXPECT_EQ(ClassifyBootSector(ctx, 3, &total), BOOT_CLASS_FAT32);
    EXPECT_EQ(ClassifyBootSector(ctx, 4, &total), BOOT_CLASS_EXFAT);
    EXPECT_EQ(ClassifyBootSector(ctx, 30, &total), BOOT_CLASS_UNKNOWN);  // an empty slot
    EXPECT_EQ(ClassifyBootSector(ctx, 99, &total), BOOT_CLASS_UNKNOWN);

    uint8_t copy[512];
    EXPECT_EQ(IsExfatBootSector(ctx, 4, 0, copy), FS_EXFAT);
    EXPECT_EQ(IsExfatBootSector(ctx, 4, 12), FS_EXFAT);  // the backup boot sector
    EXPECT_EQ(IsExfatBootSector(ctx, 2, 0, copy), FS_NTFS);
    EXPECT_EQ(0, std::memcmp(copy, "\xEB\x52\x90NTFS", 7));
    EXPECT_EQ(IsExfatBootSector(ctx, 4, ctx.g_devices[4].size / 512), -1);  // past the end
    EXPECT_EQ(IsExfatBootSector(ctx, 4, ~uint64_t(0) / 2), -1);             // its byte offset overflows
    EXPECT_EQ(IsExfatBootSector(ctx, SLOT_COUNT, 0), -1);

    const uint8_t head[8] = {0x80, 1, 2, 3, 0x07, 5, 6, 7};
    EXPECT_EQ(StorePartitionEntry(ctx, FOUND_SLOT, head, 0, 10), -1);
    EXPECT_EQ(StorePartitionEntry(ctx, 4, head, 0, 10), 0);
    EXPECT_EQ(ctx.g_partitions[4]->fsType, FS_EXFAT);  // type 7 whose boot sector is exFAT
    EXPECT_EQ(ctx.g_partitions[4]->bootIndicator, 0x80);
    EXPECT_EQ(ctx.g_partitions[4]->chsEnd[2], 7);
    const uint8_t linuxType[8] = {0, 0, 0, 0, 0x83, 0, 0, 0};
    EXPECT_EQ(StorePartitionEntry(ctx, 5, linuxType, 0, 10), 0);
    EXPECT_EQ(ctx.g_partitions[5]->fsType, FS_RAW);  // Full Scan: a type no engine reads is raw
    ctx.g_scanSubmode = SUBMODE_UNDELETE;
    EXPECT_EQ(StorePartitionEntry(ctx, 5, linuxType, 0, 10), 0);
    EXPECT_EQ(ctx.g_partitions[5]->fsType, 0x83);

    EXPECT_EQ(LoadBlankBootSector(ctx, 2, 0), 0);
    EXPECT_EQ(std::count(ctx.g_bootSectors[2]->begin(), ctx.g_bootSectors[2]->end(), 0), 512);
    EXPECT_EQ(LoadNtfsBootSector(ctx, 2, ctx.g_devices[2].size / 512), -1);
    EXPECT_EQ(LoadFat32BootSector(ctx, 2, 1), -1);   // NTFS sector 1 has no 55 AA
    EXPECT_EQ(LoadExfatBootSector(ctx, 30, 0), -1);  // no device in the slot
}

// Descriptors of this process: their count, and whether any is open for writing.
struct Descriptors {
    int count = 0;
    int writable = 0;
};
Descriptors OpenDescriptors() {
    Descriptors d;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return d;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        ++d.count;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        if (std::string(target).find(".img") == std::string::npos) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string key;
        while (info >> key) {
            if (key != "flags:") continue;
            std::string flags;
            info >> flags;
            if ((std::stoul(flags, nullptr, 8) & O_ACCMODE) != O_RDONLY) ++d.writable;
        }
    }
    closedir(dir);
    return d;
}

TEST(EnumerateDrives, EnumeratingAgainLeavesTheDescriptorCountAndOpensNothingForWriting) {
    const Descriptors before = OpenDescriptors();
    {
        ScanContext ctx;
        InMode(ctx, SCAN_MODE_DRIVE, SUBMODE_FULL_SCAN);
        const std::vector<std::string> images = {FixturePath("mbr_disk.img"), FixturePath("fat32.img")};
        DriveEnumeration list = EnumerateDrives(ctx, LoadImageCatalog(images));
        ctx.g_devices[FOUND_SLOT] = ctx.g_devices[FIRST_DISK_SLOT];  // a shared handle, as a chosen disk leaves it
        const Descriptors first = OpenDescriptors();
        EXPECT_EQ(first.count, before.count + 2);  // one per disk image; volumes are windows over them
        EXPECT_EQ(first.writable, 0);

        list = EnumerateDrives(ctx, LoadImageCatalog(images));
        const Descriptors second = OpenDescriptors();
        EXPECT_EQ(second.count, first.count);
        EXPECT_EQ(second.writable, 0);
        ASSERT_FALSE(list.rows.empty());
        ReleaseScanContext(ctx);
    }
    EXPECT_EQ(OpenDescriptors().count, before.count);
}

}  // namespace
