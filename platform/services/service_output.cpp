#include "platform/services/service_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/services/manager_paths.h"

namespace platform::services {
namespace {

// Room each file keeps for the manager's own lines: the one that begins a renewed file and the
// one that counts what could not be written.
constexpr std::uintmax_t kNoteRoom = 512;

}  // namespace

Result<ServiceOutput> ServiceOutput::open(const ManagerFolders& folders, std::string key) {
  auto file = folders.openOutput(key);
  if (!file) return file.status();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::fromErrno(errno, "pipe for the output");
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  // The manager never waits on a service's pipe.
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return Status::fromErrno(errno, "make the output pipe non-blocking");
  }
  return ServiceOutput(folders.outputFolder(), ManagerPaths::outputFileName(key),
                       std::move(file).value(), std::move(readEnd), std::move(writeEnd));
}

bool ServiceOutput::take() {
  if (!readEnd_) return false;
  char buffer[kChunkBytes];
  const ssize_t got = ::read(readEnd_.get(), buffer, sizeof(buffer));
  if (got > 0) {
    keep(std::string_view(buffer, static_cast<std::size_t>(got)));
    return true;
  }
  if (got == 0) {
    readEnd_.reset();
  } else if (errno != EAGAIN && errno != EINTR) {
    fail(Status::fromErrno(errno, "read the output pipe of " + name_));
    readEnd_.reset();
  }
  return false;
}

void ServiceOutput::finish() {
  // Until the pipe is empty, and no further: a process outside the service that was handed its
  // end could write on for ever.
  for (std::uintmax_t taken = 0; taken < kMaxFileBytes && take(); taken += kChunkBytes) {
  }
  readEnd_.reset();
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
      fail(written);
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
    fail(Status::fromErrno(errno, "renew " + (folder_->path() / name_).string()));
    file_.reset();
    return false;
  }
  // The first renewal replaces the previous run's output; later ones this run's older part.
  if (renewals_ > 0) cutBytes_ += olderBytes_;
  olderBytes_ = outputBytes_;
  ++renewals_;
  auto file = folder_->openFile(name_, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (!file) {
    fail(file.status());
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
  const std::string line = text.substr(0, kNoteRoom / 2 - 1) + "\n";
  if (Status written = writeAll(file_.get(), line, name_); !written) {
    fail(written);
    return;
  }
  fileBytes_ += line.size();
}

void ServiceOutput::fail(const Status& status) { problem_ = status.toString(); }

std::string ServiceOutput::takeProblem() {
  if (problem_.empty() || problem_ == saidProblem_) return {};
  saidProblem_ = problem_;
  return problem_;
}

}  // namespace platform::services
