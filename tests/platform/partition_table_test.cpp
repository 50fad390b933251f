/*
 * Builds small in-memory disks with hand-written MBR and EBR sectors, then checks how the
 * partition-table reader walks extended chains and decodes table slots. SetSlot writes one 16-byte
 * entry plus the boot signature into a chosen sector. Each test wraps the bytes with
 * Device::FromMemory and compares what ReadExtendedChain, ReadPartitionTable or TableSlots return
 * against the layout it wrote.
 */
#include "platform/partition_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bytes.h"
#include "platform/device.h"

namespace {

// Entry i (0 to 3) sits at 0x1BE + 16*i in the sector, with the type at byte 4 and the first
// sector and count little-endian at bytes 8 and 12. The 0x55AA signature is rewritten on every
// call, so any sector given a slot carries it.
void SetSlot(std::vector<uint8_t>& disk, uint64_t sector, int i, uint8_t type, uint32_t first, uint32_t count) {
    uint8_t* e = &disk[sector * 512 + 0x1BE + 16 * i];
    e[4] = type;
    PutLe32(e + 8, first);
    PutLe32(e + 12, count);
    disk[sector * 512 + 0x1FE] = 0x55;
    disk[sector * 512 + 0x1FF] = 0xAA;
}

// A chain longer than any real disk holds: it is cut after MAX_EBR_CHAIN records.
TEST(ExtendedChain, StopsAtTheDepthCap) {
    constexpr uint32_t EXT = 64, RECORDS = 300;
    // 64 + 600 + 8 = 672 sectors: room for the 300 two-sector records starting at EXT plus spare
    // sectors at the end.
    std::vector<uint8_t> disk((EXT + 2 * RECORDS + 8) * 512);
    SetSlot(disk, 0, 0, 0x0F, EXT, 2 * RECORDS + 4);
    for (uint32_t i = 0; i < RECORDS; ++i) {
        // Each record at EXT + 2*i links to the next at 2*(i+1); chain[1].sector == EXT + 2 shows
        // that links count from the extended partition's start, not from the record.
        SetSlot(disk, EXT + 2 * i, 0, 0x83, 1, 1);
        SetSlot(disk, EXT + 2 * i, 1, 0x05, 2 * (i + 1), 2);
    }
    auto dev = Device::FromMemory(disk);
    std::vector<ExtendedBootRecord> chain = ReadExtendedChain(*dev, 512, EXT, EXT, dev->Size() / 512);
    ASSERT_EQ(chain.size(), size_t(MAX_EBR_CHAIN));
    EXPECT_EQ(chain[0].sector, EXT);
    EXPECT_EQ(chain[1].sector, EXT + 2);
    EXPECT_EQ(chain[1].slots[0].firstSector, 1u);  // slots stay as written
    EXPECT_EQ(chain[1].slots[0].tableSector, EXT + 2);
    EXPECT_EQ(ReadPartitionTable(*dev).size(), size_t(MAX_EBR_CHAIN));
}

TEST(ExtendedChain, LinksOutsideTheirRangeOrToZeroAreNotFollowed) {
    std::vector<uint8_t> disk(256 * 512);
    SetSlot(disk, 100, 0, 0x83, 1, 1);
    SetSlot(disk, 100, 1, 0x05, 0, 5);   // a link of 0
    SetSlot(disk, 100, 2, 0x05, 50, 5);  // to 150: outside [100, 140)
    SetSlot(disk, 100, 3, 0x85, 20, 5);  // to 120, a Linux extended link
    SetSlot(disk, 120, 0, 0x83, 1, 1);
    SetSlot(disk, 150, 0, 0x83, 1, 1);
    auto dev = Device::FromMemory(disk);
    std::vector<ExtendedBootRecord> chain = ReadExtendedChain(*dev, 512, 100, 100, 140);
    // Only sectors 100 and 120 come back: the 0 link and the link to 150 are dropped, while the
    // 0x85 link is followed.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].sector, 120u);
    EXPECT_TRUE(ReadExtendedChain(*dev, 512, 1000, 100, 140).empty());  // past the disk
}

TEST(TableSlots, KeepEmptySlotsAndTheWindowsMark) {
    std::vector<uint8_t> sector(512);
    SetSlot(sector, 0, 2, 0x07, 2048, 100);
    // The 7 becomes every slot's tableSector, empty slots included, as slots[3] shows.
    std::array<RawPartition, 4> slots = TableSlots(sector.data(), 7);
    EXPECT_EQ(slots[0].Type(), 0);
    EXPECT_EQ(slots[2].Type(), 0x07);
    EXPECT_EQ(slots[2].firstSector, 2048u);
    EXPECT_EQ(slots[3].tableSector, 7u);
    EXPECT_TRUE(HasBootSignature(sector.data()));
    EXPECT_FALSE(HasWindowsBootCode(sector.data()));
    sector[0] = 0x33, sector[1] = 0xC0, sector[2] = 0x8E, sector[3] = 0xD0;
    EXPECT_TRUE(HasWindowsBootCode(sector.data()));
}

}  // namespace
