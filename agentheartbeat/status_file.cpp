/*
 * Saves the last check results of monitored hosts as text lines and restores them into the host
 * list. open() has to succeed first: it checks the folder, takes the lock and sets folder_,
 * through which read() and update() reach the file. update() builds lines from the host states;
 * read() splits them with splitLine(), which undoes escapeName(), and hands the values to the
 * matching host. mutex_ guards the open state and the time of the last rewrite.
 */
#include "agentheartbeat/status_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/host_list.h"
#include "foundation/string_utilities.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr std::int64_t kMaxEntryAge = 86400;

// "name:kind:time:downtime:maintenance:status" CR LF.
std::string stateLine(const std::string& name, int kind, const CheckState& state) {
  // The name goes in as it is, so callers escape it first. For a port, update() passes "db:2" as
  // name and 443 as kind, which gives "db:2:443:" and then the same four state fields.
  return name + ":" + std::to_string(kind) + ":" + std::to_string(state.lastCheck) + ":" +
         std::to_string(state.maintenanceDowntime) + ":" + std::to_string(state.maintenance) + ":" +
         std::to_string(state.status) + "\r\n";
}

}  // namespace

StatusFile::StatusFile(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

StatusFile::~StatusFile() { close(); }

// Colons and backslashes are escaped before control bytes, so that backslashes added by the second
// step are not doubled. The name "a:b" becomes "a\:b".
std::string StatusFile::escapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  // A line break in a name would split its line.
  return escapeControlBytes(out);
}

// Returns at least one field, even for an empty line, so fields[0] exists. "a\:b:1:50" gives
// "a:b", "1" and "50"; a lone backslash at the end is kept as text.
std::vector<std::string> StatusFile::splitLine(const std::string& line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The hex form is tested before the plain escape, which would otherwise turn "\x0a" into
    // "x0a". A name that really holds "\x0a" is written with two backslashes; the plain branch
    // takes both at once, and the rest stays text.
    if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
      fields.back() += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (line[i] == ':') {
      fields.emplace_back();
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

bool StatusFile::open() {
  std::scoped_lock lock(mutex_);
  // A second flock through a new descriptor would conflict with the lock this object already
  // holds, so a repeated call stops here.
  if (isOpen_) return true;
  // Another user's folder could hold a planted state or take what is written: not used then.
  // The lock and status files are opened inside the checked folder, never through a link.
  auto folder = platform::PrivateFolder::open(path_.parent_path(), 0755);
  if (!folder) {
    LogDebug(0, "Unable to keep the temp folder private; the status file is not used",
             folder.status().toString());
    return false;
  }
  const std::string name = path_.filename().string();
  bool isOk = false;
  std::string problem;
  // The lock comes before the status file, so a process that loses the race never touches the
  // latter. It sits on a separate file because each rewrite replaces the status file, and a lock
  // on that would stay with the old one.
  if (auto lock = folder->openFile(name + ".lock", O_RDWR | O_CREAT, 0600); !lock) {
    problem = lock.status().toString();
  } else if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    problem = errnoText("lock " + path_.string() + ".lock");
  } else if (auto file = folder->openFile(name, O_RDWR | O_CREAT, 0600); !file) {
    // Created readable by the service only: it names the monitored hosts.
    problem = file.status().toString();
  } else {
    // The descriptor has to outlive this statement, as the lock lasts only while it is open;
    // close() ends it.
    lockFd_ = lock->release();
    isOk = true;
  }
  // Set only on success, because read() takes a filled folder_ to mean that open() worked.
  if (isOk) folder_ = std::move(*folder);
  if (!isOk) {
    LogDebug(3, "Unable to open temp status file");
    LogDebug(3, path_.string(), problem);
    return false;
  }
  LogDebug(3, "Successfully opened temp file");
  LogDebug(3, path_.string());
  isOpen_ = true;
  return true;
}

void StatusFile::close() {
  std::scoped_lock lock(mutex_);
  // Closing the descriptor drops the flock. Resetting it to -1 lets the destructor run after an
  // explicit close() without closing the number twice.
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  folder_.reset();
  isOpen_ = false;
}

bool StatusFile::read(HostList& hosts) {
  LogDebug(0, "ReadCSVStatusFile: Start");
  platform::Result<std::string> content = std::string();
  {
    // Held only while the file is read, so read() never holds this mutex together with the host
    // list lock.
    std::scoped_lock lock(mutex_);
    if (!folder_) return true;
    content = platform::readFileNoFollow(*folder_, path_.filename().string());
  }
  if (!content) return true;  // nothing saved yet
  std::istringstream in(*content);
  const std::int64_t now = clock_();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> fields = splitLine(line);
    if (fields.size() < 6) {
      LogDebug(0, "ReadCSVStatusFile: Ignore this line, wrong token count", line);
      continue;
    }
    const int index = hosts.findHostIndexByName(fields[0]);
    if (index < 0) {
      LogDebug(0, "ReadCSVStatusFile: Ignore this line", line);
      continue;
    }
    const int kind = brellix::stringToLong(fields[1]);
    // Index of the time field. Agent and ping lines use fields 2 to 5; a port line has its port at
    // 2, so its values sit at 3 to 6 and it needs seven fields.
    std::size_t at = 2;
    std::uint16_t port = 0;
    if (kind == KindTcpPort) {
      // A port line needs its port: one without it cannot be given to a port.
      if (fields.size() < 7) {
        LogDebug(0, "ReadCSVStatusFile: Ignore this line, wrong token count", line);
        continue;
      }
      port = static_cast<std::uint16_t>(brellix::stringToLong(fields[2]));
      at = 3;
    } else if (kind != KindAgent && kind != KindPing) {
      continue;
    }
    const auto time = static_cast<std::int64_t>(brellix::stringToUInt64(fields[at]));
    // A number too large for the signed type turns negative in the cast and is dropped here. An
    // entry exactly 86400 old is still used, one of 86401 is not.
    if (time < 0 || now - time > kMaxEntryAge) {
      LogDebug(0, "ReadCSVStatusFile: Ignoring temp entry for computer " + fields[0] + " (" +
                      std::to_string(now - time) + ")");
      continue;
    }
    const int downtime = brellix::stringToLong(fields[at + 1]);
    const int flag = brellix::stringToLong(fields[at + 2]);
    const int status = brellix::stringToLong(fields[at + 3]);
    hosts.withHosts([&](std::vector<MonitoredHost>& list) {
      // The index was found in an earlier call, and the list may have become shorter since.
      if (static_cast<std::size_t>(index) >= list.size()) return;
      HostCheckResults& results = list[static_cast<std::size_t>(index)].checkResults;
      CheckState& state = kind == KindAgent  ? results.agentState
                          : kind == KindPing ? results.pingState
                                             : results.portState(port);
      state.restore(status, flag, downtime, now);
    });
    LogDebug(0, "ReadCSVStatusFile: " + fields[0] + ": [" + std::to_string(kind) + "][" +
                    std::to_string(time) + "][" + std::to_string(flag) + "] " +
                    std::to_string(status));
  }
  return true;
}

bool StatusFile::update(const std::string& reason, HostList& hosts,
                        const CCorvaneRead& configuration, bool force) {
  LogDebug(0, "UpdateCSVStatusFile: Update HB temp file pending for", reason);
  std::scoped_lock lock(mutex_);
  if (!isOpen_) {
    LogDebug(0, "UpdateCSVStatusFile: Handle NULL");
    return false;
  }
  const std::int64_t now = clock_();
  // With a rewrite at 100, a change at 100 is put off and still returns true, while one at 101 is
  // written.
  if (!force && now - lastRewrite_ < 1) {
    isPending_ = true;
    return true;
  }
  LogDebug(0, "UpdateCSVStatusFile: Update HB temp file starting for", reason);
  std::string text;
  // The host list lock is taken while mutex_ is held. Calling update() from inside a withHosts
  // callback would reverse that order and could deadlock.
  hosts.withHosts([&](std::vector<MonitoredHost>& list) {
    for (int g = 0; g < configuration.groupCount(); ++g) {
      if (configuration.group(g).groupType == 0) continue;
      for (const MonitoredHost& host : list) {
        if (host.groupIndex != g) continue;
        const std::string name = escapeName(host.name);
        const HostCheckResults& results = host.checkResults;
        if (results.pingState.lastCheck != 0) text += stateLine(name, KindPing, results.pingState);
        if (results.agentState.lastCheck != 0) {
          text += stateLine(name, KindAgent, results.agentState);
        }
        // Goes by the configured ports, not the stored states, so a port taken out of the settings
        // loses its line at the next rewrite.
        for (std::uint16_t port : host.settings.tcpPorts) {
          auto state = results.portStates.find(port);
          if (state == results.portStates.end() || state->second.lastCheck == 0) continue;
          // A port line carries the port after the kind.
          text += stateLine(name + ":" + std::to_string(KindTcpPort), port, state->second);
        }
      }
    }
  });
  // Replaced whole, so a crash mid-write leaves the previous states for the next start.
  if (const platform::Status status =
          platform::writeFileAtomically(*folder_, path_.filename().string(), text);
      !status) {
    LogDebug(0, "UpdateCSVStatusFile: Unable to write", status.toString());
    return false;
  }
  // Moved on only after a successful write, so a failed one does not hold back the next attempt.
  lastRewrite_ = now;
  isPending_ = false;
  rewrites_.fetch_add(1);
  LogDebug(0, "UpdateCSVStatusFile: Update HB temp file complete for", reason);
  return true;
}

}  // namespace brellix::corvane::heartbeat
