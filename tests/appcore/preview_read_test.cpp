// The preview's reads refuse what they cannot deliver: nothing is handed on for a record of another volume, a
// scan mode without a reader, an empty file or one past the limits. A huge file in one piece is listed as one run.
#include "app/core/preview_read.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/exfat/exfat_tree.h"
#include "engine/volume/cluster_map.h"
#include "tests/engine/fat/fixture_volume.h"

namespace {

TEST(PreviewRead, NothingIsDeliveredWhenNoReaderRuns) {
    ScanContext ctx;
    ctx.g_deviceIndex = 1;
    ctx.g_partitions[0] = PartitionEntry{};
    ctx.g_partitions[0]->fsType = FS_FAT32;
    ctx.g_bootSectors[0].emplace();
    ctx.g_devices[0].geometry.bytesPerSector = 512;
    FileRecord file;
    file.kind = KIND_FILE;
    file.deviceIndex = 1;
    file.size = 1000;
    struct Case {
        uint8_t scanMode;
        uint8_t deviceIndex;
        uint64_t size;
        const char* why;
    } cases[] = {
        {SCAN_MODE_PARTITION, 2, 1000, "a record of another volume"},
        {SCAN_MODE_NONE, 1, 1000, "no scan mode, no reader"},
        {SCAN_MODE_PARTITION, 1, 0, "an empty file"},
        {SCAN_MODE_PARTITION, 1, 1000, "no FAT loaded: the reader fails and delivers nothing"},
        {SCAN_MODE_DRIVE, 1, 1000, "drive mode without a current drive"},
    };
    for (const Case& c : cases) {
        ctx.g_scanMode = c.scanMode;
        file.deviceIndex = c.deviceIndex;
        file.size = c.size;
        std::vector<uint8_t> bytes(5, 1);
        SectorRuns sectors;
        sectors.Append(1, 5);
        EXPECT_EQ(ReadFileForPreview(ctx, file, &bytes), 0u) << c.why;
        EXPECT_TRUE(bytes.empty()) << c.why;
        EXPECT_EQ(ListFileSectors(ctx, file, &sectors), 0u) << c.why;
        EXPECT_TRUE(sectors.Empty()) << c.why;
    }
    // Past the limits nothing is even tried.
    ctx.g_scanMode = SCAN_MODE_PARTITION;
    file.deviceIndex = 1;
    file.size = PREVIEW_READ_LIMIT + 1;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ReadFileForPreview(ctx, file, &bytes), 0u);
    file.size = HEX_SIZE_LIMIT + 1;
    SectorRuns sectors;
    EXPECT_EQ(ListFileSectors(ctx, file, &sectors), 0u);
}

// exfat_5g.img holds DCIM/clip.mp4, 5 GiB in one run of clusters. Listed sector by sector it took 80 MiB (and a
// 32 GiB file 512 MiB); as runs it is one, and the listing's peak memory stays far below the old list's size.
// Measured in a child process, so that nothing this test process holds counts.
TEST(PreviewRead, AFileInOnePieceIsListedAsOneRunInLittleMemory) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long out[4] = {-1, -1, -1, -1};  // sectors listed, runs, peak KiB growth, first sector is the first cluster's
        FixtureTree t;
        if (t.Open(FixturePath("exfat_5g.img"), FS_EXFAT) &&
            BuildExfatTree(t.ctx, t.slot, t.tree, t.root, t.rootNode) == 0) {
            t.ctx.g_scanMode = SCAN_MODE_PARTITION;
            for (const auto& f : t.Files()) {
                if (f.path != "DCIM/clip.mp4") continue;
                rusage before{}, after{};
                ::getrusage(RUSAGE_SELF, &before);
                SectorRuns sectors;
                ListFileSectors(t.ctx, *f.record, &sectors);
                ::getrusage(RUSAGE_SELF, &after);
                out[0] = long(sectors.Size());
                out[1] = long(sectors.Runs().size());
                out[2] = after.ru_maxrss - before.ru_maxrss;
                out[3] = !sectors.Empty() && sectors.At(0) == ExfatClusterToLba(t.ctx, t.slot, f.record->start);
            }
        }
        const bool sent = ::write(fds[1], out, sizeof out) == ssize_t(sizeof out);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    long in[4] = {-1, -1, -1, -1};
    const bool got = ::read(fds[0], in, sizeof in) == ssize_t(sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(in[0], long((5ull << 30) / 512));
    EXPECT_EQ(in[1], 1);
    EXPECT_EQ(in[3], 1);
    EXPECT_LT(in[2], 8 * 1024) << "KiB of peak memory the listing added; sector by sector it was 80 MiB";
}

}  // namespace
