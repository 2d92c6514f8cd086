#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/services/service_types.h"
#include "platform/status.h"

namespace platform::services::wire {

// One request or answer between the client library and cvsvcd: named text fields, framed as
// a 32-bit little-endian length followed by the fields, each a length-prefixed key and value.
// The peer is another local process, possibly of another user, so decoding checks every length.
class Message {
 public:
  Message() = default;

  // Replaces the value of a field already set; a new field goes last.
  void set(std::string key, std::string value);
  void setNumber(std::string key, std::uint64_t value);
  bool has(std::string_view key) const { return index_.find(key) != index_.end(); }
  // The value of `key`, or nullopt.
  std::optional<std::string> get(std::string_view key) const;
  std::string getOr(std::string_view key, std::string fallback = {}) const;
  // A decimal field that fits 32 bits, or nullopt when missing or not a number.
  std::optional<std::uint32_t> getNumber(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

  // The frame, length prefix included.
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  // Position of each key in fields_, so that setting and looking up cost log(fields).
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Largest frame either side accepts.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
// Most messages one published message table may hold.
inline constexpr std::size_t kMaxTableMessages = 1024;
// Most fields a request to the manager may hold: its largest form, a message table of
// kMaxTableMessages (four fields and three per message). Answers are not bounded this way.
inline constexpr std::size_t kMaxRequestFields = 4 + 3 * kMaxTableMessages;
// No bound on the fields of a frame.
inline constexpr std::size_t kAnyFieldCount = static_cast<std::size_t>(-1);

// Decodes one complete frame at the front of `input` when there is one and sets `frameBytes` to
// its size. Returns nullopt when more bytes are needed, an error Status (13) when the frame is
// malformed, too large, repeats a key or holds more than `maxFields` fields; decoding stops at
// the first fault, and costs time in proportion to the frame's size.
Result<std::optional<Message>> decodeFrame(std::string_view input, std::size_t& frameBytes,
                                           std::size_t maxFields = kAnyFieldCount);
// The size of the frame at the front of `input` (length prefix included) as its prefix announces
// it; 0 while the prefix is not whole. Not checked against kMaxFrameBytes (decodeFrame is).
std::size_t announcedFrameBytes(std::string_view input);
// decodeFrame on `buffer`, removing the frame it takes.
Result<std::optional<Message>> takeFrame(std::string& buffer,
                                         std::size_t maxFields = kAnyFieldCount);

// Request names.
inline constexpr std::string_view kOpCreate = "create";
inline constexpr std::string_view kOpChangeConfig = "config";
inline constexpr std::string_view kOpQueryConfig = "queryconfig";
inline constexpr std::string_view kOpStart = "start";
inline constexpr std::string_view kOpStop = "stop";
inline constexpr std::string_view kOpRestart = "restart";
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpWait = "wait";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpList = "list";
inline constexpr std::string_view kOpShutdown = "shutdown";

// Field helpers shared by both ends. `prefix` lets a list carry several records in one message.
void putConfig(Message& message, const ServiceConfig& config, std::string_view prefix = {});
Result<ServiceConfig> getConfig(const Message& message, std::string_view prefix = {});
void putStatus(Message& message, const ServiceStatus& status, std::string_view prefix = {});
Result<ServiceStatus> getStatus(const Message& message, std::string_view prefix = {});

// Answers carry "code" and "message"; these turn a Status into fields and back.
Message answer(const Status& status);
Status statusOf(const Message& answer);

}  // namespace platform::services::wire
