#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::logging {

// What tells a file from another that had its name before: its inode, size and time of last
// change (a file read back is not written any more).
struct FileIdentity {
  std::uint64_t inode = 0;
  std::int64_t size = -1;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An XML buffer file opened for reading and writing at given offsets, created readable by its
// owner only. Move-only; the destructor closes it. Errors keep the system's text in lastError().
// One thread at a time.
//
// Buffer files live in a folder the service runs as root in, and what they hold becomes event
// records: every function here opens the file's folder as a private folder (refused when someone
// else may write it or it is a link) and works on the file through that folder's descriptor. A
// file there that is a link, not a regular file of this account, or has other names is refused
// (lastErrno() EACCES), never followed, read or changed.
//
// A buffer file belongs to the process that holds its lock (flock, exclusive): the writer of a
// live file and the read-back of a file hold it for as long as they use the file, and the lock
// goes with the process. openLocked takes the lock or fails with EWOULDBLOCK when another open
// file holds it (another process, or another descriptor of this one); the lock stays with the
// file across renames.
class BufferFile {
 public:
  BufferFile() = default;
  ~BufferFile();
  BufferFile(BufferFile&& other) noexcept;
  BufferFile& operator=(BufferFile&& other) noexcept;
  BufferFile(const BufferFile&) = delete;
  BufferFile& operator=(const BufferFile&) = delete;

  // Opens the file, creating it when it is missing (or, with `isTruncated`, emptying it).
  bool open(const std::string& path, bool isTruncated = false);
  // Opens an existing file for reading only (it takes no lock).
  bool openForReading(const std::string& path);
  // Opens the file (creating it with `isCreated`) and takes its lock; fails with EWOULDBLOCK when
  // the lock is held elsewhere, ENOENT when the file is missing (or lost its name meanwhile).
  bool openLocked(const std::string& path, bool isCreated);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  // The path the file was opened under.
  const std::string& path() const { return path_; }
  // Notes that the file was renamed to `path` (its descriptor, and lock, stay).
  void setPath(const std::string& path) { path_ = path; }

  // The size in bytes, or -1.
  std::int64_t size();
  // The file's identity; size -1 when it cannot be had.
  FileIdentity identity();
  // Reads up to `count` bytes at `offset` into `out` (fewer at the end of the file).
  bool readAt(std::int64_t offset, std::size_t count, std::string& out);
  // Writes `bytes` at `offset`; `written` (when given) gets how many bytes went in, also when the
  // write fails part-way (a full disk).
  bool writeAt(std::int64_t offset, std::string_view bytes, std::size_t* written = nullptr);
  bool truncate(std::int64_t size);
  // Its bytes on the disk (fdatasync).
  bool sync();
  // How many bytes the file may still grow by, as far as the system says: the room left on its
  // disk for this process's account (root may use the blocks kept for it), and below the file
  // size limit of the process; nothing when neither says.
  std::optional<std::uint64_t> roomLeft();
  // Takes `error` (an errno value) as the failure of `call`, as if the system had returned it.
  void failWith(const char* call, int error);

  const std::string& lastError() const { return lastError_; }
  // The errno value of the last failure.
  int lastErrno() const { return lastErrno_; }

 private:
  void fail(const char* call);

  int fd_ = -1;
  std::string path_;
  std::string lastError_;
  int lastErrno_ = 0;
};

// The whole content of a file; false (with the reason in `error`) when it cannot be read or is
// refused.
bool readWholeFile(const std::string& path, std::string& content, std::string& error);
// Removes a file (a link itself, never what it names); false with the reason in `error`. A file
// that is missing counts as removed.
bool removeBufferFile(const std::string& path, std::string& error);
// Renames a file within its folder; false with the reason in `error`. Without `isReplacing`, a
// file that exists under `to` is left alone and the rename fails (EEXIST).
bool renameBufferFile(const std::string& from, const std::string& to, std::string& error,
                      bool isReplacing = true);
// Whether something exists under `path` (a link too, whatever it names).
bool isBufferFilePresent(const std::string& path);

// The file system that holds `path` (the nearest folder above it that exists, for one not made
// yet): its device and its size in bytes; nothing when neither can be had.
struct DiskOfPath {
  std::uint64_t device = 0;
  std::uint64_t bytes = 0;
};
std::optional<DiskOfPath> diskOf(const std::string& path);
// The room a write of this process finds on the disk of `folder` (root may use the blocks kept
// for it), as BufferFile::roomLeft counts it; nothing when the system does not say.
std::optional<std::uint64_t> roomOnDisk(const std::string& folder);

}  // namespace brellix::logging
