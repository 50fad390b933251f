// A read-only view of a disk, a partition or an image file.
//
// There is no write method: every descriptor is opened O_RDONLY | O_CLOEXEC and read with pread. Devices are
// shared through std::shared_ptr, so a descriptor is closed exactly once, when the last holder lets go, and a
// record that still names a device can never read another one that reused its descriptor number.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Disk geometry as the media-information record of a disk gives it.
struct DiskGeometry {
    uint64_t cylinders = 1;
    uint32_t mediaType = 0;
    uint32_t tracksPerCylinder = 1;
    uint32_t sectorsPerTrack = 1;
    uint32_t bytesPerSector = 512;
    uint32_t sides = 0;
    uint32_t characteristics = 0;
};

class Device {
  public:
    enum class Source { IMAGE_FILE, BLOCK_DEVICE, WINDOW, MEMORY };

    // Opens an image file or a block device for reading. Returns null and fills error when it cannot.
    static std::shared_ptr<Device> Open(const std::string& path, std::string* error = nullptr);
    // A window of length bytes at offset over base (clamped to base's size), with base's sector size unless
    // sectorSize (a power of two from 512 to 4096) is given.
    static std::shared_ptr<Device> Window(std::shared_ptr<const Device> base, uint64_t offset, uint64_t length,
                                          uint32_t sectorSize = 0);
    // The whole of base, read through a stop switch: once *stop is set every read fails at once (ECANCELED), so
    // a reader that was handed this device ends at its next read, whatever it is reading. A read already under
    // way runs to its end. For reads that may be abandoned (the preview's).
    static std::shared_ptr<Device> Cancellable(std::shared_ptr<const Device> base,
                                               std::shared_ptr<const std::atomic<bool>> stop);
    // An in-memory device, for tests and for parsers fed from a results file.
    static std::shared_ptr<Device> FromMemory(std::vector<uint8_t> bytes, uint32_t sectorSize = 512);

    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Source source() const { return source_; }
    const std::string& Path() const { return path_; }
    uint64_t Size() const { return size_; }
    uint32_t SectorSize() const { return sectorSize_; }
    const DiskGeometry& Geometry() const { return geometry_; }
    // A window's device and where the window starts on it, in bytes; null and 0 for every other source.
    std::shared_ptr<const Device> Base() const { return base_; }
    uint64_t BaseOffset() const { return baseOffset_; }
    // True once the stop switch of this device, or of one it is a window over, is set (Cancellable): what it read
    // since may have been cut short.
    bool Stopped() const;
    // The descriptor for ioctls (block devices); -1 for memory devices.
    int Descriptor() const;

    // Reads up to len bytes at offset. Returns the number of bytes read (fewer only at the device's end) or -1
    // on an I/O error. Short reads and EINTR are retried.
    ssize_t ReadAt(void* buf, size_t len, uint64_t offset) const;
    // ReadAt for a whole-disk sweep's large sequential reads: the part of [offset, offset + len) that starts at an
    // offset and a buffer address aligned to DirectAlignment() and is whole blocks of it is read with O_DIRECT on
    // a second read-only descriptor (the disk's blocks go straight into buf, past the page cache: no copy out of
    // it, and a sweep larger than the cache does not evict the machine's pages). The rest (an unaligned read, the
    // disk's unaligned tail) is read as ReadAt reads it, and so is everything once the direct descriptor refused
    // a read (EINVAL: a file system without O_DIRECT). Errors, counts and faults are ReadAt's.
    ssize_t ReadDirectAt(void* buf, size_t len, uint64_t offset) const;
    // The alignment, in bytes, of offsets, lengths and buffers that ReadDirectAt reads past the page cache (the
    // logical block size of a block device; the file system's for an image file); 0 when it cannot (memory, a
    // window that does not start on it, no direct descriptor).
    uint32_t DirectAlignment() const;
    // True when exactly len bytes were read.
    bool ReadExact(void* buf, size_t len, uint64_t offset) const { return ReadAt(buf, len, offset) == ssize_t(len); }

    // A stretch of the device: [start, end).
    struct Extent {
        uint64_t start = 0;
        uint64_t end = 0;
    };
    // The first stretch at or after offset that may hold data. The bytes from offset up to its start are a hole of
    // an image file (never written, allocated to nothing): they read as zeros, so a reader that only looks for
    // something other than zeros may pass them by unread. Nothing is read and the device is not changed (the
    // answer comes from lseek's SEEK_DATA and SEEK_HOLE). A device that cannot tell - a block device, memory, a
    // file system that keeps no holes, a failing query - answers {offset, Size()}: all of it may hold data. So do
    // the bytes of an injected fault and every byte of a stopped device, whose reads must fail as they would.
    // No data up to the end: {Size(), Size()}.
    Extent NextData(uint64_t offset) const;

    // A hint that [offset, offset + length) will be read soon: the kernel may start reading it into the page cache
    // (posix_fadvise WILLNEED on the descriptor), so a later ReadAt of it waits less. Cut to the device's end;
    // nothing is read into the caller, nothing counted, nothing written, and a failing hint is no failure.
    // Nothing for memory devices and once the device is stopped.
    void WillNeed(uint64_t offset, uint64_t length) const;
    // A hint that [offset, offset + length) will not be read again soon: the kernel may drop its clean pages from
    // the page cache (posix_fadvise DONTNEED), so a sweep of a disk larger than the cache does not push out the
    // rest of the machine's cache, nor have the kernel reclaim pages for each read. Same cuts as WillNeed.
    void DoneWith(uint64_t offset, uint64_t length) const;
    // Bytes delivered by ReadAt over the device's life (shared with windows over it); for the benchmarks.
    uint64_t BytesRead() const { return counters_->bytesRead.load(std::memory_order_relaxed); }

    // Makes reads touching [offset, offset + length) fail with EIO, as a failing disk would. For tests.
    void InjectReadError(uint64_t offset, uint64_t length) const;
    // Makes each read touching [offset, offset + length) take delay longer, as a failing disk's retries do. For
    // tests.
    void InjectReadDelay(uint64_t offset, uint64_t length, std::chrono::milliseconds delay) const;
    // Reads that have begun such a delay so far (a test waits for a read to be under way).
    uint64_t DelayedReads() const { return delayedReads_.load(); }

  private:
    // posix_fadvise's advice for [offset, offset + length), cut and passed down as WillNeed says.
    void Advise(uint64_t offset, uint64_t length, int advice) const;
    struct Counters {
        std::atomic<uint64_t> bytesRead{0};
    };
    struct BadRange {
        uint64_t offset, length;
        std::chrono::milliseconds delay{0};  // 0: the read fails; otherwise it is this much slower
    };
    Device() = default;
    // True when the read must fail; sleeps first for every slow range it touches.
    bool HitsBadRange(uint64_t offset, size_t len) const;
    ssize_t Read(void* buf, size_t len, uint64_t offset, bool direct) const;
    // Opens directFd_ on the file fd_ reads (never a write flag) and finds its alignment, at the first direct
    // read or DirectAlignment (a catalog of disks holds one descriptor each until then).
    void OpenDirect() const;

    Source source_ = Source::IMAGE_FILE;
    std::string path_;
    int fd_ = -1;  // owned for IMAGE_FILE and BLOCK_DEVICE
    mutable std::once_flag directOnce_;
    mutable int directFd_ = -1;                       // owned: O_RDONLY | O_DIRECT on the same file, or -1
    mutable uint32_t directAlign_ = 0;                // of offsets and lengths on directFd_
    mutable uint32_t directMemAlign_ = 0;             // of buffers on directFd_
    mutable std::atomic<bool> directRefused_{false};  // a direct read failed with EINVAL: buffered from then on
    std::shared_ptr<const Device> base_;              // WINDOW
    uint64_t baseOffset_ = 0;                         // WINDOW
    std::vector<uint8_t> memory_;                     // MEMORY
    uint64_t size_ = 0;
    uint32_t sectorSize_ = 512;
    DiskGeometry geometry_;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    // The last stretch of data lseek told (IMAGE_FILE): a file's copy asks for its own few clusters, and a run
    // of files in one stretch would otherwise cost two calls each. Data stays data as far as a reader can tell
    // (a stretch punched out since reads as zeros, as it now is); a hole is always asked again.
    mutable std::mutex dataMutex_;
    mutable Extent lastData_;
    mutable std::mutex badMutex_;
    mutable std::vector<BadRange> bad_;
    mutable std::atomic<uint64_t> delayedReads_{0};
    std::shared_ptr<const std::atomic<bool>> stop_;  // set: every read fails (Cancellable)
};
