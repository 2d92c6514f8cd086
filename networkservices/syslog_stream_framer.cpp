#include "networkservices/syslog_stream_framer.h"

#include <algorithm>

namespace brellix::syslog {

namespace {

// A length of more digits than this is no octet count but text.
constexpr std::size_t kMaxCountDigits = 9;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isTrailer(char c) { return c == '\n' || c == '\0'; }

// The first line feed or zero byte of `data` from `from` on, or npos. Two vectorised searches
// instead of a byte loop: zero bytes are rare, so the second one usually scans one line.
std::size_t findTrailer(std::string_view data, std::size_t from) {
  std::size_t at = data.find('\n', from);
  const std::size_t zero =
      data.substr(0, at == std::string_view::npos ? data.size() : at).find('\0', from);
  return zero != std::string_view::npos ? zero : at;
}

}  // namespace

SyslogStreamFramer::SyslogStreamFramer(std::size_t maxMessageLength)
    : maxMessageLength_(std::max<std::size_t>(maxMessageLength, 1)) {}

bool SyslogStreamFramer::decideFraming(std::string_view& data) {
  if (pending_.empty()) {
    std::size_t skip = 0;
    while (skip < data.size() && isTrailer(data[skip])) ++skip;
    data.remove_prefix(skip);
    if (data.empty()) return false;
    if (data.front() < '1' || data.front() > '9') {
      start_ = Start::Trailer;
      return true;
    }
  }
  // The digits seen so far sit in pending_ until the blank after them (or their absence) shows
  // what they are.
  while (!data.empty()) {
    char c = data.front();
    if (c == ' ' && !pending_.empty()) {
      data.remove_prefix(1);
      remaining_ = std::stoul(pending_);
      pending_.clear();
      start_ = Start::OctetCount;
      return true;
    }
    if (!isDigit(c) || pending_.size() == kMaxCountDigits) {
      start_ = Start::Trailer;
      return true;
    }
    pending_.push_back(c);
    data.remove_prefix(1);
  }
  return false;
}

void SyslogStreamFramer::take(std::string_view bytes, const MessageHandler& onMessage) {
  while (!bytes.empty()) {
    std::size_t room = maxMessageLength_ - pending_.size();
    std::size_t n = std::min(room, bytes.size());
    pending_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (pending_.size() >= maxMessageLength_) deliver(onMessage, true);
  }
}

void SyslogStreamFramer::deliver(const MessageHandler& onMessage, bool isFullPiece) {
  handOn(onMessage, pending_, isFullPiece);
  // Cleared rather than swapped out, so the next message that spans reads reuses the space.
  pending_.clear();
}

void SyslogStreamFramer::handOn(const MessageHandler& onMessage, std::string_view piece,
                                bool isFullPiece) {
  const bool continues = isContinued_;
  isContinued_ = isFullPiece;
  if (piece.empty()) return;
  isContinuation_ = continues;
  onMessage(piece);
  isContinuation_ = false;
}

void SyslogStreamFramer::append(std::string_view data, const MessageHandler& onMessage) {
  while (!data.empty()) {
    if (start_ == Start::Undecided && !decideFraming(data)) return;

    if (start_ == Start::OctetCount) {
      // A message that lies whole in this read is handed on where it lies.
      if (pending_.empty() && remaining_ <= data.size() && remaining_ <= maxMessageLength_) {
        handOn(onMessage, data.substr(0, remaining_));
        data.remove_prefix(remaining_);
        remaining_ = 0;
        start_ = Start::Undecided;
        continue;
      }
      std::size_t n = std::min(remaining_, data.size());
      take(data.substr(0, n), onMessage);
      data.remove_prefix(n);
      remaining_ -= n;
      if (remaining_ == 0) {
        deliver(onMessage);
        start_ = Start::Undecided;
      }
      continue;
    }

    // Trailer framing: look for the end of this message.
    std::size_t end = 0;
    while (true) {
      const std::size_t at = findTrailer(data, end);
      if (at == std::string_view::npos) {
        take(data, onMessage);
        return;
      }
      bool endsMessage = data[at] == '\0' || at + 1 == data.size() || data[at + 1] == '<';
      if (endsMessage) {
        if (pending_.empty() && at <= maxMessageLength_) {
          handOn(onMessage, data.substr(0, at));
        } else {
          take(data.substr(0, at), onMessage);
          deliver(onMessage);
        }
        data.remove_prefix(at + 1);
        start_ = Start::Undecided;
        break;
      }
      end = at + 1;  // a line feed inside a multi-line text
    }
  }
}

void SyslogStreamFramer::finish(const MessageHandler& onMessage) {
  deliver(onMessage);
  start_ = Start::Undecided;
  remaining_ = 0;
}

}  // namespace brellix::syslog
