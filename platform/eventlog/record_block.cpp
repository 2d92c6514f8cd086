/*
 * Packs event records into a flat byte block and reads them back. Writing sizes the whole record
 * first and then fills it front to back; reading checks the lengths in the header against the
 * block before it hands out views. The insertion strings stay encoded in the view until a caller
 * decodes them. Writer and reader share one field order, so a change to either must be made in
 * both.
 */
#include "platform/eventlog/record_block.h"

#include <cstring>

namespace platform::eventlog {
namespace {

// Time generated (8), event id (4), type (2), category (2), and the lengths of source,
// computer, strings and data (4 each).
constexpr std::size_t kHeaderBytes = 32;

// Low byte first whatever the host's order: 0x0102 in 2 bytes becomes 02 01. Returns the position
// after them.
std::uint8_t* putLittleEndian(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::uint64_t getLittleEndian(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  // Widened before the shift, since a byte promotes only to int, too narrow for the upper half of
  // 8 bytes.
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

std::uint8_t* putBytes(std::uint8_t* out, const void* bytes, std::size_t size) {
  // An empty vector may give a null pointer, which memcpy must not get even for size 0.
  if (size != 0) std::memcpy(out, bytes, size);
  return out + size;
}

}  // namespace

void appendRecord(const NewEvent& event, std::vector<std::uint8_t>& block) {
  std::size_t stringBytes = 0;
  for (const auto& s : event.strings) stringBytes += 4 + s.size();
  const std::size_t start = block.size();
  // Grown once, before any pointer is taken, as resizing may move the block. Source of 3 bytes,
  // computer of 2, strings "a" and "bc" and no data: 32 + 3 + 2 + (5 + 6) = 48 bytes.
  block.resize(start + kHeaderBytes + event.source.size() + event.computer.size() + stringBytes +
               event.data.size());
  std::uint8_t* out = block.data() + start;
  out = putLittleEndian(out, static_cast<std::uint64_t>(event.timeGenerated), 8);
  out = putLittleEndian(out, event.eventId, 4);
  out = putLittleEndian(out, event.eventType, 2);
  out = putLittleEndian(out, event.category, 2);
  for (std::size_t length :
       {event.source.size(), event.computer.size(), stringBytes, event.data.size()}) {
    out = putLittleEndian(out, length, 4);
  }
  out = putBytes(out, event.source.data(), event.source.size());
  out = putBytes(out, event.computer.data(), event.computer.size());
  for (const auto& s : event.strings) {
    out = putLittleEndian(out, s.size(), 4);
    out = putBytes(out, s.data(), s.size());
  }
  putBytes(out, event.data.data(), event.data.size());
}

bool readRecord(std::span<const std::uint8_t> block, std::size_t& position, RecordView& out) {
  // The first test keeps the unsigned subtraction from wrapping. At the block's exact end this
  // also returns false, so a caller tells the end from damage by the position.
  if (position > block.size() || block.size() - position < kHeaderBytes) return false;
  const std::uint8_t* in = block.data() + position;
  out.timeGenerated = static_cast<std::int64_t>(getLittleEndian(in, 8));
  out.eventId = static_cast<std::uint32_t>(getLittleEndian(in + 8, 4));
  out.eventType = static_cast<std::uint16_t>(getLittleEndian(in + 12, 2));
  out.category = static_cast<std::uint16_t>(getLittleEndian(in + 14, 2));
  std::size_t lengths[4];
  std::size_t total = kHeaderBytes;
  for (int i = 0; i < 4; ++i) {
    lengths[i] = getLittleEndian(in + 16 + 4 * i, 4);
    total += lengths[i];  // four 32-bit lengths cannot overflow a 64-bit size
  }
  // On failure the position stays put, though the numeric fields of the output are already
  // overwritten.
  if (block.size() - position < total) return false;
  const auto* field = reinterpret_cast<const char*>(in + kHeaderBytes);
  // These views borrow the block's bytes and last only as long as they do.
  out.source = {field, lengths[0]};
  out.computer = {field + lengths[0], lengths[1]};
  const std::uint8_t* rest = in + kHeaderBytes + lengths[0] + lengths[1];
  out.strings = {rest, lengths[2]};
  out.data = {rest + lengths[2], lengths[3]};
  position += total;
  return true;
}

// Copies each string, so the results outlive the block. Empty input succeeds and adds nothing; on
// failure the strings decoded before the damage remain in the output.
bool decodeStrings(std::span<const std::uint8_t> encoded, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    if (encoded.size() - pos < 4) return false;
    const auto n = static_cast<std::size_t>(getLittleEndian(encoded.data() + pos, 4));
    pos += 4;
    if (encoded.size() - pos < n) return false;
    out.emplace_back(reinterpret_cast<const char*>(encoded.data() + pos), n);
    pos += n;
  }
  return true;
}

}  // namespace platform::eventlog
