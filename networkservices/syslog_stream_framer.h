#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brellix::syslog {

// Cuts the byte stream of one TCP connection into syslog messages. Each connection has its own
// framer, so two connections never mix.
//
// Two framings are recognised at the start of every message (RFC 6587):
// - octet counting: a length in decimal, one blank, then exactly that many bytes;
// - a trailer: the message ends at a line feed that is followed by "<" (the next message's
//   priority), at a line feed that is the last byte received so far, or at a zero byte. A line
//   feed inside the received data and not followed by "<" belongs to the message, so multi-line
//   texts stay whole. The trailer itself is not part of the message.
// Empty messages (runs of trailers) are skipped. A message that grows beyond the maximum length
// is handed on in pieces of that length, so a connection never holds more than that. What is
// left when the connection closes is handed on by finish().
//
// Not thread-safe: one connection's data arrives on one thread.
class SyslogStreamFramer {
 public:
  using MessageHandler = std::function<void(std::string_view message)>;

  explicit SyslogStreamFramer(std::size_t maxMessageLength);

  void append(std::string_view data, const MessageHandler& onMessage);
  // The end of the stream: hands on a message still pending (without its trailer).
  void finish(const MessageHandler& onMessage);

  std::size_t pendingBytes() const { return pending_.size(); }
  // During a call of the message handler: true when the piece handed on continues a message
  // whose earlier piece (of the maximum length) was handed on before.
  bool isContinuation() const { return isContinuation_; }

 private:
  enum class Start { Undecided, OctetCount, Trailer };

  // Reads the start of a message and decides its framing once enough bytes are there; false
  // when more bytes are needed. Consumes an octet count and the trailers before a message.
  bool decideFraming(std::string_view& data);
  // Adds message bytes, handing on full pieces of the maximum length.
  void take(std::string_view bytes, const MessageHandler& onMessage);
  // Hands on what is pending; `isFullPiece` when the message goes on after it.
  void deliver(const MessageHandler& onMessage, bool isFullPiece = false);
  // Hands on one piece (skipped when empty) and keeps track of where its message stands.
  void handOn(const MessageHandler& onMessage, std::string_view piece, bool isFullPiece = false);

  std::size_t maxMessageLength_;
  std::string pending_;
  Start start_ = Start::Undecided;
  // Bytes still to come of an octet-counted message.
  std::size_t remaining_ = 0;
  // A full piece was handed on and its message goes on.
  bool isContinued_ = false;
  bool isContinuation_ = false;
};

}  // namespace brellix::syslog
