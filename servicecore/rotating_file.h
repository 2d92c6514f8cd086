#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::logging {

// The pair of files of the text log ("_1" and "_2"). Lines are appended to the current file;
// once it has grown past the size limit the next line empties the other file of the pair and
// continues there. The size counts the bytes actually written. Any thread may call; a lock
// guards the open file.
class RotatingFile {
 public:
  RotatingFile() = default;
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Sets up the pair and opens the file to continue with: the first one, unless it exists and
  // is already larger than the limit, then the second one. Neither is emptied here.
  void setFiles(std::string firstPath, std::string secondPath, std::int64_t limitBytes);

  struct WriteResult {
    bool isSwitched = false;  // the line went to the other file of the pair, emptied first
    bool isWritten = false;   // false when no file is open or the write failed
  };
  WriteResult write(std::string_view line);

  // The current file's bytes on disk, and its name in its folder once after each open: false
  // when no file is open or the disk did not take them.
  bool sync();

  void close();

  std::string currentPath() const;
  // Both files of the pair (empty before setFiles).
  std::vector<std::string> paths() const;
  std::int64_t size() const;
  // Why no file is open, as said on standard error; empty while one is.
  std::string refusal() const;

 private:
  bool openForAppend();      // under mutex_
  bool openFile(int flags);  // under mutex_
  // Says on standard error why the current file cannot be opened, once per reason; under mutex_.
  void sayRefusal(const std::string& reason);

  mutable std::mutex mutex_;  // guards everything below
  int fd_ = -1;
  bool isNameSynced_ = false;  // the open file's name is on disk
  std::int64_t size_ = 0;
  std::int64_t limitBytes_ = 0;
  std::string currentPath_;
  std::string lastRefusal_;  // why the current file could not be opened, said once
  std::string firstPath_;
  std::string secondPath_;
};

}  // namespace brellix::logging
