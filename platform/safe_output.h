// The only way anything is written: one name component at a time under a folder the user picked.
//
// A name read from a disk or a results file is data, never a path. Each output file or folder is created by
// openat/mkdirat relative to an open folder descriptor, with O_NOFOLLOW and O_EXCL, so nothing is written outside
// that folder and an existing symbolic link is never followed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Longest name component in bytes (Linux NAME_MAX).
constexpr size_t MAX_NAME_BYTES = 255;

// One safe component: '/', '\\', NUL and control characters become '_'; "", "." and ".." become "_", "_." and
// "_.."; a name longer than MAX_NAME_BYTES is cut on a UTF-8 character boundary.
std::string SafeNameComponent(std::string_view name);

class OutputFile {
  public:
    OutputFile() = default;
    explicit OutputFile(int fd) : fd_(fd) {}
    OutputFile(OutputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OutputFile& operator=(OutputFile&& o) noexcept;
    ~OutputFile();
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // Writes all of data; false on any error (a full disk included).
    bool Write(const void* data, size_t length);
    // Closes, reporting a failure of the final flush.
    bool Close();

  private:
    int fd_ = -1;
};

class OutputDir {
  public:
    // What stands under a name already.
    enum class Entry { NONE, REGULAR_FILE, FOLDER, OTHER };  // OTHER: a symlink, device, socket or FIFO

    OutputDir() = default;
    OutputDir(OutputDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OutputDir& operator=(OutputDir&& o) noexcept;
    ~OutputDir();

    // Opens the folder the user picked (the path is the user's own choice, so it may be any path).
    static std::optional<OutputDir> Open(const std::string& path, std::string* error = nullptr);

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // name is made safe first in every call below.
    Entry Probe(std::string_view name) const;
    // Opens the folder under name, creating it when it does not exist. Fails when something else (a file, a
    // symlink) stands there.
    std::optional<OutputDir> MakeFolder(std::string_view name, std::string* error = nullptr) const;
    // Creates a new file; fails when anything stands under the name.
    OutputFile CreateNew(std::string_view name, std::string* error = nullptr) const;
    // Truncates and opens an existing regular file; never a symlink or special file. Creates it when absent.
    OutputFile Overwrite(std::string_view name, std::string* error = nullptr) const;

    // Free bytes on the file system that holds this folder (statvfs); nullopt when it cannot be told.
    std::optional<uint64_t> FreeBytes() const;

  private:
    explicit OutputDir(int fd) : fd_(fd) {}
    int fd_ = -1;
};
