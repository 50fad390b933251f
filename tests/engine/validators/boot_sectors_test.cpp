/*
 * Runs the NTFS, FAT32 and exFAT boot-sector checks against disk images made by the real
 * formatting tools. It also runs them against copies with one field poked, random sectors,
 * unreadable or out-of-range positions and a mismatched sector size. Each check takes a partition
 * entry, an output buffer for the boot parameters, the caller's sector size, an optional sector
 * image, a counting flag and the device, and returns 1 to accept or 0 to refuse. On acceptance the
 * tests compare the copied parameter bytes with the sector itself and the entry's count with the
 * size the boot sector states. On refusal they require the entry and output to stay untouched. An
 * empty image makes the check read the sector from the device, and only that path can fall back to
 * the exFAT backup.
 */
#include "engine/validators/boot_sectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/layout/exfat_boot_sector.h"
#include "engine/layout/fat_boot_sector.h"
#include "engine/layout/ntfs_boot_sector.h"
#include "platform/bytes.h"
#include "tests/engine/validators/validator_images.h"

namespace {

using namespace validator_test;

// Names the file system so that data tables can pick which check runs.
enum class Fs { NTFS, FAT32, EXFAT };

// Forwards every argument unchanged to the chosen check; a value outside the three enumerators
// falls through to -1, which no test expects.
int32_t Check(Fs fs, PartitionEntry& entry, uint8_t* out, uint16_t bps, std::span<const uint8_t> image, bool wantCount,
              const DeviceRecord& dev) {
    switch (fs) {
        case Fs::NTFS:
            return CheckNtfsBootSector(entry, out, bps, image, wantCount, dev);
        case Fs::FAT32:
            return CheckFat32BootSector(entry, out, bps, image, wantCount, dev);
        case Fs::EXFAT:
            return CheckExfatBootSector(entry, out, bps, image, wantCount, dev);
    }
    return -1;
}

// One test image, the file system it holds and the sector size it is opened with.
struct RealVolume {
    const char* image;
    Fs fs;
    uint16_t bytesPerSector;
};

// Volumes as mkntfs, mkfs.vfat and mkfs.exfat made them.
const RealVolume REAL_VOLUMES[] = {
    {"ntfs.img", Fs::NTFS, 512},       {"ntfs_64k.img", Fs::NTFS, 512}, {"fat32.img", Fs::FAT32, 512},
    {"fat32_4k.img", Fs::FAT32, 4096}, {"exfat.img", Fs::EXFAT, 512},
};

// The volume size each boot sector states, read here independently of the validators.
uint64_t StatedSectors(Fs fs, const std::vector<uint8_t>& s) {
    switch (fs) {
        case Fs::NTFS:
            return ReadLe(s.data(), NTFS_TOTAL_SECTORS);
        case Fs::FAT32:
            // The 32-bit total wins whenever it is nonzero, and the 16-bit field is used only when
            // it is 0, as in the small volume built in the FAT32 size test.
            return ReadLe(s.data(), BPB_TOTAL_SECTORS_32) ? ReadLe(s.data(), BPB_TOTAL_SECTORS_32)
                                                          : ReadLe(s.data(), BPB_TOTAL_SECTORS_16);
        case Fs::EXFAT:
            return ReadLe(s.data(), EXFAT_VOLUME_LENGTH);
    }
    return 0;
}

// The matching check must accept each real volume whether its sector is handed over or read, copy
// the parameter bytes exactly and set the entry's count to the stated size, while every other
// check must refuse it.
TEST(BootSectorChecks, RealBootSectorsPassWithTheirOwnParameters) {
    for (const RealVolume& v : REAL_VOLUMES) {
        SCOPED_TRACE(v.image);
        DeviceRecord dev = OpenImage(v.image, v.bytesPerSector);
        ASSERT_TRUE(dev.Valid());
        const std::vector<uint8_t> sector = ReadBytes(dev, 0, v.bytesPerSector);
        // The copied parameters start at 0x40 in an exFAT sector and at 0x0B in the other two; the
        // memcmp below compares BOOT_PARAMS_BYTES from that offset.
        const size_t paramsAt = v.fs == Fs::EXFAT ? 0x40 : 0x0B;
        const uint64_t stated = StatedSectors(v.fs, sector);
        ASSERT_GT(stated, 0u);
        // The stated size must fit on the image, so the entry starting at the whole device is
        // never below it; a 1 MiB image with 512-byte sectors starts the entry at 2048.
        ASSERT_LE(stated * v.bytesPerSector, dev.size);

        // With false an empty span is passed and the check reads sector 0 itself; with true it
        // gets the bytes already read.
        for (bool fromImage : {false, true}) {
            PartitionEntry entry;
            entry.sectorCount = dev.size / v.bytesPerSector;
            BootParams out{};
            std::span<const uint8_t> image = fromImage ? std::span<const uint8_t>(sector) : std::span<const uint8_t>();
            ASSERT_EQ(Check(v.fs, entry, out.data(), v.bytesPerSector, image, true, dev), 1) << fromImage;
            EXPECT_EQ(0, std::memcmp(out.data(), &sector[paramsAt], BOOT_PARAMS_BYTES));
            EXPECT_EQ(entry.sectorCount, stated);
        }
        // Each is refused by the tests of the other file systems.
        for (Fs other : {Fs::NTFS, Fs::FAT32, Fs::EXFAT}) {
            if (other == v.fs) continue;
            PartitionEntry entry;
            entry.sectorCount = dev.size / v.bytesPerSector;
            // A null output is passed because a refusal must copy nothing.
            EXPECT_EQ(Check(other, entry, nullptr, v.bytesPerSector, {}, true, dev), 0);
        }
    }
}

// A sectors-per-cluster byte above 0x80 is taken as a shift: 0xF8 is -8 as a signed byte, giving
// 2^8 = 256, while 0x80 itself stays the plain count 128.
TEST(BootSectorChecks, NtfsClusterBytesAbove0x80AreShifts) {
    DeviceRecord dev = OpenImage("ntfs.img");
    std::vector<uint8_t> s = ReadBytes(dev, 0, 512);
    WriteLe<uint8_t>(s.data(), BPB_SECTORS_PER_CLUSTER, 0xF8);  // what mkntfs -c 131072 writes: 2^8 sectors
    EXPECT_EQ(NtfsSectorsPerCluster(s), 256u);
    PartitionEntry entry;
    // The full check must also accept the 256-sector cluster, not only the decoder.
    EXPECT_EQ(CheckNtfsBootSector(entry, nullptr, 512, s, false, dev), 1);
    WriteLe<uint8_t>(s.data(), BPB_SECTORS_PER_CLUSTER, 0x80);
    EXPECT_EQ(NtfsSectorsPerCluster(s), 128u);
}

// One corruption: value written as width little-endian bytes at off in the named image, with why
// labelling any failure.
struct Poke {
    const char* image;
    Fs fs;
    size_t off;
    unsigned width;
    uint64_t value;
    const char* why;
};

// Single-field corruptions of real boot sectors; each must be refused, whether the sector is handed over or read.
const Poke CORRUPTIONS[] = {
    {"ntfs.img", Fs::NTFS, 0x0D, 1, 0, "sectors per cluster 0"},
    {"ntfs.img", Fs::NTFS, 0x0D, 1, 0xF0, "sectors per cluster 2^16"},
    {"ntfs.img", Fs::NTFS, 0x0B, 2, 4096, "bytes per sector not the device's"},
    {"ntfs.img", Fs::NTFS, 0x02, 1, 0x00, "no NOP after the jump"},
    {"ntfs.img", Fs::NTFS, 0x24, 4, 0x00000080, "drive fields"},
    {"ntfs.img", Fs::NTFS, 0x1FE, 2, 0, "no 55 AA"},
    {"fat32.img", Fs::FAT32, 0x0D, 1, 0, "sectors per cluster 0"},
    {"fat32.img", Fs::FAT32, 0x0D, 1, 3, "sectors per cluster not a power of two"},
    {"fat32.img", Fs::FAT32, 0x10, 1, 3, "three FATs"},
    {"fat32.img", Fs::FAT32, 0x10, 1, 0, "no FAT"},
    {"fat32.img", Fs::FAT32, 0x0B, 2, 1024, "bytes per sector not the device's"},
    {"fat32.img", Fs::FAT32, 0x42, 1, 0x28, "old extended boot signature"},
    {"fat32.img", Fs::FAT32, 0x52, 5, 0x3631544146, "FAT16 text"},
    {"fat32.img", Fs::FAT32, 0x02, 1, 0x00, "no NOP after the jump"},
    {"fat32.img", Fs::FAT32, 0x19, 1, 1, "sectors per track above 255"},
    {"fat32.img", Fs::FAT32, 0x1B, 1, 1, "heads above 255"},
    {"fat32.img", Fs::FAT32, 0x34, 1, 1, "reserved byte 0x34"},
    {"fat32.img", Fs::FAT32, 0x3F, 1, 1, "reserved byte 0x3F"},
    {"fat32.img", Fs::FAT32, 0x1FE, 2, 0, "no 55 AA"},
    {"fat32_4k.img", Fs::FAT32, 0x0D, 1, 0, "sectors per cluster 0, 4 KiB sectors"},
    {"fat32.img", Fs::FAT32, 0x20, 4, 0, "no total sectors at all"},
    {"exfat.img", Fs::EXFAT, 0x6C, 1, 200, "sector shift 200"},
    {"exfat.img", Fs::EXFAT, 0x6D, 1, 200, "cluster shift 200"},
    {"exfat.img", Fs::EXFAT, 0x6C, 1, 10, "1 KiB sectors on a 512-byte device"},
    {"exfat.img", Fs::EXFAT, 0x6D, 1, 17, "64 MiB clusters"},
    {"exfat.img", Fs::EXFAT, 0x6C, 1, 8, "256-byte sectors"},
    {"exfat.img", Fs::EXFAT, 0x6D, 1, 0xFF, "cluster shift 255"},
    {"exfat.img", Fs::EXFAT, 0x01, 1, 0x75, "jump"},
    {"exfat.img", Fs::EXFAT, 0x03, 5, 0x5841465845, "EXFAX"},
    {"exfat.img", Fs::EXFAT, 0x5C, 4, 5, "cluster count not above the root cluster"},
    {"exfat.img", Fs::EXFAT, 0x58, 4, 0x10, "cluster heap inside the FAT"},
    {"exfat.img", Fs::EXFAT, 0x54, 4, 0xFFFFFFFF, "FAT longer than the volume"},
    {"exfat.img", Fs::EXFAT, 0x48, 8, uint64_t(1) << 48, "2^48 sectors"},
    {"exfat.img", Fs::EXFAT, 0x1FE, 2, 0, "no 55 AA"},
};

TEST(BootSectorChecks, SingleFieldCorruptionsAreRefused) {
    for (const Poke& p : CORRUPTIONS) {
        SCOPED_TRACE(std::string(p.image) + ": " + p.why);
        // Only the 4 KiB FAT32 image uses 4096-byte sectors; every other poke uses 512.
        const uint16_t bps = std::string(p.image) == "fat32_4k.img" ? 4096 : 512;
        DeviceRecord real = OpenImage(p.image, bps);
        ASSERT_TRUE(real.Valid());
        // Both the sector and its exFAT backup carry the poke, so no sound copy is left to fall back on.
        std::vector<uint8_t> bytes = ReadBytes(real, 0, 24 * size_t(bps));
        PokeLE(bytes, p.off, p.width, p.value);
        // The exFAT backup lies 12 sectors after the primary, so the same offset is poked there
        // too, for example 12*512+0x6D; the 24 sectors read cover both copies at either sector
        // size.
        if (p.fs == Fs::EXFAT) PokeLE(bytes, 12 * size_t(bps) + p.off, p.width, p.value);
        std::vector<uint8_t> sector(bytes.begin(), bytes.begin() + bps);
        // The poked bytes become an in-memory device, so the read path sees the same corruption as
        // the handed-over sector.
        DeviceRecord dev = MemoryDevice(std::move(bytes), bps);
        dev.geometry.bytesPerSector = bps;

        PartitionEntry entry;
        entry.sectorCount = real.size / bps;
        // Kept to prove that a refusal leaves the entry as it was.
        const PartitionEntry before = entry;
        BootParams out{};
        // Both ways in must refuse: first with the poked sector handed over, then reading it, and
        // for exFAT its poked backup, from the device.
        EXPECT_EQ(Check(p.fs, entry, out.data(), bps, sector, true, dev), 0);
        EXPECT_EQ(Check(p.fs, entry, out.data(), bps, {}, true, dev), 0);
        EXPECT_EQ(entry, before);
        EXPECT_EQ(out, BootParams{});
    }
}

// With the counting flag off, an entry one sector short of the stated total is refused and left
// alone; with it on, the check accepts and raises the entry to the stated total.
TEST(BootSectorChecks, Fat32SizeBeyondTheEntryNeedsTheCountFromTheBootSector) {
    DeviceRecord dev = OpenImage("fat32.img");
    const std::vector<uint8_t> s = ReadBytes(dev, 0, 512);
    PartitionEntry entry;
    const uint32_t stated = ReadLe(s.data(), BPB_TOTAL_SECTORS_32);
    entry.sectorCount = stated - 1;
    EXPECT_EQ(CheckFat32BootSector(entry, nullptr, 512, s, false, dev), 0);
    EXPECT_EQ(entry.sectorCount, stated - 1);
    EXPECT_EQ(CheckFat32BootSector(entry, nullptr, 512, s, true, dev), 1);
    EXPECT_EQ(entry.sectorCount, stated);

    // mkfs.fat writes the total of a volume below 32 MiB into the 16-bit field and leaves the 32-bit one 0.
    std::vector<uint8_t> small = s;
    PokeLE(small, 0x20, 4, 0);
    PokeLE(small, 0x13, 2, 0x8000);
    // 0x7FFF is one below the 16-bit total 0x8000 = 32768, so again only the counting call
    // accepts, and it sets the entry to 32768.
    entry.sectorCount = 0x7FFF;
    EXPECT_EQ(CheckFat32BootSector(entry, nullptr, 512, small, false, dev), 0);
    EXPECT_EQ(CheckFat32BootSector(entry, nullptr, 512, small, true, dev), 1);
    EXPECT_EQ(entry.sectorCount, 0x8000u);
}

// Each image is opened as a 4096-byte-sector device while the caller claims 512. Every check must
// refuse, and the handle's byte counter shows that nothing was read.
TEST(BootSectorChecks, SectorSizeOtherThanTheDevicesIsRefusedBeforeReading) {
    for (const char* image : {"ntfs.img", "fat32.img", "exfat.img"}) {
        DeviceRecord dev = OpenImage(image, 4096);  // the device says 4 KiB sectors, the caller 512
        const uint64_t readBefore = dev.handle->BytesRead();
        PartitionEntry entry;
        entry.sectorCount = dev.size / 512;
        for (Fs fs : {Fs::NTFS, Fs::FAT32, Fs::EXFAT}) EXPECT_EQ(Check(fs, entry, nullptr, 512, {}, true, dev), 0);
        EXPECT_EQ(dev.handle->BytesRead(), readBefore) << image;
    }
    // A device without a handle, and a sector image too short to hold a boot sector.
    DeviceRecord none;
    PartitionEntry entry;
    std::vector<uint8_t> shortImage(511, 0);
    // A default DeviceRecord with no handle is refused, as is a 511-byte image one byte short of a
    // sector.
    EXPECT_EQ(CheckNtfsBootSector(entry, nullptr, 512, {}, false, none), 0);
    DeviceRecord dev = OpenImage("ntfs.img");
    EXPECT_EQ(CheckNtfsBootSector(entry, nullptr, 512, shortImage, false, dev), 0);
}

TEST(BootSectorChecks, UnreadableOrOutOfRangeSectorsAreInvalid) {
    DeviceRecord dev = OpenImage("ntfs.img");
    PartitionEntry entry;
    // A first sector equal to the device's sector count is the first one past the end.
    entry.firstSector = dev.size / 512;  // just past the end
    EXPECT_EQ(CheckNtfsBootSector(entry, nullptr, 512, {}, false, dev), 0);
    // Multiplied by 512 this exceeds 2^64, so its byte offset wraps; the check must refuse rather
    // than read at a wrapped position.
    entry.firstSector = ~uint64_t(0) / 256;  // its byte offset overflows
    EXPECT_EQ(CheckNtfsBootSector(entry, nullptr, 512, {}, false, dev), 0);
    entry.firstSector = 0;
    // A read error over sector 0 makes the read fail, which must count as a refusal.
    dev.handle->InjectReadError(0, 512);
    EXPECT_EQ(CheckNtfsBootSector(entry, nullptr, 512, {}, false, dev), 0);
}

// The primary's cluster count overflows the volume, so the primary is refused. Reading from the
// device, the check accepts the backup instead and copies the backup's parameters and volume
// length.
TEST(BootSectorChecks, ExfatPrimaryThatDoesNotFitIsReplacedByASoundBackup) {
    DeviceRecord real = OpenImage("exfat.img");
    std::vector<uint8_t> bytes = ReadBytes(real, 0, 64 * 512);
    const std::vector<uint8_t> original(bytes.begin(), bytes.begin() + 512);
    // The backup as exfat-fuse left it (its volume flags and percent in use may lag behind the primary's).
    const std::vector<uint8_t> backup(bytes.begin() + 12 * 512, bytes.begin() + 13 * 512);
    PokeLE(bytes, 0x5C, 4, 0xFFFFFFF0);  // the primary's cluster count overflows the volume
    const std::vector<uint8_t> primary(bytes.begin(), bytes.begin() + 512);
    DeviceRecord dev = MemoryDevice(bytes);

    PartitionEntry entry;
    BootParams out{};
    // With the sector handed over there is no backup to look at.
    EXPECT_EQ(CheckExfatBootSector(entry, out.data(), 512, primary, true, dev), 0);
    // Read from the device, the backup 12 sectors later takes its place.
    ASSERT_EQ(CheckExfatBootSector(entry, out.data(), 512, {}, true, dev), 1);
    EXPECT_EQ(0, std::memcmp(out.data(), &backup[0x40], BOOT_PARAMS_BYTES));
    // The entry takes the backup's stated length, the 8 bytes at 0x48, not the primary's.
    EXPECT_EQ(entry.sectorCount, Le64(&backup[0x48]));

    // An unsound backup leaves nothing to accept.
    PokeLE(bytes, 12 * 512 + 0x6D, 1, 200);
    DeviceRecord bad = MemoryDevice(bytes);
    EXPECT_EQ(CheckExfatBootSector(entry, nullptr, 512, {}, true, bad), 0);
    // Nor does a backup that does not fit the volume either.
    PokeLE(bytes, 12 * 512 + 0x6D, 1, original[0x6D]);
    PokeLE(bytes, 12 * 512 + 0x5C, 4, 0xFFFFFFF0);
    EXPECT_EQ(CheckExfatBootSector(entry, nullptr, 512, {}, true, MemoryDevice(bytes)), 0);
}

// Random sectors given a valid end signature, and in two of every three cases the FAT32 or exFAT
// name, must still be refused by all three checks; a zero-filled 64-sector device stands behind
// them.
TEST(BootSectorChecks, RandomSectorsAreRefused) {
    std::mt19937_64 rng(20240611);
    DeviceRecord dev = MemoryDevice(std::vector<uint8_t>(64 * 512));
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> s(512);
        // Each byte keeps the low 8 bits of a 64-bit draw.
        for (auto& b : s) b = uint8_t(rng());
        // Give each third the signature and the name its file system's test looks for first.
        WriteLe(s.data(), BOOT_SIGNATURE, BOOT_SIGNATURE_VALUE);
        if (i % 3 == 1) std::memcpy(&s[FAT32_TYPE_TEXT], "FAT32", 5);
        if (i % 3 == 2) std::memcpy(&s[EXFAT_NAME], "EXFAT", 5);
        PartitionEntry entry;
        // 1u << 20 is 1048576 sectors, far above the 64-sector device.
        entry.sectorCount = 1u << 20;
        for (Fs fs : {Fs::NTFS, Fs::FAT32, Fs::EXFAT}) EXPECT_EQ(Check(fs, entry, nullptr, 512, s, true, dev), 0) << i;
    }
}

}  // namespace
