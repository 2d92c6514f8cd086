/*
 * Turns .reg text into registry changes and registry keys back into .reg text. An import passes
 * through splitLines, which decodes the bytes into numbered UTF-8 lines, then Parser, which makes
 * an ordered list of Change steps, then the caller's key checks, and last applyChanges inside the
 * write transactions of the hives concerned. Parsing and checking are finished before a store is
 * opened or changed, so a syntax error on the last line leaves the registry as it was. An export
 * walks a key and its subkeys with Exporter inside a read transaction, gathers the text in memory
 * and then encodes it for the chosen format. The two directions share the quoting, hex and 8-bit
 * text rules, so a change to the writer needs a matching look at the parser.
 */
#include "platform/registry/reg_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/file_io.h"
#include "platform/group_id.h"
#include "platform/registry/encoding.h"
#include "platform/visible_text.h"

namespace platform::registry {
namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
// Hex data lines are wrapped as regedit wraps them, before 80 characters.
constexpr std::size_t kWrapColumn = 76;

// Windows-1252 for 0x80-0x9F; the other bytes of the code page equal their code points.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// 8-bit text: UTF-8 when it is well-formed, else the Western Windows code page in which older
// tools wrote these files.
std::u16string decodeEightBit(std::string_view bytes) {
  // The UTF-8 test has to come first, because the code page accepts any byte and would turn
  // well-formed UTF-8 into wrong characters. When the test fails, the whole text is read as the
  // code page: a lone 0x80 becomes 0x20AC from the table, while 0xE9 lies outside 0x80-0x9F and
  // stays 0x00E9.
  if (isValidUtf8(bytes)) return utf8ToUtf16(bytes);
  std::u16string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

Status lineError(std::size_t line, std::uint32_t code, const std::string& what) {
  return Status::error(code, "line " + std::to_string(line) + ": " + what);
}

// Mistakes in the file's content share the code kInvalidData, which sets them apart from the
// kAccessDenied of checkAllowed and the codes passed on from the store.
Status syntaxError(std::size_t line, const std::string& what) {
  return lineError(line, win32::kInvalidData, what);
}

// One step of an import. The path is relative to the root; an empty name stands for the key's
// default value; type and data matter to SetValue alone. The line is kept for error messages, and
// steps that importRegData adds itself leave it at 0.
struct Change {
  enum class Kind { OpenKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::OpenKey;
  std::size_t line = 0;
  Root root = Root::LocalMachine;
  std::string path;
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// The number counts physical lines from 1, so a value continued over several lines is reported
// under the line where it starts.
struct Line {
  std::size_t number;
  std::string text;
};

// Decodes the file into UTF-8 lines without their line ends.
Result<std::vector<Line>> splitLines(std::span<const std::uint8_t> bytes) {
  std::string text;
  // The byte order mark alone selects UTF-16. The length test comes first, so that a file of zero
  // or one byte is not read past its end.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    std::u16string units = bytesToUtf16(bytes.subspan(2));
    if (bytes.size() % 2 != 0) {
      // One more than the number of line feeds is the line on which the text stops, which is where
      // the half character stands.
      return syntaxError(1 + std::count(units.begin(), units.end(), u'\n'),
                         "the UTF-16 text ends in half a character");
    }
    // Decode line by line, so that a bad character can be placed.
    std::size_t start = 0;
    std::size_t line = 1;
    // The bound is <= so that the text after a final line feed is visited too, though it is empty.
    // For the two units of "a\n", start goes 0, 2, 3: at 2 an empty part is decoded, and 3 ends
    // the loop.
    while (start <= units.size()) {
      std::size_t end = units.find(u'\n', start);
      if (end == std::u16string::npos) end = units.size();
      auto part = utf16ToUtf8Strict(std::u16string_view(units).substr(start, end - start));
      if (!part) return syntaxError(line, "the text is not valid UTF-16");
      text += *part;
      if (end < units.size()) text += '\n';
      start = end + 1;
      ++line;
    }
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    return syntaxError(1, "UTF-16 big-endian files are not supported; save it as UTF-16LE");
  } else {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The mark has to go before decoding, or it would become part of the first line and the header
    // would not compare equal.
    if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    text = utf16ToUtf8(decodeEightBit(raw));
  }
  // Some writers end the file with NUL characters.
  while (!text.empty() && text.back() == '\0') text.pop_back();

  std::vector<Line> lines;
  std::size_t start = 0;
  std::size_t number = 1;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    if (!one.empty() && one.back() == '\r') one.pop_back();
    lines.push_back({number++, std::move(one)});
    start = end + 1;
  }
  return lines;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

// Only `s` is lowered, so the prefix has to be given in lower case; "DWORD:1" matches "dword:".
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to 8 hex digits.
std::optional<std::uint32_t> parseHex32(std::string_view s) {
  // Eight digits of four bits fill the 32-bit value exactly, so the length limit is also what
  // keeps the shift below from dropping digits.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return value;
}

// Reads a quoted text with \\ and \" escapes starting at s[0] == '"'; `rest` receives what
// follows the closing quote.
Result<std::string> parseQuoted(std::string_view s, std::size_t line, std::string_view& rest) {
  // For the input "a\"b"=1 the result is a"b and `rest` is =1. `rest` is a view into the caller's
  // text and is set only on success. The opening quote is skipped without a test, so callers have
  // to check it first.
  std::string out;
  std::size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return out;
    }
    if (c == '\\') {
      // A backslash at the very end has nothing to escape; leaving the loop reports it as a
      // missing closing quote.
      if (i + 1 >= s.size()) break;
      char next = s[i + 1];
      if (next != '\\' && next != '"') {
        return syntaxError(line, std::string("unknown escape \\") + next +
                                     " in a quoted text (only \\\\ and \\\" are allowed)");
      }
      out += next;
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return syntaxError(line, "a quoted text has no closing quote");
}

// Blank input is a valid, empty value. "01,02," has six characters: after the second comma start
// is 6, equal to the size, so the empty token there ends the list. In "01,,02" the empty token
// lies inside the text and is an error.
Result<std::vector<std::uint8_t>> parseHexBytes(std::string_view s, std::size_t line) {
  std::vector<std::uint8_t> out;
  s = trim(s);
  if (s.empty()) return out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view token = trim(s.substr(start, end - start));
    if (token.empty()) {
      // Only a trailing comma may leave an empty place.
      if (end == s.size() && start == s.size()) break;
      return syntaxError(line, "an empty place in the hex byte list");
    }
    auto value = parseHex32(token);
    // The length is tested as well as the value, since parseHex32 takes up to 8 digits: "001" is
    // refused although it would fit. With two digits at most, the cast to a byte loses nothing.
    if (token.size() > 2 || !value) {
      return syntaxError(line, "\"" + std::string(token) + "\" is not a hex byte");
    }
    out.push_back(static_cast<std::uint8_t>(*value));
    start = end + 1;
  }
  return out;
}

// These are the types whose bytes are text and which REGEDIT4 therefore holds in 8-bit form; the
// parser widens them and the exporter narrows them by this same test.
bool isStringType(std::uint32_t type) {
  return type == kTypeSz || type == kTypeExpandSz || type == kTypeMultiSz;
}

// Works through the lines once and stops at the first error. It keeps a reference to the lines, so
// they have to outlive it, and parse() moves the collected changes out, so an instance serves for
// one call.
class Parser {
 public:
  Parser(const std::vector<Line>& lines) : lines_(lines) {}

  Result<std::vector<Change>> parse() {
    std::size_t i = 0;
    while (i < lines_.size() && trim(lines_[i].text).empty()) ++i;
    if (i == lines_.size()) return syntaxError(1, "the file is empty");
    std::string_view header = trim(lines_[i].text);
    if (header == kHeader5) {
      format_ = RegFormat::Version5;
    } else if (header == kHeader4) {
      format_ = RegFormat::Regedit4;
    } else {
      return syntaxError(lines_[i].number, "not a registry file: the first line must be \"" +
                                               std::string(kHeader5) + "\" or \"" +
                                               std::string(kHeader4) + "\"");
    }
    // `i` is handed to parseValueLine by reference: a hex list that continues on later lines moves
    // it forward, so those lines are not taken for new entries.
    for (++i; i < lines_.size(); ++i) {
      const Line& line = lines_[i];
      std::string_view text = trimLeft(line.text);
      if (text.empty() || text.front() == ';') continue;
      Status s;
      if (text.front() == '[') {
        s = parseKeyLine(text, line.number);
      } else if (text.front() == '"' || text.front() == '@') {
        s = parseValueLine(text, line.number, i);
      } else {
        s = syntaxError(line.number, "expected a [key] line, a value line or a comment");
      }
      if (!s) return s;
    }
    return std::move(changes_);
  }

 private:
  Status parseKeyLine(std::string_view text, std::size_t line) {
    text = trimRight(text);
    if (text.size() < 2 || text.back() != ']') {
      return syntaxError(line, "a key line must end with ]");
    }
    // The last ] on the line closes the key, so a name may itself hold one:
    // [HKEY_CURRENT_USER\a]b] names the key a]b. A - directly after the opening bracket asks for
    // deletion.
    std::string_view inner = text.substr(1, text.size() - 2);
    bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    Change change;
    change.kind = remove ? Change::Kind::DeleteKey : Change::Kind::OpenKey;
    change.line = line;
    std::string rest;
    if (!parseRootName(inner, change.root, rest)) {
      return syntaxError(line, "unknown root in \"" + std::string(inner) +
                                   "\" (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)");
    }
    // The names must be valid before anything is applied.
    std::size_t start = 0;
    // The limit applies to each name between backslashes, not to the whole path, and is measured
    // by utf16Length instead of UTF-8 bytes: a name of 200 letters é takes 400 bytes and still
    // passes.
    while (start <= rest.size()) {
      std::size_t end = rest.find('\\', start);
      if (end == std::string::npos) end = rest.size();
      if (utf16Length(std::string_view(rest).substr(start, end - start)) > kMaxKeyNameLength) {
        return syntaxError(line, "a key name is longer than 255 characters");
      }
      start = end + 1;
    }
    // A line feed cannot occur here, because splitLines cut the text at each one; a carriage
    // return in mid-line can.
    if (rest.find('\r') != std::string::npos) {
      return syntaxError(line, "a key name holds a line break");
    }
    if (remove && trim(rest).empty()) {
      return syntaxError(line, "a root key cannot be deleted");
    }
    change.path = std::move(rest);
    // These two flags decide whether value lines may follow: there has to be a key line, and the
    // latest one must not be a deletion. applyChanges relies on this to have an open key for each
    // value step.
    haveKey_ = true;
    keyDeleted_ = remove;
    changes_.push_back(std::move(change));
    return Status::ok();
  }

  // Adds one SetValue or DeleteValue step, and only once the whole entry has parsed. `index` is
  // the caller's position in the lines and moves only for continued hex lists.
  Status parseValueLine(std::string_view text, std::size_t line, std::size_t& index) {
    if (!haveKey_) return syntaxError(line, "a value line before the first [key] line");
    if (keyDeleted_) return syntaxError(line, "a value line below a [-key] line");
    // The last change need not be a key line. After earlier values it is one of those, but each
    // copied its root and path from the step before, so the current key is still found there. The
    // reference must not be used after the push_back at the end, which may move the elements.
    const Change& key = changes_.back();
    Change change;
    change.kind = Change::Kind::SetValue;
    change.line = line;
    change.root = key.root;
    change.path = key.path;
    std::string_view rest;
    // @ leaves the name empty, which means the default value; a name written as "" ends up the
    // same.
    if (text.front() == '@') {
      rest = text.substr(1);
    } else {
      auto name = parseQuoted(text, line, rest);
      if (!name) return name.status();
      if (name->find('\r') != std::string::npos) {
        return syntaxError(line, "a value name holds a line break");
      }
      change.name = std::move(*name);
    }
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return syntaxError(line, "expected = after the name");
    rest = trim(rest.substr(1));

    if (rest == "-") {
      change.kind = Change::Kind::DeleteValue;
    } else if (!rest.empty() && rest.front() == '"') {
      std::string_view after;
      auto value = parseQuoted(rest, line, after);
      if (!value) return value.status();
      // Nothing but blanks may follow the text, so a comment after a value on the same line is an
      // error.
      if (!trim(after).empty()) return syntaxError(line, "text after the closing quote");
      change.type = kTypeSz;
      change.data = encodeString(*value);
    } else if (startsWithNoCase(rest, "dword:")) {
      auto value = parseHex32(trim(rest.substr(6)));
      if (!value) return syntaxError(line, "dword: needs 1 to 8 hex digits");
      change.type = kTypeDword;
      change.data = encodeDword(*value);
    } else if (startsWithNoCase(rest, "hex")) {
      // Plain hex: means binary; hex(N): gives the type in hexadecimal. For "hex(b):01" the
      // closing bracket is at index 2 of `spec`, the type is 0xb or 11, and ":01" remains. Empty
      // brackets fail in parseHex32.
      std::string_view spec = rest.substr(3);
      if (!spec.empty() && spec.front() == '(') {
        std::size_t close = spec.find(')');
        auto type =
            close == std::string_view::npos ? std::nullopt : parseHex32(spec.substr(1, close - 1));
        if (!type) return syntaxError(line, "hex(N): needs a type of 1 to 8 hex digits");
        change.type = *type;
        spec = spec.substr(close + 1);
      } else {
        change.type = kTypeBinary;
      }
      if (spec.empty() || spec.front() != ':') return syntaxError(line, "expected : after hex");
      // Long byte lists continue on the next lines after a final backslash.
      std::string bytes(spec.substr(1));
      // Each turn cuts the backslash and any blanks after it, then joins the next line without its
      // indent: "01,\" followed by "  02" becomes "01,02". The next line may end in a backslash
      // too, hence the loop.
      while (!trimRight(bytes).empty() && trimRight(bytes).back() == '\\') {
        bytes.resize(trimRight(bytes).size() - 1);
        if (index + 1 >= lines_.size()) {
          return syntaxError(line, "the file ends inside a continued line");
        }
        // Moving `index` marks the line as consumed for the loop in parse(), while `line` stays at
        // the first line for error messages.
        bytes += trimLeft(lines_[++index].text);
      }
      auto data = parseHexBytes(bytes, line);
      if (!data) return data.status();
      change.data = std::move(*data);
      if (format_ == RegFormat::Regedit4 && isStringType(change.type)) {
        // REGEDIT4 writes string data as 8-bit text; the store holds UTF-16LE.
        std::string_view raw(reinterpret_cast<const char*>(change.data.data()), change.data.size());
        // The bytes 61 00 become 61 00 00 00. `raw` points into change.data, which is sound
        // because the new vector is complete before it replaces the old one.
        change.data = utf16ToBytes(decodeEightBit(raw));
      }
    } else {
      return syntaxError(line, "unknown value data \"" + std::string(utf8Prefix(rest, 20)) +
                                   "\" (expected \"text\", dword:, hex:, hex(N): or -)");
    }
    changes_.push_back(std::move(change));
    return Status::ok();
  }

  const std::vector<Line>& lines_;
  RegFormat format_ = RegFormat::Version5;
  std::vector<Change> changes_;
  bool haveKey_ = false;
  bool keyDeleted_ = false;
};

// Value steps are skipped because they carry the root and path of the key line above them, which
// is itself checked. One key outside the permitted one refuses the whole import.
Status checkAllowed(const std::vector<Change>& changes, const std::string& allowedKey) {
  Root allowedRoot;
  std::string allowedPath;
  if (!parseRootName(allowedKey, allowedRoot, allowedPath)) {
    return Status::error(win32::kInvalidParameter,
                         "the permitted key \"" + allowedKey + "\" does not start with a root");
  }
  const std::vector<std::string> allowed = foldedPathParts(allowedPath);
  for (const Change& change : changes) {
    if (change.kind != Change::Kind::OpenKey && change.kind != Change::Kind::DeleteKey) continue;
    std::vector<std::string> parts = foldedPathParts(change.path);
    // Comparing whole folded parts keeps a sibling with a similar name out: with A\B permitted,
    // A\B and A\B\C pass, but A\Bc and the parent A do not. The size test has to precede
    // std::equal, which would otherwise read beyond the shorter path.
    bool inside = change.root == allowedRoot && parts.size() >= allowed.size() &&
                  std::equal(allowed.begin(), allowed.end(), parts.begin());
    if (!inside) {
      return lineError(change.line, win32::kAccessDenied,
                       "key " + rootName(change.root) + (change.path.empty() ? "" : "\\") +
                           change.path + " lies outside " + allowedKey + "; nothing was imported");
    }
  }
  return Status::ok();
}

// Makes the changes in list order and stops at the first failure without undoing anything itself;
// undoing is left to the transactions importRegData wraps around it. The summary may then hold
// partial counts, which the caller does not return.
Status applyChanges(const std::vector<Change>& changes, const ImportTargets& targets,
                    ImportSummary& summary) {
  Key machineRoot;
  Key userRoot;
  if (targets.machine) {
    if (auto k = targets.machine->rootKey(Access::Read)) machineRoot = *k;
  }
  if (targets.currentUser) {
    if (auto k = targets.currentUser->rootKey(Access::Read)) userRoot = *k;
  }
  // The key that value steps apply to. An OpenKey step sets it and a DeleteKey step clears it, so
  // the order of the list has to be kept.
  Key current;
  for (const Change& change : changes) {
    // Roots are reopened for writing per change, so a read-only hive reports 5 on the first line
    // that needs it.
    const Key& root = change.root == Root::LocalMachine ? machineRoot : userRoot;
    auto fail = [&](const Status& s) { return lineError(change.line, s.code(), s.message()); };
    switch (change.kind) {
      case Change::Kind::OpenKey: {
        auto writable = root.openSubkey("", Access::Write);
        if (!writable) return fail(writable.status());
        auto key = writable->createSubkey(change.path);
        if (!key) return fail(key.status());
        current = *key;
        // Counts key lines carried out, not keys newly made: a key named twice in the file counts
        // twice.
        ++summary.keysOpened;
        break;
      }
      case Change::Kind::DeleteKey: {
        auto writable = root.openSubkey("", Access::Write);
        if (!writable) return fail(writable.status());
        Status s = writable->deleteTree(change.path);
        // A key that is already gone is the result the file asked for, so it is no error, but it
        // is not counted either. DeleteValue follows the same rule.
        if (!s && s.code() != win32::kFileNotFound) return fail(s);
        if (s) ++summary.keysDeleted;
        // Drops the handle, so that no later step can work through a key the deletion may have
        // removed.
        current = Key();
        break;
      }
      case Change::Kind::SetValue:
        if (Status s = current.setValue(change.name, change.type, change.data); !s) return fail(s);
        ++summary.valuesSet;
        break;
      case Change::Kind::DeleteValue: {
        Status s = current.deleteValue(change.name);
        if (!s && s.code() != win32::kFileNotFound) return fail(s);
        if (s) ++summary.valuesDeleted;
        break;
      }
    }
  }
  return Status::ok();
}

// ---------------------------------------------------------------------------------------------

std::string escapeQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The format is read line by line and its quoted texts have no escape for a line end, so names
// with one are refused and string data with one is written as hex.
bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The text of string data that a quoted form reproduces byte for byte: well-formed UTF-16, one
// terminating NUL and no other, and no line breaks.
std::optional<std::string> plainString(const std::vector<std::uint8_t>& data) {
  // The bytes 61 00 00 00 give "a". Without the final NUL (61 00), with a second one (61 00 00 00
  // 00 00) or with no data at all, nothing is returned and the exporter falls back to hex, which
  // keeps the exact bytes.
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  std::u16string units = bytesToUtf16(data);
  if (units.back() != u'\0') return std::nullopt;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return std::nullopt;
  auto text = utf16ToUtf8Strict(units);
  if (!text || hasLineBreak(*text)) return std::nullopt;
  return text;
}

// Collects the body of the file in out_, and text() puts the header in front. After a failed key()
// the body is incomplete and must not be used.
class Exporter {
 public:
  explicit Exporter(RegFormat format) : format_(format) {}

  // Whether a key of the machine root's protected subtree was written.
  bool holdsProtected() const { return holdsProtected_; }

  Status key(const Key& key) {
    // Once set, the flag stays set for the rest of the walk, so a single protected key anywhere
    // below the exported one is enough. exportRegFile reads it after the walk to choose the file's
    // permissions.
    holdsProtected_ = holdsProtected_ || key.hive()->isProtectedPart();
    std::string path = key.fullPath();
    if (hasLineBreak(path)) return unwritable("key " + path + " has a line break in its name");
    // A key's values have to follow its own line directly, before any subkey, because the parser
    // assigns values to the latest key line.
    out_ += "[" + path + "]\r\n";
    auto values = key.values();
    if (!values) return values.status();
    for (const Value& value : *values) {
      // The loop variable hides the method of the same name, hence this->; the recursive call to
      // key() below needs it for the same reason.
      if (Status s = this->value(path, value); !s) return s;
    }
    out_ += "\r\n";
    auto names = key.subkeyNames();
    if (!names) return names.status();
    for (const std::string& name : *names) {
      auto child = key.openSubkey(name, Access::Read);
      if (!child) return child.status();
      if (Status s = this->key(*child); !s) return s;
    }
    return Status::ok();
  }

  std::string text(std::string_view header) const {
    return std::string(header) + "\r\n\r\n" + out_;
  }

 private:
  bool holdsProtected_ = false;

  static Status unwritable(const std::string& what) {
    return Status::error(win32::kInvalidData, "cannot write a .reg file: " + what);
  }

  // Uses the quoted or dword form when it gives back the same type and bytes, and hex for the
  // rest, including strings plainString rejects and dwords that are not four bytes long.
  Status value(const std::string& keyPath, const Value& value) {
    if (hasLineBreak(value.name)) {
      return unwritable("a value name of key " + keyPath + " has a line break");
    }
    std::string line = value.name.empty() ? "@=" : escapeQuoted(value.name) + "=";
    if (value.type == kTypeSz) {
      if (auto text = plainString(value.data)) {
        out_ += line + escapeQuoted(*text) + "\r\n";
        return Status::ok();
      }
    }
    if (value.type == kTypeDword && value.data.size() == 4) {
      char buffer[16];
      // The value 31 is written as dword:0000001f. With its terminating NUL the text takes 15 of
      // the 16 characters.
      std::snprintf(buffer, sizeof buffer, "dword:%08x", *decodeDword(value.data));
      out_ += line + buffer + "\r\n";
      return Status::ok();
    }
    std::vector<std::uint8_t> bytes = value.data;
    if (format_ == RegFormat::Regedit4 && isStringType(value.type)) {
      // An odd number of bytes or a broken surrogate pair cannot be turned into 8-bit text, so the
      // export fails instead of altering the data. Otherwise UTF-8 is written, which
      // decodeEightBit recognises on import; the NULs inside and at the end are kept.
      auto text = bytes.size() % 2 == 0 ? utf16ToUtf8Strict(bytesToUtf16(bytes)) : std::nullopt;
      if (!text) {
        return unwritable("value \"" + value.name + "\" of key " + keyPath +
                          " is not text that REGEDIT4 can hold; export in version 5 form");
      }
      bytes.assign(text->begin(), text->end());
    }
    if (value.type == kTypeBinary) {
      line += "hex:";
    } else {
      char buffer[24];
      std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
      line += buffer;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      line += kDigits[bytes[i] >> 4];
      line += kDigits[bytes[i] & 0xF];
      // Comma and wrap are placed only between bytes, so the last line carries neither a comma nor
      // a backslash.
      if (i + 1 < bytes.size()) {
        line += ',';
        // For a value named a, the start "a"=hex: takes 8 characters and each byte 3 more, so
        // after 23 bytes the line has 77 and is broken, 78 with its backslash. Continued lines
        // start with two blanks, which parseValueLine trims off.
        if (line.size() >= kWrapColumn) {
          out_ += line + "\\\r\n";
          line = "  ";
        }
      }
    }
    out_ += line + "\r\n";
    return Status::ok();
  }

  RegFormat format_;
  std::string out_;
};

}  // namespace

Result<ImportSummary> importRegData(std::span<const std::uint8_t> bytes,
                                    const ImportTargets& targets, const ImportOptions& options) {
  auto lines = splitLines(bytes);
  if (!lines) return lines.status();
  auto changes = Parser(*lines).parse();
  if (!changes) return changes.status();
  // The key checks run before the deleteFirst paths are added, so they judge what the file asks
  // for and not what the caller itself wants removed.
  if (options.allowedKey) {
    if (Status s = checkAllowed(*changes, *options.allowedKey); !s) return s;
  }
  // The callback sees the key lines in file order, deletions marked as such, and can still refuse
  // the import before a store is opened.
  if (options.checkKeys) {
    std::vector<KeyLine> keys;
    for (const Change& change : *changes) {
      if (change.kind != Change::Kind::OpenKey && change.kind != Change::Kind::DeleteKey) continue;
      keys.push_back(
          {change.root, change.path, change.kind == Change::Kind::DeleteKey, change.line});
    }
    if (Status s = options.checkKeys(keys); !s) return s;
  }
  std::vector<Change> deletions;
  for (const std::string& path : options.deleteFirst) {
    Change change;
    change.kind = Change::Kind::DeleteKey;
    change.root = Root::LocalMachine;
    change.path = path;
    deletions.push_back(std::move(change));
  }
  // Put at the front and in the order given, the deletions run before the file's own steps, so a
  // key that is both deleted here and named in the file is created afresh.
  changes->insert(changes->begin(), std::make_move_iterator(deletions.begin()),
                  std::make_move_iterator(deletions.end()));
  bool needsMachine = false;
  bool needsUser = false;
  ImportTargets opened = targets;
  for (const Change& change : *changes) {
    const bool isMachine = change.root == Root::LocalMachine;
    (isMachine ? needsMachine : needsUser) = true;
    std::shared_ptr<Hive>& hive = isMachine ? opened.machine : opened.currentUser;
    // A store the caller did not supply is opened at the first change that needs it and kept in
    // `opened`, so later changes for the same root reuse it. A root the file does not touch is
    // neither opened nor locked by a transaction.
    if (!hive && targets.open) {
      auto made = targets.open(change.root);
      if (!made) return made.status();
      hive = *made;
    }
    if (!hive) {
      return lineError(change.line, win32::kInvalidParameter,
                       "no " + rootName(change.root) + " store was given for this import");
    }
  }

  ImportSummary summary;
  auto applyAll = [&]() -> Status { return applyChanges(*changes, opened, summary); };
  // Both hives' transactions stay open until all changes are made; a failure rolls both back.
  auto inUser = [&]() -> Status {
    return needsUser ? opened.currentUser->transaction(Hive::TransactionMode::Write, applyAll)
                     : applyAll();
  };
  // The machine transaction is the outer one, the user's lies inside it, and applyAll runs
  // innermost; a root without changes is left out of the nesting. A file with just a header, and
  // no deletions asked for, runs applyAll on an empty list and returns zero counts.
  Status s =
      needsMachine ? opened.machine->transaction(Hive::TransactionMode::Write, inUser) : inUser();
  if (!s) return s;
  return summary;
}

Result<ImportSummary> importRegFile(const std::filesystem::path& path, const ImportTargets& targets,
                                    const ImportOptions& options) {
  if (path.empty()) return Status::error(win32::kInvalidName, "\"\" names no file to read");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::fromErrno(errno, "open " + path.string());
  std::vector<std::uint8_t> bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The file buffer throws on a read error whatever the stream's mask (a folder: EISDIR).
    return Status::fromErrno(errno, "read " + path.string());
  }
  if (in.bad()) return Status::fromErrno(errno, "read " + path.string());
  auto summary = importRegData(bytes, targets, options);
  if (!summary) {
    return Status::error(summary.status().code(),
                         path.string() + ": " + summary.status().message());
  }
  return summary;
}

namespace {

// The exporter comes from the caller, who may ask it afterwards what it met. `format` has to equal
// the one the exporter was built with: the exporter picks the value forms by its own, while the
// header and encoding follow this one.
Result<std::vector<std::uint8_t>> exportWith(Exporter& exporter, const Key& key, RegFormat format) {
  if (!key.isOpen()) return Status::error(win32::kInvalidHandle, "the registry key is not open");
  // One read transaction spans the whole walk, instead of one for each key read.
  Status s = key.hive()->transaction(Hive::TransactionMode::Read,
                                     [&]() -> Status { return exporter.key(key); });
  if (!s) return s;
  if (format == RegFormat::Regedit4) {
    // REGEDIT4 output is plain UTF-8 bytes without a mark in front.
    std::string text = exporter.text(kHeader4);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // The little-endian mark is what splitLines tests for; without it the file would be read back as
  // 8-bit text.
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  std::vector<std::uint8_t> body = utf16ToBytes(utf8ToUtf16(exporter.text(kHeader5)));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> exportRegData(const Key& key, RegFormat format) {
  Exporter exporter(format);
  return exportWith(exporter, key, format);
}

// The content is complete in memory before the target path is touched, so a failed export leaves a
// file already there unchanged.
Status exportRegFile(const Key& key, const std::filesystem::path& path, RegFormat format) {
  Exporter exporter(format);
  auto bytes = exportWith(exporter, key, format);
  if (!bytes) return bytes.status();
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  AtomicWriteOptions options;
  options.mode = 0644;
  options.onlyOverAFile = true;
  if (exporter.holdsProtected()) {
    // The file holds what only the protected part's readers may see: it gets their rights.
    const auto readers = protectedReadersGroup(key.hive()->file().parent_path());
    // The file is shared only when there is a readers group and this process may give files to it;
    // it then gets 0640 with that group, and the effective user stays owner. If either condition
    // fails, mode 0600 leaves it to the owner alone.
    const bool isShared = readers && mayHandFilesTo(*readers);
    options.mode = isShared ? 0640 : 0600;
    if (isShared) options.owner = FileOwner{::geteuid(), *readers};
  }
  return writeFileAtomically(path, text, options);
}

}  // namespace platform::registry
