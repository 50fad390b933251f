#include "deepscan/fullscan/full_scan.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "deepscan/carving.h"
#include "deepscan/identify.h"
#include "engine/fat/dir_walker.h"
#include "engine/sector_input.h"
#include "engine/volume/slot_view.h"
#include "platform/bytes.h"

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t(0);
constexpr uint64_t MAX_READ_BYTES = 4ull << 20, MIN_READ_BYTES = 1ull << 20;
constexpr uint64_t MAX_BLOCK_BYTES = 64ull << 20;
constexpr uint64_t MAX_BUDGET_BYTES = 1ull << 30;

std::mutex g_hooksMutex;
LostVolumeHooks g_hooks;

uint64_t DefaultBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return MAX_BUDGET_BYTES / 4;
    return std::min<uint64_t>(uint64_t(pages) / 4 * uint64_t(pageSize), MAX_BUDGET_BYTES);
}

// True when a sweep of bytes is more than a quarter of the machine's memory (or the memory is unknown): the page
// cache would give up the rest of the machine's pages to hold it and still not keep it for the copy after the
// sweep, so its readers drop what they have looked at. On a hole-free 5 GiB image read cold this also cut the
// system CPU from 2-12 s to 0.8 s: the kernel hands the freed pages straight to the next reads instead of
// taking fresh ones and reclaiming behind.
bool SweepOutgrowsCache(uint64_t bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return true;
    return bytes > uint64_t(pages) / 4 * uint64_t(pageSize);
}

// The alignment the sweep's readers read past the page cache with (Device::ReadDirectAt), or 0 for buffered
// reads. Only where it pays: a block device, whose blocks are not in the cache (the copy out of it was a third of a
// sweep's CPU, and the cache gave up the machine's pages to hold a disk it could not keep). An image file stays
// buffered: it may be in the cache already, and on an image read cold the kernel's read-ahead behind the one
// reader thread read it 2-4 times as fast as the direct reads did. KAVRO_DIRECT_READS=1 or 0 in the environment
// forces the choice (the tests cover both ways on small images).
uint32_t SweepDirectAlignment(const DeviceRecord& device) {
    if (!device.handle) return 0;
    bool direct = false;
    if (const char* knob = std::getenv("KAVRO_DIRECT_READS"); knob && (knob[0] == '0' || knob[0] == '1')) {
        direct = knob[0] == '1';
    } else {
        const Device* root = device.handle.get();
        while (root->Base()) root = root->Base().get();
        direct = root->source() == Device::Source::BLOCK_DEVICE;
    }
    // Asked only then: the direct descriptor is opened at the first question.
    return direct ? device.handle->DirectAlignment() : 0;
}

// The alignment of the sweep's buffers where their fresh sectors begin: the most DirectAlignment answers.
constexpr size_t BUFFER_ALIGN = 65536;

// A sweep buffer of at least bytes (a multiple of BUFFER_ALIGN), aligned to BUFFER_ALIGN, or null. One of a huge
// page or more is laid on huge pages where the kernel takes the advice (transparent huge pages "madvise" or
// "always"): the readers, the sector tests and the scanner each go through every buffer on their own cores, and
// with pages of 4 KiB each of them paid a page walk every eight sectors (on a hole-free image an eighth of the
// scan's user time and a tenth of its system time, the copy out of the page cache).
void* AllocateSweepBuffer(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t(2) << 20;
    static_assert(HUGE_PAGE % BUFFER_ALIGN == 0);
    if (bytes < HUGE_PAGE) return std::aligned_alloc(BUFFER_ALIGN, bytes);
    const size_t whole = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* raw = std::aligned_alloc(HUGE_PAGE, whole);
#ifdef MADV_HUGEPAGE
    if (raw) (void)madvise(raw, whole, MADV_HUGEPAGE);  // advice only: ordinary pages where it is not taken
#endif
    return raw;
}

// The sectors a probe read, kept for the sweep's first block so that they are not read twice.
struct ProbeRead {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t sector = 0, count = 0;
};

// The largest read of 4, 2 or 1 MiB the device answers in full, tried at the sweep's first sector (at the device's
// start when the largest would run past its end); what the read that answered got is kept. Bytes, not sectors: a
// disk of 4 KiB sectors read 8192 sectors at a time held 32 MiB per buffer, three of them and the probe's.
uint64_t ProbeSectorsPerRead(const DeviceRecord& device, uint32_t bps, uint64_t firstSector, ProbeRead* kept) {
    const uint64_t most = MAX_READ_BYTES / bps;
    std::unique_ptr<uint8_t[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(size_t(most * bps));
    } catch (const std::bad_alloc&) {
        return DEFAULT_SECTORS_PER_READ;
    }
    const uint64_t at = device.size / bps >= most && device.size / bps - most >= firstSector ? firstSector : 0;
    for (uint64_t sectors = most; sectors * bps >= MIN_READ_BYTES; sectors /= 2) {
        if (!device.handle->ReadExact(buffer.get(), size_t(sectors * bps), at * bps)) continue;
        *kept = ProbeRead{std::move(buffer), at, sectors};
        return sectors;
    }
    return DEFAULT_SECTORS_PER_READ;
}

// Reads count sectors at sector into out. A failed read is tried again in halves down to single sectors; a
// sector that still fails reads as zeros and is counted.
// direct: read with ReadDirectAt.
void ReadSectors(const DeviceRecord& device, uint32_t bps, uint64_t sector, uint64_t count, uint8_t* out,
                 FullScanReport& report, bool direct = false) {
    if (count == 0) return;
    const size_t len = size_t(count * bps);
    if ((direct ? device.handle->ReadDirectAt(out, len, sector * bps)
                : device.handle->ReadAt(out, len, sector * bps)) == ssize_t(len))
        return;
    if (count == 1) {
        std::memset(out, 0, bps);
        ++report.unreadableSectors;
        report.firstUnreadable = std::min(report.firstUnreadable, sector);
        return;
    }
    const uint64_t half = count / 2;
    ReadSectors(device, bps, sector, half, out, report, direct);
    ReadSectors(device, bps, sector + half, count - half, out + half * bps, report, direct);
}

// The bytes of one read of the sector tests' readers: what was just read is looked at while it is in the cache.
constexpr uint64_t CACHED_READ_BYTES = 256 * 1024;

// ReadSectors, but the sectors that lie in holes of an image file are zeroed, not read (a hole reads as zeros,
// and the page cache is not filled with them), and the rest is read in pieces of CACHED_READ_BYTES. Each stretch
// is shown to look(first, n, hole) right after it is read or zeroed: sectors first to first + n - 1 of out, which
// lay in a hole or not. direct: read with ReadDirectAt, in pieces of up to MAX_READ_BYTES (the device is
// given a large request to split among its queues; what is looked at did not come through the processor's cache
// anyway).
template <typename Look>
void ReadSectorsPastHoles(DeviceHoles& holes, const DeviceRecord& device, uint32_t bps, uint64_t sector, uint64_t count,
                          uint8_t* out, FullScanReport& report, bool direct, Look&& look) {
    const uint64_t cached = std::max<uint64_t>(CACHED_READ_BYTES / bps, 1);
    const uint64_t most = direct ? std::max<uint64_t>(MAX_READ_BYTES / bps, 1) : cached;
    for (uint64_t done = 0; done < count;) {
        const uint64_t at = (sector + done) * bps;
        uint64_t n = (holes.HoleEnd(at) - at) / bps;
        if (n > 0) {
            n = std::min(n, count - done);
            std::memset(out + done * bps, 0, size_t(n * bps));
            look(done, n, true);
        } else {
            // Up to the next hole, its part sector read with the data.
            n = std::clamp<uint64_t>((holes.DataEnd(at) - at + bps - 1) / bps, 1, std::min(count - done, most));
            ReadSectors(device, bps, sector + done, n, out + done * bps, report, direct);
            // Looked at in pieces of CACHED_READ_BYTES all the same: the look's passes over a piece find it in
            // the processor's cache (over a whole 4 MiB read they fetched it from memory twice).
            for (uint64_t i = 0; i < n; i += cached) look(done + i, std::min(cached, n - i), false);
        }
        done += n;
    }
}

// The CPU time of the calling thread, in seconds (0 where the clock cannot be read).
double ThreadCpuSeconds() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// What the readers tell of each sector they read, a byte each: where the by-type scanner may find a file
// (noStart, see BlockReader), and whether the sector tests (mayTest: SectorTestsMayApply) and the folder-head test
// (mayOpen: MayStartFolderOfEitherForm, or FolderMayOpenWith on the first byte where the head is longer than a
// sector) may take it, 0 where they cannot. The sweep then passes over the
// sectors the readers refused without touching their bytes again: the readers looked at them while they were in
// the cache, on their own threads.
struct SectorMarks {
    uint8_t* noStart = nullptr;
    uint8_t* mayTest = nullptr;
    uint8_t* mayOpen = nullptr;
    SectorMarks At(uint64_t i) const { return {noStart + i, mayTest + i, mayOpen + i}; }
};

// One stretch of device sectors swept without a jump: [begin, end).
struct Segment {
    uint64_t begin, end;
};

// Reads the sweep's blocks a block ahead of the sector tests, each block in as many parts as there are reader
// threads. Each thread then marks each sector of its part by whether anything may start there
// (CandidateMayStartFile on the headerLength bytes from there, when all lie inside the part), so the by-type scanner
// need not ask. Without the threads (none could be started) each read is done on the caller's, and nothing is
// marked.
//
// It starts with one thread and adds one (up to MAX_READERS) only while the sector tests keep waiting for the
// reads, the readers spend their time on a core (copying out of the page cache, not waiting for the device) and
// the last thread added made the reading faster: an image in the page cache is copied out faster by two cores
// than by one, a card reads no faster for being asked twice at once. The hand-offs are atomic waits, so
// a thread that finds its work ready (or done) makes no system call; four threads behind one mutex woke each other
// about 27 times a block.
class BlockReader {
  public:
    static constexpr uint32_t MAX_READERS = 4;

    // readers: a fixed count of threads, or 0 for as many as the device needs.
    // dropBehind: each part read is dropped from the page cache once it is marked (Device::DoneWith).
    // directAlign: the parts are read past the page cache (ReadDirectAt) and start on multiples of it; 0: buffered.
    BlockReader(const DeviceRecord& device, uint32_t bps, uint32_t headerLength, uint32_t readers, bool dropBehind,
                uint32_t directAlign)
        : device_(device),
          bps_(bps),
          headerLength_(headerLength),
          dropBehind_(dropBehind),
          direct_(directAlign != 0),
          shareSectors_(directAlign > bps ? directAlign / bps : 1) {
        if (headerLength_ >= MIN_SCAN_BYTES) {
            std::vector<uint8_t> window(headerLength_);
            for (size_t value = 0; value < uniformAnswer_.size(); ++value) {
                std::memset(window.data(), int(value), window.size());
                const ScanBytes header(window.data(), window.size());
                uniformAnswer_[value] =
                    CandidateMayStartFile(header, header) ? TypeCarver::CANDIDATE_MAY : TypeCarver::CANDIDATE_NONE;
            }
        }
        for (uint32_t value = 0; value < 256; ++value) {
            firstByte_[value] = uint8_t((SectorTestsMayStartWith(uint8_t(value)) ? MAY_TEST : 0) |
                                        (FolderMayOpenWith(uint8_t(value)) ? MAY_OPEN : 0));
        }
        if (!AddReader()) return;
        // A count given is kept (tests put the parts' ends where they want them).
        while (readers > threads_.size() && threads_.size() < MAX_READERS && AddReader()) {
        }
        settled_ = readers != 0;
    }
    // Room for the marks of blocks of up to count sectors; throws std::bad_alloc.
    void Allocate(uint64_t count) {
        for (Job& job : jobs_) job.repeated.resize(size_t(count));
    }
    ~BlockReader() {
        quit_.store(true, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // Starts reading count sectors at sector into out, with a byte for each into each of marks; Wait() answers for
    // it before the next Request. have, when given, holds those sectors already read: they are copied, not read.
    void Request(uint64_t sector, uint64_t count, uint8_t* out, SectorMarks marks, const uint8_t* have = nullptr) {
        const uint32_t parts = uint32_t(threads_.size());
        if (parts == 0) {
            result_ = FullScanReport{};
            if (have)
                std::memcpy(out, have, size_t(count * bps_));
            else
                ReadSectorsPastHoles(holes_, device_, bps_, sector, count, out, result_, direct_,
                                     [](uint64_t, uint64_t, bool) {});
            if (dropBehind_ && !have) device_.handle->DoneWith(sector * bps_, count * bps_);
            // Nothing is marked: every sector is asked.
            std::memset(marks.noStart, 0, size_t(count));
            std::memset(marks.mayTest, 1, size_t(count));
            std::memset(marks.mayOpen, 1, size_t(count));
            return;
        }
        // Whole sectors per part; the last takes the rest. Read past the cache, every part starts aligned.
        uint64_t share = count / parts;
        if (share >= shareSectors_) share -= share % shareSectors_;
        for (uint32_t i = 0; i < parts; ++i) {
            Job& job = jobs_[i];
            job.sector = sector + i * share;
            job.count = i + 1 == parts ? count - i * share : share;
            job.out = out + i * share * bps_;
            job.marks = marks.At(i * share);
            job.have = have ? have + i * share * bps_ : nullptr;
            job.report = FullScanReport{};
        }
        requested_ = std::chrono::steady_clock::now();
        requestedBytes_ = have ? 0 : count * bps_;
        left_.store(parts, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
    }
    FullScanReport Wait() {
        if (threads_.empty()) return result_;
        uint32_t left = left_.load(std::memory_order_acquire);
        const bool waited = left != 0;
        while (left != 0) {
            left_.wait(left, std::memory_order_acquire);
            left = left_.load(std::memory_order_acquire);
        }
        FullScanReport result;
        for (size_t i = 0; i < threads_.size(); ++i) {
            result.unreadableSectors += jobs_[i].report.unreadableSectors;
            result.firstUnreadable = std::min(result.firstUnreadable, jobs_[i].report.firstUnreadable);
        }
        if (requestedBytes_ > 0) Adapt(waited);
        return result;
    }

  private:
    struct Job {
        uint64_t sector = 0, count = 0;
        uint8_t* out = nullptr;
        SectorMarks marks;
        const uint8_t* have = nullptr;
        FullScanReport report;
        std::vector<int16_t> repeated;  // each sector's RepeatedByte
        double busy = 0, spent = 0;     // of the last read: seconds on the thread's CPU, and in all
    };
    // The blocks a reader count is judged over, how much faster the reading must have become for the last
    // thread added to stay, and the share of their time the readers must have been busy on a core for another
    // to be tried.
    static constexpr uint32_t JUDGED_BLOCKS = 8;
    static constexpr double FASTER_BY = 1.25;
    static constexpr double BUSY_SHARE = 0.75;

    // Called between blocks, with no read in flight. waited: the sector tests had to wait for this block.
    void Adapt(bool waited) {
        if (settled_) return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - requested_).count();
        if (!waited) {
            // The reading keeps up: as many threads as the device needs.
            window_ = {};
            return;
        }
        window_.blocks++;
        window_.bytes += double(requestedBytes_);
        window_.seconds += seconds;
        for (size_t i = 0; i < threads_.size(); ++i) {
            window_.busy += jobs_[i].busy;
            window_.spent += jobs_[i].spent;
        }
        if (window_.blocks < JUDGED_BLOCKS) return;
        const double rate = window_.seconds > 0 ? window_.bytes / window_.seconds : 0;
        const bool busy = window_.busy >= window_.spent * BUSY_SHARE;
        window_ = {};
        if (lastRate_ > 0 && (rate < lastRate_ * FASTER_BY || !busy)) {
            // The thread added last did not make the reading faster, or the readers now wait more than they
            // work: it goes, and the count stays.
            DropReader();
            settled_ = true;
            return;
        }
        if (!busy) {
            // The reader waits for the device most of the time (the pages are not in the cache): another thread
            // would wait beside it, and on the one descriptor they share it breaks up the kernel's read-ahead
            // (two readers of a cold image file cost twice the system time of one).
            settled_ = true;
            return;
        }
        lastRate_ = rate;
        if (threads_.size() >= MAX_READERS || !AddReader()) settled_ = true;
    }
    bool AddReader() {
        const uint32_t part = uint32_t(threads_.size());
        const uint32_t seen = generation_.load(std::memory_order_relaxed);
        try {
            threads_.emplace_back([this, part, seen] { Loop(part, seen); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    // The last thread ends (it waits for a generation; dropped_ tells it that it is out).
    void DropReader() {
        if (threads_.size() <= 1) return;
        dropped_.store(uint32_t(threads_.size() - 1), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        threads_.back().join();
        threads_.pop_back();
        // The others woke for nothing and wait again for the next generation.
    }
    // The byte value a sector is made of alone, or -1. The value of the sector before it (likely the same in a
    // run) is tried first, then the one of its first word.
    int RepeatedByte(const uint8_t* sector, int before) const {
        if (bps_ < 16 || bps_ % 8 != 0) return -1;
        if (before >= 0 && BytesAre(sector, bps_, uint64_t(uint8_t(before)) * 0x0101010101010101u)) return before;
        uint64_t first = 0;
        std::memcpy(&first, sector, sizeof first);
        const uint64_t pattern = uint64_t(uint8_t(first)) * 0x0101010101010101u;
        if (first != pattern || int(uint8_t(first)) == before) return -1;
        return BytesAre(sector + 8, bps_ - 8, pattern) ? int(uint8_t(first)) : -1;
    }
    // The repeated byte of each of the n sectors from first of the job, a stretch just read (hole: zeroed).
    // And whether the sector tests and the folder-head test may take each (one look at the first byte for both).
    void LookAt(Job& job, uint64_t first, uint64_t n, bool hole) const {
        int before = first > 0 ? job.repeated[first - 1] : -1;
        for (uint64_t i = first; i < first + n; ++i) {
            const uint8_t* sector = job.out + i * bps_;
            before = hole ? 0 : RepeatedByte(sector, before);
            job.repeated[i] = int16_t(before);
            const uint8_t may = firstByte_[sector[0]];
            job.marks.mayTest[i] = (may & MAY_TEST) != 0 || SectorTestsMayApply(sector, bps_);
            // A head of one sector is tested whole here; a longer one (sectors under 512 bytes) by its first byte.
            job.marks.mayOpen[i] = (may & MAY_OPEN) != 0 &&
                                   (folderHeadBytes_ > bps_ || MayStartFolderOfEitherForm({sector, size_t(bps_)}));
        }
    }
    // Marks the sectors [from, to) of the job, whose sectors are read (or zeroed) up to readTo; each sector's
    // header window must lie in what is read, or pass the job's end (such a sector is not asked). Goes backwards so
    // that it knows how many sectors from each are one same byte value: a header window lying wholly in such
    // sectors is that byte repeated, and its answer is the one found once for that value (most values refuse; the
    // empty and wiped stretches of a disk thus cost a compare, not the signature pre-check). The runs are counted
    // from a window past to, which is all a sector's answer depends on.
    void Mark(const Job& job, uint64_t from, uint64_t to, uint64_t readTo) const {
        const uint64_t bytes = job.count * bps_;
        const uint64_t windowSectors = (uint64_t(headerLength_) + bps_ - 1) / bps_;
        uint64_t run = 0;
        int runByte = -1;
        for (uint64_t i = std::min(readTo, to + windowSectors); i-- > from;) {
            const uint64_t at = i * bps_;
            const int repeated = job.repeated[i];
            run = repeated < 0 ? 0 : repeated == runByte ? run + 1 : 1;
            runByte = repeated;
            if (i >= to) continue;
            if (headerLength_ < MIN_SCAN_BYTES || bytes - at < headerLength_) {
                job.marks.noStart[i] = 0;
                continue;
            }
            if (run >= windowSectors) {
                job.marks.noStart[i] = uniformAnswer_[size_t(runByte)];
                continue;
            }
            const ScanBytes header(job.out + at, headerLength_);
            job.marks.noStart[i] =
                CandidateMayStartFile(header, header) ? TypeCarver::CANDIDATE_MAY : TypeCarver::CANDIDATE_NONE;
        }
    }
    // Marks what a stretch just read completes: the sectors whose header window now lies in what is read, while
    // those bytes are still in the processor's cache (marked after the whole part, they were fetched again from
    // memory: four times the time on random bytes). *marked: the sectors marked so far.
    void MarkRead(const Job& job, uint64_t readTo, uint64_t* marked) const {
        const uint64_t windowSectors = (uint64_t(headerLength_) + bps_ - 1) / bps_;
        const uint64_t to = readTo == job.count ? readTo : readTo >= windowSectors ? readTo - windowSectors + 1 : 0;
        if (to <= *marked) return;
        Mark(job, *marked, to, readTo);
        *marked = to;
    }
    void Loop(uint32_t part, uint32_t seen) {
        DeviceHoles holes(device_);
        for (;;) {
            generation_.wait(seen, std::memory_order_acquire);
            seen = generation_.load(std::memory_order_acquire);
            if (quit_.load(std::memory_order_relaxed)) return;
            if (dropped_.load(std::memory_order_relaxed) == part) return;
            if (left_.load(std::memory_order_relaxed) == 0) continue;  // a drop's wake-up, no block
            Job& job = jobs_[part];
            const auto started = std::chrono::steady_clock::now();
            const double cpuStarted = ThreadCpuSeconds();
            uint64_t marked = 0;
            if (job.have) {
                std::memcpy(job.out, job.have, size_t(job.count * bps_));
                LookAt(job, 0, job.count, false);
            } else {
                ReadSectorsPastHoles(holes, device_, bps_, job.sector, job.count, job.out, job.report, direct_,
                                     [this, &job, &marked](uint64_t first, uint64_t n, bool hole) {
                                         LookAt(job, first, n, hole);
                                         MarkRead(job, first + n, &marked);
                                     });
            }
            MarkRead(job, job.count, &marked);
            job.busy = ThreadCpuSeconds() - cpuStarted;
            job.spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (dropBehind_ && !job.have) device_.handle->DoneWith(job.sector * bps_, job.count * bps_);
            if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_one();
        }
    }

    const DeviceRecord& device_;
    uint32_t bps_;
    uint32_t headerLength_;
    bool dropBehind_;
    bool direct_;
    uint64_t shareSectors_;  // a part's sectors are a multiple of these (direct reads)
    // The answer of CandidateMayStartFile for a header window of each byte value repeated.
    std::array<uint8_t, 256> uniformAnswer_{};
    // Of each first byte: whether the sector tests (SectorTestsMayStartWith) and the folder-head test
    // (FolderMayOpenWith) may take a sector that opens with it.
    static constexpr uint8_t MAY_TEST = 1, MAY_OPEN = 2;
    std::array<uint8_t, 256> firstByte_{};
    uint64_t folderHeadBytes_ = FolderHeadBytes(bps_);
    Job jobs_[MAX_READERS];
    std::atomic<uint32_t> generation_{0};  // one more for each block requested (and for a quit or a drop)
    std::atomic<uint32_t> left_{0};        // parts of the block requested not yet read
    std::atomic<uint32_t> dropped_{~0u};   // the part whose thread is to end
    std::atomic<bool> quit_{false};
    FullScanReport result_;       // of a read on the caller's thread
    DeviceHoles holes_{device_};  // the caller's thread's
    std::chrono::steady_clock::time_point requested_;
    uint64_t requestedBytes_ = 0;  // of the block in flight; 0 when it was copied from the probe
    struct Window {
        uint32_t blocks = 0;
        double bytes = 0, seconds = 0, busy = 0, spent = 0;
    } window_;
    double lastRate_ = 0;
    bool settled_ = false;
    std::vector<std::thread> threads_;
};

// Runs the by-type scanner on a thread of its own, one block behind the sector tests: Hand gives it the pieces of
// a block (which must stay put until the next Hand or Idle returns) after waiting for the block before. Without
// the thread (it could not be started) each block is scanned on the caller's. The hand-off is an atomic wait: no
// system call when the scanner is done before the next block is ready for it.
//
// The pieces lie in order in one buffer, from its start on, which is the scanner's while it scans them: the
// pieces after the first are moved down onto the gaps between them, so that they join the first as one stretch
// of the stream, and the scanner takes that where it lies (its carry goes into the bytes before the first
// piece). A block that is free from end to end is thus scanned without a copy, and one with claimed sectors in
// it moves only what follows its first gap.
class ScanWorker {
  public:
    explicit ScanWorker(TypeCarver& carver) : carver_(carver) {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
        }
    }
    ~ScanWorker() {
        Idle();
        state_.store(QUIT, std::memory_order_release);
        state_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // False when the scanner's pass has ended (the block before was its last; Failed() on the carver tells why).
    bool Hand(uint8_t* buffer, const std::vector<std::span<const uint8_t>>& pieces, const std::vector<CarveRun>& runs,
              const std::vector<uint8_t>& noStart) {
        if (!Idle()) return false;
        buffer_ = buffer;
        pieces_ = &pieces;
        runs_ = &runs;
        noStart_ = &noStart;
        if (!thread_.joinable()) return going_ = Scan();
        state_.store(BUSY, std::memory_order_release);
        state_.notify_all();
        return true;
    }
    // Waits until the block handed last is scanned; false when the pass has ended.
    bool Idle() {
        for (uint32_t state = state_.load(std::memory_order_acquire); state == BUSY;
             state = state_.load(std::memory_order_acquire))
            state_.wait(BUSY, std::memory_order_acquire);
        return going_;
    }

  private:
    static constexpr uint32_t IDLE = 0, BUSY = 1, QUIT = 2;
    void Loop() {
        for (;;) {
            state_.wait(IDLE, std::memory_order_acquire);
            if (state_.load(std::memory_order_acquire) == QUIT) return;
            going_ = Scan();
            state_.store(IDLE, std::memory_order_release);
            state_.notify_all();
        }
    }

    bool Scan() {
        const std::vector<std::span<const uint8_t>>& pieces = *pieces_;
        if (pieces.empty()) return true;
        uint8_t* first = buffer_ + (pieces.front().data() - buffer_);
        uint64_t joined = 0;
        for (const std::span<const uint8_t>& piece : pieces) {
            const uint8_t* from = piece.data();
            if (from != first + joined) std::memmove(first + joined, from, piece.size());
            joined += piece.size();
        }
        return carver_.FeedInPlace(buffer_, uint64_t(first - buffer_), joined, *runs_, *noStart_);
    }

    TypeCarver& carver_;
    std::atomic<uint32_t> state_{IDLE};
    uint8_t* buffer_ = nullptr;
    const std::vector<std::span<const uint8_t>>* pieces_ = nullptr;
    const std::vector<CarveRun>* runs_ = nullptr;
    const std::vector<uint8_t>* noStart_ = nullptr;
    bool going_ = true;  // written by the scanner while BUSY, read by the sweep once IDLE
    std::thread thread_;
};

class Sweep {
  public:
    // How many sectors before the sector tests take a marked sector its bytes are asked for (see Examine).
    static constexpr uint32_t SWEEP_AHEAD = 16;

    Sweep(ScanContext& ctx, const DeviceRecord& device, FreeUnitStream& stream, uint64_t spr, uint64_t endAbs,
          FoundRecords& found, TypeCarver& carver, std::atomic<bool>& scanGo, FullScanReport& report,
          MftRunListLoader loader, ProbeRead& probe, uint32_t readers, bool dropBehind, uint32_t directAlign)
        : ctx_(ctx),
          device_(device),
          stream_(stream),
          bps_(stream.bytesPerSector),
          spr_(spr),
          endAbs_(endAbs),
          state_{ctx, device, stream.bytesPerSector, endAbs, found, std::move(loader)},
          found_(found),
          carver_(carver),
          scanGo_(scanGo),
          report_(report),
          worker_(carver),
          reader_(device, stream.bytesPerSector, carver.HeaderLength(), readers, dropBehind, directAlign),
          probe_(probe) {}

    bool Allocate() {
        // Kept sectors: a directory run or a FILE record (at most 255 sectors), or a free unit that straddles
        // the block's end (less than a unit, and a unit is at most half a block: see FullScanDrive). Each buffer
        // has room for them before the block's fresh sectors, which are read straight into it, and before that
        // room for the scanner's carry (a header length at most), which it puts before the block's first free
        // piece. Three: one read into, one examined, one scanned.
        maxKeep_ = std::max<uint64_t>(MAX_FAT_DIR_RUN_SECTORS, std::min<uint64_t>(stream_.sectorsPerUnit, spr_ / 2));
        front_ = (carver_.HeaderLength() + bps_ - 1) / bps_ * bps_;
        // Each buffer's fresh sectors begin on a multiple of BUFFER_ALIGN, as reads past the page cache need.
        const size_t head = size_t(front_ + maxKeep_ * bps_);
        const size_t pad = (BUFFER_ALIGN - head % BUFFER_ALIGN) % BUFFER_ALIGN;
        const size_t bytes = (pad + head + size_t(spr_ * bps_) + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN;
        try {
            // Not cleared: every byte is read into or carried before it is looked at.
            for (int i = 0; i < BUFFERS; ++i) {
                void* raw = AllocateSweepBuffer(bytes);
                if (!raw) throw std::bad_alloc();
                rawBuffers_[i].reset(static_cast<uint8_t*>(raw));
                buffers_[i] = rawBuffers_[i].get() + pad;
            }
            for (auto& m : marks_) {
                m.noStart.resize(size_t(spr_));
                m.mayTest.resize(size_t(spr_));
                m.mayOpen.resize(size_t(spr_));
            }
            reader_.Allocate(spr_);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Sweeps one segment; false when the sweep must end (a stop, the budget, the scanner). The scanner has
    // scanned all the segment's blocks when it returns; after a stop it leaves the block it held at its next
    // position, after the budget it scans that block to its end (everything before the point the sweep ended).
    bool Run(const Segment& seg) {
        const uint64_t head = front_ + maxKeep_ * bps_;  // where a buffer's fresh sectors begin
        uint64_t kept = 0;  // sectors carried from the previous block, before the fresh ones
        uint64_t pos = seg.begin;
        int which = 0;
        bool pending = false;
        uint64_t pendingCount = 0;
        // A read in flight and the scanner are waited for on every way out: they use the buffers.
        struct Drain {
            Sweep& sweep;
            bool& pending;
            ~Drain() {
                if (pending) sweep.reader_.Wait();
                if (sweep.ctx_.g_scanState != WORKER_RUNNING && !sweep.found_.BudgetReached()) sweep.scanGo_ = false;
                sweep.worker_.Idle();
            }
        } drain{*this, pending};
        if (pos < seg.end) {
            pendingCount = std::min(spr_, seg.end - pos);
            reader_.Request(pos, pendingCount, buffers_[which] + head, marks_[which].Of(), Probed(pos, pendingCount));
            pending = true;
        }
        while (pos < seg.end) {
            const FullScanReport got = reader_.Wait();
            pending = false;
            // The probe's sectors serve one block: the sweep never comes back to them.
            if (probeUsed_) probe_ = ProbeRead{};
            const uint64_t fresh = pendingCount;
            const int current = which;
            report_.unreadableSectors += got.unreadableSectors;
            report_.firstUnreadable = std::min(report_.firstUnreadable, got.firstUnreadable);
            if (!ctx_.KeepScanning()) return false;
            // The kept sectors went just before the fresh ones (see Examine).
            uint8_t* begin = buffers_[current] + head - kept * bps_;
            found_.sweptHeads.Look(pos, uint32_t(bps_), {buffers_[current] + head, size_t(fresh * bps_)},
                                   {marks_[current].mayOpen.data(), size_t(fresh)});
            // The next block is read while this one is examined and the one before is scanned; the next's buffer
            // held the block before that, which the scanner is done with.
            const uint64_t nextPos = pos + fresh;
            which = (which + 1) % BUFFERS;
            if (nextPos < seg.end) {
                pendingCount = std::min(spr_, seg.end - nextPos);
                reader_.Request(nextPos, pendingCount, buffers_[which] + head, marks_[which].Of(),
                                Probed(nextPos, pendingCount));
                pending = true;
            }
            SweepBlock block;
            block.first = pos - kept;
            block.count = uint32_t(kept + fresh);
            block.data = std::span<const uint8_t>(begin, size_t(block.count * bps_));
            block.canCarry = nextPos < seg.end;
            blockKept_ = kept;
            blockBuffer_ = buffers_[current];
            keepInto_ = buffers_[which] + head;
            blockMarks_ = marks_[current].Of();
            uint64_t keepNext = 0;
            const bool going = Examine(block, &keepNext);
            report_.sectorsSwept += fresh;
            if (ctx_.g_unitCount > 0) ctx_.g_unitsLeft = endAbs_ >= nextPos ? endAbs_ - nextPos + 1 : 0;
            if (!going) return false;
            kept = keepNext;
            pos = nextPos;
        }
        return true;
    }

  private:
    // The probe's bytes of count sectors at sector when it holds them all, else null.
    const uint8_t* Probed(uint64_t sector, uint64_t count) {
        if (!probe_.bytes || sector < probe_.sector || count > probe_.count ||
            sector - probe_.sector > probe_.count - count)
            return nullptr;
        probeUsed_ = true;
        return probe_.bytes.get() + (sector - probe_.sector) * bps_;
    }

    // The sector tests over a block, the unclaimed free units into the scanner (as pieces of the block, not
    // copied here). *keep: the sectors from the block's end that go on into the next block.
    bool Examine(const SweepBlock& block, uint64_t* keep) {
        std::vector<std::span<const uint8_t>>& typePieces = typePieces_[typeSet_];
        std::vector<CarveRun>& typeRuns = typeRuns_[typeSet_];
        typePieces.clear();
        typeRuns.clear();
        const uint64_t spu = stream_.sectorsPerUnit;
        const uint64_t unitBytes = spu * bps_;
        // A unit of a power of two sectors (every file system's) starts where the low bits are zero: no division
        // for each sector.
        const bool powerOfTwo = std::has_single_bit(spu);
        uint32_t s = 0;
        bool going = true;
        while (s < block.count) {
            if (ctx_.g_scanState != WORKER_RUNNING) {
                going = false;
                break;
            }
            // The two lines of a marked sector the tests look at first (its first byte and its boot signature) are
            // asked for SWEEP_AHEAD sectors before the tests take it: the block was read on other threads and is
            // mostly out of this core's cache, and each such sector waited for memory (on random bytes about one
            // in twenty is marked, and the wait was most of the sector tests' time).
            if (s + SWEEP_AHEAD < block.count && s + SWEEP_AHEAD >= blockKept_ &&
                blockMarks_.mayTest[s + SWEEP_AHEAD - blockKept_] != 0) {
                const uint8_t* ahead = block.data.data() + uint64_t(s + SWEEP_AHEAD) * bps_;
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + std::min<uint64_t>(BOOT_SIGNATURE, bps_ - 1));
            }
            // A fresh sector the reader found none of the tests may take is passed over unlooked at.
            const SectorAnswer answer = s >= blockKept_ && blockMarks_.mayTest[s - blockKept_] == 0
                                            ? SectorAnswer{}
                                            : RunSectorTests(state_, block, s);
            if (answer.verdict == SectorVerdict::STOP) {
                going = false;
                break;
            }
            if (answer.verdict == SectorVerdict::CARRY) {
                *keep = block.count - s;
                break;
            }
            if (answer.verdict == SectorVerdict::CONSUMED) {
                s += uint32_t(std::clamp<uint64_t>(answer.consumed, 1, block.count - s));
                continue;
            }
            // By type: a free unit that starts here, not taken before.
            const uint64_t sector = block.first + s;
            if (sector >= stream_.dataStart && (powerOfTwo ? ((sector - stream_.dataStart) & (spu - 1)) == 0
                                                           : (sector - stream_.dataStart) % spu == 0)) {
                const uint64_t unit =
                    (spu == 1 ? sector - stream_.dataStart : (sector - stream_.dataStart) / spu) + stream_.firstNumber;
                if (unit >= nextUnit_ && stream_.Free(unit) && sector + spu <= endAbs_ + 1) {
                    if (s + spu <= block.count) {
                        const uint8_t* at = block.data.data() + uint64_t(s) * bps_;
                        // Units that follow one another in the block and on the device are one piece and one
                        // run (the scanner would join the runs itself).
                        if (!typePieces.empty() && typePieces.back().data() + typePieces.back().size() == at)
                            typePieces.back() = {typePieces.back().data(), typePieces.back().size() + unitBytes};
                        else
                            typePieces.push_back({at, size_t(unitBytes)});
                        CarveRun* last = typeRuns.empty() ? nullptr : &typeRuns.back();
                        if (last && last->offset == 0 && last->unit + last->bytes / unitBytes == unit &&
                            last->bytes % unitBytes == 0)
                            last->bytes += unitBytes;
                        else
                            typeRuns.push_back({unit, 0, unitBytes});
                        nextUnit_ = unit + 1;
                    } else if (block.canCarry && s > 0 && block.count - s <= maxKeep_) {
                        // The unit goes on in the next block: it is taken there, whole.
                        *keep = block.count - s;
                        break;
                    }
                }
            }
            ++s;
        }
        // The sectors kept go before the next block's fresh ones now, before the scanner may move this block's
        // free pieces together (a kept sector may lie in the last of them), and while the reader fills only the
        // fresh part of that buffer.
        if (going && *keep > 0)
            std::memcpy(keepInto_ - *keep * bps_, block.data.data() + (block.count - *keep) * bps_,
                        size_t(*keep * bps_));
        if (!typePieces.empty() && going) {
            // The marks of the fresh sectors hold where the header length from there lies inside one piece (the
            // same bytes in the stream as in the block).
            std::vector<uint8_t>& noStart = typeNoStart_[typeSet_];
            noStart.clear();
            const uint64_t header = carver_.HeaderLength();
            for (const std::span<const uint8_t>& piece : typePieces) {
                const uint64_t first = uint64_t(piece.data() - block.data.data()) / bps_;
                const uint64_t count = piece.size() / bps_;
                // Sectors [from, to) of the piece are fresh with their header length inside it; the others are
                // not marked (0).
                const uint64_t from = std::min(count, first >= blockKept_ ? 0 : blockKept_ - first);
                const uint64_t inside = piece.size() >= header ? (piece.size() - header) / bps_ + 1 : 0;
                const uint64_t to = std::max(from, std::min(count, inside));
                noStart.insert(noStart.end(), size_t(from), 0);
                if (to > from) {
                    const uint8_t* marks = blockMarks_.noStart + (first + from - blockKept_);
                    noStart.insert(noStart.end(), marks, marks + (to - from));
                }
                noStart.insert(noStart.end(), size_t(count - to), 0);
            }
            if (!worker_.Hand(blockBuffer_, typePieces, typeRuns, noStart)) {
                if (carver_.Failed()) report_.scannerFailed = true;
                going = false;
            }
            typeSet_ ^= 1;
        } else if (going && !worker_.Idle()) {
            // Nothing for the scanner here; still, the block before must be scanned before its buffer is read
            // into again.
            if (carver_.Failed()) report_.scannerFailed = true;
            going = false;
        }
        return going;
    }

    ScanContext& ctx_;
    const DeviceRecord& device_;
    FreeUnitStream& stream_;
    uint64_t bps_, spr_, endAbs_;
    SweepTestState state_;
    uint64_t maxKeep_ = 0;
    static constexpr int BUFFERS = 3;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> rawBuffers_[BUFFERS];
    uint8_t* buffers_[BUFFERS] = {};  // each in its raw buffer, so that its fresh sectors are aligned
    // The free units of the block examined and of the one being scanned.
    std::vector<std::span<const uint8_t>> typePieces_[2];
    std::vector<CarveRun> typeRuns_[2];
    std::vector<uint8_t> typeNoStart_[2];
    // The reader's marks of each buffer's fresh sectors.
    struct MarkStore {
        std::vector<uint8_t> noStart, mayTest, mayOpen;
        SectorMarks Of() { return {noStart.data(), mayTest.data(), mayOpen.data()}; }
    } marks_[BUFFERS];
    uint64_t front_ = 0;              // bytes at each buffer's start kept for the scanner's carry
    uint8_t* blockBuffer_ = nullptr;  // of the block examined: the buffer it lies in
    uint8_t* keepInto_ = nullptr;     // where the next block's fresh sectors go: its kept ones go before
    uint64_t blockKept_ = 0;          // of the block examined: the kept sectors before its fresh ones
    SectorMarks blockMarks_;          // and its marks
    int typeSet_ = 0;
    uint64_t nextUnit_ = 0;
    FoundRecords& found_;
    TypeCarver& carver_;
    std::atomic<bool>& scanGo_;
    FullScanReport& report_;
    // Last: their threads end before the buffers they use are freed.
    ScanWorker worker_;
    BlockReader reader_;
    ProbeRead& probe_;  // freed once its sectors are in a buffer
    bool probeUsed_ = false;
};

}  // namespace

void SetLostVolumeHooks(LostVolumeHooks hooks) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_hooks = std::move(hooks);
}

LostVolumeHooks GetLostVolumeHooks() {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return g_hooks;
}

std::string FullScanReport::IncompleteReason() const {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (notStarted) add("the volume could not be swept");
    if (mapLostFs != 0) add(LostAllocationMapText(mapLostFs));
    if (stopped) add("the scan was stopped before the end of the range");
    if (budgetReached) add("the memory set aside for found records ran out, so the sweep ended early");
    if (scannerFailed) add("the search by file type broke off");
    if (unreadableSectors > 0) add(UnreadableSectorsText(unreadableSectors, firstUnreadable));
    return text.empty() ? text : "Incomplete: " + text + ".";
}

uint64_t FullScanDrive(ResultsStore& tree, ScanContext& ctx, int slot, uint64_t first, uint64_t last, uint32_t nodeItem,
                       const FullScanOptions& options, FullScanReport* reportOut) {
    FullScanReport localReport;
    FullScanReport& report = reportOut ? *reportOut : localReport;
    report = FullScanReport{};
    report.notStarted = true;  // until the sweep runs
    if (slot < 0 || slot >= int(SLOT_COUNT)) return ALL_ONES;
    const SlotView v = ViewSlot(ctx, slot);
    if (!v.device || !v.device->Valid() || !v.partition) return ALL_ONES;
    const DeviceRecord device = *v.device;
    const PartitionEntry part = *v.partition;
    const uint32_t deviceBps = device.BytesPerSector() ? device.BytesPerSector() : 512;
    ctx.g_unitCount = device.size / deviceBps;
    ctx.g_unitsLeft = device.size / deviceBps;

    FreeUnitStream stream;
    std::shared_ptr<AllocTable> table;
    ctx.g_allocTable.reset();
    bool mapLost = false;
    if (!SetUpFreeUnitStream(ctx, slot, &stream, &table, &mapLost)) return ALL_ONES;
    const uint32_t bps = stream.bytesPerSector;
    if (bps == 0 || bps != deviceBps) return ALL_ONES;

    // The range, in device sectors, cut at the volume's and the device's end; every sum saturates.
    const uint64_t f = part.firstSector;
    uint64_t volumeEnd = 0;  // exclusive
    if (!CheckedAdd(f, part.sectorCount, &volumeEnd)) volumeEnd = ALL_ONES;
    volumeEnd = std::min(volumeEnd, device.size / bps);
    if (volumeEnd <= f) return ALL_ONES;
    uint64_t start = 0, endAbs = 0;
    if (!CheckedAdd(f, first, &start)) start = ALL_ONES;
    start = std::min(std::max(start, f), volumeEnd - 1);
    if (!CheckedAdd(f, last, &endAbs)) endAbs = ALL_ONES;
    endAbs = std::min(std::max(endAbs, start), volumeEnd - 1);
    ctx.g_unitCount = endAbs - start + 1;
    ctx.g_unitsLeft = endAbs - start + 1;

    // The block: the largest read that works, and at least twice the unit, so that a unit that straddles a
    // block's end can be carried whole into the next.
    ProbeRead probe;
    uint64_t spr = options.sectorsPerRead ? options.sectorsPerRead : ProbeSectorsPerRead(device, bps, f, &probe);
    ctx.g_devices[slot].sectorsPerRead = spr;
    const uint64_t spu = stream.sectorsPerUnit;
    if (spu <= MAX_BLOCK_BYTES / bps / 2) spr = std::max(spr, 2 * spu);
    spr = std::max<uint64_t>(spr, 2 * MAX_FAT_DIR_RUN_SECTORS);

    // The free units of the range are the scanner's stream.
    stream.beginSector = std::max(start, stream.dataStart);
    stream.endSector = endAbs + 1;
    if (stream.beginSector < stream.endSector) {
        stream.beginUnit = (stream.beginSector - stream.dataStart) / spu + stream.firstNumber;
        stream.endUnit = std::min(stream.endUnit, (endAbs - stream.dataStart) / spu + stream.firstNumber + 1);
    } else {
        stream.beginUnit = stream.endUnit = 0;
    }
    ctx.g_allocTable = table;

    uint64_t partitionBytes = 0;
    if (!CheckedMul(part.sectorCount, uint64_t(bps), &partitionBytes)) partitionBytes = ALL_ONES;
    CarveOptions carveOptions;
    carveOptions.headerLength = uint32_t(std::clamp<uint64_t>(stream.UnitBytes(), MIN_SCAN_BYTES, 64 * 1024));
    carveOptions.partitionBytes = partitionBytes;
    TypeGroupFolders folders(tree, ctx, slot, nodeItem, partitionBytes);
    StreamSideReader side(stream, device);
    // The scanner runs on a thread of the sweep's, which says when it is to give up (see Sweep::Run).
    std::atomic<bool> scanGo{true};
    TypeCarver carver(
        stream, side, carveOptions, [&folders](const CarvedFile& found) { return folders.Add(found); },
        [&scanGo] { return scanGo.load(std::memory_order_relaxed); });

    const LostVolumeHooks hooks = GetLostVolumeHooks();
    FoundRecords found(options.budgetBytes ? options.budgetBytes : DefaultBudget());
    found.device = device;
    if (options.sweptHeadBytes) found.sweptHeads = SweptHeads(options.sweptHeadBytes);
    {
        const uint64_t sweptBytes = (endAbs + 1 - std::min(f, start)) * bps;
        Sweep sweep(ctx, device, stream, spr, endAbs, found, carver, scanGo, report, hooks.loadMftRunList, probe,
                    options.readers, SweepOutgrowsCache(sweptBytes), SweepDirectAlignment(device));
        if (!sweep.Allocate()) return ALL_ONES;
        report.notStarted = false;
        if (mapLost) report.mapLostFs = part.fsType;
        // The volume's first two blocks are always examined (its boot sector), then the range; the sectors kept
        // at the end of the first part are dropped on the jump.
        std::vector<Segment> segments;
        const uint64_t head = std::min(f + 2 * spr, endAbs + 1);
        if (start <= head)
            segments.push_back({std::min(f, start), endAbs + 1});
        else
            segments = {{f, head}, {start, endAbs + 1}};
        bool swept = true;
        for (const Segment& seg : segments)
            if (!(swept = sweep.Run(seg))) break;
        // At the range's end the scanner still tries the positions it held back for a header length; a sweep
        // that was stopped or ended early leaves them, as the by-type pass does.
        if (swept && !carver.Finish() && carver.Failed()) report.scannerFailed = true;
    }
    if (carver.Failed()) report.scannerFailed = true;
    if (report.scannerFailed || folders.Broken()) {
        report.scannerFailed = true;
        ctx.g_scanState = WORKER_STOP;
    }
    report.budgetReached = found.BudgetReached();
    report.stopped = !report.budgetReached && !report.scannerFailed && ctx.g_scanState != WORKER_RUNNING;
    if (ctx.g_scanState == WORKER_RUNNING) ctx.g_unitsLeft = 0;
    report.foundVolumes = found.volumes.size();
    report.fatRuns = found.fatRuns.size();
    report.exfatRuns = found.exfatRuns.size();
    report.mftRecords = found.mftRecords.size();
    report.foundBytesHeld = found.BytesHeld();

    if (options.inspect) options.inspect(found);
    if (hooks.finish) hooks.finish(tree, ctx, found);
    return 0;
}
