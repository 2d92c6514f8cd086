#include "platform/standard_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <string>

#include "platform/command_line.h"
#include "platform/status.h"

namespace platform {

namespace {

struct Watch {
  std::string program;
  bool wasOutputClosed = false;
  // errno of the first write to standard output that failed; 0 while none has.
  std::atomic<int> outputError{0};
  std::FILE* output = nullptr;
  std::streambuf* coutBuffer = nullptr;
};

// Never destroyed: stdio writes what it still holds after the last destructor has run.
Watch*& currentWatch() {
  static Watch* watch = nullptr;
  return watch;
}

bool isReaderGone(int fd) {
  pollfd stream{fd, POLLOUT, 0};
  return ::poll(&stream, 1, 0) == 1 && (stream.revents & (POLLERR | POLLHUP)) != 0;
}

// Takes `fd` when the program was started without it. Opened for the other direction, /dev/null
// fails each write (or read) as the missing descriptor did.
bool takeWhenClosed(int fd, int mode) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int taken = ::open("/dev/null", mode);
  // The lower numbers are taken already, so open() gives `fd` itself.
  if (taken >= 0 && taken != fd) {
    (void)::dup2(taken, fd);
    ::close(taken);
  }
  return true;
}

// The write function of the stream that stands for standard output. stdio marks the stream
// failed when it takes fewer bytes than it was given.
ssize_t writeOutput(void* cookie, const char* data, std::size_t size) {
  auto* watch = static_cast<Watch*>(cookie);
  // After a failure nothing more goes out, lest a gap be filled with what came later.
  if (watch->outputError.load() != 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(STDOUT_FILENO, data + done, size - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    // A write that takes nothing would spin: only a full device answers so.
    const int error = written < 0 ? errno : ENOSPC;
    if (error == EINTR) continue;
    // A descriptor another program made non-blocking takes the rest once it has room.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      pollfd stream{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&stream, 1, -1) >= 0 || errno == EINTR) continue;
    }
    int none = 0;
    (void)watch->outputError.compare_exchange_strong(none, error);
    break;
  }
  return static_cast<ssize_t>(done);
}

// std::cout's buffer: stdio's stream, whose failed write also fails std::cout. stdio keeps a
// failure of a line-buffered stream to its error flag alone (fwrite counts the line as taken and
// fflush finds nothing left to write), so without this a caller that checks std::cout would go
// on rendering for a reader that is long gone.
class WatchedBuffer : public __gnu_cxx::stdio_sync_filebuf<char> {
 public:
  WatchedBuffer(std::FILE* file, const Watch& watch) : stdio_sync_filebuf(file), watch_(watch) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const std::streamsize put = stdio_sync_filebuf::xsputn(data, size);
    return hasFailed() ? 0 : put;
  }
  int_type overflow(int_type c) override {
    const int_type put = stdio_sync_filebuf::overflow(c);
    return hasFailed() ? traits_type::eof() : put;
  }
  int sync() override {
    const int synced = stdio_sync_filebuf::sync();
    return hasFailed() ? -1 : synced;
  }

 private:
  bool hasFailed() const { return watch_.outputError.load() != 0; }

  const Watch& watch_;
};

void sayOutputFailed(const Watch& watch, int error) {
  if (watch.wasOutputClosed && error == EBADF) {
    std::cerr << watch.program << ": standard output is closed; what " << watch.program
              << " had to show is lost\n";
    return;
  }
  std::cerr << watch.program << ": " << Status::fromErrno(error, "write standard output").toString()
            << "; what it holds is incomplete\n";
}

void checkAtExit(int status, void* /*unused*/) {
  const Watch* watch = currentWatch();
  if (watch == nullptr) return;
  std::cout.flush();
  (void)std::fflush(watch->output);  // a failure is kept in outputError
  const int outputError = watch->outputError.load();
  const bool isOutputFailed = outputError != 0 && outputError != EPIPE;
  if (isOutputFailed) sayOutputFailed(*watch, outputError);
  // Standard error takes each write at once: a failure shows in the stream's error flag.
  const bool isErrorFailed = std::ferror(stderr) != 0 && !isReaderGone(STDERR_FILENO);
  // exit() gives no other way to change the status. Only what is left after this handler is
  // skipped: the runtime's own and the shared libraries' ends (see checkAtLastExit).
  if ((isOutputFailed || isErrorFailed) && status == command_line::kExitOk) {
    ::_exit(command_line::kExitFailed);
  }
}

// Registered before any object of static storage is built, the check runs after every one of
// them is destroyed, so that a status it changes costs the program none of its own ending (a
// text log's last lines among them), and what they print is checked too.
__attribute__((constructor(101))) void checkAtLastExit() {
  // Fails only without memory for the handler, where the end goes unchecked.
  (void)::on_exit(checkAtExit, nullptr);
}

}  // namespace

void watchStandardStreams(std::string_view program) {
  if (currentWatch() != nullptr) return;
  // A reader that went away is a failed write (EPIPE) the program sees and ends its output on
  // quietly, not a signal that ends the program with status 141 as if it had failed. Ignored,
  // not caught: every program start resets it for the child (see ProgramStart).
  (void)::signal(SIGPIPE, SIG_IGN);
  auto* watch = new Watch;
  watch->program = program;
  (void)takeWhenClosed(STDIN_FILENO, O_WRONLY);
  watch->wasOutputClosed = takeWhenClosed(STDOUT_FILENO, O_RDONLY);
  (void)takeWhenClosed(STDERR_FILENO, O_RDONLY);

  std::cout.flush();
  (void)std::fflush(stdout);
  cookie_io_functions_t functions{};
  functions.write = writeOutput;
  watch->output = ::fopencookie(watch, "w", functions);
  if (watch->output == nullptr) {
    // Out of memory as the program starts: stdio's own stream, whose failures are not seen.
    delete watch;
    return;
  }
  // As stdio's own stream: a line at a time to a terminal, else a block at a time.
  (void)std::setvbuf(watch->output, nullptr, ::isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF,
                     BUFSIZ);
  stdout = watch->output;
  watch->coutBuffer = new WatchedBuffer(watch->output, *watch);
  std::cout.rdbuf(watch->coutBuffer);
  currentWatch() = watch;
}

bool isOutputEnded() {
  const Watch* watch = currentWatch();
  if (watch != nullptr && watch->outputError.load() != 0) return true;
  return isReaderGone(STDOUT_FILENO);
}

int failedOutputStatus() {
  const Watch* watch = currentWatch();
  const int error = watch != nullptr ? watch->outputError.load() : 0;
  // A reader that went before the next write (isOutputEnded) went as one that failed it.
  const bool isReaderGoneFirst = error == 0 && isReaderGone(STDOUT_FILENO);
  return error == EPIPE || isReaderGoneFirst ? command_line::kExitOk : command_line::kExitFailed;
}

}  // namespace platform
