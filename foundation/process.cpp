#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/string_helpers.h"
#include "platform/file_descriptor.h"
#include "platform/program_start.h"
#include "platform/status.h"
#include "platform/wake_event.h"

namespace brellix::system::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kPipeChunk = 65534;
constexpr milliseconds kCapturedExitWait{10000};  // 100 polls of 100 ms
constexpr milliseconds kUncapturedExitWait{100};

using platform::FileDescriptor;

std::int32_t exitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps the children that were still running when their launcher returned. One thread, started
// on first use, waits on the children's pidfds; it ends with the process.
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static ChildReaper reaper;
    return reaper;
  }

  // Takes over the child and its pidfd (which may be -1 where the kernel offers none).
  void adopt(pid_t pid, int pidfd) {
    {
      std::scoped_lock lock(mutex_);
      children_.push_back(Child{pid, FileDescriptor(pidfd)});
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token token) { loop(token); });
      }
    }
    wake();
  }

  ~ChildReaper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      wake();
      thread_.join();
    }
  }

 private:
  struct Child {
    pid_t pid;
    FileDescriptor pidfd;
  };

  ChildReaper() {
    if (auto wake = platform::WakeEvent::create()) wake_.emplace(std::move(*wake));
  }

  void wake() {
    if (wake_) wake_->signal();
  }

  void loop(const std::stop_token& token) {
    std::vector<pollfd> fds;
    while (!token.stop_requested()) {
      fds.clear();
      if (wake_) fds.push_back(pollfd{wake_->descriptor(), POLLIN, 0});
      bool mustLook = !wake_;
      {
        std::scoped_lock lock(mutex_);
        for (const Child& child : children_) {
          if (child.pidfd) {
            fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
          } else {
            mustLook = true;
          }
        }
      }
      // Without a pidfd there is nothing to wait on, and without the wake event nothing ends the
      // wait for a new child or a stop: then the children are looked at every 100 ms.
      if (::poll(fds.data(), fds.size(), mustLook ? 100 : -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(milliseconds(100));
      }
      if (wake_) wake_->clear();
      reapEnded();
    }
  }

  void reapEnded() {
    std::scoped_lock lock(mutex_);
    for (auto it = children_.begin(); it != children_.end();) {
      int status = 0;
      const pid_t result = ::waitpid(it->pid, &status, WNOHANG);
      // ECHILD: someone else reaped it (SIGCHLD ignored, or a waitpid(-1) elsewhere).
      if (result == it->pid || (result < 0 && errno == ECHILD)) {
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::optional<platform::WakeEvent> wake_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<Child> children_;
  std::jthread thread_;
};

// A started child. Reaped here when it ends while watched; handed to the reaper otherwise.
class Child {
 public:
  Child(pid_t pid, Clock::time_point started)
      : pid_(pid), started_(started), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!exitCode_) ChildReaper::instance().adopt(pid_, pidfd_.release());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pidfd() const { return pidfd_.get(); }
  bool hasEnded() const { return exitCode_.has_value(); }
  std::int32_t exitCode() const { return *exitCode_; }
  double runTimeSeconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }

  // Reaps the child if it has ended; true when it has.
  bool poll() {
    if (exitCode_) return true;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      ended_ = Clock::now();
      exitCode_ = exitCodeFromStatus(status);
      return true;
    }
    if (result < 0 && errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored): it has ended, with an unknown code.
      ended_ = Clock::now();
      exitCode_ = -1;
      return true;
    }
    return false;
  }

  // Waits up to `limit` for the child to end.
  bool waitFor(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!poll()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pidfd_) {
        pollfd fd{pidfd_.get(), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
      } else {
        std::this_thread::sleep_for(std::min(left, milliseconds(10)));
      }
    }
    return true;
  }

 private:
  pid_t pid_;
  Clock::time_point started_;
  Clock::time_point ended_{};
  FileDescriptor pidfd_;
  std::optional<std::int32_t> exitCode_;
};

// Appends one chunk read from the pipe. A chunk whose first zero byte comes well before its end
// is UTF-16LE text from a program that writes wide characters; it is converted, up to its first
// zero character. Other chunks are taken up to their first zero byte.
void appendChunk(std::string& output, const char* data, std::size_t n) {
  const std::size_t narrowLength = ::strnlen(data, n);
  if (n >= 2 && narrowLength < n - 2) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      const auto unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                              (static_cast<unsigned char>(data[i + 1]) << 8));
      if (unit == 0) break;
      units.push_back(unit);
    }
    std::wstring wide;
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t cp = units[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      }
      wide.push_back(static_cast<wchar_t>(cp));
    }
    output += toNarrow(wide);
  } else {
    output.append(data, narrowLength);
  }
}

// Reads what the pipe holds now; false once the pipe is at its end.
bool readAvailable(int fd, std::string& output, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), kPipeChunk);
    if (n > 0) {
      appendChunk(output, buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

struct RunResult {
  bool started = false;
  std::uint32_t lastError = 0;
  std::uint32_t processId = 0;
  std::string output;
  std::int32_t exitCode = -1;
  bool timedOut = false;
  std::int64_t startTime = 0;
  double runTime = 0;
};

// Collects the child's output until it ends or the time-out check fires.
void capture(Child& child, FileDescriptor& pipe, int timeoutSeconds, RunResult& result) {
  std::vector<char> buffer(kPipeChunk + 1);
  // The steady clock: a step of the wall clock neither stretches nor cuts the time-out.
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  auto nextCheck = Clock::now() + std::chrono::seconds(1);
  bool pipeOpen = true;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (child.pidfd() >= 0) fds[count++] = pollfd{child.pidfd(), POLLIN, 0};
    if (pipeOpen) fds[count++] = pollfd{pipe.get(), POLLIN, 0};
    auto wait = std::chrono::duration_cast<milliseconds>(nextCheck - Clock::now());
    // Without a pidfd the child's end is only seen by polling.
    if (child.pidfd() < 0) wait = std::min(wait, milliseconds(100));
    if (count > 0) {
      (void)::poll(fds, count, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0)));
    } else {
      std::this_thread::sleep_for(std::max(wait, milliseconds(0)));
    }
    if (pipeOpen && !readAvailable(pipe.get(), result.output, buffer)) pipeOpen = false;
    if (child.poll()) {
      // Everything the child wrote before it ended is in the pipe now.
      if (pipeOpen) readAvailable(pipe.get(), result.output, buffer);
      return;
    }
    if (Clock::now() >= nextCheck) {
      nextCheck += std::chrono::seconds(1);
      if (timeoutSeconds > 0 && Clock::now() > deadline) {
        result.timedOut = true;
        return;
      }
    }
  }
}

RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              const std::string& workingDirectory, bool captureOutput, int timeoutSeconds) {
  RunResult result;
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
  platform::ProgramStart start;
  if (captureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.lastError = platform::win32FromErrno(errno);
      return result;
    }
    readEnd = FileDescriptor(fds[0]);
    writeEnd = FileDescriptor(fds[1]);
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(readEnd.get(), F_SETPIPE_SZ, 65535);
    start.output = writeEnd.get();
    start.error = writeEnd.get();
  } else {
    start.output = platform::ProgramStart::kCallerStream;
    start.error = platform::ProgramStart::kCallerStream;
  }
  start.argv.push_back(executable);
  start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
  start.searchPath = true;
  // A program this process runs for itself, as CreateProcess without an environment block does:
  // this process's own variables, umask and (unless named) folder.
  start.environment = platform::callerEnvironment();
  start.workingDirectory = workingDirectory;
  start.umask = std::nullopt;

  const auto started = Clock::now();
  auto spawned = platform::startProgram(start);
  if (!spawned) {
    result.lastError = spawned.status().code();
    return result;
  }
  const pid_t pid = *spawned;
  writeEnd.reset();  // the child holds its own copy; our end must close for the pipe to end
  result.started = true;
  result.processId = static_cast<std::uint32_t>(pid);
  result.startTime = std::time(nullptr);

  Child child(pid, started);
  if (captureOutput) capture(child, readEnd, timeoutSeconds, result);
  readEnd.reset();
  if (child.waitFor(captureOutput ? kCapturedExitWait : kUncapturedExitWait)) {
    result.exitCode = child.exitCode();
    result.runTime = child.runTimeSeconds();
  } else {
    result.exitCode = kStillActive;
  }
  return result;
}

std::string toNarrowText(const std::string& text) { return text; }
std::string toNarrowText(const std::wstring& text) { return toNarrow(text); }

template <typename StringT>
StringT fromNarrowText(const std::string& text);
template <>
std::string fromNarrowText<std::string>(const std::string& text) {
  return text;
}
template <>
std::wstring fromNarrowText<std::wstring>(const std::string& text) {
  return toWide(text);
}

template <typename StringT>
StringT errorText(std::uint32_t code);
template <>
std::string errorText<std::string>(std::uint32_t code) {
  return "CreateProcess() failed with error \" " + errorCodeToString(code) + "\"";
}
template <>
std::wstring errorText<std::wstring>(std::uint32_t code) {
  return L"CreateProcess() failed with error \" " + errorCodeToWideString(code) + L"\"";
}

// The program itself, without the double quotes a command line may put around it.
std::string unquoted(const std::string& executable) {
  if (executable.empty() || executable.front() != '"') return executable;
  const std::size_t close = executable.find('"', 1);
  return executable.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

}  // namespace

std::vector<std::string> splitArguments(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      std::size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
          ++i;
        }
      } else {
        word.append(backslashes, '\\');
      }
      inWord = true;
    } else if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string joinArguments(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
      text += word;
      continue;
    }
    text += '"';
    std::size_t backslashes = 0;
    for (char c : word) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      text += c;
    }
    text.append(backslashes * 2, '\\');  // before the closing quote
    text += '"';
  }
  return text;
}

template <typename StringT>
ProcessBase<StringT>::ProcessBase(StringT executable, StringT arguments, bool interactive)
    : executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      interactive_(interactive) {
  for (const std::string& word : splitArguments(toNarrowText(arguments_))) {
    argumentVector_.push_back(fromNarrowText<StringT>(word));
  }
}

template <typename StringT>
ProcessBase<StringT>::ProcessBase(StringT executable, std::vector<StringT> arguments,
                                  bool interactive)
    : executable_(std::move(executable)),
      argumentVector_(std::move(arguments)),
      interactive_(interactive) {
  std::vector<std::string> words;
  for (const StringT& argument : argumentVector_) words.push_back(toNarrowText(argument));
  arguments_ = fromNarrowText<StringT>(joinArguments(words));
}

template <typename StringT>
void Process<StringT>::buildCommandLine() {
  StringT& line = this->commandLine_;
  const StringT& executable = this->executable_;
  if (!executable.empty() && executable.front() == '"') {
    line = executable;
  } else {
    line = fromNarrowText<StringT>("\"") + executable + fromNarrowText<StringT>("\"");
  }
  if (!this->arguments_.empty()) line += fromNarrowText<StringT>(" ") + this->arguments_;
}

template <typename StringT>
bool Process<StringT>::execute(const StringT& workingDirectory, bool captureOutput,
                               int timeoutSeconds, std::uint32_t creationFlags) {
  this->processId_ = 0;
  this->output_.clear();
  this->exitCode_ = -1;
  this->errorText_.clear();
  this->lastError_ = 0;
  this->timedOut_ = false;
  this->runTime_ = 0;
  this->creationFlags_ = creationFlags | (this->interactive_ ? 0 : kCreateNoWindow);

  std::vector<std::string> arguments;
  for (const StringT& argument : this->argumentVector_) arguments.push_back(toNarrowText(argument));
  RunResult result = run(unquoted(toNarrowText(this->executable_)), arguments,
                         toNarrowText(workingDirectory), captureOutput, timeoutSeconds);
  if (!result.started) {
    this->lastError_ = result.lastError;
    this->errorText_ = errorText<StringT>(result.lastError);
    return false;
  }
  this->processId_ = result.processId;
  this->startTime_ = result.startTime;
  this->output_ = fromNarrowText<StringT>(result.output);
  this->exitCode_ = result.exitCode;
  this->timedOut_ = result.timedOut;
  this->runTime_ = result.runTime;
  return true;
}

template class ProcessBase<std::string>;
template class ProcessBase<std::wstring>;
template class Process<std::string>;
template class Process<std::wstring>;

}  // namespace brellix::system::process
