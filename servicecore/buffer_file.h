#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brellix::logging {

// An XML buffer file opened for reading and writing at given offsets, created readable by its
// owner only. Move-only; the destructor closes it. Errors keep the system's text in lastError().
// One thread at a time.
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

// The whole content of a file; false (with the reason in `error`) when it cannot be read.
bool readWholeFile(const std::string& path, std::string& content, std::string& error);

}  // namespace brellix::logging
