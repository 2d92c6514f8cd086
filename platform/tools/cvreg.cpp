// cvreg: shows and changes the registry store that the programs read, imports and exports .reg
// files.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/group_id.h"
#include "platform/line_cutter.h"
#include "platform/registry/encoding.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "platform/secret_input.h"
#include "platform/standard_streams.h"
#include "platform/tools/tool_args.h"
#include "platform/visible_text.h"

namespace {

namespace reg = platform::registry;
namespace problems = platform::command_line::problems;
using platform::Result;
using platform::Status;

using platform::tools::kExitFailed;
using platform::tools::kExitOk;
// Kept apart from the general failure code so that a script can tell a missing key or value from a
// broken store. Commands that work on a FILE go through failOnFile, which keeps a missing file
// from ending with this code.
constexpr int kExitNotFound = 3;
constexpr int kExitAccessDenied = 4;

constexpr const char* kUsage = R"(Usage: cvreg [OPTIONS] COMMAND [ARGUMENTS]

Shows and changes the registry store of a CORVANE_ROOT.

Commands:
  query KEY [NAME]             Show the value NAME of KEY, or KEY with all its values and subkeys.
  list KEY                     Show the names of the subkeys of KEY.
  set KEY NAME TYPE [DATA...]  Set a value, creating KEY when it is missing.
  set KEY NAME TYPE --stdin    The same with DATA read from standard input, one DATA a line,
                               so that a secret never shows in the process list.
  create KEY                   Create KEY and any missing key above it.
  delete-value KEY NAME        Delete the value NAME of KEY.
  delete-tree KEY              Delete KEY with everything below it, in one step.
  import FILE [--below KEY]    Import a .reg file in one transaction; with --below, refuse the
                               whole file when it touches a key outside KEY.
  protect KEY [GROUP]          Keep KEY of HKEY_LOCAL_MACHINE and everything below it in
                               protected.db, readable by the store's owner and GROUP (a name
                               or number; the owner's group when missing) only; keys already
                               there move. Every later write below KEY goes there directly.
  export KEY [FILE] [--regedit4]
                               Write KEY and everything below it as a .reg file (version 5.00,
                               UTF-16LE; REGEDIT4 as UTF-8 with --regedit4) to FILE or, when FILE
                               is missing or "-", to standard output (not a terminal).
                               FILE is replaced only when it is a file: a device, FIFO,
                               folder or link (/dev/null, /dev/stdout) is refused.
                               The export of a protected key is readable by the protected
                               file's group only.

KEY starts with HKEY_LOCAL_MACHINE (HKLM) or HKEY_CURRENT_USER (HKCU), followed by key names
separated by backslashes; names match in any letter case. NAME "" is the default value.

TYPE and DATA:
  REG_SZ, REG_EXPAND_SZ        one text (none for an empty text)
  REG_MULTI_SZ                 one DATA per text
  REG_DWORD, REG_QWORD         a number, decimal or with 0x in hex
  REG_BINARY, REG_NONE, or a type number (decimal or 0x hex)
                               bytes in hex, as "01,02,ff" or "0102ff"

Options:
  --root DIR   Use the store of DIR instead of $CORVANE_ROOT (default /var/lib/corvane).
  --user UID   HKEY_CURRENT_USER means the store of user UID (to provision another user;
               needs the rights to create that user's files).
  --help       Show this text.
  --version    Show the version.

Exit status: 0 success, 1 failure, 2 bad command line, 3 key or value not found,
4 access denied.
)";

// Thrown for a mistake in the command line and caught in main, which reports it as a usage error.
// Failures of the store itself travel as Status through fail instead, so the two kinds get
// different exit codes.
struct UsageError {
  std::string message;
};

// A group given by name or number.
std::optional<gid_t> groupId(const std::string& text) {
  // The name is tried first, so a group that is itself named "100" wins over the group with number
  // 100.
  if (const auto gid = platform::groupIdByName(text)) return gid;
  // At most nine digits are taken: 999999999 fits both stoul and a 32-bit gid_t, so the conversion
  // below can neither throw nor wrap. Signs and hex are refused by the digit test.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 9) {
    return std::nullopt;
  }
  return static_cast<gid_t>(std::stoul(text));
}

// Only these two codes have an exit status of their own; any other error becomes the general
// failure.
int exitCodeFor(const Status& status) {
  switch (status.code()) {
    case platform::win32::kFileNotFound:
      return kExitNotFound;
    case platform::win32::kAccessDenied:
      return kExitAccessDenied;
    default:
      return kExitFailed;
  }
}

// Errors quote key and value names, a user's own words when root works on that user's store.
int fail(const Status& status) {
  std::cerr << "cvreg: " << platform::escapeControlBytes(status.toString()) << "\n";
  return exitCodeFor(status);
}

// For the commands that read or write a FILE: status 3 means a missing key or value, so a
// missing file or folder is a failure like any other.
int failOnFile(const Status& status) {
  // fail prints the message before the code is changed, so the user still reads the real reason.
  const int code = fail(status);
  return code == kExitNotFound ? kExitFailed : code;
}

using reg::typeName;

// Two upper-case digits per byte without separators: the bytes 1 and 255 give "01FF", a form that
// parseHexData reads back.
std::string hexBytes(const std::vector<std::uint8_t>& data) {
  std::string out;
  char buffer[4];
  for (std::uint8_t b : data) {
    std::snprintf(buffer, sizeof buffer, "%02X", b);
    out += buffer;
  }
  return out;
}

// Turns the data into text by its type. Data that does not decode as the number its type promises,
// and data of a type without a case here, falls through to the hex dump at the end, so a malformed
// value is still shown.
std::string dataText(const reg::Value& value) {
  char buffer[40];
  switch (value.type) {
    case reg::kTypeSz:
    case reg::kTypeExpandSz:
      return reg::decodeString(value.data);
    case reg::kTypeMultiSz: {
      std::string out;
      for (const std::string& text : reg::decodeMultiString(value.data)) {
        // The separator is a visible backslash and zero, not a zero byte: the texts a and b show
        // as a\0b.
        if (!out.empty()) out += "\\0";
        out += text;
      }
      return out;
    }
    case reg::kTypeDword:
      if (auto n = reg::decodeDword(value.data)) {
        std::snprintf(buffer, sizeof buffer, "0x%x (%u)", *n, *n);
        return buffer;
      }
      break;
    case reg::kTypeQword:
      if (auto n = reg::decodeQword(value.data)) {
        std::snprintf(buffer, sizeof buffer, "0x%llx (%llu)", static_cast<unsigned long long>(*n),
                      static_cast<unsigned long long>(*n));
        return buffer;
      }
      break;
    default:
      break;
  }
  return hexBytes(value.data);
}

// Key and value names and data are another user's words in that user's store: shown, never
// obeyed by the terminal of root, who reads them, and of any length: a terminal is shown each
// line cut, a pipe or a file all of it.
void printLine(const std::string& text) {
  std::cout << platform::cutLinesOnTerminal(platform::escapeControlBytes(text) + "\n");
}

void printValue(const reg::Value& value) {
  printLine("    " + (value.name.empty() ? std::string("(Default)") : value.name) + "    " +
            std::string(typeName(value.type)) + "    " + dataText(value));
}

// Walks depth first: a key's path, its values, a blank line, then each subkey in the same way. The
// first error ends the whole walk and is passed up, but what was printed before it stays printed.
// Each child is open while its own subtree is printed, so the open keys grow with the depth.
Status printTree(const reg::Key& key) {
  printLine(key.fullPath());
  auto values = key.values();
  if (!values) return values.status();
  for (const reg::Value& value : *values) printValue(value);
  std::cout << "\n";
  auto names = key.subkeyNames();
  if (!names) return names.status();
  for (const std::string& name : *names) {
    auto child = key.openSubkey(name, reg::Access::Read);
    if (!child) return child.status();
    if (Status s = printTree(*child); !s) return s;
  }
  return Status::ok();
}

// A number as the usage gives it: decimal, or hex after "0x". A leading 0 is no octal mark, and
// a number too large is said as such, not as no number.
struct ParsedNumber {
  std::optional<std::uint64_t> value;
  bool isOutOfRange = false;
};

ParsedNumber parseNumber(std::string_view text, std::uint64_t max) {
  // The prefix counts only when something follows it. A bare "0x" is read as decimal, stops at the
  // x and is no number.
  const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = isHex ? text.substr(2) : text;
  if (digits.empty()) return {};
  std::uint64_t value = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, isHex ? 16 : 10);
  // This test must come before the range test: from_chars runs past all matching digits even when
  // they overflow, so a huge number with a stray letter at its end is reported as no number rather
  // than as too large.
  if (end != digits.data() + digits.size()) return {};
  // Covers both limits: a number that overflows 64 bits, and one that fits there but exceeds the
  // caller's max, such as 4294967296 for a REG_DWORD.
  if (ec == std::errc::result_out_of_range || value > max) return {std::nullopt, true};
  if (ec != std::errc()) return {};
  return {value};
}

// "0 to 4294967295 (0xFFFFFFFF)"
std::string rangeText(std::uint64_t max) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(max));
  return "0 to " + std::to_string(max) + " (" + hex + ")";
}

// Joins the digits of all arguments before pairing them, so "01,02" followed by "ff" gives the
// bytes 1, 2 and 255. Commas and spaces are dropped and do not mark byte borders. No arguments
// give empty data, which is a valid value.
std::vector<std::uint8_t> parseHexData(const std::vector<std::string>& args) {
  std::string digits;
  for (const std::string& arg : args) {
    for (char c : arg) {
      if (c == ',' || c == ' ') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        throw UsageError{"\"" + arg + "\" is not a list of hex bytes"};
      }
      digits += c;
    }
  }
  // Checked after joining, since the loop below takes two digits at a time and would read a last
  // single digit as a byte of its own.
  if (digits.size() % 2 != 0) throw UsageError{"hex data needs two digits per byte"};
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The DATA of `set --stdin`: each line of standard input (without its line end) is one DATA.
std::vector<std::string> readDataLines() {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(std::cin, line)) {
    // getline removes only the newline, so the carriage return of a CRLF line would otherwise end
    // up in the stored value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // Has to follow push_back, which copies the line.
    platform::wipeSecret(line);
  }
  // The loop ends both at the end of input and on a read error. Only a read error sets bad, and it
  // must not pass as a shorter list of DATA.
  if (std::cin.bad()) throw UsageError{"standard input could not be read"};
  return lines;
}

void requireText(const std::string& text) {
  if (!reg::isValidUtf8(text)) {
    throw UsageError{"\"" + text + "\" is not valid UTF-8"};
  }
}

// Type and bytes of `set` from its TYPE and DATA arguments.
reg::Value parseSetData(const std::string& typeArg, const std::vector<std::string>& data) {
  std::string type = reg::foldName(typeArg);
  reg::Value value;
  // For the types that hold one text: no DATA means an empty text, and more than one is an error,
  // which catches a text with spaces that was not quoted.
  auto single = [&]() -> std::string {
    if (data.size() > 1) throw UsageError{typeArg + " takes one DATA argument"};
    std::string text = data.empty() ? std::string() : data[0];
    requireText(text);
    return text;
  };
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    value.type = type == "REG_SZ" ? reg::kTypeSz : reg::kTypeExpandSz;
    value.data = reg::encodeString(single());
  } else if (type == "REG_MULTI_SZ") {
    for (const std::string& text : data) {
      requireText(text);
      // In REG_MULTI_SZ an empty string marks the end of the list, so an empty text in the middle
      // would hide those after it. An empty list is accepted.
      if (text.empty()) throw UsageError{"REG_MULTI_SZ cannot hold an empty text"};
    }
    value.type = reg::kTypeMultiSz;
    value.data = reg::encodeMultiString(data);
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    bool dword = type == "REG_DWORD";
    if (data.size() != 1) throw UsageError{typeArg + " takes one number"};
    // The limit for a REG_DWORD is what makes the later cast to 32 bits keep the value.
    const std::uint64_t max = dword ? 0xFFFFFFFFull : ~0ull;
    const ParsedNumber number = parseNumber(data[0], max);
    if (number.isOutOfRange) {
      throw UsageError{"\"" + data[0] + "\" is out of range for " + typeArg + ", which holds " +
                       rangeText(max)};
    }
    if (!number.value) {
      throw UsageError{"\"" + data[0] + "\" is not a number for " + typeArg +
                       " (decimal, or hex after 0x)"};
    }
    value.type = dword ? reg::kTypeDword : reg::kTypeQword;
    value.data = dword ? reg::encodeDword(static_cast<std::uint32_t>(*number.value))
                       : reg::encodeQword(*number.value);
  } else {
    if (type == "REG_BINARY") {
      value.type = reg::kTypeBinary;
    } else if (type == "REG_NONE") {
      value.type = reg::kTypeNone;
    } else if (const ParsedNumber number = parseNumber(typeArg, 0xFFFFFFFFull); number.value) {
      value.type = static_cast<std::uint32_t>(*number.value);
    } else if (number.isOutOfRange) {
      throw UsageError{"value type " + typeArg + " is out of range: a type number is " +
                       rangeText(0xFFFFFFFFull)};
    } else {
      throw UsageError{"unknown value type \"" + typeArg + "\""};
    }
    value.data = parseHexData(data);
  }
  return value;
}

// A value's NAME and a value's DATA may be any text, "-h" included.
bool isFreeText(const std::vector<std::string>& words, std::size_t index) {
  const std::string& command = words[0];
  if (command == "set") return index == 2 || index >= 4;
  return (command == "query" || command == "delete-value") && index == 2;
}

// Carries out one command. The hives are opened on first need and then kept, so a command opens
// only the stores it touches and its later steps reuse the same hive.
class Tool {
 public:
  Tool(std::filesystem::path dir, std::optional<uid_t> user) : dir_(std::move(dir)), user_(user) {}

  Result<std::shared_ptr<reg::Hive>> hive(reg::Root root) {
    // A reference, so that the assignment below fills the member itself. When opening fails the
    // slot stays empty and a later call tries again.
    std::shared_ptr<reg::Hive>& slot = root == reg::Root::LocalMachine ? machine_ : currentUser_;
    if (!slot) {
      auto opened = root == reg::Root::LocalMachine ? reg::Hive::openMachine(dir_)
                    : user_                         ? reg::Hive::openUser(dir_, *user_)
                                                    : reg::Hive::openCurrentUser(dir_);
      if (!opened) return opened.status();
      slot = *opened;
    }
    return slot;
  }

  // Opens KEY; with `create`, creates it (and the keys above it) when missing.
  Result<reg::Key> key(const std::string& fullPath, reg::Access access, bool create = false) {
    requireText(fullPath);
    reg::Root root;
    std::string path;
    if (!reg::parseRootName(fullPath, root, path)) {
      throw UsageError{"\"" + fullPath + "\" does not start with HKEY_LOCAL_MACHINE or " +
                       "HKEY_CURRENT_USER"};
    }
    // A read creates nothing: a store not written yet is reported as missing.
    if (!create && access == reg::Access::Read) {
      // Has to name the file that hive would open for the same root: without --user, the folder of
      // the effective uid.
      const std::filesystem::path file =
          root == reg::Root::LocalMachine
              ? dir_ / "machine.db"
              : dir_ / "users" / std::to_string(user_.value_or(::geteuid())) / "user.db";
      // The leading :: is needed because the parameter access hides the system function. Only
      // ENOENT is answered here; with another error, such as a folder that may not be searched,
      // the open below gives its own report.
      if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
        return Status::error(platform::win32::kFileNotFound,
                             "the " + reg::rootName(root) + " store " + file.string() +
                                 " does not exist: nothing has been written to it yet");
      }
    }
    auto h = hive(root);
    if (!h) return h.status();
    auto rootKey = (*h)->rootKey(create ? reg::Access::Write : reg::Access::Read);
    if (!rootKey) return rootKey.status();
    return create ? rootKey->createSubkey(path, access) : rootKey->openSubkey(path, access);
  }

  // Needs at least one word, which main checks. Misuse leaves by throwing UsageError, failures
  // through fail, and success as kExitOk.
  int run(const platform::tools::ToolArgs& toolArgs) {
    const std::vector<std::string>& args = toolArgs.words;
    const std::string& command = args[0];
    auto need = [&](std::size_t min, std::size_t max, std::string_view arguments) {
      // The command itself is words[0] and is not counted: "query KEY NAME" has three words and
      // two arguments.
      if (args.size() - 1 < min || args.size() - 1 > max) {
        throw UsageError{problems::commandTakes(command, arguments)};
      }
    };
    if (command == "query") {
      need(1, 2, "KEY [NAME]");
      auto k = key(args[1], reg::Access::Read);
      if (!k) return fail(k.status());
      if (args.size() == 3) {
        requireText(args[2]);
        auto value = k->getValue(args[2]);
        if (!value) return fail(value.status());
        printLine(k->fullPath());
        printValue(*value);
        return kExitOk;
      }
      // The whole tree is printed inside one read transaction, and printTree's error comes back as
      // the transaction's status.
      Status s = k->hive()->transaction(reg::Hive::TransactionMode::Read,
                                        [&]() -> Status { return printTree(*k); });
      return s ? kExitOk : fail(s);
    }
    if (command == "list") {
      need(1, 1, "KEY");
      auto k = key(args[1], reg::Access::Read);
      if (!k) return fail(k.status());
      auto names = k->subkeyNames();
      if (!names) return fail(names.status());
      for (const std::string& name : *names) printLine(name);
      return kExitOk;
    }
    if (command == "set") {
      if (args.size() < 4)
        throw UsageError{problems::commandTakes(command, "KEY NAME TYPE [DATA...]")};
      requireText(args[2]);
      std::vector<std::string> data(args.begin() + 4, args.end());
      bool isFromInput = false;
      // DATA may be any text, so comparing the word with "--stdin" would not be enough; isOption
      // tells whether the parser took the word as the option.
      for (std::size_t i = 4; i < args.size(); ++i) isFromInput |= toolArgs.isOption(i, "--stdin");
      // Data still holds the word --stdin itself at this point, so a size of 1 means that nothing
      // else was given after TYPE.
      if (isFromInput && data.size() != 1) throw UsageError{"--stdin takes the place of DATA"};
      if (isFromInput) data = readDataLines();
      // Comes before the key is opened with create: a bad TYPE or DATA then ends the command
      // without leaving a new, empty key behind.
      reg::Value value = parseSetData(args[3], data);
      for (std::string& text : data) platform::wipeSecret(text);
      auto k = key(args[1], reg::Access::Write, true);
      if (!k) return fail(k.status());
      Status s = k->setValue(args[2], value.type, value.data);
      return s ? kExitOk : fail(s);
    }
    if (command == "create") {
      need(1, 1, "KEY");
      auto k = key(args[1], reg::Access::Write, true);
      return k ? kExitOk : fail(k.status());
    }
    if (command == "delete-value") {
      need(2, 2, "KEY NAME");
      requireText(args[2]);
      // Opened without create, so deleting from a missing key reports an error instead of making
      // the key first.
      auto k = key(args[1], reg::Access::Write);
      if (!k) return fail(k.status());
      Status s = k->deleteValue(args[2]);
      return s ? kExitOk : fail(s);
    }
    if (command == "delete-tree") {
      need(1, 1, "KEY");
      reg::Root root;
      std::string path;
      // Catches a bare root and a root followed only by backslashes. A KEY with no valid root
      // passes this test, but key() then throws for it, so root is not used unset further down.
      if (reg::parseRootName(args[1], root, path) &&
          reg::foldName(path).find_first_not_of('\\') == std::string::npos) {
        throw UsageError{"delete-tree does not delete a whole root"};
      }
      auto k = key(args[1], reg::Access::Write);
      if (!k) return fail(k.status());
      Status s = k->deleteTree("");
      // Runs only when emptying the key succeeded; otherwise the first error is the one reported.
      if (s) s = deleteKeyItself(root, *k);
      return s ? kExitOk : fail(s);
    }
    if (command == "import") {
      std::optional<std::string> below;
      std::vector<std::string> files;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (toolArgs.isOption(i, "--below")) {
          // Steps over the KEY that belongs to --below, so it is not counted as a file. The option
          // may stand before or after FILE, and a repeated one takes its last KEY.
          if (++i >= args.size()) throw UsageError{problems::missingValue("--below", "a KEY")};
          requireText(args[i]);
          below = args[i];
        } else {
          files.push_back(args[i]);
        }
      }
      if (files.size() != 1)
        throw UsageError{problems::commandTakes(command, "FILE [--below KEY]")};
      return import(files[0], below);
    }
    if (command == "protect") {
      need(1, 2, "KEY [GROUP]");
      reg::Root root;
      std::string path;
      // The order matters: root is set only when parseRootName succeeds, and the || reads it only
      // then.
      if (!reg::parseRootName(args[1], root, path) || root != reg::Root::LocalMachine) {
        throw UsageError{"protect takes a key of HKEY_LOCAL_MACHINE"};
      }
      // Without GROUP, the effective group of this process is used.
      gid_t readers = ::getegid();
      if (args.size() == 3) {
        auto group = groupId(args[2]);
        if (!group) throw UsageError{"no group \"" + args[2] + "\""};
        readers = *group;
      }
      Status s = reg::Registry(dir_).protectSubtree(path, readers);
      return s ? kExitOk : fail(s);
    }
    if (command == "export") {
      bool regedit4 = false;
      std::vector<std::string> rest;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (toolArgs.isOption(i, "--regedit4")) {
          regedit4 = true;
        } else {
          rest.push_back(args[i]);
        }
      }
      if (rest.empty() || rest.size() > 2) {
        throw UsageError{problems::commandTakes(command, "KEY [FILE] [--regedit4]")};
      }
      // FILE is missing or "-". The terminal test below depends on this and comes before the key
      // is opened, so a refused export reads nothing from the store.
      const bool isToOutput = rest.size() == 1 || rest[1] == "-";
      // A file keeps every byte of the data, which a terminal would obey.
      if (isToOutput && ::isatty(STDOUT_FILENO) == 1) {
        return fail(Status::error(platform::win32::kInvalidParameter,
                                  "refusing to write an export to a terminal: give a FILE, or "
                                  "send standard output to a file or a pipe"));
      }
      auto k = key(rest[0], reg::Access::Read);
      if (!k) return fail(k.status());
      reg::RegFormat format = regedit4 ? reg::RegFormat::Regedit4 : reg::RegFormat::Version5;
      if (!isToOutput) {
        Status s = reg::exportRegFile(*k, rest[1], format);
        // A missing folder for FILE ends with 1 here, while a missing KEY went through fail above
        // and ends with 3.
        return s ? kExitOk : failOnFile(s);
      }
      // The whole export is built in memory first, so an error while reading the store leaves
      // standard output empty rather than cut in the middle.
      auto bytes = reg::exportRegData(*k, format);
      if (!bytes) return fail(bytes.status());
      std::cout.write(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<std::streamsize>(bytes->size()));
      // The stream buffers its output, so a full disk or a closed pipe may show only on the flush;
      // testing the stream before it could report success too early.
      std::cout.flush();
      return std::cout ? kExitOk : platform::failedOutputStatus();
    }
    throw UsageError{problems::unknownCommand(command)};
  }

 private:
  // The key was emptied first; deleting it from its parent finishes the tree.
  // Through the root the command named, not the key's own hive: a protected key's stand-in in
  // the machine store goes with it.
  Status deleteKeyItself(reg::Root root, const reg::Key& key) {
    auto named = hive(root);
    if (!named) return named.status();
    auto rootKey = (*named)->rootKey(reg::Access::Write);
    if (!rootKey) return rootKey.status();
    return rootKey->deleteTree(key.path());
  }

  // The stores are reached through a callback that calls hive(), which opens them only when the
  // import asks. An empty below sets no limit on the keys.
  int import(const std::string& file, const std::optional<std::string>& below) {
    reg::ImportTargets targets;
    // Only the stores the file changes, once it is read and checked.
    targets.open = [this](reg::Root root) { return hive(root); };
    reg::ImportOptions options;
    options.allowedKey = below;
    auto summary = reg::importRegFile(file, targets, options);
    if (!summary) return failOnFile(summary.status());
    std::cout << "Imported " << platform::escapeControlBytes(file) << ": " << summary->keysOpened
              << " key sections, " << summary->valuesSet << " values set, "
              << summary->valuesDeleted << " values deleted, " << summary->keysDeleted
              << " key trees deleted\n";
    return kExitOk;
  }

  std::filesystem::path dir_;
  // Empty means the user running the tool; it picks the store in hive() and the file checked in
  // key().
  std::optional<uid_t> user_;
  // This and currentUser_ stay null until hive() first opens them.
  std::shared_ptr<reg::Hive> machine_;
  std::shared_ptr<reg::Hive> currentUser_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::command_line::prepareProcess("cvreg");
  constexpr platform::tools::ToolReport report("cvreg");
  std::optional<uid_t> user;
  // The callback returns nothing when the value is accepted and the problem text when it is not.
  // It writes user by reference, so parsing must finish before Tool is built with it.
  const platform::tools::ValueOption userOption{
      "--user", "a uid", [&](const std::string& value) -> std::optional<std::string> {
        // The highest uid_t, 4294967295, is the same as -1, which system calls take as "no user",
        // so the range stops one below it.
        const ParsedNumber uid = parseNumber(value, 0xFFFFFFFEull);
        if (!uid.value) {
          return problems::badValue("--user", "a numeric uid from 0 to 4294967294", value);
        }
        user = static_cast<uid_t>(*uid.value);
        return std::nullopt;
      }};
  platform::tools::ToolArgs args;
  if (auto done = platform::tools::parseToolArgs(argc, argv, report, kUsage, args, {userOption},
                                                 isFreeText)) {
    return *done;
  }
  if (args.words.empty()) {
    return report.usage(problems::noCommand(
        "query, list, set, create, delete-value, delete-tree, import, protect or export"));
  }
  try {
    Tool tool(args.root / "registry", user);
    return tool.run(args);
  } catch (const UsageError& e) {
    return report.usage(e.message);
  }
}
