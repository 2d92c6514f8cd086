#include "servicecore/buffer_file_window.h"

namespace brellix::logging {
namespace {

// Bytes passed before the pending ones are moved to the front.
constexpr std::size_t kCompactBytes = 256 * 1024;

}  // namespace

bool FileWindow::readMore() {
  lastPiece_ = 0;
  if (isEof_) return true;
  std::string chunk;
  if (!file_->readAt(readTo_, kPieceBytes, chunk)) {
    error_ = file_->lastError();
    return false;
  }
  readTo_ += static_cast<std::int64_t>(chunk.size());
  if (chunk.size() < kPieceBytes) isEof_ = true;
  if (head_ >= kCompactBytes || head_ == pending_.size()) {
    pending_.erase(0, head_);
    head_ = 0;
  }
  pending_ += chunk;
  lastPiece_ = chunk.size();
  return true;
}

}  // namespace brellix::logging
