#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads line records from a file that is already open, chunk by chunk. The file may be 8-bit
// text or UTF-16 (detected on request from its first chunk: a byte-order mark, or zero bytes);
// UTF-16 comes back as UTF-8. Records end with the delimiter (CR LF, or LF alone in LF mode),
// which they keep; the last line is returned also without one, and a line is returned whole
// however many chunks it spans.
//
// The reader does not own the descriptor unless told so. Like the other legacy classes it
// reports failure by its result and keeps the reason as text (GetStatusText). One thread at a
// time.
class CFlatFile {
 public:
  static constexpr int kDelimiterCrLf = 0;
  static constexpr int kDelimiterLf = 1;  // any mode other than kDelimiterCrLf
  static constexpr const char* kEndText = "No Valid Data";

  CFlatFile(int fd, int delimiterMode, std::uint32_t chunkSize, bool ownsHandle = false);
  ~CFlatFile();
  CFlatFile(const CFlatFile&) = delete;
  CFlatFile& operator=(const CFlatFile&) = delete;

  // Resets the reader for a new chunk size; false (with the reason as status text) when the
  // size is 0 or the buffer cannot be had, and every read then fails.
  bool Init(std::uint32_t chunkSize);

  // Copies the next record, zero-terminated, into `out` (capacity `size`) and returns 1; 0 at the
  // end of the data or on a failure. A record that does not fit is handed out in pieces of
  // size - 1 bytes by successive calls, so nothing is lost.
  int ReadRecord(char* out, std::size_t size, bool detectUtf16);
  // The next record (or the rest of one that ReadRecord began); false at the end or on failure.
  bool ReadLine(std::string& out, bool detectUtf16);

  // Moves to the start of the file and forgets everything read, the end state included.
  bool Rewind();
  // Closes the descriptor when the reader owns it, and drops the buffers.
  void Close();

  // "No Valid Data" once the end is reached, the failure text after a failure, else empty.
  const std::string& GetStatusText() const { return statusText_; }
  // True once a chunk was read as UTF-16.
  bool IsUtf16Seen() const { return utf16Seen_; }

 private:
  enum class Encoding { Undecided, Bytes, Utf16Le, Utf16Be };

  bool nextRecord(std::string& record, bool detectUtf16);
  bool readChunk(bool detectUtf16);
  void consume(const unsigned char* data, std::size_t count, bool detectUtf16);
  // Decides from the first bytes (head_) and returns how many of them are a byte-order mark.
  std::size_t decideEncoding(bool detectUtf16);
  void decode(const unsigned char* data, std::size_t count);
  void resetState();

  int fd_;
  bool ownsHandle_;
  std::string delimiter_;
  std::vector<unsigned char> chunk_;

  bool endReached_ = false;
  bool atEndOfFile_ = false;
  bool utf16Seen_ = false;
  std::string statusText_;
  std::uint64_t totalRead_ = 0;

  Encoding encoding_ = Encoding::Undecided;
  // The first bytes of the file, held until there are enough to decide the encoding.
  std::vector<unsigned char> head_;
  // A byte of an unfinished UTF-16 code unit, and a high surrogate waiting for its pair.
  std::vector<unsigned char> pendingUnitBytes_;
  char16_t pendingHighSurrogate_ = 0;

  // Decoded text not yet handed out, from pendingPos_ on; the delimiter search has already
  // looked at everything before scanFrom_.
  std::string pending_;
  std::size_t pendingPos_ = 0;
  std::size_t scanFrom_ = 0;

  // A record partly handed out by ReadRecord.
  std::string record_;
  std::size_t recordPos_ = 0;
};
