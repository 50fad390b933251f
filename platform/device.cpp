/*
 * Reads a read-only source (an image file, a block device or a memory buffer) or a window onto
 * another Device. Windows hand reads, data-extent queries, advice and the descriptor down to their
 * base with their offset added, and they share the base's counters. Every read goes through Read:
 * it checks the stop flag, clips the request to the size and applies injected faults before
 * reading from the source. For files and block devices an O_DIRECT descriptor is opened lazily,
 * exactly once, and is dropped for the rest of the device's life once the file system refuses it.
 * Injected faults and the last found data extent sit behind mutexes, because readers run
 * concurrently.
 */
#include "platform/device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Heads and sectors per track that a device without a geometry of its own is given.
constexpr uint32_t FALLBACK_HEADS = 255;
// With 255 heads, 63 sectors per track and 512-byte sectors, one cylinder is 8,225,280 bytes.
constexpr uint32_t FALLBACK_SECTORS_PER_TRACK = 63;

// Cylinders are the size divided by the cylinder's bytes, rounded down: 1 GiB gives 130. A zero
// product gives 0 cylinders instead of dividing by zero.
DiskGeometry MakeGeometry(uint64_t size, uint32_t sectorSize, uint32_t heads, uint32_t sectorsPerTrack) {
    DiskGeometry g;
    g.bytesPerSector = sectorSize;
    g.tracksPerCylinder = heads;
    g.sectorsPerTrack = sectorsPerTrack;
    uint64_t cylinderBytes = uint64_t(heads) * sectorsPerTrack * sectorSize;
    g.cylinders = cylinderBytes ? size / cylinderBytes : 0;
    g.mediaType = 12;  // fixed hard-disk media
    return g;
}

}  // namespace

std::shared_ptr<Device> Device::Open(const std::string& path, std::string* error) {
    // Non-blocking while its type is unknown: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    // Only regular files and block devices are kept; the descriptor is closed on every rejection,
    // and error is written only when it is non-null.
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        if (error) *error = path + ": not an image file or a block device";
        ::close(fd);
        return nullptr;
    }
    // O_NONBLOCK is cleared so that reads wait normally; if F_GETFL fails, the flag stays set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::shared_ptr<Device> d(new Device());
    d->path_ = path;
    d->fd_ = fd;
    uint32_t heads = FALLBACK_HEADS, spt = FALLBACK_SECTORS_PER_TRACK;
    if (S_ISBLK(st.st_mode)) {
        d->source_ = Source::BLOCK_DEVICE;
        uint64_t bytes = 0;
        // If either ioctl fails or reports a size outside 512 to 4096 or not a power of two, size_
        // or sectorSize_ keeps its initial value.
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) d->size_ = bytes;
        int ssz = 0;
        if (::ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz >= 512 && ssz <= 4096 && (ssz & (ssz - 1)) == 0)
            d->sectorSize_ = uint32_t(ssz);
        struct hd_geometry geo {};
        // The kernel's geometry is used only when it reports nonzero heads and sectors; otherwise
        // the 255/63 fallback stands.
        if (::ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads && geo.sectors) {
            heads = geo.heads;
            spt = geo.sectors;
        }
    } else {
        d->source_ = Source::IMAGE_FILE;
        // An image file has no sector size of its own, so sectorSize_ keeps its initial value.
        d->size_ = uint64_t(st.st_size);
    }
    d->geometry_ = MakeGeometry(d->size_, d->sectorSize_, heads, spt);
    return d;
}

// Opens a second descriptor with O_DIRECT and works out its offset and memory alignment. Every
// failure returns with directFd_ untouched, and readers then fall back to buffered reads.
void Device::OpenDirect() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    // Through the open descriptor, so that it is the same file whatever became of the path since.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int fd = ::open(self.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;  // a file system without O_DIRECT: buffered reads only
    struct stat again {};
    // The reopened descriptor must name the same object (device, inode and, for block devices,
    // rdev), or it is not used.
    if (::fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino ||
        again.st_rdev != st.st_rdev) {
        ::close(fd);
        return;
    }
    uint32_t align = 0, memAlign = 0;
    if (S_ISBLK(st.st_mode)) {
        int ssz = 0;
        // For a block device, both offset and buffer must be aligned to its logical sector size.
        if (::ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) align = memAlign = uint32_t(ssz);
    } else {
#ifdef STATX_DIOALIGN
        struct statx sx {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
            sx.stx_dio_offset_align != 0) {
            align = sx.stx_dio_offset_align;
            memAlign = sx.stx_dio_mem_align;
        }
#endif
        if (align == 0) {
            // The file system cannot tell: its block size (at least 4096) is what every one takes.
            align = memAlign = std::max<uint32_t>(4096, uint32_t(st.st_blksize));
        }
    }
    // Kept within what the readers align their buffers to.
    if (align == 0 || (align & (align - 1)) != 0 || align > 65536 || memAlign > 65536 ||
        (memAlign & (memAlign - 1)) != 0) {
        ::close(fd);
        return;
    }
    // directMemAlign_ is at least 1, so the alignment test in Read never takes a remainder by zero
    // when statx reported a memory alignment of 0.
    directFd_ = fd;
    directAlign_ = align;
    directMemAlign_ = std::max<uint32_t>(memAlign, 1);
}

// Returns 0 when direct reads cannot be used. File and block devices give the larger of the two
// alignments, so one value satisfies both offset and buffer. A window passes its base's value on
// only if its offset is a multiple of it: with 4096, a window at 1 MiB gets 4096, one at byte 512
// gets 0.
uint32_t Device::DirectAlignment() const {
    switch (source_) {
        case Source::WINDOW: {
            const uint32_t a = base_->DirectAlignment();
            return a && baseOffset_ % a == 0 ? a : 0;
        }
        case Source::IMAGE_FILE:
        case Source::BLOCK_DEVICE:
            std::call_once(directOnce_, [this] { OpenDirect(); });
            return directFd_ >= 0 && !directRefused_.load(std::memory_order_relaxed)
                       ? std::max(directAlign_, directMemAlign_)
                       : 0;
        case Source::MEMORY:
            break;
    }
    return 0;
}

// The offset and length are clamped to the base. For a 10 MiB base, offset 8 MiB with length 4 MiB
// gives a 2 MiB window, and offset 12 MiB gives an empty window at 10 MiB. A sectorSize outside
// 512 to 4096 or not a power of two is ignored, and the base's size is kept.
std::shared_ptr<Device> Device::Window(std::shared_ptr<const Device> base, uint64_t offset, uint64_t length,
                                       uint32_t sectorSize) {
    if (!base) return nullptr;
    const bool validSize = sectorSize >= 512 && sectorSize <= 4096 && (sectorSize & (sectorSize - 1)) == 0;
    std::shared_ptr<Device> d(new Device());
    d->source_ = Source::WINDOW;
    d->path_ = base->path_;
    d->sectorSize_ = base->sectorSize_;
    uint64_t start = std::min(offset, base->size_);
    d->baseOffset_ = start;
    d->size_ = std::min(length, base->size_ - start);
    d->geometry_ = base->geometry_;
    if (validSize) d->sectorSize_ = d->geometry_.bytesPerSector = sectorSize;
    d->geometry_.cylinders = 0;
    uint64_t cylinderBytes =
        uint64_t(d->geometry_.tracksPerCylinder) * d->geometry_.sectorsPerTrack * d->geometry_.bytesPerSector;
    if (cylinderBytes) d->geometry_.cylinders = d->size_ / cylinderBytes;
    // Shared counters: bytes read through any window add to the same totals as the base.
    d->counters_ = base->counters_;
    d->base_ = std::move(base);
    return d;
}

// A full-size window whose stop flag Read, NextData and Advise check. The base's geometry is
// copied back whole, so the window reports exactly what its base does.
std::shared_ptr<Device> Device::Cancellable(std::shared_ptr<const Device> base,
                                            std::shared_ptr<const std::atomic<bool>> stop) {
    if (!base) return nullptr;
    const uint64_t size = base->size_;
    std::shared_ptr<Device> d = Window(std::move(base), 0, size);
    d->geometry_ = d->base_->geometry_;
    d->stop_ = std::move(stop);
    return d;
}

std::shared_ptr<Device> Device::FromMemory(std::vector<uint8_t> bytes, uint32_t sectorSize) {
    std::shared_ptr<Device> d(new Device());
    d->source_ = Source::MEMORY;
    d->path_ = "(memory)";
    d->size_ = bytes.size();
    d->memory_ = std::move(bytes);
    // A sector size of 0 becomes 512; any other value is taken as given.
    d->sectorSize_ = sectorSize ? sectorSize : 512;
    d->geometry_ = MakeGeometry(d->size_, d->sectorSize_, FALLBACK_HEADS, FALLBACK_SECTORS_PER_TRACK);
    return d;
}

// Walks down the chain of bases, so a stop flag set at any level counts.
bool Device::Stopped() const {
    for (const Device* d = this; d; d = d->base_.get())
        if (d->stop_ && d->stop_->load()) return true;
    return false;
}

Device::~Device() {
    if (fd_ >= 0) ::close(fd_);
    if (directFd_ >= 0) ::close(directFd_);
}

int Device::Descriptor() const {
    if (source_ == Source::WINDOW) return base_->Descriptor();
    return fd_;
}

// A range with zero delay makes overlapping reads fail; a nonzero delay (InjectReadDelay) only
// slows them.
void Device::InjectReadError(uint64_t offset, uint64_t length) const {
    std::lock_guard<std::mutex> lock(badMutex_);
    bad_.push_back({offset, length});
}

void Device::InjectReadDelay(uint64_t offset, uint64_t length, std::chrono::milliseconds delay) const {
    std::lock_guard<std::mutex> lock(badMutex_);
    bad_.push_back({offset, length, delay});
}

// Overlap is tested on half-open ranges. Delays add up: a read touching a 50 ms and a 20 ms range
// sleeps 70 ms, and it still fails afterwards if it also touches an error range.
bool Device::HitsBadRange(uint64_t offset, size_t len) const {
    bool fails = false;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(badMutex_);
        for (const BadRange& b : bad_) {
            if (!(offset < b.offset + b.length && b.offset < offset + len)) continue;
            if (b.delay.count() == 0)
                fails = true;
            else
                delay += b.delay;
        }
    }
    // Slept outside the lock: other readers of the device go on meanwhile.
    if (delay.count() > 0) {
        delayedReads_.fetch_add(1);
        std::this_thread::sleep_for(delay);
    }
    return fails;
}

// Returns the next extent [start, end) at or after offset that holds data. Anything that cannot be
// asked (a block device, memory, a cancelled device, a failing lseek) is reported as data to the
// end. At or past the end it returns {size, size}.
Device::Extent Device::NextData(uint64_t offset) const {
    if (offset >= size_) return {size_, size_};
    const Extent all{offset, size_};
    if (stop_ && stop_->load()) return all;
    Extent x = all;
    switch (source_) {
        case Source::WINDOW: {
            const Extent b = base_->NextData(baseOffset_ + offset);
            // The base is at least as long as the window; its answer is cut to the window.
            x.start = std::clamp(b.start, baseOffset_ + offset, baseOffset_ + size_) - baseOffset_;
            x.end = std::clamp(b.end, baseOffset_ + x.start, baseOffset_ + size_) - baseOffset_;
            break;
        }
        case Source::IMAGE_FILE: {
            {
                std::lock_guard<std::mutex> lock(dataMutex_);
                // A hit in the last extent found saves two lseek calls.
                if (offset >= lastData_.start && offset < lastData_.end) {
                    x = {offset, lastData_.end};
                    break;
                }
            }
            const off_t data = ::lseek(fd_, off_t(offset), SEEK_DATA);
            if (data < 0) {
                // ENXIO means no data lies at or after offset; any other error is treated as data
                // to the end.
                if (errno != ENXIO) return all;
                x = {size_, size_};  // a hole up to the file's end
                break;
            }
            x.start = std::clamp<uint64_t>(uint64_t(data), offset, size_);
            const off_t hole = ::lseek(fd_, off_t(x.start), SEEK_HOLE);
            x.end = hole < 0 ? size_ : std::clamp<uint64_t>(uint64_t(hole), x.start, size_);
            // A hole reported right at the data start is treated as data to the end. Only an
            // extent closed by a real hole is cached.
            if (x.end == x.start && x.start < size_) {
                x.end = size_;
            } else if (hole >= 0) {
                std::lock_guard<std::mutex> lock(dataMutex_);
                lastData_ = x;
            }
            break;
        }
        case Source::BLOCK_DEVICE:
        case Source::MEMORY:
            return all;
    }
    // A hole that overlaps an injected fault ends where the fault begins, and the data runs on over the fault.
    std::lock_guard<std::mutex> lock(badMutex_);
    for (const BadRange& b : bad_) {
        // The fault's end saturates at UINT64_MAX instead of wrapping.
        const uint64_t end = b.length > UINT64_MAX - b.offset ? UINT64_MAX : b.offset + b.length;
        if (!(offset < end && b.offset < x.start)) continue;
        x.start = std::max(offset, b.offset);
        x.end = std::max(x.end, std::min(end, size_));
    }
    return x;
}

void Device::WillNeed(uint64_t offset, uint64_t length) const {
    Advise(offset, length, POSIX_FADV_WILLNEED);
}

void Device::DoneWith(uint64_t offset, uint64_t length) const {
    Advise(offset, length, POSIX_FADV_DONTNEED);
}

// Nothing happens past the end, for zero length or when cancelled. The length is clipped to the
// device, windows add their offset, and the result of posix_fadvise is ignored.
void Device::Advise(uint64_t offset, uint64_t length, int advice) const {
    if (offset >= size_ || length == 0 || (stop_ && stop_->load())) return;
    length = std::min(length, size_ - offset);
    switch (source_) {
        case Source::WINDOW:
            base_->Advise(baseOffset_ + offset, length, advice);
            break;
        case Source::IMAGE_FILE:
        case Source::BLOCK_DEVICE:
            ::posix_fadvise(fd_, off_t(offset), off_t(length), advice);
            break;
        case Source::MEMORY:
            break;
    }
}

ssize_t Device::ReadAt(void* buf, size_t len, uint64_t offset) const {
    return Read(buf, len, offset, false);
}

ssize_t Device::ReadDirectAt(void* buf, size_t len, uint64_t offset) const {
    return Read(buf, len, offset, true);
}

// A null buffer with nonzero len gives -1 without setting errno. Reads at or past the end give 0,
// and longer ones are clipped: size 1000, offset 900, len 512 reads 100 bytes.
ssize_t Device::Read(void* buf, size_t len, uint64_t offset, bool direct) const {
    if (!buf && len) return -1;
    if (stop_ && stop_->load()) {
        errno = ECANCELED;
        return -1;
    }
    if (offset >= size_ || len == 0) return 0;
    len = size_t(std::min<uint64_t>(len, size_ - offset));
    // The fault check runs on the clipped range; a window's base also checks its own ranges when
    // the read reaches it.
    if (HitsBadRange(offset, len)) {
        errno = EIO;
        return -1;
    }
    ssize_t got = 0;
    switch (source_) {
        case Source::WINDOW:
            got = base_->Read(buf, len, baseOffset_ + offset, direct);
            // The base counted these bytes already.
            return got;
        case Source::MEMORY:
            std::memcpy(buf, memory_.data() + offset, len);
            got = ssize_t(len);
            break;
        case Source::IMAGE_FILE:
        case Source::BLOCK_DEVICE: {
            auto* p = static_cast<uint8_t*>(buf);
            size_t done = 0;
            if (direct) std::call_once(directOnce_, [this] { OpenDirect(); });
            // Only the aligned part is read directly. With alignment 4096 and len 10,000, 8192
            // bytes go through directFd_ and the last 1808 through fd_, as does everything when
            // offset or buffer are misaligned.
            if (direct && directFd_ >= 0 && !directRefused_.load(std::memory_order_relaxed) &&
                offset % directAlign_ == 0 && reinterpret_cast<uintptr_t>(p) % directMemAlign_ == 0) {
                const size_t whole = len / directAlign_ * directAlign_;
                while (done < whole) {
                    ssize_t n = ::pread(directFd_, p + done, whole - done, off_t(offset + done));
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        // EINVAL marks direct reads refused for every later read of this device.
                        // Other errors fail the whole read, even after some bytes arrived.
                        if (errno != EINVAL) return -1;
                        // This file system takes no direct reads after all: buffered from here on.
                        directRefused_.store(true, std::memory_order_relaxed);
                        break;
                    }
                    // A short or unaligned direct read means the file ended; the rest is tried
                    // buffered.
                    if (n == 0 || size_t(n) % directAlign_ != 0) {
                        done += size_t(n);
                        break;  // the rest, as the file now ends, buffered
                    }
                    done += size_t(n);
                }
            }
            while (done < len) {
                ssize_t n = ::pread(fd_, p + done, len - done, off_t(offset + done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return -1;
                }
                // A short count is returned when the file ended early.
                if (n == 0) break;  // the file shrank under us
                done += size_t(n);
            }
            got = ssize_t(done);
            break;
        }
    }
    // Counted only here, so window reads are counted once, by the device that holds the bytes.
    counters_->bytesRead.fetch_add(uint64_t(got), std::memory_order_relaxed);
    return got;
}
