#include "engine/sector_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/scan_context.h"
#include "tests/support/fixtures.h"

namespace {

// A device whose every sector is stamped with its own number (u64 at each 8-byte step).
DeviceRecord PatternDevice(uint64_t sectors, uint32_t sectorSize = 512) {
    std::vector<uint8_t> data(sectors * sectorSize);
    for (uint64_t s = 0; s < sectors; ++s)
        for (uint32_t i = 0; i < sectorSize; i += 8) std::memcpy(&data[s * sectorSize + i], &s, 8);
    DeviceRecord rec;
    rec.handle = Device::FromMemory(std::move(data), sectorSize);
    rec.size = rec.handle->Size();
    rec.geometry.bytesPerSector = sectorSize;
    return rec;
}

uint64_t StampAt(const std::vector<uint8_t>& buf, size_t sectorIndex, uint32_t sectorSize = 512) {
    uint64_t v;
    std::memcpy(&v, &buf[sectorIndex * sectorSize], 8);
    return v;
}

// Counts the device reads a list costs, through the bytes the device delivered.
struct ListCase {
    std::vector<uint64_t> sectors;
    uint32_t maxRun;
    std::vector<uint64_t> stamps;  // expected stamp per output sector; ~0 for a zero-filled sector
    uint64_t bytesRead;
    int result;
};

TEST(ReadSectorList, JoinsRunsKeepsOrderAndKeepsRoomForMissingSectors) {
    const uint64_t Z = ~uint64_t(0);
    const ListCase cases[] = {
        {{100, 101, 102, 200}, 0, {100, 101, 102, 200}, 4 * 512, SECTOR_LIST_OK},
        {{5, 6, 7}, 2, {5, 6, 7}, 3 * 512, SECTOR_LIST_OK},
        {{200, 100, 101}, 0, {200, 100, 101}, 3 * 512, SECTOR_LIST_OK},
        // A hole keeps its room, zero-filled, and is no failure.
        {{10, 11, HOLE_SECTOR, 12}, 0, {10, 11, Z, 12}, 3 * 512, SECTOR_LIST_OK},
        // An entry beyond the end keeps its room too, so later sectors stay in place, but the device does not
        // hold it: a read failure, never zeros passed off as data.
        {{10, 11, 5000, 12, HOLE_SECTOR, 13}, 0, {10, 11, Z, 12, Z, 13}, 4 * 512, SECTOR_LIST_READ_FAILED},
        {{10, 11, 1024}, 0, {10, 11, Z}, 2 * 512, SECTOR_LIST_FINAL_READ_FAILED},
    };
    for (const ListCase& c : cases) {
        DeviceRecord dev = PatternDevice(1024);
        std::vector<uint8_t> out(c.stamps.size() * 512, 0xEE);
        int rc = ReadSectorList(nullptr, out.data(), int32_t(out.size()), uint32_t(c.sectors.size()), c.sectors.data(),
                                dev, c.maxRun);
        EXPECT_EQ(rc, c.result);
        for (size_t i = 0; i < c.stamps.size(); ++i) {
            if (c.stamps[i] == Z) {
                EXPECT_EQ(std::count(out.begin() + i * 512, out.begin() + (i + 1) * 512, 0), 512) << i;
            } else {
                EXPECT_EQ(StampAt(out, i), c.stamps[i]) << i;
            }
        }
        EXPECT_EQ(dev.handle->BytesRead(), c.bytesRead);
    }
}

TEST(ReadSectorList, RunLimitSplitsReads) {
    // With a limit of 2 the list 5,6,7 is read as 5-6 then 7: the run limit bounds the staging buffer.
    DeviceRecord dev = PatternDevice(16);
    dev.handle->InjectReadError(6 * 512, 512);
    std::vector<uint8_t> out(3 * 512);
    uint64_t list[] = {5, 6, 7};
    EXPECT_EQ(ReadSectorList(nullptr, out.data(), int32_t(out.size()), 3, list, dev, 2), SECTOR_LIST_READ_FAILED);
    // The failed run was re-read sector by sector: 5 is there, 6 is zeros, 7 was read by its own run.
    EXPECT_EQ(StampAt(out, 0), 5u);
    EXPECT_EQ(StampAt(out, 1), 0u);
    EXPECT_EQ(StampAt(out, 2), 7u);
}

TEST(ReadSectorList, StopsWhenFullOrToldToStop) {
    DeviceRecord dev = PatternDevice(64);
    uint64_t list[] = {1, 2, 3, 10, 11};
    std::vector<uint8_t> out(600);
    EXPECT_EQ(ReadSectorList(nullptr, out.data(), 600, 5, list, dev, 0), 0);
    EXPECT_EQ(StampAt(out, 0), 1u);
    EXPECT_EQ(dev.handle->BytesRead(), 3u * 512);  // the run that filled the output, nothing after

    ScanContext ctx;
    ctx.g_recoverState = WORKER_STOP;
    std::vector<uint8_t> none(5 * 512, 0xEE);
    EXPECT_EQ(ReadSectorList(&ctx, none.data(), int32_t(none.size()), 5, list, dev, 0), 0);
    EXPECT_EQ(none[0], 0xEE);

    DeviceRecord noSectorSize = dev;
    noSectorSize.geometry.bytesPerSector = 0;
    EXPECT_EQ(ReadSectorList(nullptr, out.data(), 600, 5, list, noSectorSize, 0), SECTOR_LIST_BAD_ARGUMENTS);
    EXPECT_EQ(ReadSectorList(nullptr, out.data(), 600, 0, list, dev, 0), SECTOR_LIST_BAD_ARGUMENTS);
    EXPECT_EQ(ReadSectorList(nullptr, out.data(), 600, 5, list, DeviceRecord{}, 0), SECTOR_LIST_BAD_ARGUMENTS);
}

TEST(ReadDeviceSectors, DeliversExactlyTheBytesAskedFor) {
    for (uint32_t sectorSize : {512u, 4096u}) {
        DeviceRecord dev = PatternDevice(8, sectorSize);
        std::vector<uint8_t> buf(700, 0xEE);
        uint32_t got = 0;
        ASSERT_TRUE(ReadDeviceSectors(buf.data(), 600, &got, sectorSize, dev));
        EXPECT_EQ(got, 600u);
        EXPECT_EQ(StampAt(buf, 0), 1u);
        EXPECT_EQ(buf[600], 0xEE) << "no byte past the length is written";
    }
}

TEST(ReadDeviceSectors, FailsOutsideTheDeviceAndOnErrors) {
    DeviceRecord dev = PatternDevice(8);
    std::vector<uint8_t> buf(1024);
    uint32_t got = 7;
    EXPECT_EQ(SeekDevice(dev, 8 * 512), SEEK_FAILED);
    EXPECT_EQ(SeekDevice(dev, 7 * 512), 7u * 512);
    EXPECT_FALSE(ReadDeviceSectors(buf.data(), 512, &got, 8 * 512, dev));
    EXPECT_FALSE(ReadDeviceSectors(buf.data(), 1024, &got, 7 * 512, dev));
    EXPECT_FALSE(ReadDeviceSectors(nullptr, 512, &got, 0, dev));
    EXPECT_FALSE(ReadDeviceSectors(buf.data(), 512, nullptr, 0, dev));
    dev.handle->InjectReadError(512, 512);
    EXPECT_FALSE(ReadDeviceSectors(buf.data(), 600, &got, 512, dev)) << "a failed unaligned read is no success";
    EXPECT_EQ(got, 0u);
    DeviceRecord empty = dev;
    empty.size = 0;
    EXPECT_EQ(SeekDevice(empty, 0), SEEK_FAILED);
}

// A read made again is given from the last one only for the same device, position and length: two devices with
// other bytes at the same places, and a device made after the first one was closed, each get their own bytes; a
// record that ends before the read refuses it; a read that failed is never given again.
TEST(ReadDeviceSectorsRepeated, GivesEachDeviceItsOwnBytes) {
    DeviceRecord a = PatternDevice(8);
    DeviceRecord b = PatternDevice(16);  // the same stamps, and sectors past the end of a
    std::vector<uint8_t> buf(1024);
    uint32_t got = 0;
    struct Read {
        DeviceRecord* device;
        uint64_t sector;
        uint32_t length;
        bool ok;
        uint64_t stamp;
    };
    const Read READS[] = {
        {&a, 3, 512, true, 3},  {&a, 3, 512, true, 3},   {&b, 3, 512, true, 3},   {&a, 4, 512, true, 4},
        {&a, 4, 1024, true, 4}, {&b, 12, 512, true, 12}, {&a, 12, 512, false, 0}, {&a, 12, 512, false, 0},
    };
    for (const Read& r : READS) {
        std::fill(buf.begin(), buf.end(), 0xEE);
        EXPECT_EQ(bool(ReadDeviceSectorsRepeated(buf.data(), r.length, &got, r.sector * 512, *r.device)), r.ok)
            << "sector " << r.sector;
        if (r.ok) EXPECT_EQ(StampAt(buf, 0), r.stamp) << "sector " << r.sector;
    }
    // A record of the same device that ends before the sector refuses it, though the read was just made.
    ASSERT_TRUE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 6 * 512, b));
    DeviceRecord shorter = b;
    shorter.size = 6 * 512;
    EXPECT_FALSE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 6 * 512, shorter));
    // a's sector 5 read, then a closed and another device made: its sector 5 is its own.
    ASSERT_TRUE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 5 * 512, a));
    a = DeviceRecord{};
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> other(8 * 512, uint8_t(0x40 + i));
        DeviceRecord c;
        c.handle = Device::FromMemory(std::move(other));
        c.size = c.handle->Size();
        c.geometry.bytesPerSector = 512;
        ASSERT_TRUE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 5 * 512, c));
        EXPECT_EQ(buf[0], uint8_t(0x40 + i)) << i;
    }
    // A read that fails keeps nothing: the error injected after a good read is met at once.
    DeviceRecord d = PatternDevice(8);
    ASSERT_TRUE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 2 * 512, d));
    d.handle->InjectReadError(6 * 512, 512);
    EXPECT_FALSE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 6 * 512, d));
    EXPECT_FALSE(ReadDeviceSectorsRepeated(buf.data(), 512, &got, 6 * 512, d));
}

// A sparse image file of 9 GiB with a stamped sector just inside and just past every 2 GiB boundary, where the
// low 32 bits of the position have bit 31 set or clear.
TEST(SectorInput, ReadsEveryBandOfALargeDevice) {
    const std::string path = MakeTempDir() + "/large.img";
    const uint64_t size = 9ull << 30;
    std::vector<uint64_t> sectors;
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
        for (uint64_t band = 1; band < 9; ++band) {
            for (uint64_t s : {(band << 30) / 512 - 1, (band << 30) / 512}) {
                std::vector<uint8_t> sector(512);
                std::memcpy(sector.data(), &s, 8);
                ASSERT_EQ(::pwrite(fd, sector.data(), 512, off_t(s * 512)), 512);
                sectors.push_back(s);
            }
        }
        ::close(fd);
    }
    DeviceRecord dev;
    dev.handle = Device::Open(path);
    ASSERT_TRUE(dev.handle);
    dev.size = dev.handle->Size();
    dev.geometry.bytesPerSector = 512;
    for (uint64_t s : sectors) {
        std::vector<uint8_t> buf(512);
        uint32_t got = 0;
        EXPECT_EQ(SeekDevice(dev, s * 512), s * 512) << s;
        EXPECT_TRUE(ReadDeviceSectors(buf.data(), 512, &got, s * 512, dev)) << s;
        EXPECT_EQ(StampAt(buf, 0), s);
    }
    std::vector<uint8_t> out(sectors.size() * 512);
    EXPECT_EQ(
        ReadSectorList(nullptr, out.data(), int32_t(out.size()), uint32_t(sectors.size()), sectors.data(), dev, 0),
        SECTOR_LIST_OK);
    for (size_t i = 0; i < sectors.size(); ++i) EXPECT_EQ(StampAt(out, i), sectors[i]) << i;
    EXPECT_EQ(SeekDevice(dev, size - 512), size - 512);
    EXPECT_EQ(SeekDevice(dev, size), SEEK_FAILED);
}

}  // namespace
