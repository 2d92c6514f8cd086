// cveventlog: lists and follows the records of an event log, renders their messages from the
// message tables that sources published, and dumps their raw data.

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "platform/eventlog/log_watcher.h"

namespace {

namespace el = platform::eventlog;

constexpr const char* kUsage = R"(Usage: cveventlog [options]

Lists the records of an event log, oldest first, with their messages rendered from the message
tables that their sources published.

Options:
  --log NAME        the log to read (default "Application")
  --store DIR       the event store directory (default $CORVANE_ROOT/eventlog, CORVANE_ROOT
                    defaulting to /var/lib/corvane)
  --source NAME     only records of this source (case-insensitive); may be repeated
  --id LIST         only these event IDs, e.g. "160" or "500,600-601"
  --type LIST       only these types: error, warning, information, audit-success,
                    audit-failure (or 1, 2, 4, 8, 16), separated by commas
  --since TIME      only records generated at or after TIME
  --until TIME      only records generated at or before TIME
                    TIME is local "YYYY-MM-DD[ HH:MM[:SS]]" (or with "T") or "@SECONDS" since 1970
  --record N        only the record with number N
  --last N          only the newest N matching records
  --lang LANG       message language: en (1033), de (1031) or a language number; default from
                    LC_ALL, LC_MESSAGES or LANG, else English
  --data            dump each record's raw data in hex
  --follow          after the listing, wait for new records and print them as they arrive
                    (ends on Ctrl+C)
  --help            show this text

Exit status: 0 on success, 1 when the log cannot be read, 2 on a usage error.
)";

struct Options {
  std::string log{el::kApplicationLog};
  std::filesystem::path store;
  el::ReadFilter filter;
  std::uint16_t language = el::language::kEnglish;
  bool dumpData = false;
  bool follow = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename T>
T parseNumber(std::string_view text, std::string_view what) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string(what) + ": \"" + std::string(text) + "\" is not a valid number");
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
      throw UsageError("--id: \"" + std::string(item) + "\" is not a valid range");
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
    auto number = parseNumber<std::uint16_t>(item, "--type");
    if (el::eventTypeName(number).empty()) {
      throw UsageError("--type: \"" + std::string(item) + "\" is not a record type");
    }
    types.push_back(number);
  }
}

std::int64_t parseTime(std::string_view text, std::string_view what) {
  if (text.starts_with("@")) return parseNumber<std::int64_t>(text.substr(1), what);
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
  throw UsageError(std::string(what) + ": \"" + std::string(text) +
                   "\" is not a time (YYYY-MM-DD[ HH:MM[:SS]] or @SECONDS)");
}

std::uint16_t parseLanguage(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "en" || lower == "english") return el::language::kEnglish;
  if (lower == "de" || lower == "german" || lower == "deutsch") return el::language::kGerman;
  auto number = parseNumber<std::uint16_t>(text, "--lang");
  if (number == 0) throw UsageError("--lang: 0 is not a language");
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

std::filesystem::path defaultStore() {
  const char* root = std::getenv("CORVANE_ROOT");
  std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/var/lib/corvane";
  return base / "eventlog";
}

Options parseOptions(int argc, char** argv, bool& showHelp) {
  Options options;
  options.language = languageFromEnvironment();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError(std::string(arg) + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      showHelp = true;
    } else if (arg == "--log") {
      options.log = value();
    } else if (arg == "--store") {
      options.store = std::string(value());
    } else if (arg == "--source") {
      options.filter.sources.emplace_back(value());
    } else if (arg == "--id") {
      parseIds(value(), options.filter.eventIds);
    } else if (arg == "--type") {
      parseTypes(value(), options.filter.eventTypes);
    } else if (arg == "--since") {
      options.filter.since = parseTime(value(), "--since");
    } else if (arg == "--until") {
      options.filter.until = parseTime(value(), "--until");
    } else if (arg == "--record") {
      options.filter.record = parseNumber<std::uint64_t>(value(), "--record");
    } else if (arg == "--last") {
      options.filter.newestOnly = parseNumber<std::size_t>(value(), "--last");
    } else if (arg == "--lang") {
      options.language = parseLanguage(value());
    } else if (arg == "--data") {
      options.dumpData = true;
    } else if (arg == "--follow" || arg == "-f") {
      options.follow = true;
    } else {
      throw UsageError("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (options.store.empty()) options.store = defaultStore();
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

class Printer {
 public:
  Printer(const el::EventStore& store, const Options& options) : store_(store), options_(options) {}

  // Prints one record; fails only when the store cannot be read.
  platform::Status print(std::ostream& out, const el::EventRecord& r) {
    std::string category = "None";
    if (r.category != 0) {
      auto name = store_.findMessage(r.source, r.category, options_.language);
      if (!name) return name.status();
      category = *name ? trimLineEnds(**name) : "(" + std::to_string(r.category) + ")";
    }
    auto message = describe(r);
    if (!message) return message.status();
    std::string_view type = el::eventTypeName(r.eventType);

    out << "Record:    " << r.recordNumber << '\n'
        << "Time:      " << formatTime(r.timeGenerated) << '\n'
        << "Written:   " << formatTime(r.timeWritten) << '\n'
        << "Source:    " << r.source << '\n'
        << "Event ID:  " << r.eventId << '\n'
        << "Type:      " << (type.empty() ? std::to_string(r.eventType) : std::string(type)) << '\n'
        << "Category:  " << category << '\n'
        << "Computer:  " << r.computer << '\n'
        << "Message:\n"
        << *message << '\n'
        << "Data:      " << r.data.size() << " bytes\n";
    if (options_.dumpData) hexDump(out, r.data);
    out << '\n';
    out.flush();
    return platform::Status::ok();
  }

 private:
  platform::Result<std::string> describe(const el::EventRecord& r) {
    auto text = store_.findMessage(r.source, r.eventId, options_.language);
    if (!text) return text.status();
    if (*text) return trimLineEnds(el::formatMessage(**text, r.strings));

    auto hasTable = store_.hasMessageTable(r.source);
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

  const el::EventStore& store_;
  const Options& options_;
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

int fail(const platform::Status& status) {
  std::cerr << "cveventlog: " << status.toString() << '\n';
  return 1;
}

int run(const Options& options) {
  auto store = el::EventStore::open(options.store, options.log, el::Access::kReadOnly);
  if (!store && options.follow && store.status().code() == platform::win32::kFileNotFound &&
      std::filesystem::is_directory(options.store)) {
    store = waitForLog(options);
  }
  if (!store) return fail(store.status());
  Printer printer(**store, options);
  // Taken before the listing, so that a record written while it runs is either listed or
  // followed, never skipped.
  auto newest = (*store)->newestRecordNumber();
  if (!newest) return fail(newest.status());
  std::unique_ptr<el::LogWatcher> watcher;
  if (options.follow) {
    auto opened = el::LogWatcher::open(options.store, options.log);
    if (!opened) return fail(opened.status());
    watcher = std::move(opened).value();
  }
  auto records = (*store)->read(options.filter);
  if (!records) return fail(records.status());
  // Records written after the listing are followed whatever --last said.
  std::uint64_t seen = *newest;
  for (const auto& r : *records) {
    if (auto status = printer.print(std::cout, r); !status) return fail(status);
    seen = std::max(seen, r.recordNumber);
  }
  if (!options.follow) return 0;

  el::ReadFilter filter = options.filter;
  filter.newestOnly.reset();
  for (;;) {
    filter.afterRecord = seen;
    auto fresh = (*store)->read(filter);
    if (!fresh) return fail(fresh.status());
    for (const auto& r : *fresh) {
      if (auto status = printer.print(std::cout, r); !status) return fail(status);
      seen = r.recordNumber;
    }
    if (!std::cout) return 0;  // the reader of our output went away
    // The time-out only bounds how long a missed notification could delay a record.
    auto woke = watcher->wait(std::chrono::seconds(2));
    if (!woke) return fail(woke.status());
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool showHelp = false;
    Options options = parseOptions(argc, argv, showHelp);
    if (showHelp) {
      std::cout << kUsage;
      return 0;
    }
    return run(options);
  } catch (const UsageError& e) {
    std::cerr << "cveventlog: " << e.what() << "\nTry \"cveventlog --help\".\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "cveventlog: " << e.what() << '\n';
    return 1;
  }
}
