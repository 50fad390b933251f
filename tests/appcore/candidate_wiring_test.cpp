// The recovery's writer as the application chooses it recognises content: a deleted FAT32 PNG whose first
// cluster lost its high word comes back from the candidate that holds it.
#include <gtest/gtest.h>

#include <cstring>

#include "app/core/recovery.h"
#include "app/core/scripted_ui_port.h"
#include "tests/engine/fat/synthetic_volumes.h"
#include "tests/support/fixtures.h"

namespace {

TEST(CandidateWiring, TheChosenWriterFindsThePngByItsContent) {
    constexpr uint64_t S = 0x123, STEP = 0x10000;
    constexpr int SLOT = 26;
    const std::vector<uint8_t> png = ReadWholeFile(FixtureSourcePath("recognition/photo.png"));
    ASSERT_FALSE(png.empty());
    ASSERT_LE(png.size(), 512u);
    SyntheticFat32 fat(300000, 1, 2048, true);
    std::memset(fat.Cluster(S), '<', 512);  // the first free candidate holds something else
    std::memcpy(fat.Cluster(S + 2 * STEP), png.data(), png.size());
    ScanContext ctx;
    ASSERT_TRUE(fat.Install(ctx, SLOT));
    fat.LoadTable(ctx, SLOT);
    ctx.g_scanMode = SCAN_MODE_PARTITION;  // an imported partition: its slot's own file system writes

    FileRecord rec;
    rec.kind = KIND_FILE;
    rec.state = STATE_DELETED_FILE;
    rec.start = S;
    rec.size = png.size();
    rec.deviceIndex = SLOT + 1;
    rec.name = "photo.png";

    ScriptedUiPort ui;
    const FileWriter writer = ChooseWriter(ctx, rec, ui);
    ASSERT_TRUE(writer);
    const std::string dir = MakeTempDir();
    auto folder = OutputDir::Open(dir);
    ASSERT_TRUE(folder);
    OutputFile target = folder->CreateNew(rec.name);
    uint32_t candidates = 0;
    ASSERT_EQ(writer(target, *folder, candidates), WriteOutcome::COMPLETE);
    ASSERT_TRUE(target.Close());
    EXPECT_EQ(Sha256OfFile(dir + "/photo.png"), Sha256Hex(png.data(), png.size()));
}

}  // namespace
