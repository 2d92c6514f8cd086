#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/eventlog/event_store.h"
#include "servicecore/completed_item_list.h"

// Helpers of the XML buffer records that the queue items write and are rebuilt from.
//
// Every text a record carries is escaped (xmlEscape), so no value can end its element early or
// bring characters XML forbids into the file; reading back undoes the escaping exactly, so a
// text survives the round trip byte for byte. Numbers are decimal, receiver ids the 36-character
// UUID text.
namespace brellix::buffer_record {

// One record as the buffer file reader hands it back: field name ("element_n",
// "element_attribute_n") to the text the XML parser decoded.
using FieldMap = std::map<std::string, std::string>;

// Appends "  <name>" + value + "</name>" and CR LF; `value` is written as it is.
void appendLine(std::string& out, std::string_view name, std::string_view value);
// The same with the value escaped.
void appendTextLine(std::string& out, std::string_view name, std::string_view text);
// Appends `line` and CR LF.
void appendRaw(std::string& out, std::string_view line);

// The field that carries the identity of a record read back (it is no element of the record:
// the reader adds it from the record's frame).
inline constexpr const char* kIdentityField = "record_identity";
// The identity of a record read back; none when it has none.
platform::eventlog::RecordIdentity identityField(const FieldMap& fields);
void setIdentityField(FieldMap& fields, const platform::eventlog::RecordIdentity& identity);

// A text field, unescaped; empty when the map has no such field.
std::string text(const FieldMap& fields, const std::string& name);
// Decimal fields; 0 when missing or when the text does not begin with a number in range.
std::int64_t int64Field(const FieldMap& fields, const std::string& name);
std::int32_t int32Field(const FieldMap& fields, const std::string& name);
std::uint32_t uint32Field(const FieldMap& fields, const std::string& name);
// The receiver named by the record's "uuid_0"; throws std::runtime_error("invalid uuid string")
// when it is missing or not a UUID text.
ReceiverId receiverField(const FieldMap& fields);

// The 36-character text of a receiver id.
std::string receiverText(const ReceiverId& id);

// The records of an item for every receiver that has not completed it, in receiver order.
template <typename Item>
std::string recordsOfPendingReceivers(const Item& item) {
  std::string out;
  for (const ReceiverId& receiver : item.getPendingReceivers()) out += item.toXmlRecord(receiver);
  return out;
}

// A 64-bit FNV-1a digest of `bytes`, going on from `hash`, the digest of the bytes before them:
// what ties a note to its text and to an older file.
inline constexpr std::uint64_t kDigestStart = 14695981039346656037ULL;
std::uint64_t digest(std::string_view bytes, std::uint64_t hash = kDigestStart);

// The checked layout of a buffer file (see LoggingXml). Every record is framed by a processing
// instruction just before its bytes, so the file stays an XML document of the same shape:
//
//   <?r SEQ LEN CHECK ID?> CR LF    then the record's LEN bytes (its element path's tags included)
//
// SEQ numbers the records of one file from 0 in the order written, so that a gap between two
// frames that check counts the records lost there; ID is the record's identity (32 hex digits),
// kept through every later file; CHECK is a CRC-32C over the file's salt, "SEQ LEN ID" and the
// record's bytes. The salt is a random number of the file that only its readers see (the files are
// its owner's alone), so no text a sender had put in a record (escaped) checks as a frame, even
// where damage undid its escaping. The file's head line, after the XML declaration and again just
// before the closing tag, gives the salt and how many records the file was given, so that a cut
// tail or a damaged head is counted too:
//
//   <?cvbuffer 2 SALT COUNT CHECK?> CR LF     (a fixed length; CHECK a CRC-32C of the rest)
struct FileHead {
  std::uint64_t salt = 0;
  std::uint64_t count = 0;
};
inline constexpr std::string_view kHeadStart = "<?cvbuffer 2 ";
inline constexpr std::string_view kFrameStart = "<?r ";
// Bytes of every head line, its CR LF included.
inline constexpr std::size_t kHeadLineBytes = 63;
// A frame announcing more is damaged: no record the services write comes near it.
inline constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

std::string headLine(const FileHead& head);
// The head line at the start of `text`, when it is whole and its check holds.
std::optional<FileHead> parseHeadLine(std::string_view text);

struct Frame {
  std::uint64_t sequence = 0;
  std::size_t length = 0;
  std::uint32_t check = 0;
  platform::eventlog::RecordIdentity identity;
  // Bytes of the frame's line, its CR LF included; the record follows them.
  std::size_t lineBytes = 0;
};
// The frame line of `record` (its whole bytes) as record `sequence` of the file with `salt`.
std::string frameLine(std::uint64_t salt, std::uint64_t sequence,
                      const platform::eventlog::RecordIdentity& identity, std::string_view record);
// The frame line at the start of `text` (which starts with kFrameStart), when its fields are
// well-formed; nothing otherwise. `isShort` (when given) is set when `text` ends before the line
// could; a line longer than any frame line is not one.
std::optional<Frame> parseFrameLine(std::string_view text, bool* isShort = nullptr);
// Whether `record` is the record `frame` was written for in the file with `salt`.
bool isFrameOf(const Frame& frame, std::uint64_t salt, std::string_view record);

// A frame's check depends on the salt only through the CRC's value after it: the salt's state.
// A file's frames all check under the state of its salt; from one frame and its record, the
// state it was made under follows (the CRC runs backwards), so the frames of a file whose head
// lines are lost still tell which state they share.
std::uint32_t saltState(std::uint64_t salt);
bool isFrameUnder(const Frame& frame, std::uint32_t state, std::string_view record);
std::uint32_t stateOf(const Frame& frame, std::string_view record);
// Of the states frames voted for (a state and its count of votes), the one that alone has the
// most, when it has at least `fewest`; a tie decides nothing.
std::optional<std::uint32_t> soleMostVoted(const std::map<std::uint32_t, std::uint64_t>& votes,
                                           std::uint64_t fewest);

// A buffer file this version writes carries its salt in its name, which no damage to its bytes
// can change: "-k" and the salt's 16 hex digits just before the name's ".xml". So a reader
// checks its frames under that salt whatever became of its head lines.
std::string saltedName(std::string_view path, std::uint64_t salt);
// The salt `path`'s file name carries there, if it carries one.
std::optional<std::uint64_t> saltOfName(std::string_view path);
// `path` without the salt its file name carries.
std::string unsaltedName(std::string_view path);

}  // namespace brellix::buffer_record
