#include "platform/services/service_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <iostream>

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
                             FileDescriptor file, FileDescriptor pipe)
    : folder_(&folders.outputFolder()),
      name_(ManagerPaths::outputFileName(key)),
      file_(std::move(file)),
      pipe_(std::move(pipe)) {}

bool ServiceOutput::take() {
  if (!pipe_) return false;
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
  if (unwrittenBytes_ > 0) {
    note("cvsvcd: " + std::to_string(unwrittenBytes_) +
         " bytes of this run's output could not be written: " + problem_);
  }
  file_.reset();
}

void ServiceOutput::keep(std::string_view data) {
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
  cutBytes_ += olderBytes_;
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
  note("cvsvcd: output renewed at " + std::to_string(kMaxFileBytes) +
       " bytes; what came before is in " + older + "; " + std::to_string(cutBytes_) +
       " bytes of this run's output before that were cut");
  return true;
}

void ServiceOutput::note(const std::string& text) {
  if (!file_) return;
  const std::string line = shortenText(text, kNoteRoom / 2 - 1) + "\n";
  if (Status written = writeAll(file_.get(), line, name_); !written) {
    problem_ = written.toString();
    return;
  }
  fileBytes_ += line.size();
}

Result<pid_t> startOutputKeeper(const std::filesystem::path& program,
                                const std::filesystem::path& root, const std::string& key,
                                const FileDescriptor& pipe, const FileDescriptor& file) {
  ProgramStart start;
  start.argv = {program.string(),           kKeepOutputOption,         root.string(), key,
                std::to_string(pipe.get()), std::to_string(file.get())};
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
  bool isRight = arguments.size() == 4;
  for (std::size_t i = 0; isRight && i < 2; ++i) {
    const std::string& text = arguments[2 + i];
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fds[i]);
    isRight = error == std::errc() && end == text.data() + text.size() && fds[i] >= 3;
  }
  if (!isRight) {
    std::cerr << prefix << kKeepOutputOption << " takes ROOT KEY PIPE FILE (descriptors)\n";
    return 2;
  }
  FileDescriptor pipe(fds[0]);
  FileDescriptor file(fds[1]);
  // Its manager may be killed, and a reader of its standard error with it: the keeper goes on
  // until the service's processes have gone.
  (void)::signal(SIGPIPE, SIG_IGN);
  auto folders = ManagerFolders::open(ManagerPaths(arguments[0]));
  if (!folders) {
    std::cerr << prefix << "cannot keep the output of service " << escapeControlBytes(arguments[1])
              << ": " << escapeControlBytes(folders.status().toString()) << std::endl;
    return 1;
  }
  ServiceOutput output(*folders, arguments[1], std::move(file), std::move(pipe));
  while (output.take()) {
  }
  output.finish();
  if (output.cutBytes() > 0) {
    std::cerr << prefix << "service " << escapeControlBytes(arguments[1]) << ": "
              << output.cutBytes()
              << " bytes of its output were cut to keep its output files within their bound"
              << (output.problem().empty() ? "" : "; " + escapeControlBytes(output.problem()))
              << std::endl;
  }
  return 0;
}

}  // namespace platform::services
