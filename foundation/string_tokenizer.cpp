/*
 * Cuts one text into tokens by moving a single cursor, position_, over text_ with each next()
 * call. Forwards the cursor is the index where the next token starts; backwards it is the index of
 * the next token's last character. The constructor places it past the delimiters at the starting
 * end, next() picks the scan for the direction, and the scan stores token_ and moves the cursor
 * on. Once the cursor holds kUsedUp, further calls return false and leave the last token in place.
 */
#include "foundation/string_tokenizer.h"

#include <utility>

namespace brellix {
namespace {

constexpr long kUsedUp = -1;

}  // namespace

StringTokenizer::StringTokenizer(std::string text, std::string delimiter, bool backwards,
                                 char escapeCharacter, bool skipRepeated)
    : text_(std::move(text)),
      delimiter_(std::move(delimiter)),
      escapeCharacter_(escapeCharacter),
      skipRepeated_(skipRepeated),
      backwards_(backwards) {
  // This has to come before the cursor is set, because erasing characters shifts the indices.
  if (!delimiter_.empty()) {
    const char first = delimiter_.front();
    if (text_.size() > 2 && text_[0] == escapeCharacter_ && text_[1] == first) text_.erase(0, 2);
    if (text_.size() > 2 && text_[text_.size() - 2] == escapeCharacter_ && text_.back() == first) {
      text_.erase(text_.size() - 2);
    }
  }
  const long length = static_cast<long>(delimiter_.size());
  if (backwards_) {
    position_ = static_cast<long>(text_.size()) - 1;
    while (length > 0 && position_ >= 0 && delimiterEndsAt(position_)) position_ -= length;
    if (position_ < 0) position_ = kUsedUp;
  } else {
    position_ = 0;
    // An empty delimiter compares equal everywhere and would loop forever, hence the length test.
    // A text of delimiters only leaves the cursor at text_.size(), so the first next() yields an
    // empty token.
    while (length > 0 &&
           text_.compare(static_cast<std::size_t>(position_), delimiter_.size(), delimiter_) == 0) {
      position_ += length;
    }
  }
}

bool StringTokenizer::next() {
  if (position_ == kUsedUp) return false;
  ++count_;
  return backwards_ ? nextBackwards() : nextForwards();
}

bool StringTokenizer::delimiterEndsAt(long index) const {
  const long length = static_cast<long>(delimiter_.size());
  const long begin = index + 1 - length;
  return length > 0 && begin >= 0 &&
         text_.compare(static_cast<std::size_t>(begin), delimiter_.size(), delimiter_) == 0;
}

bool StringTokenizer::nextForwards() {
  const std::size_t from = static_cast<std::size_t>(position_);
  std::size_t found = delimiter_.empty() ? std::string::npos : text_.find(delimiter_, from);
  bool passedEscape = false;
  // In a\.b.c with delimiter "." the first hit is at 2, behind an escape, and the next at 4, so
  // the token is a\.b until unescape() makes it a.b.
  while (found != std::string::npos && found > 0 && text_[found - 1] == escapeCharacter_) {
    found = text_.find(delimiter_, found + 1);
    passedEscape = true;
  }
  if (found == std::string::npos) {
    token_ = from < text_.size() ? text_.substr(from) : std::string();
    position_ = kUsedUp;
    nextDelimiter_ = -1;
  } else {
    token_ = text_.substr(from, found - from);
    nextDelimiter_ = static_cast<long>(found);
    std::size_t after = found + delimiter_.size();
    if (skipRepeated_) {
      while (text_.compare(after, delimiter_.size(), delimiter_) == 0) after += delimiter_.size();
    }
    position_ = static_cast<long>(after);
  }
  if (passedEscape) unescape();
  return !token_.empty();
}

bool StringTokenizer::nextBackwards() {
  const long length = static_cast<long>(delimiter_.size());
  std::size_t found = delimiter_.empty()
                          ? std::string::npos
                          : text_.rfind(delimiter_, static_cast<std::size_t>(position_));
  bool passedEscape = false;
  while (found != std::string::npos && found > 0 && text_[found - 1] == escapeCharacter_) {
    // Index found - 1 holds the escape, so the search resumes at found - 2; when found is 1,
    // nothing lies before the escape.
    found = found >= 2 ? text_.rfind(delimiter_, found - 2) : std::string::npos;
    passedEscape = true;
  }
  if (found == std::string::npos) {
    token_ = text_.substr(0, static_cast<std::size_t>(position_) + 1);
    position_ = kUsedUp;
    nextDelimiter_ = -1;
  } else {
    const std::size_t begin = found + delimiter_.size();
    const std::size_t end = static_cast<std::size_t>(position_) + 1;
    token_ = begin < end ? text_.substr(begin, end - begin) : std::string();
    nextDelimiter_ = static_cast<long>(found);
    long position = static_cast<long>(found) - 1;
    if (skipRepeated_) {
      while (position >= 0 && delimiterEndsAt(position)) position -= length;
    }
    // A delimiter at index 0 ends the scan without a last empty token, whereas forwards a trailing
    // delimiter leaves one for the following next() call.
    position_ = position < 0 ? kUsedUp : position;
  }
  if (passedEscape) unescape();
  return !token_.empty();
}

void StringTokenizer::unescape() {
  const std::string escaped = std::string(1, escapeCharacter_) + delimiter_;
  std::size_t pos = 0;
  while ((pos = token_.find(escaped, pos)) != std::string::npos) {
    token_.erase(pos, 1);
    pos += delimiter_.size();
  }
}

}  // namespace brellix
