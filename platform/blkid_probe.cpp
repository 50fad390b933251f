/*
 * Hands a Device to libblkid through a descriptor and byte range of its own, then turns libblkid's
 * answers into GptEntry and FoundFileSystem values. A chain of windows is unwound down to the
 * device that holds the bytes, and each window's offset is added on the way. A memory device is
 * first copied into a memfd, while an image file or block device is opened again. ProbeGpt and
 * ProbeFileSystem each build a fresh BlkidProbe and switch on a single libblkid chain: partitions
 * for the first, superblocks for the second. A BlkidProbe frees its libblkid handle in its
 * destructor body, before its fd_ member closes the descriptor that handle reads.
 */
#include "platform/blkid_probe.h"

#include <blkid.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/bytes.h"
#include "platform/device.h"

namespace {

// libblkid states partition starts and sizes in 512-byte units, whatever the disk's sector size.
constexpr uint64_t BLKID_UNIT = 512;
// MemoryCopy reads and writes in pieces of this many bytes (1 MiB), so one buffer of that size
// serves a memory device of any length.
constexpr size_t COPY_CHUNK = size_t(1) << 20;

// Owns one descriptor and closes it when destroyed. A moved-from UniqueFd holds -1, and move
// assignment swaps, so the target's old descriptor is closed when the source is destroyed.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A memory device's bytes in a memfd, so that libblkid can read them through a descriptor.
UniqueFd MemoryCopy(const Device& device) {
    UniqueFd fd(::memfd_create("kavro-probe", MFD_CLOEXEC));
    if (fd.get() < 0) return UniqueFd();
    std::vector<uint8_t> chunk(COPY_CHUNK);
    // Any failed or empty read gives up. A device whose ReadAt returns fewer bytes than Size()
    // promises therefore yields an invalid descriptor, and the partly written memfd closes with
    // fd.
    for (uint64_t at = 0; at < device.Size();) {
        const ssize_t got = device.ReadAt(chunk.data(), chunk.size(), at);
        if (got <= 0) return UniqueFd();
        // pwrite may write less than asked. If a 1 MiB piece is taken 600 KiB at a time, the next
        // write starts at at + 600 KiB with the remaining 424 KiB.
        for (ssize_t done = 0; done < got;) {
            const ssize_t n = ::pwrite(fd.get(), chunk.data() + done, size_t(got - done), off_t(at + uint64_t(done)));
            if (n <= 0) return UniqueFd();
            done += n;
        }
        at += uint64_t(got);
    }
    return fd;
}

// One libblkid probe over a device. libblkid seeks and reads on the descriptor it is given, so it gets one with a
// file offset of its own: the image file or block device opened again (read-only) through /proc/self/fd, or a
// memfd copy of a memory device; a window is its base's descriptor with the window's offset and length. The
// partition-table reader and the file-system (superblock) prober below use it.
class BlkidProbe {
  public:
    // Offsets of nested windows add up: a window at 1 MiB inside a window at 2 MiB of a disk is
    // probed from byte 3 MiB of the disk. The length handed to libblkid is the outermost device's
    // Size(), not the base's.
    static std::unique_ptr<BlkidProbe> Over(const Device& device, uint32_t bytesPerSector) {
        std::unique_ptr<BlkidProbe> p(new BlkidProbe());
        uint64_t offset = 0;
        const Device* at = &device;
        std::shared_ptr<const Device> base;
        for (int depth = 0; at->source() == Device::Source::WINDOW; ++depth) {
            if (depth > 16 || !CheckedAdd(offset, at->BaseOffset(), &offset)) return nullptr;  // windows nest shallowly
            base = at->Base();
            if (!base) return nullptr;
            at = base.get();
        }
        // The whole base is copied, and the accumulated window offset is then applied to that
        // copy.
        if (at->source() == Device::Source::MEMORY) {
            p->fd_ = MemoryCopy(*at);
        } else {
            char path[48];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", at->Descriptor());
            p->fd_ = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        }
        // A zero-length device is refused, as are sizes or offsets that would not fit the signed
        // blkid_loff_t.
        if (p->fd_.get() < 0 || device.Size() == 0 || device.Size() > uint64_t(INT64_MAX) ||
            offset > uint64_t(INT64_MAX))
            return nullptr;
        p->probe_ = blkid_new_probe();
        if (!p->probe_ ||
            blkid_probe_set_device(p->probe_, p->fd_.get(), blkid_loff_t(offset), blkid_loff_t(device.Size())) != 0 ||
            blkid_probe_set_sectorsize(p->probe_, bytesPerSector) != 0)
            return nullptr;
        return p;
    }
    ~BlkidProbe() {
        if (probe_) blkid_free_probe(probe_);
    }
    blkid_probe get() const { return probe_; }

  private:
    BlkidProbe() = default;
    UniqueFd fd_;
    blkid_probe probe_ = nullptr;
};

// Accepts 512, 1024, 2048 and 4096 only; x & (x - 1) is zero just for powers of two.
bool UsableSectorSize(uint32_t bytesPerSector) {
    return bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
}

}  // namespace

std::optional<std::vector<GptEntry>> ProbeGpt(const Device& device, uint32_t bytesPerSector) {
    if (!UsableSectorSize(bytesPerSector)) return std::nullopt;
    std::unique_ptr<BlkidProbe> probe = BlkidProbe::Over(device, bytesPerSector);
    if (!probe) return std::nullopt;
    const blkid_probe pr = probe->get();
    // libblkid's filter takes a null-terminated array of writable char pointers, hence the local
    // array rather than a literal.
    char gpt[] = "gpt";
    char* onlyGpt[] = {gpt, nullptr};
    // The superblock chain is off and only the "gpt" prober may run, so a disk with an MBR alone
    // gives no table and nullopt.
    if (blkid_probe_enable_superblocks(pr, 0) != 0 || blkid_probe_enable_partitions(pr, 1) != 0 ||
        blkid_probe_filter_partitions_type(pr, BLKID_FLTR_ONLYIN, onlyGpt) != 0)
        return std::nullopt;
    const blkid_partlist list = blkid_probe_get_partitions(pr);
    const blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
    const char* scheme = table ? blkid_parttable_get_type(table) : nullptr;
    if (!scheme || std::strcmp(scheme, "gpt") != 0) return std::nullopt;

    // Rounded down: a trailing partial sector counts as outside the device.
    const uint64_t deviceSectors = device.Size() / bytesPerSector;
    std::vector<GptEntry> entries;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        const blkid_partition part = blkid_partlist_get_partition(list, i);
        if (!part || blkid_partition_get_table(part) != table) continue;  // a label nested inside a partition
        const blkid_loff_t start = blkid_partition_get_start(part), size = blkid_partition_get_size(part);
        const int number = blkid_partition_get_partno(part);
        uint64_t startBytes = 0, sizeBytes = 0;
        // libblkid counts in 512-byte units. A start of 2048 units is 1,048,576 bytes, which is
        // sector 256 with 4096-byte sectors. A start of 2049 units is 1,049,088 bytes, not a
        // multiple of 4096, so that entry is skipped.
        if (start < 0 || size <= 0 || number <= 0 || !CheckedMul(uint64_t(start), BLKID_UNIT, &startBytes) ||
            !CheckedMul(uint64_t(size), BLKID_UNIT, &sizeBytes) || startBytes % bytesPerSector != 0 ||
            sizeBytes % bytesPerSector != 0)
            continue;
        GptEntry e;
        e.number = uint32_t(number);
        e.firstSector = startBytes / bytesPerSector;
        e.sectorCount = sizeBytes / bytesPerSector;
        // Entries reaching past the device's end are left out, not clipped.
        if (!FitsIn(e.firstSector, e.sectorCount, deviceSectors)) continue;
        // typeGuid stays empty when libblkid reports no type string.
        if (const char* type = blkid_partition_get_type_string(part)) e.typeGuid = type;
        entries.push_back(std::move(e));
    }
    // A valid GPT with no usable entries gives an empty vector, which differs from nullopt (no GPT
    // at all).
    return entries;
}

std::optional<FoundFileSystem> ProbeFileSystem(const Device& device, uint32_t bytesPerSector) {
    if (!UsableSectorSize(bytesPerSector)) return std::nullopt;
    std::unique_ptr<BlkidProbe> probe = BlkidProbe::Over(device, bytesPerSector);
    if (!probe) return std::nullopt;
    const blkid_probe pr = probe->get();
    // Partitions are off, and only TYPE and VERSION are asked for, from probers whose usage is a
    // file system.
    if (blkid_probe_enable_partitions(pr, 0) != 0 || blkid_probe_enable_superblocks(pr, 1) != 0 ||
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION) != 0 ||
        blkid_probe_filter_superblocks_usage(pr, BLKID_FLTR_ONLYIN, BLKID_USAGE_FILESYSTEM) != 0)
        return std::nullopt;
    // 0 one file system; 1 none; -2 more than one claims the volume; -1 an error.
    if (blkid_do_safeprobe(pr) != 0) return std::nullopt;
    const char* value = nullptr;
    // An empty TYPE counts as no file system found.
    if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) != 0 || !value || !*value) return std::nullopt;
    FoundFileSystem found;
    found.type = value;
    // VERSION is optional; without it version stays empty.
    if (blkid_probe_lookup_value(pr, "VERSION", &value, nullptr) == 0 && value) found.version = value;
    return found;
}
