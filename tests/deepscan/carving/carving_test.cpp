// By-type carving: the scanner on streams held in memory (adjacent files, a TIFF whose directories lie past other
// files, failing side reads, planted hostile headers, a stop), and CarveVolumeByType on FAT32, NTFS and exFAT
// volumes whose tool-made files were deleted (tests/fixtures/make_carving.sh), read back through the found-file
// reader and compared with the originals.
#include "deepscan/carving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "deepscan/file_type_table.h"
#include "deepscan/identify.h"
#include "engine/ntfs/raw_range.h"
#include "platform/bytes.h"
#include "tests/engine/fat/fixture_volume.h"
#include "tests/support/child_peak.h"
#include "tests/support/fixtures.h"
#include "tests/support/random_bytes.h"

namespace {

// ------------------------------------------------------------------------------------------------------------------
// A stream in memory: one unit per 512-byte sector, all free.

class MemorySide : public CarveSideReader {
  public:
    explicit MemorySide(const std::vector<uint8_t>& data) : data_(data) {}
    size_t ReadAfter(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) override {
        ++calls;
        if (fail) return 0;
        const uint64_t at = unit * 512 + offset + skip;
        if (at >= data_.size()) return 0;
        const size_t n = std::min<size_t>(out.size(), data_.size() - at);
        std::memcpy(out.data(), data_.data() + at, n);
        return n;
    }
    bool fail = false;
    int calls = 0;

  private:
    const std::vector<uint8_t>& data_;
};

struct MemoryScan {
    std::vector<CarvedFile> found;
    uint64_t tried = 0;
    bool completed = false;
};

// Feeds data in blocks of blockBytes; keepGoing answers false after stopAfter positions.
// marked: each block goes with the answers of CandidateMayStartFile where the header lies inside it, as the sweep
// hands them over. inPlace: each block is fed in place from a buffer with a header length of room before it, as the
// by-type pass's reader hands them over, and the buffer is overwritten once the carver has given it back.
MemoryScan CarveMemory(const std::vector<uint8_t>& data, size_t blockBytes, bool failSide = false,
                       uint64_t stopAfter = UINT64_MAX, bool marked = false, bool inPlace = false) {
    FreeUnitStream stream;
    stream.endUnit = data.size() / 512;
    stream.endSector = stream.endUnit;
    MemorySide side(data);
    side.fail = failSide;
    MemoryScan scan;
    CarveOptions options;
    options.headerLength = 4096;
    options.partitionBytes = data.size();
    uint64_t polls = 0;
    TypeCarver carver(
        stream, side, options,
        [&](const CarvedFile& f) {
            scan.found.push_back(f);
            return true;
        },
        [&] { return ++polls <= stopAfter; });
    bool going = true;
    for (size_t at = 0; going && at < data.size(); at += blockBytes) {
        const size_t n = std::min(blockBytes, data.size() - at);
        const CarveRun run{at / 512, 0, n};
        const std::span<const uint8_t> block(data.data() + at, n);
        std::vector<uint8_t> marks;
        for (size_t s = 0; marked && s < n / 512; ++s) {
            const std::span<const uint8_t> header = block.subspan(s * 512, std::min<size_t>(4096, n - s * 512));
            marks.push_back(header.size() < 4096                    ? 0
                            : CandidateMayStartFile(header, header) ? TypeCarver::CANDIDATE_MAY
                                                                    : TypeCarver::CANDIDATE_NONE);
        }
        if (inPlace) {
            std::vector<uint8_t> ring(4096 + n, 0xA5);
            std::copy(block.begin(), block.end(), ring.begin() + 4096);
            going = carver.FeedInPlace(ring.data(), 4096, n, std::span<const CarveRun>(&run, 1));
            std::fill(ring.begin(), ring.end(), 0x5A);
            continue;
        }
        going = carver.Feed(std::span<const std::span<const uint8_t>>(&block, 1), std::span<const CarveRun>(&run, 1),
                            marks);
    }
    scan.completed = going && carver.Finish();
    scan.tried = carver.CandidatesTried();
    return scan;
}

std::vector<uint8_t> Source(const std::string& rel) {
    return ReadWholeFile(FixtureSourcePath(rel));
}

// Places file at sector in data (grown as needed).
void Put(std::vector<uint8_t>* data, uint64_t sector, const std::vector<uint8_t>& file) {
    const size_t at = size_t(sector * 512);
    if (data->size() < at + file.size()) data->resize(at + file.size(), 0);
    std::copy(file.begin(), file.end(), data->begin() + ptrdiff_t(at));
}

const CarvedFile* FoundAt(const MemoryScan& scan, uint64_t sector) {
    for (const CarvedFile& f : scan.found)
        if (f.startSector == sector) return &f;
    return nullptr;
}

// Stretches of one repeated byte (erased flash reads 0xFF, wiped disks a fill value) start no file, whether the
// window is asked the signature pre-check or not: the values below are those the first identification names a
// type (mp3 for 0xFF, com for a jump opcode, cat for '0' ...), which the sizing of that type must refuse. A real
// file between two such stretches is found as it is.
TEST(TypeCarver, AStretchOfOneRepeatedByteStartsNoFile) {
    const std::vector<uint8_t> jpg = Source("sizes/wide.jpg");
    const uint64_t jpgAt = 256;
    for (const int value : {0, 3, 4, 7, 8, int('0'), int('<'), int('x'), 0x80, 0x99, 0xDC, 0xE8, 0xE9, 0xEB, 0xFF}) {
        std::vector<uint8_t> data(256 * 1024, uint8_t(value));
        Put(&data, jpgAt, jpg);
        data.resize(data.size() + 128 * 1024, uint8_t(value));
        for (const bool marked : {false, true}) {
            SCOPED_TRACE(testing::Message() << "byte " << value << (marked ? ", pre-checked" : ""));
            const MemoryScan scan = CarveMemory(data, 64 * 1024, false, UINT64_MAX, marked);
            EXPECT_TRUE(scan.completed);
            ASSERT_EQ(scan.found.size(), 1u)
                << FileTypeCodeText(scan.found[0].code) << " at " << scan.found[0].startSector;
            EXPECT_EQ(scan.found[0].startSector, jpgAt);
            EXPECT_EQ(FileTypeCodeText(scan.found[0].code), "jpg");
        }
    }
}

TEST(TypeCarver, TwoAdjacentFilesAreBothFoundAcrossBlockEdges) {
    const std::vector<uint8_t> jpg = Source("sizes/wide.jpg"), png = Source("sizes/page.png");
    const std::vector<uint8_t> zip = Source("sizes/archive.zip");
    std::vector<uint8_t> data(64 * 1024, 0);
    const uint64_t jpgAt = 3, pngAt = jpgAt + (jpg.size() + 511) / 512, zipAt = 127;  // zip crosses 64 KiB
    Put(&data, jpgAt, jpg);
    Put(&data, pngAt, png);
    Put(&data, zipAt, zip);
    data.resize(256 * 1024, 0);
    for (size_t block : {size_t(64 * 1024), size_t(8192), size_t(1 << 20)}) {
        SCOPED_TRACE(block);
        const MemoryScan scan = CarveMemory(data, block);
        EXPECT_TRUE(scan.completed);
        for (auto [sector, file, code] :
             {std::tuple{jpgAt, &jpg, "jpg"}, std::tuple{pngAt, &png, "png"}, std::tuple{zipAt, &zip, "zip"}}) {
            const CarvedFile* f = FoundAt(scan, sector);
            ASSERT_NE(f, nullptr) << code;
            EXPECT_EQ(f->size, file->size()) << code;
            EXPECT_EQ(FileTypeCodeText(f->code), code);
        }
        // Every sector is tried but the last 1 KiB.
        EXPECT_EQ(scan.tried, data.size() / 512 - 1);
        // The same when the quick check comes worked out with the blocks, and when the blocks are scanned where
        // they lie (the zip's header then lies in the rest of one block carried before the next).
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(inPlace ? "in place" : "pre-checked");
            const MemoryScan other = CarveMemory(data, block, false, UINT64_MAX, !inPlace, inPlace);
            EXPECT_EQ(other.tried, scan.tried);
            ASSERT_EQ(other.found.size(), scan.found.size());
            for (size_t i = 0; i < scan.found.size(); ++i) {
                EXPECT_EQ(other.found[i].startSector, scan.found[i].startSector);
                EXPECT_EQ(other.found[i].size, scan.found[i].size);
                EXPECT_EQ(other.found[i].code, scan.found[i].code);
            }
        }
    }
}

TEST(TypeCarver, ATiffWhoseDirectoryLiesFarAheadLeavesTheFilesInBetweenToTheScan) {
    // A little-endian TIFF whose only IFD sits 40 KiB in: its piece is a side read, so the JPEG and PNG that lie
    // between its header and its directory are still examined, and it is still sized.
    std::vector<uint8_t> tiff(8, 0);
    tiff[0] = 'I', tiff[1] = 'I', tiff[2] = 42;
    const uint32_t ifd = 40 * 1024;
    std::memcpy(&tiff[4], &ifd, 4);
    std::vector<uint8_t> data(48 * 1024, 0);
    Put(&data, 0, tiff);
    // IFD: 2 entries: StripOffsets 1 LONG = 44 KiB, StripByteCounts 1 LONG = 1000; next IFD 0.
    std::vector<uint8_t> entries = {2, 0};
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        for (int i = 0; i < 2; ++i) entries.push_back(uint8_t(tag >> (8 * i)));
        for (int i = 0; i < 2; ++i) entries.push_back(uint8_t(type >> (8 * i)));
        for (int i = 0; i < 4; ++i) entries.push_back(uint8_t(count >> (8 * i)));
        for (int i = 0; i < 4; ++i) entries.push_back(uint8_t(value >> (8 * i)));
    };
    entry(0x111, 4, 1, 44 * 1024);
    entry(0x117, 4, 1, 1000);
    entries.insert(entries.end(), 4, 0);
    Put(&data, ifd / 512, entries);
    const std::vector<uint8_t> jpg = Source("sizes/wide.jpg"), png = Source("sizes/page.png");
    Put(&data, 16, jpg);
    Put(&data, 40, png);
    data.resize(128 * 1024, 0);
    const MemoryScan scan = CarveMemory(data, 16 * 1024);
    const CarvedFile* t = FoundAt(scan, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(FileTypeCodeText(t->code), "tif");
    EXPECT_EQ(t->size, 44u * 1024 + 1000);
    ASSERT_NE(FoundAt(scan, 16), nullptr);
    EXPECT_EQ(FoundAt(scan, 16)->size, jpg.size());
    ASSERT_NE(FoundAt(scan, 40), nullptr);
    EXPECT_EQ(FoundAt(scan, 40)->size, png.size());
}

TEST(TypeCarver, CompoundFilesComeOutAtTheirFatsLengthWhereverItsSectorsLie) {
    // A Word document laid out as Office does (its stream in the first sector), with its one FAT sector and its
    // directory in the middle and data after them: the header's estimate stops at the directory + 5 sectors
    // (5,632 bytes), the FAT says 21 sectors. Then LibreOffice's own doc and xls (FAT first).
    std::vector<uint8_t> word(21 * 512, 0);
    std::memcpy(word.data(), COMPOUND_FILE_SIGNATURE, 8);
    PutLe16(&word[0x1E], 9);
    PutLe32(&word[0x2C], 1);           // one FAT sector
    PutLe32(&word[0x30], 6);           // the directory, right after it
    PutLe32(&word[0x3C], 0xFFFFFFFE);  // no mini FAT
    PutLe32(&word[0x44], 0xFFFFFFFE);
    PutLe32(&word[0x4C], 5);
    for (size_t at = 0x50; at < 0x200; at += 4) PutLe32(&word[at], 0xFFFFFFFF);
    const uint8_t wordStream[] = {0xEC, 0xA5, 0xC1, 0x00};
    std::memcpy(&word[0x200], wordStream, sizeof wordStream);
    uint8_t* fat = &word[6 * 512];
    for (uint32_t i = 0; i < 128; ++i) PutLe32(fat + 4 * i, i < 19 ? i + 1 : i == 19 ? 0xFFFFFFFE : 0xFFFFFFFF);
    PutLe32(fat + 4 * 4, 0xFFFFFFFE);  // the WordDocument stream: sectors 0 to 4
    PutLe32(fat + 4 * 5, 0xFFFFFFFD);  // the FAT sector
    PutLe32(fat + 4 * 6, 0xFFFFFFFE);  // the directory
    uint8_t* dir = &word[7 * 512];
    PutLe16(dir, 'R');
    PutLe16(dir + 0x40, 4);
    dir[0x42] = 5;
    PutLe32(dir + 0x44, 0xFFFFFFFF);
    PutLe32(dir + 0x48, 0xFFFFFFFF);
    PutLe32(dir + 0x4C, 1);
    const std::string name = "WordDocument";
    for (size_t i = 0; i < name.size(); ++i) PutLe16(dir + 128 + 2 * i, uint8_t(name[i]));
    PutLe16(dir + 128 + 0x40, uint16_t(2 * (name.size() + 1)));
    dir[128 + 0x42] = 2;
    PutLe32(dir + 128 + 0x44, 0xFFFFFFFF);
    PutLe32(dir + 128 + 0x48, 0xFFFFFFFF);
    PutLe32(dir + 128 + 0x4C, 0xFFFFFFFF);
    const std::vector<uint8_t> doc = Source("recognition/letter.doc"), xls = Source("recognition/sheet.xls");
    std::vector<uint8_t> data;
    const uint64_t wordAt = 5, docAt = wordAt + 21, xlsAt = docAt + doc.size() / 512 + 3;
    Put(&data, wordAt, word);
    Put(&data, docAt, doc);
    Put(&data, xlsAt, xls);
    data.resize(96 * 1024, 0);
    for (size_t block : {size_t(4096), size_t(1 << 20)}) {
        SCOPED_TRACE(block);
        const MemoryScan scan = CarveMemory(data, block);
        for (auto [sector, size, code] : {std::tuple{wordAt, word.size(), "doc"}, std::tuple{docAt, doc.size(), "doc"},
                                          std::tuple{xlsAt, xls.size(), "xls"}}) {
            const CarvedFile* f = FoundAt(scan, sector);
            ASSERT_NE(f, nullptr) << sector;
            EXPECT_EQ(f->size, size) << sector;
            EXPECT_EQ(FileTypeCodeText(f->code), code) << sector;
        }
    }
}

TEST(TypeCarver, AFailedSideReadDropsThatCandidateOnly) {
    // An Office Open XML package examined in the first block whose later parts lie past its edge needs side
    // reads; when they fail, the pass goes on and the picture after it is found.
    const std::vector<uint8_t> zip = Source("sizes/sheet.xlsx"), jpg = Source("sizes/wide.jpg");
    std::vector<uint8_t> data(32 * 1024, 0);
    Put(&data, 56, zip);  // from 28 KiB, across 32 KiB
    Put(&data, 100, jpg);
    data.resize(96 * 1024, 0);
    const MemoryScan lost = CarveMemory(data, 32 * 1024, true);
    EXPECT_TRUE(lost.completed);
    ASSERT_NE(FoundAt(lost, 100), nullptr);
    EXPECT_EQ(FoundAt(lost, 100)->size, jpg.size());
    const MemoryScan read = CarveMemory(data, 32 * 1024, false);
    ASSERT_NE(FoundAt(read, 56), nullptr);
    EXPECT_EQ(FoundAt(read, 56)->size, zip.size());
}

TEST(TypeCarver, PlantedHostileHeadersDoNotEndThePass) {
    // Headers that claim sizes near 2^32 or 2^64, a TIFF whose directory points at itself, a truncated ZIP and
    // more, each at a sector of their own, then real files.
    std::vector<uint8_t> data(64 * 1024, 0xA5);
    auto plant = [&](uint64_t sector, std::vector<uint8_t> bytes) { Put(&data, sector, bytes); };
    plant(0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x7F, 0xFF, 0xFF, 0xFF, 'I', 'H', 'D', 'R'});
    plant(4, {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x4A, 0x01, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0});
    plant(8, {'P', 'K', 3, 4,    20,   0,    0,    0,    0,    0,    0,    0, 0, 0, 0,
              0,   0,   0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0});
    plant(12, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 'J', 'F', 'I', 'F', 0});
    plant(16, {'R', 'I', 'F', 'F', 0xF0, 0xFF, 0xFF, 0xFF, 'A', 'V', 'I', ' '});
    plant(20, {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0});
    plant(24, {'7',  'z',  0xBC, 0xAF, 0x27, 0x1C, 0,    4,    0,    0,    0,    0,    0,    0,
               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const std::vector<uint8_t> jpg = Source("sizes/wide.jpg"), mp4 = Source("sizes/clip.mp4");
    Put(&data, 128, jpg);
    Put(&data, 140, mp4);
    data.resize(160 * 1024, 0);
    const MemoryScan scan = CarveMemory(data, 32 * 1024);
    EXPECT_TRUE(scan.completed);
    ASSERT_NE(FoundAt(scan, 128), nullptr);
    EXPECT_EQ(FoundAt(scan, 128)->size, jpg.size());
    ASSERT_NE(FoundAt(scan, 140), nullptr);
    EXPECT_EQ(FoundAt(scan, 140)->size, mp4.size());
    for (const CarvedFile& f : scan.found) EXPECT_LE(f.startSector * 512 + f.size, data.size());
}

// Files the scanner sizes by their structure, each at its own sector: every one at its exact length.
TEST(TypeCarver, FilesSizedByTheirStructureComeOutExact) {
    const char* FILES[] = {"sizes/clip.flv",   "sizes/clip.mkv",      "sizes/encoder.flac", "sizes/tone.flac",
                           "sizes/oggenc.ogg", "sizes/tone.ogg",      "sizes/archive.gz",   "sizes/picture.psd",
                           "sizes/plain.psd",  "sizes/picture_v5.bmp"};
    std::vector<uint8_t> data;
    std::vector<std::pair<uint64_t, const char*>> placed;
    uint64_t sector = 8;
    for (const char* name : FILES) {
        const std::vector<uint8_t> file = Source(name);
        ASSERT_FALSE(file.empty()) << name;
        Put(&data, sector, file);
        placed.emplace_back(sector, name);
        sector += (file.size() + 511) / 512 + 3;
    }
    data.resize(size_t(sector + 64) * 512, 0);
    for (size_t block : {size_t(16 * 1024), size_t(1 << 20)}) {
        const MemoryScan scan = CarveMemory(data, block);
        EXPECT_TRUE(scan.completed);
        for (const auto& [at, name] : placed) {
            const CarvedFile* f = FoundAt(scan, at);
            ASSERT_NE(f, nullptr) << name << " block " << block;
            EXPECT_EQ(f->size, Source(name).size()) << name << " block " << block;
            EXPECT_FALSE(f->guessed) << name;
        }
        EXPECT_EQ(scan.found.size(), placed.size());
    }
}

// Inside an MP3, a frame that starts at a sector's first byte starts a chain of frames to the file's end: it is the
// file's own tail, not a file. A file of another kind inside it is still found.
TEST(TypeCarver, AFilesOwnStructureIsNotFoundAgainAsAFileOfItsKind) {
    // MPEG-2 Layer III at 64 kb/s and 22.05 kHz: 208-byte frames, every 32nd at a sector's start.
    std::vector<uint8_t> data(100 * 208, 0x11);
    for (size_t at = 0; at < data.size(); at += 208) {
        data[at] = 0xFF, data[at + 1] = 0xF3, data[at + 2] = 0x80, data[at + 3] = 0x00;
    }
    const std::vector<uint8_t> png = Source("sizes/plain.png");  // 84 bytes, inside frame 34 (7072 to 7280)
    ASSERT_LE(14 * 512 + png.size(), 35u * 208);
    std::copy(png.begin(), png.end(), data.begin() + 14 * 512);
    data.resize(64 * 1024, 0);
    const MemoryScan scan = CarveMemory(data, 16 * 1024);
    ASSERT_NE(FoundAt(scan, 0), nullptr);
    EXPECT_EQ(FoundAt(scan, 0)->size, 100u * 208);
    ASSERT_NE(FoundAt(scan, 14), nullptr);
    EXPECT_EQ(FoundAt(scan, 14)->size, png.size());
    EXPECT_EQ(scan.found.size(), 2u);
}

// A size the format does not state (a DWG's is a fixed guess of 10 MiB) ends where the next file found starts, or
// where the free run it lies in ends, whichever comes first, and says it is a guess.
TEST(TypeCarver, AGuessedSizeEndsAtTheNextFileOrTheEndOfItsRun) {
    const std::vector<uint8_t> dwg = {'A', 'C', '1', '0', '1', '5', 0, 0, 0, 0, 0, 0x11, 0x22};
    const std::vector<uint8_t> png = Source("sizes/page.png");
    std::vector<uint8_t> data(128 * 512, 0x5A);
    Put(&data, 10, dwg);
    Put(&data, 40, png);
    Put(&data, 80, dwg);  // nothing found after it in its run
    // Two runs: sectors 0..95 at units 0..95, the rest at units 1000 on (a used stretch between them).
    FreeUnitStream stream;
    stream.endUnit = 1000 + 32;
    stream.endSector = stream.endUnit;
    MemorySide side(data);
    CarveOptions options;
    options.partitionBytes = uint64_t(1) << 30;
    std::vector<CarvedFile> found;
    TypeCarver carver(
        stream, side, options,
        [&](const CarvedFile& f) {
            found.push_back(f);
            return true;
        },
        [] { return true; });
    const CarveRun runs[] = {{0, 0, 96 * 512}, {1000, 0, 32 * 512}};
    const std::span<const uint8_t> piece(data);
    ASSERT_TRUE(carver.Feed(std::span<const std::span<const uint8_t>>(&piece, 1), runs));
    ASSERT_TRUE(carver.Finish());
    std::map<uint64_t, CarvedFile> at;
    for (const CarvedFile& f : found) at[f.startSector] = f;
    ASSERT_TRUE(at.count(10) && at.count(40) && at.count(80));
    EXPECT_EQ(at[10].size, 30u * 512);  // to the PNG
    EXPECT_TRUE(at[10].guessed);
    EXPECT_EQ(at[40].size, png.size());
    EXPECT_FALSE(at[40].guessed);
    EXPECT_EQ(at[80].size, 16u * 512);  // to the end of its run
    EXPECT_TRUE(at[80].guessed);
    // In order of their start, as the scan met them.
    for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].startSector, found[i].startSector);

    // With nothing after it for longer than the guess, the guess stands.
    std::vector<uint8_t> long_(24 << 20, 0);
    Put(&long_, 2, dwg);
    const MemoryScan scan = CarveMemory(long_, 1 << 20);
    ASSERT_NE(FoundAt(scan, 2), nullptr);
    EXPECT_EQ(FoundAt(scan, 2)->size, 10u << 20);
    EXPECT_TRUE(FoundAt(scan, 2)->guessed);
}

// Random bytes hold no file: headers that occur by chance (an MPEG audio frame header every few hundred KiB) do
// not chain.
TEST(TypeCarver, RandomBytesHoldNoFile) {
    const std::vector<uint8_t> data = RandomBytes(48 << 20, 0x2545F4914F6CDD1Dull);
    const MemoryScan scan = CarveMemory(data, 8 << 20);
    EXPECT_TRUE(scan.completed);
    for (const CarvedFile& f : scan.found)
        ADD_FAILURE() << FileTypeCodeText(f.code) << " at sector " << f.startSector << ", " << f.size << " bytes";
}

TEST(TypeCarver, AStopEndsThePassAtTheNextPosition) {
    std::vector<uint8_t> data(4 << 20, 0);
    const MemoryScan scan = CarveMemory(data, 1 << 20, false, 100);
    EXPECT_FALSE(scan.completed);
    EXPECT_EQ(scan.tried, 100u);
}

TEST(TypeCarver, NamesCarryTheFull64BitStartSector) {
    EXPECT_EQ(CarvedFileName(1234, MakeFileTypeCode("jpg")), "1234.jpg");
    EXPECT_EQ(CarvedFileName(0x100000005ull, MakeFileTypeCode("jpg")), "4294967301.jpg");
    EXPECT_NE(CarvedFileName(0x100000005ull, MakeFileTypeCode("jpg")), CarvedFileName(5, MakeFileTypeCode("jpg")));
}

TEST(TypeCarver, BlocksAreBoundedInBytesWhateverTheClusterSize) {
    // A block and the carver's room of 64 KiB before it make 8 MiB.
    EXPECT_EQ(CarveBlockBytes(512), (8u << 20) - (64u << 10));
    EXPECT_EQ(CarveBlockBytes(3 * 4096), ((8u << 20) - (64u << 10)) / (3 * 4096) * (3 * 4096));
    EXPECT_EQ(CarveBlockBytes(32u << 20), 32u << 20);
    EXPECT_LE(CarveBlockBytes(1ull << 40), 32u << 20);
}

// ------------------------------------------------------------------------------------------------------------------
// Real volumes

constexpr int SLOT = 2;

struct CarveLine {
    std::string path, state, sha256, source;
    uint64_t size = 0;
    std::string sector;  // "-": resident in its MFT record
};

std::vector<CarveLine> CarveManifest(const std::string& image) {
    std::vector<CarveLine> out;
    const std::vector<uint8_t> text = ReadWholeFile(FixtureSourcePath("carving.manifest"));
    std::string s(text.begin(), text.end());
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        const std::string line = s.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t p = 0;
        for (size_t q; (q = line.find('\t', p)) != std::string::npos; p = q + 1) f.push_back(line.substr(p, q - p));
        f.push_back(line.substr(p));
        if (f.size() != 7 || f[0] != image) continue;
        out.push_back({f[1], f[2], f[4], f[6], std::stoull(f[3]), f[5]});
    }
    return out;
}

enum class Expect { EXACT, PREFIX, NONE, ANY };

// What the recognisers make of each file: most are sized exactly (LibreOffice's compound files by their FAT, FLAC
// by its frames, Ogg by its pages, gzip by its deflate stream); one runs on into the next file (compared by
// prefix); the rest carry no size the content tells (EMF, bzip2), or are archives under the 256-byte minimum.
// slides.ppt is cut short of the FAT sectors its header lists, so what it becomes depends on the bytes after it.
Expect ExpectedOf(const std::string& path) {
    static const std::map<std::string, Expect> table = {
        {"garbage.bin", Expect::ANY},    {"s/clip.rm", Expect::PREFIX},   {"s/drawing.emf", Expect::NONE},
        {"r/slides.ppt", Expect::ANY},   {"r/archive.bz2", Expect::NONE}, {"r/archive.7z", Expect::NONE},
        {"r/archive.zip", Expect::NONE},
    };
    auto it = table.find(path);
    return it == table.end() ? Expect::EXACT : it->second;
}

struct CarvedVolume {
    ScanContext ctx;
    ResultsStore tree;
    uint32_t folder = 0;
    uint64_t rc = 0;
    std::map<uint64_t, ListedFile> bySector;
    std::map<std::string, std::vector<ListedFile>> byFolder;

    // image: a fixture's name, or a path of its own (a patched copy). claimedSectors: the partition's size, as a
    // bare volume's row takes it from its boot sector (0: the image's).
    CarvedVolume(const std::string& image, uint8_t fs, uint8_t state = WORKER_RUNNING, uint64_t claimedSectors = 0) {
        EXPECT_TRUE(InstallImage(ctx, SLOT, image.find('/') == std::string::npos ? FixturePath(image) : image, fs, 0,
                                 claimedSectors));
        ctx.g_deviceIndex = SLOT + 1;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanState = state;
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        const uint32_t top = tree.AddTopLevel(root);
        FileRecord raw;
        raw.kind = KIND_FOLDER;
        raw.name = "RAW FILES";
        folder = InsertResultRecord(tree, ctx, top, raw, false).node;
        rc = CarveVolumeByType(tree, ctx, SLOT, 0, ctx.g_partitions[SLOT]->sectorCount - 1, folder);
        for (uint32_t i = 0; i < tree.ChildCount(folder); ++i) {
            const uint32_t group = tree.ChildAt(folder, i);
            for (uint32_t j = 0; j < tree.FileCount(group); ++j) {
                const ListedFile f = tree.File(group, j);
                bySector[f->start] = f;
                byFolder[tree.Record(group)->name].push_back(f);
            }
        }
    }
    std::vector<uint8_t> Read(const FileRecord& f) {
        std::vector<uint8_t> out(size_t(f.size));
        if (ReadRecordWindow(ctx, std::span<uint8_t>(out.data(), out.size()), f) != 0) out.clear();
        return out;
    }
};

struct VolumeCase {
    const char* image;
    uint8_t fs;
};
// exFAT's contiguous files carry no FAT chain (entries 0): their clusters are in use by its allocation bitmap.
const VolumeCase VOLUMES[] = {
    {"carve_fat32.img", FS_FAT32},
    {"carve_ntfs.img", FS_NTFS},
    {"carve_exfat.img", FS_EXFAT},
};

TEST(CarveVolumeByType, FindsEveryDeletedFileByItsStartSectorOnRealVolumes) {
    for (const VolumeCase& v : VOLUMES) {
        SCOPED_TRACE(v.image);
        CarvedVolume carved(v.image, v.fs);
        ASSERT_EQ(carved.rc, 0u);
        ASSERT_NE(carved.ctx.g_allocTable, nullptr);  // left for the caller's SaveVolume
        int exact = 0, checked = 0;
        for (const CarveLine& line : CarveManifest(v.image)) {
            SCOPED_TRACE(line.path);
            if (line.sector == "-") continue;  // kept inside its MFT record: no sector of its own
            const uint64_t sector = std::stoull(line.sector);
            auto it = carved.bySector.find(sector);
            if (line.state == "live") {
                EXPECT_EQ(it, carved.bySector.end()) << "carved from clusters in use";
                continue;
            }
            const Expect expect = ExpectedOf(line.path);
            if (expect == Expect::NONE) {
                EXPECT_EQ(it, carved.bySector.end());
                continue;
            }
            if (expect == Expect::ANY) continue;
            ASSERT_NE(it, carved.bySector.end());
            const FileRecord& f = *it->second;
            const std::string ext = line.path.substr(line.path.rfind('.') + 1);
            EXPECT_EQ(f.name.substr(0, f.name.find('.')), line.sector);
            if (ext == "doc" || ext == "xls") {
                EXPECT_EQ(f.name.substr(f.name.find('.') + 1), ext);
            }
            const std::vector<uint8_t> bytes = carved.Read(f);
            const std::vector<uint8_t> original = Source(line.source);
            ASSERT_FALSE(bytes.empty());
            ++checked;
            if (expect == Expect::EXACT) {
                EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), line.sha256);
                exact += Sha256Hex(bytes.data(), bytes.size()) == line.sha256;
            } else {
                const size_t n = std::min(bytes.size(), original.size());
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + ptrdiff_t(n), original.begin()));
            }
        }
        EXPECT_GE(checked, 37);
        EXPECT_GE(exact, 36);
        // Group folders: prefix and code, e.g. "Photos,pictures,images jpg"; each file's name ends in its code.
        ASSERT_TRUE(carved.byFolder.count("Photos,pictures,images jpg"));
        for (const auto& [folder, files] : carved.byFolder)
            for (const ListedFile& f : files) {
                EXPECT_EQ(f->state, STATE_FOUND_BY_TYPE);
                EXPECT_EQ(f->name, std::to_string(f->start) + f->name.substr(f->name.find('.')));
            }
    }
}

TEST(CarveVolumeByType, AnUncheckedTypeGivesNoFolderAndNoFiles) {
    const uint32_t row = FileTypeIndexOfExtension(MakeFileTypeCode("jpg"));
    const int32_t was = g_fileTypeTable[row].checked;
    g_fileTypeTable[row].checked = 0;
    CarvedVolume carved("carve_fat32.img", FS_FAT32);
    g_fileTypeTable[row].checked = was;
    EXPECT_EQ(carved.rc, 0u);
    EXPECT_FALSE(carved.byFolder.count("Photos,pictures,images jpg"));
    EXPECT_TRUE(carved.byFolder.count("Photos,pictures,images png"));
}

TEST(CarveVolumeByType, AStoppedScanEndsWithNothingAddedAndNoFailure) {
    CarvedVolume carved("carve_exfat.img", FS_EXFAT, WORKER_STOP);
    EXPECT_EQ(carved.rc, 0u);
    EXPECT_TRUE(carved.bySector.empty());
}

// Every entry of the first FAT set to end-of-chain: no cluster is free, the scanner is never fed a byte, and the
// pass ends at once with nothing found.
TEST(CarveVolumeByType, AVolumeWithoutAFreeClusterEndsWithNothing) {
    const std::string path = CopyFixtureToTemp("carve_fat32.img");
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> image = ReadWholeFile(path);
    ASSERT_GE(image.size(), 512u);
    const uint32_t bps = Le16(image.data() + 11);
    const uint64_t fatAt = uint64_t(Le16(image.data() + 14)) * bps;
    const uint64_t fatBytes = uint64_t(Le32(image.data() + 36)) * bps;
    ASSERT_LE(fatAt + fatBytes, image.size());
    for (uint64_t at = fatAt + 8; at + 4 <= fatAt + fatBytes; at += 4) {
        const uint32_t eoc = 0x0FFFFFFF;
        std::memcpy(image.data() + at, &eoc, 4);
    }
    ASSERT_TRUE(WriteWholeFile(path, image));
    CarvedVolume carved(path, FS_FAT32);
    EXPECT_EQ(carved.rc, 0u);
    EXPECT_TRUE(carved.bySector.empty());
    EXPECT_EQ(carved.tree.ChildCount(carved.folder), 0u);
}

// A boot sector that claims far more than its image holds, as the partition of a bare volume then does too: the
// pass searches the image and no further. An NTFS volume of 2^40 sectors whose $MFT lies at cluster 2^48 (its
// $Bitmap lost, so every cluster is searched) went on through 512 TiB of sectors that are not there. The range
// the pass sets out on (its units, g_unitCount) is looked at first, with a stop asked, then the whole pass runs and
// reads the image about once.
TEST(CarveVolumeByType, AVolumeClaimingMoreThanItsDeviceIsSearchedToTheDevicesEndOnly) {
    struct Field {
        size_t at;
        unsigned width;
        uint64_t value;
    };
    struct Case {
        const char* image;
        uint8_t fs;
        std::vector<Field> fields;
        uint64_t claimed;  // the partition's sectors
        bool mapLost;
    };
    const Case cases[] = {
        {"carve_ntfs.img",
         FS_NTFS,
         {{0x28, 8, uint64_t(1) << 40}, {0x30, 8, uint64_t(1) << 48}},
         uint64_t(1) << 40,
         true},
        {"carve_ntfs.img", FS_NTFS, {{0x28, 8, uint64_t(1) << 40}}, uint64_t(1) << 40, false},
        {"carve_fat32.img", FS_FAT32, {{0x20, 4, 0xFFFFFFFF}}, 0xFFFFFFFF, false},
        {"carve_exfat.img", FS_EXFAT, {{0x48, 8, uint64_t(1) << 40}}, uint64_t(1) << 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " fields " + std::to_string(c.fields.size()));
        const std::string path = CopyFixtureToTemp(c.image);
        ASSERT_FALSE(path.empty());
        std::vector<uint8_t> image = ReadWholeFile(path);
        for (const Field& f : c.fields)
            for (unsigned i = 0; i < f.width; ++i) image[f.at + i] = uint8_t(f.value >> (8 * i));
        ASSERT_TRUE(WriteWholeFile(path, image));
        const uint64_t imageSectors = image.size() / 512;
        {
            CarvedVolume stopped(path, c.fs, WORKER_STOP, c.claimed);
            ASSERT_LE(stopped.ctx.g_unitCount.load(), imageSectors) << "sectors the pass set out to search";
        }
        CarvedVolume carved(path, c.fs, WORKER_RUNNING, c.claimed);
        EXPECT_EQ(carved.rc, 0u);
        EXPECT_LE(carved.ctx.g_unitCount.load(), imageSectors);
        EXPECT_LE(carved.ctx.g_devices[SLOT].handle->BytesRead(), image.size() + image.size() / 10);
        EXPECT_EQ(carved.ctx.g_allocTable == nullptr, c.mapLost);
        EXPECT_FALSE(carved.bySector.empty());
        std::filesystem::remove(path);
    }
}

// A raw volume held in memory (every sector free), carved by type; the device counts the bytes it gives.
struct RawVolumeCarve {
    ScanContext ctx;
    ResultsStore tree;
    std::shared_ptr<Device> device;
    uint64_t rc = 0;
    std::vector<ListedFile> found;

    explicit RawVolumeCarve(std::vector<uint8_t> bytes) {
        const uint64_t size = bytes.size();
        device = Device::FromMemory(std::move(bytes));
        DeviceRecord& rec = ctx.g_devices[SLOT];
        rec.handle = device;
        rec.size = size;
        rec.geometry.bytesPerSector = 512;
        PartitionEntry entry;
        entry.fsType = FS_RAW;
        entry.sectorCount = size / 512;
        ctx.g_partitions[SLOT] = entry;
        ctx.g_deviceIndex = SLOT + 1;
        ctx.g_scanMode = SCAN_MODE_DRIVE;
        ctx.g_scanState = WORKER_RUNNING;
    }
    void Carve() {
        FileRecord root;
        root.kind = KIND_RESULTS_ROOT;
        root.name = "root";
        FileRecord raw;
        raw.kind = KIND_FOLDER;
        raw.name = "RAW FILES";
        const uint32_t folder = InsertResultRecord(tree, ctx, tree.AddTopLevel(root), raw, false).node;
        rc = CarveVolumeByType(tree, ctx, SLOT, 0, ctx.g_partitions[SLOT]->sectorCount - 1, folder);
        for (uint32_t i = 0; i < tree.ChildCount(folder); ++i)
            for (uint32_t j = 0; j < tree.FileCount(tree.ChildAt(folder, i)); ++j)
                found.push_back(tree.File(tree.ChildAt(folder, i), j));
    }
};

// An MP3 of 14 MiB (the frames of plain.mp3 over and over) from 6 MiB on in a raw volume of 24 MiB: its walk runs
// through the two blocks after the first, which the reader has read ahead. The pass reads each byte once (it read
// the 12 MiB past the first block a second time), and finds the file whole.
TEST(CarveVolumeByType, WhatAWalkReadsAheadOfTheScanIsNotReadAgain) {
    const std::vector<uint8_t> frames = ReadWholeFile(FixtureSourcePath("sizes/plain.mp3"));
    ASSERT_FALSE(frames.empty());
    std::vector<uint8_t> mp3;
    while (mp3.size() < (14u << 20)) mp3.insert(mp3.end(), frames.begin(), frames.end());
    const uint64_t volumeBytes = 24u << 20;
    std::vector<uint8_t> volume(volumeBytes, 0);
    std::copy(mp3.begin(), mp3.end(), volume.begin() + (6 << 20));
    RawVolumeCarve carve(std::move(volume));
    carve.Carve();
    ASSERT_EQ(carve.rc, 0u);
    ListedFile walked;
    for (const ListedFile& f : carve.found)
        if (f->start == (6u << 20) / 512) walked = f;
    ASSERT_NE(walked, nullptr);
    EXPECT_EQ(walked->size, mp3.size());
    EXPECT_LE(carve.device->BytesRead(), volumeBytes + volumeBytes / 10) << "bytes read for " << volumeBytes;
}

// The reader's ring of three 8 MiB blocks is not cleared before it is read into: a pass over a volume of 2 MiB
// touches about that much of it (a cleared ring adds 28 MiB; the sanitizers' own memory, a few MiB).
TEST(CarveVolumeByType, OnlyTheBytesReadOfTheRingAreTouched) {
    RawVolumeCarve carve(std::vector<uint8_t>(2u << 20, 0));
    const auto [growth, rc] = PeakGrowthInChild<uint64_t>([&] {
        carve.Carve();
        return carve.rc;
    });
    if (growth < 0) GTEST_SKIP() << "the peak cannot be measured here";
    EXPECT_EQ(rc, 0u);
    EXPECT_LT(growth, 16 * 1024) << "KiB the pass added";
}

TEST(CarveVolumeByType, RefusesWithoutItsPreconditions) {
    ScanContext ctx;
    ResultsStore tree;
    ASSERT_TRUE(InstallImage(ctx, SLOT, FixturePath("carve_fat32.img"), FS_FAT32));
    ctx.g_scanMode = SCAN_MODE_DRIVE;
    ctx.g_scanState = WORKER_RUNNING;
    ctx.g_deviceIndex = SLOT;  // not this slot
    EXPECT_EQ(CarveVolumeByType(tree, ctx, SLOT, 0, 1000, 1), ~uint64_t(0));
    ctx.g_deviceIndex = SLOT + 1;
    ctx.g_partitions[SLOT]->fsType = FS_FAT16;
    EXPECT_EQ(CarveVolumeByType(tree, ctx, SLOT, 0, 1000, 1), ~uint64_t(0));
}

}  // namespace
