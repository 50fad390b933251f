#include "engine/validators/mft_record.h"

#include <gtest/gtest.h>

#include "engine/conversions.h"
#include "tests/engine/validators/validator_images.h"

namespace {

using namespace validator_test;

// The first sixteen MFT records (the system files) of a volume mkntfs made, as they lie on disk.
std::vector<std::vector<uint8_t>> SystemRecords(const char* image) {
    DeviceRecord dev = OpenImage(image);
    const std::vector<uint8_t> boot = ReadBytes(dev, 0, 512);
    const uint64_t clusterBytes = DecodeNtfsSectorsPerCluster(boot[0x0D]) * Le16(&boot[0x0B]);
    EXPECT_EQ(NtfsFileRecordSize(boot.data()), 1024u);
    const uint64_t mftStart = Le64(&boot[0x30]) * clusterBytes;
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 16; ++i) records.push_back(ReadBytes(dev, mftStart + i * 1024, 1024));
    return records;
}

TEST(FixupMftRecord, RecordsMadeByMkntfsPassBeforeAndAfterTheFixup) {
    for (const char* image : {"ntfs.img", "ntfs_64k.img"}) {
        int n = 0;
        for (std::vector<uint8_t> rec : SystemRecords(image)) {
            SCOPED_TRACE(std::string(image) + " record " + std::to_string(n++));
            const std::vector<uint8_t> onDisk = rec;
            ASSERT_EQ(FixupMftRecord(rec, false), 1);
            EXPECT_EQ(rec, onDisk);  // checking alone writes nothing

            ASSERT_EQ(FixupMftRecord(rec, true), 1);
            const uint16_t usaOffset = Le16(&rec[4]);
            EXPECT_EQ(Le16(&rec[0x1FE]), Le16(&onDisk[usaOffset + 2]));
            EXPECT_EQ(Le16(&rec[0x3FE]), Le16(&onDisk[usaOffset + 4]));

            // Fixed up before: still valid, and left as it is.
            const std::vector<uint8_t> fixed = rec;
            EXPECT_EQ(FixupMftRecord(rec, true), 1);
            EXPECT_EQ(rec, fixed);
        }
    }
}

TEST(FixupMftRecord, SingleFieldCorruptionsAreRefused) {
    const std::vector<uint8_t> good = SystemRecords("ntfs.img")[0];
    const uint16_t usaOffset = Le16(&good[4]);
    struct Poke {
        size_t off;
        unsigned width;
        uint64_t value;
        const char* why;
    } pokes[] = {
        {0, 4, 0x44414142, "BAAD instead of FILE"},
        {6, 2, 2, "update sequence count 2"},
        {6, 2, 9, "update sequence count 9"},
        {4, 2, 0x29, "update sequence offset below 0x2A"},
        {4, 2, 0x38, "update sequence offset above 0x37"},
        {0x1FE, 2, uint16_t(Le16(&good[usaOffset]) + 1), "first half torn"},
        {0x3FE, 2, uint16_t(Le16(&good[usaOffset]) + 1), "second half torn"},
    };
    for (const Poke& p : pokes) {
        std::vector<uint8_t> rec = good;
        PokeLE(rec, p.off, p.width, p.value);
        const std::vector<uint8_t> before = rec;
        EXPECT_EQ(FixupMftRecord(rec, true), 0) << p.why;
        EXPECT_EQ(rec, before) << p.why;
    }
    std::vector<uint8_t> shortRecord(good.begin(), good.end() - 1);
    EXPECT_EQ(FixupMftRecord(shortRecord, true), 0);
}

// A volume on a disk of 4,096-byte sectors (sector4k_disk.img's NTFS partition, at byte 1 MiB) has FILE records of
// a whole sector, whose update sequence still works in 512-byte strides: eight of them, each put back.
TEST(FixupMftRecord, RecordsOfFourKibAreCheckedInEightStrides) {
    DeviceRecord dev = OpenImage("sector4k_disk.img", 4096);
    constexpr uint64_t VOLUME = 1 << 20;
    const std::vector<uint8_t> boot = ReadBytes(dev, VOLUME, 512);
    ASSERT_EQ(NtfsFileRecordSize(boot.data()), 4096u);
    const uint64_t clusterBytes = DecodeNtfsSectorsPerCluster(boot[0x0D]) * Le16(&boot[0x0B]);
    const uint64_t mftStart = VOLUME + Le64(&boot[0x30]) * clusterBytes;
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        std::vector<uint8_t> rec = ReadBytes(dev, mftStart + uint64_t(i) * 4096, 4096);
        const std::vector<uint8_t> onDisk = rec;
        ASSERT_EQ(MftRecordBytes(rec), 4096u);
        EXPECT_EQ(FixupMftRecord(rec, false, 1024), 0);  // not the size this volume's records have
        ASSERT_EQ(FixupMftRecord(rec, true, 4096), 1);
        const uint16_t usaOffset = Le16(&rec[4]);
        for (size_t k = 1; k <= 8; ++k) EXPECT_EQ(Le16(&rec[k * 512 - 2]), Le16(&onDisk[usaOffset + 2 * k])) << k;
        EXPECT_EQ(FixupMftRecord(rec, true), 1);  // fixed up before

        std::vector<uint8_t> torn = onDisk;
        PokeLE(torn, 5 * 512 - 2, 2, uint16_t(Le16(&onDisk[usaOffset]) + 1));
        EXPECT_EQ(FixupMftRecord(torn, true), 0);
        EXPECT_EQ(FixupMftRecord(std::span<uint8_t>(rec).first(1024), true), 0);  // the buffer holds less than it
    }
}

}  // namespace
