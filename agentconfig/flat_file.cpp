/*
 * Reads a descriptor chunk by chunk, turns the bytes into text in pending_, and cuts that text
 * into records at the delimiter. ReadRecord and ReadLine both draw on nextRecord, which calls
 * readChunk until a delimiter or the end of the data turns up; readChunk passes its bytes through
 * consume to decode. The encoding is settled once, from the first bytes, and holds until the state
 * is reset, so detectUtf16 matters on the calls made before that. An empty chunk_ or a set
 * endReached_ makes reads fail.
 */
#include "agentconfig/flat_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/string_helpers.h"

namespace {

// Stands for a UTF-16 unit that does not form a character (a lone surrogate, a stray byte).
constexpr char kDefaultCharacter = '@';

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

CFlatFile::CFlatFile(int fd, int delimiterMode, std::uint32_t chunkSize, bool ownsHandle)
    : fd_(fd),
      ownsHandle_(ownsHandle),
      delimiter_(delimiterMode == kDelimiterCrLf ? "\r\n" : "\n") {
  // A failure stays in the status text and makes every read fail.
  (void)Init(chunkSize);
}

CFlatFile::~CFlatFile() { Close(); }

// Does not seek: reading goes on from wherever the descriptor stands, but the encoding is decided
// afresh from the next bytes. Rewind is the call that returns to the start.
bool CFlatFile::Init(std::uint32_t chunkSize) {
  resetState();
  // Emptied before the checks, because nextRecord takes an empty chunk_ as a reader that cannot
  // read. Both failure paths below rely on this.
  chunk_.clear();
  if (chunkSize == 0) {
    statusText_ = "CFlatFile: the chunk size must be above 0";
    return false;
  }
  try {
    chunk_.assign(chunkSize, 0);
  } catch (const std::bad_alloc&) {
    statusText_ =
        "CFlatFile: cannot allocate a chunk buffer of " + std::to_string(chunkSize) + " bytes";
    return false;
  }
  return true;
}

// Leaves fd_, delimiter_ and chunk_ alone, and also utf16Seen_, which therefore stays true through
// Rewind, Init and Close.
void CFlatFile::resetState() {
  endReached_ = false;
  atEndOfFile_ = false;
  statusText_.clear();
  totalRead_ = 0;
  encoding_ = Encoding::Undecided;
  head_.clear();
  pendingUnitBytes_.clear();
  pendingHighSurrogate_ = 0;
  pending_.clear();
  pendingPos_ = 0;
  scanFrom_ = 0;
  record_.clear();
  recordPos_ = 0;
}

// With size 5 the record "abcdefg\n" comes out as "abcd" and then "efg\n", since one byte goes to
// the terminator. The cut is made by bytes, so it can fall inside a multi-byte character.
int CFlatFile::ReadRecord(char* out, std::size_t size, bool detectUtf16) {
  if (out == nullptr || size < 2) {
    statusText_ = "CFlatFile::ReadRecord: the output buffer must hold at least 2 bytes";
    return 0;
  }
  // True both when nothing has been read yet and when the last record has been handed out to its
  // end.
  if (recordPos_ >= record_.size()) {
    record_.clear();
    recordPos_ = 0;
    if (!nextRecord(record_, detectUtf16)) return 0;
  }
  const std::size_t count = std::min(size - 1, record_.size() - recordPos_);
  std::memcpy(out, record_.data() + recordPos_, count);
  out[count] = '\0';
  recordPos_ += count;
  return 1;
}

bool CFlatFile::ReadLine(std::string& out, bool detectUtf16) {
  if (recordPos_ < record_.size()) {
    out.assign(record_, recordPos_);
    record_.clear();
    recordPos_ = 0;
    return true;
  }
  return nextRecord(out, detectUtf16);
}

// Returns false without touching the status text once the end or a failure has been recorded, so
// the first reason stays readable.
bool CFlatFile::nextRecord(std::string& record, bool detectUtf16) {
  if (endReached_ || chunk_.empty()) return false;
  for (;;) {
    const std::size_t found = pending_.find(delimiter_, scanFrom_);
    if (found != std::string::npos) {
      const std::size_t end = found + delimiter_.size();
      record.assign(pending_, pendingPos_, end - pendingPos_);
      pendingPos_ = scanFrom_ = end;
      // Consumed text is erased once it makes up more than half of the buffer, which keeps the
      // copying small. With 100 bytes of 10-byte records, the first erase follows the sixth record
      // (60 > 50) and moves 40 bytes.
      if (pendingPos_ > pending_.size() / 2) {
        pending_.erase(0, pendingPos_);
        pendingPos_ = scanFrom_ = 0;
      }
      return true;
    }
    // A delimiter may begin in the last bytes and end in the next chunk.
    const std::size_t overlap = delimiter_.size() - 1;
    // If pending_ is "ab\r" and the delimiter is CR LF, the search resumes at index 2, so the "\r"
    // is looked at again together with a "\n" from the next chunk. The max keeps the search from
    // going back into records already returned.
    scanFrom_ = std::max(pendingPos_, pending_.size() > overlap ? pending_.size() - overlap : 0);

    // An unterminated last line is returned first; the call after it finds pending_ empty and
    // reports the end.
    if (atEndOfFile_) {
      if (pendingPos_ < pending_.size()) {
        record.assign(pending_, pendingPos_);
        pending_.clear();
        pendingPos_ = scanFrom_ = 0;
        return true;
      }
      endReached_ = true;
      statusText_ = kEndText;
      return false;
    }
    if (!readChunk(detectUtf16)) {
      endReached_ = true;
      return false;
    }
  }
}

bool CFlatFile::readChunk(bool detectUtf16) {
  ssize_t count;
  // A signal can interrupt read() before any byte has arrived; that is no failure, so the read is
  // repeated.
  do {
    count = ::read(fd_, chunk_.data(), chunk_.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    statusText_ = "CFlatFile: read descriptor " + std::to_string(fd_) + " after byte " +
                  std::to_string(totalRead_) + ": " + errnoText(errno);
    return false;
  }
  if (count == 0) {
    atEndOfFile_ = true;
    // The empty call lets consume settle an encoding still undecided for want of bytes and close a
    // character cut off by the end of the file. atEndOfFile_ must be set before it.
    consume(nullptr, 0, detectUtf16);
    return true;
  }
  totalRead_ += static_cast<std::uint64_t>(count);
  consume(chunk_.data(), static_cast<std::size_t>(count), detectUtf16);
  return true;
}

void CFlatFile::consume(const unsigned char* data, std::size_t count, bool detectUtf16) {
  if (encoding_ == Encoding::Undecided) {
    head_.insert(head_.end(), data, data + count);
    // A byte-order mark needs two bytes, even when chunks are smaller.
    if (head_.size() < 2 && !atEndOfFile_) return;
    const std::size_t skip = decideEncoding(detectUtf16);
    std::vector<unsigned char> head;
    head.swap(head_);
    decode(head.data() + skip, head.size() - skip);
  } else {
    decode(data, count);
  }
  // Half a code unit, a waiting high surrogate, or both together leave a single '@' at the end of
  // the text.
  if (atEndOfFile_ && encoding_ != Encoding::Bytes) {
    if (!pendingUnitBytes_.empty() || pendingHighSurrogate_ != 0) pending_ += kDefaultCharacter;
    pendingUnitBytes_.clear();
    pendingHighSurrogate_ = 0;
  }
}

// A tie between the two zero counts goes to little-endian. The bytes 61 00 62 00 have two zeros at
// odd places and give little-endian; 00 61 00 62 gives big-endian. Without a mark nothing is
// skipped, so 0 is returned.
std::size_t CFlatFile::decideEncoding(bool detectUtf16) {
  encoding_ = Encoding::Bytes;
  if (!detectUtf16 || head_.size() < 2) return 0;
  if (head_[0] == 0xFF && head_[1] == 0xFE) {
    encoding_ = Encoding::Utf16Le;
    utf16Seen_ = true;
    return 2;
  }
  if (head_[0] == 0xFE && head_[1] == 0xFF) {
    encoding_ = Encoding::Utf16Be;
    utf16Seen_ = true;
    return 2;
  }
  // Text without a mark: zero bytes do not occur in 8-bit text but are the high halves of
  // ASCII characters in UTF-16, which tells the byte order too.
  std::size_t zerosAtEven = 0;
  std::size_t zerosAtOdd = 0;
  for (std::size_t i = 0; i < head_.size(); ++i) {
    if (head_[i] == 0) ++(i % 2 == 0 ? zerosAtEven : zerosAtOdd);
  }
  if (zerosAtEven + zerosAtOdd > 0) {
    encoding_ = zerosAtOdd >= zerosAtEven ? Encoding::Utf16Le : Encoding::Utf16Be;
    utf16Seen_ = true;
  }
  return 0;
}

// Bytes are taken one at a time because a chunk may end in the middle of a code unit or between
// two surrogates; both halves wait in members for the next call.
void CFlatFile::decode(const unsigned char* data, std::size_t count) {
  if (encoding_ == Encoding::Bytes) {
    pending_.append(reinterpret_cast<const char*>(data), count);
    return;
  }
  std::wstring decoded;
  for (std::size_t i = 0; i < count; ++i) {
    pendingUnitBytes_.push_back(data[i]);
    if (pendingUnitBytes_.size() < 2) continue;
    const unsigned char first = pendingUnitBytes_[0];
    const unsigned char second = pendingUnitBytes_[1];
    pendingUnitBytes_.clear();
    const auto unit = static_cast<char16_t>(encoding_ == Encoding::Utf16Le ? first | second << 8
                                                                           : second | first << 8);
    if (pendingHighSurrogate_ != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: the units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t cp = 0x10000 +
                            ((static_cast<char32_t>(pendingHighSurrogate_) - 0xD800) << 10) +
                            (static_cast<char32_t>(unit) - 0xDC00);
        decoded += static_cast<wchar_t>(cp);
        pendingHighSurrogate_ = 0;
        continue;
      }
      // The waiting high surrogate has no partner and becomes '@'. The current unit is not used up
      // by that and goes through the checks below, as it may be a high surrogate itself.
      decoded += kDefaultCharacter;
      pendingHighSurrogate_ = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pendingHighSurrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      decoded += kDefaultCharacter;
    } else {
      decoded += static_cast<wchar_t>(unit);
    }
  }
  pending_ += brellix::toNarrow(decoded);
}

bool CFlatFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    // Saved at once, since later library calls may overwrite errno before the message is built.
    const int err = errno;
    resetState();
    // Has to follow resetState, which clears the flag; reads then fail instead of going on from
    // the old position.
    endReached_ = true;
    statusText_ = "CFlatFile: rewind descriptor " + std::to_string(fd_) + ": " + errnoText(err);
    return false;
  }
  resetState();
  return true;
}

// May be called more than once: fd_ is -1 after the first call, so the destructor does not close
// the number again after it may have been reused.
void CFlatFile::Close() {
  if (ownsHandle_ && fd_ >= 0) {
    // Linux releases the descriptor even when close() reports an error; nothing is left to do.
    (void)::close(fd_);
  }
  fd_ = -1;
  resetState();
  chunk_.clear();
  chunk_.shrink_to_fit();
}
