// The scan-results file over the fixture images: each volume is scanned as the wizard scans it, exported, read
// back by an independent reader of the layout, exported again (byte-identical), imported into a fresh context
// (the same tree, and an export of it byte-identical to the first), and recovered from the import: the same
// files with the same hashes as from the scan. Then a corpus of damaged exports, the source device rules and
// the writer's failure paths.
#include "app/core/results_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <map>

#include "app/core/recovery.h"
#include "app/core/result_checks.h"
#include "app/core/scan_job.h"
#include "app/core/scan_worker.h"
#include "app/core/scripted_ui_port.h"
#include "engine/drives/drive_enumeration.h"
#include "engine/volume/volume_state.h"
#include "platform/bytes.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// ---- an independent reader of the layout ----------------------------------------------------------------------

struct RawRecord {
    uint32_t type = 0;
    uint64_t offset = 0;
    std::vector<uint8_t> payload;
};

// Splits a file into its records by the lengths in their headers; false when the header or a length is wrong.
bool SplitRecords(const std::vector<uint8_t>& file, std::vector<RawRecord>* out) {
    const uint8_t header[16] = {0xF0, 'Q', 'u', 'o', 'r', 'v', 'e', 'x', 'S', 'c', 'R', 's', 0x74, 0x0F, 0, 0};
    if (file.size() < 16 || std::memcmp(file.data(), header, 16) != 0) return false;
    for (size_t pos = 16; pos < file.size();) {
        if (file.size() - pos < 20) return false;
        const uint8_t* h = file.data() + pos;
        RawRecord r;
        r.type = Le32(h);
        r.offset = pos;
        const uint32_t length = Le32(h + 4), payload = Le32(h + 12);
        if (Le32(h + 8) != 0 || Le32(h + 16) != 0 || length != payload + 20 || file.size() - pos < length) return false;
        r.payload.assign(h + 20, h + length);
        out->push_back(std::move(r));
        pos += length;
    }
    return true;
}

// What a 231 record says of its node.
struct NodeLine {
    uint8_t kind;
    std::string name;
    uint32_t parent, own;
    bool nested;
    bool operator==(const NodeLine&) const = default;
};

NodeLine LineOf(const RawRecord& r) {
    const uint8_t* p = r.payload.data();
    return {p[2], std::string(reinterpret_cast<const char*>(p + 80)), Le32(p + 56), Le32(p + 60), Le32(p + 68) == 236};
}

// The tree in pre-order as the file must list it: every node below root with its files after it.
void ExpectedLines(const ResultsStore& tree, uint32_t node, uint32_t parent, uint32_t* counter,
                   std::vector<NodeLine>* out) {
    const uint32_t own = ++*counter;
    const FileRecord* rec = tree.Record(node);
    if (rec->kind != KIND_RESULTS_ROOT)
        out->push_back(
            {rec->kind, rec->name, parent, own, rec->kind == KIND_FS_VOLUME || rec->kind == KIND_RAW_VOLUME});
    for (uint32_t e = 0; e < tree.FileCount(node); ++e)
        out->push_back({KIND_FILE, tree.File(node, e)->name, own, own, false});
    for (uint32_t c = 0; c < tree.ChildCount(node); ++c) ExpectedLines(tree, tree.ChildAt(node, c), own, counter, out);
}

// ---- trees ----------------------------------------------------------------------------------------------------

void ExpectSameRecord(const FileRecord& a, const FileRecord& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.kind, b.kind) << a.name;
    EXPECT_EQ(a.state, b.state) << a.name;
    EXPECT_EQ(a.attributes, b.attributes) << a.name;
    EXPECT_EQ(a.start, b.start) << a.name;
    EXPECT_EQ(a.size, b.size) << a.name;
    EXPECT_TRUE(a.accessTime == b.accessTime && a.modifyTime == b.modifyTime && a.createTime == b.createTime) << a.name;
}

// Two subtrees hold the same nodes, files (in list order) and saved volumes.
void ExpectSameTree(const ResultsStore& a, uint32_t na, const ResultsStore& b, uint32_t nb, uint64_t* files) {
    ASSERT_EQ(a.FileCount(na), b.FileCount(nb)) << a.Record(na)->name;
    for (uint32_t e = 0; e < a.FileCount(na); ++e) ExpectSameRecord(*a.File(na, e), *b.File(nb, e));
    *files += a.FileCount(na);
    std::shared_ptr<VolumeRecord> va = a.Volume(na), vb = b.Volume(nb);
    ASSERT_EQ(va != nullptr, vb != nullptr);
    if (va) {
        EXPECT_EQ(va->unitCount, vb->unitCount);
        EXPECT_EQ(va->sectorsPerCluster, vb->sectorsPerCluster);
        EXPECT_EQ(va->dataStart, vb->dataStart);
        EXPECT_EQ(va->drive.partition, vb->drive.partition);
        EXPECT_EQ(va->drive.bootParams, vb->drive.bootParams);
        EXPECT_EQ(va->allocTableBytes, vb->allocTableBytes);
        EXPECT_TRUE(vb->drive.device.Valid());
    }
    ASSERT_EQ(a.ChildCount(na), b.ChildCount(nb));
    for (uint32_t c = 0; c < a.ChildCount(na); ++c) {
        ExpectSameRecord(*a.Record(a.ChildAt(na, c)), *b.Record(b.ChildAt(nb, c)));
        ExpectSameTree(a, a.ChildAt(na, c), b, b.ChildAt(nb, c), files);
    }
}

// Checks the whole tree and recovers it into a new folder; the folder's files by path. The two recoveries are
// compared byte for byte (same bytes, same hashes) rather than hashed: hashing dominates under the sanitizers.
std::map<std::string, std::vector<uint8_t>> RecoverAll(ScanContext& ctx, ResultsStore& tree, uint32_t root) {
    SetNodeCheck(tree, root, true);
    const std::string dir = MakeTempDir();
    std::optional<OutputDir> out = OutputDir::Open(dir);
    ScriptedUiPort ui;
    RecoveryProgress progress;
    ctx.g_recoverState = WORKER_RUNNING;
    RecoveryJob job{ctx, tree, ui, *out, dir, progress};
    RecoverThreadProc(job);
    ctx.g_recoverState = WORKER_IDLE;
    std::map<std::string, std::vector<uint8_t>> got;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) got[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
    fs::remove_all(dir);
    return got;
}

void ExpectSameFiles(const std::map<std::string, std::vector<uint8_t>>& a,
                     const std::map<std::string, std::vector<uint8_t>>& b) {
    for (const auto& [path, bytes] : a) {
        auto it = b.find(path);
        if (it == b.end())
            ADD_FAILURE() << path << " not recovered from the import";
        else if (it->second != bytes)
            ADD_FAILURE() << path << " recovered with other bytes from the import";
    }
    for (const auto& [path, bytes] : b)
        if (!a.count(path)) ADD_FAILURE() << path << " recovered from the import only";
}

// One scanned volume, as the wizard leaves it after Undelete Quick.
struct Scan {
    ScanContext ctx;
    ResultsStore tree;
    uint32_t root = 0;
};

void ScanRow(Scan* s, const DeviceCatalog& catalog, const std::string& rowLabel, uint8_t submode = SUBMODE_UNDELETE) {
    ResetScanContext(s->ctx);
    s->ctx.g_scanMode = SCAN_MODE_DRIVE;
    s->ctx.g_scanSubmode = submode;
    DriveEnumeration drives = EnumerateDrives(s->ctx, catalog);
    s->root = EnsureResultsRoot(s->tree, "Undelete Drive");
    for (const DriveListRow& row : drives.rows)
        if (row.label == rowLabel) {
            ResetVolume(s->ctx);
            s->ctx.g_currentDrive = row.drive;
            s->ctx.g_scanState = WORKER_RUNNING;
            ScriptedUiPort ui;
            ScanThreadProc(s->tree, s->ctx, ui, ScanJob{SCAN_MODE_DRIVE, {}, false});
        }
}

// Imports path into a fresh context and tree under an "Import Results:" root.
ResultsFileOutcome Import(const std::string& path, const DeviceCatalog& catalog, Scan* s,
                          ImportStats* stats = nullptr) {
    ResetScanContext(s->ctx);
    s->root = EnsureResultsRoot(s->tree, "Import Results:");
    ScanResultsImport import;
    ResultsFileOutcome outcome = import.Open(path);
    if (outcome.ok) outcome = import.LoadSourceDevice(s->ctx, catalog);
    if (outcome.ok) outcome = import.LoadRecords(s->ctx, s->tree, s->root);
    if (stats) *stats = import.Stats();
    return outcome;
}

struct VolumeCase {
    const char* image;
    const char* row;
    bool assembled = false;  // a disk whose partitions the test fills (AssembleDiskFixture)
};
const VolumeCase VOLUMES[] = {
    {"ntfs.img", "C:(NTFS)"},
    {"fat32.img", "C:(FAT32)"},
    {"fat32_4k.img", "C:(FAT32)"},
    {"exfat.img", "C:(ExFat)"},
    {"mbr_disk.img", "D:(FAT32)"},
    {"gpt_disk.img", "E:(ExFat)", true},
    // Deleted photos whose chains newer photos cut into fail alike: the import takes the live chains again.
    {"fat32_card.img", "C:(FAT32)"},
    {"fat12.img", "C:(FAT12)"},
    {"fat16_disk.img", "D:(FAT16)"},
    // exFAT: deleted photos on clusters the bitmap holds in use, and deleted files whose clusters a later deleted
    // file's extent claims, fail alike: the import takes those extents again.
    {"overwritten_exfat.img", "C:(ExFat)"},
    {"taken_twice_exfat.img", "C:(ExFat)"},
};

TEST(ResultsFile, ExportReadBackImportAndRecoverGiveTheScansTreeAndHashes) {
    for (const VolumeCase& c : VOLUMES) {
        SCOPED_TRACE(std::string(c.image) + " " + c.row);
        const std::string image = c.assembled ? AssembleDiskFixture(c.image) : FixturePath(c.image);
        ASSERT_FALSE(image.empty());
        const DeviceCatalog catalog = LoadImageCatalog({image});
        Scan scan;
        ScanRow(&scan, catalog, c.row);
        ASSERT_GT(scan.tree.FileTotal(), 10u);

        const std::string dir = MakeTempDir();
        const std::string first = dir + "/first.kvr", second = dir + "/second.kvr", again = dir + "/again.kvr";
        ResultsFileOutcome out = ExportScanResults(scan.ctx, scan.tree, scan.root, first);
        ASSERT_TRUE(out.ok) << out.message << " " << out.detail;
        ASSERT_TRUE(ExportScanResults(scan.ctx, scan.tree, scan.root, second).ok);
        const std::vector<uint8_t> bytes = ReadWholeFile(first);
        EXPECT_EQ(bytes, ReadWholeFile(second)) << "two exports differ";
        // An existing name is refused and left as it was.
        EXPECT_EQ(ExportScanResults(scan.ctx, scan.tree, scan.root, first).message, results_texts::FILE_EXISTS);
        EXPECT_EQ(bytes, ReadWholeFile(first));

        // The independent reader: the header, 235 first, the identity of its disk, no 236 in scan mode 4, the 231
        // records in pre-order.
        std::vector<RawRecord> records;
        ASSERT_TRUE(SplitRecords(bytes, &records));
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(records[0].type, RECORD_SOURCE_DISK);
        EXPECT_EQ(records[0].payload[0], SCAN_MODE_DRIVE);
        EXPECT_EQ(records[0].payload[3], DEVICE_VOLUME);
        ASSERT_EQ(records[1].type, RECORD_SOURCE_IDENTITY);
        const std::vector<uint8_t>& id = records[1].payload;
        const std::string canonical = fs::canonical(image).string();
        EXPECT_EQ(Le64(id.data()), fs::file_size(image));
        EXPECT_EQ(Le32(id.data() + 12), std::min<uint64_t>(fs::file_size(image), 1 << 20)) << "bytes under the CRC";
        EXPECT_EQ(Le32(id.data() + 16), canonical.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 24)), canonical);
        std::vector<NodeLine> lines, expected;
        for (size_t i = 2; i < records.size(); ++i) {
            EXPECT_EQ(records[i].type, RECORD_TREE_NODE);
            lines.push_back(LineOf(records[i]));
        }
        uint32_t counter = 0;
        ExpectedLines(scan.tree, scan.root, 0, &counter, &expected);
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(Le32(records[0].payload.data() + 16), counter + 1) << "folder map size";

        // Import: the same tree, an export of it byte-identical to the first, and the same recovered files.
        Scan imported;
        ImportStats stats;
        out = Import(first, LoadImageCatalog({image}), &imported, &stats);
        ASSERT_TRUE(out.ok) << out.message << " " << out.detail;
        EXPECT_EQ(imported.ctx.g_importMode, 1);
        EXPECT_EQ(imported.ctx.g_deviceIndex, FOUND_DEVICE_INDEX);
        EXPECT_EQ(imported.ctx.g_scanMode, SCAN_MODE_DRIVE);
        EXPECT_EQ(imported.ctx.g_scanSubmode, SUBMODE_UNDELETE);
        EXPECT_EQ(stats.filesInserted, scan.tree.FileTotal());
        EXPECT_EQ(stats.refusedAt, 0u);
        uint64_t files = 0;
        ExpectSameTree(scan.tree, scan.root, imported.tree, imported.root, &files);
        EXPECT_EQ(files, scan.tree.FileTotal());
        ASSERT_TRUE(ExportScanResults(imported.ctx, imported.tree, imported.root, again).ok);
        EXPECT_EQ(bytes, ReadWholeFile(again)) << "the export of the import differs";

        const auto fromScan = RecoverAll(scan.ctx, scan.tree, scan.root);
        const auto fromImport = RecoverAll(imported.ctx, imported.tree, imported.root);
        EXPECT_GT(fromScan.size(), 10u);
        ExpectSameFiles(fromScan, fromImport);
        scan.tree.Clear(scan.ctx);
        imported.tree.Clear(imported.ctx);
        ReleaseScanContext(scan.ctx);
        ReleaseScanContext(imported.ctx);
        fs::remove_all(dir);
    }
}

// A Full Scan's lost volumes, found (mbr_disk.img: NTFS, FAT32, and exFAT whose FAT sectors hold more entries
// than it has clusters) or rebuilt without their FAT, come back from their saved results with the same files.
// The clusters a rebuild knows to belong to its files are not saved: a file the scan refused because its one run
// reached one of them (kept aside as ".incomplete") is, after an import, copied as that run under its own name.
TEST(ResultsFile, LostVolumesOfAFullScanImportAndRecoverAsScanned) {
    // The lost volumes' fragmented.bin, whose one-run read runs into another file, fails after the import as it
    // did in the scan: both keep its first clusters aside as .incomplete, never a copy under its own name.
    for (const char* name : {"mbr_disk.img", "lost_fat32_ntfs.img", "lost_exfat_ntfs.img"}) {
        SCOPED_TRACE(name);
        const std::string image = FixturePath(name);
        Scan scan;
        ScanRow(&scan, LoadImageCatalog({image}), "Hard drive 0", SUBMODE_FULL_SCAN);
        ASSERT_GT(scan.tree.FileTotal(), 20u);
        const std::string dir = MakeTempDir();
        ResultsFileOutcome out = ExportScanResults(scan.ctx, scan.tree, scan.root, dir + "/scan.kvr");
        ASSERT_TRUE(out.ok) << out.message << " " << out.detail;
        Scan imported;
        ImportStats stats;
        out = Import(dir + "/scan.kvr", LoadImageCatalog({image}), &imported, &stats);
        ASSERT_TRUE(out.ok) << out.message << " " << out.detail;
        EXPECT_EQ(stats.filesInserted, scan.tree.FileTotal());
        auto fromScan = RecoverAll(scan.ctx, scan.tree, scan.root);
        EXPECT_GT(fromScan.size(), 20u);
        ExpectSameFiles(fromScan, RecoverAll(imported.ctx, imported.tree, imported.root));
        scan.tree.Clear(scan.ctx);
        imported.tree.Clear(imported.ctx);
        ReleaseScanContext(scan.ctx);
        ReleaseScanContext(imported.ctx);
        fs::remove_all(dir);
    }
}

// ---- damaged files ----------------------------------------------------------------------------------------------

struct Poke {
    size_t recordIndex;  // which record (0: the source record)
    size_t offset;       // from the record's start (its 20-byte header included)
    unsigned width;
    uint64_t value;
    const char* why;
};

void PokeLe(std::vector<uint8_t>* bytes, size_t at, unsigned width, uint64_t value) {
    for (unsigned i = 0; i < width; ++i) (*bytes)[at + i] = uint8_t(value >> (8 * i));
}

TEST(ResultsFile, DamagedExportsEndWithTheMessageAndKeepWhatCameBefore) {
    const std::string image = FixturePath("fat32.img");
    const DeviceCatalog catalog = LoadImageCatalog({image});
    Scan scan;
    ScanRow(&scan, catalog, "C:(FAT32)");
    const std::string dir = MakeTempDir();
    const std::string good = dir + "/good.kvr";
    ASSERT_TRUE(ExportScanResults(scan.ctx, scan.tree, scan.root, good).ok);
    const std::vector<uint8_t> bytes = ReadWholeFile(good);
    std::vector<RawRecord> records;
    ASSERT_TRUE(SplitRecords(bytes, &records));
    ASSERT_GT(records.size(), 20u);
    // Record 1 is the identity of the source's disk, record 2 the volume node (its nested block holds the FAT),
    // record 3 the "ROOT" folder; a file record comes after it.
    ASSERT_EQ(records[1].type, RECORD_SOURCE_IDENTITY);
    ASSERT_EQ(LineOf(records[2]).kind, KIND_FS_VOLUME);
    size_t fileRecord = 0;
    for (size_t i = 4; i < records.size() && !fileRecord; ++i)
        if (LineOf(records[i]).kind == KIND_FILE) fileRecord = i;
    ASSERT_NE(fileRecord, 0u);
    const size_t f = fileRecord;
    // A file record after another file of the same folder: the files held back before it are kept.
    size_t g = 0;
    for (size_t i = f + 1; i < records.size() && !g; ++i)
        if (LineOf(records[i]).kind == KIND_FILE && LineOf(records[i - 1]).kind == KIND_FILE) g = i;
    ASSERT_NE(g, 0u);

    const Poke pokes[] = {
        {0, 0, 4, 999, "source record of another type"},
        {0, 4, 4, 19, "source record length below its header"},
        {0, 12, 4, 0xFFFFFFF0, "source payload length past the file"},
        {0, 20 + 8, 4, 0xFFFFFFFF, "source name length overflowing 32 bits"},
        {0, 20 + 16, 4, 0x7FFFFFFF, "folder map larger than the file can hold"},
        {0, 20 + 0, 1, 9, "unknown scan mode"},
        {0, 20 + 3, 1, 7, "unknown device kind"},
        {1, 4, 4, 19, "identity record length below its header"},
        {1, 12, 4, 0xFFFFFFF0, "identity payload length past the file"},
        {1, 20 + 12, 4, 0xFFFFFFFF, "identity CRC over more than its disk"},
        {1, 20 + 16, 4, 0, "identity path without terminator"},
        {1, 20 + 16, 4, 0xFFFFFFFF, "identity path length overflowing 32 bits"},
        {1, 20 + 24 + 1, 1, 0, "identity path terminated before its length"},
        {2, 4, 4, 19, "record length below its header"},
        {2, 4, 4, 0xFFFFFFFF, "record length overflowing with the payload"},
        {2, 12, 4, 0xFFFFFFEB, "payload length that wraps a 32-bit sum"},
        {2, 20 + 2, 1, 2, "unknown kind"},
        {2, 20 + 2, 1, KIND_RESULTS_ROOT, "a results root"},
        {2, 20 + 3, 1, 5, "unknown state"},
        {2, 20 + 1, 1, 3, "device index other than 54"},
        {2, 20 + 64, 4, 0, "name without terminator"},
        {2, 20 + 68, 4, 0, "volume node without its nested block type"},
        {2, 20 + 72, 4, 100, "nested block shorter than 168 bytes"},
        {2, 20 + 81 + 5, 8, 0xFFFFFFFFFFFFFF00, "allocation table length near 2^64"},
        {2, 20 + 81 + 5, 8, 3, "allocation table length not matching the block"},
        {2, 20 + 81 + 5 + 8, 8, 1u << 30, "unit count beyond the FAT"},
        {3, 20 + 56, 4, 0x7FFFFFFF, "parent folder number beyond the map"},
        {3, 20 + 60, 4, 1, "folder numbered below its parent"},
        {f, 20 + 60, 4, 1, "file numbered unlike its folder"},
        {f, 20 + 64, 4, 2, "name terminated before its length"},
        {f, 20 + 68, 4, 236, "nested block on a file"},
        {f, 20 + 76, 4, 81, "payload length field not matching the record"},
        {g, 20 + 2, 1, 2, "unknown kind after files of the same folder"},
    };
    for (const Poke& p : pokes) {
        SCOPED_TRACE(p.why);
        std::vector<uint8_t> damaged = bytes;
        PokeLe(&damaged, size_t(records[p.recordIndex].offset) + p.offset, p.width, p.value);
        const std::string path = dir + "/damaged.kvr";
        fs::remove(path);
        ASSERT_TRUE(WriteWholeFile(path, damaged));
        Scan imported;
        ImportStats stats;
        ResultsFileOutcome out = Import(path, catalog, &imported, &stats);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, results_texts::LOAD_FAIL) << out.detail;
        EXPECT_FALSE(out.detail.empty());
        // Records before the refused one stay: a refusal at a tree record keeps everything before it.
        if (p.recordIndex > 1) {
            EXPECT_EQ(stats.refusedAt, records[p.recordIndex].offset);
            EXPECT_EQ(stats.foldersInserted + stats.filesInserted, p.recordIndex - 2);
        } else {
            EXPECT_EQ(imported.ctx.g_importMode, 0) << "a refused source record changes nothing";
        }
        imported.tree.Clear(imported.ctx);
    }

    // A file without identity (as earlier versions wrote them) whose source record names another disk.
    {
        std::vector<uint8_t> other(bytes.begin(), bytes.begin() + long(records[1].offset));
        other.insert(other.end(), bytes.begin() + long(records[2].offset), bytes.end());
        PokeLe(&other, size_t(records[0].offset) + 20 + 40, 1, 'X');
        const std::string path = dir + "/other.kvr";
        ASSERT_TRUE(WriteWholeFile(path, other));
        Scan imported;
        ResultsFileOutcome out = Import(path, catalog, &imported);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.message, results_texts::LOAD_FAIL) << out.detail;
        EXPECT_EQ(imported.ctx.g_importMode, 0);
    }

    // Truncations at every record boundary, one byte either side of it, and through the middle of records.
    std::vector<size_t> cuts{0, 15, 16, 87};
    for (const RawRecord& r : records) {
        cuts.push_back(r.offset - 1);
        cuts.push_back(r.offset + 1);
        cuts.push_back(r.offset + 20 + r.payload.size() / 2);
    }
    size_t shown = 0;
    for (size_t cut : cuts) {
        if (cut >= bytes.size()) continue;
        std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + long(cut));
        const std::string path = dir + "/cut.kvr";
        fs::remove(path);
        ASSERT_TRUE(WriteWholeFile(path, damaged));
        Scan imported;
        ResultsFileOutcome out = Import(path, catalog, &imported);
        EXPECT_FALSE(out.ok) << "cut at " << cut;
        shown += out.message == results_texts::LOAD_FAIL;
        imported.tree.Clear(imported.ctx);
    }
    EXPECT_EQ(shown,
              cuts.size() - std::count_if(cuts.begin(), cuts.end(), [&](size_t c) { return c >= bytes.size(); }));

    // A record of an unknown type is passed over.
    {
        std::vector<uint8_t> skipped = bytes;
        PokeLe(&skipped, size_t(records[f].offset), 4, 999);
        const std::string path = dir + "/skip.kvr";
        ASSERT_TRUE(WriteWholeFile(path, skipped));
        Scan imported;
        ImportStats stats;
        ASSERT_TRUE(Import(path, catalog, &imported, &stats).ok);
        EXPECT_EQ(stats.filesInserted, scan.tree.FileTotal() - 1);
        imported.tree.Clear(imported.ctx);
    }
    scan.tree.Clear(scan.ctx);
    fs::remove_all(dir);
}

// ---- the source device ------------------------------------------------------------------------------------------

// A file with only a source record of the given device kind and name.
std::vector<uint8_t> SourceOnlyFile(uint8_t kind, const std::string& name, uint64_t start = 0, uint64_t length = 0) {
    std::vector<uint8_t> payload(40 + name.size() + 1, 0);
    payload[0] = SCAN_MODE_DRIVE;
    payload[1] = SUBMODE_UNDELETE;
    payload[3] = kind;
    PutLe32(payload.data() + 4, uint32_t(payload.size()));
    PutLe32(payload.data() + 8, uint32_t(name.size() + 1));
    PutLe32(payload.data() + 16, 1);
    PutLe64(payload.data() + 24, start);
    PutLe64(payload.data() + 32, length);
    std::memcpy(payload.data() + 40, name.data(), name.size());
    std::vector<uint8_t> file = {0xF0, 'Q', 'u', 'o', 'r', 'v', 'e', 'x', 'S', 'c', 'R', 's', 0x74, 0x0F, 0, 0};
    uint8_t header[20] = {};
    PutLe32(header, RECORD_SOURCE_DISK);
    PutLe32(header + 4, uint32_t(payload.size() + 20));
    PutLe32(header + 12, uint32_t(payload.size()));
    file.insert(file.end(), header, header + 20);
    file.insert(file.end(), payload.begin(), payload.end());
    file.resize(std::max<size_t>(file.size(), 88), 0);  // padding: an empty record header would follow
    return file;
}

TEST(ResultsFile, SourceDeviceIsFoundOrNamedAsMissingAndKindTwoOpensOnlyImagesAndBlockDevices) {
    const std::string dir = MakeTempDir();
    const std::string image = FixturePath("fat32.img");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        uint8_t kind;
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {2, image, true},                        // an image file
        {2, dir + "/missing.img", false},        // not there
        {2, dir, false},                         // a folder
        {2, fifo, false},                        // a FIFO: never opened
        {0, "\\\\.\\PhysicalDrive9123", false},  // a disk that is not attached
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = SourceOnlyFile(c.kind, c.name);
        ScanResultsImport import;
        ASSERT_TRUE(import.Open(Device::FromMemory(bytes)).ok);
        ScanContext ctx;
        ResetScanContext(ctx);
        ResultsFileOutcome out = import.LoadSourceDevice(ctx, LoadImageCatalog({image}));
        EXPECT_EQ(out.ok, c.found) << out.detail;
        if (c.found) {
            EXPECT_EQ(ctx.g_devices[FOUND_SLOT].handle, ctx.g_importDevice.handle);
            EXPECT_EQ(ctx.g_importMode, 1);
        } else {
            EXPECT_EQ(out.message, results_texts::LOAD_FAIL);
            EXPECT_NE(out.detail.find("source"), std::string::npos) << out.detail;
            EXPECT_EQ(ctx.g_importMode, 0);
            EXPECT_FALSE(ctx.g_devices[FOUND_SLOT].Valid());
        }
    }
    // A file of 87 bytes, and a file that is not a results file.
    ScanResultsImport import;
    EXPECT_EQ(import.Open(Device::FromMemory(std::vector<uint8_t>(87, 0))).message, results_texts::LOAD_FAIL);
    EXPECT_EQ(import.Open(Device::FromMemory(std::vector<uint8_t>(200, 0))).message, results_texts::LOAD_FAIL);
    EXPECT_EQ(import.Open(dir + "/none.kvr").message, results_texts::OPEN_FAIL);
    fs::remove_all(dir);
}

TEST(ResultsFile, ADiskFoundByItsSerialIsReadUnderItsNewNumber) {
    // Exported from disk 0 (the number byte of SourceOnlyFile), attached now as disk 1: the serial finds it, and
    // the disk or its volume is read as disk 1's.
    DeviceCatalog catalog = LoadImageCatalog({FixturePath("fat32.img"), FixturePath("mbr_disk.img")});
    ASSERT_EQ(catalog.disks.size(), 2u);
    catalog.disks[1].sysfsSerial = "KAVRO-USB-0042";
    const CatalogVolume* volume = nullptr;
    for (const CatalogVolume& v : catalog.volumes)
        if (v.diskNumber == 1 && !volume) volume = &v;
    ASSERT_NE(volume, nullptr);
    struct Case {
        uint8_t kind;
        uint64_t start, length;
        std::shared_ptr<const Device> expected;
    };
    const Case cases[] = {
        {DEVICE_DISK, 0, 0, catalog.disks[1].device},
        {DEVICE_VOLUME, volume->device->BaseOffset(), volume->device->Size(), volume->device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        ScanResultsImport import;
        ASSERT_TRUE(import.Open(Device::FromMemory(SourceOnlyFile(c.kind, "KAVRO-USB-0042", c.start, c.length))).ok);
        ScanContext ctx;
        ResetScanContext(ctx);
        const ResultsFileOutcome out = import.LoadSourceDevice(ctx, catalog);
        ASSERT_TRUE(out.ok) << out.detail;
        EXPECT_EQ(ctx.g_importDevice.handle, c.expected);
        EXPECT_EQ(ctx.g_importDevice.diskNumber, 1u);
        EXPECT_EQ(ctx.g_devices[FOUND_SLOT].handle, c.expected);
    }
    // A serial no disk has is still not found.
    ScanResultsImport import;
    ASSERT_TRUE(import.Open(Device::FromMemory(SourceOnlyFile(DEVICE_DISK, "KAVRO-USB-0043"))).ok);
    ScanContext ctx;
    ResetScanContext(ctx);
    EXPECT_FALSE(import.LoadSourceDevice(ctx, catalog).ok);
}

// A disk without serial (an image here) exported as disk 0 is found again by its size and first sectors, whatever
// its number and path now; among several that have them, the image at its path is it, and without it none is
// taken and they are named. Another disk of the same size (ntfs.img, of 40 MiB as fat32.img) is not it, at its old
// number nor at its path: an image made again to the same path is not the disk scanned. A file without the
// identity record (an earlier version's) still finds its disk at its number, and says readably which disk it
// looked for when that disk is elsewhere.
TEST(ResultsFile, ADiskWithoutSerialIsFoundByItsSizeAndFirstSectorsWhateverItsNumberOrPath) {
    const std::string image = CopyFixtureToTemp("fat32.img");  // a.img of the export
    const std::string other = FixturePath("ntfs.img");
    const uint64_t size = fs::file_size(image);
    ASSERT_EQ(fs::file_size(other), size);
    const std::string dir = MakeTempDir();
    // The same bytes under two other paths, and a.img with its first sector changed (its boot code: the volume is
    // still there), under another path and later at its own.
    const std::string copy = dir + "/copy.img", copy2 = dir + "/copy2.img", changed = dir + "/changed.img";
    std::vector<uint8_t> bytes = ReadWholeFile(image);
    ASSERT_TRUE(WriteWholeFile(copy, bytes));
    ASSERT_TRUE(WriteWholeFile(copy2, bytes));
    bytes[0x100] ^= 0xFF;
    ASSERT_TRUE(WriteWholeFile(changed, bytes));

    Scan scan;
    ScanRow(&scan, LoadImageCatalog({image}), "C:(FAT32)");
    ASSERT_GT(scan.tree.FileTotal(), 10u);
    const std::string results = dir + "/scan.kvr";
    ASSERT_TRUE(ExportScanResults(scan.ctx, scan.tree, scan.root, results).ok);
    const auto fromScan = RecoverAll(scan.ctx, scan.tree, scan.root);
    // The same results as an earlier version wrote them: without the identity record.
    std::vector<RawRecord> records;
    const std::vector<uint8_t> file = ReadWholeFile(results);
    ASSERT_TRUE(SplitRecords(file, &records));
    ASSERT_EQ(records[1].type, RECORD_SOURCE_IDENTITY);
    std::vector<uint8_t> older(file.begin(), file.begin() + long(records[1].offset));
    older.insert(older.end(), file.begin() + long(records[2].offset), file.end());
    const std::string olderResults = dir + "/older.kvr";
    ASSERT_TRUE(WriteWholeFile(olderResults, older));

    const std::string missing = fs::canonical(image).string() + " (" + std::to_string(size) + " bytes)";
    const std::string notItAtPath =
        "the image at " + fs::canonical(image).string() + " is not the source disk any more";
    struct Case {
        const char* what;
        const std::string* file;
        std::vector<std::string> disks;
        int found;                             // the disk's number now; -1: not found
        std::string detail;                    // not found: what the message says
        const std::string* atImage = nullptr;  // put at a.img's path from here on
        bool recover = false;                  // found: recover its files too
    } cases[] = {
        {"the image after another one", &results, {other, image}, 1, "", nullptr, true},
        {"a copy elsewhere, after a disk of the same size", &results, {other, copy}, 1, ""},
        {"a copy elsewhere and the image at its path", &results, {copy, image}, 1, ""},
        {"two copies elsewhere",
         &results,
         {copy, copy2},
         -1,
         "several disks have the size and first sectors of the source disk (" + copy + ", " + copy2 + ")"},
        {"only a disk of the same size", &results, {other}, -1, missing},
        {"a changed copy elsewhere", &results, {other, changed}, -1, missing},
        {"an earlier version's file, the image at its number", &olderResults, {image, other}, 0, "", nullptr, true},
        {"an earlier version's file, the image elsewhere",
         &olderResults,
         {FixturePath("exfat.img"), image},
         -1,
         "\\\\.\\PhysicalDrive0 (" + std::to_string(size) + " bytes"},
        {"another disk of the same size at its path", &results, {image}, -1, notItAtPath, &other},
        {"the image, first sector changed, at its path", &results, {other, image}, -1, notItAtPath, &changed},
        {"the image, first sector changed, at its path, and a copy elsewhere", &results, {image, copy}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.atImage) fs::copy_file(*c.atImage, image, fs::copy_options::overwrite_existing);
        Scan imported;
        ResultsFileOutcome out = Import(*c.file, LoadImageCatalog(c.disks), &imported);
        if (c.found < 0) {
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.message, results_texts::LOAD_FAIL);
            EXPECT_EQ(imported.ctx.g_importMode, 0);
            EXPECT_NE(out.detail.find(c.detail), std::string::npos) << out.detail;
        } else {
            ASSERT_TRUE(out.ok) << out.detail;
            EXPECT_EQ(imported.ctx.g_importDevice.diskNumber, uint32_t(c.found));
            const std::shared_ptr<const Device>& volume = imported.ctx.g_importDevice.handle;
            EXPECT_EQ((volume->Base() ? volume->Base() : volume)->Path(), c.disks[size_t(c.found)]);
            // The files come back as scanned, once for each kind of file (the disk taken is the image's bytes).
            if (c.recover) ExpectSameFiles(fromScan, RecoverAll(imported.ctx, imported.tree, imported.root));
        }
        imported.tree.Clear(imported.ctx);
        ReleaseScanContext(imported.ctx);
    }
    scan.tree.Clear(scan.ctx);
    ReleaseScanContext(scan.ctx);
    fs::remove_all(dir);
    fs::remove_all(fs::path(image).parent_path());
}

// ---- scan modes other than 4, and the volume block --------------------------------------------------------------

TEST(ResultsFile, OtherScanModesCarryTheCurrentVolumeWhichTheImportRestores) {
    const std::string image = FixturePath("fat32.img");
    const DeviceCatalog catalog = LoadImageCatalog({image});
    Scan scan;
    ResetScanContext(scan.ctx);
    scan.ctx.g_scanMode = SCAN_MODE_UNFORMAT;
    DriveRecord drive;
    drive.device.handle = catalog.volumes.at(0).device;
    drive.device.kind = DEVICE_VOLUME;
    drive.device.size = drive.device.handle->Size();
    drive.partition.fsType = FS_FAT32;
    drive.partition.sectorCount = drive.device.size / 512;
    drive.bootParams[2] = 8;
    scan.ctx.g_devices[2] = drive.device;
    scan.ctx.g_deviceIndex = 3;
    scan.ctx.g_currentDrive = drive;
    scan.ctx.g_unformatFs = FS_FAT32;
    scan.ctx.g_sectorsPerCluster = 8;
    scan.ctx.g_dataStart = 1234;
    scan.ctx.g_allocTable = std::make_shared<AllocTable>();
    scan.ctx.g_allocTable->fat = {0x0FFFFFF8, 0xFFFFFFFF, 0x0FFFFFFF, 4, 0x0FFFFFFF};
    scan.ctx.g_unitCount = 5;
    scan.root = EnsureResultsRoot(scan.tree, "Partition");
    FileRecord folder;
    folder.kind = KIND_FOLDER;
    folder.deviceIndex = 3;
    folder.name = "ROOT";
    const uint32_t node = InsertResultRecord(scan.tree, scan.ctx, scan.root, folder, false).node;
    for (const char* name : {"a.txt", "b\xC3\xA9.txt", "c"}) {
        FileRecord file;
        file.kind = KIND_FILE;
        file.deviceIndex = 3;
        file.name = name;
        file.size = 10;
        file.start = 3;
        InsertResultRecord(scan.tree, scan.ctx, node, file, false);
    }

    const std::string dir = MakeTempDir();
    ASSERT_TRUE(ExportScanResults(scan.ctx, scan.tree, scan.root, dir + "/a.kvr").ok);
    EXPECT_EQ(scan.ctx.g_allocTable->fat.size(), 5u) << "the export changed the current volume";
    EXPECT_EQ(scan.ctx.g_deviceIndex, 3);
    std::vector<RawRecord> records;
    ASSERT_TRUE(SplitRecords(ReadWholeFile(dir + "/a.kvr"), &records));
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].type, RECORD_SOURCE_DISK);
    EXPECT_EQ(records[1].type, RECORD_SOURCE_IDENTITY);
    EXPECT_EQ(records[2].type, RECORD_FS_PARAMS);
    EXPECT_EQ(Le64(records[2].payload.data()), 20u);  // five FAT entries

    Scan imported;
    ResultsFileOutcome out = Import(dir + "/a.kvr", catalog, &imported);
    ASSERT_TRUE(out.ok) << out.detail;
    EXPECT_EQ(imported.ctx.g_scanMode, SCAN_MODE_UNFORMAT);
    EXPECT_EQ(imported.ctx.g_unitCount.load(), 5u);
    EXPECT_EQ(imported.ctx.g_dataStart, 1234u);
    EXPECT_EQ(imported.ctx.g_sectorsPerCluster, 8u);
    ASSERT_TRUE(imported.ctx.g_allocTable);
    EXPECT_EQ(imported.ctx.g_allocTable->fat, scan.ctx.g_allocTable->fat);
    ASSERT_TRUE(imported.ctx.g_partitions[FOUND_SLOT]);
    EXPECT_EQ(imported.ctx.g_devices[FOUND_SLOT].handle, imported.ctx.g_importDevice.handle);
    uint64_t files = 0;
    ExpectSameTree(scan.tree, scan.root, imported.tree, imported.root, &files);
    EXPECT_EQ(files, 3u);
    fs::remove_all(dir);
}

TEST(ResultsFile, VolumeBlockKeepsLargeExfatClustersAndAVolumeWithoutTable) {
    VolumeRecord v;
    v.drive.partition.fsType = FS_EXFAT;
    v.sectorsPerCluster = 65536;
    v.drive.bootParams[0x6D - 0x40] = 16;
    VolumeRecord back;
    std::string why;
    std::vector<uint8_t> payload = FsParamsPayload(v);
    ASSERT_EQ(payload.size(), 169u);  // no table: one zero byte
    ASSERT_TRUE(ReadFsParamsRecord(payload, KIND_FS_VOLUME, &back, &why)) << why;
    EXPECT_EQ(back.sectorsPerCluster, 65536u);
    EXPECT_FALSE(back.allocTable);
    EXPECT_EQ(back.allocTableBytes, 0u);
    EXPECT_EQ(FsParamsPayload(back), payload);
}

// An NTFS volume's MFT sector list is kept as runs and stored as one u64 per sector: read back, every sector is the
// one stored, across runs that go backward, sparse entries, a run crossing 2^32 sectors and one far past 4 GiB.
TEST(ResultsFile, AnMftSectorListOfSeveralRunsIsStoredSectorBySectorAndReadBackTheSame) {
    constexpr uint64_t PAST_4GIB = (5ull << 30) / 512;
    std::vector<uint64_t> entries;
    for (uint64_t k = 0; k < 8; ++k) entries.push_back(PAST_4GIB + k);
    entries.insert(entries.end(), {HOLE_SECTOR, HOLE_SECTOR, 64, 65, 66, 63, 0xFFFFFFFF, 0x100000000, HOLE_SECTOR,
                                   HOLE_SECTOR - 1, PAST_4GIB + 8, 0});
    VolumeRecord v;
    v.drive.partition.fsType = FS_NTFS;
    v.unitCount = 8;
    auto table = std::make_shared<AllocTable>();
    for (uint64_t e : entries) table->sectors.Append(e, 1);
    ASSERT_EQ(table->sectors.Size(), entries.size());
    ASSERT_LT(table->sectors.Runs().size(), entries.size()) << "consecutive sectors share a run";
    v.allocTable = table;
    v.allocTableBytes = entries.size() * 8;
    const std::vector<uint8_t> payload = FsParamsPayload(v);
    ASSERT_EQ(payload.size(), 168 + entries.size() * 8);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(Le64(payload.data() + 168 + 8 * i), entries[i]) << i;
    VolumeRecord back;
    std::string why;
    ASSERT_TRUE(ReadFsParamsRecord(payload, KIND_FS_VOLUME, &back, &why)) << why;
    ASSERT_TRUE(back.allocTable);
    ASSERT_EQ(back.allocTable->sectors.Size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(back.allocTable->sectors.At(i), entries[i]) << i;
    EXPECT_EQ(FsParamsPayload(back), payload);
}

// A lost FAT32 volume rebuilt without its FAT keeps an empty one, whose zeros mean "not known"; read back, a FAT
// without a single chain is that one again, and a real FAT (the root's chain ends at its cluster) is not.
TEST(ResultsFile, AnEmptyStandInFatIsKnownAgainOnImport) {
    for (const bool rootChain : {false, true}) {
        VolumeRecord v;
        v.drive.partition.fsType = FS_FAT32;
        v.unformatFs = FS_FAT32;
        auto table = std::make_shared<AllocTable>();
        table->fat.assign(64, 0);
        table->fat[0] = 0x0FFFFFF8;
        table->fat[1] = 0xFFFFFFFF;
        if (rootChain) table->fat[2] = 0x0FFFFFFF;
        table->fatUnknown = !rootChain;
        v.allocTable = table;
        v.allocTableBytes = 64 * 4;
        v.unitCount = 64;
        VolumeRecord back;
        std::string why;
        ASSERT_TRUE(ReadFsParamsRecord(FsParamsPayload(v), KIND_FS_VOLUME, &back, &why)) << why;
        ASSERT_TRUE(back.allocTable);
        EXPECT_EQ(back.allocTable->fatUnknown, !rootChain);
    }
}

// The catalog the hand-made results files were written against: one disk of 64 KiB of zeros, and one volume that
// is the whole disk.
DeviceCatalog CatalogOfOneZeroDisk() {
    DeviceCatalog catalog;
    CatalogDisk disk;
    disk.device = Device::FromMemory(std::vector<uint8_t>(64 * 1024, 0));
    CatalogVolume volume;
    volume.device = Device::Window(disk.device, 0, disk.device->Size());
    catalog.disks.push_back(disk);
    catalog.volumes.push_back(volume);
    return catalog;
}

// The fuzz target's seeds were written by a small encoder of their own (not this writer): they import whole,
// and export again byte for byte, with the identity of their disk added to those made without it (as earlier
// versions wrote them): its size, the CRC-32 of its 64 KiB of zeros, no path.
TEST(ResultsFile, HandMadeFilesImportAndExportAgainUnchanged) {
    const DeviceCatalog catalog = CatalogOfOneZeroDisk();
    const std::string corpus = FixtureSourcePath("../fuzz/corpus/results_file/");
    const std::string dir = MakeTempDir();
    std::vector<uint8_t> identity(24 + 1, 0);
    const std::vector<uint8_t> zeros(64 * 1024, 0);
    PutLe64(identity.data(), zeros.size());
    PutLe32(identity.data() + 8, uint32_t(crc32(0, zeros.data(), uInt(zeros.size()))));
    PutLe32(identity.data() + 12, uint32_t(zeros.size()));
    PutLe32(identity.data() + 16, 1);
    struct Seed {
        const char* name;
        uint8_t mode;
        uint64_t folders, files;
        bool hasIdentity;
    };
    for (const Seed& seed :
         {Seed{"mode4_fat32", SCAN_MODE_DRIVE, 3, 3, false}, Seed{"mode1_volume", SCAN_MODE_UNFORMAT, 1, 1, false},
          Seed{"mode4_identity", SCAN_MODE_DRIVE, 2, 1, true}}) {
        SCOPED_TRACE(seed.name);
        Scan imported;
        ImportStats stats;
        ResultsFileOutcome out = Import(corpus + seed.name, catalog, &imported, &stats);
        ASSERT_TRUE(out.ok) << out.detail;
        EXPECT_EQ(imported.ctx.g_scanMode, seed.mode);
        EXPECT_EQ(stats.foldersInserted, seed.folders);
        EXPECT_EQ(stats.filesInserted, seed.files);
        const std::string again = dir + "/" + seed.name;
        ASSERT_TRUE(ExportScanResults(imported.ctx, imported.tree, imported.root, again).ok);
        std::vector<uint8_t> expected = ReadWholeFile(corpus + seed.name);
        std::vector<RawRecord> records;
        ASSERT_TRUE(SplitRecords(expected, &records));
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[1].type == RECORD_SOURCE_IDENTITY, seed.hasIdentity);
        if (!seed.hasIdentity) {
            std::vector<uint8_t> record(20, 0);
            PutLe32(record.data(), RECORD_SOURCE_IDENTITY);
            PutLe32(record.data() + 4, uint32_t(20 + identity.size()));
            PutLe32(record.data() + 12, uint32_t(identity.size()));
            record.insert(record.end(), identity.begin(), identity.end());
            expected.insert(expected.begin() + long(records[1].offset), record.begin(), record.end());
        }
        EXPECT_EQ(ReadWholeFile(again), expected);
        imported.tree.Clear(imported.ctx);
    }
    fs::remove_all(dir);
}

// The store holds times packed (a 16-bit year, no pad bytes), keeping exact copies of those that do not fit: an
// imported file's odd times (pad bytes set, years beyond 16 bits, the invalid date, the 16-bit edges) go out again
// byte for byte.
TEST(ResultsFile, OddTimesOfAnImportedFileExportAgainByteForByte) {
    const DeviceCatalog catalog = CatalogOfOneZeroDisk();
    const std::string dir = MakeTempDir();
    std::vector<uint8_t> bytes = ReadWholeFile(FixtureSourcePath("../fuzz/corpus/results_file/mode4_fat32"));
    std::vector<RawRecord> records;
    ASSERT_TRUE(SplitRecords(bytes, &records));
    struct Time {
        std::array<uint8_t, 5> fields;
        std::array<uint8_t, 3> pad;
        int32_t year;
    };
    const Time padded{{1, 2, 3, 4, 5}, {0, 0x80, 0}, 120};
    const Time far{{59, 59, 23, 31, 12}, {}, 40000};
    const Time invalid{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, -1901};
    const Time low{{0, 0, 0, 1, 1}, {}, -32768};
    const Time high{{0, 0, 0, 1, 1}, {}, 32767};
    const Time beyond{{0, 0, 0, 1, 1}, {}, -32769};
    const std::vector<std::array<Time, 3>> cases = {{padded, far, invalid}, {invalid, low, high}, {high, beyond, low}};
    size_t poked = 0;
    for (const RawRecord& r : records) {
        if (r.type != RECORD_TREE_NODE || r.payload[2] != KIND_FILE || poked == cases.size()) continue;
        for (size_t t = 0; t < 3; ++t) {
            uint8_t* at = bytes.data() + r.offset + 20 + 4 + 12 * t;
            const Time& time = cases[poked][t];
            std::copy(time.fields.begin(), time.fields.end(), at);
            std::copy(time.pad.begin(), time.pad.end(), at + 5);
            PutLe32(at + 8, uint32_t(time.year));
        }
        ++poked;
    }
    ASSERT_EQ(poked, cases.size());
    const std::string source = dir + "/odd", again = dir + "/again";
    WriteWholeFile(source, bytes);
    Scan imported;
    ImportStats stats;
    ResultsFileOutcome out = Import(source, catalog, &imported, &stats);
    ASSERT_TRUE(out.ok) << out.detail;
    ASSERT_TRUE(ExportScanResults(imported.ctx, imported.tree, imported.root, again).ok);
    std::vector<uint8_t> exported = ReadWholeFile(again);
    std::vector<RawRecord> written;
    ASSERT_TRUE(SplitRecords(exported, &written));
    // The export adds the source's identity record, which the hand-made file lacks; every other record is the same.
    std::vector<RawRecord> kept;
    for (RawRecord& r : written)
        if (r.type != RECORD_SOURCE_IDENTITY) kept.push_back(std::move(r));
    ASSERT_EQ(kept.size(), records.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto* p = bytes.data() + records[i].offset + 20;
        EXPECT_EQ(kept[i].payload, std::vector<uint8_t>(p, p + records[i].payload.size())) << "record " << i;
    }
    imported.tree.Clear(imported.ctx);
    fs::remove_all(dir);
}

// ---- the writer's failures ----------------------------------------------------------------------------------------

// An export into a folder on the disk being read (here a file system mounted from the image scanned) is refused,
// naming the disk, and no file is made; into a folder on another disk it is written.
TEST(ResultsFile, AnExportOntoTheDiskBeingReadIsRefused) {
    const std::string image = FixturePath("fat32.img");
    Scan scan;
    ScanRow(&scan, LoadImageCatalog({image}), "C:(FAT32)");
    const std::string dir = MakeTempDir();
    ResultsFileOutcome out =
        ExportScanResults(scan.ctx, scan.tree, scan.root, dir + "/scan.kvr", FakeSysfs::LoopMountOf(dir, image).Host());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, results_texts::FILE_CREATE_FAIL);
    EXPECT_NE(out.detail.find("is on the disk being read (" + image + ")"), std::string::npos) << out.detail;
    EXPECT_FALSE(fs::exists(dir + "/scan.kvr"));
    EXPECT_TRUE(ExportScanResults(scan.ctx, scan.tree, scan.root, dir + "/scan.kvr",
                                  FakeSysfs::LoopMountOf(dir, FixturePath("exfat.img")).Host())
                    .ok);
    scan.tree.Clear(scan.ctx);
    fs::remove_all(dir);
}

TEST(ResultsFile, ExportReportsAFailedWriteAndAVolumeWithoutItsStateNeverAsSuccess) {
    const std::string image = FixturePath("fat32.img");
    Scan scan;
    ScanRow(&scan, LoadImageCatalog({image}), "C:(FAT32)");
    const std::string dir = MakeTempDir();

    // A file-size limit makes the writes fail part-way (EFBIG), as a full disk would.
    ASSERT_TRUE(ExportScanResults(scan.ctx, scan.tree, scan.root, dir + "/whole.kvr").ok);
    const rlim_t whole = rlim_t(fs::file_size(dir + "/whole.kvr"));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    for (rlim_t limit : {rlim_t(10), rlim_t(100), rlim_t(4096), whole - 1}) {
        rlimit small = old;
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string path = dir + "/limited" + std::to_string(limit) + ".kvr";
        ResultsFileOutcome out = ExportScanResults(scan.ctx, scan.tree, scan.root, path);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_FALSE(out.ok) << "limit " << limit;
        EXPECT_FALSE(out.message.empty());
        EXPECT_FALSE(out.detail.empty());
    }
    std::signal(SIGXFSZ, SIG_DFL);

    // A volume node without its saved volume ends the export there, reported; what came before stays.
    const uint32_t volumeNode = scan.tree.ChildAt(scan.root, 0);
    ASSERT_EQ(scan.tree.Record(volumeNode)->kind, KIND_FS_VOLUME);
    FileRecord bare = *scan.tree.Record(volumeNode);
    bare.name = "BARE";
    InsertResultRecord(scan.tree, scan.ctx, scan.root, bare, false);
    ResultsFileOutcome out = ExportScanResults(scan.ctx, scan.tree, scan.root, dir + "/bare.kvr");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, results_texts::EXPORT_FAIL);
    std::vector<RawRecord> records;
    ASSERT_TRUE(SplitRecords(ReadWholeFile(dir + "/bare.kvr"), &records));
    // The source record and its disk's identity, then every node before BARE and every file.
    EXPECT_EQ(records.size(), 2 + (scan.tree.NodeCount() - 2) + scan.tree.FileTotal());
    scan.tree.Clear(scan.ctx);
    fs::remove_all(dir);
}

}  // namespace
