// Values read and written through a volume: sparse holes, one-cluster attributes, runs outside the volume, values
// this engine must refuse rather than copy wrong, and a stop in the middle of a file.
#include "engine/ntfs/data_value.h"

#include <gtest/gtest.h>

#include "engine/ntfs/attribute_value.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/data_writer.h"
#include "engine/ntfs/record_data.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/validators/mft_record.h"
#include "platform/safe_output.h"
#include "tests/engine/ntfs/ntfs_builder.h"
#include "tests/support/fixtures.h"

namespace {

using namespace ntfs_test;

// The device slot the synthetic volume is attached to in ctx, passed to every call under test.
constexpr int SLOT = 5;
constexpr uint64_t CB = 4096;  // cluster bytes of the synthetic volume

// For COMPLETE cases expect is compared with the whole file. For other outcomes only its bytes
// must open the output, so a FAILED case with an empty expect checks nothing but the outcome.
struct FileCase {
    const char* why;
    std::vector<uint8_t> record;
    WriteOutcome outcome;
    std::vector<uint8_t> expect;  // the whole output when COMPLETE, the first bytes otherwise
};

class NtfsDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vol.sectors = 4096;  // 512 clusters
        vol.records.resize(16);
        vol.Build();
        // Clusters 100.. hold distinct patterns.
        for (uint64_t c = 100; c < 140; ++c) vol.PutData(c, Pattern(CB, uint32_t(c)));
        // Attach runs after Build and the PutData calls, so ctx reads the volume with its patterns
        // in place.
        vol.Attach(ctx, SLOT);
        dir = *OutputDir::Open(MakeTempDir());
    }
    // Gives the bytes a run of clusters should read as, with each cluster filled by Pattern seeded
    // with its own number and HOLE giving CB zeros. For example, {100, HOLE} gives 8,192 bytes
    // whose second half is zero.
    std::vector<uint8_t> Clusters(std::initializer_list<uint64_t> lcns) {
        std::vector<uint8_t> out;
        for (uint64_t c : lcns) {
            if (c == HOLE) {
                out.insert(out.end(), CB, 0);
            } else {
                auto p = Pattern(CB, uint32_t(c));
                out.insert(out.end(), p.begin(), p.end());
            }
        }
        return out;
    }
    // Copies the record's data into a new file using 1,024-byte records and reads the file back.
    // The file's size must equal the written count, which also checks the partial files that
    // FAILED cases leave.
    WriteOutcome Write(std::vector<uint8_t> rec, const std::string& name, std::vector<uint8_t>* bytes) {
        OutputFile f = dir.CreateNew(name);
        uint64_t size = 0, written = 0;
        WriteOutcome o = CopyNtfsFileData(f, rec, ctx, SLOT, 1024, &size, &written);
        f.Close();
        *bytes = ReadWholeFile(dirPath(name));
        EXPECT_EQ(bytes->size(), written) << name;
        return o;
    }
    // Reaches the file through the directory's descriptor under /proc/self/fd, so it works only
    // where procfs is mounted.
    std::string dirPath(const std::string& name) {
        return "/proc/self/fd/" + std::to_string(dir.Descriptor()) + "/" + name;
    }

    Volume vol;
    ScanContext ctx;
    OutputDir dir;
};

// Truncates a value to its first n bytes, turning whole clusters into the exact real size.
std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

TEST_F(NtfsDataTest, WritersCopyExactlyTheValueOrReportWhyNot) {
    // Each case's record carries standard information and the file name "f" with parent 5, so only
    // the attributes added per case differ.
    auto file = [](uint32_t n) { return RecordBuilder(n).StandardInformation().FileName(5, "f"); };
    const std::vector<uint8_t> sparseBytes = Clusters({100, HOLE, HOLE, 101});
    std::vector<uint8_t> initBytes = Clusters({102, 103});
    // Case 24 declares an initialized size of 5,000 bytes, so the expected copy of clusters 102
    // and 103 is zero from byte 5,000 to the end.
    std::fill(initBytes.begin() + 5000, initBytes.end(), 0);
    const FileCase cases[] = {
        {"one cluster, last VCN 0", file(20).NonResident(0x80, {{104, 1}}, 0, CB, 1000).Finish(),
         WriteOutcome::COMPLETE, Cut(Clusters({104}), 1000)},
        {"fragmented with a backward run, odd size",
         file(21).NonResident(0x80, {{110, 2}, {105, 1}, {120, 1}}, 3, 4 * CB, 3 * CB + 77).Finish(),
         WriteOutcome::COMPLETE, Cut(Clusters({110, 111, 105, 120}), 3 * CB + 77)},
        {"sparse: the hole reads as zeros",
         file(22).NonResident(0x80, {{100, 1}, {HOLE, 2}, {101, 1}}, 3, 4 * CB, 4 * CB, ATTR_FLAG_SPARSE).Finish(),
         WriteOutcome::COMPLETE, sparseBytes},
        {"allocated size 0: the VCN range in bytes", file(23).NonResident(0x80, {{106, 2}}, 1, 0, CB + 5).Finish(),
         WriteOutcome::COMPLETE, Cut(Clusters({106, 107}), CB + 5)},
        {"past the initialized size: zeros",
         file(24).NonResidentRaw(0x80, EncodeRuns({{102, 2}}), 0, 1, 2 * CB, 2 * CB, 5000).Finish(),
         WriteOutcome::COMPLETE, initBytes},
        {"resident", file(25).Attribute(0x80, {1, 2, 3}).Finish(), WriteOutcome::COMPLETE, {1, 2, 3}},
        {"no $DATA: an empty file", file(26).Finish(), WriteOutcome::COMPLETE, {}},
        {"a run past the volume", file(27).NonResident(0x80, {{100, 1}, {600, 1}}, 1, 2 * CB, 2 * CB).Finish(),
         WriteOutcome::FAILED, Clusters({100})},
        {"runs short of the size", file(28).NonResident(0x80, {{100, 1}}, 3, 4 * CB, 4 * CB).Finish(),
         WriteOutcome::FAILED, Clusters({100})},
        {"compressed",
         file(29).NonResident(0x80, {{100, 4}}, 3, 4 * CB, 4 * CB, 0x0001).Finish(),
         WriteOutcome::FAILED,
         {}},
        {"encrypted",
         file(30).NonResident(0x80, {{100, 4}}, 3, 4 * CB, 4 * CB, ATTR_FLAG_ENCRYPTED).Finish(),
         WriteOutcome::FAILED,
         {}},
        {"runs continued in another record (VCNs 0-1 of 4 clusters)",
         file(31).NonResident(0x80, {{100, 2}}, 1, 4 * CB, 4 * CB).Finish(),
         WriteOutcome::FAILED,
         {}},
        {"a later piece of the runs (start VCN 2)",
         file(32).NonResident(0x80, {{100, 2}}, 3, 4 * CB, 4 * CB, 0, "", 2).Finish(),
         WriteOutcome::FAILED,
         {}},
        {"data in extension records",
         file(33).Attribute(0x20, std::vector<uint8_t>(32, 0)).Finish(),
         WriteOutcome::FAILED,
         {}},
        {"real size above the allocated size",
         file(34).NonResident(0x80, {{100, 1}}, 0, CB, 2 * CB).Finish(),
         WriteOutcome::FAILED,
         {}},
    };
    // A counter gives each case its own output name, because CreateNew makes a new file each time.
    int n = 0;
    for (const FileCase& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(Write(c.record, "out" + std::to_string(n++), &out), c.outcome) << c.why;
        if (c.outcome == WriteOutcome::COMPLETE) {
            EXPECT_EQ(out, c.expect) << c.why;
        } else {
            ASSERT_GE(out.size(), c.expect.size()) << c.why;
            EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), out.begin())) << c.why;
        }
    }
}

TEST_F(NtfsDataTest, ReadersListHolesAndReportHowManyEntriesTheyFilled) {
    auto sparse = RecordBuilder(22)
                      .FileName(5, "s")
                      .NonResident(0x80, {{100, 1}, {HOLE, 1}, {101, 1}}, 2, 3 * CB, 3 * CB - 100, ATTR_FLAG_SPARSE)
                      .Finish();
    // Four entries beyond the expected 24 are preset to 0xAB to show the decoder writes nothing
    // past what it lists. The capacity is passed in bytes, at eight per entry.
    std::vector<uint64_t> list(24 + 4, 0xAB);
    uint64_t listed = 0;
    ASSERT_EQ(DecodeDataRuns(sparse, ctx, SLOT, 1024, list.size() * 8, list.data(), true, &listed), 0u);
    ASSERT_EQ(listed, 24u);  // ceil((3 x 4096 - 100) / 512)
    // With 8 sectors per cluster, cluster 100 starts at sector 800 and cluster 101 at sector 808.
    // Entries 8 to 15 cover the hole.
    EXPECT_EQ(list[0], 800u);
    EXPECT_EQ(list[8], HOLE_SECTOR);
    EXPECT_EQ(list[16], 808u);
    EXPECT_EQ(list[24], 0xABu);

    std::vector<uint8_t> value;
    // The returned length is the real size, 3 × 4096 − 100 = 12,188 bytes, not the allocated three
    // clusters.
    EXPECT_EQ(FindAttribute(&value, sparse, ctx, SLOT, 0x80, 1024, true, false), 3 * CB - 100);
    EXPECT_EQ(value, Cut(Clusters({100, HOLE, 101}), 3 * CB - 100));

    // A run past the volume: only the runs before it are listed, and the count says so.
    auto broken =
        RecordBuilder(27).FileName(5, "b").NonResident(0x80, {{100, 1}, {600, 1}}, 1, 2 * CB, 2 * CB).Finish();
    std::vector<uint64_t> list2(16, 0);
    ASSERT_EQ(DecodeDataRuns(broken, ctx, SLOT, 1024, list2.size() * 8, list2.data(), false, &listed), 0u);
    // Eight entries cover cluster 100. The run at cluster 600 lies past the 512-cluster volume, so
    // it adds none.
    EXPECT_EQ(listed, 8u);
    EXPECT_EQ(FindAttribute(&value, broken, ctx, SLOT, 0x80, 1024, true, false), 0u);
    EXPECT_TRUE(value.empty());
}

TEST_F(NtfsDataTest, AStopInTheMiddleLeavesAPartialFileAndSaysStopped) {
    // 3 MiB in one run from cluster 300.
    vol.sectors = 16384;
    vol.Build();
    vol.PutData(300, Pattern(768 * CB, 9));
    vol.Attach(ctx, SLOT);
    auto rec = RecordBuilder(40).FileName(5, "big").NonResident(0x80, {{300, 768}}, 767, 768 * CB, 768 * CB).Finish();
    ASSERT_EQ(FixupMftRecord(rec, true), 1);
    // The worker is marked running so that the stop requested in the sink has a running copy to
    // stop.
    ctx.g_recoverState = WORKER_RUNNING;
    std::vector<uint8_t> out;
    // The stop arrives while the first window is being written, as the recovery dialog would send it.
    const ByteSink sink = [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        // The sink requests a stop on every call, so the copy ends after its first window of 1
        // MiB, which is 256 clusters.
        ctx.RequestRecoverStop();
        return true;
    };
    uint64_t size = 0, delivered = 0;
    EXPECT_EQ(CopyRecordData(ctx, SLOT, rec, sink, &size, &delivered), WriteOutcome::STOPPED);
    EXPECT_EQ(size, 768 * CB);
    EXPECT_EQ(delivered, 1u << 20);
    EXPECT_EQ(out, Cut(Pattern(768 * CB, 9), 1u << 20));

    // The numeric form does not pass a stop off as success.
    OutputFile f = dir.CreateNew("big");
    // Returns 0 for the stopped copy, so a caller of the numeric form cannot mistake it for a
    // finished file.
    EXPECT_EQ(WriteNtfsFileData(f, rec, ctx, SLOT, 1024), 0u);
}

TEST_F(NtfsDataTest, TheUnformatScanSettlesAnOpenClusterSizeFromAnAttribute) {
    // In the unformat scan with the cluster size left at 0, the size is worked out from this
    // record. Three clusters mapped for 3 × 4096 bytes settle it at 8 sectors, and the value is
    // then read with that size.
    ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    ctx.g_sectorsPerCluster = 0;
    auto rec = RecordBuilder(20).FileName(5, "f").NonResident(0x80, {{104, 3}}, 2, 3 * CB, 3 * CB).Finish();
    std::vector<uint8_t> value;
    EXPECT_EQ(FindAttribute(&value, rec, ctx, SLOT, 0x80, 1024, true, false), 3 * CB);
    EXPECT_EQ(ctx.g_sectorsPerCluster, 8u);
    EXPECT_EQ(value, Clusters({104, 105, 106}));
}

}  // namespace
