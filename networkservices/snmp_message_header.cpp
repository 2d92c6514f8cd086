/*
 * Picks the engine ID and user name out of a raw SNMPv3 datagram, and converts engine IDs between
 * bytes and hexadecimal text. A small BER reader walks the message: each element taken yields a
 * reader over its contents and moves the outer one past it, so fields must be read in their order
 * on the wire, even those whose value is not used. The first element that does not fit ends the
 * parse without a result. Authentication is not checked here: the header holds what the sender
 * claims.
 */
#include "networkservices/snmp_message_header.h"

#include <cctype>

namespace brellix::snmp {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::int64_t kUserBasedSecurityModel = 3;

// A bounded reader of BER elements with definite lengths.
class BerReader {
 public:
  BerReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next element must have `tag`; returns a reader over its contents.
  std::optional<BerReader> element(std::uint8_t tag) {
    if (pos_ >= size_ || data_[pos_] != tag) return std::nullopt;
    ++pos_;
    if (pos_ >= size_) return std::nullopt;
    std::size_t length = data_[pos_++];
    // Long form: the low seven bits count the length bytes that follow, so 82 01 2C gives 1 * 256
    // + 44 = 300. A count of 0 (indefinite length) or above 4 is refused.
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > 4 || count > size_ - pos_) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data_[pos_++];
    }
    if (length > size_ - pos_) return std::nullopt;
    BerReader contents(data_ + pos_, length);
    pos_ += length;
    return contents;
  }

  std::optional<std::int64_t> integer() {
    std::optional<BerReader> contents = element(kInteger);
    if (!contents || contents->size_ == 0 || contents->size_ > 8) return std::nullopt;
    // Starting from -1 extends the sign of a negative number: FF 7F becomes -1, then -1 * 256 +
    // 127 = -129.
    std::int64_t value = (contents->data_[0] & 0x80) ? -1 : 0;
    for (std::size_t i = 0; i < contents->size_; ++i) {
      value =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 8) | contents->data_[i];
    }
    return value;
  }

  std::optional<std::string> octetString() {
    std::optional<BerReader> contents = element(kOctetString);
    if (!contents) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(contents->data_), contents->size_);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  // Never beyond size_, which the subtractions size_ - pos_ rely on to not wrap around.
  std::size_t pos_ = 0;
};

}  // namespace

// Looks no further than the version, so a message with another security model is true here and
// still yields nothing from parseSnmpV3MessageHeader.
bool isSnmpV3Message(const std::uint8_t* data, std::size_t size) {
  BerReader packet(data, size);
  std::optional<BerReader> message = packet.element(kSequence);
  if (!message) return false;
  const std::optional<std::int64_t> version = message->integer();
  return version && *version == 3;
}

std::optional<SnmpV3MessageHeader> parseSnmpV3MessageHeader(const std::uint8_t* data,
                                                            std::size_t size) {
  BerReader packet(data, size);
  std::optional<BerReader> message = packet.element(kSequence);
  if (!message) return std::nullopt;
  const std::optional<std::int64_t> version = message->integer();
  if (!version || *version != 3) return std::nullopt;
  std::optional<BerReader> global = message->element(kSequence);
  // The message ID and maximum size, read only to reach the flags behind them.
  if (!global || !global->integer() || !global->integer()) return std::nullopt;
  const std::optional<std::string> flags = global->octetString();
  if (!flags || flags->size() != 1) return std::nullopt;
  const std::optional<std::int64_t> model = global->integer();
  if (!model || *model != kUserBasedSecurityModel) return std::nullopt;
  const std::optional<std::string> parameters = message->octetString();
  if (!parameters) return std::nullopt;
  // The USM parameters are BER wrapped in an octet string, hence a second reader; it points into
  // parameters, which has to outlive usm.
  BerReader parametersReader(reinterpret_cast<const std::uint8_t*>(parameters->data()),
                             parameters->size());
  std::optional<BerReader> usm = parametersReader.element(kSequence);
  if (!usm) return std::nullopt;
  SnmpV3MessageHeader header;
  header.isAuthenticated = ((*flags)[0] & 0x01) != 0;
  header.isEncrypted = ((*flags)[0] & 0x02) != 0;
  std::optional<std::string> engineId = usm->octetString();
  if (!engineId || !usm->integer() || !usm->integer()) return std::nullopt;
  std::optional<std::string> userName = usm->octetString();
  if (!userName || !usm->octetString() || !usm->octetString()) return std::nullopt;
  header.engineId = std::move(*engineId);
  header.userName = std::move(*userName);
  return header;
}

std::string engineIdText(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  text.reserve(2 + bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a byte from 80 up would be negative where char is signed, and would index
    // before kDigits.
    const auto byte = static_cast<std::uint8_t>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::optional<std::string> engineIdFromText(const std::string& text) {
  std::size_t pos = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) pos = 2;
  // A "*" counts as one digit and so gives nothing; a caller that accepts the wildcard has to test
  // for it first.
  const std::size_t digits = text.size() - pos;
  // RFC 3411: an engine ID is 5 to 32 octets.
  if (digits % 2 != 0 || digits < 10 || digits > 64) return std::nullopt;
  std::string bytes;
  for (; pos < text.size(); pos += 2) {
    const auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    // The even count checked above keeps pos + 1 inside the text; "8F" gives 8 * 16 + 15 = 143.
    const int high = value(text[pos]);
    const int low = value(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace brellix::snmp
