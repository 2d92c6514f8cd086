// cveventlog: lists and follows the records of an event log, renders their messages from the
// message tables that sources published, and dumps their raw data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/account_folder.h"
#include "platform/accounts/account.h"
#include "platform/command_line.h"
#include "platform/eventlog/event_store.h"
#include "platform/eventlog/log_watcher.h"
#include "platform/file_io.h"
#include "platform/group_id.h"
#include "platform/line_cutter.h"
#include "platform/registry/encoding.h"
#include "platform/services/event_relay.h"
#include "platform/services/put_back.h"
#include "platform/shell_word.h"
#include "platform/standard_streams.h"
#include "platform/terminal_excerpt.h"
#include "platform/test_setting.h"
#include "platform/tools/pager.h"
#include "platform/tools/tool_args.h"
#include "platform/visible_text.h"

namespace {

namespace el = platform::eventlog;
namespace problems = platform::command_line::problems;

constexpr const char* kUsage = R"(Usage: cveventlog [options]

Lists the records of an event log, oldest first, with their messages rendered from the message
tables that their sources published. On a terminal the listing goes through $PAGER, else less
(with LESS=FRXMK when LESS is not set); run with rights that are not its caller's (sudo, pkexec,
doas, set-uid), always through the system's less, in its secure mode. On a terminal control
characters (bidirectional ones too) are shown as \xNN and every line is cut at 4096 bytes; into
a pipe or a file every line is whole.

Options (a value follows its option as the next word or after "=", e.g. --log=System; one-letter
options may share a dash, e.g. -fn 5):
  --log NAME        the log to read (default "Application")
  --store DIR       the event store directory (default $CORVANE_ROOT/eventlog, CORVANE_ROOT
                    defaulting to /var/lib/corvane)
  --source NAME     only records of this source (case-insensitive); may be repeated
  --id LIST         only these event IDs, e.g. "160" or "500,600-601"
  --type LIST       only these types: error, warning, information, audit-success,
                    audit-failure (or 1, 2, 4, 8, 16), separated by commas
  --since TIME      only records generated at or after TIME
  --until TIME      only records generated at or before TIME
                    TIME is local "YYYY-MM-DD[ HH:MM[:SS]]" (or with "T"), "@SECONDS" since
                    1970, "now", "today", "yesterday", "tomorrow", "N UNIT ago" or "-N UNIT"
                    (UNIT: seconds, minutes, hours, days, weeks; also s, min, h, d, w)
  --record N        only the record with number N; one the log does not hold is an error
  -n, --last N      only the newest N matching records
  -r, --reverse     newest first
  --lang LANG       message language: en (1033), de (1031) or a language number; default from
                    LC_ALL, LC_MESSAGES or LANG, else English
  -o, --output FORM block (default: one field a line), short (one line a record) or json (one
                    JSON object a line)
  --data            dump each record's raw data in hex (block form)
  -f, --follow      after the listing, wait for new records and print them as they arrive
                    until Ctrl+C (see the exit status); waits for a log that does not exist yet,
                    saying so on standard error
  --no-pager        write to the terminal, not through a pager
  --clear LOG       remove every record of the log LOG (root only); takes no other option
                    but --store and --no-pager: a filter beside it is refused and nothing is
                    removed, since a clear never keeps part of a log
  --put-back ACCOUNT
                    put back what the event log refused for good for the services of ACCOUNT
                    (a name or a uid), once its cause is mended: renames each X.refused in
                    the account's folder $CORVANE_ROOT/eventlog-kept/<uid> to X.kept, which
                    the service's next start writes. Only a regular file of the account with
                    one name is renamed, never through a link and never over a file; it says
                    how many it put back and passed over, and names the first 100 of each by
                    name (what it passed over with why). Root, or the account itself; takes no
                    other option but --store, --no-pager and --all
  --all             with --put-back: name every file it puts back or passes over (on a
                    terminal through the pager), not the first 100 of each
  --show-set-aside FILE
                    show a file a writer set aside in a folder of an account's, such as
                    X.unreadable in $CORVANE_ROOT/eventlog-kept/<uid> or X.damaged-<time> in
                    corvane/temp, without starting a process of the account: the folder is
                    opened once, below folders only root may change, and the file only when it
                    is a regular file of the folder's owner with one name, never through a link
                    and never waiting on a FIFO. Into a pipe or a file its bytes go out as they
                    are, up to its size when it was opened, its holes kept as holes in a file
                    (>COPY). On a terminal (through the pager) it shows the file's start: control
                    characters as \xNN, at most 1 MiB of the first 16 MiB, lines cut at 4096
                    bytes, runs of one byte over 256 bytes and holes in notes, and at the end
                    what it left out. Takes no other option but --no-pager
  --remove-set-aside FILE
                    remove such a file the same way: only one set aside (X.refused,
                    X.unreadable, X.damaged-<time> or X.unsure), never a file of records still
                    on their way (X.kept, a buffer file). Takes no other option but --no-pager
  --help            show this text
  --version         show the version

Exit status: 0 on success (--put-back with nothing set aside too); 1 when the log cannot be read
or cleared, when it holds no record --record names, when --put-back passed a file over or could
not put any back, when --show-set-aside or --remove-set-aside refused the file or failed, or when
standard output did not take all it was to show (a full disk; a reader that quit is no failure);
2 on a usage error (nothing is removed or renamed then).
Ctrl+C ends --follow by its signal (SIGINT), which a shell shows as exit status 130.
)";

enum class OutputForm { Block, Short, Json };

struct Options {
  std::string log{el::kApplicationLog};
  std::optional<std::string> givenStore;  // --store, when given
  std::filesystem::path store;            // the one in use, in full
  el::ReadFilter filter;
  std::uint16_t language = el::language::kEnglish;
  bool dumpData = false;
  bool follow = false;
  bool reverse = false;
  bool usesPager = true;
  OutputForm form = OutputForm::Block;
  std::optional<std::string> clearLog;
  std::optional<std::string> putBackAccount;
  bool namesAll = false;  // --all: --put-back names every file
  // A file set aside in an account's folder, to show or to remove.
  std::optional<std::filesystem::path> showSetAside;
  std::optional<std::filesystem::path> removeSetAside;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename T>
T parseNumber(std::string_view text, std::string_view what,
              std::string_view expected = "a number") {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(problems::badValue(what, expected, text));
  }
  return value;
}

std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    auto comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

void parseIds(std::string_view text, std::vector<std::uint32_t>& ids) {
  for (auto item : splitList(text)) {
    auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      ids.push_back(parseNumber<std::uint32_t>(item, "--id"));
      continue;
    }
    auto first = parseNumber<std::uint32_t>(item.substr(0, dash), "--id");
    auto last = parseNumber<std::uint32_t>(item.substr(dash + 1), "--id");
    if (last < first || last - first > 100000) {
      throw UsageError(
          problems::badValue("--id", "event IDs and ranges such as 500,600-601", item));
    }
    for (auto id = first; id <= last; ++id) ids.push_back(id);
  }
}

void parseTypes(std::string_view text, std::vector<std::uint16_t>& types) {
  struct Name {
    std::string_view name;
    std::uint16_t type;
  };
  static constexpr Name kNames[] = {{"error", el::event_type::kError},
                                    {"warning", el::event_type::kWarning},
                                    {"information", el::event_type::kInformation},
                                    {"info", el::event_type::kInformation},
                                    {"audit-success", el::event_type::kAuditSuccess},
                                    {"audit-failure", el::event_type::kAuditFailure}};
  for (auto item : splitList(text)) {
    std::string lower(item);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool found = false;
    for (const auto& n : kNames) {
      if (n.name == lower) {
        types.push_back(n.type);
        found = true;
      }
    }
    if (found) continue;
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), number);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
        el::eventTypeName(number).empty()) {
      throw UsageError(problems::badValue("--type",
                                          "error, warning, information, audit-success, "
                                          "audit-failure or 1, 2, 4, 8, 16",
                                          item));
    }
    types.push_back(number);
  }
}

// Midnight, local time, `days` after today.
std::int64_t localMidnight(int days) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// "N UNIT ago" or "-N UNIT" (the blank optional) as seconds before now.
std::optional<std::int64_t> parseAgo(std::string_view text) {
  bool isAgo = false;
  if (text.ends_with(" ago")) {
    text.remove_suffix(4);
    isAgo = true;
  } else if (text.starts_with("-")) {
    text.remove_prefix(1);
    isAgo = true;
  }
  if (!isAgo) return std::nullopt;
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end == text.data() || count < 0) return std::nullopt;
  std::string_view unit(end, text.data() + text.size() - end);
  while (unit.starts_with(" ")) unit.remove_prefix(1);
  struct Unit {
    std::string_view name;
    std::int64_t seconds;
  };
  static constexpr Unit kUnits[] = {
      {"s", 1},        {"sec", 1},      {"second", 1},    {"seconds", 1},
      {"min", 60},     {"minute", 60},  {"minutes", 60},  {"h", 3600},
      {"hour", 3600},  {"hours", 3600}, {"d", 86400},     {"day", 86400},
      {"days", 86400}, {"w", 604800},   {"week", 604800}, {"weeks", 604800}};
  for (const Unit& u : kUnits) {
    if (u.name == unit) return static_cast<std::int64_t>(std::time(nullptr)) - count * u.seconds;
  }
  return std::nullopt;
}

std::int64_t parseTime(std::string_view text, std::string_view what) {
  if (text.starts_with("@")) return parseNumber<std::int64_t>(text.substr(1), what);
  if (text == "now") return std::time(nullptr);
  if (text == "today") return localMidnight(0);
  if (text == "yesterday") return localMidnight(-1);
  if (text == "tomorrow") return localMidnight(1);
  if (auto ago = parseAgo(text)) return *ago;
  std::tm tm{};
  std::string copy(text);
  for (auto& c : copy) {
    if (c == 'T') c = ' ';
  }
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    tm = std::tm{};
    const char* end = ::strptime(copy.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') {
      tm.tm_isdst = -1;
      std::time_t t = std::mktime(&tm);
      if (t != static_cast<std::time_t>(-1)) return t;
    }
  }
  throw UsageError(problems::badValue(what,
                                      "a time (YYYY-MM-DD[ HH:MM[:SS]], @SECONDS, now, today, "
                                      "yesterday, tomorrow, \"N UNIT ago\")",
                                      text));
}

std::uint16_t parseLanguage(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "en" || lower == "english") return el::language::kEnglish;
  if (lower == "de" || lower == "german" || lower == "deutsch") return el::language::kGerman;
  constexpr std::string_view kExpected = "en, de or a language number";
  auto number = parseNumber<std::uint16_t>(text, "--lang", kExpected);
  if (number == 0) throw UsageError(problems::badValue("--lang", kExpected, text));
  return number;
}

std::uint16_t languageFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return std::string_view(value).starts_with("de") ? el::language::kGerman
                                                     : el::language::kEnglish;
  }
  return el::language::kEnglish;
}

constexpr platform::command_line::OptionSpec kOptions[] = {{"--log", '\0', "a log name"},
                                                           {"--store", '\0', "a directory"},
                                                           {"--source", '\0', "a source"},
                                                           {"--id", '\0', "a list of event IDs"},
                                                           {"--type", '\0', "a list of types"},
                                                           {"--since", '\0', "a time"},
                                                           {"--until", '\0', "a time"},
                                                           {"--record", '\0', "a record number"},
                                                           {"--last", 'n', "a number"},
                                                           {"--lang", '\0', "a language"},
                                                           {"--output", 'o', "a form"},
                                                           {"--data"},
                                                           {"--reverse", 'r'},
                                                           {"--follow", 'f'},
                                                           {"--no-pager"},
                                                           {"--clear", '\0', "a log name"},
                                                           {"--put-back", '\0', "an account"},
                                                           {"--all"},
                                                           {"--show-set-aside", '\0', "a file"},
                                                           {"--remove-set-aside", '\0', "a file"}};

OutputForm parseForm(std::string_view text) {
  if (text == "block") return OutputForm::Block;
  if (text == "short") return OutputForm::Short;
  if (text == "json") return OutputForm::Json;
  throw UsageError(problems::badValue("--output", "block, short or json", text));
}

// The file `value` of the option `option`, absolute: a path whose last part is a file's name.
std::filesystem::path setAsideFile(const std::string& option, const std::string& value) {
  const std::filesystem::path file =
      value.empty() ? std::filesystem::path() : std::filesystem::absolute(value).lexically_normal();
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw UsageError(problems::badValue(option, "the path of a file", value));
  }
  return file;
}

Options parseOptions(const std::vector<platform::command_line::GivenOption>& given) {
  Options options;
  options.language = languageFromEnvironment();
  for (const auto& [name, value] : given) {
    if (name == "--log") {
      options.log = value;
    } else if (name == "--store") {
      if (auto problem = platform::tools::emptyFolderProblem(name, value)) {
        throw UsageError(*problem);
      }
      options.givenStore = value;
    } else if (name == "--source") {
      options.filter.sources.push_back(value);
    } else if (name == "--id") {
      parseIds(value, options.filter.eventIds);
    } else if (name == "--type") {
      parseTypes(value, options.filter.eventTypes);
    } else if (name == "--since") {
      options.filter.since = parseTime(value, "--since");
    } else if (name == "--until") {
      options.filter.until = parseTime(value, "--until");
    } else if (name == "--record") {
      options.filter.record = parseNumber<std::uint64_t>(value, "--record");
    } else if (name == "--last") {
      options.filter.newestOnly = parseNumber<std::size_t>(value, "--last");
    } else if (name == "--lang") {
      options.language = parseLanguage(value);
    } else if (name == "--output") {
      options.form = parseForm(value);
    } else if (name == "--data") {
      options.dumpData = true;
    } else if (name == "--follow") {
      options.follow = true;
    } else if (name == "--reverse") {
      options.reverse = true;
    } else if (name == "--no-pager") {
      options.usesPager = false;
    } else if (name == "--clear") {
      if (options.clearLog)
        throw UsageError("--clear names one log, not \"" + value + "\" too; nothing was removed");
      options.clearLog = value;
    } else if (name == "--all") {
      options.namesAll = true;
    } else if (name == "--put-back") {
      if (options.putBackAccount) {
        throw UsageError("--put-back names one account, not \"" + value +
                         "\" too; nothing was renamed");
      }
      // Root is named as such: an empty name is a variable left unset.
      if (platform::accounts::namesNoUser(value)) {
        throw UsageError(problems::badValue("--put-back", "an account or a uid", value));
      }
      options.putBackAccount = value;
    } else if (name == "--show-set-aside" || name == "--remove-set-aside") {
      auto& file = name == "--show-set-aside" ? options.showSetAside : options.removeSetAside;
      if (file) throw UsageError(name + " names one file, not \"" + value + "\" too");
      file = setAsideFile(name, value);
    }
  }
  if (options.clearLog) {
    // A clear empties the whole log: an option that selects or shows records beside it would
    // promise to keep what it removes.
    for (const auto& [name, value] : given) {
      if (name != "--clear" && name != "--store" && name != "--no-pager") {
        throw UsageError(name + " does not go with --clear, which removes every record of the " +
                         "log; nothing was removed");
      }
    }
  }
  if (options.putBackAccount) {
    for (const auto& [name, value] : given) {
      if (name != "--put-back" && name != "--store" && name != "--no-pager" && name != "--all") {
        throw UsageError(name + " does not go with --put-back, which reads no record; nothing " +
                         "was renamed");
      }
    }
  }
  // Each acts on one file alone; the listing's options beside it would promise what it does not do.
  for (const char* command : {"--show-set-aside", "--remove-set-aside"}) {
    if (std::none_of(given.begin(), given.end(), [&](const auto& o) { return o.name == command; }))
      continue;
    for (const auto& [name, value] : given) {
      if (name != command && name != "--no-pager") {
        throw UsageError(name + " does not go with " + command + ", which acts on one file only");
      }
    }
  }
  if (options.reverse && options.follow) {
    throw UsageError("--reverse and --follow do not go together");
  }
  if (options.namesAll && !options.putBackAccount) {
    throw UsageError("--all goes only with --put-back, whose listing it widens");
  }
  return options;
}

std::string formatTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "@" + std::to_string(seconds);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Message texts carry the line break of their table entry; the listing adds its own.
std::string trimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void hexDump(std::ostream& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t offset = 0; offset < data.size(); offset += 16) {
    char line[96];
    std::snprintf(line, sizeof(line), "%08zx:", offset);
    std::string hex = line;
    std::string ascii;
    for (std::size_t i = offset; i < offset + 16; ++i) {
      if (i < data.size()) {
        hex += ' ';
        hex += kHex[data[i] >> 4];
        hex += kHex[data[i] & 0xf];
        ascii += std::isprint(data[i]) != 0 ? static_cast<char>(data[i]) : '.';
      } else {
        hex += "   ";
      }
    }
    out << hex << "  " << ascii << '\n';
  }
}

// Prints records to standard output. On a terminal every line is cut (LineCutter): a record's
// texts come from its sender, and a line without an end would hold the pager.
class Printer {
 public:
  Printer(const el::EventStore& store, const Options& options, bool isTerminal)
      : store_(store), options_(options) {
    if (isTerminal) cutter_.emplace();
  }

  // Prints one record; fails only when the store cannot be read. On a terminal (and through
  // the pager) each record goes out at once; into a pipe or a file, a block at a time.
  platform::Status print(const el::EventRecord& r) {
    if (renderedAfterEnd_ && platform::isOutputEnded()) ++*renderedAfterEnd_;
    std::ostringstream text;
    if (auto status = render(text, r); !status) return status;
    std::cout << (cutter_ ? cutter_->add(text.str()) : text.str());
    if (cutter_) std::cout.flush();
    return platform::Status::ok();
  }

  // A listing's batch renders its records from the message tables as they are as it starts:
  // what was looked up for the batch before is looked up again.
  void startBatch() {
    messages_.clear();
    tables_.clear();
  }

  // The tests' build counts the records rendered once standard output had ended, when asked
  // (CORVANE_CVEVENTLOG_COUNT_RENDERED), and says the count on standard error as the tool ends.
  void countRenderedAfterEnd() { renderedAfterEnd_ = 0; }
  void sayRenderedAfterEnd() const {
    if (renderedAfterEnd_) {
      std::cerr << "cveventlog: rendered " << *renderedAfterEnd_
                << " records after standard output ended\n";
    }
  }

 private:
  using Status = platform::Status;

  Status render(std::ostream& out, const el::EventRecord& r) {
    std::string category = "None";
    if (r.category != 0) {
      auto name = findMessage(r.source, r.category);
      if (!name) return name.status();
      category = *name ? trimLineEnds(**name) : "(" + std::to_string(r.category) + ")";
    }
    auto message = describe(r);
    if (!message) return message.status();
    std::string_view typeName = el::eventTypeName(r.eventType);
    const std::string type = typeName.empty() ? std::to_string(r.eventType) : std::string(typeName);
    switch (options_.form) {
      case OutputForm::Short:
        printShort(out, r, type, *message);
        return Status::ok();
      case OutputForm::Json:
        printJson(out, r, type, category, *message);
        return Status::ok();
      case OutputForm::Block:
        break;
    }

    // Sources, computers and insertion strings come from outside (any permitted syslog sender):
    // their control characters are shown, never sent to the terminal as they are.
    using platform::escapeControlBytes;
    out << "Record:    " << r.recordNumber << '\n'
        << "Time:      " << formatTime(r.timeGenerated) << '\n'
        << "Written:   " << formatTime(r.timeWritten) << '\n'
        << "Source:    " << escapeControlBytes(r.source) << '\n'
        << "Event ID:  " << r.eventId << '\n'
        << "Type:      " << type << '\n'
        << "Category:  " << escapeControlBytes(category) << '\n'
        << "Computer:  " << escapeControlBytes(r.computer) << '\n'
        << "Message:   "
        << indented(
               escapeControlBytes(withoutCarriageReturns(*message), platform::LineBreaks::Kept))
        << '\n'
        << "Data:      " << r.data.size() << " bytes\n";
    if (options_.dumpData) hexDump(out, r.data);
    out << '\n';
    return Status::ok();
  }

  // journalctl's short form: time, computer, source[event ID], type, the message on one line.
  static void printShort(std::ostream& out, const el::EventRecord& r, const std::string& type,
                         const std::string& message) {
    std::string oneLine = withoutCarriageReturns(message);
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    using platform::escapeControlBytes;
    out << formatTime(r.timeGenerated) << ' ' << escapeControlBytes(r.computer) << ' '
        << escapeControlBytes(r.source) << '[' << r.eventId << "] " << type << ": "
        << escapeControlBytes(oneLine) << '\n';
  }

  // Every line of a message after its first starts below the first, so that lines a sender put
  // into it (an empty one, then "Record: ...") never pass for a record or a field of their own.
  static std::string indented(std::string_view text) {
    static constexpr std::string_view kIndent = "           ";  // as wide as "Message:   "
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      // An empty line stays empty: the next one starts below the first all the same.
      if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out += kIndent;
    }
    return out;
  }

  // Line ends as message tables write them ("\r\n") become line feeds; a lone CR stays.
  static std::string withoutCarriageReturns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    return out;
  }

  static void printJson(std::ostream& out, const el::EventRecord& r, const std::string& type,
                        const std::string& category, const std::string& message) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string data;
    for (std::uint8_t byte : r.data) {
      data += kHex[byte >> 4];
      data += kHex[byte & 0xf];
    }
    out << "{\"record\":" << r.recordNumber
        << ",\"time\":" << jsonString(formatTime(r.timeGenerated))
        << ",\"timeGenerated\":" << r.timeGenerated << ",\"timeWritten\":" << r.timeWritten
        << ",\"source\":" << jsonString(r.source) << ",\"eventId\":" << r.eventId
        << ",\"type\":" << jsonString(type) << ",\"category\":" << jsonString(category)
        << ",\"computer\":" << jsonString(r.computer) << ",\"message\":" << jsonString(message)
        << ",\"strings\":[";
    for (std::size_t i = 0; i < r.strings.size(); ++i) {
      out << (i == 0 ? "" : ",") << jsonString(r.strings[i]);
    }
    out << "],\"data\":\"" << data << "\"}\n";
  }

  // A JSON string: strict readers refuse bytes that are not UTF-8, which become U+FFFD; control
  // characters (C1, DEL and the bidirectional ones too, which a terminal showing the line would
  // obey) are escaped.
  static std::string jsonString(std::string_view raw) {
    const std::string text = platform::wellFormedUtf8(raw);
    std::string quoted = "\"";
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t start = i;
      char32_t codePoint = 0;
      (void)platform::registry::nextCodePoint(text, i, codePoint);  // well-formed: always one
      switch (codePoint) {
        case '"':
          quoted += "\\\"";
          break;
        case '\\':
          quoted += "\\\\";
          break;
        case '\n':
          quoted += "\\n";
          break;
        case '\r':
          quoted += "\\r";
          break;
        case '\t':
          quoted += "\\t";
          break;
        default:
          if (platform::isControlCharacter(codePoint)) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(codePoint));
            quoted += escaped;
          } else {
            quoted.append(text, start, i - start);
          }
      }
    }
    return quoted + "\"";
  }

  platform::Result<std::string> describe(const el::EventRecord& r) {
    auto text = findMessage(r.source, r.eventId);
    if (!text) return text.status();
    if (*text) return trimLineEnds(el::formatMessage(**text, r.strings));

    auto hasTable = hasMessageTable(r.source);
    if (!hasTable) return hasTable.status();
    std::string message = "The description for event ID " + std::to_string(r.eventId) +
                          " from source \"" + r.source + "\" cannot be found: ";
    message += *hasTable ? "its message table has no such message."
                         : "the source has published no message table.";
    if (!r.strings.empty()) {
      message += "\nThe following information was included with the event:";
      for (const auto& s : r.strings) message += "\n" + s;
    }
    return message;
  }

  // The store's findMessage and hasMessageTable, each text and answer looked up once a batch:
  // a batch's records mostly share a few sources and IDs, and a query each would cost a listing
  // most of its time.
  platform::Result<std::optional<std::string>> findMessage(const std::string& source,
                                                           std::uint32_t id) {
    auto key = std::pair(source, id);
    if (auto found = messages_.find(key); found != messages_.end()) return found->second;
    auto text = store_.findMessage(source, id, options_.language);
    if (text) messages_.emplace(std::move(key), *text);
    return text;
  }
  platform::Result<bool> hasMessageTable(const std::string& source) {
    if (auto found = tables_.find(source); found != tables_.end()) return found->second;
    auto hasTable = store_.hasMessageTable(source);
    if (hasTable) tables_.emplace(source, *hasTable);
    return hasTable;
  }

  const el::EventStore& store_;
  const Options& options_;
  std::optional<platform::LineCutter> cutter_;
  std::optional<std::uint64_t> renderedAfterEnd_;
  // Looked up for the batch in hand (startBatch).
  std::map<std::pair<std::string, std::uint32_t>, std::optional<std::string>> messages_;
  std::map<std::string, bool> tables_;
};

// Waits for the log file to be created by a writer (follow mode on a fresh store).
platform::Result<std::unique_ptr<el::EventStore>> waitForLog(const Options& options) {
  auto watcher = el::LogWatcher::open(options.store, options.log);
  if (!watcher) return watcher.status();
  for (;;) {
    auto store = el::EventStore::open(options.store, options.log, el::Access::kReadOnly);
    if (store || store.status().code() != platform::win32::kFileNotFound) return store;
    auto woke = (*watcher)->wait(std::chrono::seconds(1));
    if (!woke) return woke.status();
  }
}

// The name of the user running the tool, or the number when the system has no name for it.
std::string userName() {
  const auto entry = platform::userById(::getuid());
  return entry ? entry->name : std::to_string(::getuid());
}

int fail(const platform::Status& status) {
  std::cerr << "cveventlog: " << platform::escapeControlBytes(status.toString()) << '\n';
  // Readers outside the log readers' group learn how to join it.
  constexpr const char* kReadersGroup = "adm";
  const auto readers = platform::groupIdByName(kReadersGroup);
  if (status.code() == platform::win32::kAccessDenied && readers &&
      !platform::mayHandFilesTo(*readers)) {
    // A step root may paste: the name is the user database's, which need not be plain.
    std::cerr << "cveventlog: root can let you read them: adduser "
              << platform::shellQuoted(userName()) << ' ' << kReadersGroup
              << " (then log in again)\n";
  }
  return 1;
}

// Why the record --record names is not in the log, when it is not: the listing is then empty
// for no filter's sake.
std::optional<platform::Status> missingRecord(const el::EventStore& store, const Options& options,
                                              std::uint64_t newest) {
  el::ReadFilter only;
  only.record = options.filter.record;
  auto found = store.read(only);
  if (!found) return found.status();
  if (!found->empty()) return std::nullopt;
  const std::uint64_t number = *options.filter.record;
  std::string text = "the log \"" + options.log + "\" holds no record " + std::to_string(number);
  if (newest == 0) {
    text += ": it holds none";
  } else if (number <= newest) {
    text +=
        " any more (it dropped its oldest records to keep within its size, or was cleared); "
        "its newest is " +
        std::to_string(newest);
  } else {
    text += ": its newest is " + std::to_string(newest);
  }
  return platform::Status::error(platform::win32::kNotFound, text);
}

// The blocks of records a listing reads at a time (EventStore::readBatch); in the tests' build
// CORVANE_CVEVENTLOG_BATCH_BLOCKS may set fewer, so that a small log spans many batches.
std::size_t batchBlocks() {
  const auto setting = platform::testSetting("CORVANE_CVEVENTLOG_BATCH_BLOCKS");
  std::size_t blocks = 0;
  if (!setting ||
      std::from_chars(setting->data(), setting->data() + setting->size(), blocks).ec !=
          std::errc() ||
      blocks == 0) {
    return el::EventStore::kBatchBlocks;
  }
  return blocks;
}

// Says where they would have been, after what was shown before them, that records went before
// the listing reached them.
void sayRemoved(const Options& options, const el::ReadBatch& batch) {
  std::cout.flush();
  std::cerr << "cveventlog: " << batch.removed << (batch.removed == 1 ? " record" : " records")
            << " of the log \"" << options.log
            << "\" were removed before they could be shown (records " << batch.removedFirst
            << " to " << batch.removedFirst + batch.removed - 1
            << ": the log dropped its oldest records or was cleared)\n";
}

// A listing read and printed a batch at a time, so that its memory stays within a batch whatever
// the log's size, its first screen comes at once, and it ends at the first write its reader did
// not take (a pager quit, `| head`).
class Listing {
 public:
  Listing(const el::EventStore& store, const Options& options, Printer& printer)
      : store_(store), options_(options), printer_(printer), blocks_(batchBlocks()) {}

  // Prints the matching records of `cursor`'s range in its order, at most `limit` of them.
  // Nothing when they went out whole; else the exit status to end with.
  std::optional<int> print(el::ReadCursor cursor, std::size_t limit = SIZE_MAX) {
    std::size_t printed = 0;
    while (!cursor.isDone() && printed < limit) {
      // A reader that went while nothing was written (a long search) ends the listing too.
      if (platform::isOutputEnded()) return platform::failedOutputStatus();
      auto batch = store_.readBatch(options_.filter, cursor, blocks_);
      if (!batch) return fail(batch.status());
      if (batch->removed > 0) sayRemoved(options_, *batch);
      printer_.startBatch();
      for (const el::EventRecord& r : batch->records) {
        if (printed == limit) break;
        if (auto status = printer_.print(r); !status) return fail(status);
        if (!std::cout) return platform::failedOutputStatus();
        ++printed;
      }
    }
    return std::nullopt;
  }

  // Where the newest `count` matching records of `cursor`'s range (oldest first) start: a
  // cursor over them, found by counting back from the newest without keeping them.
  platform::Result<el::ReadCursor> newest(el::ReadCursor cursor, std::size_t count) {
    el::ReadCursor back{el::ReadOrder::kNewestFirst, cursor.after, cursor.upTo};
    if (count == 0) cursor.after = cursor.upTo;
    for (std::size_t found = 0; found < count && !back.isDone();) {
      if (platform::isOutputEnded()) break;  // the listing then ends at its first check
      auto batch = store_.readBatch(options_.filter, back, blocks_);
      if (!batch) return batch.status();
      for (const el::EventRecord& r : batch->records) {
        if (++found == count) {
          cursor.after = r.recordNumber - 1;
          break;
        }
      }
    }
    return cursor;
  }

 private:
  const el::EventStore& store_;
  const Options& options_;
  Printer& printer_;
  const std::size_t blocks_;
};

int list(const Options& options, const el::EventStore& store, Printer& printer) {
  // The range is taken before the listing, so that a record written while it runs is either
  // listed or followed, never skipped.
  auto numbers = store.recordNumbers();
  if (!numbers) return fail(numbers.status());
  const el::ReadFilter& filter = options.filter;
  if (filter.record && !options.follow) {
    // Other filters may pass it over; a record the log does not hold is an error.
    if (auto missing = missingRecord(store, options, numbers->newest)) return fail(*missing);
  }
  el::ReadCursor range{options.reverse ? el::ReadOrder::kNewestFirst : el::ReadOrder::kOldestFirst,
                       std::max(numbers->oldest, std::uint64_t{1}) - 1, numbers->newest};
  range.after = std::max(range.after, filter.afterRecord);
  if (filter.record) {
    range.after = std::max(range.after, *filter.record > 0 ? *filter.record - 1 : 0);
    range.upTo = std::min(range.upTo, *filter.record);
  }
  std::unique_ptr<el::LogWatcher> watcher;
  if (options.follow) {
    auto opened = el::LogWatcher::open(options.store, options.log);
    if (!opened) return fail(opened.status());
    watcher = std::move(opened).value();
  }
  // A follower's output is read as it comes, as journalctl -f does.
  platform::tools::Pager pager;
  if (options.usesPager && !options.follow) pager.start();
  Listing listing(store, options, printer);
  std::size_t limit = SIZE_MAX;
  if (filter.newestOnly) {
    limit = *filter.newestOnly;
    if (!options.reverse) {
      auto newest = listing.newest(range, limit);
      if (!newest) return fail(newest.status());
      range = *newest;
    }
  }
  if (auto ended = listing.print(range, limit)) return *ended;
  if (!options.follow) {
    // What stdio still holds goes out here, where its failure can still be said.
    std::cout.flush();
    return std::cout ? 0 : platform::failedOutputStatus();
  }

  // Records written after the listing are followed whatever --last said.
  std::uint64_t seen = numbers->newest;
  for (;;) {
    auto newest = store.newestRecordNumber();
    if (!newest) return fail(newest.status());
    if (*newest > seen) {
      if (auto ended = listing.print({el::ReadOrder::kOldestFirst, seen, *newest})) return *ended;
      seen = *newest;
    }
    std::cout.flush();
    if (!std::cout || platform::isOutputEnded()) return platform::failedOutputStatus();
    // The time-out only bounds how long a missed notification could delay a record, and how
    // long a reader that went away waits for the follower to end.
    auto woke = watcher->wait(std::chrono::seconds(2));
    if (!woke) return fail(woke.status());
  }
}

int run(const Options& options) {
  auto store = el::EventStore::open(options.store, options.log, el::Access::kReadOnly);
  if (!store && options.follow && store.status().code() == platform::win32::kFileNotFound) {
    // A mistyped --store or CORVANE_ROOT waits as a fresh store does: said, or it looks hung.
    std::error_code ignored;  // a folder that cannot be looked into counts as missing
    const auto file = el::EventStore::logFile(options.store, options.log);
    const char* state = std::filesystem::exists(file, ignored) ? "is still being created"
                        : std::filesystem::is_directory(options.store, ignored)
                            ? "does not exist yet"
                            : "does not exist yet, nor does its folder (are --store and "
                              "CORVANE_ROOT right?)";
    std::cerr << "cveventlog: waiting for the event log "
              << platform::escapeControlBytes(file.string()) << ", which " << state
              << "; Ctrl+C ends the wait" << std::endl;
    store = waitForLog(options);
  }
  if (!store) return fail(store.status());
  Printer printer(**store, options, ::isatty(STDOUT_FILENO) == 1);
  if (platform::testSetting("CORVANE_CVEVENTLOG_COUNT_RENDERED")) printer.countRenderedAfterEnd();
  const int status = list(options, **store, printer);
  printer.sayRenderedAfterEnd();
  return status;
}

int clear(const Options& options) {
  const std::string& log = *options.clearLog;
  if (::geteuid() != 0) {
    std::cerr << "cveventlog: --clear " << platform::escapeControlBytes(log)
              << ": only root may clear an event log\n";
    return 1;
  }
  // Read-only first, so that clearing a log that does not exist does not create it.
  if (auto existing = el::EventStore::open(options.store, log, el::Access::kReadOnly); !existing) {
    return fail(existing.status());
  }
  auto store = el::EventStore::open(options.store, log, el::Access::kReadWrite);
  if (!store) return fail(store.status());
  auto cleared = (*store)->clear();
  if (!cleared) return fail(cleared.status());
  std::cout << "Cleared the event log \"" << platform::escapeControlBytes(log) << "\": removed "
            << cleared->records << (cleared->records == 1 ? " record" : " records") << "\n";
  if (!cleared->compacted) {
    // The records are gone whatever follows; only the space waits.
    std::cerr << "cveventlog: the log's file keeps its size for now: "
              << platform::escapeControlBytes(cleared->compacted.toString())
              << "; make room on its disk and clear it again to give the space back\n";
  }
  return 0;
}

// The uid of `account`: a number names the folder of that uid, even one the system no longer
// lists; else a name (LocalSystem: root).
platform::Result<std::pair<uid_t, std::string>> accountOf(const std::string& account) {
  if (!account.empty() && account.find_first_not_of("0123456789") == std::string::npos) {
    const auto uid = parseNumber<uid_t>(account, "--put-back", "an account or a uid");
    const auto entry = platform::userById(uid);
    return std::pair(uid, entry ? entry->name : "uid " + account);
  }
  auto resolved = platform::accounts::resolveAccount(account);
  if (!resolved) return resolved.status();
  return std::pair(resolved->uid, resolved->name);
}

int putBack(const Options& options) {
  const auto refuse = [&](const platform::Status& status) {
    std::cerr << "cveventlog: --put-back " << platform::escapeControlBytes(*options.putBackAccount)
              << ": " << platform::escapeControlBytes(status.toString()) << '\n';
    return 1;
  };
  auto account = accountOf(*options.putBackAccount);
  if (!account) return refuse(account.status());
  const auto& [uid, name] = *account;
  namespace svc = platform::services;
  // Names as root may paste them: the account chose what they hold.
  const std::string folder =
      platform::shellQuoted(svc::keptRecordsFolder(options.store, uid).string());
  // The account chose how many files there are: named up to a bound unless every one is asked.
  const std::size_t named = options.namesAll ? SIZE_MAX : svc::PutBackOutcome::kNamedFiles;
  auto outcome = svc::putBackRefusedRecords(options.store, uid, named);
  using platform::escapeControlBytes;
  const bool isMissing = !outcome && (outcome.status().code() == platform::win32::kFileNotFound ||
                                      outcome.status().code() == platform::win32::kPathNotFound);
  if (isMissing) {
    // The folder comes with the first record set aside (or cvaccount grant): none means none.
    std::cout << "No records that the event log refused for good in " << folder << " ("
              << escapeControlBytes(name)
              << "): the folder does not exist, so none were set aside; nothing to put back\n";
    return 0;
  }
  if (!outcome) return refuse(outcome.status());
  const auto files = [](std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
  };
  if (outcome->putBackCount == 0 && outcome->passedOverCount == 0) {
    std::cout << "No records that the event log refused for good (*" << svc::kRefusedSuffix
              << ") in " << folder << " (" << escapeControlBytes(name)
              << "): nothing to put back\n";
    return 0;
  }
  // Every name, when asked, goes through the pager; the action is done by then.
  platform::tools::Pager pager;
  if (options.namesAll && options.usesPager) pager.start();
  const auto sayUnnamed = [](std::uint64_t count, std::size_t shown) {
    if (count <= shown) return;
    std::cout << "  and " << (count - shown) << " more, not named here (the first " << shown
              << " by name are; with --all, --put-back names every one)\n";
  };
  if (outcome->putBackCount > 0) {
    std::cout << "Put back " << files(outcome->putBackCount) << " of records that the event "
              << "log refused for good, in " << folder << " (" << escapeControlBytes(name)
              << "), each renamed to end in " << svc::kKeptSuffix
              << ": the service's next start writes them\n";
    for (const std::string& file : outcome->putBack) {
      std::cout << "  " << platform::shellQuoted(file) << '\n';
    }
    sayUnnamed(outcome->putBackCount, outcome->putBack.size());
  }
  if (outcome->passedOverCount > 0) {
    std::cout << "Passed over " << files(outcome->passedOverCount) << ", left as "
              << (outcome->passedOverCount == 1 ? "it is" : "they are") << " in " << folder
              << ":\n";
    for (const auto& [file, why] : outcome->passedOver) {
      std::cout << "  " << platform::shellQuoted(file) << ": " << escapeControlBytes(why) << '\n';
    }
    sayUnnamed(outcome->passedOverCount, outcome->passedOver.size());
  }
  std::cout.flush();
  if (!outcome->synced) {
    std::cerr << "cveventlog: the new names may not survive a crash: "
              << escapeControlBytes(outcome->synced.toString()) << '\n';
    return 1;
  }
  return outcome->passedOverCount == 0 ? 0 : 1;
}

// Its messages name the file.
int refuseSetAside(const platform::Status& status) {
  std::cerr << "cveventlog: " << platform::escapeControlBytes(status.toString()) << '\n';
  return 1;
}

// Standard output as the copy of a file. The account may give its file holes of any size, which
// take no room: where the output is a regular file written at its end (`>COPY`, `>>COPY`) a hole
// stays a hole, so the copy takes no more room on root's disk than the file does on the
// account's; anywhere else it goes out as zeros.
class CopyOutput {
 public:
  CopyOutput() {
    struct stat info {};
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || ::fstat(STDOUT_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return;
    isAppend_ = (flags & O_APPEND) != 0;
    // A write into what the file holds already (`1<>COPY`) must put the zeros there.
    const off_t at = isAppend_ ? info.st_size : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    isHoleKept_ = at >= info.st_size;
  }

  platform::Status write(std::string_view bytes) {
    if (auto made = makeHole(); !made) return made;
    return platform::writeAll(STDOUT_FILENO, bytes, "standard output");
  }

  platform::Status skip(std::uint64_t length) {
    if (isHoleKept_) {
      hole_ += length;
      return platform::Status::ok();
    }
    static const std::string kZeros(64 * 1024, '\0');
    for (; length > 0; length -= std::min<std::uint64_t>(length, kZeros.size())) {
      const auto part = std::min<std::uint64_t>(length, kZeros.size());
      if (auto written = platform::writeAll(STDOUT_FILENO, std::string_view(kZeros).substr(0, part),
                                            "standard output");
          !written) {
        return written;
      }
    }
    return platform::Status::ok();
  }

  // A hole at the end is made by growing the file.
  platform::Status finish() { return makeHole(); }

 private:
  platform::Status makeHole() {
    if (hole_ == 0) return platform::Status::ok();
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0) {
      return platform::Status::fromErrno(errno, "inspect standard output");
    }
    const off_t at = isAppend_ ? info.st_size : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const off_t end = at + static_cast<off_t>(hole_);
    if (at < 0 || ::ftruncate(STDOUT_FILENO, end) != 0 ||
        (!isAppend_ && ::lseek(STDOUT_FILENO, end, SEEK_SET) != end)) {
      return platform::Status::fromErrno(errno, "write standard output");
    }
    hole_ = 0;
    return platform::Status::ok();
  }

  bool isAppend_ = false;
  bool isHoleKept_ = false;
  std::uint64_t hole_ = 0;
};

int copyFailed(const platform::Status& status) {
  if (status.code() == platform::win32::kBrokenPipe) return 0;  // the reader went away
  std::cerr << "cveventlog: " << platform::escapeControlBytes(status.toString())
            << "; the copy is incomplete\n";
  return 1;
}

// Copies the first `size` bytes of `file` to standard output as they are: its data, and its
// holes as CopyOutput keeps them.
int copySetAside(int file, std::uint64_t size, const std::filesystem::path& path) {
  CopyOutput output;
  char buffer[64 * 1024];
  for (std::uint64_t at = 0; at < size;) {
    // A file system that cannot tell holes says the rest is data.
    off_t data = ::lseek(file, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // No data after `at`: a hole up to the file's end, now that it may have been cut.
      struct stat now {};
      if (::fstat(file, &now) != 0) {
        return refuseSetAside(
            platform::Status::fromErrno(errno, "inspect " + platform::shellQuoted(path.string())));
      }
      data = static_cast<off_t>(std::min<std::uint64_t>(
          size, static_cast<std::uint64_t>(std::max<off_t>(now.st_size, 0))));
      size = static_cast<std::uint64_t>(data);
    } else if (data < 0) {
      data = static_cast<off_t>(at);
    }
    const auto dataAt = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
    if (dataAt > at) {
      if (auto skipped = output.skip(dataAt - at); !skipped) return copyFailed(skipped);
      at = dataAt;
    }
    const off_t hole = at < size ? ::lseek(file, static_cast<off_t>(at), SEEK_HOLE) : -1;
    const std::uint64_t dataEnd =
        hole > static_cast<off_t>(at)
            ? std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size)
            : size;
    while (at < dataEnd) {
      const ssize_t got =
          ::pread(file, buffer,
                  static_cast<std::size_t>(std::min<std::uint64_t>(dataEnd - at, sizeof buffer)),
                  static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        return refuseSetAside(
            platform::Status::fromErrno(errno, "read " + platform::shellQuoted(path.string())));
      }
      if (got == 0) {  // cut short meanwhile
        size = at;
        break;
      }
      if (auto written = output.write(std::string_view(buffer, static_cast<std::size_t>(got)));
          !written) {
        return copyFailed(written);
      }
      at += static_cast<std::uint64_t>(got);
    }
  }
  if (auto finished = output.finish(); !finished) return copyFailed(finished);
  return 0;
}

// What of a file it reads at most to show it on a terminal. Holes are passed, not read.
constexpr std::uint64_t kExcerptReadBytes = 16 << 20;

// Shows the start of the first `size` bytes of `file` on a terminal, within the bounds of a
// TerminalExcerpt and kExcerptReadBytes, and ends with what it left out and how to get it all.
int showExcerpt(int file, std::uint64_t size, const std::filesystem::path& path) {
  platform::TerminalExcerpt excerpt;
  std::uint64_t read = 0;
  char buffer[64 * 1024];
  // The excerpt takes the file in order, so what it took is where the file goes on.
  while (excerpt.taken() < size && !excerpt.isFull() && read < kExcerptReadBytes) {
    if (!std::cout) return platform::failedOutputStatus();  // the pager was quit
    const std::uint64_t at = excerpt.taken();
    // A file system that cannot tell holes says the rest is data.
    off_t data = ::lseek(file, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // No data after `at`: a hole up to the file's end, now that it may have been cut.
      struct stat now {};
      if (::fstat(file, &now) != 0) {
        return refuseSetAside(
            platform::Status::fromErrno(errno, "inspect " + platform::shellQuoted(path.string())));
      }
      size = std::min<std::uint64_t>(size,
                                     static_cast<std::uint64_t>(std::max<off_t>(now.st_size, 0)));
      data = static_cast<off_t>(std::max(size, at));
    } else if (data < 0) {
      data = static_cast<off_t>(at);
    }
    const auto dataAt = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
    if (dataAt > at) {
      std::cout << excerpt.addHole(dataAt - at);
      continue;
    }
    if (at >= size) break;
    const off_t hole = ::lseek(file, static_cast<off_t>(at), SEEK_HOLE);
    const std::uint64_t dataEnd =
        hole > static_cast<off_t>(at)
            ? std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size)
            : size;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({dataEnd - at, sizeof buffer, kExcerptReadBytes - read}));
    const ssize_t got = ::pread(file, buffer, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return refuseSetAside(
          platform::Status::fromErrno(errno, "read " + platform::shellQuoted(path.string())));
    }
    if (got == 0) {  // cut short meanwhile
      size = at;
      break;
    }
    read += static_cast<std::uint64_t>(got);
    std::cout << excerpt.add(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  std::cout << excerpt.finish();
  const std::uint64_t shown = excerpt.taken();
  if (excerpt.hasLeftOut() || shown < size) {
    const std::string what =
        shown < size ? "the first " + std::to_string(shown) + " of the " : std::string("all ");
    std::cout << (excerpt.isAtLineStart() ? "" : "\n") << "[cveventlog: shown here: " << what
              << size << " bytes of " << platform::shellQuoted(path.string())
              << (shown < size ? "" : ", some only in the notes above")
              << ". A terminal is shown at most " << platform::kExcerptBytes
              << " bytes of a file, lines cut at " << platform::kShownLineBytes
              << " bytes, runs of one byte longer than " << platform::kExcerptRunBytes
              << " bytes (holes among them) in notes; " << kExcerptReadBytes
              << " bytes of it are read at most. Every byte of it goes into a file: cveventlog "
                 "--show-set-aside "
              << platform::shellQuoted(path.string()) << " >COPY]\n";
  }
  std::cout.flush();
  return std::cout ? 0 : platform::failedOutputStatus();
}

int showSetAside(const Options& options) {
  const std::filesystem::path& path = *options.showSetAside;
  auto folder = platform::AccountFolder::open(path.parent_path());
  if (!folder) return refuseSetAside(folder.status());
  auto file = folder->openOwnFile(path.filename().string());
  if (!file) return refuseSetAside(file.status());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    return refuseSetAside(
        platform::Status::fromErrno(errno, "inspect " + platform::shellQuoted(path.string())));
  }
  // Up to its size when opened: an account that goes on writing to it does not hold the step.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (::isatty(STDOUT_FILENO) != 1) return copySetAside(file->get(), size, path);
  // A terminal is shown what the account wrote, never given it to obey.
  platform::tools::Pager pager;
  if (options.usesPager) pager.start();
  return showExcerpt(file->get(), size, path);
}

int removeSetAside(const Options& options) {
  const std::filesystem::path& path = *options.removeSetAside;
  const std::string name = path.filename().string();
  if (!platform::services::isSetAsideName(name)) {
    return refuseSetAside(platform::Status::error(
        platform::win32::kAccessDenied,
        platform::shellQuoted(path.string()) +
            " is no file set aside (X.refused, X.unreadable, X.damaged-<time>, X.unsure): a file "
            "of another name may hold records still on their way; nothing was removed"));
  }
  auto folder = platform::AccountFolder::open(path.parent_path());
  if (!folder) return refuseSetAside(folder.status());
  if (auto removed = folder->removeOwnFile(name); !removed) return refuseSetAside(removed);
  std::cout << "Removed " << platform::shellQuoted(path.string()) << ", a file of uid "
            << folder->owner() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess("cveventlog");
  try {
    const auto parsed = cl::parse(argc, argv, kOptions);
    if (auto done = cl::answerCommon(parsed, "cveventlog", kUsage)) return *done;
    if (!parsed.words.empty()) throw UsageError(problems::unexpectedArgument(parsed.words[0]));
    Options options = parseOptions(parsed.options);
    constexpr platform::tools::ToolReport kReport("cveventlog");
    if (auto done = platform::tools::chooseFolder(kReport, "--store", options.givenStore,
                                                  "eventlog", options.store)) {
      return *done;
    }
    if (options.clearLog) return clear(options);
    if (options.putBackAccount) return putBack(options);
    if (options.showSetAside) return showSetAside(options);
    if (options.removeSetAside) return removeSetAside(options);
    return run(options);
  } catch (const UsageError& e) {
    return cl::usageError("cveventlog", e.what());
  } catch (const std::exception& e) {
    std::cerr << "cveventlog: " << platform::escapeControlBytes(e.what()) << '\n';
    return 1;
  }
}
