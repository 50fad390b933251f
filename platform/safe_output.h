// The only way anything is written: one name component at a time under a folder the user picked.
//
// A name read from a disk or a results file is data, never a path. Each output file or folder is created by
// openat/mkdirat relative to an open folder descriptor, with O_NOFOLLOW and O_EXCL, so nothing is written outside
// that folder and an existing symbolic link is never followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Longest name component in bytes (Linux NAME_MAX).
constexpr size_t MAX_NAME_BYTES = 255;

// One safe component: '/', '\\', NUL and control characters become '_'; "", "." and ".." become "_", "_." and
// "_.."; a name longer than MAX_NAME_BYTES keeps its extension (up to 16 bytes from its last '.'), and its stem is
// cut on a UTF-8 character boundary and marked "~" + eight hex digits of a hash of the whole name, so that two long
// names that differ only in the part cut off stay two names.
std::string SafeNameComponent(std::string_view name);
// SafeNameComponent(name) with suffix after it; the name is cut as above so the suffix always fits.
std::string SuffixedName(std::string_view name, std::string_view suffix);

// The text of a failed system call's cause, as a result row shows it: "No 28 (No space left on device)".
std::string ErrnoReason(int error);

class OutputFile {
  public:
    OutputFile() = default;
    explicit OutputFile(int fd) : fd_(fd) {}
    OutputFile(OutputFile&& o) noexcept
        : fd_(o.fd_), failure_(std::move(o.failure_)), noRoom_(o.noRoom_), fresh_(o.fresh_) {
        o.fd_ = -1;
        o.fresh_ = false;
    }
    OutputFile& operator=(OutputFile&& o) noexcept;
    ~OutputFile();
    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor, for a caller that moves the write position or sizes the file itself: from here on the file
    // no longer counts as fresh (Rewind and Length ask the system again).
    int Descriptor() const {
        fresh_ = false;
        return fd_;
    }
    // Sets the write position to the file's start; false on any error. A file just made by CreateNew or Overwrite
    // and not touched since is there already: that costs no call.
    bool Rewind();
    // Writes all of data; false on any error (a full disk included).
    bool Write(const void* data, size_t length);
    // Moves the write position length bytes on without writing them: the bytes passed over read as zeros (a hole
    // where the file system keeps them) once something is written after them or EndAtPosition extends the file
    // over them. For copying zeros that are known to be zeros without writing them. false on any error.
    bool Skip(uint64_t length);
    // The file ends at the write position: a Skip at its end becomes zeros (the file is extended, never cut).
    // false on any error (a full disk included).
    bool EndAtPosition();
    // Closes, reporting a failure of the final flush.
    bool Close();
    // Bytes the file holds now; 0 when it cannot be told (and for a fresh file, without asking).
    uint64_t Length() const;

    // Why the file could not be created or written, beside the writer's outcome: a failed create or write
    // records its errno here, and a writer records a source it could not read. The first cause is kept.
    void NoteFailure(std::string reason) {
        if (failure_.empty()) failure_ = std::move(reason);
    }
    // A failed system call's errno, as NoteFailure(ErrnoReason(error)); a full file system or quota (ENOSPC,
    // EDQUOT) also marks the target as without room.
    void NoteError(int error);
    // The target has no room for the file: a create, write or close failed because its file system (or the
    // user's quota) is full, or a writer found less free space than its rule asks of any file.
    void NoteNoRoom(std::string reason) {
        NoteFailure(std::move(reason));
        noRoom_ = true;
    }
    const std::string& Failure() const { return failure_; }
    bool NoRoom() const { return noRoom_; }

  private:
    friend class OutputDir;
    int fd_ = -1;
    std::string failure_;
    bool noRoom_ = false;
    // Made empty by CreateNew or Overwrite and not written, moved or handed out since: empty, its position at 0.
    mutable bool fresh_ = false;
};

class OutputDir {
  public:
    // What stands under a name already.
    enum class Entry { NONE, REGULAR_FILE, FOLDER, OTHER };  // OTHER: a symlink, device, socket or FIFO

    OutputDir();
    OutputDir(OutputDir&& o) noexcept;
    OutputDir& operator=(OutputDir&& o) noexcept;
    ~OutputDir();

    // Opens the folder the user picked (the path is the user's own choice, so it may be any path).
    static std::optional<OutputDir> Open(const std::string& path, std::string* error = nullptr);

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // name is made safe first in every call below.
    Entry Probe(std::string_view name) const;
    // Opens the folder under name, creating it when it does not exist. Fails when something else (a file, a
    // symlink) stands there; noRoom, when given, tells whether it failed because the file system is full.
    std::optional<OutputDir> MakeFolder(std::string_view name, std::string* error = nullptr,
                                        bool* noRoom = nullptr) const;
    // Creates a new file; fails when anything stands under the name.
    OutputFile CreateNew(std::string_view name, std::string* error = nullptr) const;
    // Truncates and opens an existing regular file; never a symlink or special file. Creates it when absent.
    OutputFile Overwrite(std::string_view name, std::string* error = nullptr) const;

    // Removes the regular file under name (a failed file's remains); false when it cannot.
    bool RemoveFile(std::string_view name) const;
    // Renames from to a new name to that nothing stands under yet; false when it cannot.
    bool RenameNew(std::string_view from, std::string_view to) const;

    // Free bytes on the file system that holds this folder (statvfs); nullopt when it cannot be told.
    std::optional<uint64_t> FreeBytes() const;
    // FreeBytes for a writer that is about to write need bytes and refuses the file when fewer are free: the
    // folder's file system is asked once and then again only when a second has passed or its last answer, less
    // what every OutputFile of the process may have taken since (each byte written or passed over, and
    // FILE_ROOM_CHARGE per file made), leaves less than FREE_BYTES_SLACK above need. Then the answer is a lower
    // bound of what FreeBytes would say (others' writes aside), so a file is refused exactly when FreeBytes would
    // refuse it; a copy of many small files costs no statvfs each.
    std::optional<uint64_t> FreeBytesFor(uint64_t need) const;

  private:
    struct FreeCache;
    explicit OutputDir(int fd);
    int fd_ = -1;
    std::unique_ptr<FreeCache> free_;
};

// What a file made in an output folder is counted to take beyond its bytes (its inode, its last block rounded up)
// by OutputDir::FreeBytesFor; more than any file system here takes.
constexpr uint64_t FILE_ROOM_CHARGE = 64 << 10;
// How far above what a writer needs the free space estimated by OutputDir::FreeBytesFor must stay for the file
// system not to be asked again.
constexpr uint64_t FREE_BYTES_SLACK = 256ull << 20;
