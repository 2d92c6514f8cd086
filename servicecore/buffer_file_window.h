#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "servicecore/buffer_file.h"

namespace brellix::logging {

// The bytes of a buffer file read a piece at a time from its start: those not passed yet
// (text()), where they stand in the file, and whether the file ends behind them. Every pass over a
// file (a read, a count, a tally) has one of its own; `file` stays open while it lives.
class FileWindow {
 public:
  // Bytes read from a file at a time.
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  explicit FileWindow(BufferFile& file) : file_(&file) {}

  std::string_view text() const { return std::string_view(pending_).substr(head_); }
  // The file offset of text()'s first byte.
  std::int64_t offset() const {
    return readTo_ - static_cast<std::int64_t>(pending_.size() - head_);
  }
  bool isEof() const { return isEof_; }
  // Reads the next piece behind text(), unless the file ended; false on a read error (error()).
  bool readMore();
  // The bytes the last readMore() added (until the next one).
  std::string_view lastPiece() const {
    return std::string_view(pending_).substr(pending_.size() - lastPiece_);
  }
  void consume(std::size_t count) { head_ += count; }
  const std::string& error() const { return error_; }

 private:
  BufferFile* file_;
  // Bytes read; those from head_ on are not passed yet.
  std::string pending_;
  std::size_t head_ = 0;
  std::size_t lastPiece_ = 0;
  std::int64_t readTo_ = 0;
  bool isEof_ = false;
  std::string error_;
};

}  // namespace brellix::logging
