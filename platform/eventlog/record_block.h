#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/event_store.h"

namespace platform::eventlog {

// A log keeps its records in blocks: one row holds a run of consecutive records of one
// transaction, so that a batch costs the store a few B-tree inserts instead of one a record,
// and a full log drops its oldest records a block at a time.
//
// A block is its records one after the other, each a fixed little-endian header (time
// generated, event id, type, category and the byte lengths of the four fields that follow)
// and then the source, the computer, the insertion strings (per string a 4-byte length and the
// bytes, so any byte survives) and the raw data.

// A block is closed once it holds this many bytes; a larger record makes a block of its own.
inline constexpr std::size_t kRecordBlockBytes = 32 * 1024;

// Appends `event` to `block`.
void appendRecord(const NewEvent& event, std::vector<std::uint8_t>& block);

// One record of a block, pointing into the block's bytes.
struct RecordView {
  std::int64_t timeGenerated = 0;
  std::uint32_t eventId = 0;
  std::uint16_t eventType = 0;
  std::uint16_t category = 0;
  std::string_view source;
  std::string_view computer;
  std::span<const std::uint8_t> strings;  // encoded; see decodeStrings
  std::span<const std::uint8_t> data;
};

// Reads the record at `position` of `block` into `out` and moves `position` past it. False when
// the bytes there are not a whole record.
bool readRecord(std::span<const std::uint8_t> block, std::size_t& position, RecordView& out);

// Appends the insertion strings encoded in `encoded` to `out`; false when they are damaged.
bool decodeStrings(std::span<const std::uint8_t> encoded, std::vector<std::string>& out);

}  // namespace platform::eventlog
