#include "platform/services/service_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/file_io.h"
#include "platform/program_start.h"
#include "platform/services/manager_paths.h"
#include "platform/visible_text.h"

namespace platform::services {
namespace {

// Room each file keeps for the manager's own lines: the one that begins a renewed file and the
// one that counts what could not be written.
constexpr std::uintmax_t kNoteRoom = 512;

}  // namespace

ServiceOutput::ServiceOutput(const ManagerFolders& folders, const std::string& key,
                             FileDescriptor file, FileDescriptor pipe, Pace pace)
    : folder_(&folders.outputFolder()),
      name_(ManagerPaths::outputFileName(key)),
      file_(std::move(file)),
      pipe_(std::move(pipe)),
      pace_(std::move(pace)),
      paceTime_(pace_.now()) {}

bool ServiceOutput::take() {
  if (!pipe_) return false;
  // While it cuts, it reads the pipe only so often: a service that writes without end waits a
  // moment on its full pipe, and costs the keeper a few reads a second, not a core.
  if (isCutting_ && allowance() < kResumeBytes) {
    std::this_thread::sleep_until(lastRead_ + pace_.cutReadInterval);
  }
  lastRead_ = Clock::now();
  char buffer[kChunkBytes];
  ssize_t got;
  do {
    got = ::read(pipe_.get(), buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    keep(std::string_view(buffer, static_cast<std::size_t>(got)));
    return true;
  }
  if (got < 0 && errno == EAGAIN) return false;
  if (got < 0) problem_ = Status::fromErrno(errno, "read the output pipe of " + name_).toString();
  pipe_.reset();
  return false;
}

void ServiceOutput::finish() {
  pipe_.reset();
  if (!tail_.empty()) {
    // How its stop went is worth the few bytes past the pace, once.
    note("cvsvcd: " + std::to_string(cutHere_) + " bytes of output were cut here: it came faster " +
         "than " + paceText() + "; the last " + std::to_string(tail_.size()) +
         " bytes before its end follow");
    pacedBytes_ -= tail_.size();
    write(tail_);
    tail_.clear();
  }
  if (unwrittenBytes_ > 0) {
    note("cvsvcd: " + std::to_string(unwrittenBytes_) +
         " bytes of this run's output could not be written: " + problem_);
  }
  file_.reset();
}

std::string ServiceOutput::paceText() const {
  const auto seconds = std::chrono::duration<double>(pace_.period).count();
  std::string period = std::to_string(seconds);
  period.erase(period.find_last_not_of('0') + 1);
  if (period.ends_with('.')) period.pop_back();
  return std::to_string(kBudgetBytes) + " bytes each " + period +
         (period == "1" ? " second" : " seconds");
}

std::uintmax_t ServiceOutput::allowance() {
  const Clock::time_point now = pace_.now();
  if (now > paceTime_ && pace_.period.count() > 0) {
    const double elapsed = std::chrono::duration<double>(now - paceTime_).count();
    const double period = std::chrono::duration<double>(pace_.period).count();
    allowedBytes_ = std::min(static_cast<double>(kBudgetBytes),
                             allowedBytes_ + elapsed / period * static_cast<double>(kBudgetBytes));
  }
  paceTime_ = std::max(paceTime_, now);
  // The keeper's own lines may leave it owing a few bytes, which is no allowance.
  return allowedBytes_ > 0 ? static_cast<std::uintmax_t>(allowedBytes_) : 0;
}

void ServiceOutput::keep(std::string_view data) {
  std::uintmax_t allowed = allowance();
  if (isCutting_ && allowed < std::min<std::uintmax_t>(kResumeBytes, kBudgetBytes)) allowed = 0;
  if (isCutting_ && allowed > 0) {
    isCutting_ = false;
    note("cvsvcd: " + std::to_string(cutHere_) + " bytes of output were cut here: it came faster " +
         "than " + paceText());
    cutHere_ = 0;
    tail_.clear();
    allowed = allowance();
  }
  const std::string_view taken = data.substr(0, std::min<std::uintmax_t>(allowed, data.size()));
  write(taken);
  allowedBytes_ -= static_cast<double>(taken.size());
  const std::string_view cut = data.substr(taken.size());
  if (cut.empty()) return;
  isCutting_ = true;
  cutHere_ += cut.size();
  pacedBytes_ += cut.size();
  tail_.append(cut.substr(cut.size() - std::min(cut.size(), kTailBytes)));
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

void ServiceOutput::write(std::string_view data) {
  while (!data.empty()) {
    if (file_ && fileBytes_ >= kMaxFileBytes - kNoteRoom) (void)renew();
    if (!file_ && !renew()) {
      unwrittenBytes_ += data.size();
      return;
    }
    const std::size_t room = static_cast<std::size_t>(kMaxFileBytes - kNoteRoom - fileBytes_);
    const std::string_view part = data.substr(0, std::min(room, data.size()));
    if (Status written = writeAll(file_.get(), part, name_); !written) {
      // What the file did not take is counted, not retried: the pipe must go on being read.
      problem_ = written.toString();
      unwrittenBytes_ += part.size();
    } else {
      fileBytes_ += part.size();
      outputBytes_ += part.size();
      isAtLineStart_ = part.back() == '\n';
    }
    data.remove_prefix(part.size());
  }
}

bool ServiceOutput::renew() {
  const std::string older = name_ + ".1";
  if (::renameat(folder_->fd(), name_.c_str(), folder_->fd(), older.c_str()) != 0 &&
      errno != ENOENT) {
    problem_ = Status::fromErrno(errno, "renew " + (folder_->path() / name_).string()).toString();
    file_.reset();
    return false;
  }
  // The first renewal replaces the previous run's output (none of this run's: olderBytes_ is 0
  // then); later ones this run's older part.
  renewedBytes_ += olderBytes_;
  olderBytes_ = outputBytes_;
  auto file = folder_->openFile(name_, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (!file) {
    problem_ = file.status().toString();
    file_.reset();
    return false;
  }
  file_ = std::move(file).value();
  fileBytes_ = 0;
  outputBytes_ = 0;
  isAtLineStart_ = true;
  note("cvsvcd: output renewed at " + std::to_string(kMaxFileBytes) +
       " bytes; what came before is in " + older + "; " + std::to_string(renewedBytes_) +
       " bytes of this run's output before that were cut");
  return true;
}

void ServiceOutput::note(const std::string& text) {
  if (!file_) return;
  // On a line of its own, also when the output it follows was cut inside a line.
  const std::string line =
      (isAtLineStart_ ? "" : "\n") + shortenText(text, kNoteRoom / 2 - 2) + "\n";
  if (Status written = writeAll(file_.get(), line, name_); !written) {
    problem_ = written.toString();
    return;
  }
  fileBytes_ += line.size();
  isAtLineStart_ = true;
  // Within the pace too.
  allowedBytes_ = std::max(0.0, allowedBytes_ - static_cast<double>(line.size()));
}

Result<pid_t> startOutputKeeper(const std::filesystem::path& program,
                                const std::filesystem::path& root, const std::string& key,
                                const FileDescriptor& pipe, const FileDescriptor& file,
                                std::chrono::milliseconds period) {
  ProgramStart start;
  start.argv = {program.string(),
                kKeepOutputOption,
                root.string(),
                key,
                std::to_string(pipe.get()),
                std::to_string(file.get()),
                std::to_string(period.count())};
  start.environment = {std::string("PATH=") + kDefaultPath, "CORVANE_ROOT=" + root.string()};
  for (std::string& entry : sanitizerVariables()) start.environment.push_back(std::move(entry));
  start.passed = {pipe.get(), file.get()};
  // Its few lines go where the manager's own go.
  start.error = ProgramStart::kCallerStream;
  auto started = startProgram(start);
  if (!started) {
    return Status::error(started.status().code(), "start the keeper of the output of service " +
                                                      key + ": " + started.status().message());
  }
  return started;
}

int keepServiceOutput(const std::vector<std::string>& arguments) {
  const std::string prefix = "cvsvcd[" + std::to_string(::getpid()) + "]: ";
  int fds[2] = {-1, -1};
  long long periodMs = 0;
  bool isRight = arguments.size() == 5;
  for (std::size_t i = 0; isRight && i < 2; ++i) {
    const std::string& text = arguments[2 + i];
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fds[i]);
    isRight = error == std::errc() && end == text.data() + text.size() && fds[i] >= 3;
  }
  if (isRight) {
    const std::string& text = arguments[4];
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), periodMs);
    isRight = error == std::errc() && end == text.data() + text.size() && periodMs > 0;
  }
  // Started by hand, it may get descriptors the manager did not pass: it then makes and writes
  // nothing, as it would for a root not given in full.
  struct stat pipeInfo {};
  struct stat fileInfo {};
  const bool isPassed = isRight && ::fstat(fds[0], &pipeInfo) == 0 && S_ISFIFO(pipeInfo.st_mode) &&
                        ::fstat(fds[1], &fileInfo) == 0 && S_ISREG(fileInfo.st_mode) &&
                        std::filesystem::path(arguments[0]).is_absolute();
  if (!isPassed) {
    std::cerr << prefix << kKeepOutputOption
              << " takes ROOT KEY PIPE FILE PERIOD-MS (descriptors, and its pace's period in "
                 "milliseconds)"
              << (isRight ? ": the root in full, and a pipe and a file open on the descriptors, "
                            "as the manager passes them"
                          : "")
              << "\n";
    return 2;
  }
  FileDescriptor pipe(fds[0]);
  FileDescriptor file(fds[1]);
  // Its manager may be killed, and a reader of its standard error with it: the keeper goes on
  // until the service's processes have gone.
  (void)::signal(SIGPIPE, SIG_IGN);
  // A file size limit fails a write (counted as not written) rather than end the keeper.
  (void)::signal(SIGXFSZ, SIG_IGN);
  auto folders = ManagerFolders::open(ManagerPaths(arguments[0]));
  if (!folders) {
    const std::string line = prefix + "cannot keep the output of service " +
                             escapeControlBytes(arguments[1]) + ": " +
                             escapeControlBytes(folders.status().toString()) + "\n";
    std::cerr << line << std::flush;
    return 1;
  }
  ServiceOutput::Pace pace;
  pace.period = std::chrono::milliseconds(periodMs);
  ServiceOutput output(*folders, arguments[1], std::move(file), std::move(pipe), pace);
  while (output.take()) {
  }
  output.finish();
  if (output.cutBytes() > 0) {
    std::string parts;
    const auto part = [&](std::uint64_t bytes, const std::string& why) {
      if (bytes == 0) return;
      parts += (parts.empty() ? ": " : ", ") + std::to_string(bytes) + " " + why;
    };
    part(output.renewedBytes(), "by renewals to keep its output files within their bound");
    part(output.pacedBytes(), "as it wrote faster than " + output.paceText());
    part(output.cutBytes() - output.renewedBytes() - output.pacedBytes(),
         "that could not be written");
    // One write: the manager's log, which this shares, takes whole lines of both.
    const std::string line =
        prefix + "service " + escapeControlBytes(arguments[1]) + ": " +
        std::to_string(output.cutBytes()) + " bytes of its output were cut" + parts +
        (output.problem().empty() ? "" : "; " + escapeControlBytes(output.problem())) + "\n";
    std::cerr << line << std::flush;
  }
  // The manager tells it with the service's end: output the disk did not take is lost.
  const std::uint64_t unwritten = output.cutBytes() - output.renewedBytes() - output.pacedBytes();
  return unwritten > 0 ? kOutputNotWrittenExit : 0;
}

}  // namespace platform::services
