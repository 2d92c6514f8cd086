// A minimal service for the service manager's tests. Options:
//   --no-ready       never report ready
//   --exit-now N     end at once with exit code N, before reporting anything
//   --exit-code N    end with exit code N when asked to stop
//   --exit-status N  report N as the exit status (EXIT_STATUS=N) when asked to stop, then end
//                    with exit code 0
//   --ignore-term    ignore the stop request
//   --default-term   leave SIGTERM its default action, as a program without a handler does: the
//                    stop's signal ends it (with --exit-status, N is reported once running,
//                    followed by STATUS=exit status reported)
//   --silent-stop    asked to stop, end without reporting STOPPING=1 or a status
//   --restart-self NAME MARKER
//                    once running, ask the manager to restart service NAME, unless the file
//                    MARKER exists (it is created first, so only the first process asks)
//   --status TEXT    report TEXT with READY=1
//   --status-file-size-signal  report "SIGXFSZ default" or "SIGXFSZ ignored" with READY=1
//   --status-inherited  report what it was started with, with READY=1: "fds=0 1 2 env=NAME ..."
//                    (its open descriptors and the names of its variables, each in order)
//   --stray-ready    have a child process claim readiness first (the manager must ignore it)
//   --report-event TEXT  write an event record with TEXT (source "Notify Test Service") into
//                        the Application log of $CORVANE_ROOT before reporting ready
//   --event-source NAME  the source of --report-event and --publish-message
//   --event-log NAME     the log of --report-event and --publish-message (Application)
//   --publish-message TEXT  publish TEXT as the source's English message 1 first
//   --forge-computer NAME   send the record straight to the manager's relay, naming NAME as
//                           its computer
//   --event-identity HEX    send the record straight to the manager's relay with the identity
//                           of 32 hex digits HEX
//   --read-key PATH      open the key PATH of HKEY_LOCAL_MACHINE of $CORVANE_ROOT for reading
//                        first
//   --hold-connections N BYTES  before reporting ready, have a child process (no service of
//                          the manager, ended with this process) open N connections to the
//                          manager and hold them; with BYTES > 0 each sends the length prefix
//                          of the largest frame and BYTES bytes of it, and no more
//   --fill-and-leave FILE  once running, fill its connection to the manager with answers it
//                          never reads and report STATUS=filled; asked to stop, leave a child
//                          holding that connection (its pid written to FILE; it ends on
//                          SIGTERM), send a record as the last request and end
//   --leave-child KIND FILE  before reporting ready, start a process that stays until it is
//                          killed, and append its pid to FILE: KIND "session" is a child in the
//                          service's session, "setsid" a child that left it with setsid,
//                          "double-fork" a grandchild in a session of its own whose parent ended,
//                          "chain" a child that forks and ends every few milliseconds, each
//                          process holding FILE's flock (free once the whole chain has ended)
//                          A process of the other kinds ends on SIGTERM, having first made
//                          FILE.term (or added a byte to it)
//   --child-ignores-term  such a process ignores SIGTERM
//   --flood-output   once running, write lines to standard output without end
//   --write-output BYTES  once running, write BYTES bytes of numbered lines to standard output at
//                    once, then report STATUS=written; asked to stop, write "the last words"
// Reading, writing or publishing ends the service with exit code 68 when refused with error 5, 67
// on any other failure.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "platform/file_io.h"
#include "platform/registry/registry.h"
#include "platform/services/event_relay.h"
#include "platform/services/manager_paths.h"
#include "platform/services/readiness.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/unix_socket.h"
#include "platform/services/wire.h"

extern char** environ;

namespace {

// A connection to the manager whose answers are left unread, so that they fill the manager's
// side of it.
class UnreadConnection {
 public:
  bool open() {
    const char* root = std::getenv("CORVANE_ROOT");
    auto address = platform::services::UnixAddress::forPath(
        platform::services::ManagerPaths(root ? root : "").socket);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return address && fd_ >= 0 && ::connect(fd_, address->sockaddr(), address->length()) == 0;
  }
  int fd() const { return fd_; }
  bool send(const platform::services::wire::Message& request) {
    return platform::writeAll(fd_, request.encode(), "the manager").isOk();
  }
  // Bytes of answers waiting unread.
  int unread() const {
    int bytes = 0;
    return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : -1;
  }
  // Whether `bytes` are waiting unread within `timeout`.
  bool awaitUnread(int bytes, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (unread() < bytes) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(2000);
    }
    return true;
  }
  bool read(int bytes) {
    std::string buffer(static_cast<std::size_t>(bytes), '\0');
    return ::recv(fd_, buffer.data(), buffer.size(), MSG_WAITALL) == bytes;
  }

 private:
  int fd_ = -1;
};

// Fills the manager's side of a connection with answers of one size until it holds as much as
// the manager may send without a reader (its send buffer), every answer whole, so that the next
// answer cannot be sent. Found by sending until one answer stays behind, then taking all back
// and sending one fewer.
bool fillWithAnswers(UnreadConnection& connection) {
  platform::services::wire::Message status;
  status.set("op", std::string(platform::services::wire::kOpStatus));
  status.set("name", "No Such Service");
  if (!connection.send(status) || !connection.awaitUnread(4, std::chrono::seconds(10))) {
    return false;
  }
  unsigned char prefix[4];
  if (::recv(connection.fd(), prefix, 4, MSG_PEEK) != 4) return false;
  const int answer = 4 + (prefix[0] | prefix[1] << 8 | prefix[2] << 16 | prefix[3] << 24);
  if (!connection.awaitUnread(answer, std::chrono::seconds(10))) return false;
  int whole = 1;
  for (;;) {
    if (!connection.send(status)) return false;
    if (!connection.awaitUnread((whole + 1) * answer, std::chrono::seconds(2))) break;
    ++whole;
  }
  // Read all; the answer left behind follows once the manager's side has room again.
  if (!connection.read((whole + 1) * answer)) return false;
  for (int i = 0; i < whole; ++i) {
    if (!connection.send(status) ||
        !connection.awaitUnread((i + 1) * answer, std::chrono::seconds(10))) {
      return false;
    }
  }
  return true;
}

// Forks a child that holds `count` connections to the manager, each with `bytes` of a largest
// frame sent when `bytes` > 0, and returns once it holds them; false when it could not.
bool holdConnections(int count, std::size_t bytes) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    std::vector<UnreadConnection> held(static_cast<std::size_t>(count));
    std::string frame(4, '\0');
    for (int b = 0; b < 4; ++b) {
      frame[b] = static_cast<char>((platform::services::wire::kMaxFrameBytes >> (8 * b)) & 0xFF);
    }
    frame += std::string(bytes, 'x');
    for (auto& connection : held) {
      if (!connection.open()) ::_exit(1);
      if (bytes > 0 && !platform::writeAll(connection.fd(), frame, "the manager")) ::_exit(1);
    }
    (void)!::write(ready[1], "h", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char done = 0;
  const bool isHolding = ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  return isHolding;
}

// Where a process --leave-child started notes that SIGTERM reached it: FILE with ".term" added.
char termMark[4096] = {};

void markTermAndEnd(int) {
  const int fd = ::open(termMark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "T", 1);
    ::close(fd);
  }
  ::_exit(0);
}

// Starts a process of the kind --leave-child names, which stays until it is killed; false when
// it could not.
bool leaveChild(const std::string& kind, const std::string& pidFile, bool ignoresTerm) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (kind == "setsid" || kind == "double-fork") ::setsid();
    if (kind == "double-fork" && ::fork() != 0) ::_exit(0);
    if (ignoresTerm) {
      ::signal(SIGTERM, SIG_IGN);
    } else if (kind != "chain") {
      std::snprintf(termMark, sizeof termMark, "%s.term", pidFile.c_str());
      ::signal(SIGTERM, markTermAndEnd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::ofstream(pidFile, std::ios::app) << ::getpid() << std::endl;
    if (kind == "chain") {
      // Each process lives shorter than a look through /proc takes on a busy machine.
      const int held = ::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (held < 0 || ::flock(held, LOCK_EX) != 0) ::_exit(1);
      // A failed test's chain ends once the test has removed the file.
      while (::access(pidFile.c_str(), F_OK) == 0) {
        ::usleep(5'000);
        const pid_t next = ::fork();
        if (next != 0) ::_exit(next < 0 ? 1 : 0);
      }
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  if (kind == "double-fork") {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return kind == "session" || kind == "setsid" || kind == "double-fork" || kind == "chain";
}

// "fds=0 1 2 env=HOME PATH": the descriptors this process has open and the names of its
// variables, in order.
std::string inheritedText() {
  std::set<int> fds;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(folder)) fds.insert(fd);
    }
    ::closedir(folder);
  }
  std::set<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    names.insert(std::string(text.substr(0, text.find('='))));
  }
  std::string text = "fds=";
  for (int fd : fds) text += std::to_string(fd) + " ";
  text += "env=";
  for (const std::string& name : names) text += name + " ";
  text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool sendReady = true;
  bool ignoreTerm = false;
  bool defaultTerm = false;
  bool isSilentStop = false;
  bool strayReady = false;
  int exitCode = 0;
  std::string exitStatus;
  std::string restartName;
  std::string restartMarker;
  std::string statusText;
  std::string eventText;
  std::string eventSource = "Notify Test Service";
  std::string eventLog = "Application";
  std::string messageText;
  std::string forgedComputer;
  std::string eventIdentity;
  std::string keyToRead;
  std::string startFailure;
  std::string fillPidFile;
  int holdCount = 0;
  std::size_t holdBytes = 0;
  std::string childKind;
  std::string childPidFile;
  bool childIgnoresTerm = false;
  bool floodsOutput = false;
  std::size_t outputBytes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-ready") {
      sendReady = false;
    } else if (arg == "--exit-now" && i + 1 < argc) {
      return std::atoi(argv[++i]);
    } else if (arg == "--exit-code" && i + 1 < argc) {
      exitCode = std::atoi(argv[++i]);
    } else if (arg == "--exit-status" && i + 1 < argc) {
      exitStatus = argv[++i];
    } else if (arg == "--restart-self" && i + 2 < argc) {
      restartName = argv[++i];
      restartMarker = argv[++i];
    } else if (arg == "--ignore-term") {
      ignoreTerm = true;
    } else if (arg == "--default-term") {
      defaultTerm = true;
    } else if (arg == "--silent-stop") {
      isSilentStop = true;
    } else if (arg == "--status" && i + 1 < argc) {
      statusText = argv[++i];
    } else if (arg == "--status-file-size-signal") {
      struct sigaction current {};
      ::sigaction(SIGXFSZ, nullptr, &current);
      statusText = current.sa_handler == SIG_IGN ? "SIGXFSZ ignored" : "SIGXFSZ default";
    } else if (arg == "--status-inherited") {
      statusText = inheritedText();
    } else if (arg == "--stray-ready") {
      strayReady = true;
    } else if (arg == "--report-event" && i + 1 < argc) {
      eventText = argv[++i];
    } else if (arg == "--event-source" && i + 1 < argc) {
      eventSource = argv[++i];
    } else if (arg == "--event-log" && i + 1 < argc) {
      eventLog = argv[++i];
    } else if (arg == "--publish-message" && i + 1 < argc) {
      messageText = argv[++i];
    } else if (arg == "--event-identity" && i + 1 < argc) {
      eventIdentity = argv[++i];
    } else if (arg == "--read-key" && i + 1 < argc) {
      keyToRead = argv[++i];
    } else if (arg == "--fail-start" && i + 1 < argc) {
      startFailure = argv[++i];
    } else if (arg == "--hold-connections" && i + 2 < argc) {
      holdCount = std::atoi(argv[++i]);
      holdBytes = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--fill-and-leave" && i + 1 < argc) {
      fillPidFile = argv[++i];
    } else if (arg == "--forge-computer" && i + 1 < argc) {
      forgedComputer = argv[++i];
    } else if (arg == "--leave-child" && i + 2 < argc) {
      childKind = argv[++i];
      childPidFile = argv[++i];
    } else if (arg == "--child-ignores-term") {
      childIgnoresTerm = true;
    } else if (arg == "--flood-output") {
      floodsOutput = true;
    } else if (arg == "--write-output" && i + 1 < argc) {
      outputBytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::cerr << "notify_test_service: unknown option " << arg << "\n";
      return 64;
    }
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  if (ignoreTerm) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (!defaultTerm) {
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  }

  const char* fromEnv = std::getenv("NOTIFY_SOCKET");
  const std::string address = fromEnv ? fromEnv : "";
  auto notifier = platform::services::ReadinessNotifier::fromEnvironment();
  if (!notifier) {
    std::cerr << notifier.status().toString() << "\n";
    return 65;
  }
  std::cout << "uid=" << ::getuid() << " notify=" << address << std::endl;
  if (!startFailure.empty()) {
    // As a service that cannot start says it: on standard error and in its last status.
    std::cerr << startFailure << std::endl;
    (void)notifier->notify("STATUS=" + startFailure);
    return 3;
  }

  if (holdCount > 0 && !holdConnections(holdCount, holdBytes)) {
    std::cerr << "could not hold connections to the manager\n";
    return 69;
  }
  if (!keyToRead.empty()) {
    const char* root = std::getenv("CORVANE_ROOT");
    platform::registry::Registry registry(std::string(root ? root : "") + "/registry");
    auto key = registry.openKey(platform::registry::Root::LocalMachine, keyToRead,
                                platform::registry::Access::Read);
    if (!key) {
      std::cerr << "read the key: " << key.status().toString() << "\n";
      return key.status().code() == 5 ? 68 : 67;
    }
  }
  if (!eventText.empty() || !messageText.empty()) {
    namespace eventlog = platform::eventlog;
    const char* root = std::getenv("CORVANE_ROOT");
    const std::string storeFolder = std::string(root ? root : "") + "/eventlog";
    auto failed = [](std::string_view what, const platform::Status& status) {
      std::cerr << what << ": " << status.toString() << "\n";
      return status.code() == 5 ? 68 : 67;
    };
    auto source = platform::services::openEventSource(storeFolder, eventLog, eventSource);
    if (!source) return failed("open the event source", source.status());
    if (!messageText.empty()) {
      const eventlog::MessageTable table = {{eventlog::language::kEnglish, {{1, messageText}}}};
      if (auto published = (*source)->publishMessageTable(table); !published) {
        return failed("publish the message table", published);
      }
    }
    if (!forgedComputer.empty() || !eventIdentity.empty()) {
      auto relay = platform::services::EventRelay::connect(storeFolder, eventLog);
      if (!relay) return failed("connect the relay", relay.status());
      eventlog::NewEvent event;
      event.source = eventSource;
      event.computer = forgedComputer;
      if (!eventIdentity.empty()) {
        auto identity = eventlog::RecordIdentity::fromText(eventIdentity);
        if (!identity) return 2;
        event.identity = *identity;
      }
      event.timeGenerated = std::time(nullptr);
      event.eventId = 1;
      event.eventType = eventlog::event_type::kInformation;
      event.strings = {eventText};
      if (auto written = (*relay)->append(event, nullptr); !written) {
        return failed("report the event", written.status());
      }
    } else if (!eventText.empty()) {
      auto written = (*source)->report(eventlog::event_type::kInformation, 0, 1, {eventText}, {});
      if (!written) return failed("report the event", written.status());
    }
  }
  if (!childKind.empty() && !leaveChild(childKind, childPidFile, childIgnoresTerm)) {
    std::cerr << "could not leave a child of the kind " << childKind << "\n";
    return 69;
  }
  if (strayReady) {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)notifier->ready("stray");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  if (sendReady) {
    if (auto sent = notifier->ready(statusText); !sent) {
      std::cerr << sent.toString() << "\n";
      return 66;
    }
  }
  if (!restartName.empty() && ::access(restartMarker.c_str(), F_OK) != 0) {
    std::ofstream(restartMarker) << "asked\n";
    platform::services::ClientOptions options;
    options.root = std::getenv("CORVANE_ROOT");
    options.startManager = false;
    auto client = platform::services::ServiceManagerClient::connect(options);
    auto asked = client ? client->restart(restartName)
                        : platform::Result<platform::services::ServiceStatus>(client.status());
    std::cout << "restart: " << (asked ? "accepted" : asked.status().toString()) << std::endl;
  }
  if (floodsOutput) {
    // Its signals stay blocked in this thread too: the stop is taken below.
    std::thread([] {
      const std::string line(4095, 'x');
      for (;;) std::cout << line << '\n';
    }).detach();
  }
  if (outputBytes > 0) {
    std::string lines;
    for (std::size_t number = 0; lines.size() < outputBytes; ++number) {
      std::string line = "line " + std::to_string(number) + " ";
      line.resize(99, '.');
      lines += line + '\n';
    }
    lines.resize(outputBytes);
    std::cout << lines << std::flush;
    (void)notifier->notify("STATUS=written");
  }
  if (defaultTerm && !exitStatus.empty()) {
    (void)notifier->notify("EXIT_STATUS=" + exitStatus);
    // Taken in order: once the manager shows this, it holds the exit status too.
    (void)notifier->notify("STATUS=exit status reported");
  }
  if (ignoreTerm || defaultTerm) {
    for (;;) ::pause();
  }
  UnreadConnection unread;
  if (!fillPidFile.empty()) {
    if (!unread.open() || !fillWithAnswers(unread)) {
      std::cerr << "could not fill the connection to the manager\n";
      return 69;
    }
    (void)notifier->notify("STATUS=filled");
  }
  int sig = 0;
  ::sigwait(&mask, &sig);
  if (!fillPidFile.empty()) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Until its manager ends it with the service (the test, should that fail).
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::alarm(120);
      for (;;) ::pause();
    }
    std::ofstream(fillPidFile) << child << "\n";
    platform::eventlog::NewEvent event;
    event.source = eventSource;
    event.timeGenerated = std::time(nullptr);
    event.eventId = 1;
    event.eventType = platform::eventlog::event_type::kInformation;
    event.strings = {"the last request"};
    (void)unread.send(platform::services::wire::eventRequest(eventLog, event));
    // Long enough for the manager to take the record in before it sees this process end.
    ::usleep(300 * 1000);
    return 0;
  }
  if (outputBytes > 0) std::cout << "the last words" << std::endl;
  if (!isSilentStop) (void)notifier->stopping("stopping");
  if (!exitStatus.empty()) (void)notifier->notify("EXIT_STATUS=" + exitStatus);
  return exitCode;
}
