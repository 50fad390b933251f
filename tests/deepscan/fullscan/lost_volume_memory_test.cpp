// Peak memory of a Full Scan over a small disk with stray numbers planted in it: a FILE record numbered 0x0FFFFFFF
// (on a disk this small no volume can claim it: it would lie 2 x 0x0FFFFFFF sectors past its $MFT), a real record
// whose parent is 0x0FFFFFFF (claimed, so the found NTFS volume's highest number becomes that), a FAT "." entry
// naming cluster 0x7FFFFFF (the sweep's largest cluster, which sizes the FAT32 rebuild) and a real directory whose
// ".." names it. Tables indexed by such numbers would take gigabytes; the scan of the patched disk must cost about
// what the scan of the disk as it was costs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/volume/volume_record.h"
#include "platform/bytes.h"
#include "tests/deepscan/fullscan/swept_disk.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t NTFS_FIRST = 2048;    // mbr_disk.img: NTFS at 2048 (4 KiB clusters)
constexpr uint64_t FAT32_FIRST = 83968;  // FAT32 at 83968
constexpr uint64_t GAP_SECTOR = 1000;    // a zero sector between the MBR and the first partition

long PeakKiBOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct ScanPeak {
    long peakKiB = -1;
    bool reset = false;              // the high-water mark could be reset before the scan
    uint32_t volumes = 0;            // volume nodes after the full-scan node
    uint64_t ntfsUnits = 0;          // the found NTFS volume's unit count: its highest record number + 1
    uint64_t largestFatCluster = 0;  // as the sweep saw it
};

// The peak resident memory (KiB) of a Full Scan of image, run in a child process whose high-water mark is reset
// to its resident size before the scan, so that what this process held before the fork does not count.
ScanPeak MeasureFullScan(const std::string& image) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ScanPeak out;
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
            reset.flush();
            out.reset = bool(reset);
        }
        {
            FullScanOptions options;
            options.inspect = [&out](const FoundRecords& found) { out.largestFatCluster = found.largestFatCluster; };
            SweptDisk disk(image, options);
            out.volumes = uint32_t(disk.VolumeNames().size());
            const uint32_t ntfs = disk.Volume("NTFS ");
            if (ntfs && disk.tree.Volume(ntfs)) out.ntfsUnits = disk.tree.Volume(ntfs)->unitCount;
            out.peakKiB = PeakKiBOfThisProcess();
        }
        const bool sent = ::write(fds[1], &out, sizeof out) == ssize_t(sizeof out);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    ScanPeak in;
    const bool got = ::read(fds[0], &in, sizeof in) == ssize_t(sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? in : ScanPeak{};
}

bool IsZero(const std::vector<uint8_t>& image, uint64_t sector, uint64_t count) {
    for (uint64_t i = sector * 512; i < (sector + count) * 512; ++i)
        if (image[i] != 0) return false;
    return true;
}

// Plants a copy of the NTFS volume's record 2 ($LogFile: non-resident data, so it carries the volume's cluster
// size) renumbered 0x0FFFFFFF in the first zero 1 KiB of the volume's first eighth, where the second pass gives
// it to the found volume. The sector, or 0 when there is no room.
uint64_t PlantFileRecord(std::vector<uint8_t>& image) {
    const uint8_t* boot = image.data() + NTFS_FIRST * 512;
    const uint64_t spc = boot[0x0D], mft = Le64(boot + 0x30);
    const uint64_t source = NTFS_FIRST + mft * spc + 2 * 2;
    if (std::memcmp(image.data() + source * 512, "FILE", 4) != 0) return 0;
    const uint64_t eighth = Le64(boot + 0x28) / 8;
    for (uint64_t s = NTFS_FIRST + 64; s + 2 < NTFS_FIRST + eighth; s += 2) {
        if (!IsZero(image, s, 2)) continue;
        std::memcpy(image.data() + s * 512, image.data() + source * 512, 1024);
        PutLe32(image.data() + s * 512 + 0x2C, 0x0FFFFFFF);
        return s;
    }
    return 0;
}

// The first FAT32 sub-directory start (a sector beginning with a "." folder entry), 0 when there is none.
uint64_t FirstDotSector(const std::vector<uint8_t>& image) {
    for (uint64_t s = FAT32_FIRST; s < FAT32_FIRST + 81920; ++s) {
        const uint8_t* e = image.data() + s * 512;
        if (std::memcmp(e, ".          ", 11) == 0 && (e[11] & 0x10) != 0) return s;
    }
    return 0;
}

// Plants a copy of the FAT32 volume's first sub-directory start with its "." cluster set to 0x7FFFFFF in the gap
// before the first partition.
bool PlantDotEntry(std::vector<uint8_t>& image) {
    const uint64_t s = FirstDotSector(image);
    if (s == 0) return false;
    uint8_t* to = image.data() + GAP_SECTOR * 512;
    std::memcpy(to, image.data() + s * 512, 512);
    PutLe16(to + 0x14, 0x7FF);
    PutLe16(to + 0x1A, 0xFFFF);
    return true;
}

// Sets the ".." cluster of the FAT32 volume's first sub-directory to 0x7FFFFFF: its run is still claimed by the
// found volume, and raises the volume's highest cluster to that.
bool BendDotDot(std::vector<uint8_t>& image) {
    const uint64_t s = FirstDotSector(image);
    if (s == 0) return false;
    uint8_t* e = image.data() + s * 512 + 32;
    PutLe16(e + 0x14, 0x7FF);
    PutLe16(e + 0x1A, 0xFFFF);
    return true;
}

// Sets the parent of a file record of the NTFS volume's MFT (the first in use from record 64 on) to 0x0FFFFFFF:
// the record is still claimed through the MFT map, and raises the volume's highest number to that.
bool BendParent(std::vector<uint8_t>& image) {
    const uint8_t* boot = image.data() + NTFS_FIRST * 512;
    const uint64_t mft = NTFS_FIRST + Le64(boot + 0x30) * boot[0x0D];
    for (uint64_t n = 64; n < 1024; ++n) {
        uint8_t* r = image.data() + (mft + 2 * n) * 512;
        if (std::memcmp(r, "FILE", 4) != 0 || (Le16(r + 0x16) & 1) == 0) continue;
        for (uint64_t a = Le16(r + 0x14); a + 0x18 < 1024;) {
            const uint32_t type = Le32(r + a), length = Le32(r + a + 4);
            if (type == 0xFFFFFFFF || length < 0x18 || a + length > 1024) break;
            const uint64_t value = a + Le16(r + a + 0x14);
            if (type == 0x30 && value + 6 < 0x1FE) {
                PutLe32(r + value, 0x0FFFFFFF);
                PutLe16(r + value + 4, 0);
                return true;
            }
            a += length;
        }
    }
    return false;
}

TEST(FullScanMemory, StrayRecordAndClusterNumbersCostNoLargeTables) {
    // The patched copies are written first and the image let go, so that every scan forks from the same process.
    struct Case {
        const char* name;
        std::vector<bool (*)(std::vector<uint8_t>&)> patches;
        bool bigNtfs = false, bigFat = false;  // the found NTFS volume's unit count, the sweep's largest cluster
        std::string path;
    };
    // One disk holds all four: each adds what it costs on its own, and one scan is enough to see the sum.
    std::vector<Case> cases = {
        {"FILE record 0x0FFFFFFF, parent 0x0FFFFFFF, \".\" and \"..\" cluster 0x7FFFFFF",
         {[](std::vector<uint8_t>& i) { return PlantFileRecord(i) != 0; }, BendParent, PlantDotEntry, BendDotDot},
         true,
         true},
    };
    {
        const std::vector<uint8_t> image = ReadWholeFile(FixturePath("mbr_disk.img"));
        ASSERT_GT(image.size(), (FAT32_FIRST + 81920) * 512);
        ASSERT_TRUE(IsZero(image, GAP_SECTOR, 1));
        for (Case& c : cases) {
            std::vector<uint8_t> bytes = image;
            for (auto patch : c.patches) ASSERT_TRUE(patch(bytes)) << c.name;
            c.path = MakeTempDir() + "/planted.img";
            ASSERT_TRUE(WriteWholeFile(c.path, bytes));
        }
    }

    const ScanPeak base = MeasureFullScan(FixturePath("mbr_disk.img"));
    ASSERT_GT(base.peakKiB, 0);
    if (!base.reset) GTEST_SKIP() << "/proc/self/clear_refs cannot reset the peak here";
    RecordProperty("peak_kib_unpatched", std::to_string(base.peakKiB));
    std::printf("unpatched: peak %ld KiB\n", base.peakKiB);
    for (const Case& c : cases) {
        const ScanPeak peak = MeasureFullScan(c.path);
        ASSERT_GT(peak.peakKiB, 0) << c.name;
        EXPECT_GE(peak.volumes, base.volumes) << c.name;
        // The stray numbers reached the lists and tables they aim at.
        if (c.bigNtfs) {
            EXPECT_EQ(peak.ntfsUnits, 0x10000000u) << c.name;
        }
        if (c.bigFat) {
            EXPECT_EQ(peak.largestFatCluster, 0x7FFFFFFu) << c.name;
        }
        EXPECT_LT(peak.peakKiB - base.peakKiB, 100 * 1024) << c.name << ": KiB above the unpatched disk's scan";
        RecordProperty(std::string("peak_kib_") + c.name, std::to_string(peak.peakKiB));
        std::printf("%s: peak %ld KiB\n", c.name, peak.peakKiB);
    }
}

}  // namespace
