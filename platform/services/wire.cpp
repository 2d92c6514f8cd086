/*
 * Turns service manager messages into byte frames and back, and maps configurations, statuses and
 * plain outcomes onto their fields. A message is an ordered set of unique string keys with string
 * values, and numbers travel as decimal text. The put functions fill a message that encode() then
 * frames; on the other side takeFrame() cuts a whole frame from the receive buffer, and the get
 * functions read the fields back under the same prefix. Input is checked for length, field count
 * and repeated keys before a message is handed out.
 */
#include "platform/services/wire.h"

#include <charconv>
#include <cstring>

#include "platform/visible_text.h"

namespace platform::services::wire {
namespace {

// Least significant byte first, whatever the host's byte order: 258 is written as 02 01 00 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller makes sure that four bytes exist at `offset`. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the higher bits.
std::uint32_t getU32(std::string_view in, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  }
  return value;
}

Status malformed(const std::string& why) {
  return Status::error(win32::kInvalidData, "malformed service manager message: " + why);
}

std::string key(std::string_view prefix, std::string_view name) {
  std::string k(prefix);
  k += name;
  return k;
}

}  // namespace

void Message::set(std::string key, std::string value) {
  // A key set again keeps its first position, so encode() writes fields in the order they were
  // first set.
  if (auto it = index_.find(key); it != index_.end()) {
    fields_[it->second].second = std::move(value);
    return;
  }
  // The index must come first: it copies the key that the next line moves away, and the current
  // size is the position the new field is about to take.
  index_.emplace(key, fields_.size());
  fields_.emplace_back(std::move(key), std::move(value));
}

void Message::setNumber(std::string key, std::uint64_t value) {
  set(std::move(key), std::to_string(value));
}

std::optional<std::string> Message::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return fields_[it->second].second;
}

std::string Message::getOr(std::string_view key, std::string fallback) const {
  auto value = get(key);
  return value ? std::move(*value) : std::move(fallback);
}

// Gives a number only if the whole text is one that fits 32 bits: "12x", "-1", an empty text and
// "4294967296" all read like an absent field. setNumber() takes 64 bits, so a larger value can be
// sent but is not read back here.
std::optional<std::uint32_t> Message::getNumber(std::string_view key) const {
  auto text = get(key);
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A field is its key and its value, each behind a four-byte length, and the frame's own length
// counts the body alone. One field "a" = "bc" makes a body of 4 + 1 + 4 + 2 = 11 bytes and a frame
// of 15.
std::string Message::encode() const {
  std::string body;
  for (const auto& [k, v] : fields_) {
    putU32(body, static_cast<std::uint32_t>(k.size()));
    body += k;
    putU32(body, static_cast<std::uint32_t>(v.size()));
    body += v;
  }
  std::string frame;
  frame.reserve(body.size() + 4);
  putU32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  return frame;
}

// Prefix included; 0 while the prefix is still incomplete. The announced length is not held
// against kMaxFrameBytes here, which decodeFrame() does.
std::size_t announcedFrameBytes(std::string_view input) {
  return input.size() < 4 ? 0 : 4 + static_cast<std::size_t>(getU32(input, 0));
}

// Has three outcomes: an error for malformed input, an empty optional while the frame is
// incomplete, and a message. Only with a message is `frameBytes` other than 0.
Result<std::optional<Message>> decodeFrame(std::string_view input, std::size_t& frameBytes,
                                           std::size_t maxFields) {
  frameBytes = 0;
  if (input.size() < 4) return std::optional<Message>();
  const std::uint32_t length = getU32(input, 0);
  // Checked before the body has arrived, so that an oversized frame is refused on its first four
  // bytes instead of being waited for.
  if (length > kMaxFrameBytes) {
    return malformed("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                     std::to_string(kMaxFrameBytes));
  }
  if (input.size() < 4 + static_cast<std::size_t>(length)) return std::optional<Message>();
  std::string_view body = input.substr(4, length);
  Message message;
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < body.size()) {
    // Counted before the field is read: exactly `maxFields` fields pass, and the next one ends the
    // decoding.
    if (++count > maxFields) {
      return malformed("more than " + std::to_string(maxFields) + " fields in one request");
    }
    std::string_view parts[2];
    // The first pass reads the key, the second the value; both have the same layout.
    for (auto& part : parts) {
      if (body.size() - offset < 4) return malformed("truncated field length");
      const std::uint32_t size = getU32(body, offset);
      offset += 4;
      // Compared with what is left rather than by adding to `offset`: `offset` never passes the
      // body's end, so the subtraction cannot wrap, whatever size was sent.
      if (size > body.size() - offset) return malformed("field longer than its frame");
      part = body.substr(offset, size);
      offset += size;
    }
    // set() would silently replace the earlier value, so a repeated key has to be caught before
    // it. The key is cut short for the error text, as it may be nearly as long as the frame.
    if (message.has(parts[0])) {
      return malformed("the field \"" + std::string(utf8Prefix(parts[0], 64)) + "\" appears twice");
    }
    message.set(std::string(parts[0]), std::string(parts[1]));
  }
  frameBytes = 4 + static_cast<std::size_t>(length);
  return std::optional<Message>(std::move(message));
}

Result<std::optional<Message>> takeFrame(std::string& buffer, std::size_t maxFields) {
  std::size_t frameBytes = 0;
  auto frame = decodeFrame(buffer, frameBytes, maxFields);
  // Bytes of a following frame stay at the front for the next call. After an error or an
  // incomplete frame the buffer is unchanged, so calling again without new input gives the same
  // result.
  if (frame && frame->has_value()) buffer.erase(0, frameBytes);
  return frame;
}

void putConfig(Message& message, const ServiceConfig& config, std::string_view prefix) {
  message.set(key(prefix, "name"), config.name);
  message.set(key(prefix, "displayName"), config.displayName);
  message.set(key(prefix, "description"), config.description);
  message.set(key(prefix, "imagePath"), config.imagePath);
  message.set(key(prefix, "objectName"), config.objectName);
  message.setNumber(key(prefix, "startType"), config.startType);
  message.setNumber(key(prefix, "serviceType"), config.serviceType);
  message.setNumber(key(prefix, "deleteFlag"), config.isMarkedForDelete ? 1 : 0);
  std::string sources;
  // Each source ends with a null, the last one too: "A" and "B" become "A\0B\0", and no sources an
  // empty value. A source name therefore cannot contain a null itself.
  for (const auto& source : config.eventSources) sources += source + '\0';
  message.set(key(prefix, "eventSources"), sources);
  message.setNumber(key(prefix, "readsProtectedKeys"), config.readsProtectedKeys ? 1 : 0);
  // Left out when unset, so that the reader can tell no value from 0.
  if (config.ignoredMarkType)
    message.setNumber(key(prefix, "ignoredMarkType"), *config.ignoredMarkType);
}

// Only the name and the two types are required; any other field that is absent reads as empty,
// false or unset.
Result<ServiceConfig> getConfig(const Message& message, std::string_view prefix) {
  ServiceConfig config;
  auto name = message.get(key(prefix, "name"));
  auto startType = message.getNumber(key(prefix, "startType"));
  auto serviceType = message.getNumber(key(prefix, "serviceType"));
  if (!name || !startType || !serviceType) return malformed("service configuration incomplete");
  config.name = *name;
  config.displayName = message.getOr(key(prefix, "displayName"));
  config.description = message.getOr(key(prefix, "description"));
  config.imagePath = message.getOr(key(prefix, "imagePath"));
  config.objectName = message.getOr(key(prefix, "objectName"));
  config.startType = *startType;
  config.serviceType = *serviceType;
  config.isMarkedForDelete = message.getNumber(key(prefix, "deleteFlag")).value_or(0) != 0;
  config.readsProtectedKeys = message.getNumber(key(prefix, "readsProtectedKeys")).value_or(0) != 0;
  if (auto type = message.getNumber(key(prefix, "ignoredMarkType"))) {
    config.ignoredMarkType = static_cast<std::uint32_t>(*type);
  }
  const std::string sources = message.getOr(key(prefix, "eventSources"));
  // Takes a source only up to a null it finds, so text after the last null is not read as one:
  // "A\0B" gives just "A".
  for (std::size_t start = 0, end; (end = sources.find('\0', start)) != std::string::npos;
       start = end + 1) {
    config.eventSources.push_back(sources.substr(start, end - start));
  }
  return config;
}

// Enumerations travel as their numeric values, so renumbering an enumerator changes what the other
// side reads.
void putStatus(Message& message, const ServiceStatus& status, std::string_view prefix) {
  message.setNumber(key(prefix, "state"), static_cast<std::uint32_t>(status.state));
  message.setNumber(key(prefix, "pid"), status.processId);
  message.setNumber(key(prefix, "win32ExitCode"), status.win32ExitCode);
  message.setNumber(key(prefix, "serviceExitCode"), status.serviceExitCode);
  message.setNumber(key(prefix, "endCause"), static_cast<std::uint32_t>(status.endCause));
  message.setNumber(key(prefix, "endedByStopSignal"), status.isEndedByStopSignal ? 1 : 0);
  message.setNumber(key(prefix, "exitStatusReported"), status.isExitStatusReported ? 1 : 0);
  message.set(key(prefix, "statusText"), status.statusText);
  message.set(key(prefix, "refusal"), status.refusal);
  message.setNumber(key(prefix, "waitHintMs"), status.waitHintMs);
  message.setNumber(key(prefix, "leftProcesses"), status.leftProcesses);
  message.setNumber(key(prefix, "leftEnd"), static_cast<std::uint32_t>(status.leftEnd));
  message.setNumber(key(prefix, "outputEnd"), static_cast<std::uint32_t>(status.outputEnd));
}

Result<ServiceStatus> getStatus(const Message& message, std::string_view prefix) {
  auto state = message.getNumber(key(prefix, "state"));
  if (!state) return malformed("service status without a state");
  ServiceStatus status;
  status.state = static_cast<State>(*state);
  status.processId = message.getNumber(key(prefix, "pid")).value_or(0);
  status.win32ExitCode = message.getNumber(key(prefix, "win32ExitCode")).value_or(0);
  status.serviceExitCode = message.getNumber(key(prefix, "serviceExitCode")).value_or(0);
  // A cause this side does not know is no cause it could name.
  const std::uint32_t cause = message.getNumber(key(prefix, "endCause")).value_or(0);
  status.endCause = cause <= static_cast<std::uint32_t>(EndCause::NotRecorded)
                        ? static_cast<EndCause>(cause)
                        : EndCause::None;
  status.isEndedByStopSignal = message.getNumber(key(prefix, "endedByStopSignal")).value_or(0) != 0;
  status.isExitStatusReported =
      message.getNumber(key(prefix, "exitStatusReported")).value_or(0) != 0;
  status.statusText = message.getOr(key(prefix, "statusText"));
  status.refusal = message.getOr(key(prefix, "refusal"));
  status.waitHintMs = message.getNumber(key(prefix, "waitHintMs")).value_or(0);
  status.leftProcesses = message.getNumber(key(prefix, "leftProcesses")).value_or(0);
  const std::uint32_t left = message.getNumber(key(prefix, "leftEnd")).value_or(0);
  // A value above NotEnded reads as None, so an enumerator added after it is lost here until this
  // bound is moved.
  status.leftEnd = left <= static_cast<std::uint32_t>(LeftEnd::NotEnded)
                       ? static_cast<LeftEnd>(left)
                       : LeftEnd::None;
  // An end this side does not know still lost output: not clean.
  const std::uint32_t output = message.getNumber(key(prefix, "outputEnd")).value_or(0);
  status.outputEnd = output <= static_cast<std::uint32_t>(OutputEnd::NotWritten)
                         ? static_cast<OutputEnd>(output)
                         : OutputEnd::KeeperFailed;
  return status;
}

Message answer(const Status& status) {
  Message message;
  message.setNumber("code", status.code());
  message.set("message", status.message());
  return message;
}

// The inverse of answer(), except that the text sent with a success is dropped. An answer whose
// code is absent or no number becomes an error itself, never a success.
Status statusOf(const Message& answer) {
  auto code = answer.getNumber("code");
  if (!code) return malformed("answer without a code");
  if (*code == win32::kSuccess) return Status::ok();
  return Status::error(*code, answer.getOr("message"));
}

}  // namespace platform::services::wire
