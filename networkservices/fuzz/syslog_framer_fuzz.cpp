// The bytes of one TCP syslog connection, cut into messages and split into priority and text.
// The first input byte chooses where the stream is broken into reads, so framing decisions
// that depend on what has arrived so far are exercised too. No message is empty or longer than
// the limit, no byte is invented, and every priority maps to names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "networkservices/syslog_priority.h"
#include "networkservices/syslog_stream_framer.h"
#include "servicecore/syslog_message.h"

namespace {

constexpr std::size_t kMaxMessageLength = 2048;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t readSize = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t delivered = 0;
  const auto onMessage = [&](std::string_view message) {
    if (message.empty()) fail("empty message handed on");
    if (message.size() > kMaxMessageLength) fail("message longer than the limit");
    delivered += message.size();
    const auto split = brellix::syslog::splitPriority(message);
    if (split.text.size() > message.size()) fail("text longer than the message");
    (void)brellix::syslog::SyslogMessage::facilityNameOf(
        brellix::syslog::facilityOf(split.priority));
    (void)brellix::syslog::SyslogMessage::severityNameOf(
        brellix::syslog::severityOf(split.priority));
  };
  brellix::syslog::SyslogStreamFramer framer(kMaxMessageLength);
  while (!stream.empty()) {
    const auto piece = stream.substr(0, readSize);
    stream.remove_prefix(piece.size());
    framer.append(piece, onMessage);
    if (framer.pendingBytes() > kMaxMessageLength) fail("connection holds more than the limit");
  }
  framer.finish(onMessage);
  if (delivered > size - 1) fail("more bytes handed on than received");
  return 0;
}
