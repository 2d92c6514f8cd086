/*
 * Keeps one status file per service in a folder and turns its contents back into a ServiceStatus.
 * Starts and ends go through the same write, told apart by an "ended" number in the frame, while
 * clear leaves an empty file as a third state. Both takeAll and the static read pass the bytes to
 * decode, which maps those three states to an unseen end, a recorded end or an unrecorded one.
 * Only takeAll changes the disk while loading: it deletes interrupted writes and rewrites starts
 * as ends.
 */
#include "platform/services/status_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/fail_point.h"
#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "platform/services/wire.h"

namespace platform::services {
namespace {

constexpr std::string_view kSuffix = ".status";
constexpr std::string_view kFailPoint = "manager.status";
// Apart from the writes, so that failing every write is a full disk, where emptying a file still
// goes.
constexpr std::string_view kClearFailPoint = "manager.status.clear";

// A start whose end no manager saw: told as such, never as a clean end.
ServiceStatus unseenEnd(ServiceStatus started) {
  // Built from a fresh status, so nothing of the running process, such as its id or state, carries
  // over; only the status text does.
  ServiceStatus ended;
  ended.win32ExitCode = win32::kProcessAborted;
  ended.endCause = EndCause::NotSeen;
  ended.statusText = std::move(started.statusText);
  return ended;
}

// The record in `content`, an end (a start turned into an unseen end); `isStart` tells which.
Result<ServiceStatus> decode(const std::string& content, const std::string& shown, bool& isStart) {
  isStart = false;
  if (content.empty()) {
    // Emptied (StatusRecords::clear): how the last start ended could not be recorded.
    ServiceStatus unknown;
    unknown.win32ExitCode = win32::kProcessAborted;
    unknown.endCause = EndCause::NotRecorded;
    return unknown;
  }
  // The file must be exactly one frame: a cut-off frame gives no value, and bytes after the frame
  // leave `used` short of the size. Either is an error, not a partly believed record.
  std::size_t used = 0;
  auto frame = wire::decodeFrame(content, used);
  if (!frame || !frame->has_value() || used != content.size()) {
    return Status::error(win32::kInvalidData, "the status record " + shown + " is not whole");
  }
  auto status = wire::getStatus(**frame);
  if (!status) return status.status();
  // Only an explicit 0 marks a start. A record without the field counts as an end, since value_or
  // supplies 1.
  isStart = (*frame)->getNumber("ended").value_or(1) == 0;
  if (isStart) return unseenEnd(std::move(status).value());
  // An end describes no live process, so whatever state, process id and wait hint were stored are
  // overwritten.
  status->state = State::Stopped;
  status->processId = 0;
  status->waitHintMs = 0;
  return status;
}

}  // namespace

Status StatusRecords::write(const std::string& key, const ServiceStatus& status, bool isEnded) {
  wire::Message record;
  wire::putStatus(record, status);
  record.setNumber("ended", isEnded ? 1 : 0);
  const std::string name = ManagerPaths::statusFileName(key);
  // Tested before the file is touched, so a forced failure leaves the previous record as it was.
  if (const int error = failPointHit(kFailPoint)) {
    return Status::fromErrno(error, "write " + (folder_.path() / name).string());
  }
  AtomicWriteOptions options;
  options.mode = 0644;
  return writeFileAtomically(folder_, name, record.encode(), options);
}

Status StatusRecords::recordStart(const std::string& key, const ServiceStatus& status) {
  return write(key, status, false);
}

Status StatusRecords::recordEnd(const std::string& key, const ServiceStatus& status) {
  return write(key, status, true);
}

Status StatusRecords::clear(const std::string& key) {
  const std::string name = ManagerPaths::statusFileName(key);
  const std::string shown = (folder_.path() / name).string();
  if (const int error = failPointHit(kClearFailPoint)) {
    return Status::fromErrno(error, "empty " + shown);
  }
  // Emptied in place: a crash leaves the old record or none, and neither the truncation nor a
  // file without blocks needs room.
  FileDescriptor file(
      ::openat(folder_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return Status::fromErrno(errno, "open " + shown);
  if (::ftruncate(file.get(), 0) != 0) return Status::fromErrno(errno, "empty " + shown);
  // The file's sync covers its new length; the folder's sync below covers the name, which O_CREAT
  // may just have added.
  if (::fsync(file.get()) != 0) return Status::fromErrno(errno, "sync " + shown);
  if (::fsync(folder_.fd()) != 0)
    return Status::fromErrno(errno, "sync " + folder_.path().string());
  return Status::ok();
}

Status StatusRecords::remove(const std::string& key) {
  const std::string name = ManagerPaths::statusFileName(key);
  const std::string shown = (folder_.path() / name).string();
  if (const int error = failPointHit(kFailPoint))
    return Status::fromErrno(error, "remove " + shown);
  // A record that is already gone counts as removed, so deleting a service that never had one
  // succeeds.
  if (::unlinkat(folder_.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Status::fromErrno(errno, "remove " + shown);
  }
  return Status::ok();
}

std::map<std::string, ServiceStatus> StatusRecords::takeAll(std::string& problems) {
  std::map<std::string, ServiceStatus> records;
  auto note = [&](const Status& status) { problems += status.toString() + "\n"; };
  // The names are gathered before the loop, which itself unlinks and rewrites files in this
  // folder.
  auto names = namesInFolder(folder_.fd(), "read the folder " + folder_.path().string());
  if (!names) {
    note(names.status());
    return records;
  }
  for (const std::string& name : *names) {
    const std::string shown = (folder_.path() / name).string();
    // Matches names such as "web.status.tmp-1", which hold the suffix in the middle and so would
    // not pass the suffix test below.
    if (name.find(std::string(kSuffix) + ".tmp-") != std::string::npos) {
      // What a write left when its process ended midway: only this manager writes here.
      if (::unlinkat(folder_.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        note(Status::fromErrno(errno, "remove " + shown));
      }
      continue;
    }
    // The key must not be empty: "web.status" (10 characters, 7 of them suffix) gives "web", while
    // a bare ".status" is skipped.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string key = name.substr(0, name.size() - kSuffix.size());
    auto content = readFileNoFollow(folder_, name);
    if (!content) {
      note(content.status());
      continue;
    }
    bool isStart = false;
    auto status = decode(*content, shown, isStart);
    if (!status) {
      note(status.status());
      continue;
    }
    if (isStart) {
      // Once rewritten, the record reads as an end next time. If the write fails, the problem is
      // noted but the status is still returned, and the start left on disk decodes to the same
      // unseen end later.
      if (Status written = recordEnd(key, *status); !written) note(written);
    }
    records[key] = std::move(status).value();
  }
  return records;
}

Result<std::optional<ServiceStatus>> StatusRecords::read(const ManagerPaths& paths,
                                                         const std::string& key) {
  const std::filesystem::path file = paths.status / ManagerPaths::statusFileName(key);
  auto content = readFileNoFollow(file);
  if (!content) {
    const std::uint32_t code = content.status().code();
    // A missing file or folder means no record, which is not an error; other failures are passed
    // on.
    if (code == win32::kFileNotFound || code == win32::kPathNotFound) {
      return std::optional<ServiceStatus>();
    }
    return content.status();
  }
  // Needed by decode but not used here: an unseen end is returned to the caller and the file stays
  // unchanged.
  bool isStart = false;
  auto status = decode(*content, file.string(), isStart);
  if (!status) return status.status();
  return std::optional<ServiceStatus>(std::move(status).value());
}

}  // namespace platform::services
