/*
 * Builds the head and frame lines of a buffer file, takes them apart again, and reads single
 * fields out of a parsed record. Each writer has a parser that must agree with it on field order,
 * widths and what the check covers. A frame's check runs over the salt, then the fields, then the
 * record: isFrameUnder goes that way forward from a salt's state, stateOf goes it backwards to
 * find the state. The file name functions put the same salt into a path and take it out. Nothing
 * is kept between calls.
 */
#include "servicecore/buffer_record.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/checksum.h"
#include "servicecore/text_utilities.h"

namespace brellix::buffer_record {
namespace {

// The pointer leads into the map and lasts only while that entry does. Null means the field is
// missing.
const std::string* find(const FieldMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// The leading decimal number of the text (white space before it skipped), as a string stream
// reads it; 0 when there is none or it does not fit.
template <typename Number>
Number leadingNumber(const std::string* text) {
  if (text == nullptr) return 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  // from_chars does not accept a plus sign, so without this step "+7" would give 0.
  if (begin != end && *begin == '+') ++begin;
  Number value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // What follows the digits is ignored, so "12abc" gives 12. "3000000000" read as an int32 is out
  // of range and gives 0, as does "-1" read as unsigned, where from_chars takes no minus.
  return ec == std::errc() ? value : Number{0};
}

// What a buffer file's name ends with, and what carries its salt just before that.
constexpr std::string_view kNameEnd = ".xml";
constexpr std::string_view kSaltMark = "-k";

// The longest frame line: "<?r " 20 digits, 20 digits, 8 and 32 hex digits, "?>" CR LF.
constexpr std::size_t kLongestFrameLine = 4 + 20 + 1 + 20 + 1 + 8 + 1 + 32 + 4;

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decimal or hexadecimal number that is the whole of `text`, without sign or blanks.
template <typename Number>
bool wholeNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty() || (base == 10 && !std::all_of(text.begin(), text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; }))) {
    return false;
  }
  // from_chars would take upper-case digits too, but hex() writes lower-case ones, so a salt or
  // check with "AB" in it is refused.
  if (base == 16 && !isHex(text)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

std::string hex(std::uint64_t value, int digits) {
  char text[24];
  // Pads with zeros but does not cut: a value wider than `digits` would come out longer and shift
  // the fields behind it. The callers ask for 16 digits for a salt and 8 for a CRC.
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// The fields a frame's check covers beside the record: "SEQ LEN ID".
std::string checkedFields(std::uint64_t sequence, std::size_t length,
                          const platform::eventlog::RecordIdentity& identity) {
  return std::to_string(sequence) + ' ' + std::to_string(length) + ' ' + identity.text();
}

}  // namespace

// The hash is the whole state, so bytes may come in pieces: digest("b", digest("a")) equals
// digest("ab").
std::uint64_t digest(std::string_view bytes, std::uint64_t hash) {
  for (const char c : bytes) {
    // Without the cast a negative char would set all the upper bits and change the digest of
    // non-ASCII text.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

platform::eventlog::RecordIdentity identityField(const FieldMap& fields) {
  const std::string* value = find(fields, kIdentityField);
  if (value == nullptr) return {};
  // A value fromText does not accept gives the same default identity as a missing field.
  return platform::eventlog::RecordIdentity::fromText(*value).value_or(
      platform::eventlog::RecordIdentity{});
}

void setIdentityField(FieldMap& fields, const platform::eventlog::RecordIdentity& identity) {
  if (identity.isSet()) {
    fields[kIdentityField] = identity.text();
  } else {
    // Erased, so that an identity set earlier does not stay behind.
    fields.erase(kIdentityField);
  }
}

std::string headLine(const FileHead& head) {
  char count[24];
  // 20 digits hold the largest 64-bit count, so the line is equally long for every count: 2 + 48 +
  // 1 + 8 + 4 = 63 bytes, the kHeadLineBytes parseHeadLine cuts by.
  std::snprintf(count, sizeof count, "%020llu", static_cast<unsigned long long>(head.count));
  const std::string body = std::string(kHeadStart.substr(2)) + hex(head.salt, 16) + ' ' + count;
  return "<?" + body + ' ' + hex(platform::crc32c(body), 8) + "?>\r\n";
}

std::optional<FileHead> parseHeadLine(std::string_view text) {
  if (text.size() < kHeadLineBytes || !text.starts_with(kHeadStart)) return std::nullopt;
  const std::string_view line = text.substr(0, kHeadLineBytes);
  if (!line.ends_with("?>\r\n")) return std::nullopt;
  // "<?" BODY " " CHECK "?>" CR LF, BODY being "cvbuffer 2 SALT COUNT".
  const std::string_view body = line.substr(2, kHeadLineBytes - 2 - 1 - 8 - 4);
  const std::string_view check = line.substr(kHeadLineBytes - 4 - 8, 8);
  std::uint32_t expected = 0;
  // Counted from 0, the blank is byte 50 and the check bytes 51 to 58. The CRC is compared before
  // salt and count are parsed.
  if (line[kHeadLineBytes - 4 - 8 - 1] != ' ' || !wholeNumber(check, expected, 16) ||
      platform::crc32c(body) != expected) {
    return std::nullopt;
  }
  const std::string_view fields = body.substr(kHeadStart.size() - 2);
  FileHead head;
  if (fields.size() != 16 + 1 + 20 || fields[16] != ' ' ||
      !wholeNumber(fields.substr(0, 16), head.salt, 16) ||
      !wholeNumber(fields.substr(17), head.count)) {
    return std::nullopt;
  }
  return head;
}

std::string frameLine(std::uint64_t salt, std::uint64_t sequence,
                      const platform::eventlog::RecordIdentity& identity, std::string_view record) {
  const std::string fields = checkedFields(sequence, record.size(), identity);
  const std::string check = hex(platform::crc32cKeyed(salt, fields, record), 8);
  // The ID is the last 32 characters, and CHECK goes just before it. For record 5 of 120 bytes the
  // fields are "5 120 ID", idAt is 6, and the line reads "<?r 5 120 CHECK ID?>".
  const std::size_t idAt = fields.size() - 32;
  return std::string(kFrameStart) + fields.substr(0, idAt) + check + ' ' + fields.substr(idAt) +
         "?>\r\n";
}

std::optional<Frame> parseFrameLine(std::string_view text, bool* isShort) {
  if (isShort != nullptr) *isShort = false;
  const std::size_t end = text.substr(0, kLongestFrameLine).find("?>\r\n");
  if (end == std::string_view::npos) {
    // With 91 bytes at hand and no end among them, more bytes cannot help; with fewer, the caller
    // may read on and try again.
    if (isShort != nullptr) *isShort = text.size() < kLongestFrameLine;
    return std::nullopt;
  }
  // Has to come before the next step: it ensures that `end` is at least 4, so the length taken
  // there cannot wrap below zero.
  if (!text.starts_with(kFrameStart)) return std::nullopt;
  // SEQ LEN CHECK ID, one blank apart.
  std::string_view rest = text.substr(kFrameStart.size(), end - kFrameStart.size());
  std::string_view words[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t blank = rest.find(' ');
    // The first three words must each have a blank behind them and the fourth must not, so a
    // missing or a fifth word is refused.
    if ((blank == std::string_view::npos) != (i == 3)) return std::nullopt;
    words[i] = rest.substr(0, blank);
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  }
  Frame frame;
  if (!wholeNumber(words[0], frame.sequence) || !wholeNumber(words[1], frame.length) ||
      words[2].size() != 8 || !wholeNumber(words[2], frame.check, 16) ||
      frame.length > kMaxRecordBytes) {
    return std::nullopt;
  }
  // 32 lower-case hex digits, not all zero.
  const auto identity = platform::eventlog::RecordIdentity::fromText(words[3]);
  if (!identity) return std::nullopt;
  frame.identity = *identity;
  frame.lineBytes = end + 4;
  return frame;
}

// frameLine makes the check from the salt, this goes by the salt's state; the two agree only while
// crc32cKeyed equals crc32c continued from saltState.
bool isFrameOf(const Frame& frame, std::uint64_t salt, std::string_view record) {
  return isFrameUnder(frame, saltState(salt), record);
}

// A salt has 64 bits and its state 32, so different salts can share a state.
std::uint32_t saltState(std::uint64_t salt) { return platform::crc32cKeyed(salt, {}); }

std::optional<std::uint32_t> soleMostVoted(const std::map<std::uint32_t, std::uint64_t>& votes,
                                           std::uint64_t fewest) {
  std::optional<std::uint32_t> best;
  std::uint64_t bestVotes = 0;
  bool isTied = false;
  // A larger count clears an earlier tie: 5, 5 and 7 in that order give the state with 7, while 7,
  // 5 and 7 give nothing.
  for (const auto& [state, count] : votes) {
    if (count > bestVotes) {
      best = state;
      bestVotes = count;
      isTied = false;
    } else if (count == bestVotes) {
      isTied = true;
    }
  }
  if (isTied || bestVotes < fewest) return std::nullopt;
  return best;
}

bool isFrameUnder(const Frame& frame, std::uint32_t state, std::string_view record) {
  if (record.size() != frame.length) return false;
  return platform::crc32c(
             record, platform::crc32c(checkedFields(frame.sequence, frame.length, frame.identity),
                                      state)) == frame.check;
}

// Undoes isFrameUnder's steps in reverse, first the record, then the fields. A damaged frame
// yields some state as well, so one result alone proves nothing, and soleMostVoted looks for the
// state most frames share. `record` may run on behind the record's end but must hold all
// frame.length bytes.
std::uint32_t stateOf(const Frame& frame, std::string_view record) {
  return platform::crc32cBefore(
      checkedFields(frame.sequence, frame.length, frame.identity),
      platform::crc32cBefore(record.substr(0, frame.length), frame.check));
}

std::string saltedName(std::string_view path, std::uint64_t salt) {
  const std::string_view stem =
      path.ends_with(kNameEnd) ? path.substr(0, path.size() - kNameEnd.size()) : path;
  // "a/b.xml" with salt 0x1f becomes "a/b-k000000000000001f.xml". A salt already in the name is
  // not replaced, so it has to be taken off with unsaltedName first.
  return std::string(stem) + std::string(kSaltMark) + hex(salt, 16) + std::string(kNameEnd);
}

std::optional<std::uint64_t> saltOfName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::size_t kSaltBytes = kSaltMark.size() + 16 + kNameEnd.size();
  // The mark, salt and ending take 2 + 16 + 4 = 22 bytes, and at least one character of a name
  // must stand before them.
  if (!name.ends_with(kNameEnd) || name.size() <= kSaltBytes) return std::nullopt;
  const std::string_view salted = name.substr(name.size() - kSaltBytes);
  std::uint64_t salt = 0;
  if (!salted.starts_with(kSaltMark) ||
      !wholeNumber(salted.substr(kSaltMark.size(), 16), salt, 16)) {
    return std::nullopt;
  }
  return salt;
}

std::string unsaltedName(std::string_view path) {
  if (!saltOfName(path)) return std::string(path);
  constexpr std::size_t kSaltBytes = kSaltMark.size() + 16 + kNameEnd.size();
  // saltOfName has found the 22 bytes at the end of the path, so cutting them off cannot
  // underflow.
  return std::string(path.substr(0, path.size() - kSaltBytes)) + std::string(kNameEnd);
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append("  <").append(name).append(">").append(value);
  out.append("</").append(name).append(">\r\n");
}

void appendTextLine(std::string& out, std::string_view name, std::string_view text) {
  appendLine(out, name, brellix::xmlEscape(text));
}

void appendRaw(std::string& out, std::string_view line) { out.append(line).append("\r\n"); }

std::string text(const FieldMap& fields, const std::string& name) {
  const std::string* value = find(fields, name);
  return value ? brellix::restoreXmlEscapedText(*value) : std::string();
}

std::int64_t int64Field(const FieldMap& fields, const std::string& name) {
  return leadingNumber<std::int64_t>(find(fields, name));
}

std::int32_t int32Field(const FieldMap& fields, const std::string& name) {
  return leadingNumber<std::int32_t>(find(fields, name));
}

std::uint32_t uint32Field(const FieldMap& fields, const std::string& name) {
  return leadingNumber<std::uint32_t>(find(fields, name));
}

ReceiverId receiverField(const FieldMap& fields) {
  const std::string* value = find(fields, "uuid_0");
  // A missing field goes on as an empty text and so fails in the conversion like any other text
  // that is no UUID.
  return brellix::uuidFromQString(QString::fromStdString(value ? *value : std::string()));
}

std::string receiverText(const ReceiverId& id) { return brellix::uuidToQString(id).toStdString(); }

}  // namespace brellix::buffer_record
