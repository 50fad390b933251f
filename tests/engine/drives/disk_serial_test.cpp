#include "engine/drives/disk_serial.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "engine/drives/drive_enumeration.h"
#include "tests/support/fixtures.h"

namespace {

// IDENTIFY words whose serial field (words 10..19, high byte first) holds text.
std::array<uint16_t, IDENTIFY_WORDS> IdentifyWithSerial(const std::string& text20) {
    std::array<uint16_t, IDENTIFY_WORDS> words{};
    words.fill(0x4141);
    for (size_t i = 0; i < 10; ++i)
        words[IDENTIFY_SERIAL_WORD + i] = uint16_t(uint8_t(text20[2 * i]) << 8 | uint8_t(text20[2 * i + 1]));
    return words;
}

TEST(IdentifySerial, ExtractionTable) {
    struct Case {
        std::string field;  // the 20 characters as they read
        std::string stored;
    } cases[] = {
        {"  WD-WCC4E1234567   ", "WD-WCC4E1234567"},  // two blanks, fifteen characters, three blanks
        {"S1234567890123456789", "S1234567890123456789"},
        {"                    ", ""},  // blanks only
        {"AB CD               ", "AB CD"},
        {" X                  ", "X"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.field.size(), 20u);
        const auto words = IdentifyWithSerial(c.field);
        std::string serial = "unchanged";
        EXPECT_EQ(StoreIdentifySerial(words, &serial), 1) << c.field;
        EXPECT_EQ(serial, c.stored) << c.field;
    }
    // The high byte of each word comes first.
    std::array<uint16_t, IDENTIFY_WORDS> words{};
    words[10] = 0x4142;  // "AB"
    words[11] = 0x4320;  // "C "
    for (size_t i = 12; i < 20; ++i) words[i] = 0x2020;
    char text[21];
    ASSERT_EQ(ExtractIdentifySerial(words, text), 1);
    EXPECT_STREQ(text, "ABC");
    EXPECT_EQ(ExtractIdentifySerial(words, nullptr), 0);
    std::string serial = "unchanged";
    EXPECT_EQ(StoreIdentifySerial(std::span<const uint16_t>(words).first(19), &serial), 0);
    EXPECT_EQ(serial, "unchanged");
}

int DescriptorCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n;
}

TEST(DiskSerial, AnImageFileHasNoSerialAndNothingIsOpened) {
    ScanContext ctx;
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanSubmode = SUBMODE_RECOVER_PARTITION;
    DriveEnumeration list = EnumerateDrives(ctx, LoadImageCatalog({FixturePath("mbr_disk.img")}));
    ASSERT_EQ(list.rows.size(), 1u);
    const int before = DescriptorCount();
    std::string serial = "unchanged";
    EXPECT_EQ(GetDiskSerialNumber(ctx, 0, &serial), 0);
    EXPECT_EQ(GetDiskSerialNumber(ctx, 1, &serial), 0);  // no such disk
    EXPECT_EQ(GetDiskSerialNumber(list.rows[0].drive.device, &serial), 0);
    // A record without a device names its path only: a regular file is not opened at all.
    DeviceRecord byPath;
    byPath.path = FixturePath("mbr_disk.img");
    EXPECT_EQ(GetDiskSerialNumber(byPath, &serial), 0);
    byPath.path = "/nonexistent/disk";
    EXPECT_EQ(GetDiskSerialNumber(byPath, &serial), 0);
    EXPECT_EQ(serial, "unchanged");
    EXPECT_EQ(DescriptorCount(), before);
    EXPECT_EQ(IdentifyViaAta(-1, &serial), 0);
}

TEST(DiskSerial, SysfsSerialFiles) {
    namespace fs = std::filesystem;
    const std::string root = MakeTempDir();
    auto write = [](const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    };
    // NVMe and virtio disks give their serial as text, with blanks around it.
    write(root + "/nvme/device/serial", "  S4EWNX0R123456      \n");
    write(root + "/virtio/serial", "1006635546477090\n");
    // A SCSI disk: the unit serial number page (page code 0x80, length 8 big-endian).
    write(root + "/scsi/device/vpd_pg80", std::string("\x00\x80\x00\x08 ZA1B2C3", 12));
    write(root + "/blank/device/serial", "    \n");
    fs::create_directories(root + "/none");
    struct Case {
        const char* dir;
        int32_t result;
        const char* serial;
    } cases[] = {{"nvme", 1, "S4EWNX0R123456"}, {"virtio", 1, "1006635546477090"}, {"scsi", 1, "ZA1B2C3"},
                 {"blank", 0, "unchanged"},     {"none", 0, "unchanged"},          {"missing", 0, "unchanged"}};
    for (const Case& c : cases) {
        std::string serial = "unchanged";
        EXPECT_EQ(IdentifyViaSysfs(root + "/" + c.dir, &serial), c.result) << c.dir;
        EXPECT_EQ(serial, c.serial) << c.dir;
    }
    fs::remove_all(root);
}

}  // namespace
