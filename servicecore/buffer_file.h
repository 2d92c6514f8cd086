#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brellix::logging {

// An XML buffer file opened for reading and writing at given offsets, created readable by its
// owner only. Move-only; the destructor closes it. Errors keep the system's text in lastError().
// One thread at a time.
//
// Buffer files live in a folder the service runs as root in, and what they hold becomes event
// records: every function here opens the file's folder as a private folder (refused when someone
// else may write it or it is a link) and works on the file through that folder's descriptor. A
// file there that is a link, not a regular file of this account, or has other names is refused
// (lastErrno() EACCES), never followed, read or changed.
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
  bool isOpen() const { return fd_ >= 0; }
  void close();

  // The size in bytes, or -1.
  std::int64_t size();
  // Reads up to `count` bytes at `offset` into `out` (fewer at the end of the file).
  bool readAt(std::int64_t offset, std::size_t count, std::string& out);
  bool writeAt(std::int64_t offset, std::string_view bytes);
  bool truncate(std::int64_t size);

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
// Renames a file within its folder; false with the reason in `error`.
bool renameBufferFile(const std::string& from, const std::string& to, std::string& error);
// Whether something exists under `path` (a link too, whatever it names).
bool isBufferFilePresent(const std::string& path);

}  // namespace brellix::logging
