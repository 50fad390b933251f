// By-type carving: files found in free space by their content.
//
// The free space of a volume is one stream: its free units (clusters, or sectors on a raw volume or a whole
// disk) in ascending order, concatenated, so that a file goes on over the next free units. TypeCarver is fed
// blocks of that stream with the units they came from, tries a candidate at every sector of it through
// DetectFileType, follows each candidate through the size protocol and hands every file it can size to its
// recorder. Whatever a candidate needs beyond the bytes fed so far (a walker's step, a TIFF directory) comes from
// the injected side reader, so a candidate never moves the scan: the next candidate is tried at the next sector
// after the previous one's first byte, inside found files too (but a candidate of a found file's own kind inside
// it is taken for its own structure). A file whose size is a guess ends at the next file found after it or at the
// end of the device run it starts in, whichever comes first.
//
// The scanner holds at most one block plus one header length, and one side buffer; a bad step or side read costs
// that candidate only. ChunkReader reads the stream ahead on a thread of its own into a small ring of large
// blocks, so that recognition and reading overlap.
//
// CarveVolumeByType puts the two to work on the volume of a slot, into folders of the results tree.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "deepscan/file_types.h"
#include "deepscan/size_protocol.h"
#include "engine/records.h"
#include "engine/results/results_store.h"
#include "engine/scan_context.h"
#include "engine/sector_input.h"
#include "engine/volume/in_use_map.h"

// How the units of a scanned range lie and which of them are free.
enum class UnitLayout : uint8_t {
    SEQUENTIAL,   // a raw volume or a whole disk: every sector is a unit, every unit free
    NTFS_BITMAP,  // table->bitmap, one bit per cluster, set = in use
    FAT32,        // table->fat: 0 free, 0x0FFFFFF0..0x0FFFFFF7 reserved or bad (scanned as free)
    EXFAT,        // table->fat: 0, 1, 2 or an entry from ClusterCount + 2 up (but end of chain) free
};
// A cluster layout without its table (the volume's allocation map could not be read) counts every unit free.

struct FreeUnitStream {
    UnitLayout layout = UnitLayout::SEQUENTIAL;
    const AllocTable* table = nullptr;
    uint32_t bytesPerSector = 512;
    uint64_t sectorsPerUnit = 1;
    uint64_t firstNumber = 0;  // the unit number of the unit at dataStart (0 for NTFS and raw, 2 for FAT)
    uint64_t dataStart = 0;    // absolute sector of unit firstNumber
    uint64_t beginUnit = 0;    // units examined: beginUnit up to endUnit (exclusive)
    uint64_t endUnit = 0;
    uint64_t beginSector = 0;   // first sector examined (may lie inside beginUnit)
    uint64_t endSector = 0;     // first sector past the range; cuts the last unit short
    uint64_t clusterCount = 0;  // exFAT's ClusterCount
    // exFAT: the allocation bitmap, which alone holds a contiguous file's clusters in use (their FAT entries stay
    // 0); the FAT answers where it cannot be read.
    std::shared_ptr<const InUseMap> inUse;

    uint64_t UnitBytes() const { return sectorsPerUnit * bytesPerSector; }
    uint64_t SectorOf(uint64_t unit) const { return dataStart + (unit - firstNumber) * sectorsPerUnit; }
    bool Free(uint64_t unit) const;
    // The first free unit from unit on, or endUnit.
    uint64_t NextFree(uint64_t unit) const;
    // The bytes of unit inside the range: from beginSector, up to endSector.
    uint64_t FirstByteOf(uint64_t unit) const;
    uint64_t EndByteOf(uint64_t unit) const;
};

// A stretch of the stream that lies contiguous on the device: bytes bytes from offset bytes into unit on.
struct CarveRun {
    uint64_t unit = 0;
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

// Bytes of the stream that lie beyond the scanner's buffered data.
class CarveSideReader {
  public:
    virtual ~CarveSideReader() = default;
    // Up to out.size() bytes of the stream that starts skip bytes after the position (unit, offset), where offset
    // may equal the unit's length (then the stream goes on at the next free unit). The count read; 0 when nothing
    // could be read (the range's end, a failed read).
    virtual size_t ReadAfter(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) = 0;
};

// The side reader of a volume: follows the free units of the stream on the device.
class StreamSideReader : public CarveSideReader {
  public:
    StreamSideReader(const FreeUnitStream& stream, const DeviceRecord& device) : stream_(stream), device_(device) {}
    size_t ReadAfter(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out) override;

  private:
    const FreeUnitStream& stream_;
    const DeviceRecord& device_;
};

struct CarvedFile {
    uint64_t startSector = 0;  // absolute device sector of the first byte
    uint64_t startUnit = 0;
    uint64_t size = 0;
    FileTypeCode code = FILE_TYPE_UNKNOWN;
    bool guessed = false;  // the size is a guess, cut at the next file found or the end of its free run
};

struct CarveOptions {
    uint32_t headerLength = 4096;  // bytes of a candidate's header copy; also the fewest bytes a step is given
    uint64_t partitionBytes = 0;   // the size caps of most categories
    uint64_t sideBytes = 256 * 1024;
    uint32_t maxSteps = 1u << 22;  // identifications per candidate: a walk that long is following garbage
};

class TypeCarver {
  public:
    static constexpr uint8_t CANDIDATE_NONE = 1, CANDIDATE_MAY = 2;
    // false from the recorder breaks the pass off; false from keepGoing stops it; progress gets the sector being
    // examined now and then.
    using Recorder = std::function<bool(const CarvedFile&)>;
    using KeepGoing = std::function<bool()>;
    using Progress = std::function<void(uint64_t sector)>;

    TypeCarver(const FreeUnitStream& stream, CarveSideReader& side, const CarveOptions& options, Recorder recorder,
               KeepGoing keepGoing, Progress progress = {});
    ~TypeCarver();

    // The next block of the stream and its runs (whose bytes add up to the block's). False when the pass has
    // ended: a stop, the recorder's refusal, or a failed allocation (Failed() tells).
    bool Feed(std::span<const uint8_t> bytes, std::span<const CarveRun> runs);
    // The same, for a block that lies in pieces (joined in order, as if they were one). noStart, when not empty,
    // holds a byte for each sector of the block: CANDIDATE_NONE or CANDIDATE_MAY where CandidateMayStartFile was
    // found false or true on the HeaderLength() bytes of the stream from that sector on (worked out by the caller,
    // on other threads), so the scanner need not ask again; 0 where it was not asked.
    bool Feed(std::span<const std::span<const uint8_t>> pieces, std::span<const CarveRun> runs,
              std::span<const uint8_t> noStart = {});
    // The same, for a block of bytes bytes at block + room whose room bytes before it the carver may write: the
    // rest of the last block (never more than HeaderLength()) is put there and the block is scanned where it lies,
    // without a copy. The block is the carver's until this returns. noStart as above.
    bool FeedInPlace(uint8_t* block, uint64_t room, uint64_t bytes, std::span<const CarveRun> runs,
                     std::span<const uint8_t> noStart = {});
    // The stream has ended: the rest is examined down to the last MIN_SCAN_BYTES.
    bool Finish();

    bool Failed() const { return failed_; }
    uint32_t HeaderLength() const { return options_.headerLength; }
    uint64_t CandidatesTried() const { return tried_; }

  private:
    struct WindowRun {
        uint64_t start;  // position in the window
        CarveRun run;
    };
    // A file whose size is a guess waits here until the scan knows where the next file starts (its size then ends
    // there, or at the end of the device run it starts in, whichever comes first).
    struct PendingFile {
        CarvedFile file;
        uint64_t start = 0;    // stream position of its first byte
        uint64_t lower = 0;    // the least size: what a walk covered before it gave up
        uint64_t upper = 0;    // the most: the fixed guess, or the category's cap
        uint64_t runEnd = 0;   // stream position where its run ends, when !runOpen
        bool runOpen = false;  // its run reaches the last bytes fed and may go on in the next ones
        CandidateLimits limits;
    };
    // Adds the marks of the total bytes about to be put at the window's end (see Feed); false when they cannot be
    // held.
    bool TakeMarks(uint64_t total, std::span<const uint8_t> noStart);
    // Takes the bytes just put at the window's end (total of them, in runs) and scans them.
    bool Take(uint64_t total, std::span<const CarveRun> runs);
    // Makes the window the carver's own storage, with room for bytes; false when it cannot be had.
    bool OwnWindow(uint64_t bytes);
    bool Process(bool final);
    // mayStart: CandidateMayStartFile is already known true for the header from p.
    void TryCandidate(uint64_t p, bool mayStart = false);
    // pad: at the range's end zeros stand for what is not there, up to need.
    std::span<const uint8_t> ViewAt(uint64_t q, uint64_t need, bool pad = true);
    const WindowRun& RunAt(uint64_t q) const;
    uint64_t SectorAt(uint64_t q, uint64_t* unit) const;
    bool Record(const CarvedFile& file);
    // A file found at window position p: an exact one is recorded, a guessed one waits; either way a file waiting
    // before it ends at p at the latest.
    void Deliver(const CarvedFile& file, uint64_t p);
    void Pend(const CarvedFile& file, uint64_t p, uint64_t lower, uint64_t upper, const CandidateLimits& limits);
    // Records the waiting file, its size ended at the stream position next (or before, by its bounds and run).
    void ResolvePending(uint64_t next);
    uint64_t PendingLimit() const;
    // The end of the stream fed so far closes every run.
    void CloseRuns();

    const FreeUnitStream& stream_;
    CarveSideReader& side_;
    CarveOptions options_;
    Recorder recorder_;
    KeepGoing keepGoing_;
    Progress progress_;

    uint8_t* window_ = nullptr;  // own_, or a block fed in place while it is being scanned
    std::unique_ptr<uint8_t[]> own_;
    uint64_t ownBytes_ = 0;
    bool inPlace_ = false;
    uint64_t length_ = 0;           // bytes held in window_
    std::vector<uint8_t> noStart_;  // a byte for each sector of the window (see Feed), when any was given
    bool hinted_ = false;
    std::vector<WindowRun> runs_;
    uint64_t position_ = 0;  // the next candidate's position in the window
    uint64_t base_ = 0;      // the window's first byte as a position in the whole stream
    std::vector<uint8_t> header_;
    std::vector<uint8_t> sideBuffer_;
    uint64_t sideStart_ = 0, sideLength_ = 0;  // window positions the side buffer holds
    bool sideValid_ = false;
    TypeScanContext ctx_;
    bool ended_ = false, failed_ = false;
    uint64_t tried_ = 0;
    std::optional<PendingFile> pending_;
    // The exactly sized file found so far that reaches furthest: a candidate of its kind that starts inside it is
    // its own structure, not a file.
    struct Cover {
        uint64_t end = 0;  // stream position past its last byte
        FileTypeCode code = FILE_TYPE_UNKNOWN;
    } cover_;
    uint64_t lastRunEnd_ = ~uint64_t(0);  // where the last run fed ends on the device, in unit-bytes terms
};

// True when the bytes at p, a whole number of 8-byte words, all equal pattern's (the same byte in each of its
// eight).
bool BytesAre(const uint8_t* p, uint64_t bytes, uint64_t pattern);

// Reads the stream ahead on a thread of its own: blocks of up to blockBytes, in a ring of slots. Read errors
// cost the unreadable sectors (they read as zeros), never the pass. With a headerLength, the same thread marks
// each sector of a block as TypeCarver::FeedInPlace takes it: whether CandidateMayStartFile holds for the
// headerLength bytes from there, with the rest of the block as the data after them (what the carver would ask
// there); a header that lies wholly in sectors of one repeated byte value takes the answer found once for that
// value, so the free space's empty stretches cost a compare. Sectors whose header runs past the block get no mark.
class ChunkReader {
  public:
    struct Block {
        struct Free {
            void operator()(uint8_t* p) const;
        };
        std::unique_ptr<uint8_t, Free> storage;  // front bytes of room, then the block's
        uint8_t* bytes = nullptr;                // blockBytes; only the first length are ever written or looked at
        std::vector<CarveRun> runs;
        uint64_t length = 0;
        bool unreadable = false;       // some of its sectors could not be read (they hold zeros)
        std::vector<uint8_t> noStart;  // a mark for each sector, or none (see above)
    };
    // front: bytes of room kept before each block's, which the reader never writes (TypeCarver::FeedInPlace's).
    // headerLength: the carver's, for the marks (0: no marks).
    ChunkReader(const FreeUnitStream& stream, const DeviceRecord& device, uint64_t blockBytes, uint32_t slots = 3,
                uint64_t front = 0, uint32_t headerLength = 0);
    ~ChunkReader();
    bool Start();  // false: the ring could not be allocated
    // The next block in stream order, or null at the end. Hand it back with Release before the next Next.
    Block* Next();
    void Release(Block* block);
    void Stop();
    // Copies up to out.size() bytes of the stream that starts skip bytes after the end of the block Next handed
    // out last, from the blocks already read ahead (waiting for one being read), so that what a walker looks at
    // ahead of the scan is not read twice. (unit, offset) must be where that block ends, as a side read names it;
    // anything else, or bytes beyond what the ring can hold, gives fewer (0 when none). Called on Next's thread.
    size_t CopyAhead(uint64_t unit, uint64_t offset, uint64_t skip, std::span<uint8_t> out);
    uint64_t UnreadableSectors() const { return unreadable_; }
    // The first sector that could not be read (absolute), or all ones.
    uint64_t FirstUnreadable() const { return firstUnreadable_; }

  private:
    void Run();
    void ReadRun(Block& block, const CarveRun& run);
    // Reads bytes at the device position at into out, a part of block; unreadable sectors stay zeros.
    void ReadPart(Block& block, uint8_t* out, uint64_t bytes, uint64_t at);
    // The marks of a block just read (none when they cannot be had).
    void Mark(Block& block) const;

    const FreeUnitStream& stream_;
    const DeviceRecord& device_;
    DeviceHoles holes_;  // the reading thread's
    uint64_t blockBytes_;
    uint64_t front_;
    uint32_t headerLength_;
    // CandidateMayStartFile's answer for a header of each byte value repeated (0: not to be taken for one).
    std::array<uint8_t, 256> uniformAnswer_{};
    std::vector<Block> ring_;
    std::vector<Block*> ready_, empty_;
    bool done_ = false, stop_ = false;
    bool filling_ = false;  // the thread is reading into a block taken from empty_
    // Where the block handed out last ends: its last run's end, as unit and offset in that unit (0, ~0: none yet).
    uint64_t handedUnit_ = 0, handedOffset_ = ~uint64_t(0);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
    std::atomic<uint64_t> unreadable_{0};
    std::atomic<uint64_t> firstUnreadable_{~uint64_t(0)};
};

// The bytes of a block the reader gathers: whole units, about 8 MiB, at least one unit's worth of sectors but at
// most 32 MiB (exFAT's largest cluster).
uint64_t CarveBlockBytes(uint64_t unitBytes);

// The name of a found file: its full 64-bit start sector, '.', the code's letters.
std::string CarvedFileName(uint64_t startSector, FileTypeCode code);

// The free-unit stream of slot's volume by its file system (a raw volume or a whole disk: every sector), with
// the allocation map it reads (none for raw). The range fields cover the whole volume. False when the volume's
// geometry cannot be read or the file system is not one the carving reads. A map that cannot be read (an
// unreadable or damaged $Bitmap or FAT) fails the call too, unless mapLost is given: the stream then has no table,
// every unit counts as free, and *mapLost is set.
bool SetUpFreeUnitStream(ScanContext& ctx, int slot, FreeUnitStream* stream, std::shared_ptr<AllocTable>* table,
                         bool* mapLost = nullptr);

// The words a pass that could not do all it should says about it, shared by the by-type pass and the sweep:
// "N unreadable sectors were skipped (the first at sector S)", and that the allocation map of a volume of fsType
// could not be read, so every cluster was searched.
std::string UnreadableSectorsText(uint64_t count, uint64_t first);
std::string LostAllocationMapText(uint8_t fsType);

// What a by-type pass could not do. fsType: the file system whose map was lost.
struct CarveReport {
    bool notRun = false;  // it could not start (no volume or geometry, no memory) or broke off (a folder)
    bool mapLost = false;
    uint8_t fsType = 0;
    uint64_t unreadableSectors = 0;
    uint64_t firstUnreadable = ~uint64_t(0);

    bool Complete() const { return !notRun && !mapLost && unreadableSectors == 0; }
    // "" when complete; else one line "Incomplete: ... ." that says what is missing and why.
    std::string IncompleteReason() const;
};

// Files found by type go into one folder per type group under a parent node; sizes above the partition's bytes
// become 0.
class TypeGroupFolders {
  public:
    TypeGroupFolders(ResultsStore& tree, ScanContext& ctx, int slot, uint32_t parentNode, uint64_t partitionBytes);
    // False when a group folder cannot be inserted (then Broken()).
    bool Add(const CarvedFile& found);
    bool Broken() const { return broken_; }

  private:
    ResultsStore& tree_;
    ScanContext& ctx_;
    int slot_;
    uint32_t parentNode_;
    uint64_t partitionBytes_;
    std::map<uint32_t, uint32_t> groups_;  // group key -> folder node
    bool broken_ = false;
};

// Finds files by content in the free space (every sector of a raw volume or whole disk) of slot's volume, from
// first to end (sectors relative to the slot partition's first; end is the last to examine), and adds them under
// parentNode as files named by their start sector, one folder per type group. Needs g_deviceIndex = slot + 1
// and scan mode 3 or 4. The allocation map stays in g_allocTable for the caller's SaveVolume; a map that cannot be
// read leaves every cluster to be searched. Returns 0 when the pass ran to its end or was stopped, all ones when
// it could not start or broke off; report, when given, tells a lost map, the unreadable sectors and a failure.
uint64_t CarveVolumeByType(ResultsStore& tree, ScanContext& ctx, int slot, uint64_t first, uint64_t end,
                           uint32_t parentNode, CarveReport* report = nullptr);

// Shown each block of the free space as it was read, before the search looks at it: its bytes, the runs of units
// they are, and the bytes of a unit.
using CarveBlockTap =
    std::function<void(std::span<const uint8_t> bytes, std::span<const CarveRun> runs, uint64_t unitBytes)>;
// CarveVolumeByType's pass, the files found handed to record (false breaks the pass off) in place of the group
// folders, every block read shown to tap (when set). partitionBytes, set before the first file is handed over, is
// the cap TypeGroupFolders takes. The same returns and report.
uint64_t CarveFreeSpace(ScanContext& ctx, int slot, uint64_t first, uint64_t end,
                        const std::function<bool(const CarvedFile&)>& record, const CarveBlockTap& tap,
                        CarveReport* report, uint64_t* partitionBytes);
