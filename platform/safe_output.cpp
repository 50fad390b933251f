#include "platform/safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

std::string ErrnoText(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool IsNoRoomError(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// What the process's output files may have taken of their file systems, summed from the start (FreeBytesFor):
// every byte written or passed over, and FILE_ROOM_CHARGE per file made.
std::atomic<uint64_t> g_outputCharged{0};

void Charge(uint64_t bytes) {
    g_outputCharged.fetch_add(bytes, std::memory_order_relaxed);
}

// How long an answer of statvfs stands for FreeBytesFor.
constexpr std::chrono::seconds FREE_ANSWER_LIFE{1};

}  // namespace

std::string ErrnoReason(int error) {
    return "No " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

namespace {

// A cut name keeps its extension (from its last '.') when the extension is at most this long.
constexpr size_t MAX_KEPT_EXTENSION_BYTES = 16;
// The mark a cut name carries after its stem: '~' and eight hex digits of a hash of the whole name.
constexpr size_t CUT_MARK_BYTES = 9;

// '/', '\\', NUL and control characters become '_'; "", "." and ".." get a safe replacement. Nothing is cut.
std::string Sanitized(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        out.push_back(c < 0x20 || c == 0x7F || c == '/' || c == '\\' ? '_' : ch);
    }
    if (out.empty() || out == "." || out == "..") return "_" + out;
    return out;
}

// The largest length up to cut that ends on a UTF-8 character boundary of s.
size_t CharBoundary(const std::string& s, size_t cut) {
    while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

uint32_t NameHash(const std::string& name) {  // FNV-1a
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// name, fitted into limit bytes. A longer name (an NTFS name of 120 accented characters is 360 bytes of UTF-8)
// has its stem cut on a character boundary and marked "~" + eight hex digits of a hash of the whole name, so that
// names that differ only in the part cut off stay apart in their folder; its extension is kept.
std::string FitName(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    if (limit <= CUT_MARK_BYTES) return name.substr(0, CharBoundary(name, limit));
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > MAX_KEPT_EXTENSION_BYTES ||
        name.size() - dot + CUT_MARK_BYTES >= limit)
        dot = name.size();  // no extension to keep
    char mark[CUT_MARK_BYTES + 1];
    std::snprintf(mark, sizeof mark, "~%08x", NameHash(name));
    // The stem is longer than its room here: the name is, and only the stem is cut.
    const size_t room = limit - (name.size() - dot) - CUT_MARK_BYTES;
    return name.substr(0, CharBoundary(name, room)) + mark + name.substr(dot);
}

}  // namespace

std::string SuffixedName(std::string_view name, std::string_view suffix) {
    std::string safeSuffix = SafeNameComponent(suffix);
    if (safeSuffix.size() >= MAX_NAME_BYTES) return SafeNameComponent(name);
    return FitName(Sanitized(name), MAX_NAME_BYTES - safeSuffix.size()) + safeSuffix;
}

std::string SafeNameComponent(std::string_view name) {
    return FitName(Sanitized(name), MAX_NAME_BYTES);
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        failure_ = std::move(o.failure_);
        noRoom_ = o.noRoom_;
        fresh_ = o.fresh_;
        o.fd_ = -1;
        o.fresh_ = false;
    }
    return *this;
}

void OutputFile::NoteError(int error) {
    NoteFailure(ErrnoReason(error));
    if (IsNoRoomError(error)) noRoom_ = true;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Rewind() {
    if (fd_ < 0) return false;
    return fresh_ || ::lseek(fd_, 0, SEEK_SET) == 0;
}

bool OutputFile::Write(const void* data, size_t length) {
    if (fd_ < 0) return false;
    fresh_ = false;
    const auto* p = static_cast<const uint8_t*>(data);
    while (length) {
        ssize_t n = ::write(fd_, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            NoteError(errno);
            return false;
        }
        if (n == 0) {
            NoteError(ENOSPC);
            return false;
        }
        Charge(uint64_t(n));
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool OutputFile::Skip(uint64_t length) {
    if (fd_ < 0) return false;
    fresh_ = false;
    if (length > uint64_t(std::numeric_limits<off_t>::max()) || ::lseek(fd_, off_t(length), SEEK_CUR) < 0) {
        NoteError(length > uint64_t(std::numeric_limits<off_t>::max()) ? EFBIG : errno);
        return false;
    }
    Charge(length);  // zeros where the file system keeps no holes
    return true;
}

bool OutputFile::EndAtPosition() {
    if (fd_ < 0) return false;
    fresh_ = false;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (at < 0 || ::fstat(fd_, &st) != 0) {
        NoteError(errno);
        return false;
    }
    if (st.st_size >= at) return true;
    while (::ftruncate(fd_, at) != 0) {
        if (errno == EINTR) continue;
        NoteError(errno);
        return false;
    }
    return true;
}

bool OutputFile::Close() {
    if (fd_ < 0) return false;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) NoteError(errno);
    return rc == 0;
}

uint64_t OutputFile::Length() const {
    if (fresh_) return 0;
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The last answer of statvfs FreeBytesFor stands on, shared by the threads that write into the folder.
struct OutputDir::FreeCache {
    std::mutex mutex;
    bool known = false;
    uint64_t bytes = 0;    // free then
    uint64_t charged = 0;  // g_outputCharged before it was asked
    std::chrono::steady_clock::time_point at;
};

OutputDir::OutputDir() = default;

OutputDir::OutputDir(int fd) : fd_(fd), free_(std::make_unique<FreeCache>()) {}

OutputDir::OutputDir(OutputDir&& o) noexcept : fd_(o.fd_), free_(std::move(o.free_)) {
    o.fd_ = -1;
}

OutputDir& OutputDir::operator=(OutputDir&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        free_ = std::move(o.free_);
        o.fd_ = -1;
    }
    return *this;
}

OutputDir::~OutputDir() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<OutputDir> OutputDir::Open(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = ErrnoText(path);
        return std::nullopt;
    }
    return OutputDir(fd);
}

OutputDir::Entry OutputDir::Probe(std::string_view name) const {
    struct stat st {};
    std::string safe = SafeNameComponent(name);
    if (::fstatat(fd_, safe.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::NONE : Entry::OTHER;
    if (S_ISREG(st.st_mode)) return Entry::REGULAR_FILE;
    if (S_ISDIR(st.st_mode)) return Entry::FOLDER;
    return Entry::OTHER;
}

std::optional<OutputDir> OutputDir::MakeFolder(std::string_view name, std::string* error, bool* noRoom) const {
    std::string safe = SafeNameComponent(name);
    if (noRoom) *noRoom = false;
    if (::mkdirat(fd_, safe.c_str(), 0777) != 0 && errno != EEXIST) {
        if (noRoom) *noRoom = IsNoRoomError(errno);
        if (error) *error = ErrnoText(safe);
        return std::nullopt;
    }
    // O_NOFOLLOW refuses a symlink planted under the name; O_DIRECTORY refuses anything but a folder.
    int fd = ::openat(fd_, safe.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = ErrnoText(safe);
        return std::nullopt;
    }
    return OutputDir(fd);
}

OutputFile OutputDir::CreateNew(std::string_view name, std::string* error) const {
    std::string safe = SafeNameComponent(name);
    int fd = ::openat(fd_, safe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    OutputFile file(fd);
    if (fd < 0) {
        const int cause = errno;
        if (error) *error = ErrnoText(safe);
        file.NoteError(cause);
    } else {
        file.fresh_ = true;  // new: empty, written from its start
        Charge(FILE_ROOM_CHARGE);
    }
    return file;
}

bool OutputDir::RemoveFile(std::string_view name) const {
    if (Probe(name) != Entry::REGULAR_FILE) return false;
    return ::unlinkat(fd_, SafeNameComponent(name).c_str(), 0) == 0;
}

bool OutputDir::RenameNew(std::string_view from, std::string_view to) const {
    return ::renameat2(fd_, SafeNameComponent(from).c_str(), fd_, SafeNameComponent(to).c_str(), RENAME_NOREPLACE) == 0;
}

OutputFile OutputDir::Overwrite(std::string_view name, std::string* error) const {
    std::string safe = SafeNameComponent(name);
    Entry e = Probe(safe);
    if (e == Entry::NONE) return CreateNew(safe, error);
    if (e != Entry::REGULAR_FILE) {
        if (error) *error = safe + ": not a regular file";
        OutputFile refused;
        refused.NoteFailure("(not a regular file)");
        return refused;
    }
    // O_NONBLOCK keeps a FIFO swapped in after the probe from blocking the open; the fstat below refuses it.
    int fd = ::openat(fd_, safe.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        if (error) *error = ErrnoText(safe);
        OutputFile failed;
        failed.NoteError(cause);
        return failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        if (error) *error = safe + ": not a regular file";
        ::close(fd);
        OutputFile refused;
        refused.NoteFailure("(not a regular file)");
        return refused;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    OutputFile file(fd);
    file.fresh_ = true;  // emptied, and opened at its start
    Charge(FILE_ROOM_CHARGE);
    return file;
}

std::optional<uint64_t> OutputDir::FreeBytes() const {
    struct statvfs sv {};
    if (::fstatvfs(fd_, &sv) != 0) return std::nullopt;
    return uint64_t(sv.f_bavail) * sv.f_frsize;
}

std::optional<uint64_t> OutputDir::FreeBytesFor(uint64_t need) const {
    if (!free_) return FreeBytes();
    const auto now = std::chrono::steady_clock::now();
    // Read before the file system is asked: what is written meanwhile counts against the answer twice, never
    // not at all.
    const uint64_t charged = g_outputCharged.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(free_->mutex);
        if (free_->known && now - free_->at < FREE_ANSWER_LIFE) {
            const uint64_t since = charged - free_->charged;
            if (free_->bytes > since) {
                const uint64_t left = free_->bytes - since;
                if (left >= need && left - need >= FREE_BYTES_SLACK) return left;
            }
        }
    }
    const std::optional<uint64_t> bytes = FreeBytes();
    std::lock_guard<std::mutex> lock(free_->mutex);
    free_->known = bytes.has_value();
    free_->bytes = bytes.value_or(0);
    free_->charged = charged;
    free_->at = now;
    return bytes;
}
