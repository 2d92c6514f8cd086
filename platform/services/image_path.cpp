#include "platform/services/image_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/accounts/account.h"
#include "platform/group_id.h"
#include "platform/posix_acl.h"
#include "platform/program_start.h"
#include "platform/shell_word.h"

namespace platform::services {

Result<std::vector<std::string>> splitImagePath(std::string_view imagePath) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool inQuotes = false;
  for (std::size_t i = 0; i < imagePath.size(); ++i) {
    const char c = imagePath[i];
    if (inQuotes) {
      if (c == '\\' && i + 1 < imagePath.size() &&
          (imagePath[i + 1] == '"' || imagePath[i + 1] == '\\')) {
        word += imagePath[++i];
      } else if (c == '"') {
        inQuotes = false;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"') {
      inQuotes = true;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inQuotes) {
    return Status::error(win32::kInvalidParameter,
                         "image path \"" + std::string(imagePath) + "\" has an unclosed quote");
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty() || words.front().empty()) {
    return Status::error(win32::kInvalidParameter, "the image path names no program");
  }
  if (words.front().front() != '/') {
    return Status::error(win32::kBadPathname, "the program \"" + words.front() +
                                                  "\" of the image path is not an absolute path");
  }
  return words;
}

std::vector<std::string> serviceEnvironment(const accounts::Account& account) {
  return {std::string("PATH=") + kDefaultPath, "HOME=" + account.home, "USER=" + account.name,
          "LOGNAME=" + account.name,
          "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell)};
}

std::string quotedImagePath(std::string_view program) {
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

// Whether the modes of `info` give `uid` with `groups` the access of the bits `owner`, `group`
// and `other`, as the kernel picks the one class that applies. Root searches every folder, but
// runs only a file that has one of the bits.
bool isAllowed(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups, mode_t owner,
               mode_t group, mode_t other) {
  if (uid == 0) return S_ISDIR(info.st_mode) || (info.st_mode & (owner | group | other)) != 0;
  if (info.st_uid == uid) return (info.st_mode & owner) != 0;
  if (std::find(groups.begin(), groups.end(), info.st_gid) != groups.end()) {
    return (info.st_mode & group) != 0;
  }
  return (info.st_mode & other) != 0;
}

// Whether `path` is `folder` or lies below it (both absolute and normal).
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// A path shown in a text root may paste into a shell: another account may have chosen its names.
std::string shownPath(const std::string& path) { return shellQuoted(path); }

// The chmod that mends `path`, unless another account decides what `path` names.
std::string chmodStep(const std::string& path, bool isHeld) {
  if (isHeld) return ": chmod 755 " + shownPath(path);
  return "; no chmod is given for " + shownPath(path) +
         ": it is a link, or lies in a folder another account than root may change";
}

std::string ownerAndMode(const struct stat& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "owner " + std::to_string(info.st_uid) + ", group " + std::to_string(info.st_gid) +
         ", mode " + mode;
}

// "uid 65534 (nobody)", or "uid 1234" for a uid without a name.
std::string accountText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

// Who other than root and `accountUid` may write `info`, the file or folder `path`, by its mode
// bits and its access ACL (its named users and groups, limited by its mask); empty when none may.
// A group counts only where it has another member.
std::string writerOf(const std::string& path, const struct stat& info, uid_t accountUid) {
  const auto isTrusted = [&](uid_t uid) { return uid == 0 || uid == accountUid; };
  const auto isTrustedGroup = [&](gid_t gid) { return isGroupOnlyOf(gid, {0, accountUid}); };
  if ((info.st_mode & S_IWOTH) != 0) return "writable by every account";
  const std::vector<AclEntry> acl = accessAclOf(path);
  if (acl.empty()) {
    if ((info.st_mode & S_IWGRP) != 0 && !isTrustedGroup(info.st_gid)) {
      return "writable by group " + std::to_string(info.st_gid);
    }
    return {};
  }
  for (const AclEntry& entry : acl) {
    if ((effectivePermissions(acl, entry) & 2) == 0) continue;
    if (entry.tag == AclEntry::kUser && !isTrusted(entry.id)) {
      return "writable by " + accountText(entry.id) + " through its ACL";
    }
    if (entry.tag == AclEntry::kOwningGroup && !isTrustedGroup(info.st_gid)) {
      return "writable by group " + std::to_string(info.st_gid);
    }
    if (entry.tag == AclEntry::kGroup && !isTrustedGroup(entry.id)) {
      return "writable by group " + std::to_string(entry.id) + " through its ACL";
    }
  }
  return {};
}

// Whether only root decides what a name in `folder` (as followed; `folderPath`) is: `entry` (as
// lstat sees the name) is no link, only root decided what `folder` is (`isFolderHeld`), and no
// other account may change `folder`, by its mode or its ACL. Else the chmod root is told to run
// could follow an account's link to root's file.
bool isHeldByRoot(bool isFolderHeld, const std::string& folderPath, const struct stat& folder,
                  const struct stat& entry) {
  if (!isFolderHeld || S_ISLNK(entry.st_mode) || folder.st_uid != 0) return false;
  if (writerOf(folderPath, folder, 0).empty()) return true;
  // Others may add names to a sticky folder, but not rename or remove root's.
  return (folder.st_mode & S_ISVTX) != 0 && entry.st_uid == 0;
}

bool isStickyFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

// Who other than root and `accountUid` may change `info`, the file or folder `path`, whose name
// in its folder is `entry` (lstat) in the folder `parentPath` (`parent`, stat; nullptr for "/");
// empty when none may.
std::string changerOf(const std::string& path, const struct stat& info,
                      const std::string& parentPath, const struct stat* parent,
                      const struct stat& entry, uid_t accountUid) {
  const auto isTrusted = [&](uid_t uid) { return uid == 0 || uid == accountUid; };
  std::string who;
  if (!isTrusted(info.st_uid)) {
    who = "owned by " + accountText(info.st_uid);
  } else if (parent != nullptr && isStickyFolder(*parent) && !isTrusted(entry.st_uid) &&
             !writerOf(parentPath, *parent, accountUid).empty()) {
    // In a folder others may write, only the sticky bit keeps them from renaming a name away,
    // and only from one that is not theirs.
    who = "its name is " + accountText(entry.st_uid) + "'s, in a sticky folder others may write";
  } else if (!isStickyFolder(info)) {
    // Others may add names to a sticky folder, but not rename or remove root's.
    who = writerOf(path, info, accountUid);
  }
  if (who.empty()) return {};
  return (S_ISDIR(info.st_mode) ? "the folder " : "") + shownPath(path) + " (" + who + ")";
}

// The changers of `path` and each folder above it, as named (links followed), added to `found`.
// A name that does not exist in a folder another account may add names to is one too: that
// account decides what it will be.
void addChangers(const std::string& path, uid_t accountUid, std::vector<std::string>& found) {
  const auto add = [&](std::string changer) {
    if (!changer.empty() && std::find(found.begin(), found.end(), changer) == found.end()) {
      found.push_back(std::move(changer));
    }
  };
  std::vector<std::string> names = {"/"};
  for (const auto& part : std::filesystem::path(path).relative_path()) {
    if (!part.empty())
      names.push_back((names.size() == 1 ? "" : names.back()) + "/" + part.string());
  }
  struct stat parent {};
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat entry {};
    struct stat info {};
    if (::lstat(names[i].c_str(), &entry) != 0) {
      if (errno != ENOENT || i == 0 || !S_ISDIR(parent.st_mode)) return;
      if (std::string writer = writerOf(names[i - 1], parent, accountUid); !writer.empty()) {
        add(shownPath(names[i]) + " (does not exist, and another account may add it: the folder " +
            shownPath(names[i - 1]) + " is " + writer + ")");
      }
      return;
    }
    if (::stat(names[i].c_str(), &info) != 0) return;
    add(changerOf(names[i], info, i == 0 ? std::string() : names[i - 1], i == 0 ? nullptr : &parent,
                  entry, accountUid));
    parent = info;
  }
}

// The command that converts the line ends of the script `program`, for root to run: only where
// no account but root may change the file or a folder above it, as sed -i writes a new file
// there and renames it over the name.
std::string crlfStep(const std::string& program) {
  std::vector<std::string> changers;
  addChangers(program, 0, changers);
  if (!changers.empty()) return " (another account may change it: not as root)";
  return " (sed -i 's/\\r$//' " + shownPath(program) + ")";
}

// The real path of `path` (links resolved), or empty.
std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

// What follows "#!" on the first line of the file `program`, as much as the kernel reads, up to
// the line's end; empty when the file is no script, or no regular file that can be read.
std::string scriptLine(const std::string& program) {
  // Never opens a device, waits on a FIFO another account put there, or takes a terminal.
  struct stat named {};
  if (::stat(program.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return {};
  const int fd = ::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  char head[256];  // as much of the #! line as the kernel reads
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got < 2 || head[0] != '#' || head[1] != '!') return {};
  const std::string_view line(head + 2, static_cast<std::size_t>(got) - 2);
  return std::string(line.substr(0, line.find('\n')));
}

// The words of `text` between blanks and tabs.
std::vector<std::string> blankSeparated(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t begin = text.find_first_not_of(" \t"); begin != std::string_view::npos;) {
    const std::size_t end = text.find_first_of(" \t", begin);
    words.emplace_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    begin = end == std::string_view::npos ? end : text.find_first_not_of(" \t", end);
  }
  return words;
}

// `path` as taken in the folder `folder` (absolute) when it is relative.
std::string inFolder(const std::string& path, const std::string& folder) {
  if (path.starts_with('/')) return path;
  return (folder.ends_with('/') ? folder : folder + "/") + path;
}

// The paths a word of a command line run in `folder` may name: the word itself (a relative one
// below `folder`), and, unless the word names a file (whose blanks are its own), each absolute
// path inside it, such as after "--config=" or in a shell's -c text.
std::vector<std::string> pathsIn(const std::string& word, const std::string& folder) {
  std::vector<std::string> paths;
  if (word.empty()) return paths;
  paths.push_back(inFolder(word, folder));
  struct stat info {};
  if (::lstat(paths.front().c_str(), &info) == 0) return paths;
  constexpr std::string_view kSeparators = " \t=:,;'\"`()<>|&";
  for (std::size_t begin = 0; begin < word.size();) {
    const std::size_t end = word.find_first_of(kSeparators, begin);
    const std::string part = word.substr(begin, end == std::string::npos ? end : end - begin);
    if (part.size() > 1 && part.front() == '/' && part != word) paths.push_back(part);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return paths;
}

// The folders execvp looks a name without a slash up in, in order: those of PATH in `variables`
// ("/bin:/usr/bin" without one), an empty entry or a relative one taken in `folder`, where the
// program runs.
std::vector<std::string> searchFolders(const std::map<std::string, std::string>& variables,
                                       const std::string& folder) {
  const auto path = variables.find("PATH");
  const std::string search = path == variables.end() ? "/bin:/usr/bin" : path->second;
  std::vector<std::string> folders;
  for (std::size_t begin = 0;;) {
    const std::size_t end = search.find(':', begin);
    const std::string entry = search.substr(begin, end == std::string::npos ? end : end - begin);
    folders.push_back(entry.empty() ? folder : inFolder(entry, folder));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return folders;
}

// A command line as it runs: its words, the folder it runs in and its variables (PATH among them,
// which a name without a slash is looked up on).
struct CommandLine {
  std::vector<std::string> argv;
  std::string folder = "/";
  std::map<std::string, std::string> variables;
};

// The variables a service under `account` starts with (root's PATH alone where it has none).
std::map<std::string, std::string> serviceVariables(
    const std::optional<accounts::Account>& account) {
  std::map<std::string, std::string> variables = {{"PATH", kDefaultPath}};
  if (!account) return variables;
  for (const std::string& entry : serviceEnvironment(*account)) {
    const std::size_t equals = entry.find('=');
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

// The words env -S (--split-string) makes of `text`, as GNU env splits them: blanks separate,
// '...' and "..." quote, a backslash escapes, ${NAME} is the variable's value, a '#' starting a
// word starts a comment, \c ends the text. Nothing where env refuses the text.
std::optional<std::vector<std::string>> envSplit(std::string_view text,
                                                 const std::map<std::string, std::string>& vars) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  const auto endWord = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\'')) {
        word += text[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (quote == 0 && std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos) {
      endWord();
    } else if (quote == 0 && c == '#' && !inWord) {
      break;
    } else if (c == '\'' || c == '"') {
      quote = quote == 0 ? c : 0;
      inWord = true;
    } else if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      const char escaped = text[i];
      if (escaped == 'c') {
        if (quote != 0) return std::nullopt;
        break;
      }
      if (escaped == '_' && quote == 0) {
        endWord();
        continue;
      }
      static constexpr std::string_view kFrom = "\"#$'\\_fnrtv";
      static constexpr std::string_view kTo = "\"#$'\\ \f\n\r\t\v";
      const std::size_t at = kFrom.find(escaped);
      if (at == std::string_view::npos) return std::nullopt;
      word += kTo[at];
      inWord = true;
    } else if (c == '$') {
      const std::size_t close = text.find('}', i);
      if (i + 1 == text.size() || text[i + 1] != '{' || close == std::string_view::npos) {
        return std::nullopt;
      }
      if (auto value = vars.find(std::string(text.substr(i + 2, close - i - 2)));
          value != vars.end()) {
        word += value->second;
      }
      i = close;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return std::nullopt;
  endWord();
  return words;
}

// Whether `program` is env, which runs a program it looks up itself.
bool isEnv(const std::string& program) {
  if (std::filesystem::path(program).filename() == "env") return true;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(program.c_str(), nullptr),
                                                   &std::free);
  return real && std::filesystem::path(real.get()).filename() == "env";
}

// Whether `account` (root where none) may run the file `path` by its modes, as execvp takes it.
bool isRunnable(const std::string& path, const std::optional<accounts::Account>& account) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!account) return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  return isAllowed(info, account->uid, account->groups, S_IXUSR, S_IXGRP, S_IXOTH);
}

// The command line GNU env runs when started by `line` (its argv[0] is env): its options, -S
// split and read again, -i, -u, -C and NAME=VALUE applied. The program is looked up as execvp
// does, on the PATH env then has ("/bin:/usr/bin" without one), in the folder it then is in;
// each name it tries, up to the one it runs, is added through `tried`. Nothing where env runs
// no program.
template <typename Tried>
std::optional<CommandLine> envCommand(const CommandLine& line,
                                      const std::optional<accounts::Account>& account,
                                      const Tried& tried) {
  CommandLine next{{}, line.folder, line.variables};
  std::deque<std::string> rest(line.argv.begin() + 1, line.argv.end());
  const auto take = [&]() -> std::optional<std::string> {
    if (rest.empty()) return std::nullopt;
    std::string word = std::move(rest.front());
    rest.pop_front();
    return word;
  };
  // Applies option `name` (a short one's letter or a long one's whole name) with `value`.
  const auto apply = [&](std::string_view name, const std::string& value) {
    if (name == "i" || name == "ignore-environment") next.variables.clear();
    if (name == "u" || name == "unset") next.variables.erase(value);
    if (name == "C" || name == "chdir") next.folder = inFolder(value, next.folder);
    if (name == "S" || name == "split-string") {
      auto words = envSplit(value, next.variables);
      if (!words) return false;
      rest.insert(rest.begin(), words->begin(), words->end());
    }
    return name != "help" && name != "version";
  };
  struct LongOption {
    std::string_view name;
    char argument;  // 'n'one, 'r'equired, 'o'ptional
  };
  static constexpr LongOption kLongOptions[] = {{"ignore-environment", 'n'},
                                                {"null", 'n'},
                                                {"unset", 'r'},
                                                {"chdir", 'r'},
                                                {"split-string", 'r'},
                                                {"block-signal", 'o'},
                                                {"default-signal", 'o'},
                                                {"ignore-signal", 'o'},
                                                {"list-signal-handling", 'n'},
                                                {"debug", 'n'},
                                                {"help", 'n'},
                                                {"version", 'n'},
                                                {"argv0", 'r'}};
  while (!rest.empty() && rest.front().size() > 1 && rest.front().front() == '-') {
    const std::string word = *take();
    if (word == "--") break;
    if (word.starts_with("--")) {
      const std::size_t equals = word.find('=');
      const std::string_view given = std::string_view(word).substr(2, equals - 2);
      // As getopt_long takes them: the whole name, or the one name it starts.
      const LongOption* option = nullptr;
      int starts = 0;
      for (const LongOption& candidate : kLongOptions) {
        if (candidate.name == given) {
          option = &candidate;
          starts = 1;
          break;
        }
        if (candidate.name.starts_with(given)) {
          option = &candidate;
          ++starts;
        }
      }
      if (starts != 1) return std::nullopt;
      std::optional<std::string> value;
      if (equals != std::string::npos) value = word.substr(equals + 1);
      if (option->argument == 'r' && !value) value = take();
      if ((option->argument == 'r') != value.has_value() && option->argument != 'o') {
        return std::nullopt;
      }
      if (!apply(option->name, value.value_or(""))) return std::nullopt;
      continue;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char letter = word[i];
      if (std::string_view("i0v").find(letter) != std::string_view::npos) {
        if (!apply(std::string_view(&letter, 1), "")) return std::nullopt;
        continue;
      }
      // Any other letter, a blank among them (a #! line's "-i prog"), is refused.
      if (std::string_view("uCSa").find(letter) == std::string_view::npos) return std::nullopt;
      std::optional<std::string> value =
          i + 1 < word.size() ? std::optional<std::string>(word.substr(i + 1)) : take();
      if (!value || !apply(std::string_view(&letter, 1), *value)) return std::nullopt;
      break;
    }
  }
  if (!rest.empty() && rest.front() == "-") {
    next.variables.clear();
    rest.pop_front();
  }
  while (!rest.empty() && rest.front().find('=') != std::string::npos) {
    const std::string assignment = *take();
    const std::size_t equals = assignment.find('=');
    next.variables[assignment.substr(0, equals)] = assignment.substr(equals + 1);
  }
  if (rest.empty() || rest.front().empty()) return std::nullopt;
  const std::string name = *take();
  std::vector<std::string> names;
  if (name.find('/') != std::string::npos) {
    names.push_back(inFolder(name, next.folder));
  } else {
    for (const std::string& folder : searchFolders(next.variables, next.folder)) {
      names.push_back(inFolder(name, folder));
    }
  }
  for (const std::string& candidate : names) {
    tried(candidate);
    if (isRunnable(candidate, account)) {
      next.argv = {candidate};
      next.argv.insert(next.argv.end(), rest.begin(), rest.end());
      return next;
    }
  }
  return std::nullopt;
}

// The command line the kernel runs for `line` when its program is a script: the interpreter
// its #! line names, the rest of that line as one word, the script, and the arguments.
std::optional<CommandLine> scriptCommand(const CommandLine& line) {
  const std::string program = inFolder(line.argv.front(), line.folder);
  const std::string text = scriptLine(program);
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t end = text.find_first_of(" \t", begin);
  CommandLine next{{text.substr(begin, end == std::string::npos ? end : end - begin)},
                   line.folder,
                   line.variables};
  if (end != std::string::npos) {
    const std::size_t restBegin = text.find_first_not_of(" \t", end);
    const std::size_t restEnd = text.find_last_not_of(" \t");
    if (restBegin != std::string::npos && restEnd != std::string::npos && restEnd >= restBegin) {
      next.argv.push_back(text.substr(restBegin, restEnd + 1 - restBegin));
    }
  }
  next.argv.push_back(program);
  next.argv.insert(next.argv.end(), line.argv.begin() + 1, line.argv.end());
  return next;
}

}  // namespace

std::string scriptInterpreter(const std::string& program) {
  const std::string line = scriptLine(program);
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const std::size_t end = line.find_first_of(" \t", begin);
  return line.substr(begin, end == std::string::npos ? end : end - begin);
}

std::string programStartProblem(const std::string& program, int error, uid_t uid,
                                const std::vector<gid_t>& groups,
                                const std::filesystem::path& root) {
  struct stat info {};
  const bool exists = ::stat(program.c_str(), &info) == 0;
  // Another account's file may have put anything on its #! line: shown, never obeyed.
  const std::string interpreter = exists ? scriptInterpreter(program) : std::string();
  // Quoted as a word root may paste (shownPath), which shows its control bytes: the name as it
  // is, never escaped first.
  const std::string shownInterpreter =
      interpreter.ends_with('\r') ? interpreter.substr(0, interpreter.size() - 1) : interpreter;
  if (error == ENOENT) {
    if (!exists) return "the program " + shownPath(program) + " does not exist";
    if (interpreter.empty()) {
      return "the program " + shownPath(program) +
             " exists, but what it needs to run does not (the loader or a library it names)";
    }
    if (interpreter.ends_with('\r')) {
      return "the program " + shownPath(program) +
             " is a script whose #! line ends in a carriage return (CR LF line ends), so the "
             "kernel looks for an interpreter named " +
             shownPath(shownInterpreter) +
             " followed by a carriage return, which does not exist; convert its line ends to LF" +
             crlfStep(program);
    }
    return "the program " + shownPath(program) + " is a script whose interpreter " +
           shownPath(shownInterpreter) + " (named on its #! line) does not exist";
  }
  if (error == EACCES) {
    if (exists && S_ISDIR(info.st_mode)) {
      return shownPath(program) + " is a folder, not a program";
    }
    if (std::string why = programAccessProblem(program, uid, groups, root); !why.empty()) {
      return why;
    }
    if (!interpreter.empty() && interpreter.front() == '/') {
      if (std::string why = programAccessProblem(interpreter, uid, groups, root); !why.empty()) {
        return "the interpreter " + shownPath(shownInterpreter) + " named on the #! line of " +
               shownPath(program) + " cannot be run: " + why;
      }
    }
    return {};
  }
  if (error == ENOEXEC) {
    return "the program " + shownPath(program) +
           " is neither a program this machine runs nor a script beginning with #!";
  }
  return {};
}

std::string programChangeWarning(std::string_view imagePath, uid_t accountUid) {
  auto argv = splitImagePath(imagePath);
  if (!argv) return {};
  // Any word may name what runs or is read as the service: the program, the script an
  // interpreter runs, a file of settings; and so may each word of a script's #! line (the kernel
  // hands its rest on as one argument, which env -S splits again), and each file env looks for
  // on its PATH.
  constexpr std::size_t kMostPaths = 64;
  constexpr std::size_t kMostCommandLines = 16;
  std::vector<std::string> paths;
  std::set<std::string> seen;
  const auto addPath = [&](std::string path) {
    if (paths.size() < kMostPaths && seen.insert(path).second) paths.push_back(std::move(path));
  };
  const auto addWord = [&](const std::string& word, const std::string& folder) {
    for (std::string& path : pathsIn(word, folder)) addPath(std::move(path));
  };
  std::optional<accounts::Account> account;
  if (auto name = accounts::userNameOf(accountUid)) {
    if (auto found = accounts::resolveAccount(*name)) account = std::move(*found);
  }
  // The command lines that run: the service's, each script's as the kernel runs it, and the
  // program's env runs.
  std::vector<CommandLine> lines = {{std::move(*argv), "/", serviceVariables(account)}};
  // The folders on the PATH of each program that runs. Any program may look a name up there
  // (execvp, system, a shell's -c text or script, nice, timeout, xargs, an interpreter's
  // subprocess), and which do cannot be told from outside: all count but env, whose one look-up
  // is followed above.
  std::vector<std::string> searched;
  std::vector<std::string> lookedUp;
  for (std::size_t i = 0; i < lines.size() && lines.size() <= kMostCommandLines; ++i) {
    const CommandLine line = lines[i];
    for (const std::string& word : line.argv) addWord(word, line.folder);
    const std::string program = inFolder(line.argv.front(), line.folder);
    const bool isEnvProgram = isEnv(program);
    std::optional<CommandLine> next =
        isEnvProgram ? envCommand(line, account, addPath) : scriptCommand(line);
    if (next) {
      lines.push_back(std::move(*next));
    } else if (!isEnvProgram) {
      const std::vector<std::string> folders = searchFolders(line.variables, line.folder);
      for (const std::string& folder : folders) {
        if (std::find(searched.begin(), searched.end(), folder) == searched.end()) {
          searched.push_back(folder);
        }
      }
      // A word without a slash may be a name it looks up (nice svc, sh -c "exec svc"): the
      // program found by it counts.
      for (std::size_t w = 1; w < line.argv.size(); ++w) {
        for (const std::string& name : blankSeparated(line.argv[w])) {
          if (name.find('/') != std::string::npos || lookedUp.size() >= kMostPaths) continue;
          for (const std::string& folder : folders) {
            if (const std::string candidate = inFolder(name, folder);
                isRunnable(candidate, account)) {
              lookedUp.push_back(candidate);
              break;
            }
          }
        }
      }
    }
  }
  std::vector<std::string> found;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string path = paths[i];
    addChangers(path, accountUid, found);
    if (std::string real = realPath(path); !real.empty() && real != path) {
      addChangers(real, accountUid, found);
    }
    for (const std::string& word : blankSeparated(scriptLine(path))) addWord(word, "/");
  }
  for (const std::string& path : lookedUp) {
    addChangers(path, accountUid, found);
    if (std::string real = realPath(path); !real.empty() && real != path) {
      addChangers(real, accountUid, found);
    }
  }
  for (const std::string& folder : searched) {
    std::vector<std::string> changers;
    addChangers(folder, accountUid, changers);
    // The sticky bit keeps others from renaming root's names, not from adding their own, which
    // are found before those of the folders after it.
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && isStickyFolder(info) &&
        (info.st_uid == 0 || info.st_uid == accountUid)) {
      if (std::string writer = writerOf(folder, info, accountUid); !writer.empty()) {
        changers.push_back("the folder " + shownPath(folder) + " (" + writer +
                           ": sticky, but others may add names to it)");
      }
    }
    if (changers.empty()) continue;
    std::string text = "on the PATH its programs look names up on, " + shownPath(folder) + ": ";
    for (std::size_t i = 0; i < changers.size(); ++i) {
      text += (i == 0 ? "" : ", ") + changers[i];
      // Said here, with why it counts, rather than twice.
      std::erase(found, changers[i]);
    }
    found.push_back(std::move(text));
  }
  if (found.empty()) return {};
  std::string text = "an account other than root";
  if (accountUid != 0) text += " and the service's own";
  text += " can change what runs as this service: ";
  for (std::size_t i = 0; i < found.size(); ++i) text += (i == 0 ? "" : "; ") + found[i];
  return text;
}

Status unquotedProgramProblem(std::string_view imagePath, uid_t accountUid) {
  const std::size_t start = imagePath.find_first_not_of(" \t");
  if (start == std::string_view::npos || imagePath[start] == '"') return Status::ok();
  auto argv = splitImagePath(imagePath);
  if (!argv) return Status::ok();
  const std::string& first = argv->front();
  // The shortest longer run of the unquoted words that names a file, as a reader who took the
  // blanks for part of the name would have meant.
  std::string longer;
  std::size_t end = imagePath.find_first_of(" \t", start);
  while (end != std::string_view::npos) {
    end = imagePath.find_first_not_of(" \t", end);
    if (end == std::string_view::npos) break;
    end = imagePath.find_first_of(" \t", end);
    const std::string_view prefix =
        imagePath.substr(start, end == std::string_view::npos ? end : end - start);
    if (prefix.find('"') != std::string_view::npos) break;
    struct stat info {};
    if (::stat(std::string(prefix).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      longer = prefix;
      break;
    }
  }
  if (longer.empty()) return Status::ok();
  struct stat entry {};
  std::string why;
  if (::lstat(first.c_str(), &entry) != 0) {
    why = "does not exist";
  } else {
    std::vector<std::string> changers;
    addChangers(first, accountUid, changers);
    if (changers.empty()) return Status::ok();
    why = "is one another account may change (";
    for (std::size_t i = 0; i < changers.size(); ++i) why += (i == 0 ? "" : "; ") + changers[i];
    why += ")";
  }
  const std::string quoted =
      quotedImagePath(longer) + std::string(imagePath.substr(start + longer.size()));
  return Status::error(
      win32::kInvalidParameter,
      "the program " + shownPath(first) + " of the command line " + why + ", but " +
          shownPath(longer) +
          " names a program: a blank outside double quotes ends the program's path, and a path "
          "with a blank stands in double quotes; the command line to register: --binpath " +
          shellQuoted(quoted));
}

std::string programAccessProblem(const std::string& program, uid_t uid,
                                 const std::vector<gid_t>& groups,
                                 const std::filesystem::path& root) {
  if (program.empty() || program.front() != '/') return {};
  const std::string who = "uid " + std::to_string(uid);
  std::filesystem::path machineRoot = root.lexically_normal();
  if (!machineRoot.has_filename()) machineRoot = machineRoot.parent_path();  // "/x/"
  // A program elsewhere is one the account may not reach: a copy below the root is.
  const std::string aCopy =
      "; the program must be one the account may run: an installed one, or "
      "a copy below the machine root " +
      shownPath(machineRoot.string()) + " in folders it may search (0755)";
  const bool isBelowRoot = isWithin(program, machineRoot);
  struct stat info {};
  struct stat entry {};
  bool isHeld = true;       // "/" is judged as a name of itself
  std::string above = "/";  // the folder `info` is
  if (::stat("/", &info) != 0) return {};
  for (std::size_t slash = 0; slash != std::string::npos; slash = program.find('/', slash + 1)) {
    const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
    if (::lstat(folder.c_str(), &entry) != 0) return {};
    isHeld = isHeldByRoot(isHeld, above, info, entry);
    above = folder;
    if (::stat(folder.c_str(), &info) != 0) return {};
    if (isAllowed(info, uid, groups, S_IXUSR, S_IXGRP, S_IXOTH)) continue;
    std::string problem = "the folder " + shownPath(folder) +
                          " on the program's path cannot be searched by " + who + " (" +
                          ownerAndMode(info) + ")";
    if (!isBelowRoot) return problem + aCopy;
    if (folder == machineRoot) {
      return problem + "; the machine root must be searchable by the account (0755)" +
             chmodStep(folder, isHeld);
    }
    if (isWithin(machineRoot, folder)) {
      return problem + "; the machine root must be searchable by the account (0755), and so " +
             "must every folder above it: move the machine root where the account may reach it";
    }
    return problem + "; the folders below the machine root must be searchable by the account " +
           "(0755) down to the program" + chmodStep(folder, isHeld);
  }
  if (::lstat(program.c_str(), &entry) != 0) return {};
  isHeld = isHeldByRoot(isHeld, above, info, entry);
  if (::stat(program.c_str(), &info) != 0) return {};
  if (!isAllowed(info, uid, groups, S_IXUSR, S_IXGRP, S_IXOTH)) {
    return "the program " + shownPath(program) + " cannot be run by " + who + " (" +
           ownerAndMode(info) + ")" +
           (isBelowRoot
                ? "; the program must be one the account may run" + chmodStep(program, isHeld)
                : aCopy);
  }
  return {};
}

}  // namespace platform::services
